// Measures the cycle's timing on this machine (natively or under Wine): the
// period error between consecutive cycles and the wake-up lateness against
// the timer's grid, at a 20 ms and a 1 ms common tick.
//
//   cycle_timing [seconds per tick]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app_interface.h"
#include "plc_main.h"
#include "timing_app.h"

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::printf("%-8s %7s %9s %9s %9s | %9s %9s %9s %8s\n", "tick", "cycles", "mean", "stddev", "max|err|",
              "late min", "late mean", "late max", "overruns");
  for (uint64_t tick_ns : {uint64_t{20000000}, uint64_t{1000000}}) {
    common_ticktime__ = tick_ns;
    if (startPLC(0, nullptr) != 0) {
      std::printf("startPLC failed\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    PLC_CycleStats stats;
    GetCycleStats(&stats);
    stopPLC();
    period_figures f = timing_app_periods(tick_ns / 1e6, 1);
    std::printf("%5.0f ms %7u %6.3f ms %6.3f ms %6.3f ms | %6.3f ms %6.3f ms %6.3f ms %8u\n", tick_ns / 1e6, f.periods,
                f.mean_ms, f.stddev_ms, f.max_abs_error_ms, stats.latency_min_ns / 1e6, stats.latency_mean_ns / 1e6,
                stats.latency_max_ns / 1e6, stats.overruns);
  }
  return 0;
}
