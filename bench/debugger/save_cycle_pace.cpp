// The cost of the saving cycle at real pace, with the product's application,
// and the cycle statistics of a long run at a 1 ms tick.
//
//   save_cycle_pace cycles [seconds]   cycles on this thread every 1 ms with
//                                      the real clock, default then durable
//                                      saves: execution of the saving cycles
//                                      (about one a second) beside the plain
//                                      cycles of the same run
//   save_cycle_pace run [seconds]      the library's own cycle thread at a
//                                      1 ms tick (default 60 s): GetCycleStats
//
// The first mode runs the cycles by hand (manual_cycle) in the cycle thread's
// order: the timer wake-up (PLC_timer_notify) is the measured execution, as
// in the cycle statistics, then the writer is woken. A cycle is a saving one
// when it moved the retain throttle's last_save.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_interface.h"
#include "manual_cycle.h"
#include "plc_retain.h"

namespace {

using steady = std::chrono::steady_clock;

struct figures {
  double median_us, max_us;
  size_t count;
};

figures summarise(std::vector<double> us) {
  if (us.empty()) return {0, 0, 0};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us.back(), us.size()};
}

void paced_cycles(const char* label, int seconds) {
  std::optional<manual_cycle> plc;
  plc.emplace();
  std::vector<double> saving, plain;
  auto next = steady::now();
  for (int i = 0; i < seconds * 1000; ++i) {
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
    iec_time before = last_save;
    auto t0 = steady::now();
    PLC_timer_notify();
    double us = std::chrono::duration<double, std::micro>(steady::now() - t0).count();
    retain_writer_wake();
    bool saved = before.sec != last_save.sec || before.nsec != last_save.nsec;
    (saved ? saving : plain).push_back(us);
  }
  plc.reset();
  figures s = summarise(saving), p = summarise(plain);
  printf(
      "%-8s saving cycles %4zu: median %7.1f us  max %7.1f us | plain cycles %6zu: median %5.1f us  max %7.1f us"
      " | saving - plain (medians) %6.1f us\n",
      label, s.count, s.median_us, s.max_us, p.count, p.median_us, p.max_us, s.median_us - p.median_us);
}

void own_thread_run(int seconds) {
  common_ticktime__ = 1000000;
  if (startPLC(0, nullptr) != 0) return;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  PLC_CycleStats s;
  GetCycleStats(&s);
  stopPLC();
  printf(
      "%d s at 1 ms: %u cycles, %u overruns; execution min %.1f mean %.1f max %.1f us;"
      " lateness min %.1f mean %.1f max %.1f us\n",
      seconds, s.cycles, s.overruns, s.exec_min_ns / 1e3, s.exec_mean_ns / 1e3, s.exec_max_ns / 1e3,
      s.latency_min_ns / 1e3, s.latency_mean_ns / 1e3, s.latency_max_ns / 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "cycles";
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("plc_save_cycle_pace_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::current_path(dir);
  static char id[] = "0123456789abcdef";
  PLC_ID = id;
  if (strcmp(mode, "run") == 0) {
    own_thread_run(argc > 2 ? atoi(argv[2]) : 60);
  } else {
    int seconds = argc > 2 ? atoi(argv[2]) : 20;
    unsetenv("PLC_RETAIN_FSYNC");
    paced_cycles("default", seconds);
    setenv("PLC_RETAIN_FSYNC", "1", 1);
    paced_cycles("durable", seconds);
  }
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir);
  return 0;
}
