// Wake-up lateness of the cycle thread against the timer's grid, side by
// side with cyclictest run at the same time, interval and scheduling class;
// and the time stopPLC takes.
//
//   cycle_latency [cycles]        (default 10000 at a 1 ms tick)
//
// Lateness is taken at the start of the application's cycle (after the
// clock read and the Python try-lock, well under a microsecond), against
// the grid the runtime programmed. cyclictest must be on PATH (rt-tests);
// the SCHED_FIFO run needs the permission to use it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app_interface.h"
#include "plc_clock.h"
#include "plc_main.h"
#include "plc_sync.h"

uint64_t common_ticktime__ = 1000000;
uint32_t greatest_tick_count__ = 0;
const debug_var_row dbgvardsc[] = {{nullptr, 60}};
const uint32_t dbgvardsc_count = 0;

namespace {

std::vector<int64_t> wake_ns;  // sized before each run; the cycle fills it
std::atomic<size_t> recorded{0};
std::atomic<size_t> wanted{0};
int64_t grid_origin_ns = 0;
int64_t grid_period_ns = 0;
int (*real_timer_set)(plc_timer*, int64_t, uint32_t);

int recording_timer_set(plc_timer* t, int64_t due_100ns, uint32_t period_ms) {
  grid_origin_ns = plc_os.monotonic_ns() + due_100ns * 100;
  grid_period_ns = static_cast<int64_t>(period_ms) * 1000000;
  return real_timer_set(t, due_100ns, period_ms);
}

struct summary {
  double p50_us, p99_us, max_us;
};

summary summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<size_t>(q * (us.size() - 1))]; };
  return {at(0.50), at(0.99), us.back()};
}

summary run_ours(int rt_priority) {
  wake_ns.assign(wanted, 0);
  recorded = 0;
  if (rt_priority > 0)
    setenv("PLC_RT_PRIORITY", std::to_string(rt_priority).c_str(), 1);
  else
    unsetenv("PLC_RT_PRIORITY");
  startPLC(0, nullptr);
  while (recorded.load() < wanted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stopPLC();
  std::vector<double> late;
  for (size_t i = 0; i < wanted; ++i) {
    int64_t since = wake_ns[i] - grid_origin_ns + grid_period_ns / 8;
    int64_t grid_point = grid_origin_ns + (since > 0 ? since / grid_period_ns : 0) * grid_period_ns;
    late.push_back((wake_ns[i] - grid_point) / 1000.0);
  }
  return summarise(late);
}

// Reads cyclictest's histogram (microsecond buckets).
summary run_cyclictest(const std::string& args) {
  std::string cmd = "cyclictest -t1 -q -i1000 -l" + std::to_string(wanted.load()) + " -h 20000 " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, -1, -1};
  std::vector<double> samples;
  char line[256];
  double max_us = -1;
  while (fgets(line, sizeof line, p)) {
    unsigned us, count;
    if (line[0] == '#') {
      if (sscanf(line, "# Max Latencies: %u", &us) == 1) max_us = us;
      continue;
    }
    if (sscanf(line, "%u %u", &us, &count) == 2) samples.insert(samples.end(), count, us);
  }
  pclose(p);
  if (samples.empty()) return {-1, -1, -1};
  summary s = summarise(samples);
  s.max_us = max_us;
  return s;
}

void compare(const char* label, int rt_priority, const std::string& cyclictest_args) {
  summary theirs{};
  std::thread other([&] { theirs = run_cyclictest(cyclictest_args); });
  summary ours = run_ours(rt_priority);
  other.join();
  printf("%-12s ours       p50 %7.1f us  p99 %7.1f us  max %8.1f us\n", label, ours.p50_us, ours.p99_us, ours.max_us);
  printf("%-12s cyclictest p50 %7.1f us  p99 %7.1f us  max %8.1f us\n", label, theirs.p50_us, theirs.p99_us,
         theirs.max_us);
  if (theirs.p50_us > 0)
    printf("%-12s ratio      p50 %7.2f     p99 %7.2f     max %8.2f\n", label, ours.p50_us / theirs.p50_us,
           ours.p99_us / theirs.p99_us, ours.max_us / theirs.max_us);
}

void measure_stop() {
  common_ticktime__ = 20000000;
  unsetenv("PLC_RT_PRIORITY");
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    wanted = 0;
    startPLC(0, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + i));
    auto t0 = std::chrono::steady_clock::now();
    stopPLC();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  printf("stopPLC at a 20 ms tick: median %.3f ms, max %.3f ms (20 stops)\n", ms[ms.size() / 2], ms.back());
}

}  // namespace

void config_init__(void) {}
void config_run__(uint32_t) {
  size_t n = recorded.load(std::memory_order_relaxed);
  if (n < wanted.load(std::memory_order_relaxed)) {
    wake_ns[n] = plc_os.monotonic_ns();
    recorded.store(n + 1, std::memory_order_release);
  }
}

int main(int argc, char** argv) {
  size_t cycles = argc > 1 ? strtoul(argv[1], nullptr, 10) : 10000;
  real_timer_set = plc_os.timer_set;
  plc_os.timer_set = recording_timer_set;
  printf("wake-up lateness at a 1 ms tick over %zu cycles\n", cycles);
  wanted = cycles;
  compare("normal", 0, "--policy=other");
  wanted = cycles;
  compare("SCHED_FIFO", 80, "-p80 --policy=fifo -m");
  measure_stop();
  return 0;
}
