// The product's figures through its exports alone: all 130 rows traced make
// 237 bytes, and 3 bytes are retained.
#include <gtest/gtest.h>

#include "app_interface.h"
#include "plc_clock.h"
#include "plc_debugger.h"
#include "plc_main.h"
#include "plc_sync.h"

namespace {

// Runs the application under its own cycle thread and takes three traces with every row selected,
// checking their size and the retained size, and skips when the table is empty.
class ProductFigures : public testing::Test {
 protected:
  void SetUp() override {
    if (dbgvardsc_count == 0) GTEST_SKIP() << "the application's table is not built in";
  }
};

TEST_F(ProductFigures, AllRowsTracedMake237BytesAnd3AreRetained) {
  ASSERT_EQ(dbgvardsc_count, 130u);
  ASSERT_EQ(startPLC(0, nullptr), 0);
  EXPECT_EQ(GetRetainSize(), 3u);
  suspendDebug(0);
  // The loop ends at row 130, one past the last row (0 to 129); that extra call must add nothing
  // to the 237 bytes.
  for (uint32_t row = 0; row <= 130; ++row) RegisterDebugVariable(row, nullptr);
  resumeDebug();
  uint32_t tick = 0, size = 0;
  void* buffer = nullptr;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    EXPECT_EQ(buffer, debug_buffer);
    FreeDebugData();
  }
  EXPECT_EQ(size, 237u);
  stopPLC();
}

}  // namespace
