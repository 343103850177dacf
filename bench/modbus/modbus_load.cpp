// modbus_load [seconds per phase [rt priority]]: the PLC under plc-host's core with the
// Modbus server, first with no client (the reference), then with 1 and with
// 16 clients each reading 10 holding registers back to back. Each phase
// starts the PLC afresh, so its cycle statistics are the phase's alone.
//
// modbus_load write [writes]: the round trip of a single-register write
// (function 6) to OUT_GAP through plc-host's server, against the same
// writes to a plain libmodbus server in the same run, one after the other;
// after each write a read on another connection checks that it shows it.
//
// modbus_load poll PORT [seconds]: one client as above against a server
// already running on 127.0.0.1:PORT (plc-host run --modbus, also plc-host.exe
// under Wine); its requests per second.
#include <fmt/format.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host_core.h"
#include "modbus_server.h"

namespace {

// The rate is the sum over all clients of a phase, and failures counts failed connects as well as
// failed reads.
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

constexpr int out_gap_register = 4;  // row 2, a WORD at register 2N

struct write_figures {
  double p50_ms, p99_ms;
  int read_back;  // reads on another connection right after that showed the write
};

// `writes` single-register writes on one connection, each followed by a
// read on another.
write_figures time_writes(uint16_t port, int writes) {
  modbus_t* writer = modbus_new_tcp("127.0.0.1", port);
  modbus_t* reader = modbus_new_tcp("127.0.0.1", port);
  std::vector<double> ms;
  int read_back = 0;
  if (modbus_connect(writer) == 0 && modbus_connect(reader) == 0) {
    for (int i = 0; i < writes; ++i) {
      uint16_t value = static_cast<uint16_t>(0x1000 + i), seen = 0;
      auto t0 = std::chrono::steady_clock::now();
      if (modbus_write_register(writer, out_gap_register, value) != 1) continue;
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (modbus_read_registers(reader, out_gap_register, 1, &seen) == 1 && seen == value) ++read_back;
    }
  }
  for (modbus_t* ctx : {writer, reader}) {
    modbus_close(ctx);
    modbus_free(ctx);
  }
  if (ms.empty()) return {0, 0, 0};
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], read_back};
}

// libmodbus's own server on a mapping, two clients served in turn by
// select: the least a Modbus TCP answer costs on this machine.
class plain_server {
 public:
  plain_server() : ctx_(modbus_new_tcp("127.0.0.1", 0)), map_(modbus_mapping_new(0, 0, 16, 0)) {
    listener_ = modbus_tcp_listen(ctx_, 2);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~plain_server() {
    stopping_ = true;
    thread_.join();
    close(listener_);
    modbus_mapping_free(map_);
    modbus_free(ctx_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    std::vector<int> clients;
    uint8_t frame[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stopping_) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(listener_, &ready);
      int top = listener_;
      for (int c : clients) FD_SET(c, &ready), top = std::max(top, c);
      timeval tick{0, 100000};
      if (select(top + 1, &ready, nullptr, nullptr, &tick) <= 0) continue;
      if (FD_ISSET(listener_, &ready)) clients.push_back(accept(listener_, nullptr, nullptr));
      for (auto it = clients.begin(); it != clients.end();) {
        if (!FD_ISSET(*it, &ready)) {
          ++it;
          continue;
        }
        modbus_set_socket(ctx_, *it);
        int size = modbus_receive(ctx_, frame);
        if (size > 0) modbus_reply(ctx_, frame, size, map_);
        if (size < 0) {
          close(*it);
          it = clients.erase(it);
        } else
          ++it;
      }
    }
    for (int c : clients) close(c);
  }
  modbus_t* ctx_;
  modbus_mapping_t* map_;
  int listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

int write_round_trips(int writes) {
  std::string state = (std::filesystem::temp_directory_path() / "modbus_write_state").string();
  write_figures plain;
  {
    plain_server server;
    plain = time_writes(server.port(), writes);
  }
  host_options options;
  options.library_path = PLC_LIBRARY_PATH;
  options.state_dir = state;
  host_core core(options);
  core.start();
  modbus_settings settings;
  settings.writable = {"OUT_GAP"};
  modbus_server server(core, settings);
  server.start();
  write_figures ours = time_writes(server.port(), writes);
  server.stop();
  core.stop();
  std::filesystem::remove_all(state);
  fmt::print(
      "{} writes: plc-host p50 {:.3f} ms p99 {:.3f} ms read back {} | plain libmodbus p50 {:.3f} ms"
      " p99 {:.3f} ms read back {} | p50 ratio {:.2f}\n",
      writes, ours.p50_ms, ours.p99_ms, ours.read_back, plain.p50_ms, plain.p99_ms, plain.read_back,
      plain.p50_ms > 0 ? ours.p50_ms / plain.p50_ms : 0.0);
  return ours.read_back == writes ? 0 : 1;
}

int poll_running_server(uint16_t port, double seconds) {
  std::atomic<bool> running{true};
  std::atomic<uint64_t> done{0}, failed{0};
  auto started = std::chrono::steady_clock::now();
  std::thread client(poll, port, std::cref(running), std::ref(done), std::ref(failed));
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  running = false;
  client.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  fmt::print("{:.0f} requests/s, {} failed\n", static_cast<double>(done.load()) / elapsed, failed.load());
  return failed.load() == 0 && done.load() > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "write") return write_round_trips(argc > 2 ? std::stoi(argv[2]) : 200);
  if (argc > 2 && std::string(argv[1]) == "poll")
    return poll_running_server(static_cast<uint16_t>(std::stoi(argv[2])), argc > 3 ? std::stod(argv[3]) : 5.0);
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
