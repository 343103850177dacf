// The application as a host reaches it: exported functions and data only.
#include <gtest/gtest.h>

#include <cstring>

#include "app_test_support.h"
#include "conversion_blocks.h"
#include "expected_sequence.h"

namespace {

iec_word word_at_row(uint32_t row) {
  iec_word value;
  std::memcpy(&value, dbgvardsc[row].cell, sizeof value);
  return value;
}

TEST(ApplicationExports, ConfigurationConstants) {
  EXPECT_EQ(common_ticktime__, 20000000u);
  EXPECT_EQ(greatest_tick_count__, 0u);
  EXPECT_EQ(dbgvardsc_count, 130u);
}

// Rows 1 to 3 are read as OUT_T, OUT_GAP and OUT_F. One full pattern is 2 * (151 + 51 + 1) = 406
// cycles, so cycle 407 also shows the start of the repeat.
TEST(ApplicationExports, HostSeesTheSequenceThroughTheTable) {
  config_init__();
  EXPECT_EQ(TASK0, 0);
  for (uint32_t n = 1; n <= 407; ++n) {
    set_current_time_ns(int64_t{n} * 20000000);
    config_run__(n);
    words seen{word_at_row(1), word_at_row(2), word_at_row(3)};
    ASSERT_EQ(seen, expected_words(n, gap_cycles, true)) << "cycle " << n;
  }
  EXPECT_EQ(TASK0, 1);
}

// IN is still 0 in the first run, below the limit, so OUT is 1; 40000 lies above the default of
// 32753 and gives 0.
TEST(ApplicationExports, BlockFunctionsRunOnHostRecords) {
  W_TO_B_OFF block{};
  W_TO_B_OFF_init__(&block, 0);
  W_TO_B_OFF_body__(&block);
  EXPECT_EQ(block.OUT.value, 1);
  block.IN.value = 40000;
  W_TO_B_OFF_body__(&block);
  EXPECT_EQ(block.OUT.value, 0);
}

}  // namespace
