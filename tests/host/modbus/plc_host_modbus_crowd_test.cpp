// plc-host's Modbus server against connections that take a place and say
// nothing, or too many from one address: a client still gets in at once.
// Raw sockets from several loopback addresses (all of 127/8 is local).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host_program.h"
#include "loopback_connection.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A read of one holding register, and the first bytes of its answer.
const std::vector<uint8_t> read_request{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
const std::vector<uint8_t> read_answer{0, 1, 0, 0, 0, 5, 1, 3, 2};

// Whether a read request is answered within `limit`.
bool served(loopback_connection& c, std::chrono::milliseconds limit) {
  std::vector<uint8_t> answer;
  if (!c.connected() || !c.send_bytes(read_request)) return false;
  if (c.listen(limit, &answer) != loopback_connection::heard::bytes) return false;
  return answer.size() == read_answer.size() + 2 && std::equal(read_answer.begin(), read_answer.end(), answer.begin());
}

// Well within the 3 s a silent connection is given: not by waiting them out.
// Under Wine, ending an evicted client's thread and starting the next takes
// milliseconds, not microseconds: hundreds of them take longer there.
#ifdef _WIN32
constexpr auto served_within = 2500ms;
#else
constexpr auto served_within = 1500ms;
#endif

// The i-th loopback address from 127.0.1.1 on, each its own.
std::string own_address(int i) { return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250); }

// plc-host serving Modbus on a free port until the test ends.
class modbus_host {
 public:
  explicit modbus_host(const std::string& state)
      : process_({"run", "--library", PLC_LIBRARY_PATH, "--state-dir",
                  (std::filesystem::current_path() / state).string(), "--modbus", "127.0.0.1:0"}) {
    const std::regex announcement(R"(Modbus TCP on 127\.0\.0\.1:(\d+))");
    std::smatch found;
    for (auto end = steady::now() + 15s; steady::now() < end && port_ == 0; std::this_thread::sleep_for(20ms)) {
      std::string out = process_.out_so_far();
      if (std::regex_search(out, found, announcement)) port_ = static_cast<uint16_t>(std::stoi(found[1]));
    }
  }
  ~modbus_host() {
    process_.signal(SIGTERM);
    process_.wait();
  }
  uint16_t port() const { return port_; }

 private:
  host_process process_;
  uint16_t port_ = 0;
};

TEST(PlcHostModbusCrowd, AClientIsServedAtOnceWhileHundredsOfOthersHoldConnections) {
  modbus_host host("crowd_state");
  ASSERT_NE(host.port(), 0) << "no Modbus port announced";
  struct {
    const char* what;
    bool own_addresses;  // each from its own address, else all from `source`
    const char* source;
    bool ask_first;  // each sends a request and waits for its answer before the next connects
  } cases[] = {
      {"300 silent, from the client's own address", false, "127.0.0.1", false},
      {"300 silent, each from its own address", true, "", false},
      {"300 that asked once and stay, from one other address", false, "127.0.0.2", true},
  };
  for (auto& k : cases) {
    std::vector<std::unique_ptr<loopback_connection>> crowd;
    for (int i = 0; i < 300; ++i) {
      crowd.push_back(std::make_unique<loopback_connection>(host.port(), k.own_addresses ? own_address(i) : k.source));
      ASSERT_TRUE(crowd.back()->connected()) << k.what << ": connection " << i;
      if (k.ask_first) served(*crowd.back(), 2s);  // those beyond the address's bound are closed
    }
    loopback_connection client(host.port());
    EXPECT_TRUE(served(client, served_within)) << k.what;
  }
}

// Silence, or a request that comes too slowly to ever finish in time, is
// closed a few seconds after the connection is made.
TEST(PlcHostModbusCrowd, AConnectionWithoutARequestInThreeSecondsIsClosed) {
  modbus_host host("silent_state");
  ASSERT_NE(host.port(), 0) << "no Modbus port announced";
  struct {
    const char* what;
    std::chrono::milliseconds byte_gap;  // 0: sends nothing
  } cases[] = {
      {"says nothing", 0ms},
      {"sends a request a byte every 0.4 s", 400ms},
  };
  for (auto& k : cases) {
    loopback_connection c(host.port());
    ASSERT_TRUE(c.connected()) << k.what;
    auto start = steady::now();
    loopback_connection::heard heard = loopback_connection::heard::nothing;
    for (size_t sent = 0; heard == loopback_connection::heard::nothing && steady::now() - start < 6s;) {
      if (k.byte_gap > 0ms && sent < read_request.size()) c.send_bytes(&read_request[sent++], 1);
      heard = c.listen(k.byte_gap > 0ms ? k.byte_gap : 100ms);
    }
    double after_s = std::chrono::duration<double>(steady::now() - start).count();
    EXPECT_EQ(heard, loopback_connection::heard::closed) << k.what << " (after " << after_s << " s)";
    EXPECT_GT(after_s, 2.5) << k.what;
    EXPECT_LT(after_s, 4.5) << k.what;
  }
}

}  // namespace
