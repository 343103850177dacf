// One whole cycle (__run) in each mode; with rows traced, each iteration
// also includes the host's hand-back of the trace.
#include <benchmark/benchmark.h>

#include "cycle_setup.h"

static void cycle(benchmark::State& state, cycle_mode mode) {
  cycle_fixture plc(mode);
  for (auto _ : state) {
    plc.run();
    plc.collect_trace();
  }
}
BENCHMARK_CAPTURE(cycle, tracing_off, cycle_mode::tracing_off);
BENCHMARK_CAPTURE(cycle, traced_10, cycle_mode::traced_10);
BENCHMARK_CAPTURE(cycle, traced_65, cycle_mode::traced_65);
BENCHMARK_CAPTURE(cycle, all_traced, cycle_mode::all_traced);
BENCHMARK_CAPTURE(cycle, save_due, cycle_mode::save_due);
BENCHMARK_CAPTURE(cycle, save_due_durable, cycle_mode::save_due_durable)->Iterations(200);

BENCHMARK_MAIN();
