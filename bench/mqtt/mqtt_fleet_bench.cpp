// A plant on one machine: N plc-host processes (20 ms cycle, the program's
// own 5 variables as JSON) publish to an edge mosquitto bridged to a
// central one. A subscriber on the central broker counts the messages per
// second that arrive over the measured window, and the changes of SELECT
// (it flips every cycle) missing from each PLC's sequence: lost.
//
//   mqtt_fleet_bench [PLCs (20)] [seconds (10)]
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "bench_mqtt.h"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
const fs::path work = fs::temp_directory_path() / "mqtt_fleet_bench";

std::string plc_id(int i) { return fmt::format("00112233445566778899aabbccdd{:04x}", i); }

}  // namespace

int main(int argc, char** argv) {
  int plcs = argc > 1 ? std::stoi(argv[1]) : 20;
  double seconds = argc > 2 ? std::stod(argv[2]) : 10.0;
  fs::remove_all(work);
  bench_broker central((work / "central").string());
  bench_broker edge((work / "edge").string(), fmt::format("connection central\naddress 127.0.0.1:{}\n"
                                                          "topic plc/# out 1\nbridge_protocol_version mqttv311\n",
                                                          central.port()));
  std::mutex mu;
  bool counting = false;
  uint64_t messages = 0;
  std::map<std::string, std::set<long long>> select;  // per PLC, the ticks seen
  bench_subscriber sub(central.port(), "plc/#", [&](const std::string& topic, const std::string& payload, auto) {
    std::lock_guard lock(mu);
    if (!counting) return;
    ++messages;
    if (topic.ends_with("/SELECT")) select[topic.substr(4, topic.find('/', 4) - 4)].insert(tick_of(payload));
  });
  std::vector<std::unique_ptr<background_program>> fleet;
  for (int i = 0; i < plcs; ++i)
    fleet.push_back(std::make_unique<background_program>(
        std::vector<std::string>{PLC_HOST_PROGRAM, "run", "--for", "600s", "--id", plc_id(i), "--mqtt", edge.url(),
                                 "--state-dir", (work / "state" / std::to_string(i)).string()}));
  std::this_thread::sleep_for(std::chrono::seconds(3));  // every PLC started and connected
  {
    std::lock_guard lock(mu);
    counting = true;
  }
  auto started = steady_clock::now();
  std::this_thread::sleep_for(duration<double>(seconds));
  double elapsed;
  {
    std::lock_guard lock(mu);
    counting = false;
    elapsed = duration<double>(steady_clock::now() - started).count();
  }
  for (auto& plc : fleet) plc->end(SIGTERM);
  uint64_t lost = 0, changes = 0;
  std::lock_guard lock(mu);
  for (auto& [id, ticks] : select) {
    changes += ticks.size();
    lost += static_cast<uint64_t>(*ticks.rbegin() - *ticks.begin() + 1) - ticks.size();
  }
  fmt::print("{} PLCs, {} s: {:.0f} messages/s at the central broker, {} PLCs seen, SELECT changes {} seen, {} lost\n",
             plcs, seconds, static_cast<double>(messages) / elapsed, select.size(), changes, lost);
  return 0;
}
