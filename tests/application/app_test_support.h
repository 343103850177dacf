// Helpers for driving the application without a cycle thread: forcing as
// the debugger does it (force bit, then the value in place) and cycles with
// __CURRENT_TIME exactly 20 ms apart.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "Res0.h"
#include "app_interface.h"
#include "plc_clock.h"
#include "plc_main.h"
#include "plc_sync.h"

template <typename T>
void force(var_cell<T>& cell, T value) {
  cell.flags |= VAR_FORCE_FLAG;
  cell.value = value;
}

// As a clock with 32-bit seconds reads it: after 2038-01-19 03:14:07 UTC the
// seconds wrap to negative values while the nanoseconds stay positive.
inline void set_current_time_ns(int64_t ns) {
  __CURRENT_TIME = {static_cast<int32_t>(ns / 1000000000), static_cast<int32_t>(ns % 1000000000)};
}

// Value size by type code, for the codes this application uses.
inline uint32_t value_size(uint32_t type_code) {
  switch (type_code) {
    case TYPE_CODE_SINT: return sizeof(iec_type_SINT::value_type);
    case TYPE_CODE_TIME: return sizeof(iec_type_TIME::value_type);
    case TYPE_CODE_WORD: return sizeof(iec_type_WORD::value_type);
    case TYPE_CODE_BOOL: return sizeof(iec_type_BOOL::value_type);
  }
  ADD_FAILURE() << "unexpected type code " << type_code;
  return 0;
}

inline uint8_t& row_flags(void* cell, uint32_t type_code) { return static_cast<uint8_t*>(cell)[value_size(type_code)]; }

// The program instance as the library holds it after load and start;
// cycle n (from 1) runs at base + n * 20 ms. The base is not on a second
// boundary, so every sum crosses one now and then.
class ProgramCycles : public testing::Test {
 protected:
  static constexpr int64_t base_ns = 1000LL * 1000000000 + 990000000;
  static constexpr int64_t tick_ns = 20000000;

  void SetUp() override {
    RES0__INSTANCE0 = {};
    TASK0 = 0;
    config_init__();
  }

  void run_cycle() {
    ++cycle;
    set_current_time_ns(base + cycle * tick_ns);
    config_run__(cycle);
  }

  PLC_QUELVARINTO& program = RES0__INSTANCE0;
  uint32_t cycle = 0;
  int64_t base = base_ns;
};
