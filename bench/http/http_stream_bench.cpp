// The web view's stream under load. Each case starts the PLC afresh (its
// cycle statistics count from the start), serves it on a loopback port and
// connects N clients to /api/stream (the program's own variables), each
// reading on a thread of its own. Reports per case the events a client
// received per second, the ticks it missed, and the cycle's lateness; then
// the lateness as a ratio to the case with no client at the same tick.
//
//   http_stream_bench [seconds per case (default 10)]
#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "host_core.h"
#include "http_server.h"

namespace {

using namespace std::chrono;

const std::string token = "bench-token-0123456789abcdef";
constexpr auto seconds_limit = seconds(20);  // for every client to be connected

struct case_result {
  int64_t tick_ns;
  int clients;
  double events_per_client_s;
  uint64_t missed;
  PLC_CycleStats stats;
};

struct client_count {
  std::atomic<uint64_t> events{0}, missed{0};
};

void read_stream(int port, const std::atomic<bool>& done, client_count& count) {
  httplib::Client client("127.0.0.1", port);
  client.set_bearer_token_auth(token);
  std::string buffer;
  uint32_t last = 0;
  client.Get("/api/stream", [&](const char* data, size_t length) {
    buffer.append(data, length);
    for (size_t end; (end = buffer.find("\n\n")) != std::string::npos; buffer.erase(0, end + 2)) {
      if (!buffer.starts_with("data: ")) continue;
      // The tick alone, found without a JSON parse: the clients share the
      // machine with the server they measure.
      size_t at = buffer.find("\"tick\":");
      if (at == std::string::npos || at > end) continue;
      uint32_t tick = static_cast<uint32_t>(std::strtoul(buffer.c_str() + at + 7, nullptr, 10));
      if (last && tick > last + 1) count.missed += tick - last - 1;
      last = tick;
      ++count.events;
    }
    return !done;
  });
}

case_result run_case(int64_t tick_ns, int clients, double seconds) {
  host_options o;
  o.library_path = PLC_LIBRARY_PATH;
  o.state_dir = (std::filesystem::temp_directory_path() / "plc_http_bench").string();
  host_core core(o);
  core.start();
  core.library().api().set_timer(tick_ns, tick_ns);
  http_settings settings;
  settings.tokens.write_token = token;
  http_server server(core, settings);
  std::atomic<bool> done{false};
  std::vector<client_count> counts(clients);
  std::vector<std::thread> readers;
  for (int i = 0; i < clients; ++i) readers.emplace_back([&, i] { read_stream(server.port(), done, counts[i]); });
  auto all_connected = [&] {
    for (client_count& c : counts)
      if (c.events == 0) return false;
    return true;
  };
  for (auto until = steady_clock::now() + seconds_limit; !all_connected() && steady_clock::now() < until;)
    std::this_thread::sleep_for(milliseconds(50));
  uint64_t events_before = 0;
  for (client_count& c : counts) events_before += c.events;
  auto started = steady_clock::now();
  std::this_thread::sleep_for(duration<double>(seconds));
  uint64_t events = 0, missed = 0;
  for (client_count& c : counts) events += c.events, missed += c.missed;
  double elapsed = duration<double>(steady_clock::now() - started).count();
  PLC_CycleStats stats = core.cycle_stats();
  done = true;
  for (std::thread& t : readers) t.join();
  server.stop();
  core.stop();
  double per_client = clients ? static_cast<double>(events - events_before) / clients / elapsed : 0;
  return {tick_ns, clients, per_client, missed, stats};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  fmt::print("{} s per case; events per client per second, missed ticks (all clients), cycle lateness\n", seconds);
  for (int64_t tick_ns : {1'000'000LL, 20'000'000LL}) {
    case_result reference{};
    for (int clients : {0, 1, 10, 50}) {
      case_result r = run_case(tick_ns, clients, seconds);
      if (clients == 0) reference = r;
      auto ratio = [](int64_t a, int64_t b) { return b ? static_cast<double>(a) / static_cast<double>(b) : 0.0; };
      fmt::print(
          "tick {:>2} ms  clients {:>2}  events/s {:7.1f}  missed {:>6}  lateness mean {:7.1f} us ({:4.2f}x)  "
          "max {:8.1f} us ({:4.2f}x)  exec max {:6.1f} us  overruns {}\n",
          tick_ns / 1'000'000, clients, r.events_per_client_s, r.missed, r.stats.latency_mean_ns / 1e3,
          ratio(r.stats.latency_mean_ns, reference.stats.latency_mean_ns), r.stats.latency_max_ns / 1e3,
          ratio(r.stats.latency_max_ns, reference.stats.latency_max_ns), r.stats.exec_max_ns / 1e3, r.stats.overruns);
    }
  }
  return 0;
}
