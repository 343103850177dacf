// Cycle statistics.
//
// Single writer (the cycle thread; startPLC's reset before it exists), any
// number of readers, no lock: a sequence counter is odd while the writer
// updates the figures, and a reader retries while it was odd or changed.
//  CS1 the writer makes it odd by an increment (acquire: no figure store
//      moves above it; pairs with CS6);
//  CS2 it stores the figures (relaxed atomics);
//  CS3 it makes it even by an increment (release, pairs with CS4);
//  CS4 a reader loads the counter (acquire, pairs with CS3): the figures of
//      every update that ended before it are visible;
//  CS5 it copies the figures (relaxed);
//  CS6 it reads the counter again by a read-modify-write (release: no figure
//      load moves below it; pairs with CS1). That reads the newest value:
//      finding CS4's, no update began in between, and the next update's CS1
//      reads from it, so CS5 saw none of that update's stores.
//
// The grid (first expiry, period) that PLC_SetTimer programs, from any
// thread, goes to the cycle by an epoch counter; a cycle that sees a new
// epoch measures against the new grid:
//  GR1 PLC_SetTimer stores the grid (relaxed), then increments the epoch
//      (release, pairs with GR2);
//  GR2 the cycle loads the epoch (acquire, pairs with GR1), then the grid. A
//      grid stored between the loads may come mixed with the old one; its
//      epoch is then new to the next cycle, which measures against it alone;
//  GR3 the reset loads the epoch (acquire, pairs with GR1) and leaves the
//      cycle one behind it, so that the first cycle takes the grid.
// The cycle measures against its own copy of the grid it took, so that it can
// end a cycle on that grid after a new one was stored.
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
bool on_grid = false;       // a grid was taken since the reset
int64_t expected_next = 0;  // the grid point the next cycle serves
int64_t step = 1;           // the period of the grid taken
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
  sequence.fetch_add(1, std::memory_order_acquire);  // CS1: CS6
  cycles.store(0, relaxed);                          // CS2
  overruns.store(0, relaxed);
  for (auto* v : {&latency_min, &latency_max, &latency_sum, &exec_min, &exec_max, &exec_sum}) v->store(0, relaxed);
  sequence.fetch_add(1, std::memory_order_release);             // CS3: CS4
  seen_epoch = grid_epoch.load(std::memory_order_acquire) - 1;  // GR3: GR1
  on_grid = false;
}

void plc_cycle_stats_grid(int64_t first_expiry_ns, int64_t period_ns) {
  grid_origin.store(first_expiry_ns, relaxed);
  grid_period.store(period_ns > 0 ? period_ns : 1, relaxed);
  grid_epoch.fetch_add(1, std::memory_order_release);  // GR1: GR2
}

void plc_cycle_stats_record(int64_t woke_ns, int64_t done_ns) {
  assert(cycle_thread.here());
  uint32_t epoch = grid_epoch.load(std::memory_order_acquire);  // GR2: GR1
  int64_t origin = grid_origin.load(relaxed), period = grid_period.load(relaxed);
  // A grid whose first point comes after this wake-up was programmed while
  // the cycle ran (tick alignment does so from the host's thread): the cycle
  // was woken on the grid before, and the next cycle takes the new one.
  if (epoch != seen_epoch && (!on_grid || woke_ns >= origin)) {
    seen_epoch = epoch;
    on_grid = true;
    expected_next = origin;
    step = period;
    passed_over = false;
  }
  // A cycle serves the grid point after the one the previous cycle served
  // (the first expiry on a new grid), however late it wakes, unless it woke
  // when the following point was already due: that is an overrun, and it
  // serves the last point at or before its wake-up.
  //
  // An overrun may come from a wake-up held back rather than a long cycle. A
  // timer that keeps the expiry it signalled meanwhile then wakes the next
  // cycle as soon as the overrun cycle ends, before the point after: that
  // cycle serves the last point the overrun passed over.
  int64_t served = expected_next;
  if (passed_over && woke_ns < served) served -= step;
  bool overrun = woke_ns >= served + step;
  if (overrun) served += (woke_ns - served) / step * step;
  passed_over = overrun;
  expected_next = served + step;
  // A timer may signal before this clock reads its expiry (their
  // granularities differ): that cycle is on time.
  int64_t latency = woke_ns > served ? woke_ns - served : 0;

  uint32_t n = cycles.load(relaxed);
  sequence.fetch_add(1, std::memory_order_acquire);                // CS1: CS6
  update(latency_min, latency_max, latency_sum, latency, n == 0);  // CS2
  update(exec_min, exec_max, exec_sum, done_ns - woke_ns, n == 0);
  if (overrun) overruns.store(overruns.load(relaxed) + 1, relaxed);
  cycles.store(n + 1, relaxed);
  sequence.fetch_add(1, std::memory_order_release);  // CS3: CS4
}

int GetCycleStats(PLC_CycleStats* out) {
  if (!out) return 1;
  for (;;) {
    uint32_t before = sequence.load(std::memory_order_acquire);  // CS4: CS3
    PLC_CycleStats s;
    s.cycles = cycles.load(relaxed);  // CS5
    s.overruns = overruns.load(relaxed);
    s.latency_min_ns = latency_min.load(relaxed);
    s.latency_max_ns = latency_max.load(relaxed);
    s.latency_mean_ns = mean(latency_sum.load(relaxed), s.cycles);
    s.exec_min_ns = exec_min.load(relaxed);
    s.exec_max_ns = exec_max.load(relaxed);
    s.exec_mean_ns = mean(exec_sum.load(relaxed), s.cycles);
    if (!(before & 1) && sequence.fetch_add(0, std::memory_order_release) == before) {  // CS6: CS1
      *out = s;
      return 0;
    }
  }
}
