// The log through the shared library, as a host sees it: messages and
// counts survive stop and start, and headers carry the cycle tick and the
// wall clock of the call.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_test_support.h"
#include "plc_clock.h"
#include "plc_main.h"
#include "plc_sync.h"

namespace {

std::string text_of(uint8_t level, uint32_t index) {
  log_read r = read_log(level, index);
  return r.copied.substr(0, r.result);
}

TEST(LogProduct, MessagesSurviveStopAndStart) {
  ResetLogCount();
  ASSERT_EQ(LogMessage(3, "before", 6), 1);
  ASSERT_EQ(startPLC(0, nullptr), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  uint32_t tick_before = plc_tick_load();
  // The header's clock is PLC_GetTime's: time() may read a coarser clock
  // that is still in the previous second.
  iec_time before, after;
  PLC_GetTime(&before);
  ASSERT_EQ(LogMessage(3, "running", 7), 1);
  uint32_t tick_after = plc_tick_load();
  PLC_GetTime(&after);
  stopPLC();

  ASSERT_EQ(LogMessage(3, "between", 7), 1);
  ASSERT_EQ(startPLC(0, nullptr), 0);
  EXPECT_EQ(GetLogCount(3), 3u);
  EXPECT_EQ(text_of(3, 0), "before");
  EXPECT_EQ(text_of(3, 2), "between");
  log_read running = read_log(3, 1);
  EXPECT_EQ(running.copied.substr(0, 7), "running");
  EXPECT_GE(running.tick, tick_before);
  EXPECT_LE(running.tick, tick_after);
  EXPECT_GT(tick_after, 0u);
  EXPECT_GE(running.sec, before.sec);
  EXPECT_LE(running.sec, after.sec);
  EXPECT_EQ(running.nsec % 1000000, 0);
  stopPLC();
}

// Writer threads that come and go, more at once than a level has slots: each
// message is found, whichever way its thread logged it.
TEST(LogProduct, ThreadsThatComeAndGoLogIntact) {
  ResetLogCount();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 24; ++t)
      writers.emplace_back([t] {
        std::string text = "writer " + std::to_string(t);
        LogMessage(1, text.data(), static_cast<uint32_t>(text.size()));
      });
    for (auto& w : writers) w.join();
  }
  ASSERT_EQ(GetLogCount(1), 72u);
  std::set<std::string> seen;
  for (uint32_t i = 0; i < 72; ++i) seen.insert(text_of(1, i));
  EXPECT_EQ(seen.size(), 24u);
  EXPECT_EQ(seen.count("writer 23"), 1u);
}

// The exported cursors, four contiguous words: ring offset and count.
TEST(LogProduct, TheCursorsReadAsOffsetAndCount) {
  ResetLogCount();
  for (uint8_t level = 0; level < LOG_LEVELS; ++level)
    for (uint8_t n = 0; n <= level; ++n) ASSERT_EQ(LogMessage(level, "12345", 5), 1);
  for (uint8_t level = 0; level < LOG_LEVELS; ++level)
    EXPECT_EQ(LogCursor[level], int64_t{level + 1} << 32 | 25 * (level + 1)) << int{level};
  ResetLogCount();
  for (int64_t cursor : LogCursor) EXPECT_EQ(cursor, 0);
}

TEST(LogProduct, LevelsOutsideTheFourAreRefused) {
  ResetLogCount();
  EXPECT_EQ(LogMessage(4, "x", 1), 0);
  EXPECT_EQ(GetLogCount(4), 0u);
  EXPECT_TRUE(untouched(read_log(4, 0)));
  for (uint8_t level = 0; level < LOG_LEVELS; ++level) EXPECT_EQ(GetLogCount(level), 0u);
}

}  // namespace
