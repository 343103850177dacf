#include "round_trip_app.h"

#include <atomic>

#include "empty_app.h"
#include "plc_platform.h"
#include "python_blocks.h"

namespace {

PYTHON_EVAL evaluator;

// Written by the cycle thread only; a result is published by the release
// store of the count.
constexpr uint64_t RESULT_RING = 1024;
RoundTrip results[RESULT_RING];
std::atomic<uint64_t> completed{0};

enum class Phase { raise, wait_done, lower } phase;
uint32_t edge_tick;
int64_t edge_ns;

}  // namespace

void round_trips_reset() {
  completed = 0;
  phase = Phase::raise;
}

uint64_t round_trips_completed() { return completed.load(std::memory_order_acquire); }

RoundTrip round_trip(uint64_t index) { return results[index % RESULT_RING]; }

namespace {

void init_evaluator(void) { PYTHON_EVAL_init__(&evaluator, 0); }

// Edge, wait for DONE, one execution with TRIGGER FALSE, next edge.
void run_round_trips(uint32_t tick) {
  int64_t now = plc_os.monotonic_ns();
  evaluator.TRIGGER.value = phase != Phase::lower;
  PYTHON_EVAL_body__(&evaluator);
  switch (phase) {
    case Phase::raise:
      edge_tick = tick;
      edge_ns = now;
      phase = Phase::wait_done;
      break;
    case Phase::wait_done:
      if (!evaluator.DONE.value) break;
      {
        uint64_t n = completed.load(std::memory_order_relaxed);
        results[n % RESULT_RING] = {tick - edge_tick, now - edge_ns};
        completed.store(n + 1, std::memory_order_release);
      }
      phase = Phase::lower;
      break;
    case Phase::lower: phase = Phase::raise; break;
  }
}

const empty_app_hooks hooks(init_evaluator, run_round_trips, 1000000);

}  // namespace
