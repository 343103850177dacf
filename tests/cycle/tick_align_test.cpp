// Tick alignment and timer programming: what reaches the timer, with the
// wall clock replaced by a test clock. The PLC runs with the test
// application's hour-long tick so that the timer exists and no cycle runs.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "app_interface.h"
#include "os_override.h"
#include "plc_clock.h"
#include "plc_main.h"
#include "plc_sync.h"

namespace {

constexpr int64_t kMs = 1000000;

struct timer_setting {
  int64_t due_100ns;
  uint32_t period_ms;
};
std::vector<timer_setting> settings;
int64_t clock_ms = 0;

void test_clock(plc_wall_time* out) {
  *out = {static_cast<int32_t>(clock_ms / 1000), static_cast<uint16_t>(clock_ms % 1000), 0, 0};
}

class TimerFixture : public ::testing::Test {
 protected:
  // The calls are replaced before the cycle thread exists; the real timer is
  // then never armed, so no cycle runs until the stop.
  void SetUp() override {
    clock_ms = 1700000000000;
    plc_os.wall_clock = test_clock;
    plc_os.timer_set = [](plc_timer*, int64_t due, uint32_t period) {
      settings.push_back({due, period});
      return 1;
    };
    ASSERT_EQ(startPLC(0, nullptr), 0);
    common_ticktime__ = 20 * kMs;
    settings.clear();
  }
  void TearDown() override { stopPLC(); }

  // Calibrates on `calls` events `period_ms` apart, then delivers the next
  // event `offset_ns` after the current cycle's wake-up.
  void events(int64_t period_ms, int32_t phase, int32_t offset_ns, int calls = 4) {
    for (int i = 0; i < calls; ++i, clock_ms += period_ms) align_tick(-1);
    event(phase, offset_ns);
  }
  void event(int32_t phase, int32_t offset_ns) {
    int64_t now_ns = clock_ms * kMs;
    __CURRENT_TIME = time_normalize(
        {static_cast<int32_t>(now_ns / 1000000000), static_cast<int32_t>(now_ns % 1000000000 - offset_ns)});
    align_tick(phase);
  }
  os_override os;
};

// Must stay the first test: alignment state only returns to idle on load.
TEST_F(TimerFixture, OrdinaryCallsBeforeAnyCalibrationDoNothing) {
  for (int phase : {0, 50, 100}) align_tick(phase);
  EXPECT_TRUE(settings.empty());
}

TEST_F(TimerFixture, AlignedSettings) {
  struct {
    int64_t event_ms;
    int32_t phase, offset_ns;
    int64_t delay_ns, period_ns;
  } cases[] = {
      {20, 0, 0, 20000000, 20000000},        {20, 50, 3000000, 10000000, 20000000},
      {100, 0, 4000000, 16800000, 20800000}, {105, 20, 2000000, 18560000, 20560000},
      {7, 0, 0, 21000000, 21000000},         {7, 50, 5000000, 17500000, 22500000},
      {10, 0, 0, 30000000, 30000000},
  };
  for (auto& c : cases) {
    settings.clear();
    __tick += 1000;  // a new cycle for the one-adjustment-per-cycle rule
    events(c.event_ms, c.phase, c.offset_ns);
    ASSERT_EQ(settings.size(), 1u) << c.event_ms << " ms events";
    EXPECT_EQ(settings[0].due_100ns * 100, c.delay_ns) << c.event_ms << " ms, phase " << c.phase;
    EXPECT_EQ(settings[0].period_ms, static_cast<uint32_t>(c.period_ns / kMs)) << c.event_ms << " ms";
  }
}

TEST_F(TimerFixture, FastEventsAdjustOncePerCycle) {
  __tick += 1000;
  events(7, 0, 0);
  clock_ms += 7;
  event(0, 7 * kMs);
  EXPECT_EQ(settings.size(), 1u) << "same tick: no second adjustment";
  __tick += 1;
  event(0, 0);
  EXPECT_EQ(settings.size(), 2u);
}

TEST_F(TimerFixture, NegativeCallRestartsTheMeasurement) {
  events(20, 0, 0);
  settings.clear();
  events(100, 0, 0, 3);
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].due_100ns * 100, 20 * kMs) << "five ticks per 100 ms event, no phase error";
}

TEST_F(TimerFixture, ZeroMeasuredPeriodReturnsToIdle) {
  align_tick(-1);
  align_tick(0);  // same clock millisecond
  align_tick(0);
  EXPECT_TRUE(settings.empty());
}

TEST_F(TimerFixture, SetTimerConversions) {
  struct {
    int64_t delay_ns;
    uint64_t period_ns;
    int64_t due_100ns;
    uint32_t period_ms;
  } cases[] = {
      {0, 500000, 0, 1},
      {-5, 20000000, 0, 20},
      {20000000, 20000000, 200000, 20},
      {150, 1999999, 1, 1},
      {99, 0, 0, 1},
      {20000000, 20999999, 200000, 20},
      // Extremes: 2^32 ms truncates to 0 ms, which counts as 1 ms; periods
      // beyond the largest positive 32-bit count stop there.
      {0, (uint64_t{1} << 32) * kMs, 0, 1},
      {0, ((uint64_t{1} << 32) + 7) * kMs, 0, 7},
      {0, (uint64_t{1} << 31) * kMs, 0, 0x7FFFFFFF},
      {0, UINT64_MAX, 0, 0x7FFFFFFF},  // 18446744073709 ms, 4154504685 in 32 bits
      {INT64_MAX, 20000000, INT64_MAX / 100, 20},
      {INT64_MIN, 20000000, 0, 20},
  };
  for (auto& c : cases) {
    settings.clear();
    PLC_SetTimer(c.delay_ns, c.period_ns);
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].due_100ns, c.due_100ns) << c.delay_ns;
    EXPECT_EQ(settings[0].period_ms, c.period_ms) << c.period_ns;
  }
}

// Whatever the events and phases, every adjustment makes one setting with
// no signed overflow on the way (the sanitizer build aborts on one).
TEST_F(TimerFixture, ExtremeEventsAndPhasesGiveOneSettingEach) {
  struct {
    int64_t event_ms;
    int32_t phase, offset_ns;
  } cases[] = {
      {20, INT32_MAX, 0},
      {7, INT32_MAX, INT32_MIN},
      {100, 0, INT32_MAX},
      {int64_t{20} << 31, INT32_MAX, INT32_MAX},  // 2^31 ticks per event: Nticks negative
      {int64_t{1} << 30, 100, INT32_MIN},         // 12 days apart
      {1, INT32_MAX, INT32_MAX},
  };
  for (uint64_t tick : {uint64_t{20 * kMs}, uint64_t{1}, uint64_t{INT64_MAX} + 1, UINT64_MAX}) {
    common_ticktime__ = tick;
    for (auto& c : cases) {
      settings.clear();
      __tick += 1000;
      events(c.event_ms, c.phase, c.offset_ns, 2);
      EXPECT_EQ(settings.size(), 1u) << c.event_ms << " ms events, tick " << tick;
    }
  }
  common_ticktime__ = 20 * kMs;
}

#ifdef PLC_LONG_LOOPS
// 2^31 calibration calls (seconds of CPU, so only in the optimised build):
// the count stops at its largest value instead of overflowing, and the
// measurement still ends with one setting.
TEST_F(TimerFixture, CalibrationCountSaturates) {
  const int64_t calls = int64_t{1} << 31;
  for (int64_t i = 0; i < calls + 1; ++i) align_tick(-1);
  clock_ms += 20 * calls;  // 20 ms per counted event period
  __tick += 1000;
  align_tick(0);
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].due_100ns * 100, 20 * kMs);
  EXPECT_EQ(settings[0].period_ms, 20u);
}
#endif

TEST_F(TimerFixture, ZeroCommonTickCountsAsOneMillisecond) {
  common_ticktime__ = 0;
  __tick += 1000;
  events(1, 0, 0);
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].period_ms, 1u);
  common_ticktime__ = 20 * kMs;
}

TEST_F(TimerFixture, GetTimeReadsOneClockRecord) {
  clock_ms = 1000999;
  iec_time t;
  PLC_GetTime(&t);
  EXPECT_EQ(t.sec, 1000);
  EXPECT_EQ(t.nsec, 999000000);
  EXPECT_EQ(timetmp.time, 1000);
  EXPECT_EQ(timetmp.millitm, 999);
}

TEST(TimerStopped, RefusedSettingIsPrinted) {
  stopPLC();
  os_override os;
  plc_os.last_error = [] { return 6; };
  testing::internal::CaptureStdout();
  PLC_SetTimer(20 * kMs, 20 * kMs);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SetWaitableTimer failed (6)\n");
}

}  // namespace
