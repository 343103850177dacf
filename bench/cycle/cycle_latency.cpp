// Wake-up lateness of the cycle thread against the timer's grid, side by
// side with two references run at the same time, interval and scheduling
// class: cyclictest, and a plain clock_nanosleep loop with our cycle
// thread's timer slack (cyclictest keeps the default slack in the normal
// class, so only the loop is like for like there); and the time stopPLC
// takes.
//
//   cycle_latency [cycles] [rounds]   (default 10000 at a 1 ms tick, 3 rounds)
//   cycle_latency alone [cycles] [cpu] [rounds]   (default 10000, the last CPU, 5)
//
// The second form runs each alone, one after the other, all pinned to one
// CPU under SCHED_FIFO: the cycle as PLC_RT_PRIORITY runs it (holding the
// CPUs out of idle states), cyclictest (which holds them itself), and the
// cycle with PLC_CPU_DMA_LATENCY=off. On a shared machine what else runs
// moves one run's figures by a factor of two, so the cycles are split into
// short rounds, the order rotating from round to round, each round's ratios
// printed; the result is the median of those ratios, beside the percentiles
// of all rounds' samples pooled.
//
// Each round runs the three side by side in both classes; the ratios are
// printed per round and as the median over the rounds. Lateness is taken at
// the start of the application's cycle (after the clock read and the Python
// try-lock, well under a microsecond), against the grid the runtime
// programmed; the first cycle's lateness is printed on its own. cyclictest
// must be on PATH (rt-tests); the SCHED_FIFO runs need the permission to use
// it.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app_interface.h"
#include "empty_app.h"
#include "plc_clock.h"
#include "plc_main.h"
#include "plc_sync.h"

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
  double first_us;  // the first cycle (ours only)
};

summary summarise(std::vector<double> us) {
  double first = us.empty() ? -1 : us.front();
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<size_t>(q * (us.size() - 1))]; };
  return {at(0.50), at(0.99), us.back(), first};
}

// Lateness of each cycle, in microseconds.
std::vector<double> run_ours(int rt_priority) {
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
  return late;
}

// Reads cyclictest's histogram (microsecond buckets); wake-ups beyond it
// count at its maximum. Empty when it did not run.
std::vector<double> run_cyclictest(const std::string& args) {
  std::string cmd =
      "cyclictest -t1 -q -i1000 -l" + std::to_string(wanted.load()) + " -h 20000 " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::vector<double> samples;
  char line[256];
  unsigned max_us = 0, overflows = 0;
  while (fgets(line, sizeof line, p)) {
    unsigned us, count;
    if (line[0] == '#') {
      if (sscanf(line, "# Max Latencies: %u", &us) == 1) max_us = us;
      if (sscanf(line, "# Histogram Overflows: %u", &count) == 1) overflows = count;
      continue;
    }
    if (sscanf(line, "%u %u", &us, &count) == 2) samples.insert(samples.end(), count, us);
  }
  pclose(p);
  if (!samples.empty()) samples.insert(samples.end(), overflows, max_us);
  return samples;
}

summary summarise_run(const std::vector<double>& us) { return us.empty() ? summary{-1, -1, -1, -1} : summarise(us); }

int64_t monotonic_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// clock_nanosleep to absolute 1 ms grid points, with our cycle thread's
// timer slack and class; lateness after each wake-up.
summary run_sleep_loop(int rt_priority, size_t cycles) {
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  if (rt_priority > 0) {
    sched_param param{};
    param.sched_priority = rt_priority;
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0 || pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0)
      return {-1, -1, -1, -1};
  }
  std::vector<double> late(cycles);
  int64_t next = monotonic_now_ns();
  for (size_t i = 0; i < cycles; ++i) {
    next += 1000000;
    timespec at{static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
    late[i] = (monotonic_now_ns() - next) / 1000.0;
  }
  return summarise(late);
}

struct ratios {
  double p50, p99, max;
};

ratios ratio(const summary& ours, const summary& ref) {
  return {ours.p50_us / ref.p50_us, ours.p99_us / ref.p99_us, ours.max_us / ref.max_us};
}

void print_summary(const char* label, const char* who, const summary& s) {
  printf("%-12s %-11s p50 %7.1f us  p99 %7.1f us  max %8.1f us\n", label, who, s.p50_us, s.p99_us, s.max_us);
}
void print_ratios(const char* label, const char* who, const ratios& r) {
  printf("%-12s %-11s p50 %7.2f     p99 %7.2f     max %8.2f\n", label, who, r.p50, r.p99, r.max);
}

struct round_result {
  ratios vs_cyclictest, vs_loop;
};

round_result compare(const char* label, int rt_priority, const std::string& cyclictest_args) {
  summary theirs{}, loop{};
  size_t cycles = wanted.load();
  std::thread other([&] { theirs = summarise_run(run_cyclictest(cyclictest_args)); });
  std::thread sleeper([&] { loop = run_sleep_loop(rt_priority, cycles); });
  summary ours = summarise(run_ours(rt_priority));
  other.join();
  sleeper.join();
  print_summary(label, "ours", ours);
  printf("%-12s %-11s %.1f us\n", label, "first cycle", ours.first_us);
  print_summary(label, "cyclictest", theirs);
  print_summary(label, "same-slack", loop);
  round_result r{ratio(ours, theirs), ratio(ours, loop)};
  print_ratios(label, "/cyclictest", r.vs_cyclictest);
  print_ratios(label, "/same-slack", r.vs_loop);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print_medians(const char* label, const char* who, const std::vector<ratios>& rounds) {
  std::vector<double> p50, p99, max;
  for (const ratios& r : rounds) {
    p50.push_back(r.p50);
    p99.push_back(r.p99);
    max.push_back(r.max);
  }
  printf("%-12s median of %zu %-11s p50 %5.2f  p99 %5.2f  max %5.2f\n", label, rounds.size(), who, median(p50),
         median(p99), median(max));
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

namespace {

void record_wake_up(uint32_t) {
  size_t n = recorded.load(std::memory_order_relaxed);
  if (n < wanted.load(std::memory_order_relaxed)) {
    wake_ns[n] = plc_os.monotonic_ns();
    recorded.store(n + 1, std::memory_order_release);
  }
}

const empty_app_hooks hooks(nullptr, record_wake_up, 1000000);

void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// The runs `alone` compares: the cycle holding the CPUs awake, cyclictest,
// the cycle leaving them alone.
struct alone_run {
  const char* name;
  std::vector<double> pooled;  // every round's samples
};
enum { OURS, CYCLICTEST, OURS_OFF };

int run_alone(size_t cycles, int cpu, int rounds) {
  pin_to(cpu);  // the cycle thread inherits it
  printf("wake-up lateness at a 1 ms tick, %d rounds of %zu cycles each alone on CPU %d, SCHED_FIFO 80\n", rounds,
         cycles / rounds, cpu);
  alone_run runs[] = {{"ours", {}}, {"cyclictest", {}}, {"ours-off", {}}};
  std::vector<ratios> vs_cyclictest, off_vs_cyclictest;
  for (int round = 0; round < rounds; ++round) {
    summary of[3];
    for (int k = 0; k < 3; ++k) {
      int i = (round + k) % 3;  // the order rotates, so no run always follows the same one
      wanted = cycles / rounds;
      if (i == OURS_OFF)
        setenv("PLC_CPU_DMA_LATENCY", "off", 1);
      else
        unsetenv("PLC_CPU_DMA_LATENCY");
      std::vector<double> us =
          i == CYCLICTEST ? run_cyclictest("-p80 --policy=fifo -m -a " + std::to_string(cpu)) : run_ours(80);
      if (us.empty()) return printf("cyclictest did not run\n"), 1;
      of[i] = summarise(us);
      runs[i].pooled.insert(runs[i].pooled.end(), us.begin(), us.end());
    }
    std::string label = "round " + std::to_string(round + 1);
    for (int i = 0; i < 3; ++i) print_summary(label.c_str(), runs[i].name, of[i]);
    vs_cyclictest.push_back(ratio(of[OURS], of[CYCLICTEST]));
    off_vs_cyclictest.push_back(ratio(of[OURS_OFF], of[CYCLICTEST]));
    print_ratios(label.c_str(), "/cyclictest", vs_cyclictest.back());
    print_ratios(label.c_str(), "off/cyclic", off_vs_cyclictest.back());
  }
  unsetenv("PLC_CPU_DMA_LATENCY");
  for (const alone_run& r : runs) print_summary("alone", r.name, summarise(r.pooled));
  print_medians("alone", "/cyclictest", vs_cyclictest);
  print_medians("alone", "off/cyclic", off_vs_cyclictest);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  real_timer_set = plc_os.timer_set;
  plc_os.timer_set = recording_timer_set;
  if (argc > 1 && std::string(argv[1]) == "alone") {
    size_t cycles = argc > 2 ? strtoul(argv[2], nullptr, 10) : 10000;
    int cpu = argc > 3 ? atoi(argv[3]) : static_cast<int>(std::thread::hardware_concurrency()) - 1;
    int rounds = argc > 4 ? atoi(argv[4]) : 5;
    if (rounds < 1 || cycles < static_cast<size_t>(rounds)) return printf("cycles must be at least rounds\n"), 1;
    return run_alone(cycles, cpu, rounds);
  }
  size_t cycles = argc > 1 ? strtoul(argv[1], nullptr, 10) : 10000;
  int rounds = argc > 2 ? atoi(argv[2]) : 3;
  printf("wake-up lateness at a 1 ms tick over %zu cycles, %d rounds\n", cycles, rounds);
  struct klass {
    const char* label;
    int priority;
    const char* cyclictest_args;
    std::vector<ratios> vs_cyclictest, vs_loop;
  } classes[] = {{"normal", 0, "--policy=other", {}, {}}, {"SCHED_FIFO", 80, "-p80 --policy=fifo -m", {}, {}}};
  for (int round = 0; round < rounds; ++round)
    for (klass& k : classes) {
      wanted = cycles;
      round_result r = compare(k.label, k.priority, k.cyclictest_args);
      k.vs_cyclictest.push_back(r.vs_cyclictest);
      k.vs_loop.push_back(r.vs_loop);
    }
  for (klass& k : classes) {
    print_medians(k.label, "/cyclictest", k.vs_cyclictest);
    print_medians(k.label, "/same-slack", k.vs_loop);
  }
  measure_stop();
  return 0;
}
