// Helpers for the debugger and retain tests: a PLC driven cycle by cycle on
// the test's own thread, a wall clock the test sets, and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "manual_cycle.h"
#include "plc_clock.h"
#include "plc_debugger.h"
#include "plc_main.h"
#include "plc_platform.h"
#include "plc_retain.h"
#include "plc_sync.h"
#include "set_env.h"

using bytes = std::vector<uint8_t>;

// Replaces the wall clock with a settable one while alive.
class fake_clock {
 public:
  fake_clock() : saved_(plc_os.wall_clock) {
    now_ms() = 1000000;
    plc_os.wall_clock = read;
  }
  ~fake_clock() { plc_os.wall_clock = saved_; }
  void set_ms(int64_t ms) { now_ms() = ms; }
  void advance_ms(int64_t ms) { now_ms() += ms; }

 private:
  static int64_t& now_ms() {
    static int64_t ms = 0;
    return ms;
  }
  static void read(plc_wall_time* out) {
    int64_t ms = now_ms();
    out->time = static_cast<int32_t>(ms / 1000);
    out->millitm = static_cast<uint16_t>(ms % 1000);
    out->timezone = 0;
    out->dstflag = 0;
  }
  decltype(plc_os.wall_clock) saved_;
};

// A PLC driven cycle by cycle on the test's thread (manual_cycle), with the
// host's side of traces and selections.
class manual_plc : public manual_cycle {
 public:
  manual_plc() { EXPECT_EQ(init_result(), 0); }
  // Hands a trace over if the last cycles made one.
  bool take_trace(bytes& out, uint32_t* tick = nullptr) {
    if (!plc_os.sem_try_take(debug_wait_sem)) return false;
    plc_os.sem_release(debug_wait_sem);
    uint32_t got_tick = 0, size = 0;
    void* buffer = nullptr;
    EXPECT_EQ(GetDebugData(&got_tick, &size, &buffer), 0);
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    out.assign(p, p + size);
    if (tick) *tick = got_tick;
    return true;
  }
  // Selects rows for tracing (with forced values where given), as a host does.
  void select(std::initializer_list<uint32_t> rows) {
    suspendDebug(0);
    for (uint32_t row : rows) RegisterDebugVariable(row, nullptr);
    resumeDebug();
  }
};

inline bytes read_file(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const char* name, const bytes& content) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

inline bool file_exists(const char* name) {
  std::FILE* f = std::fopen(name, "rb");
  if (f) std::fclose(f);
  return f != nullptr;
}

// Bitwise CRC-32 (reflected, 0xEDB88320), independent of the library's table.
inline uint32_t reference_crc32(const uint8_t* data, size_t size) {
  uint32_t crc = ~0u;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

inline void append_le32(bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A retain file as a save writes it.
inline bytes retain_file(const bytes& identity, const bytes& data, uint32_t data_size_field) {
  bytes file;
  append_le32(file, data_size_field);
  append_le32(file, static_cast<uint32_t>(identity.size()));
  file.insert(file.end(), identity.begin(), identity.end());
  file.insert(file.end(), data.begin(), data.end());
  append_le32(file, reference_crc32(file.data(), file.size()));
  return file;
}
inline bytes retain_file(const bytes& identity, const bytes& data) {
  return retain_file(identity, data, static_cast<uint32_t>(data.size()));
}
