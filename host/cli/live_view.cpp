// The live view in a terminal: the watched variables, the cycle statistics
// and the newest log messages, redrawn in place about ten times a second
// above a command line at the bottom row.
//
// The user types on the bottom row, which the terminal (or host_os, in a
// Windows console) echoes and edits; each redraw draws the rows above and
// leaves the cursor there. A finished line may scroll the screen, so after
// each one the whole screen is drawn afresh.
#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "host_os.h"
#include "log_line.h"
#include "run_view.h"

namespace {

constexpr size_t log_lines_kept = 8;
// The title, the statistics, the retain status, the log's heading, the status,
// the command line and the blank lines between them.
constexpr int fixed_rows = 9;
constexpr const char* prompt = "> ";
constexpr const char* ellipsis = "\u2026";

// The line cut to `columns` characters (UTF-8), its end an ellipsis when cut.
std::string fit(const std::string& line, size_t columns) {
  size_t characters = 0, cut = line.size();
  for (size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (characters == columns - 1) cut = i;
    if (++characters > columns) return line.substr(0, cut) + ellipsis;
  }
  return line;
}

class live_view : public run_view {
 public:
  // On a screen already open: the summary lands on the one before.
  explicit live_view(std::string title) : title_(std::move(title)), size_(host_os::terminal_window()) { clear(); }

  void log(const log_event& e) override {
    logs_.push_back(format_log_line(e));
    if (logs_.size() > log_lines_kept) logs_.pop_front();
  }

  // A resize is seen here, at the next redraw: the screen is drawn afresh
  // at the new size.
  void show(const view_frame& frame) override {
    if (host_os::terminal_size now = host_os::terminal_window(); now != size_) {
      size_ = now;
      clear();
    }
    std::vector<std::string> lines = layout(frame);
    lines.resize(static_cast<size_t>(std::max(0, size_.rows - 1)));
    // The last column stays empty: a character there would wrap the line.
    size_t columns = static_cast<size_t>(std::max(2, size_.columns - 1));
    for (std::string& line : lines) line = fit(line, columns);
    host_os::draw_rows(lines);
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

  void finish() override { host_os::close_screen(); }

 private:
  void clear() { host_os::clear_screen(prompt); }

  std::vector<std::string> layout(const view_frame& f) const {
    std::vector<std::string> lines;
    std::string time = f.duration_s ? fmt::format("{:.1f} s of {:.1f} s", f.elapsed_s, *f.duration_s)
                                    : fmt::format("{:.1f} s", f.elapsed_s);
    lines.push_back(fmt::format("{}   tick {}   {}", title_, f.trace ? f.trace->tick : 0, time));
    lines.emplace_back();
    const int rows = size_.rows;
    // The log keeps its rows as messages come; a short terminal gives them
    // up first, down to one.
    int log_rows = std::clamp(rows - fixed_rows - 3, 1, static_cast<int>(log_lines_kept));
    size_t room = static_cast<size_t>(std::max(1, rows - fixed_rows - log_rows));
    size_t shown = f.watched.size() <= room ? f.watched.size() : room - 1;
    size_t width = 0;
    for (size_t i = 0; i < shown; ++i) width = std::max(width, f.watched[i].name.size());
    for (size_t i = 0; i < shown; ++i) {
      const watched_variable& w = f.watched[i];
      std::string value = watched_value(f.trace.get(), w);
      bool forced = f.forced.count(w.row->index) != 0;
      lines.push_back(fmt::format("  {:<{}}  {}{}", w.name, width, value, forced ? "   forced" : ""));
    }
    if (shown < f.watched.size()) lines.push_back(fmt::format("  ... and {} more", f.watched.size() - shown));
    lines.emplace_back();
    const PLC_CycleStats& s = f.stats;
    lines.push_back(fmt::format("cycles {}  lateness mean {:.3f} max {:.3f} ms  execution max {:.3f} ms  overruns {}",
                                s.cycles, s.latency_mean_ns / 1e6, s.latency_max_ns / 1e6, s.exec_max_ns / 1e6,
                                s.overruns));
    lines.push_back("retain " + f.retain);
    lines.emplace_back();
    lines.push_back("log");
    if (logs_.empty()) lines.emplace_back("  no messages");
    for (size_t i = logs_.size() - std::min(logs_.size(), static_cast<size_t>(log_rows)); i < logs_.size(); ++i)
      lines.push_back("  " + logs_[i]);
    lines.resize(static_cast<size_t>(std::max(1, rows - 2)));
    lines.push_back(status_.empty() ? std::string("commands: ") + live_commands : status_);
    return lines;
  }

  std::string title_;
  host_os::terminal_size size_;
  std::deque<std::string> logs_;
  std::string typed_;
  std::string status_;
  bool input_closed_ = false;
};

}  // namespace

std::unique_ptr<run_view> make_live_view(const std::string& title) {
  if (!host_os::open_screen()) return nullptr;
  return std::make_unique<live_view>(title);
}
