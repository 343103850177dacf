// modbus_load [seconds per phase [rt priority]]: the PLC under plc-host's core with the
// Modbus server, first with no client (the reference), then with 1 and with
// 16 clients each reading 10 holding registers back to back. Each phase
// starts the PLC afresh, so its cycle statistics are the phase's alone.
#include <fmt/format.h>
#include <modbus/modbus.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host_core.h"
#include "modbus_server.h"

namespace {

struct phase_result {
  double requests_per_s;
  uint64_t failures;
  PLC_CycleStats stats;
};

void poll(uint16_t port, const std::atomic<bool>& running, std::atomic<uint64_t>& done, std::atomic<uint64_t>& failed) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  if (modbus_connect(ctx) != 0) {
    failed.fetch_add(1);
    modbus_free(ctx);
    return;
  }
  uint16_t words[10];
  uint64_t n = 0, bad = 0;
  while (running.load(std::memory_order_relaxed)) {
    if (modbus_read_registers(ctx, 2, 10, words) == 10)
      ++n;  // OUT_T onwards
    else
      ++bad;
  }
  done.fetch_add(n);
  failed.fetch_add(bad);
  modbus_close(ctx);
  modbus_free(ctx);
}

phase_result run_phase(const std::string& state_dir, int rt_priority, int clients, double seconds) {
  host_options options;
  options.library_path = PLC_LIBRARY_PATH;
  options.state_dir = state_dir;
  options.rt_priority = rt_priority;
  host_core core(options);
  core.start();
  modbus_server server(core, {});
  server.start();
  std::atomic<bool> running{true};
  std::atomic<uint64_t> done{0}, failed{0};
  std::vector<std::thread> pollers;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i)
    pollers.emplace_back(poll, server.port(), std::cref(running), std::ref(done), std::ref(failed));
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  running = false;
  for (std::thread& t : pollers) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  phase_result r{static_cast<double>(done.load()) / elapsed, failed.load(), core.cycle_stats()};
  server.stop();
  core.stop();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::stod(argv[1]) : 5.0;
  int rt_priority = argc > 2 ? std::stoi(argv[2]) : 0;
  std::string state = (std::filesystem::temp_directory_path() / "modbus_load_state").string();
  phase_result idle = run_phase(state, rt_priority, 0, seconds);
  fmt::print("{:>8}  {:>12}  {:>8}  {:>14}  {:>13}  {:>9}  {:>10}\n", "clients", "requests/s", "failed",
             "lateness mean", "lateness max", "overruns", "mean/ref");
  auto row = [&](int clients, const phase_result& r) {
    fmt::print("{:>8}  {:>12.0f}  {:>8}  {:>11.3f} ms  {:>10.3f} ms  {:>9}  {:>10.2f}\n", clients, r.requests_per_s,
               r.failures, r.stats.latency_mean_ns / 1e6, r.stats.latency_max_ns / 1e6, r.stats.overruns,
               static_cast<double>(r.stats.latency_mean_ns) / static_cast<double>(idle.stats.latency_mean_ns));
  };
  row(0, idle);
  for (int clients : {1, 16}) row(clients, run_phase(state, rt_priority, clients, seconds));
  std::filesystem::remove_all(state);
  return 0;
}
