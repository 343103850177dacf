// Round trip of one Python request through the real cycle thread and a host
// thread whose answer costs nothing: from the cycle of the rising edge to the
// cycle that sees DONE, in cycles and in time, at a given tick (ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

#include "app_interface.h"
#include "plc_clock.h"
#include "plc_main.h"
#include "plc_sync.h"
#include "py_ext.h"
#include "round_trip_app.h"

static void serve_empty_answers() {
  const char* answer = nullptr;
  void* block = nullptr;
  while (PythonIterator(answer, &block)) answer = "";
}

static void BM_PythonRoundTrip(benchmark::State& state) {
  common_ticktime__ = static_cast<uint64_t>(state.range(0)) * 1000000;
  round_trips_reset();
  if (startPLC(0, nullptr) != 0) {
    state.SkipWithError("startPLC failed");
    return;
  }
  std::thread host(serve_empty_answers);
  uint64_t next = 0;
  double cycles = 0;
  uint32_t max_cycles = 0;
  int64_t max_ns = 0;
  for (auto _ : state) {
    while (round_trips_completed() <= next) std::this_thread::sleep_for(std::chrono::microseconds(100));
    RoundTrip trip = round_trip(next++);
    state.SetIterationTime(static_cast<double>(trip.ns) * 1e-9);
    cycles += trip.cycles;
    max_cycles = std::max(max_cycles, trip.cycles);
    max_ns = std::max(max_ns, trip.ns);
  }
  stopPLC();
  host.join();
  state.counters["cycles"] = cycles / static_cast<double>(next);
  state.counters["max_cycles"] = max_cycles;
  state.counters["max_ms"] = static_cast<double>(max_ns) * 1e-6;
}

BENCHMARK(BM_PythonRoundTrip)->Arg(1)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonRoundTrip)->Arg(20)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
