// The API through a real server on a loopback port, on the real library.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "client_guard.h"
#include "host_core.h"
#include "host_error.h"
#include "host_test_options.h"
#include "http_server.h"
#include "json_views.h"

namespace {

using namespace std::chrono_literals;

const std::string read_secret = "read-token-0123456789";
const std::string write_secret = "write-token-0123456789";

http_settings loopback_settings(int free_failures = 100) {
  http_settings s;
  // High by default, so that tests which send wrong tokens are not slowed down: the first test
  // makes 8 * 3 + 1 = 25 refused requests. The test of the delay passes 0.
  s.free_failures = free_failures;
  s.tokens.read_token = read_secret;
  s.tokens.write_token = write_secret;
  return s;
}

// Each test gets its own running core and a server on a loopback port, and talks to it through
// HTTP as a browser or script would. Tests may stop or replace the server, so TearDown has to work
// on one that was already stopped.
class HttpApi : public ::testing::Test {
 protected:
  void SetUp() override {
    core.start();
    server = std::make_unique<http_server>(core, loopback_settings());
    ASSERT_TRUE(core.wait_applied(2s));
  }
  void TearDown() override {
    // The server goes first because its handlers and streams draw on the core.
    server->stop();
    core.stop();
  }

  httplib::Client client(const std::string& token = write_secret) {
    // Each call makes a new client, so no test depends on a connection an earlier request left
    // behind. An empty token sends no authorization header at all.
    httplib::Client c("127.0.0.1", server->port());
    if (!token.empty()) c.set_bearer_token_auth(token);
    // Limits the wait for data, so a server that stops answering fails the test and does not hang
    // it.
    c.set_read_timeout(5s);
    return c;
  }
  json get_json(const std::string& path, const std::string& token = write_secret) {
    auto r = client(token).Get(path);
    // EXPECT and an early return, because ASSERT can only be used in functions that return void.
    // Without an answer the caller gets a null value.
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    return json::parse(r->body);
  }
  httplib::Result post(const std::string& path, const std::string& body, const std::string& token = write_secret) {
    // Returns the raw result, unlike get_json, since many callers expect a refusal and check its
    // status.
    return client(token).Post(path, body, "application/json");
  }
  std::string value_of(const std::string& name) {
    // The value is null while no trace holds the variable yet. That becomes an empty text, so
    // conditions in wait_value need not deal with null.
    json v = get_json("/api/values?names=" + name)["values"][0];
    return v["value"].is_null() ? "" : v["value"].get<std::string>();
  }
  // Waits until a traced value satisfies `condition`.
  bool wait_value(const std::string& name, const std::function<bool(const std::string&)>& condition) {
    // The pause sits in the loop's step, so the first look comes at once and the next ones 20 ms
    // apart, for about 5 s.
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms))
      if (condition(value_of(name))) return true;
    return false;
  }

  // Declared before the server, so it is constructed first and destroyed last.
  host_core core{options_for("state")};
  std::unique_ptr<http_server> server;
};

TEST_F(HttpApi, EveryApiRouteNeedsTheTokenAndAnswers401WithoutDetail) {
  // The unknown route is in the list on purpose: it must answer 401 like the others, so that
  // nobody without a token learns which routes exist. The third token is the right one plus a
  // character, which a comparison of the beginning alone would accept.
  for (const char* path : {"/api/variables", "/api/values", "/api/stream", "/api/logs", "/api/stats", "/api/status",
                           "/api/trace.csv", "/api/no-such-route"})
    for (const std::string& token : {std::string(), std::string("wrong-token-0123456789"), read_secret + "x"}) {
      auto r = client(token).Get(path);
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 401) << path << " with '" << token << "'";
      EXPECT_EQ(r->body, "") << path;
    }
  auto r = post("/api/force", R"({"name": "OUT_GAP", "value": "1"})", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(core.forced().size(), 0u);
}

TEST_F(HttpApi, TheReadTokenReadsButCannotForceOrRelease) {
  EXPECT_EQ(get_json("/api/status", read_secret)["running"], true);
  // 403 and not 401: the token is known, but it lacks the right to write.
  for (const char* body : {R"({"name": "OUT_GAP", "value": "16#FFFF"})", R"({"all": true})"}) {
    // Both bodies begin with a brace and a quote, so body[2] is the first letter of the key: "n"
    // of "name" goes to the force route, "a" of "all" to the release route.
    auto r = post(body[2] == 'n' ? "/api/force" : "/api/release", body, read_secret);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << body;
  }
  EXPECT_TRUE(core.forced().empty());
}

TEST_F(HttpApi, TheListingHasEveryRowWithItsTypeAndRetainedMark) {
  json rows = get_json("/api/variables");
  ASSERT_EQ(rows.size(), core.variables().rows().size());
  // The place in the listing equals the index, and the path is the full one, though requests may
  // use the short OUT_GAP.
  EXPECT_EQ(rows[2], json({{"index", 2}, {"path", "RES0.INSTANCE0.OUT_GAP"}, {"type", "WORD"}, {"retained", false}}));
}

TEST_F(HttpApi, ForcedValueShowsInValuesStatusAndTraceAndReleaseRestoresTheProgram) {
  auto r = post("/api/force", R"({"name": "OUT_GAP", "value": "16#FFFF"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_TRUE(wait_value("OUT_GAP", [](const std::string& v) { return v == "16#FFFF"; }));
  json v = get_json("/api/values?names=OUT_GAP")["values"][0];
  EXPECT_EQ(v["forced"], true);
  // The same value as a number: 16#FFFF is 65535.
  EXPECT_EQ(v["raw"], 65535);
  json status = get_json("/api/status");
  ASSERT_EQ(status["forced"].size(), 1u);
  EXPECT_EQ(status["forced"][0]["value"], "16#FFFF");
  EXPECT_EQ(status["retain"], "saving");

  // About ten cycles at a 20 ms tick, so that the kept traces end with forced ones.
  std::this_thread::sleep_for(200ms);
  auto csv = client().Get("/api/trace.csv?names=OUT_GAP&seconds=0.1");
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->status, 400) << "seconds are whole";
  csv = client().Get("/api/trace.csv?names=OUT_GAP,SELECT&seconds=1");
  ASSERT_TRUE(csv);
  ASSERT_EQ(csv->status, 200);
  EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv");
  EXPECT_TRUE(csv->body.starts_with("tick,time_s,OUT_GAP,SELECT\n")) << csv->body.substr(0, 80);
  // The body ends with a line feed, so the search starts one character before it and finds the end
  // of the line above. For "h\n1,2\n", of size 6, it starts at 4, finds 1 and takes the text from
  // 2: "1,2\n".
  std::string last = csv->body.substr(csv->body.rfind('\n', csv->body.size() - 2) + 1);
  // The commas on both sides make sure that a whole cell matches and not part of a longer number;
  // SELECT follows, so there is one after it.
  EXPECT_NE(last.find(",65535,"), std::string::npos) << last;

  r = post("/api/release", R"({"name": "OUT_GAP"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // The list of forces is empty at once, while the value itself has to be seen in a trace.
  EXPECT_TRUE(core.forced().empty());
  // The program writes OUT_GAP itself again: 0 outside its 1 s window.
  EXPECT_TRUE(wait_value("OUT_GAP", [](const std::string& v) { return v == "16#0"; }));
}

// The answer to a force or a release comes once a trace shows the change, so
// a read right after it never sees the trace before.
TEST_F(HttpApi, AReadRightAfterAForceOrReleaseShowsIt) {
  struct step {
    const char* path;
    std::string body;
    std::string name, shown;
    bool forced;
  };
  // Neighbouring steps expect different values, so a read that still saw the trace before the
  // change would show the previous step's value and fail.
  std::vector<step> steps;
  // Sent in decimal and shown in hexadecimal: 100 comes back as 16#64 and 800 as 16#320.
  for (int n = 100; n <= 800; n += 100)
    steps.push_back({"/api/force", json{{"name", "OUT_GAP"}, {"value", std::to_string(n)}}.dump(), "OUT_GAP",
                     fmt::format("16#{:X}", n), true});
  for (int round = 0; round < 3; ++round) {
    steps.push_back({"/api/force", R"({"name": "TOF1.PT", "value": "T#2s"})", "TOF1.PT", "T#2s", true});
    // The program sets TOF1.PT to T#1s in every cycle.
    steps.push_back({"/api/release", R"({"name": "TOF1.PT"})", "TOF1.PT", "T#1s", false});
  }
  // No wait_value between the request and the read: polling here would hide a late change.
  for (const step& s : steps) {
    auto r = post(s.path, s.body);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    json v = get_json("/api/values?names=" + s.name)["values"][0];
    EXPECT_EQ(v["value"], s.shown) << s.path << " " << s.body;
    EXPECT_EQ(v["forced"], s.forced) << s.path << " " << s.body;
  }
}

// A CSV line's cells, the empty ones too.
std::vector<std::string> cells_of(const std::string& line) {
  // Starts with one empty cell and opens another at each comma, so there is one cell more than
  // commas. "5,0.1,,," gives five, the last three empty; reading up to each comma with getline
  // would lose the last.
  std::vector<std::string> cells{""};
  for (char c : line)
    if (c == ',')
      cells.emplace_back();
    else
      cells.back().push_back(c);
  return cells;
}

bool is_number(const std::string& cell) {
  char* end = nullptr;
  // strtod stops at the first character it cannot use, so reaching the final zero means that the
  // whole cell was a number. An empty cell also stops there and needs its own test.
  std::strtod(cell.c_str(), &end);
  return !cell.empty() && *end == '\0';
}

// The kept traces from before the names were selected lack them: their rows
// keep every column, the cells of those names empty; later rows are numbers.
TEST_F(HttpApi, TraceCsvHasARowForEveryKeptTrace) {
  // Waits up to 250 * 20 ms = 5 s. These traces must be kept before the first request below,
  // because asking for names is what brings them into later traces.
  for (int i = 0; i < 250 && core.traces_received() < 5; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GE(core.traces_received(), 5u) << "traces of nothing are kept first";
  const std::string path = "/api/trace.csv?names=TOF1.ET,OUT_GAP,SELECT&seconds=60";
  // Each call fetches the whole file again, as more traces are kept meanwhile, and checks the
  // heading each time.
  auto rows_now = [&] {
    auto csv = client().Get(path);
    EXPECT_TRUE(csv && csv->status == 200);
    std::istringstream lines(csv ? csv->body : "");
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "tick,time_s,TOF1.ET,OUT_GAP,SELECT");
    std::vector<std::vector<std::string>> rows;
    while (std::getline(lines, line)) rows.push_back(cells_of(line));
    return rows;
  };
  auto rows = rows_now();
  ASSERT_GE(rows.size(), 5u) << "the traces kept before the names were asked for";
  // Tick and time are compared with themselves, as they cannot be known beforehand; what this
  // checks is the number of cells and that the last three are empty.
  EXPECT_EQ(rows.front(), (std::vector<std::string>{rows.front()[0], rows.front()[1], "", "", ""}));
  // Repeats until the newest row has a value for the first name, again for about 5 s at least.
  for (int i = 0; i < 250 && !is_number(rows.back()[2]); ++i, std::this_thread::sleep_for(20ms)) rows = rows_now();
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 5u);
    EXPECT_TRUE(is_number(row[0]) && is_number(row[1])) << row[0] << "," << row[1];
    // Old rows may have gaps, but a cell that is filled must hold a number, also for the BOOL and
    // the TIME.
    for (size_t k = 2; k < row.size(); ++k) EXPECT_TRUE(row[k].empty() || is_number(row[k])) << row[k];
  }
  for (size_t k = 0; k < rows.back().size(); ++k) EXPECT_TRUE(is_number(rows.back()[k])) << "cell " << k;
}

TEST_F(HttpApi, ReleaseAllDropsEveryForce) {
  ASSERT_EQ(post("/api/force", R"({"name": "OUT_T", "value": "1"})")->status, 200);
  ASSERT_EQ(post("/api/force", R"({"name": "TOF0.PT", "value": "T#5s"})")->status, 200);
  // Both forces must be there first, or the empty list at the end would prove nothing.
  EXPECT_EQ(core.forced().size(), 2u);
  ASSERT_EQ(post("/api/release", R"({"all": true})")->status, 200);
  EXPECT_TRUE(core.forced().empty());
}

// What `plc-host run --force NAME=VALUE` says for the same input.
std::string cli_message(const variable_table& table, const std::string& name, const std::string& value) {
  try {
    // The result is dropped: only the message of the exception counts. The text "accepted" lets
    // the test notice a row that was meant to be bad but is not.
    parse_assignment(table, name + "=" + value);
  } catch (const host_error& e) {
    return e.what();
  }
  return "accepted";
}

TEST_F(HttpApi, BadNamesAndValuesAnswer400WithTheCommandLinesMessage) {
  // Each row fails in its own way: an unknown name, a name that both TOF0.PT and TOF1.PT end with,
  // a WORD above 16#FFFF, an unknown time unit, a word where a time belongs, and a BOOL that is
  // neither 0 nor 1.
  struct row {
    const char* name;
    const char* value;
  } rows[] = {{"NO_SUCH", "1"},    {"PT", "T#1s"},      {"OUT_GAP", "16#1FFFF"},
              {"TOF0.PT", "T#1x"}, {"TOF0.PT", "TRUE"}, {"SELECT", "2"}};
  for (const row& r : rows) {
    // Taken from the parser itself and not written out, so the two front ends are held to the same
    // wording whatever it is.
    std::string expected = cli_message(core.variables(), r.name, r.value);
    ASSERT_NE(expected, "accepted") << r.name;
    auto answer = post("/api/force", json{{"name", r.name}, {"value", r.value}}.dump());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << r.name << "=" << r.value;
    EXPECT_EQ(json::parse(answer->body)["error"], expected);
  }
  // One bad name refuses the whole list, though OUT_GAP alone would be answered.
  auto answer = client().Get("/api/values?names=OUT_GAP,NO_SUCH");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_NE(answer->body.find("NO_SUCH"), std::string::npos);
  EXPECT_TRUE(core.forced().empty());
}

TEST_F(HttpApi, StatsStatusAndLogsDescribeTheRun) {
  json stats = get_json("/api/stats");
  EXPECT_GT(stats["cycles"].get<uint32_t>(), 0u);
  for (const char* key : {"overruns", "latency_max_ns", "latency_mean_ns", "exec_max_ns", "exec_mean_ns"})
    EXPECT_TRUE(stats.contains(key)) << key;
  json status = get_json("/api/status");
  EXPECT_EQ(status["plc_id"], host_core::default_plc_id);
  EXPECT_GE(status["uptime_s"].get<double>(), 0);

  // 15 bytes: 14 of text and one that is not valid UTF-8, which JSON text cannot carry. It must
  // come back as the four characters \xFF.
  core.library().api().log_message(3, "from the test \xFF", 15);
  json logs;
  // The message takes a moment to arrive, so this asks for about 2 s at least before giving up.
  for (int i = 0; i < 100 && logs.empty(); ++i, std::this_thread::sleep_for(20ms)) logs = get_json("/api/logs?level=3");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["text"], "from the test \\xFF");
  EXPECT_EQ(logs[0]["level"], 3);
  EXPECT_TRUE(get_json("/api/logs?level=3&since=1").empty());
  // One above the highest level, 3.
  auto bad = client().Get("/api/logs?level=4");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// Reads a stream's events until `count` came or `limit` passed: their ticks.
std::vector<uint32_t> stream_ticks(httplib::Client& c, const std::string& path, size_t count,
                                   std::chrono::milliseconds limit = 5s) {
  std::vector<uint32_t> ticks;
  // Holds what has come but is not yet a whole event, since a chunk may end anywhere. An event
  // ends with an empty line: in "data: {"tick":7}\n\n" that is found at 16, and the 16 - 6 = 10
  // characters after "data: " are the JSON.
  std::string buffer;
  // Looked at only when data arrives; on a silent stream the client's own read timeout ends the
  // call.
  auto until = std::chrono::steady_clock::now() + limit;
  c.Get(path, [&](const char* data, size_t length) {
    buffer.append(data, length);
    // One chunk may carry several events: take no more than asked for.
    for (size_t end; ticks.size() < count && (end = buffer.find("\n\n")) != std::string::npos; buffer.erase(0, end + 2))
      if (buffer.starts_with("data: ")) ticks.push_back(json::parse(buffer.substr(6, end - 6))["tick"]);
    // Returning false makes the client break off the request, which would otherwise go on as long
    // as the stream does.
    return ticks.size() < count && std::chrono::steady_clock::now() < until;
  });
  return ticks;
}

TEST_F(HttpApi, StreamDeliversIncreasingTicksWithTheValues) {
  auto c = client(read_secret);
  std::string first;
  c.Get("/api/stream?names=OUT_GAP,SELECT", [&](const char* data, size_t length) {
    first.append(data, length);
    // Goes on until the first empty line, so at least one whole event has been received.
    return first.find("\n\n") == std::string::npos;
  });
  ASSERT_TRUE(first.starts_with("data: ")) << first;
  json event = json::parse(first.substr(6, first.find("\n\n") - 6));
  EXPECT_TRUE(event.contains("tick"));
  EXPECT_TRUE(event.contains("time"));
  EXPECT_TRUE(event["values"].contains("OUT_GAP"));
  EXPECT_TRUE(event["values"]["SELECT"] == "TRUE" || event["values"]["SELECT"] == "FALSE");

  std::vector<uint32_t> ticks = stream_ticks(c, "/api/stream?names=OUT_GAP", 25);
  ASSERT_EQ(ticks.size(), 25u);
  // Ticks must rise but need not be consecutive, since a slow reader may miss some.
  for (size_t i = 1; i < ticks.size(); ++i) EXPECT_GT(ticks[i], ticks[i - 1]);
}

TEST_F(HttpApi, AStalledStreamStallsNeitherAnotherStreamNorTheCycle) {
  // This client reads one chunk, then nothing for 3 s: were the cycle or the
  // other stream held up by it, they would lose those 3 s.
  constexpr auto stall = 3s;
  // Set in one thread and read in the other, hence atomic. It turns true with the first chunk, so
  // the second stream starts only when the first is already being served and stalled.
  std::atomic<bool> stalled_started{false};
  std::thread stalled([&] {
    auto c = client();
    c.Get("/api/stream", [&](const char*, size_t) {
      stalled_started = true;
      std::this_thread::sleep_for(stall);
      return false;
    });
  });
  while (!stalled_started) std::this_thread::sleep_for(10ms);
  auto c = client();
  auto before = std::chrono::steady_clock::now();
  std::vector<uint32_t> ticks = stream_ticks(c, "/api/stream", 50, 10s);
  auto took = std::chrono::steady_clock::now() - before;
  // Joined before the checks: a failed ASSERT leaves the function, and destroying a thread that
  // was not joined ends the whole program.
  stalled.join();
  EXPECT_LT(took, stall) << "50 events at a 20 ms tick take 1 s";
  ASSERT_EQ(ticks.size(), 50u);
  for (size_t i = 1; i < ticks.size(); ++i) EXPECT_GT(ticks[i], ticks[i - 1]);
  // Bounded far below the stall, with room for a busy machine.
  EXPECT_LT(core.cycle_stats().exec_max_ns, 1'000'000'000);
}

TEST_F(HttpApi, StopEndsOpenStreamsPromptly) {
  std::thread reader([&] {
    auto c = client();
    // A million events would take hours at this tick, so within the test only the server's stop
    // can end the stream.
    stream_ticks(c, "/api/stream", 1000000, 30s);
  });
  // Time for the reader to connect; stopping a server without an open stream would show nothing.
  std::this_thread::sleep_for(300ms);
  auto before = std::chrono::steady_clock::now();
  server->stop();
  // Far less than the reader's own limit of 30 s, so a stop that waited for the client to leave
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  reader.join();
}

TEST_F(HttpApi, HostileRequestsAreRefused) {
  // Each row is one request with the status it must get. "/appXjs" is there because the server
  // library reads routes as regular expressions, in which an unescaped dot matches any character.
  // The rows with a token in the query are refused even though the client also sends a right one
  // in the header.
  struct row {
    const char* what;
    std::function<httplib::Result(httplib::Client&)> send;
    int status;
  } rows[] = {
      {"traversal", [](auto& c) { return c.Get("/../../etc/passwd"); }, 404},
      {"encoded traversal", [](auto& c) { return c.Get("/%2e%2e/%2e%2e/etc/passwd"); }, 404},
      {"traversal below a file", [](auto& c) { return c.Get("/app.js/../../etc/passwd"); }, 404},
      {"a page file as a prefix", [](auto& c) { return c.Get("/appXjs"); }, 404},
      {"oversized body",
       [](auto& c) {
         // One byte above the limit, the smallest body that must be refused.
         return c.Post("/api/force", std::string(http_server::max_body_bytes + 1, ' '), "application/json");
       },
       413},
      {"malformed JSON", [](auto& c) { return c.Post("/api/force", "{\"name\": ", "application/json"); }, 400},
      {"JSON not an object", [](auto& c) { return c.Post("/api/force", "[1,2]", "application/json"); }, 400},
      {"value not a string",
       [](auto& c) { return c.Post("/api/force", R"({"name": "OUT_GAP", "value": 5})", "application/json"); }, 400},
      {"all not a bool", [](auto& c) { return c.Post("/api/release", R"({"all": "yes"})", "application/json"); }, 400},
      {"header injection in names", [](auto& c) { return c.Get("/api/values?names=OUT_GAP%0d%0aSet-Cookie:%20x=1"); },
       400},
      {"token in the query", [](auto& c) { return c.Get("/api/status?token=" + write_secret); }, 400},
      {"access_token in the query", [](auto& c) { return c.Get("/api/values?access_token=x&names=OUT_GAP"); }, 400},
      {"too many names",
       [](auto& c) {
         // The name is valid each time, so the refusal is for the number of names alone.
         std::string names;
         for (int i = 0; i < 300; ++i) names += "OUT_GAP,";
         return c.Get("/api/values?names=" + names);
       },
       400},
  };
  for (const row& r : rows) {
    auto c = client();
    auto answer = r.send(c);
    ASSERT_TRUE(answer) << r.what;
    EXPECT_EQ(answer->status, r.status) << r.what << ": " << answer->body;
    // %0d%0a decodes to a line end: if the name were copied into a header, the rest would become a
    // header of its own.
    EXPECT_FALSE(answer->has_header("Set-Cookie")) << r.what;
    // Text found in a Unix password file, so its absence shows that no path led out to it.
    EXPECT_EQ(answer->body.find("root:"), std::string::npos) << r.what;
  }
  // The malformed bodies must not have forced anything on their way to an error.
  EXPECT_TRUE(core.forced().empty());
}

TEST_F(HttpApi, ThePageLoadsWithoutATokenAndCarriesProtectiveHeaders) {
  // Made without the helper, so it carries no token. The page has to load before anyone can sign
  // in, since it contains the login form.
  httplib::Client c("127.0.0.1", server->port());
  for (const char* path : {"/", "/app.js", "/style.css", "/plot.js", "/uPlot.iife.min.js", "/uPlot.min.css"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_FALSE(r->body.empty()) << path;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(r->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  }
  EXPECT_NE(c.Get("/")->body.find("<form id=\"login\""), std::string::npos);
}

TEST_F(HttpApi, RoutesAddedByOtherServicesAreServedBehindTheToken) {
  server->stop();
  http_settings settings = loopback_settings();
  // The handler only builds a reply and checks no token itself; the 401 below shows that the
  // server does so before calling it.
  settings.routes.emplace_back("/api/test-extra", [](host_core& core, const http_query& query) {
    return http_reply{
        json{{"rows", core.variables().rows().size()}, {"q", query.count("x") ? query.at("x") : ""}}.dump()};
  });
  server = std::make_unique<http_server>(core, settings);
  // The read token is enough for an added route, and the query reaches the handler already split
  // into names and values.
  EXPECT_EQ(get_json("/api/test-extra?x=1", read_secret)["q"], "1");
  auto r = client("").Get("/api/test-extra");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST_F(HttpApi, WrongTokensAreAnsweredLateAndTheRightOneAtOnce) {
  server->stop();
  // With no free failures, the delay begins with the first wrong token.
  server = std::make_unique<http_server>(core, loopback_settings(0));
  for (int i = 0; i < 3; ++i) {
    auto r = client("wrong-token-0123456789").Get("/api/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  }
  // The next failure waits 2 s; the right token from the same address meanwhile does not.
  auto failing = std::async(std::launch::async, [&] { return client("wrong-token-0123456789").Get("/api/status"); });
  // A timeout is the result wanted here: the answer is still held back after half a second.
  EXPECT_EQ(failing.wait_for(500ms), std::future_status::timeout);
  // Sent while the other request is still waiting, so it also shows that the delay does not block
  // the server for others.
  auto right = client().Get("/api/status");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 200);
  EXPECT_EQ(failing.wait_for(500ms), std::future_status::timeout) << "still held back";
  // get waits for the end of the delay; the late answer is still a plain 401.
  EXPECT_EQ(failing.get()->status, 401);
}

TEST(HttpServer, RefusesAPortInUse) {
  host_core core(options_for("state"));
  core.start();
  http_server first(core, loopback_settings());
  http_settings same = loopback_settings();
  // The port the first server really listens on. The second must report the clash from its
  // constructor, so no half-started server remains.
  same.port = first.port();
  EXPECT_THROW(http_server(core, same), host_error);
}

}  // namespace
