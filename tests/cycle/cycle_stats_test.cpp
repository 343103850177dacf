// Which grid point each cycle serves, from the wake-up times alone: latency
// is measured against that point and overruns are counted from it.
#include <gtest/gtest.h>

#include <vector>

#include "PLC_Quelvarinto.h"
#include "plc_cycle_stats.h"
#include "plc_thread_checks.h"

namespace {

constexpr int64_t kMs = 1000000;

TEST(CycleStats, EachCycleServesOneGridPoint) {
  struct {
    const char* what;
    std::vector<int64_t> wakes_ms;  // grid from 0, 20 ms apart
    uint32_t overruns;
    int64_t latency_min_ms, latency_max_ms;
  } cases[] = {
      {"on the grid", {0, 20, 40, 60}, 0, 0, 0},
      {"a long cycle, one immediate cycle, then the grid", {0, 20, 70, 80}, 1, 0, 10},
      {"a wake-up held back, the timer merging the expiries", {0, 20, 68, 80}, 1, 0, 8},
      {"a wake-up held back, the timer keeping the expiry", {0, 20, 68, 69, 80}, 1, 0, 9},
      {"held back past several points", {0, 20, 105, 106, 120}, 1, 0, 6},
      {"held back, the overrun cycle running past the midpoint", {0, 20, 68, 73, 80}, 1, 0, 13},
      {"a timer signalling before the clock reads its expiry", {0, 20, 39, 60}, 0, 0, 0},
  };
  cycle_thread.set();
  for (auto& c : cases) {
    plc_cycle_stats_grid(0, 20 * kMs);
    plc_cycle_stats_reset();
    for (int64_t wake : c.wakes_ms) plc_cycle_stats_record(wake * kMs, wake * kMs);
    PLC_CycleStats stats;
    ASSERT_EQ(GetCycleStats(&stats), 0);
    EXPECT_EQ(stats.cycles, c.wakes_ms.size()) << c.what;
    EXPECT_EQ(stats.overruns, c.overruns) << c.what;
    EXPECT_EQ(stats.latency_min_ns, c.latency_min_ms * kMs) << c.what;
    EXPECT_EQ(stats.latency_max_ns, c.latency_max_ms * kMs) << c.what;
  }
  cycle_thread.clear();
}

// Tick alignment reprograms the timer from the host's thread, possibly while
// a cycle runs: that cycle was woken on the grid before, and the new grid
// serves from its first point.
TEST(CycleStats, AGridProgrammedDuringACycleServesFromItsFirstPoint) {
  cycle_thread.set();
  plc_cycle_stats_grid(0, 20 * kMs);
  plc_cycle_stats_reset();
  plc_cycle_stats_record(0, 1 * kMs);
  plc_cycle_stats_grid(30 * kMs, 20 * kMs);
  for (int64_t wake : {20, 30, 50}) plc_cycle_stats_record(wake * kMs, wake * kMs);
  PLC_CycleStats stats;
  ASSERT_EQ(GetCycleStats(&stats), 0);
  EXPECT_EQ(stats.overruns, 0u);
  EXPECT_EQ(stats.latency_min_ns, 0);
  EXPECT_EQ(stats.latency_max_ns, 0);
  cycle_thread.clear();
}

}  // namespace
