/*
 * Sizes a ring of recent traces from the PLC's tick period, and cuts time windows from it for CSV
 * export.
 */
#include "trace_history.h"

#include <algorithm>

namespace {

double tick_seconds(const host_core& core) {
  const uint64_t* period = core.library().api().tick_period_ns;
  // A missing or zero period counts as 20 ms, which also avoids a division by zero.
  return period && *period ? static_cast<double>(*period) / 1e9 : 0.02;
}

}  // namespace

// At a 1 ms tick, 60 s would need 60001 traces, so max_traces limits the ring to 20000, about 20
// s.
trace_history::trace_history(host_core& core)
    : ring_(core.subscribe_traces(4096),
            std::min(max_traces, static_cast<size_t>(kept_seconds / tick_seconds(core)) + 1)) {}

std::vector<trace_ptr> trace_history::last(double seconds) const {
  std::vector<trace_ptr> kept = ring_.all();
  if (kept.empty()) return kept;
  // The bound is exclusive: with the newest at 100 s and 10 s asked, a trace at exactly 90 s is
  // dropped.
  double from = kept.back()->time_s - seconds;
  kept.erase(kept.begin(),
             std::find_if(kept.begin(), kept.end(), [&](const trace_ptr& t) { return t->time_s > from; }));
  return kept;
}

std::string trace_csv(const std::vector<named_variable>& columns, const std::vector<trace_ptr>& traces) {
  std::string csv = trace_csv_header(columns);
  for (const trace_ptr& t : traces) csv += trace_csv_row(*t, columns);
  return csv;
}
