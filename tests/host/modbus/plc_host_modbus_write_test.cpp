// plc-host's Modbus writes read back at once: a read that follows the answer
// to a write, on the writing connection or another, answers the written
// value, also while no trace has shown it yet.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "host_program.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr int out_gap_register = 4;  // OUT_GAP is row 2, a WORD at register 2N

struct modbus_client {
  explicit modbus_client(uint16_t port) : ctx(modbus_new_tcp("127.0.0.1", port)) {
    connected = ctx && modbus_connect(ctx) == 0;
  }
  ~modbus_client() {
    if (!ctx) return;
    modbus_close(ctx);
    modbus_free(ctx);
  }
  modbus_client(const modbus_client&) = delete;
  modbus_client& operator=(const modbus_client&) = delete;
  int read_out_gap() {
    uint16_t word = 0;
    return modbus_read_registers(ctx, out_gap_register, 1, &word) == 1 ? word : -1;
  }
  modbus_t* ctx;
  bool connected = false;
};

TEST(PlcHostModbusWrite, AReadRightAfterAWriteAnswersTheWrittenValueOnEveryConnection) {
  host_process host({"run", "--library", PLC_LIBRARY_PATH, "--state-dir",
                     (std::filesystem::current_path() / "write_state").string(), "--modbus", "127.0.0.1:0",
                     "--modbus-writable", "OUT_GAP"});
  const std::regex announcement(R"(Modbus TCP on 127\.0\.0\.1:(\d+))");
  uint16_t port = 0;
  std::smatch found;
  for (auto end = steady::now() + 15s; steady::now() < end && port == 0; std::this_thread::sleep_for(20ms)) {
    std::string out = host.out_so_far();
    if (std::regex_search(out, found, announcement)) port = static_cast<uint16_t>(std::stoi(found[1]));
  }
  ASSERT_NE(port, 0) << "no Modbus port announced";
  modbus_client writer(port), other(port);
  ASSERT_TRUE(writer.connected && other.connected);

  int same = 0, elsewhere = 0;
  for (int i = 0; i < 200; ++i) {
    uint16_t value = static_cast<uint16_t>(0x1000 + i);  // never the program's 0 or 16#FFFF
    ASSERT_EQ(modbus_write_register(writer.ctx, out_gap_register, value), 1) << "write " << i;
    if (other.read_out_gap() == value) ++elsewhere;
    if (writer.read_out_gap() == value) ++same;
  }
  EXPECT_EQ(elsewhere, 200) << "reads on another connection that showed the write";
  EXPECT_EQ(same, 200) << "reads on the writing connection that showed the write";
  host.signal(SIGTERM);
  host.wait();
}

}  // namespace
