// The cost of the saving cycle at real pace, with the product's application,
// and the cycle statistics of a long run at a 1 ms tick.
//
//   save_cycle_pace cycles [seconds]   the library's own cycle thread at a
//                                      1 ms tick with the real clock,
//                                      default then durable saves: the
//                                      execution of the saving cycles (about
//                                      one a second) beside the plain cycles
//                                      of the same run
//   save_cycle_pace run [seconds]      the same thread at a 1 ms tick
//                                      (default 60 s): GetCycleStats
//
// The first mode takes each cycle's execution as the cycle statistics do:
// from the cycle thread's wake-up to the end of its cycle, before it wakes
// the retain writer. It reads the two stamps the cycle thread takes (the
// platform's monotonic clock, which it wraps) with the count of snapshots
// handed to the writer at each: a cycle is a saving one when it handed one
// over.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app_interface.h"
#include "plc_platform.h"
#include "plc_retain_writer.h"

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

struct stamp {
  int64_t ns;
  uint64_t handed;
};
std::vector<stamp> stamps;  // the cycle thread's, filled by the wrapper
std::atomic<size_t> stamped{0};
std::thread::id starting_thread;
int64_t (*real_monotonic_ns)(void);

int64_t stamping_monotonic_ns(void) {
  int64_t now = real_monotonic_ns();
  if (std::this_thread::get_id() == starting_thread) return now;  // PLC_SetTimer's
  size_t n = stamped.load(std::memory_order_relaxed);
  if (n < stamps.size()) {
    stamps[n] = {now, retain_writer_handed()};
    stamped.store(n + 1, std::memory_order_release);
  }
  return now;
}

void paced_cycles(const char* label, int seconds) {
  stamps.assign(static_cast<size_t>(seconds) * 2000, {0, 0});
  stamped = 0;
  starting_thread = std::this_thread::get_id();
  common_ticktime__ = 1000000;
  if (startPLC(0, nullptr) != 0) return;
  while (stamped.load(std::memory_order_acquire) < stamps.size())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stopPLC();
  std::vector<double> saving, plain;
  for (size_t i = 0; i + 1 < stamps.size(); i += 2) {
    const stamp &woke = stamps[i], &done = stamps[i + 1];
    ((done.handed != woke.handed) ? saving : plain).push_back((done.ns - woke.ns) / 1e3);
  }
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
    real_monotonic_ns = plc_os.monotonic_ns;
    plc_os.monotonic_ns = stamping_monotonic_ns;
    unsetenv("PLC_RETAIN_FSYNC");
    paced_cycles("default", seconds);
    setenv("PLC_RETAIN_FSYNC", "1", 1);
    paced_cycles("durable", seconds);
  }
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir);
  return 0;
}
