// The Modbus TCP server on the real library, through libmodbus clients and
// raw sockets on loopback: answers from the trace, the exceptions a request
// can earn, writes as forces, and clients that misbehave or are too many.
#include "modbus_server.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "host_core.h"
#include "host_error.h"
#include "host_test_options.h"
#include "loopback_connection.h"

namespace {

using namespace std::chrono_literals;

// A libmodbus client connected to the server.
class client {
 public:
  explicit client(uint16_t port) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
    // A request that gets no answer fails after 5 s instead of holding the test up. The limit is
    // set before connecting, since libmodbus applies it to the connect as well.
    modbus_set_response_timeout(ctx_, 5, 0);
    connected_ = modbus_connect(ctx_) == 0;
  }
  ~client() {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  // The context is owned by this object; a copy would close and free it a second time.
  client(const client&) = delete;
  client& operator=(const client&) = delete;
  bool connected() const { return connected_; }
  void close() { modbus_close(ctx_); }
  modbus_t* operator->() const { return ctx_; }
  // Lets a client be passed straight to the modbus_* functions, which take the bare context.
  operator modbus_t*() const { return ctx_; }

  // The exception a request got: 0 for an answer, -1 for no answer at all.
  template <typename Request>
  int outcome(Request request) {
    if (request(ctx_) >= 0) return 0;
    // libmodbus reports exception n as errno MODBUS_ENOBASE + n: 1 is an illegal function, 2 an
    // illegal address, 3 an illegal value. Codes 1 to 11 come back as they are. A timeout or a
    // reset has an ordinary errno below the base, and libmodbus's own errors start at base + 12,
    // so both give -1.
    return errno > MODBUS_ENOBASE && errno < MODBUS_ENOBASE + 12 ? errno - MODBUS_ENOBASE : -1;
  }

 private:
  modbus_t* ctx_;
  bool connected_ = false;
};

// A request libmodbus's client would refuse to send; -1 with errno set as
// for any exception when the answer is one.
int raw_request(modbus_t* m, std::vector<uint8_t> pdu) {
  uint8_t answer[MODBUS_TCP_MAX_ADU_LENGTH];
  // The pdu starts with the unit and the function code; libmodbus puts the transaction, protocol
  // and length fields in front.
  if (modbus_send_raw_request(m, pdu.data(), static_cast<int>(pdu.size())) < 0) return -1;
  int n = modbus_receive_confirmation(m, answer);
  // The MBAP header takes bytes 0 to 6, so the function code is at 7, with its top bit set in an
  // exception, and the exception code at 8. A request 0x41 refused with 1 comes back as 0xC1, 0x01
  // and leaves errno at MODBUS_ENOBASE + 1, which client::outcome() turns into 1.
  if (n > 8 && answer[7] & 0x80) {
    errno = MODBUS_ENOBASE + answer[8];
    return -1;
  }
  return n;
}

// High word first: {0, 1500} is 1500 and {1, 0} is 65536. The high word is widened to unsigned
// before the shift, so a set top bit does not overflow an int.
int32_t pair_value(const uint16_t* words) { return static_cast<int32_t>(uint32_t{words[0]} << 16 | words[1]); }

class ModbusServer : public ::testing::Test {
 protected:
  void start(modbus_settings settings = {}) {
    // The core runs before the server is built on it, and TearDown() stops the two in the opposite
    // order.
    core.start();
    server = std::make_unique<modbus_server>(core, settings);
    server->start();
    port = server->port();
  }
  void TearDown() override {
    // A test that builds its server itself leaves this pointer null.
    if (server) server->stop();
    core.stop();
  }
  // A row takes two registers, enough for a 32-bit value, so row 2 starts at register 4. Coils and
  // input bits use the row number itself as their address.
  uint16_t register_of(const char* name) { return static_cast<uint16_t>(2 * row_of(name)); }
  uint32_t row_of(const char* name) { return core.variables().resolve(name).index; }
  // Waits for a condition that the cycle or a disconnect makes true.
  template <typename Condition>
  static bool eventually(Condition condition, std::chrono::milliseconds limit = 3s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last try, for a condition that came true during the final sleep.
    return condition();
  }

  // Declared before the server, so it is destroyed after the server that was built on it.
  host_core core{options_for("state")};
  std::unique_ptr<modbus_server> server;
  uint16_t port = 0;
};

TEST_F(ModbusServer, RegistersFollowTheTrace) {
  start();
  client c(port);
  ASSERT_TRUE(c.connected());
  uint16_t pt[2], et[2];
  ASSERT_EQ(modbus_read_input_registers(c, register_of("TOF1.PT"), 2, pt), 2);
  EXPECT_EQ(pair_value(pt), 1000);  // T#1s in milliseconds
  // TOF1.ET as milliseconds: between the trace's values just before and after the read.
  bool matched = eventually(
      [&] {
        auto ms = [&](const trace_ptr& t) {
          const uint8_t* v = t->value(row_of("TOF1.ET"));
          int32_t s, ns;
          std::memcpy(&s, v, 4);
          std::memcpy(&ns, v + 4, 4);
          return int64_t{s} * 1000 + ns / 1000000;
        };
        int64_t before = ms(core.latest_trace());
        if (modbus_read_registers(c, register_of("TOF1.ET"), 2, et) != 2) return false;
        int64_t after = ms(core.latest_trace());
        int32_t read = pair_value(et);
        return 0 < read && read < 1000 && before <= read && read <= after;  // while ET runs
      },
      10s);
  EXPECT_TRUE(matched) << "TOF1.ET read " << pair_value(et);
  uint8_t select[1];
  EXPECT_EQ(modbus_read_input_bits(c, row_of("SELECT"), 1, select), 1);
  uint16_t block[10];
  EXPECT_EQ(modbus_read_registers(c, register_of("OUT_T"), 10, block), 10);  // across the gaps between variables
  EXPECT_EQ(block[1], 0);                                                    // the unused word after OUT_T
}

TEST_F(ModbusServer, WritesAreRefusedUnlessNamedWritable) {
  start();
  client c(port);
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.outcome([&](modbus_t* m) { return modbus_write_register(m, register_of("OUT_GAP"), 1); }), 1);
  EXPECT_EQ(c.outcome([&](modbus_t* m) { return modbus_write_bit(m, row_of("SELECT"), 1); }), 1);
  // 5 ms is a well-formed TIME covering both of its registers, so the refusal can come from
  // nothing but the missing permission.
  uint16_t words[2] = {0, 5};
  EXPECT_EQ(c.outcome([&](modbus_t* m) { return modbus_write_registers(m, register_of("TOF1.PT"), 2, words); }), 1);
  uint16_t w;
  EXPECT_EQ(c.outcome([&](modbus_t* m) { return modbus_read_registers(m, 0, 1, &w); }), 0) << "still served";
  EXPECT_TRUE(core.forced().empty());
}

TEST_F(ModbusServer, RequestsOutsideTheMapOrTheTypeGetTheirExceptions) {
  start({.writable = {"OUT_GAP", "TOF0.PHASE", "TOF0.PT"}});
  client c(port);
  ASSERT_TRUE(c.connected());
  uint16_t registers = server->map().register_extent(), bits = server->map().bit_extent();
  uint16_t w[2] = {0, 0};
  uint8_t b[2];
  struct {
    const char* what;
    std::function<int(modbus_t*)> request;
    int exception;
  } cases[] = {
      {"read past the registers", [&](modbus_t* m) { return modbus_read_input_registers(m, registers, 1, w); }, 2},
      {"read across the end", [&](modbus_t* m) { return modbus_read_registers(m, registers - 1, 2, w); }, 2},
      {"read past the coils", [&](modbus_t* m) { return modbus_read_bits(m, bits, 1, b); }, 2},
      {"write a gap", [&](modbus_t* m) { return modbus_write_register(m, register_of("OUT_GAP") + 1, 1); }, 2},
      {"write half a TIME", [&](modbus_t* m) { return modbus_write_register(m, register_of("TOF0.PT"), 1); }, 2},
      {"write past the map", [&](modbus_t* m) { return modbus_write_register(m, registers, 1); }, 2},
      {"SINT out of range", [&](modbus_t* m) { return modbus_write_register(m, register_of("TOF0.PHASE"), 128); }, 3},
      {"not writable", [&](modbus_t* m) { return modbus_write_register(m, register_of("OUT_T"), 1); }, 1},
      {"too many registers",
       [&](modbus_t* m) {
         return raw_request(m, {0xFF, 0x03, 0, 0, 0, 126});
       },
       3},
      {"unsupported function", [&](modbus_t* m) { return modbus_mask_write_register(m, register_of("OUT_GAP"), 0, 1); },
       1},
  };
  for (auto& k : cases) EXPECT_EQ(c.outcome(k.request), k.exception) << k.what;
  EXPECT_TRUE(core.forced().empty());
  EXPECT_EQ(server->counters().dropped.load(), 0u);
}

// libmodbus reads nothing past a function code it does not know: the data
// such a request carries must still be taken, answered and not read as the
// next request.
TEST_F(ModbusServer, UnsupportedFunctionsWithDataGetIllegalFunctionAndTheConnectionGoesOn) {
  start();
  client c(port);
  ASSERT_TRUE(c.connected());
  struct {
    const char* what;
    std::vector<uint8_t> pdu;  // unit, function code, data
  } cases[] = {
      {"diagnostics, echo", {0xFF, 0x08, 0x00, 0x00, 0x12, 0x34}},
      {"read device identification", {0xFF, 0x2B, 0x0E, 0x01, 0x00}},
      {"user-defined code with data", {0xFF, 0x41, 0x01, 0x02, 0x03}},
      {"largest request",
       [] {
         std::vector<uint8_t> pdu{0xFF, 0x41};
         pdu.resize(MODBUS_TCP_MAX_ADU_LENGTH - 6, 0x5A);  // the MBAP length's own limit
         return pdu;
       }()},
  };
  uint16_t w;
  for (auto& k : cases) {
    EXPECT_EQ(c.outcome([&](modbus_t* m) { return raw_request(m, k.pdu); }), 1) << k.what;
    EXPECT_EQ(c.outcome([&](modbus_t* m) { return modbus_read_registers(m, 0, 1, &w); }), 0) << "after " << k.what;
  }
  EXPECT_EQ(server->counters().dropped.load(), 0u);
}

TEST_F(ModbusServer, AWriteForcesTheVariableAndADisconnectReleasesIt) {
  start({.writable = {"OUT_GAP", "TOF?.PT"}, .release_on_disconnect = true});
  uint32_t gap = row_of("OUT_GAP"), pt = row_of("TOF1.PT");
  {
    client c(port);
    ASSERT_TRUE(c.connected());
    ASSERT_EQ(modbus_write_register(c, register_of("OUT_GAP"), 0x1234), 1);
    const uint16_t ms[2] = {0, 1500};
    ASSERT_EQ(modbus_write_registers(c, register_of("TOF1.PT"), 2, ms), 2);
    EXPECT_EQ(core.forced().at(gap), std::string("\x34\x12", 2));
    EXPECT_EQ(core.forced().at(pt), std::string("\x01\0\0\0\x00\x65\xCD\x1D", 8));  // T#1.5s
    trace_ptr now = core.current_trace();
    const uint8_t* current = now->value(gap);
    EXPECT_EQ(current[0] | current[1] << 8, 0x1234) << "reads serve the write from the force list at once";
    uint16_t read_back;
    ASSERT_EQ(modbus_read_registers(c, register_of("OUT_GAP"), 1, &read_back), 1);
    EXPECT_EQ(read_back, 0x1234);
    EXPECT_TRUE(eventually([&] {
      trace_ptr latest = core.latest_trace();
      const uint8_t* traced = latest->value(gap);
      return (traced[0] | traced[1] << 8) == 0x1234;
    })) << "the cycle takes the write";
  }
  EXPECT_TRUE(eventually([&] { return core.forced().empty(); })) << "released when the client went";
}

// The live view, the web view or another client forcing the row again
// makes the force theirs: the first client's going leaves it alone.
TEST_F(ModbusServer, ADisconnectKeepsForcesMadeAgainSince) {
  start({.writable = {"OUT_GAP", "TOF?.PT"}, .release_on_disconnect = true});
  uint32_t gap = row_of("OUT_GAP"), pt = row_of("TOF1.PT");
  const std::string elsewhere("\x21\x43", 2);
  {
    client c(port);
    ASSERT_TRUE(c.connected());
    ASSERT_EQ(modbus_write_register(c, register_of("OUT_GAP"), 0x1234), 1);
    const uint16_t ms[2] = {0, 1500};
    ASSERT_EQ(modbus_write_registers(c, register_of("TOF1.PT"), 2, ms), 2);
    // Made directly in the core after the client's write, so the row's latest force is no longer
    // the client's.
    core.force(gap, elsewhere);
  }
  // Waiting for PT to go shows that the release has run; before that, finding OUT_GAP still forced
  // would prove nothing.
  EXPECT_TRUE(eventually([&] { return core.forced().count(pt) == 0; })) << "the client's own force goes";
  EXPECT_EQ(core.forced().at(gap), elsewhere);
}

TEST_F(ModbusServer, ForcesOutliveTheClientWithoutReleaseOnDisconnect) {
  start({.writable = {"SELECT"}});
  {
    client c(port);
    ASSERT_TRUE(c.connected());
    ASSERT_EQ(modbus_write_bit(c, row_of("SELECT"), 1), 1);
  }
  // There is no event to wait for when nothing should happen, and eventually() would succeed at
  // once, so the server simply gets time to notice the disconnect.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(core.forced().count(row_of("SELECT")), 1u);
}

TEST_F(ModbusServer, MalformedAndStalledFramesCloseTheConnectionOnly) {
  start();
  struct {
    const char* what;
    std::vector<uint8_t> frame;
  } cases[] = {
      {"protocol not 0", {0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1}},
      {"length field wrong", {0, 1, 0, 0, 0, 9, 1, 3, 0, 0, 0, 1}},
      {"byte count wrong", {0, 1, 0, 0, 0, 9, 1, 0x10, 0, 4, 0, 1, 3, 0, 0, 0}},
      {"stalls mid-frame", {0, 1, 0, 0, 0, 6, 1, 3, 0}},
      {"unsupported function, length 0", {0, 1, 0, 0, 0, 0, 1, 0x41, 1, 2}},
      {"unsupported function, data cut short", {0, 1, 0, 0, 0, 6, 1, 0x08, 0, 0}},
      {"unsupported function, past 260 bytes",
       [] {
         std::vector<uint8_t> frame{0, 1, 0, 0, 0, 255, 1, 0x41};
         frame.resize(6 + 255, 0x5A);
         return frame;
       }()},
      // Exception codes: an answer would read as a reply to function 3, 0 or 127.
      {"exception code 0x83 as a read request", {0, 1, 0, 0, 0, 6, 1, 0x83, 0, 0, 0, 1}},
      {"exception code 0x80 alone", {0, 1, 0, 0, 0, 2, 1, 0x80}},
      {"exception code 0xFF with data", {0, 1, 0, 0, 0, 4, 1, 0xFF, 1, 2}},
  };
  for (auto& k : cases) {
    loopback_connection s(port);
    ASSERT_TRUE(s.connected());
    s.send_bytes(k.frame);
    EXPECT_TRUE(s.closed_by_server()) << k.what;
  }
  EXPECT_EQ(server->counters().dropped.load(), std::size(cases));
  client c(port);
  uint16_t w;
  EXPECT_EQ(modbus_read_registers(c, 0, 1, &w), 1) << "the server goes on";
}

// A client that resets the connection has gone, as one that closes it.
TEST_F(ModbusServer, AConnectionResetByTheClientIsNotCountedAsDropped) {
  start();
  for (bool after_a_request : {false, true}) {
    loopback_connection s(port);
    ASSERT_TRUE(s.connected());
    std::vector<uint8_t> answer;
    if (after_a_request) {
      s.send_bytes({0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1});
      ASSERT_EQ(s.listen(5s, &answer), loopback_connection::heard::bytes);
    }
    s.reset();
  }
  std::this_thread::sleep_for(100ms);  // their sessions end
  client c(port);
  uint16_t w;
  EXPECT_EQ(modbus_read_registers(c, 0, 1, &w), 1) << "the server goes on";
  EXPECT_EQ(server->counters().dropped.load(), 0u);
}

// Fifteen poll while a sixteenth sends malformed frames over and over.
TEST_F(ModbusServer, SixteenClientsFromOneAddressAreServedTogetherAndMoreAreRefused) {
  start();
  std::vector<std::unique_ptr<client>> clients;
  for (size_t i = 0; i + 1 < modbus_server::max_clients_per_address; ++i)
    clients.push_back(std::make_unique<client>(port));
  std::atomic<int> failures{0};
  std::atomic<bool> polling{true};
  std::vector<std::thread> pollers;
  for (auto& c : clients)
    pollers.emplace_back([&, m = static_cast<modbus_t*>(*c)] {
      uint16_t block[10];
      for (int i = 0; i < 100; ++i)
        if (modbus_read_input_registers(m, register_of("OUT_T"), 10, block) != 10) failures.fetch_add(1);
    });
  std::thread malformed([&] {
    while (polling.load()) {
      loopback_connection s(port);
      s.send_bytes({0, 1, 0, 7, 0, 6, 1, 3, 0, 0, 0, 1});
      s.closed_by_server();
    }
  });
  for (std::thread& t : pollers) t.join();
  polling = false;
  malformed.join();
  EXPECT_EQ(failures.load(), 0);

  EXPECT_GT(server->counters().dropped.load(), 0u);
  EXPECT_EQ(server->counters().refused.load(), 0u);

  // Sixteen connected: the seventeenth is accepted and closed at once.
  clients.push_back(std::make_unique<client>(port));
  uint16_t first;
  ASSERT_EQ(modbus_read_registers(*clients.back(), 0, 1, &first), 1);
  client extra(port);
  uint16_t w;
  EXPECT_EQ(modbus_read_registers(extra, 0, 1, &w), -1);
  EXPECT_EQ(server->counters().refused.load(), 1u);
  clients.pop_back();  // a place frees up once a client goes
  EXPECT_TRUE(eventually([&] {
    client late(port);
    return modbus_read_registers(late, 0, 1, &w) == 1;
  }));
  EXPECT_TRUE(core.running());
}

TEST_F(ModbusServer, WritableNamesMustNameMappedVariables) {
  core.start();
  for (const char* name : {"NO_SUCH", "NOTHING*"}) {
    try {
      // The names are checked in the constructor, so the error comes before the server is started.
      // A pattern that matches nothing is as wrong as an unknown name.
      modbus_server s(core, {.writable = {name}});
      ADD_FAILURE() << name;
    } catch (const host_error& e) {
      EXPECT_EQ(e.exit_code, 2) << name;
    }
  }
}

}  // namespace
