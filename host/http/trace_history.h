// The newest traces kept in the host for /api/trace.csv, bounded in count
// (so in memory too), and their CSV form.
#pragma once

#include <string>
#include <vector>

#include "host_core.h"
#include "kept_ring.h"
#include "trace_csv.h"

class trace_history {
 public:
  static constexpr double kept_seconds = 60;
  static constexpr size_t max_traces = 20000;

  // Starts following the core's traces.
  explicit trace_history(host_core& core);

  // The traces of the last `seconds` (by the newest trace's time), oldest first.
  std::vector<trace_ptr> last(double seconds) const;

 private:
  kept_ring<trace_ptr> ring_;
};

// The traces in their CSV form, under its header.
std::string trace_csv(const std::vector<named_variable>& columns, const std::vector<trace_ptr>& traces);
