// plc-host publishing JSON to a real mosquitto: the payload of each IEC
// type, the retained status and its will, statistics and log, writes
// allowed and refused, and the command line's errors.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "mqtt_test_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string product = PLC_LIBRARY_PATH;
const std::string types_library = PLC_TYPES_APP_LIBRARY;
// The tests here start plc-host without --id, and this is the id its topics then carry.
const std::string prefix = "plc/00112233445566778899aabbccddeeff";

std::string value_topic(const std::string& name) { return prefix + "/value/RES0/INSTANCE0/" + name; }

// The latest payload on a topic, parsed; null when none came.
json latest(const std::vector<received_message>& all, const std::string& topic) {
  // A null result may be indexed: ["state"] on it gives null, which equals no string, so a wait
  // condition is just false until the first message comes. A payload that does not parse gives a
  // discarded value instead, and indexing that throws.
  std::vector<received_message> on = on_topic(all, topic);
  return on.empty() ? json() : json::parse(on.back().payload, nullptr, false);
}

bool has(const std::vector<received_message>& all, const std::string& topic) { return !on_topic(all, topic).empty(); }

// Two subscribers watch one host. The live one shows how often a value is sent, the late one what
// the broker has stored.
TEST(PlcHostMqtt, EachTypeIsPublishedRetainedAsTypedJsonWithItsLiteral) {
  // Times are in seconds with a fraction: T#1m30s is 90.0, and 12:30:00.500 is 12 * 3600 + 30 * 60
  // + 0.5 = 45000.5. A date counts from 1970, so A_DT is A_DATE's 1706659200 plus 45000.
  struct {
    const char* name;
    const char* value;  // as JSON
    const char* text;
  } cases[] = {
      {"A_BOOL", "true", "TRUE"},
      {"A_SINT", "-5", "-5"},
      {"A_INT", "-300", "-300"},
      {"A_DINT", "-70000", "-70000"},
      {"A_LINT", "-5000000000", "-5000000000"},
      {"A_USINT", "200", "200"},
      {"A_UINT", "60000", "60000"},
      {"A_UDINT", "4000000000", "4000000000"},
      {"A_ULINT", "18446744073709551615", "18446744073709551615"},
      {"A_REAL", "1.5", "1.5"},
      {"A_LREAL", "-2.25", "-2.25"},
      {"A_TIME", "90.0", "T#1m30s"},
      {"A_BYTE", "171", "16#AB"},
      {"A_WORD", "65535", "16#FFFF"},
      {"A_DWORD", "3735928559", "16#DEADBEEF"},
      {"A_LWORD", "81985529216486895", "16#123456789ABCDEF"},
      {"A_STRING", "\"it's\"", "'it$'s'"},
      {"A_DATE", "1706659200.0", "D#2024-01-31"},
      {"A_TOD", "45000.5", "TOD#12:30:00.500"},
      {"A_DT", "1706704200.0", "DT#2024-01-31-12:30:00.000"},
  };
  test_broker broker("types");
  host_process host(
      plc_host_args(types_library, "state", {"run", "--for", "30s", "--mqtt", broker.url(), "--mqtt-publish", "A_*"}));
  test_subscriber live(broker, {prefix + "/#"});
  // The statistics are waited for here as well, because they are read at the end without another
  // wait.
  ASSERT_TRUE(live.wait_for([&](auto& m) { return has(m, value_topic("A_DT")) && has(m, prefix + "/stats"); }))
      << host.wait(1).err;
  // A subscriber that comes later gets every value from the broker's store.
  test_subscriber late(broker, {prefix + "/value/#"});
  // Counting messages is enough because the values stand still: the store hands over one message
  // per topic.
  ASSERT_TRUE(late.wait_for([&](auto& m) { return m.size() >= std::size(cases); }));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json got = latest(late.messages(), value_topic(c.name));
    ASSERT_TRUE(got.is_object());
    // Comparing the dumped text checks the JSON type along with the value: a TIME sent as the
    // integer 90 would not match "90.0", and a ULINT that had passed through a double would not
    // keep its last digits.
    EXPECT_EQ(got["value"].dump(), c.value);
    EXPECT_EQ(got["text"], c.text);
    EXPECT_EQ(got["forced"], false);
    EXPECT_GE(got["tick"].get<long long>(), 1);
    EXPECT_TRUE(
        std::regex_match(got["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << got["time"];
    // The broker sets this flag on messages it hands out from its store at subscription, so it
    // shows that the value was published as retained.
    EXPECT_TRUE(on_topic(late.messages(), value_topic(c.name)).back().retained);
    EXPECT_EQ(on_topic(live.messages(), value_topic(c.name)).size(), 1u) << "a value that never changes goes once";
  }
  // COUNTER exists in this library but does not match the pattern A_*.
  EXPECT_FALSE(has(late.messages(), value_topic("COUNTER"))) << "published: only the names asked for";
  json stats = latest(live.messages(), prefix + "/stats");
  EXPECT_GT(stats["cycles"].get<long long>(), 0);
  for (const char* field : {"overruns", "latency_mean_ns", "latency_max_ns", "exec_max_ns", "dropped"})
    EXPECT_TRUE(stats.contains(field)) << field;
}

TEST(PlcHostMqtt, ChangesGoOncePerCycleInOrderAndTheLogPerLevel) {
  test_broker broker("changes");
  // The subscriber is there before the host starts, so it also sees the first changes.
  test_subscriber sub(broker, {prefix + "/#"});
  program_result r =
      host_process(plc_host_args(product, "state", {"run", "--for", "2s", "--mqtt", broker.url()})).wait();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The exit of the host does not mean that its last messages are in the subscriber's file yet, so
  // the test waits for the offline status before it reads them.
  ASSERT_TRUE(sub.wait_for([&](auto& m) { return latest(m, prefix + "/status")["state"] == "offline"; }));
  std::vector<received_message> select = on_topic(sub.messages(), value_topic("SELECT"));
  std::vector<flip> run = flips(select);
  // Two seconds of 20 ms cycles make about 100 flips; half of that leaves room for a slow machine.
  ASSERT_GT(run.size(), 50u);  // it flips every 20 ms cycle
  // flips() drops a tick it has already seen, so equal sizes mean that no tick came twice.
  EXPECT_EQ(run.size(), select.size()) << "one message per cycle at most";
  for (size_t i = 1; i < run.size(); ++i) {
    ASSERT_GT(run[i].tick, run[i - 1].tick) << i;
    // Neighbouring messages must differ in value, since a variable is sent when it changes. Two
    // equal values in a row would mean that the flip between them is missing.
    EXPECT_NE(run[i].value, run[i - 1].value) << i;
  }
  EXPECT_TRUE(unexplained_gaps(run).empty());
  // Each log level has its own topic, and the payload repeats the level as a number, here 1 for a
  // warning.
  json warning = latest(sub.messages(), prefix + "/log/warning");
  EXPECT_EQ(warning["text"], "RETAIN memory invalid - defaults used");
  EXPECT_EQ(warning["level"], 1);
}

// With 200 ms between messages and 20 ms cycles, about ten flips fall into each interval, and 3 s
// hold about 15 messages. The bounds of 8 and 17 messages, and of 8 ticks between two of them,
// allow for uneven timing.
TEST(PlcHostMqtt, MinIntervalCoalescesToTheLatestValue) {
  test_broker broker("interval");
  test_subscriber sub(broker, {value_topic("SELECT")});
  program_result r =
      host_process(plc_host_args(product, "state",
                                 {"run", "--for", "3s", "--mqtt", broker.url(), "--mqtt-min-interval", "200ms"}))
          .wait();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // This subscriber listens to SELECT alone, so there is no offline status to wait for; a short
  // pause lets the last message arrive.
  std::this_thread::sleep_for(200ms);
  std::vector<received_message> select = sub.messages();
  ASSERT_GE(select.size(), 8u);
  EXPECT_LE(select.size(), 17u);
  // SELECT flips every cycle: its value tells the tick's parity, so a held
  // change that went out late went with the value of its own tick.
  auto parity = [](const received_message& m) {
    // If tick 10 goes with true, tick 15 must go with false, and both give true here. The value of
    // tick 15 sent under tick 16 would give false and stand out from the first message.
    json j = json::parse(m.payload);
    return (j["tick"].get<long long>() % 2 == 0) == j["value"].get<bool>();
  };
  for (size_t i = 1; i < select.size(); ++i) {
    EXPECT_GE(json_number(select[i].payload, "tick") - json_number(select[i - 1].payload, "tick"), 8) << i;
    EXPECT_EQ(parity(select[i]), parity(select[0])) << i;
  }
}

TEST(PlcHostMqtt, StatusIsRetainedOnlineAndOfflineAfterAStopOrAKill) {
  // SIGTERM lets the host say goodbye itself. SIGKILL gives it no chance to, so the offline status
  // then has to come from the broker, as the will left there on connecting.
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    // The signal number in the name gives each round a broker folder of its own.
    test_broker broker(std::to_string(signal));
    host_process host(plc_host_args(product, "state", {"run", "--for", "60s", "--mqtt", broker.url()}));
    // The host is already running and may have published its status before this subscription. The
    // status is retained, so it still arrives.
    test_subscriber early(broker, {prefix + "/status"});
    ASSERT_TRUE(early.wait_for([&](auto& m) { return latest(m, prefix + "/status")["state"] == "online"; }))
        << host.wait(1).err;
    json online = latest(early.messages(), prefix + "/status");
    EXPECT_EQ(online["plc_id"], "00112233445566778899aabbccddeeff");
    EXPECT_EQ(online["library"], product);
    // The online status has been seen by now, so this subscriber's first message must come from
    // the broker's store.
    test_subscriber late(broker, {prefix + "/status"});
    ASSERT_TRUE(late.wait_for([&](auto& m) { return !m.empty(); }));
    EXPECT_TRUE(late.messages()[0].retained);
    host.signal(signal);
    host.wait();
    ASSERT_TRUE(early.wait_for([&](auto& m) { return latest(m, prefix + "/status")["state"] == "offline"; }));
    // A will is fixed when the client connects, so it can only hold what was known then. The equal
    // start time ties the offline status to the same run as the online one.
    EXPECT_EQ(latest(early.messages(), prefix + "/status")["started"], online["started"]);
  }
}

TEST(PlcHostMqtt, WritesForceWritableVariablesAndTheRestIsRefusedOnTheErrorTopic) {
  // The rows run in order against one host. The first three force OUT_GAP, each over the one
  // before, and the fourth releases it. 16#1234 is 4660 in decimal, and true is taken as 1. For a
  // row with an error, value and forced are not looked at.
  struct {
    const char* topic;  // under <prefix>/set/
    std::string payload;
    const char* value;  // OUT_GAP's value as JSON afterwards, or null
    bool forced;
    const char* error;  // a part of the answer on <prefix>/error, or null
  } cases[] = {
      {"RES0/INSTANCE0/OUT_GAP", "16#1234", "4660", true, nullptr},
      {"OUT_GAP", R"({"value": 4321})", "4321", true, nullptr},
      {"OUT_GAP", "true", "1", true, nullptr},
      {"OUT_GAP", R"({"release": true})", nullptr, false, nullptr},
      {"OUT_T", "16#1", nullptr, false, "RES0.INSTANCE0.OUT_T is not writable"},
      {"OUT_GAP", "16#1FFFF", nullptr, false, "out of range"},
      {"OUT_GAP", R"({"value": )", nullptr, false, "not valid JSON"},
      {"OUT_GAP", R"({"value": [1]})", nullptr, false, "expected a value"},
      {"OUT_GAP", R"({"wert": 1})", nullptr, false, "expected {\"value\": V}"},
      {"NO_SUCH_VARIABLE", "1", nullptr, false, "NO_SUCH_VARIABLE"},
      {"OUT_GAP", std::string(10 << 20, '7'), nullptr, false, "over the 4096-byte limit"},
  };
  test_broker broker("writes");
  host_process host(
      plc_host_args(product, "state", {"run", "--for", "60s", "--mqtt", broker.url(), "--mqtt-writable", "OUT_GAP"}));
  test_subscriber sub(broker, {prefix + "/#"});
  // A first value shows that the host is connected and publishing before any write is sent.
  ASSERT_TRUE(sub.wait_for([&](auto& m) { return has(m, value_topic("OUT_GAP")); })) << host.wait(1).err;
  // Counts the answers already checked. Each refused write has to add one more, so an old answer
  // cannot satisfy the wait, and the count is also the index of the new one.
  size_t errors = 0;
  for (auto& c : cases) {
    // The payload is cut to 40 characters because one row holds 10 MiB.
    SCOPED_TRACE(c.topic + std::string(" ") + c.payload.substr(0, 40));
    ASSERT_TRUE(publish(broker, prefix + "/set/" + c.topic, c.payload));
    if (c.error) {
      ASSERT_TRUE(sub.wait_for([&](auto& m) { return on_topic(m, prefix + "/error").size() > errors; }));
      json answer = json::parse(on_topic(sub.messages(), prefix + "/error")[errors++].payload);
      EXPECT_NE(answer["error"].get<std::string>().find(c.error), std::string::npos) << answer;
      EXPECT_EQ(answer["topic"], prefix + "/set/" + c.topic);
      continue;
    }
    EXPECT_TRUE(sub.wait_for([&](auto& m) {
      json v = latest(m, value_topic("OUT_GAP"));
      // After a release the program sets the value again, so the row names none and just the
      // forced flag is compared. In the rows that force, the flag may still be set from the row
      // before, and the value tells the writes apart.
      return v["forced"] == c.forced && (!c.value || v["value"].dump() == c.value);
    })) << latest(sub.messages(), value_topic("OUT_GAP"));
  }
  // The refused write must have left OUT_T unforced.
  EXPECT_FALSE(latest(sub.messages(), value_topic("OUT_T"))["forced"]);
  // The PLC went on through all of it.
  long long tick = json_number(on_topic(sub.messages(), value_topic("SELECT")).back().payload, "tick");
  // Ten more ticks are 200 ms of cycles, so the program is still running after the refused writes
  // and the oversized one.
  EXPECT_TRUE(sub.wait_for(
      [&](auto& m) { return json_number(on_topic(m, value_topic("SELECT")).back().payload, "tick") > tick + 10; }));
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait().exit_code, 0);
}

// Each row forces a variable and reads the result back from its value topic, so the same pattern
// is given for publishing and for writing.
TEST(PlcHostMqtt, WritesOfEachTypeTakeTypedJsonOrLiterals) {
  // Bare numbers for times are seconds, so 0.3 becomes T#300ms, and 0 as a DT is the start of
  // 1970. The ULINT is one below the largest, which a double could not tell from its neighbour. In
  // a string literal $ escapes, so a'b$ comes back as 'a$'b$$'.
  struct {
    const char* name;
    const char* payload;
    const char* text;  // the published literal afterwards
  } cases[] = {
      {"A_BOOL", "false", "FALSE"},
      {"A_SINT", R"({"value": -7})", "-7"},
      {"A_LINT", "-9000000000", "-9000000000"},
      {"A_ULINT", "18446744073709551614", "18446744073709551614"},
      {"A_UDINT", "16#10", "16"},
      {"A_REAL", "0.25", "0.25"},
      {"A_LREAL", R"({"value": 1e3})", "1000.0"},
      {"A_TIME", "0.3", "T#300ms"},
      {"A_TIME", R"("T#250ms")", "T#250ms"},
      {"A_WORD", "\"16#BEEF\"", "16#BEEF"},
      {"A_STRING", R"({"value": "a'b$"})", "'a$'b$$'"},
      {"A_STRING", "'lit'", "'lit'"},
      {"A_DATE", "D#2020-02-29", "D#2020-02-29"},
      {"A_DT", "0", "DT#1970-01-01-00:00:00.000"},
  };
  test_broker broker("typed_writes");
  host_process host(plc_host_args(
      types_library, "state",
      {"run", "--for", "60s", "--mqtt", broker.url(), "--mqtt-publish", "A_*", "--mqtt-writable", "A_*"}));
  test_subscriber sub(broker, {prefix + "/value/#", prefix + "/error"});
  ASSERT_TRUE(sub.wait_for([&](auto& m) { return has(m, value_topic("A_DT")); })) << host.wait(1).err;
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.payload);
    ASSERT_TRUE(publish(broker, prefix + "/set/" + c.name, c.payload));
    EXPECT_TRUE(sub.wait_for([&](auto& m) {
      json v = latest(m, value_topic(c.name));
      // The forced flag is required as well as the text, so a variable that merely happens to hold
      // the expected value does not pass.
      return v["text"] == c.text && v["forced"] == true;
    })) << latest(sub.messages(), value_topic(c.name))
        << latest(sub.messages(), prefix + "/error");
  }
  EXPECT_FALSE(has(sub.messages(), prefix + "/error")) << latest(sub.messages(), prefix + "/error");
}

// Each row is a command line that must be refused with exit code 2 and a single line on stderr
// holding the given part of the message.
TEST(PlcHostMqtt, CommandLineErrorsAreOneLineAndStartNothing) {
  fs::path password = fs::current_path() / "password";
  std::ofstream(password) << "secret\n";
  // The CA option gets a file that exists, so its refusal is about the URL and not about a missing
  // file.
  std::string ca = password.string();
  struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--mqtt", "http://127.0.0.1"}, "expected mqtt://[USER@]HOST[:PORT]"},
      {{"--mqtt", "mqtt://127.0.0.1:0"}, "expected mqtt://"},
      {{"--mqtt", "mqtt://:1883"}, "expected mqtt://"},
      {{"--mqtt-prefix", "a/b"}, "--mqtt-prefix requires --mqtt"},
      {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-prefix", "a/#"}, "without + or #"},
      {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-prefix", "a//b"}, "--mqtt-prefix a//b"},
      {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-writable", "NO_SUCH"}, "NO_SUCH"},
      {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-publish", "ZZ*"}, "--mqtt-publish ZZ*: matches no variable"},
      {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-ca-file", ca}, "the broker URL is not mqtts://"},
      {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-password-file", password.string()}, "a password needs a user"},
      {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-min-interval", "soon"}, "--mqtt-min-interval soon"},
      {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-format", "xml"}, "--mqtt-format"},
      {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-queue", "0"}, "--mqtt-queue"},
      {{"--mqtt", "mqtt://127.0.0.1", "--mqtt-group-id", "a/b"}, "--mqtt-group-id a/b"},
  };
  for (auto& c : cases) {
    // Should a row be accepted by mistake, the run ends after a second and the exit code check
    // fails, instead of the test hanging.
    std::vector<std::string> args{"run", "--for", "1s"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.back());
    program_result r = host_process(plc_host_args(product, "state", args)).wait();
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The missing file proves something only if no earlier run left one in this state folder.
    EXPECT_FALSE(fs::exists(fs::current_path() / "state" / "retain_buffer_file")) << "the PLC never started";
  }
}

}  // namespace
