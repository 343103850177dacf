// A plant: 20 plc-host processes publish to an edge broker, which a
// mosquitto bridge carries to a central broker; a subscriber there sees
// every PLC come online, its values, every change of SELECT (it flips each
// cycle) with none lost, and every PLC go offline.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "mqtt_test_support.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int plcs = 20;
const char* const program_variables[] = {"SELECT", "OUT_T", "OUT_GAP", "OUT_F", "OR_OUT"};

// Twenty-eight fixed digits plus the index as four hex digits give 32 characters, so plc 19 ends
// in "dd0013" and no two ids in the fleet are equal.
std::string plc_id(int i) { return fmt::format("00112233445566778899aabbccdd{:04x}", i); }

struct seen_plc {
  std::string status;
  std::map<std::string, int> values;  // messages per variable
  std::vector<received_message> select;
};

std::map<std::string, seen_plc> by_plc(const std::vector<received_message>& all) {
  std::map<std::string, seen_plc> plcs_seen;
  for (const received_message& m : all) {
    // Position 4 is just past "plc/", so the search finds the slash that ends the id. For
    // plc/ID/value/RES0/INSTANCE0/SELECT, rest becomes "value/RES0/INSTANCE0/SELECT".
    size_t id_end = m.topic.find('/', 4);
    seen_plc& p = plcs_seen[m.topic.substr(4, id_end - 4)];
    std::string rest = m.topic.substr(id_end + 1);
    json j = json::parse(m.payload, nullptr, false);
    // A later status overwrites an earlier one, so the last to arrive counts. value() throws on
    // anything but an object, so a status payload has to be a JSON object.
    if (rest == "status") p.status = j.value("state", "");
    if (rest.rfind("value/RES0/INSTANCE0/", 0) == 0) ++p.values[rest.substr(21)];
    if (rest == "value/RES0/INSTANCE0/SELECT") p.select.push_back(m);
  }
  return plcs_seen;
}

// Besides the status, each PLC must have sent at least one message for each program variable. The
// messages pile up over the test, so the values seen while online still count when the wait is for
// "offline".
bool all_are(const std::vector<received_message>& all, const std::string& status) {
  std::map<std::string, seen_plc> seen = by_plc(all);
  if (seen.size() != plcs) return false;
  for (auto& [id, p] : seen) {
    if (p.status != status) return false;
    for (const char* v : program_variables)
      if (!p.values.contains(v)) return false;
  }
  return true;
}

TEST(MqttFleet, TwentyPlcsReachTheCentralBrokerThroughABridgeAndNothingIsLost) {
  test_broker central("central");
  // The edge's config needs the central port, so the central broker comes first. The bridge
  // forwards plc/# outwards at QoS 1.
  test_broker edge("edge", fmt::format("connection central\naddress 127.0.0.1:{}\ntopic plc/# out 1\n"
                                       "bridge_protocol_version mqttv311\ncleansession true\n",
                                       central.port()));
  test_subscriber sub(central, {"plc/+/status", "plc/+/value/#"});
  std::vector<std::unique_ptr<host_process>> fleet;
  for (int i = 0; i < plcs; ++i)
    fleet.push_back(std::make_unique<host_process>(
        plc_host_args(PLC_LIBRARY_PATH, "state_" + std::to_string(i),
                      {"run", "--for", "60s", "--id", plc_id(i), "--mqtt", edge.url()})));
  ASSERT_TRUE(sub.wait_for([](auto& m) { return all_are(m, "online"); }, 30s))
      << by_plc(sub.messages()).size() << " PLCs seen\n"
      << edge.log();
  std::this_thread::sleep_for(2s);
  // All hosts are signalled before the first wait, so their shutdowns overlap instead of adding
  // up.
  for (auto& host : fleet) host->signal(SIGTERM);
  for (auto& host : fleet) EXPECT_EQ(host->wait().exit_code, 0);
  EXPECT_TRUE(sub.wait_for([](auto& m) { return all_are(m, "offline"); }, 30s));
  for (auto& [id, p] : by_plc(sub.messages())) {
    SCOPED_TRACE(id);
    std::vector<flip> run = flips(p.select);
    ASSERT_GT(run.size(), 50u);
    for (size_t i = 1; i < run.size(); ++i) ASSERT_GT(run[i].tick, run[i - 1].tick) << "out of order at " << i;
    // The loop above has shown that the ticks rise, which the gap check builds on. The message
    // below reads lost[0] only when the expectation fails, and then the list has an entry.
    std::vector<std::pair<long long, long long>> lost = unexplained_gaps(run);
    EXPECT_TRUE(lost.empty()) << lost.size() << " gaps, the first after tick " << lost[0].first;
  }
}

}  // namespace
