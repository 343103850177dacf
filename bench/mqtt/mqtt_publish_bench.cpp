// plc-host's MQTT client at a 1 ms tick with all 130 variables published as
// JSON, into a mosquitto of its own on loopback:
//   reference: mosquitto_pub's own rate into the same broker (QoS 1, one
//              message per line, payloads of the client's size);
//   without:   the cycle's lateness with no MQTT (a fresh start);
//   with:      the same with the client publishing: messages per second
//              at a subscriber, changes of SELECT (it flips every cycle)
//              missed, latency from the trace's arrival in the host to the
//              subscriber (p50, p99), and the lateness as a ratio to
//              `without`.
//
//   mqtt_publish_bench [seconds per phase (default 10)]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bench_mqtt.h"
#include "host_core.h"
#include "mqtt_service.h"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
constexpr int64_t tick_1ms = 1'000'000;
constexpr auto warm_up = seconds(1);
constexpr int rounds = 3;
const fs::path work = fs::temp_directory_path() / "mqtt_publish_bench";

host_options bench_options() {
  host_options o;
  o.library_path = PLC_LIBRARY_PATH;
  o.state_dir = (work / "state").string();
  return o;
}

// mosquitto_pub's rate as its subscriber sees it, first to last message:
// fed lines as fast as it takes them, its input held open until all came.
double pub_rate(uint16_t port, size_t messages) {
  std::mutex mu;
  size_t count = 0;
  steady_clock::time_point first, last;
  bench_subscriber sub(port, "bench/pub", [&](const std::string&, const std::string&, auto at) {
    std::lock_guard lock(mu);
    if (count++ == 0) first = at;
    last = at;
  });
  std::string command = fmt::format("mosquitto_pub -h 127.0.0.1 -p {} -q 1 -t bench/pub -l", port);
  FILE* pub = popen(command.c_str(), "w");
  for (size_t i = 0; i < messages; ++i)
    fmt::print(pub,
               R"({{"forced":false,"text":"T#1s250ms","tick":{},"time":"2027-01-01T04:01:31.211Z","value":1.25}})"
               "\n",
               i);
  std::fflush(pub);
  for (int i = 0; i < 3000; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    std::lock_guard lock(mu);
    if (count == messages) break;
  }
  pclose(pub);
  std::lock_guard lock(mu);
  return count < 2 ? 0 : static_cast<double>(count - 1) / duration<double>(last - first).count();
}

PLC_CycleStats cycle_alone(double seconds) {
  host_core core(bench_options());
  core.start();
  core.library().api().set_timer(tick_1ms, tick_1ms);
  std::this_thread::sleep_for(warm_up + duration<double>(seconds));
  PLC_CycleStats s = core.cycle_stats();
  core.stop();
  return s;
}

struct publishing {
  PLC_CycleStats stats;
  double messages_per_s;
  uint64_t select_seen, select_lost;  // lost: changes the host traced that never reached the subscriber
  std::vector<double> latency_us;
};

publishing cycle_publishing(uint16_t port, double seconds) {
  host_core core(bench_options());
  mqtt_settings settings;
  settings.broker.host = "127.0.0.1";
  settings.broker.port = port;
  settings.publish = {"*"};
  std::unique_ptr<host_service> service = make_mqtt_service(settings, core);
  service->prepare(core);

  size_t slots = static_cast<size_t>(seconds * 1000 * 2) + 10000;
  std::vector<steady_clock::time_point> traced(slots);  // when the host had each tick's trace
  std::vector<int8_t> select_value(slots, -1);          // SELECT (row 0) in it
  std::mutex mu;
  std::vector<std::pair<long long, steady_clock::time_point>> select;
  std::atomic<uint64_t> messages{0};
  std::atomic<bool> counting{false};
  bench_subscriber sub(port, "plc/+/value/#", [&](const std::string& topic, const std::string& payload, auto at) {
    if (!counting.load()) return;
    messages.fetch_add(1);
    if (topic.ends_with("/SELECT")) {
      std::lock_guard lock(mu);
      select.emplace_back(tick_of(payload), at);
    }
  });
  auto traces = core.subscribe_traces(1 << 16);
  std::atomic<bool> stamping{true};
  std::thread stamper([&] {
    while (stamping.load())
      if (auto t = traces->next(milliseconds(50)); t && (*t)->tick < slots) {
        traced[(*t)->tick] = steady_clock::now();
        if (const uint8_t* v = (*t)->value(0)) select_value[(*t)->tick] = static_cast<int8_t>(*v != 0);
      }
  });
  core.start();
  core.library().api().set_timer(tick_1ms, tick_1ms);
  service->start(core);
  std::this_thread::sleep_for(warm_up);  // connected, the first values out
  counting = true;
  auto started = steady_clock::now();
  std::this_thread::sleep_for(duration<double>(seconds));
  counting = false;
  double elapsed = duration<double>(steady_clock::now() - started).count();
  PLC_CycleStats stats = core.cycle_stats();
  service->stop();
  core.stop();
  stamping = false;
  stamper.join();

  publishing r{stats, static_cast<double>(messages.load()) / elapsed, 0, 0, {}};
  std::lock_guard lock(mu);
  std::vector<bool> delivered(slots, false);
  for (auto [tick, at] : select) {
    if (tick < 0 || static_cast<size_t>(tick) >= slots || traced[tick] == steady_clock::time_point{}) continue;
    delivered[tick] = true;
    r.latency_us.push_back(duration<double, std::micro>(at - traced[tick]).count());
  }
  // A change is a traced tick whose SELECT differs from the tick traced
  // before it (a tick the host never traced hides one flip).
  if (!select.empty())
    for (long long tick = std::max(0LL, select.front().first), before = -1;
         tick <= std::min<long long>(select.back().first, static_cast<long long>(slots) - 1); ++tick) {
      if (select_value[tick] < 0) continue;
      if (before >= 0 && select_value[tick] != select_value[before] && !delivered[tick]) ++r.select_lost;
      before = tick;
    }
  r.select_seen = select.size();
  std::sort(r.latency_us.begin(), r.latency_us.end());
  return r;
}

double percentile(const std::vector<double>& sorted, double p) {
  return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  double phase_s = argc > 1 ? std::stod(argv[1]) : 10.0;
  fs::create_directories(work);
  bench_broker broker((work / "broker").string());
  double reference = pub_rate(broker.port(), 200000);
  fmt::print(
      "{} rounds of {} s per phase, 1 ms tick, all 130 variables published as JSON (QoS 1) to mosquitto on "
      "loopback\n",
      rounds, phase_s);
  fmt::print("mosquitto_pub -q 1 -l        {:>9.0f} messages/s at its subscriber (reference)\n", reference);
  std::vector<double> ratios;
  for (int round = 1; round <= rounds; ++round) {
    PLC_CycleStats alone = cycle_alone(phase_s);
    publishing with = cycle_publishing(broker.port(), phase_s);
    fmt::print(
        "round {}: plc-host             {:>9.0f} messages/s at the subscriber ({:.3f} of the reference), "
        "SELECT changes {} seen, {} lost\n",
        round, with.messages_per_s, with.messages_per_s / reference, with.select_seen, with.select_lost);
    fmt::print("round {}: latency trace to subscriber p50 {:.0f} us  p99 {:.0f} us  ({} samples)\n", round,
               percentile(with.latency_us, 0.5), percentile(with.latency_us, 0.99), with.latency_us.size());
    auto row = [&](const char* name, const PLC_CycleStats& s) {
      fmt::print("round {}: cycle {:<13} cycles {:>6}  lateness mean {:7.1f} us  max {:8.1f} us  overruns {}\n", round,
                 name, s.cycles, s.latency_mean_ns / 1e3, s.latency_max_ns / 1e3, s.overruns);
    };
    row("without MQTT", alone);
    row("with MQTT", with.stats);
    ratios.push_back(static_cast<double>(with.stats.latency_mean_ns) / static_cast<double>(alone.latency_mean_ns));
  }
  std::sort(ratios.begin(), ratios.end());
  fmt::print("lateness mean with/without MQTT: median {:.2f}x (rounds {:.2f}x to {:.2f}x)\n", ratios[rounds / 2],
             ratios.front(), ratios.back());
  return 0;
}
