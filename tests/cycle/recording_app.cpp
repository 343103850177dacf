/*
 * Supplies the application that the runtime calls in these tests: one hook counts initialisations,
 * the other records each cycle and can then sleep to make it overrun. Tests read the results
 * through the shared atomics and the records array, and call reset between runs while the PLC is
 * stopped.
 */
#include "recording_app.h"

#include <chrono>
#include <thread>

#include "empty_app.h"
#include "plc_clock.h"
#include "plc_main.h"
#include "plc_sync.h"

namespace recording_app {

std::atomic<int> cycles{0};
cycle_record records[kMaxCycles];
std::atomic<int> inits{0};
std::atomic<uint32_t> overrun_at_cycle{0};
std::atomic<int64_t> overrun_ns{0};

void reset() {
  cycles = 0;
  inits = 0;
  overrun_at_cycle = 0;
  overrun_ns = 0;
}

}  // namespace recording_app

namespace {

void count_init(void) { recording_app::inits++; }

void record_cycle(uint32_t tick) {
  using namespace recording_app;
  int64_t began = plc_os.monotonic_ns();
  int n = cycles.load();
  // The entry is written before the count is released, so a reader that sees n + 1 also sees
  // records[n]. Past kMaxCycles only the count goes on.
  if (n < kMaxCycles) records[n] = {tick, began, plc_shutdown_load()};
  cycles.store(n + 1, std::memory_order_release);
  if (overrun_at_cycle.load() == static_cast<uint32_t>(n + 1))
    std::this_thread::sleep_for(std::chrono::nanoseconds(overrun_ns.load()));
}

// The empty application's one-hour tick: no cycle runs unless a test sets
// its own.
const empty_app_hooks hooks(count_init, record_cycle, 0);

}  // namespace
