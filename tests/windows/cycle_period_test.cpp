// The cycle follows the common tick on the real timer: the mean period over
// about a second matches the tick (single periods vary with the machine's
// load, and under Wine more than natively, so only the mean is asserted).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_interface.h"
#include "plc_clock.h"
#include "plc_main.h"
#include "plc_sync.h"
#include "timing_app.h"

namespace {

TEST(CyclePeriod, MeanPeriodMatchesTheCommonTick) {
  const uint64_t saved = common_ticktime__;
  for (uint64_t tick_ns : {uint64_t{20000000}, uint64_t{1000000}}) {
    common_ticktime__ = tick_ns;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    stopPLC();
    double nominal_ms = tick_ns / 1e6;
    period_figures f = timing_app_periods(nominal_ms, 1);
    EXPECT_GE(f.periods, 1000 / nominal_ms / 2) << "tick " << nominal_ms << " ms";
    EXPECT_NEAR(f.mean_ms, nominal_ms, nominal_ms * 0.15) << "tick " << nominal_ms << " ms";
  }
  common_ticktime__ = saved;
}

}  // namespace
