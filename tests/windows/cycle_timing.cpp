// Measures the cycle's timing on this machine (natively or under Wine) at a
// 20 ms and a 1 ms common tick: the period between consecutive cycles (from
// timestamps taken in the application) and the wake-up lateness against the
// timer's grid (GetCycleStats). Lateness is attributed to the nearest grid
// point, so at 1 ms a wake-up later than 7/8 ms counts as the next point's.
//
//   cycle_timing [seconds per tick]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app_interface.h"
#include "plc_clock.h"
#include "plc_main.h"
#include "plc_sync.h"
#include "timing_app.h"

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::printf("%-5s %6s | %8s %8s %8s %8s %5s | %8s %8s %8s %8s\n", "tick", "cycles", "mean", "stddev", "p99|err|",
              "max|err|", "lost", "late min", "mean", "max", "overruns");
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
    std::printf("%2.0f ms %6u | %8.4f %8.4f %8.4f %8.4f %5u | %8.4f %8.4f %8.4f %8u  (ms)\n", tick_ns / 1e6,
                f.periods, f.mean_ms, f.stddev_ms, f.p99_abs_error_ms, f.max_abs_error_ms, f.long_periods,
                stats.latency_min_ns / 1e6, stats.latency_mean_ns / 1e6, stats.latency_max_ns / 1e6,
                stats.overruns);
  }
  return 0;
}
