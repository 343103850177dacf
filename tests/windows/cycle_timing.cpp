// Measures the cycle's timing on this machine (natively or under Wine) at a
// 20 ms and a 1 ms common tick: the period between consecutive cycles (from
// timestamps taken in the application) and the wake-up lateness against the
// timer's grid (GetCycleStats). Lateness is attributed to the nearest grid
// point, so at 1 ms a wake-up later than 7/8 ms counts as the next point's.
// On Windows a plain waitable timer loop runs beside the cycle at the same
// tick as the reference: its periods longer than 1.5 ticks ("lost") are
// counted like the cycle's.
//
//   cycle_timing [seconds per tick]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include "app_interface.h"
#include "plc_clock.h"
#include "plc_main.h"
#include "plc_platform.h"
#include "plc_sync.h"
#include "timing_app.h"

namespace {

#ifdef _WIN32
// Grid points between the first and the last wake-up that no wake-up served.
int64_t lost_periods(const int64_t* stamps, size_t count, uint64_t tick_ns) {
  if (count < 2) return 0;
  int64_t span = stamps[count - 1] - stamps[0];
  return (span + static_cast<int64_t>(tick_ns / 2)) / static_cast<int64_t>(tick_ns) - static_cast<int64_t>(count - 1);
}

// The wake-ups of a bare waitable timer at `tick_ns`, waited on for `seconds`.
std::vector<int64_t> plain_timer_wakeups(uint64_t tick_ns, int seconds) {
  HANDLE timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(tick_ns / 100);
  SetWaitableTimer(timer, &due, static_cast<LONG>(tick_ns / 1000000), nullptr, nullptr, FALSE);
  std::vector<int64_t> stamps(static_cast<uint64_t>(seconds) * 1000000000 / tick_ns);
  for (int64_t& stamp : stamps) {
    WaitForSingleObject(timer, INFINITE);
    stamp = plc_os.monotonic_ns();
  }
  CloseHandle(timer);
  return stamps;
}
#endif

}  // namespace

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
#ifdef _WIN32
    std::vector<int64_t> reference_stamps;
    std::thread reference([&] { reference_stamps = plain_timer_wakeups(tick_ns, seconds); });
#endif
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    PLC_CycleStats stats;
    GetCycleStats(&stats);
    stopPLC();
    period_figures f = timing_app_periods(tick_ns / 1e6, 1);
    std::printf("%2.0f ms %6u | %8.4f %8.4f %8.4f %8.4f %5u | %8.4f %8.4f %8.4f %8u  (ms)\n", tick_ns / 1e6, f.periods,
                f.mean_ms, f.stddev_ms, f.p99_abs_error_ms, f.max_abs_error_ms, f.long_periods,
                stats.latency_min_ns / 1e6, stats.latency_mean_ns / 1e6, stats.latency_max_ns / 1e6, stats.overruns);
#ifdef _WIN32
    reference.join();
    std::printf("      lost periods: cycle %lld, plain waitable timer in the same run %lld\n",
                static_cast<long long>(lost_periods(timing_app_stamps, timing_app_cycles - 1, tick_ns)),
                static_cast<long long>(lost_periods(reference_stamps.data(), reference_stamps.size(), tick_ns)));
#endif
  }
  return 0;
}
