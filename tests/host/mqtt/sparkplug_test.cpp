// plc-host as a Sparkplug B edge node, its messages decoded by an
// independent decoder (Eclipse Tahu's sparkplug-payload, in node): birth,
// data and death, rebirth and writes through NCMD, and a new birth after
// a broker outage.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "mqtt_test_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string product = PLC_LIBRARY_PATH;
const std::string types_library = PLC_TYPES_APP_LIBRARY;
// The group and edge names must match the ones topic() builds into its strings.
const std::vector<std::string> sparkplug_options{"--mqtt-format", "sparkplug",      "--mqtt-group-id",
                                                 "plant",         "--mqtt-edge-id", "press1"};

// topic("NBIRTH") gives "spBv1.0/plant/NBIRTH/press1".
std::string topic(const char* type) { return "spBv1.0/plant/" + std::string(type) + "/press1"; }

// Every message the node sent so far, decoded: {"topic", "payload"}.
std::vector<json> decoded(const test_subscriber& sub) {
  // Both names are fixed, so each call overwrites the files of the one before and decodes the
  // messages from the start again.
  std::string raw = (fs::current_path() / "raw.txt").string(), out = (fs::current_path() / "decoded.txt").string();
  std::ofstream file(raw);
  // The subscription also brings back the test's own commands. They are left out because one of
  // them is deliberately not a payload the decoder could read.
  for (const received_message& m : sub.messages())
    if (m.topic != topic("NCMD")) file << m.topic << ' ' << m.payload << '\n';
  // The decoder runs as another process, so the lines must be out of the stream's buffer before it
  // starts.
  file.close();
  std::string command = "node " + std::string(SPARKPLUG_JS) + " decode < " + raw + " > " + out;
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::vector<json> messages;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) messages.push_back(json::parse(line));
  return messages;
}

std::vector<json> of_type(const std::vector<json>& all, const char* type) {
  std::vector<json> out;
  for (const json& m : all)
    if (m["topic"] == topic(type)) out.push_back(m["payload"]);
  return out;
}

// Finds a metric by whichever key it carries: births have names, data messages have an alias. The
// result points into payload and is valid only as long as that lives; null means that no metric
// matched.
const json* metric(const json& payload, const std::string& key, const json& value) {
  for (const json& m : payload["metrics"])
    if (m.contains(key) && m[key] == value) return &m;
  return nullptr;
}

// A subscriber whose lines carry the payload in hex, for the decoder.
test_subscriber node_subscriber(const test_broker& broker, std::vector<std::string> options = {}) {
  // This -F comes after the default one and replaces it. A binary payload may contain line breaks,
  // which would split a message over several lines; hex has none.
  options.insert(options.end(), {"-F", "%r %t %x"});
  return test_subscriber(broker, {"spBv1.0/plant/#"}, options);
}

// The JSON stands in single quotes on a shell command line, so it must not contain one. True means
// that the command was sent, not that the host accepted it.
bool ncmd(const test_broker& broker, const std::string& payload_json) {
  std::string file = (fs::current_path() / "ncmd.bin").string();
  std::string command = "node " + std::string(SPARKPLUG_JS) + " encode " + file + " '" + payload_json + "'";
  if (std::system(command.c_str()) != 0) return false;
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return publish(broker, topic("NCMD"), bytes);
}

TEST(Sparkplug, BirthDataAndDeathCarryEveryTypeAliasesSeqAndBdSeq) {
  // The decoder gives 64-bit numbers as strings, hence the quotes in those rows. Times are in
  // milliseconds here: 12:30:00.500 is 45000500, and the date is its seconds since 1970 times
  // 1000.
  struct {
    const char* name;
    const char* type;
    json value;
  } cases[] = {
      {"A_BOOL", "Boolean", true},
      {"A_SINT", "Int8", -5},
      {"A_INT", "Int16", -300},
      {"A_DINT", "Int32", -70000},
      {"A_LINT", "Int64", "-5000000000"},
      {"A_USINT", "UInt8", 200},
      {"A_UINT", "UInt16", 60000},
      {"A_UDINT", "UInt32", 4000000000},
      {"A_ULINT", "UInt64", "18446744073709551615"},
      {"A_REAL", "Float", 1.5},
      {"A_LREAL", "Double", -2.25},
      {"A_TIME", "Int64", "90000"},  // ms
      {"A_BYTE", "UInt8", 171},
      {"A_WORD", "UInt16", 65535},
      {"A_DWORD", "UInt32", 3735928559},
      {"A_LWORD", "UInt64", "81985529216486895"},
      {"A_STRING", "String", "it's"},
      {"A_DATE", "DateTime", "1706659200000"},
      {"A_TOD", "Int64", "45000500"},
      {"A_DT", "DateTime", "1706704200000"},
  };
  test_broker broker("sparkplug");
  test_subscriber sub = node_subscriber(broker);
  std::vector<std::string> args{"run", "--for", "60s", "--mqtt", broker.url(), "--mqtt-publish", "*"};
  args.insert(args.end(), sparkplug_options.begin(), sparkplug_options.end());
  host_process host(plc_host_args(types_library, "state", args));
  // COUNTER changes every 10 ms: 3 s take seq past 255.
  ASSERT_TRUE(sub.wait_for([](auto& m) { return m.size() > 300; })) << host.wait(1).err;
  // A killed host sends nothing more, so the NDEATH awaited below is the will that the broker
  // publishes for it.
  host.signal(SIGKILL);
  host.wait();
  ASSERT_TRUE(sub.wait_for([](auto& m) { return !on_topic(m, topic("NDEATH")).empty(); }));
  std::vector<json> all = decoded(sub);
  ASSERT_EQ(all.front()["topic"], topic("NBIRTH")) << "the birth comes first";
  json birth = all.front()["payload"];
  EXPECT_EQ(birth["seq"], "0");
  const json* bd_seq = metric(birth, "name", "bdSeq");
  ASSERT_TRUE(bd_seq);
  EXPECT_EQ((*bd_seq)["type"], "Int64");
  const json* rebirth = metric(birth, "name", "Node Control/Rebirth");
  ASSERT_TRUE(rebirth);
  EXPECT_EQ((*rebirth)["value"], false);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json* m = metric(birth, "name", std::string("RES0/INSTANCE0/") + c.name);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["type"], c.type);
    EXPECT_EQ((*m)["value"], c.value);
    EXPECT_TRUE(m->contains("alias") && m->contains("timestamp"));
  }
  std::vector<json> data = of_type(all, "NDATA");
  // More than 256 data messages are needed for the sequence number to wrap within the test.
  ASSERT_GT(data.size(), 256u);
  long long counter = -1;
  for (size_t i = 0; i < data.size(); ++i) {
    // The birth has taken 0, so data message 0 carries 1, message 254 carries 255 and message 255
    // starts again at 0.
    EXPECT_EQ(data[i]["seq"], std::to_string((i + 1) % 256)) << i;
    const json* c = metric(data[i], "alias", "0");  // COUNTER is row 0
    ASSERT_TRUE(c) << data[i];
    EXPECT_FALSE(c->contains("name")) << "data goes by alias";
    // COUNTER must rise from message to message, which would also show data arriving out of order.
    EXPECT_GT((*c)["value"].get<long long>(), counter);
    counter = (*c)["value"].get<long long>();
  }
  std::vector<json> death = of_type(all, "NDEATH");
  ASSERT_EQ(death.size(), 1u);
  // The equal bdSeq is what lets a receiver match a death to the birth it ends.
  EXPECT_EQ((*metric(death[0], "name", "bdSeq"))["value"], (*bd_seq)["value"]);
}

TEST(Sparkplug, NcmdRebirthsAndWritesOnlyWritableMetrics) {
  test_broker broker("ncmd");
  test_subscriber sub = node_subscriber(broker);
  std::vector<std::string> args{"run",   "--for",           "60s",    "--mqtt", broker.url(), "--mqtt-publish",
                                "OUT_*", "--mqtt-writable", "OUT_GAP"};
  args.insert(args.end(), sparkplug_options.begin(), sparkplug_options.end());
  host_process host(plc_host_args(product, "state", args));
  ASSERT_TRUE(sub.wait_for([](auto& m) { return !on_topic(m, topic("NBIRTH")).empty(); })) << host.wait(1).err;
  auto births = [](auto& m) { return on_topic(m, topic("NBIRTH")).size(); };
  ASSERT_TRUE(ncmd(
      broker, R"({"timestamp": 1, "metrics": [{"name": "Node Control/Rebirth", "type": "Boolean", "value": true}]})"));
  // The first birth came on connecting, so the second is the answer to the command.
  ASSERT_TRUE(sub.wait_for([&](auto& m) { return births(m) == 2; }));
  // OUT_GAP is row 2: by name, then by alias; OUT_T (row 1) is not writable.
  auto shows_gap = [&](int value) {
    // Each poll decodes the messages again and searches them from the start. A value that had
    // appeared earlier would be found at once, so each call needs one not used before.
    return sub.wait_for([&](auto&) {
      for (const json& d : of_type(decoded(sub), "NDATA"))
        if (const json* g = metric(d, "alias", "2"); g && (*g)["value"] == value) return true;
      return false;
    });
  };
  ASSERT_TRUE(ncmd(
      broker, R"({"timestamp": 1, "metrics": [{"name": "RES0/INSTANCE0/OUT_GAP", "type": "UInt16", "value": 4660}]})"));
  EXPECT_TRUE(shows_gap(4660));
  ASSERT_TRUE(ncmd(broker, R"({"timestamp": 1, "metrics": [{"alias": 2, "type": "UInt16", "value": 99}]})"));
  EXPECT_TRUE(shows_gap(99));
  // Neither of these two commands gets an answer over MQTT that the test could wait for. Their
  // refusal is read from stderr once the host has ended, and the pause gives it time to handle
  // both before the signal.
  ASSERT_TRUE(ncmd(broker, R"({"timestamp": 1, "metrics": [{"alias": 1, "type": "UInt16", "value": 7}]})"));
  ASSERT_TRUE(publish(broker, topic("NCMD"), "\xff\xff\xff not protobuf"));
  std::this_thread::sleep_for(500ms);
  host.signal(SIGTERM);
  program_result r = host.wait();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("ignored a command on " + topic("NCMD") + ": RES0.INSTANCE0.OUT_T is not writable"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("the payload is not a Sparkplug B payload"), std::string::npos) << r.err;
  std::vector<json> all = decoded(sub);
  for (const json& d : of_type(all, "NDATA")) {
    const json* t = metric(d, "alias", "1");
    EXPECT_FALSE(t && (*t)["value"] == 7) << "a refused write never reaches the PLC";
  }
  std::vector<json> birth = of_type(all, "NBIRTH");
  EXPECT_EQ(birth[1]["seq"], "0");
  // A rebirth happens within the same connection, so bdSeq stays the same while seq starts again
  // at 0.
  EXPECT_EQ((*metric(birth[1], "name", "bdSeq"))["value"], (*metric(birth[0], "name", "bdSeq"))["value"]);
  EXPECT_EQ(of_type(all, "NDEATH").size(), 1u) << "a clean stop sends the death itself";
}

TEST(Sparkplug, AfterAnOutageANewBirthThenWhatWaitedMarkedHistorical) {
  // The broker keeps sessions across its restart and queues without limit, QoS 0 messages
  // included. Whatever it receives before the subscriber is back is then held for it.
  test_broker broker("sparkplug_outage", "persistence true\nmax_queued_messages 0\nqueue_qos0_messages true\n");
  // A fixed client id with clean session off lets the subscriber resume its old session after the
  // restart.
  test_subscriber sub = node_subscriber(broker, {"-c", "-i", "sparkplug-outage-subscriber"});
  std::vector<std::string> args{"run", "--for", "60s", "--mqtt", broker.url(), "--mqtt-publish", "SELECT"};
  args.insert(args.end(), sparkplug_options.begin(), sparkplug_options.end());
  host_process host(plc_host_args(product, "state", args));
  ASSERT_TRUE(sub.wait_for([](auto& m) { return m.size() > 10; })) << host.wait(1).err;
  broker.stop();
  // Two seconds of 20 ms cycles make about 100 changes during the outage, of which the test asks
  // for more than 50.
  std::this_thread::sleep_for(2s);
  broker.start();
  // The limit is longer than the default because host and subscriber must both reconnect first.
  // The last message has to be data, so the wait does not end on the birth itself.
  ASSERT_TRUE(sub.wait_for(
      [](auto& m) { return on_topic(m, topic("NBIRTH")).size() == 2 && m.back().topic == topic("NDATA"); }, 15s));
  std::this_thread::sleep_for(500ms);
  std::vector<json> all = decoded(sub);
  // Zero means not found yet, which works because message 0 is taken as the first birth and the
  // search starts at 1.
  size_t second = 0;
  for (size_t i = 1; i < all.size() && !second; ++i)
    if (all[i]["topic"] == topic("NBIRTH")) second = i;
  json first_birth = all[0]["payload"], birth = all[second]["payload"];
  // bdSeq arrives as a string and is compared as a number, since "10" sorts before "9" as text. A
  // new connection must raise it, unlike a rebirth.
  EXPECT_GT(std::stoll((*metric(birth, "name", "bdSeq"))["value"].get<std::string>()),
            std::stoll((*metric(first_birth, "name", "bdSeq"))["value"].get<std::string>()));
  size_t historical = 0;
  for (size_t i = second + 1; i < all.size(); ++i) {
    // Numbering starts again after the second birth, so the message right behind it carries 1. No
    // wrap is reckoned with here, so at most 255 messages may follow that birth.
    EXPECT_EQ(all[i]["payload"]["seq"], std::to_string(i - second)) << i;
    // SELECT is the one variable published, so its alias is 0 and it is in each data message. A
    // metric without the flag counts as live.
    if ((*metric(all[i]["payload"], "alias", "0")).value("isHistorical", false)) ++historical;
  }
  EXPECT_GT(historical, 50u) << "2 s of changes waited out the outage";
}

}  // namespace
