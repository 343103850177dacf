// The product's whole table traced, cycle by cycle on the test's thread: its
// selection has long runs of every size, which the trace copies in rounds.
#include <gtest/gtest.h>

#include "app_interface.h"
#include "debugger_test_support.h"

namespace {

bytes values_in_table_order(void) {
  bytes values;
  for (uint32_t row = 0; row < dbgvardsc_count; ++row) {
    void* real = nullptr;
    uint8_t flags = 0;
    const auto* value = static_cast<const uint8_t*>(UnpackVar(&dbgvardsc[row], &real, &flags));
    values.insert(values.end(), value, value + TypeSize(dbgvardsc[row].type_code));
  }
  return values;
}

TEST(ProductTrace, AllRowsHoldEveryValueInTableOrder) {
  manual_plc plc;
  suspendDebug(0);
  for (uint32_t row = 0; row < dbgvardsc_count; ++row) RegisterDebugVariable(row, nullptr);
  resumeDebug();
  for (int i = 0; i < 3; ++i) {
    plc.cycle();
    bytes trace;
    ASSERT_TRUE(plc.take_trace(trace));
    EXPECT_EQ(trace, values_in_table_order());
    FreeDebugData();
  }
}

}  // namespace
