// The live view in a real terminal: plc-host run under tmux, its screen read
// back, commands typed at its command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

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
  explicit terminal_session(const std::string& command) : socket_("plc_host_test_" + std::to_string(getpid())) {
    // The pane stays after the program has ended, so its last screen can be read.
    run("new-session -d -x 200 -y 32 '" + command + "; sleep 60'");
  }
  ~terminal_session() { run("kill-server"); }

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
  std::string socket_;
};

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
