// The live view in a real terminal: plc-host run under tmux, its screen read
// back, commands typed at its command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

class terminal_session {
 public:
  explicit terminal_session(const std::string& command, int columns = 200, int rows = 32)
      // A server of its own per session: the last one's may still be ending.
      : socket_("plc_host_test_" + std::to_string(getpid()) + "_" + std::to_string(sessions_made++)) {
    // The pane stays after the program has ended, so its last screen can be read.
    run("new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) + " '" + command +
        "; sleep 60'");
  }
  ~terminal_session() { run("kill-server"); }

  void resize(int columns, int rows) {
    run("resize-window -x " + std::to_string(columns) + " -y " + std::to_string(rows));
  }
  void type(const std::string& line) { run("send-keys -l '" + line + "'"), run("send-keys Enter"); }
  std::string screen() { return shell_output(tmux("capture-pane -p")); }

  // Waits until the screen shows `text`; the screen as last seen.
  std::string wait_for(const std::string& text, std::chrono::seconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string seen;
    while (std::chrono::steady_clock::now() < end) {
      seen = screen();
      if (seen.find(text) != std::string::npos) return seen;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the screen never showed \"" << text << "\":\n" << seen;
    return seen;
  }

 private:
  std::string tmux(const std::string& args) const { return "tmux -L " + socket_ + " " + args; }
  void run(const std::string& args) const { std::system((tmux(args) + " >/dev/null 2>&1").c_str()); }
  static inline int sessions_made = 0;
  std::string socket_;
};

// The screen's lines (capture-pane drops trailing blanks).
std::vector<std::string> screen_lines(const std::string& screen) {
  std::vector<std::string> lines(1);
  for (char c : screen) {
    if (c == '\n')
      lines.emplace_back();
    else
      lines.back() += c;
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

size_t characters(const std::string& utf8) {
  return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// One screen: the title on top, the command line at the bottom, no line
// wider than the terminal (a wrapped one would push the title off).
void expect_fits(const std::string& screen, size_t columns, size_t rows) {
  std::vector<std::string> lines = screen_lines(screen);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("plc-host run  PLC_Quelvarinto.so")) << screen;
  EXPECT_EQ(lines.size(), rows) << screen;
  EXPECT_TRUE(lines.back().starts_with(">")) << screen;
  for (const std::string& l : lines) EXPECT_LT(characters(l), columns) << l;
}

std::string host_command(const std::string& arguments, const std::string& state,
                         const std::string& library = PLC_LIBRARY_PATH) {
  return std::string(PLC_HOST_PROGRAM) + " run --library " + library + " --state-dir " +
         (std::filesystem::current_path() / state).string() + " " + arguments;
}

TEST(LiveView, AnEmptyLogSaysSo) {
  if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  terminal_session term(host_command("--for 30s", "quiet_state", QUIET_APP_LIBRARY), 80, 24);
  std::string screen = term.wait_for("no messages");
  expect_fits(screen, 80, 24);
  term.type("quit");
  term.wait_for("stopped after");
}

// A service's message while the view draws (here MQTT's, no broker on the
// port) shows in the view's log, not across the screen.
TEST(LiveView, AServicesMessageShowsInTheLog) {
  if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  terminal_session term(host_command("--for 30s --mqtt mqtt://127.0.0.1:1", "service_state", QUIET_APP_LIBRARY), 80,
                        24);
  term.wait_for("lateness mean");
  std::string screen = term.wait_for("MQTT: cannot reach the broker at");
  expect_fits(screen, 80, 24);
  EXPECT_EQ(screen_lines(screen).back(), ">") << screen;
  EXPECT_EQ(screen.find("no messages"), std::string::npos) << screen;
  term.type("quit");
  term.wait_for("stopped after");
}

TEST(LiveView, FitsTheTerminalAndFollowsAResize) {
  if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  // A first run leaves a valid retain file, so the second logs one line.
  ASSERT_EQ(std::system((host_command("--for 0.3s", "fit_state") + " >/dev/null").c_str()), 0);
  terminal_session term(host_command("--for 30s", "fit_state"), 80, 24);
  std::string screen = term.wait_for("retain restored from retain_buffer_file");
  expect_fits(screen, 80, 24);
  EXPECT_NE(screen.find("OR_OUT"), std::string::npos) << "the default variables all shown:\n" << screen;
  term.type("dance");
  screen = term.wait_for("not a command: dance");
  expect_fits(screen, 80, 24);
  EXPECT_NE(screen.find("\u2026"), std::string::npos) << "the long status cut with an ellipsis:\n" << screen;

  term.resize(50, 16);
  std::this_thread::sleep_for(500ms);
  screen = term.screen();
  expect_fits(screen, 50, 16);
  EXPECT_NE(screen.find("... and "), std::string::npos) << screen;
  term.resize(80, 24);
  std::this_thread::sleep_for(500ms);
  expect_fits(term.screen(), 80, 24);
  term.type("quit");
  term.wait_for("stopped after");
}

TEST(LiveView, RedrawsInPlaceAndTakesCommands) {
  if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  std::string state = (std::filesystem::current_path() / "live_state").string();
  terminal_session term(std::string(PLC_HOST_PROGRAM) + " run --for 30s --library " + PLC_LIBRARY_PATH +
                        " --state-dir " + state);
  std::string screen = term.wait_for("OUT_GAP");
  EXPECT_NE(screen.find("plc-host run  PLC_Quelvarinto.so"), std::string::npos);
  EXPECT_NE(screen.find("lateness mean"), std::string::npos);
  // The log follower's first poll may come a redraw after the first.
  term.wait_for("RETAIN memory invalid - defaults used", 2s);
  // Redrawn in place: the tick at the top moves on, the view stays one screen.
  std::string first_tick = screen.substr(screen.find("tick "), 12);
  std::this_thread::sleep_for(500ms);
  screen = term.screen();
  EXPECT_NE(screen.substr(screen.find("tick "), 12), first_tick);
  EXPECT_EQ(screen.find("plc-host run"), screen.rfind("plc-host run"));

  term.type("force OUT_GAP=16#1234");
  term.wait_for("OUT_GAP  16#1234   forced");
  term.type("watch TOF1.PT");
  term.wait_for("TOF1.PT  T#1s");
  term.type("release all");
  screen = term.wait_for("released every variable");
  term.type("force OUT_GAP=16#1FFFF");
  term.wait_for("OUT_GAP: 16#1FFFF is out of range for a WORD");
  term.type("dance");
  term.wait_for("not a command: dance");
  term.type("quit");
  screen = term.wait_for("stopped after");
  EXPECT_NE(screen.find("forced: nothing"), std::string::npos) << screen;
}

}  // namespace
