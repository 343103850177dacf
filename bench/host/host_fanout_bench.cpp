// The host's trace path at a 1 ms tick. Two phases in one run, each on a
// fresh start of the PLC:
//   bare:  one reader thread that takes and frees the traces of 3 rows, as
//          the minimal runner does;
//   host:  host_core with all 130 rows traced, a CSV writer and a live view
//          (formatting every watched value ten times a second) attached.
// Reports per phase: cycles, traces received, missed ticks (gaps seen by the
// reader and traces dropped by a consumer), the process's CPU share, and
// the cycle's lateness from GetCycleStats; then the host's lateness as a
// ratio to the bare runner's.
//
//   host_fanout_bench [seconds per phase (default 60)] [real-time priority (default 0: none)]
// With a priority the cycle runs under SCHED_FIFO at it and the reader of
// either phase one below.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host_core.h"
#include "host_os.h"

namespace {

using namespace std::chrono;
constexpr int64_t tick_1ms = 1000000;

struct phase_result {
  const char* name;
  PLC_CycleStats stats;
  uint64_t traces, missed;
  double cpu_share;
};

double elapsed_cpu_share(long long cpu_before, steady_clock::time_point wall_before) {
  double cpu = static_cast<double>(host_os::process_cpu_ns() - cpu_before) / 1e9;
  double wall = duration<double>(steady_clock::now() - wall_before).count();
  return cpu / wall;
}

int rt_priority = 0;

host_options bench_options(const char* state) {
  host_options o;
  o.rt_priority = rt_priority;
  o.library_path = PLC_LIBRARY_PATH;
  o.state_dir = (std::filesystem::temp_directory_path() / state).string();
  return o;
}

phase_result bare_phase(double seconds) {
  host_core core(bench_options("plc_host_bench_bare"));  // for loading only: its threads are not started
  const plc_exports& api = core.library().api();
  std::filesystem::create_directories(core.state_dir());
  std::filesystem::current_path(core.state_dir());
  static char id[] = "00112233445566778899aabbccddeeff";
  *api.PLC_ID = id;
  char name[] = "bench";
  char* argv[] = {name, nullptr};
  if (rt_priority > 0) host_os::set_environment("PLC_RT_PRIORITY", std::to_string(rt_priority));
  if (api.start(1, argv) != 0) std::exit(1);
  api.set_timer(tick_1ms, tick_1ms);
  api.suspend_debug(0);
  for (uint32_t row = 1; row <= 3; ++row) api.register_debug_variable(row, nullptr);
  api.resume_debug();
  std::atomic<uint64_t> traces{0}, missed{0};
  std::thread reader([&] {
    if (rt_priority > 1) host_os::set_thread_realtime(rt_priority - 1);
    uint32_t last = 0;
    for (;;) {
      uint32_t tick = 0, size = 0;
      void* buffer = nullptr;
      if (api.get_debug_data(&tick, &size, &buffer) != 0 || size == 0) break;
      if (last && tick != last + 1) missed += tick - last - 1;
      last = tick;
      ++traces;
      api.free_debug_data();
    }
  });
  long long cpu = host_os::process_cpu_ns();
  auto wall = steady_clock::now();
  std::this_thread::sleep_for(duration<double>(seconds));
  double share = elapsed_cpu_share(cpu, wall);
  PLC_CycleStats stats{};
  api.stop();
  api.get_cycle_stats(&stats);
  reader.join();
  return {"bare runner", stats, traces, missed, share};
}

phase_result host_phase(double seconds) {
  host_core core(bench_options("plc_host_bench_host"));
  std::vector<uint32_t> all;
  for (const plc_variable& row : core.variables().rows()) all.push_back(row.index);
  core.select(all);
  auto csv_queue = core.subscribe_traces(1 << 16);
  auto view_queue = core.subscribe_traces(1 << 16);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> gaps{0};
  std::thread csv_writer([&] {
    std::ofstream out(std::filesystem::temp_directory_path() / "plc_host_bench.csv");
    uint32_t last = 0;
    while (auto t = csv_queue->next(milliseconds(100))) {
      const plc_trace& trace = **t;
      if (last && trace.tick != last + 1) gaps += trace.tick - last - 1;
      last = trace.tick;
      std::string line = fmt::format("{},{}", trace.tick, trace.time_s);
      for (uint32_t row : all) line += "," + format_plain(core.variables().row(row).type, trace.value(row));
      out << line << '\n';
    }
  });
  std::thread live_view([&] {
    std::FILE* sink = std::fopen("/dev/null", "w");
    while (!done) {
      while (view_queue->try_next()) {
      }
      std::string screen;
      if (trace_ptr t = core.latest_trace())
        for (uint32_t row : all) screen += format_literal(core.variables().row(row).type, t->value(row)) + "\n";
      std::fputs(screen.c_str(), sink);
      std::this_thread::sleep_for(milliseconds(100));
    }
    std::fclose(sink);
  });
  core.start();
  core.library().api().set_timer(tick_1ms, tick_1ms);
  long long cpu = host_os::process_cpu_ns();
  auto wall = steady_clock::now();
  std::this_thread::sleep_for(duration<double>(seconds));
  double share = elapsed_cpu_share(cpu, wall);
  core.stop();
  PLC_CycleStats stats = core.cycle_stats();
  done = true;
  live_view.join();
  csv_writer.join();
  uint64_t missed = gaps + csv_queue->dropped() + view_queue->dropped();
  return {"host, 130 rows, CSV + live view", stats, core.traces_received(), missed, share};
}

void report(const phase_result& r) {
  fmt::print(
      "{:<34} cycles {:>7}  traces {:>7}  missed {:>4}  CPU {:5.1f} %  lateness mean {:7.1f} us  max {:7.1f} us"
      "  overruns {}\n",
      r.name, r.stats.cycles, r.traces, r.missed, 100 * r.cpu_share, r.stats.latency_mean_ns / 1e3,
      r.stats.latency_max_ns / 1e3, r.stats.overruns);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  rt_priority = argc > 2 ? std::atoi(argv[2]) : 0;
  fmt::print("1 ms tick, {} s per phase, real-time priority {}\n", seconds, rt_priority);
  phase_result bare = bare_phase(seconds);
  report(bare);
  phase_result host = host_phase(seconds);
  report(host);
  fmt::print("host / bare lateness: mean {:.2f}, max {:.2f}\n",
             static_cast<double>(host.stats.latency_mean_ns) / static_cast<double>(bare.stats.latency_mean_ns),
             static_cast<double>(host.stats.latency_max_ns) / static_cast<double>(bare.stats.latency_max_ns));
  return 0;
}
