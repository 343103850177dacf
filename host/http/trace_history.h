// The newest traces kept in the host for /api/trace.csv: a ring bounded in
// count (so in memory too), fed by a thread of its own from the core's
// fan-out. Reading takes a copy of the pointers under a short lock.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_core.h"

class trace_history {
 public:
  static constexpr double kept_seconds = 60;
  static constexpr size_t max_traces = 20000;

  // Starts following the core's traces.
  explicit trace_history(host_core& core);
  ~trace_history();
  trace_history(const trace_history&) = delete;
  trace_history& operator=(const trace_history&) = delete;

  // The traces of the last `seconds` (by the newest trace's time), oldest first.
  std::vector<trace_ptr> last(double seconds) const;
  // How much the ring can hold at the library's tick.
  double span_seconds() const { return span_s_; }

 private:
  void follow();

  size_t capacity_;
  double span_s_;
  std::shared_ptr<trace_queue> queue_;
  mutable std::mutex mu_;
  std::deque<trace_ptr> ring_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct named_variable {
  std::string name;  // as the client gave it
  const plc_variable* row;
};

// The CSV form of `plc-host trace`: `tick,time_s,<NAME>...`, one row per
// trace, plain numbers; a value the trace lacks stays empty.
std::string trace_csv(const std::vector<named_variable>& columns, const std::vector<trace_ptr>& traces);
