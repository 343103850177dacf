// Piped output: one line per refresh, `tick=<N> <NAME>=<VALUE> ...`, each
// log message as a line of its own (log_line.h), and `retain: ...` whenever
// the retain status changes.
#include <fmt/format.h>

#include <cstdio>

#include "log_line.h"
#include "run_view.h"

namespace {

class plain_view : public run_view {
 public:
  // Does not flush by itself; a log line may wait in the buffer until show prints something or
  // finish is called.
  void log(const log_event& e) override { fmt::print("{}\n", format_log_line(e)); }

  void show(const view_frame& frame) override {
    // retain_ starts empty, so the first frame with a non-empty status prints it, and later frames
    // print it only when the text differs.
    if (frame.retain != retain_) {
      retain_ = frame.retain;
      fmt::print("retain: {}\n", retain_);
      std::fflush(stdout);
    }
    // Refreshes run on their own clock, so two may see the same trace; the second prints nothing.
    if (!frame.trace || frame.trace->tick == last_tick_) return;
    last_tick_ = frame.trace->tick;
    std::string line = fmt::format("tick={}", frame.trace->tick);
    for (const watched_variable& w : frame.watched)
      line += fmt::format(" {}={}", w.name, watched_value(frame.trace.get(), w));
    fmt::print("{}\n", line);
    // A pipe is block-buffered, so without this a reader would get the lines late and in bursts.
    std::fflush(stdout);
  }

  // No input is read here; run_plc's command loop ends at once.
  std::optional<std::string> command() override { return std::nullopt; }
  void status(const std::string& text) override { fmt::print("{}\n", text); }
  void finish() override { std::fflush(stdout); }

 private:
  uint32_t last_tick_ = 0;
  std::string retain_;
};

}  // namespace

std::unique_ptr<run_view> make_plain_view() { return std::make_unique<plain_view>(); }

std::string watched_value(const plc_trace* trace, const watched_variable& w) {
  // A null trace, before the first one exists, and a variable the trace lacks take the same path
  // to "?".
  const uint8_t* value = trace ? trace->value(w.row->index) : nullptr;
  return value ? format_literal(w.row->type, value) : "?";
}
