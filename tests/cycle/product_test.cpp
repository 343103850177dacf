// The shared library as a host sees it: start, cycles at the configured
// tick, statistics, stop and restart.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "plc_clock.h"
#include "plc_main.h"
#include "plc_sync.h"
#include "quiet_run.h"

using namespace std::chrono_literals;

namespace {

TEST(Product, RunsEveryTwentyMillisecondsAndRestarts) {
  on_a_quiet_run(3, [] {
    stopPLC();
    uint32_t before = plc_tick_load();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    std::this_thread::sleep_for(400ms);
    // Read before the statistics, so cycles that finish in between can only raise stats.cycles.
    // 400 ms at 20 ms gives about 20 cycles; the bounds allow a few missing and one extra.
    uint32_t ran = plc_tick_load() - before;
    PLC_CycleStats stats{};
    ASSERT_EQ(GetCycleStats(&stats), 0);
    stopPLC();
    EXPECT_GE(ran, 15u);
    EXPECT_LE(ran, 21u);
    // The tick advances before a cycle's statistics are recorded, so the count may lag by the one
    // cycle in progress.
    EXPECT_GE(stats.cycles + 1, ran);
    EXPECT_GE(stats.latency_min_ns, 0);
    EXPECT_LE(stats.latency_min_ns, stats.latency_mean_ns);
    EXPECT_LE(stats.latency_mean_ns, stats.latency_max_ns);
    EXPECT_LE(stats.exec_min_ns, stats.exec_mean_ns);
    EXPECT_LT(stats.exec_mean_ns, 1000000) << "a cycle of this application takes far below a millisecond";
  });

  PLC_CycleStats stats{};
  uint32_t stopped_at = plc_tick_load();
  ASSERT_EQ(startPLC(0, nullptr), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_GT(plc_tick_load(), stopped_at);
  ASSERT_EQ(GetCycleStats(&stats), 0);
  // 100 ms holds about five cycles. Counts carried over from the first run, at least 15 ticks
  // long, would exceed the limit.
  EXPECT_LE(stats.cycles, 6u) << "statistics restart with the PLC";
  stopPLC();
  EXPECT_EQ(GetCycleStats(nullptr), 1);
}

}  // namespace
