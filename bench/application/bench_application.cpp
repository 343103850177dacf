#include <benchmark/benchmark.h>

#include "Res0.h"
#include "cycle_clock.h"
#include "plc_debugger.h"

// One cycle of the program body, including the current-time update.
static void BM_ConfigRun(benchmark::State& state) {
  config_init__();
  uint32_t tick = 0;
  for (auto _ : state) {
    run_application_cycle(++tick);
    benchmark::DoNotOptimize(RES0__INSTANCE0.OUT_GAP.value);
  }
}
BENCHMARK(BM_ConfigRun);

// Sets or clears the force bit of every variable of the table.
static void force_all(bool forced) {
  for (uint32_t i = 0; i < dbgvardsc_count; ++i) {
    uint8_t& flags = static_cast<uint8_t*>(dbgvardsc[i].cell)[TypeSize(dbgvardsc[i].type_code)];
    flags = forced ? flags | VAR_FORCE_FLAG : flags & ~VAR_FORCE_FLAG;
  }
}

// The same with every variable forced: each guarded store is skipped.
static void BM_ConfigRunAllForced(benchmark::State& state) {
  config_init__();
  force_all(true);
  uint32_t tick = 0;
  for (auto _ : state) {
    run_application_cycle(++tick);
    benchmark::DoNotOptimize(RES0__INSTANCE0.OUT_GAP.value);
  }
  force_all(false);
}
BENCHMARK(BM_ConfigRunAllForced);

BENCHMARK_MAIN();
