// Cycle statistics.
//
// Single writer (the cycle thread), any number of readers, no lock: a
// sequence counter is odd while the writer updates the figures. The writer
// makes it odd with an acquire read-modify-write (no figure store moves above
// it), stores the figures (relaxed atomics), then makes it even with a
// release increment. A reader loads the counter with acquire, copies the
// figures, then reads the counter again with a release read-modify-write (no
// figure load moves below it); it retries while the counter was odd or
// changed.
//
// The grid (first expiry, period) is published by PLC_SetTimer with an epoch
// counter; a cycle that sees a new epoch measures against the new grid.
#include "plc_cycle_stats.h"

#include <atomic>

#include "PLC_Quelvarinto.h"
#include "plc_thread_checks.h"

namespace {

std::atomic<uint32_t> sequence{0};
std::atomic<uint32_t> cycles{0}, overruns{0};
std::atomic<int64_t> latency_min{0}, latency_max{0}, latency_sum{0};
std::atomic<int64_t> exec_min{0}, exec_max{0}, exec_sum{0};

std::atomic<int64_t> grid_origin{0}, grid_period{0};
std::atomic<uint32_t> grid_epoch{0};

// Cycle thread only.
uint32_t seen_epoch = 0;
int64_t expected_next = 0;  // the grid point the next cycle serves
bool passed_over = false;   // the last cycle was an overrun that skipped points

constexpr auto relaxed = std::memory_order_relaxed;

void update(std::atomic<int64_t>& min, std::atomic<int64_t>& max, std::atomic<int64_t>& sum, int64_t value,
            bool first) {
  if (first || value < min.load(relaxed)) min.store(value, relaxed);
  if (first || value > max.load(relaxed)) max.store(value, relaxed);
  sum.store(sum.load(relaxed) + value, relaxed);
}

int64_t mean(int64_t sum, uint32_t count) { return count ? sum / static_cast<int64_t>(count) : 0; }

}  // namespace

void plc_cycle_stats_reset(void) {
  sequence.fetch_add(1, std::memory_order_acquire);
  cycles.store(0, relaxed);
  overruns.store(0, relaxed);
  for (auto* v : {&latency_min, &latency_max, &latency_sum, &exec_min, &exec_max, &exec_sum}) v->store(0, relaxed);
  sequence.fetch_add(1, std::memory_order_release);
  seen_epoch = grid_epoch.load(std::memory_order_acquire) - 1;
}

void plc_cycle_stats_grid(int64_t first_expiry_ns, int64_t period_ns) {
  grid_origin.store(first_expiry_ns, relaxed);
  grid_period.store(period_ns > 0 ? period_ns : 1, relaxed);
  grid_epoch.fetch_add(1, std::memory_order_release);
}

void plc_cycle_stats_record(int64_t woke_ns, int64_t done_ns) {
  assert(cycle_thread.here());
  uint32_t epoch = grid_epoch.load(std::memory_order_acquire);
  int64_t origin = grid_origin.load(relaxed), period = grid_period.load(relaxed);
  // A cycle serves the grid point after the one the previous cycle served
  // (the first expiry on a new grid), however late it wakes, unless it woke
  // when the following point was already due: that is an overrun, and it
  // serves the last point at or before its wake-up.
  //
  // An overrun may come from a wake-up held back rather than a long cycle. A
  // timer that keeps the expiry it signalled meanwhile then wakes the next
  // cycle at once, half a period or more before the point after: that cycle
  // serves the last point the overrun passed over, so no latency comes out
  // negative.
  if (epoch != seen_epoch) {
    expected_next = origin;
    passed_over = false;
  }
  seen_epoch = epoch;
  int64_t served = expected_next;
  if (passed_over && woke_ns < served - period / 2) served -= period;
  bool overrun = woke_ns >= served + period;
  if (overrun) served += (woke_ns - served) / period * period;
  passed_over = overrun;
  expected_next = served + period;

  uint32_t n = cycles.load(relaxed);
  sequence.fetch_add(1, std::memory_order_acquire);
  update(latency_min, latency_max, latency_sum, woke_ns - served, n == 0);
  update(exec_min, exec_max, exec_sum, done_ns - woke_ns, n == 0);
  if (overrun) overruns.store(overruns.load(relaxed) + 1, relaxed);
  cycles.store(n + 1, relaxed);
  sequence.fetch_add(1, std::memory_order_release);
}

int GetCycleStats(PLC_CycleStats* out) {
  if (!out) return 1;
  for (;;) {
    uint32_t before = sequence.load(std::memory_order_acquire);
    PLC_CycleStats s;
    s.cycles = cycles.load(relaxed);
    s.overruns = overruns.load(relaxed);
    s.latency_min_ns = latency_min.load(relaxed);
    s.latency_max_ns = latency_max.load(relaxed);
    s.latency_mean_ns = mean(latency_sum.load(relaxed), s.cycles);
    s.exec_min_ns = exec_min.load(relaxed);
    s.exec_max_ns = exec_max.load(relaxed);
    s.exec_mean_ns = mean(exec_sum.load(relaxed), s.cycles);
    if (!(before & 1) && sequence.fetch_add(0, std::memory_order_release) == before) {
      *out = s;
      return 0;
    }
  }
}
