// The live view in a terminal: the watched variables, the cycle statistics
// and the newest log messages, redrawn in place about ten times a second
// above a command line at the bottom row.
//
// The terminal stays in line mode, so it echoes and edits what the user
// types on the bottom row itself; each redraw saves the cursor, draws the
// rows above and puts the cursor back. A finished line scrolls the screen,
// so after each one the whole screen is drawn afresh.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <deque>

#include "host_os.h"
#include "run_view.h"

namespace {

constexpr size_t log_lines_kept = 8;
constexpr const char* prompt = "> ";

const char* level_name(uint8_t level) {
  static const char* const names[] = {"error", "warning", "info", "debug"};
  return level < 4 ? names[level] : "?";
}

class live_view : public run_view {
 public:
  explicit live_view(std::string title) : title_(std::move(title)) {
    host_os::enable_terminal_sequences();
    std::fputs("\x1b[?1049h", stdout);  // the alternate screen; the summary lands on the normal one
    clear();
  }

  void log(const log_event& e) override {
    logs_.push_back(fmt::format("{:<7} tick {:<7} {}  {}", level_name(e.level), e.tick, format_log_time(e.sec, e.nsec),
                                e.text));
    if (logs_.size() > log_lines_kept) logs_.pop_front();
  }

  void show(const view_frame& frame) override {
    std::vector<std::string> lines = layout(frame);
    std::string out = "\x1b" "7\x1b[H";
    int rows = host_os::terminal_rows();
    for (int i = 0; i < rows - 1; ++i) {
      if (i < static_cast<int>(lines.size())) out += lines[static_cast<size_t>(i)];
      out += "\x1b[K\r\n";
    }
    out += "\x1b" "8";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
  }

  std::optional<std::string> command() override {
    if (input_closed_) return std::nullopt;
    if (!host_os::read_input(typed_, 0)) input_closed_ = true;
    size_t end = typed_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = typed_.substr(0, end);
    typed_.erase(0, end + 1);
    clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  void status(const std::string& text) override { status_ = text; }

  void finish() override {
    std::fputs("\x1b[?1049l", stdout);
    std::fflush(stdout);
  }

 private:
  void clear() {
    fmt::print("\x1b[2J\x1b[{};1H{}", host_os::terminal_rows(), prompt);
    std::fflush(stdout);
  }

  std::vector<std::string> layout(const view_frame& f) const {
    std::vector<std::string> lines;
    std::string time = f.duration_s ? fmt::format("{:.1f} s of {:.1f} s", f.elapsed_s, *f.duration_s)
                                    : fmt::format("{:.1f} s", f.elapsed_s);
    lines.push_back(fmt::format("{}   tick {}   {}", title_, f.trace ? f.trace->tick : 0, time));
    lines.emplace_back();
    size_t width = 0;
    for (const watched_variable& w : f.watched) width = std::max(width, w.name.size());
    int rows = host_os::terminal_rows();
    size_t room = static_cast<size_t>(std::max(3, rows - 9 - static_cast<int>(log_lines_kept)));
    for (size_t i = 0; i < f.watched.size() && i < room; ++i) {
      const watched_variable& w = f.watched[i];
      std::string value = watched_value(f.trace.get(), w);
      bool forced = f.forced.count(w.row->index) != 0;
      lines.push_back(fmt::format("  {:<{}}  {}{}", w.name, width, value, forced ? "   forced" : ""));
    }
    if (f.watched.size() > room) lines.push_back(fmt::format("  ... and {} more", f.watched.size() - room));
    lines.emplace_back();
    const PLC_CycleStats& s = f.stats;
    lines.push_back(fmt::format("cycles {}   lateness mean {:.3f} ms  max {:.3f} ms   execution max {:.3f} ms   "
                                "overruns {}",
                                s.cycles, s.latency_mean_ns / 1e6, s.latency_max_ns / 1e6, s.exec_max_ns / 1e6,
                                s.overruns));
    lines.push_back("retain " + f.retain);
    lines.emplace_back();
    lines.push_back("log");
    for (const std::string& l : logs_) lines.push_back("  " + l);
    while (static_cast<int>(lines.size()) < rows - 2) lines.emplace_back();
    lines.resize(static_cast<size_t>(std::max(1, rows - 2)));
    lines.push_back(status_.empty() ? "commands: force NAME=VALUE, release NAME, release all, watch NAME, quit"
                                    : status_);
    return lines;
  }

  std::string title_;
  std::deque<std::string> logs_;
  std::string typed_;
  std::string status_;
  bool input_closed_ = false;
};

}  // namespace

std::unique_ptr<run_view> make_live_view(const std::string& title) { return std::make_unique<live_view>(title); }
