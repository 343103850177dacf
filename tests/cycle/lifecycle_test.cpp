// Start, stop and the cycle, through the exports, with a recording test
// application.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app_interface.h"
#include "os_override.h"
#include "plc_clock.h"
#include "plc_main.h"
#include "plc_sync.h"
#include "quiet_run.h"
#include "recording_app.h"
#include "set_env.h"

using namespace std::chrono_literals;
using recording_app::cycles;
using recording_app::records;

namespace {

constexpr uint64_t kMs = 1000000;

// Polls once a millisecond and gives up with false once the limit has passed. The acquire load
// pairs with the release store in record_cycle, so after a true result records[0] to records[n -
// 1] can be read while the cycle thread goes on.
bool wait_for_cycles(int n, std::chrono::milliseconds limit = 5000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (cycles.load(std::memory_order_acquire) < n)
    if (std::chrono::steady_clock::now() > until)
      return false;
    else
      std::this_thread::sleep_for(1ms);
  return true;
}

class Lifecycle : public ::testing::Test {
 protected:
  // Stopping comes first: a cycle still running would write records and counters during the reset,
  // and the tick globals are plain variables that the next start picks up.
  void SetUp() override {
    stopPLC();
    recording_app::reset();
    common_ticktime__ = 5 * kMs;
    greatest_tick_count__ = 0;
  }
  void TearDown() override {
    stopPLC();
    set_env("PLC_RT_PRIORITY", nullptr);
  }
  // saved keeps the OS call table that tests copy back into plc_os after replacing entries; one
  // test also calls the real sem_create through it.
  os_override os;
};

TEST_F(Lifecycle, RestartContinuesTicksAndLastCycleRunsOnceWithShutdown) {
  ASSERT_EQ(startPLC(0, nullptr), 0);
  ASSERT_TRUE(wait_for_cycles(5));
  EXPECT_EQ(ForceSaveRetainReq(), 0);
  stopPLC();
  EXPECT_EQ(ForceSaveRetainReq(), 1);

  // Read only after stopPLC, which runs one more cycle, so n includes the shutdown cycle at index
  // n - 1 and no longer changes.
  int n = cycles.load();
  for (int i = 1; i < n; ++i) EXPECT_EQ(records[i].tick, records[i - 1].tick + 1);
  for (int i = 0; i < n - 1; ++i) EXPECT_EQ(records[i].shutdown, 0) << "cycle " << i;
  EXPECT_EQ(records[n - 1].shutdown, 1);
  EXPECT_EQ(plc_tick_load(), records[n - 1].tick);

  // The reset clears the recorder but leaves the tick alone, so the second run must carry on at
  // last + 1 with its shutdown flag cleared.
  uint32_t last = plc_tick_load();
  recording_app::reset();
  ASSERT_EQ(startPLC(0, nullptr), 0);
  ASSERT_TRUE(wait_for_cycles(1));
  EXPECT_EQ(records[0].tick, last + 1);
  EXPECT_EQ(records[0].shutdown, 0);
  EXPECT_EQ(recording_app::inits.load(), 1);
}

// With a 50 ms tick the lower bound allows 1 ms of timing error, and the upper bound of 90 ms
// stays below two ticks, so both a cycle run at once and one that comes a tick late fail.
TEST_F(Lifecycle, FirstCycleComesOneTickAfterStart) {
  common_ticktime__ = 50 * kMs;
  // The body stops and resets by itself, so it can be repeated within one test without seeing the
  // cycles of an earlier attempt.
  on_a_quiet_run(3, [] {
    stopPLC();
    recording_app::reset();
    uint32_t before = plc_tick_load();
    int64_t started = plc_os.monotonic_ns();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_TRUE(wait_for_cycles(1));
    int64_t delay = records[0].began_ns - started;
    EXPECT_GE(delay, static_cast<int64_t>(49 * kMs));
    EXPECT_LT(delay, static_cast<int64_t>(90 * kMs));
    EXPECT_EQ(records[0].tick, before + 1);
  });
}

TEST_F(Lifecycle, ZeroTickTimeBecomesOneMillisecond) {
  on_a_quiet_run(3, [] {
    stopPLC();
    recording_app::reset();
    // Set inside the body because startPLC overwrites the zero with 1 ms; a repeated attempt needs
    // the zero again.
    common_ticktime__ = 0;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_EQ(common_ticktime__, 1 * kMs);
    ASSERT_TRUE(wait_for_cycles(50));
    // Fifty cycles span 49 intervals. The limit is 147 ms, while the fixture's 5 ms tick would
    // need 245 ms and fail.
    int64_t span = records[49].began_ns - records[0].began_ns;
    EXPECT_LT(span, static_cast<int64_t>(49 * 3 * kMs));  // about 49 ms
  });
}

TEST_F(Lifecycle, TickModulusAndWrap) {
  // A nonzero modulus wraps the tick to zero when it reaches that value: from 0 with modulus 3
  // come 1, 2, 0. Modulus 0 leaves the wrap to the 32-bit counter, so 0xFFFFFFFF is followed by 0.
  struct {
    uint32_t modulus, start;
    uint32_t expected[6];
  } cases[] = {
      {3, 0, {1, 2, 0, 1, 2, 0}},
      {0, 0xFFFFFFFDu, {0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1, 2, 3}},
  };
  for (auto& c : cases) {
    recording_app::reset();
    greatest_tick_count__ = c.modulus;
    // The start value is the tick before the first cycle, as the counter advances before the
    // application sees it. Writing it directly is possible because no cycle thread runs here.
    __tick = c.start;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_TRUE(wait_for_cycles(6));
    stopPLC();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(records[i].tick, c.expected[i]) << "modulus " << c.modulus << " cycle " << i;
  }
}

// With a 20 ms period, cycle 3 begins at 40 ms and takes 50 ms. Cycle 4 follows at once at 90 ms,
// although the points at 60 and 80 ms have both passed, and cycles 5 and 6 are back on the grid at
// 100 and 120 ms.
TEST_F(Lifecycle, OverrunIsFollowedByOneImmediateCycleThenTheGrid) {
  on_a_quiet_run(3, [] {
    const int64_t period = 20 * kMs;
    stopPLC();
    recording_app::reset();
    common_ticktime__ = period;
    // These come after the reset, which would zero them, and before the start, so that the third
    // cycle finds them set.
    recording_app::overrun_at_cycle = 3;
    recording_app::overrun_ns = period * 5 / 2;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_TRUE(wait_for_cycles(6));
    PLC_CycleStats stats;
    ASSERT_EQ(GetCycleStats(&stats), 0);
    stopPLC();

    // Takes the 1-based cycle number that overrun_at_cycle uses, and gives the start time relative
    // to the first cycle, so the delay before that cycle drops out.
    auto at = [](int cycle) { return records[cycle - 1].began_ns - records[0].began_ns; };
    const int64_t slack = 4 * kMs;
    EXPECT_NEAR(at(3), 2 * period, slack);
    EXPECT_NEAR(at(4), 2 * period + period * 5 / 2, slack) << "one immediate cycle after the long one";
    EXPECT_NEAR(at(5), 5 * period, slack) << "then back on the grid";
    EXPECT_NEAR(at(6), 6 * period, slack);
    EXPECT_EQ(stats.overruns, 1u);
    // The recorder raises its count inside the cycle, so the sixth may still be running when the
    // statistics are read.
    EXPECT_GE(stats.cycles, 5u);
    EXPECT_GE(stats.exec_max_ns, period * 5 / 2);
    // Leaves 2.5 ms for a wake-up slightly ahead of its grid point.
    EXPECT_GE(stats.latency_min_ns, -period / 8);
  });
}

TEST_F(Lifecycle, StopReleasesHostThreadsWaitingForTracesAndPython) {
  ASSERT_EQ(startPLC(0, nullptr), 0);
  ASSERT_TRUE(wait_for_cycles(2));
  // 99 is none of the results these waits return, so it marks a call that has not come back yet.
  std::atomic<int> trace_result{99}, python_result{99};
  std::thread trace_reader([&] {
    uint32_t tick;
    trace_result = WaitDebugData(&tick);
  });
  std::thread python_iterator([&] { python_result = WaitPythonCommands(); });
  std::this_thread::sleep_for(200ms);  // both threads are inside their waits
  EXPECT_EQ(trace_result.load(), 99) << "no trace without tracing enabled";
  EXPECT_EQ(python_result.load(), 99) << "no wake-up without a request";
  // Must come before the joins: neither thread has anything else to wake it, so joining first
  // would never end.
  stopPLC();
  trace_reader.join();
  python_iterator.join();
  EXPECT_EQ(trace_result.load(), 0);
  EXPECT_EQ(python_result.load(), 0);

  // Once stopped, both waits fail at once instead of blocking, each with its own code, and
  // WaitDebugData still fills in the tick.
  uint32_t tick = 0;
  EXPECT_EQ(WaitDebugData(&tick), 1);
  EXPECT_EQ(tick, plc_tick_load());
  EXPECT_EQ(WaitPythonCommands(), -1);
}

// The timer is an hour from expiring, so the stop has to wake the cycle thread itself. The one
// cycle recorded is the shutdown cycle, which runs without waiting for a grid point.
TEST_F(Lifecycle, StopIsPromptWithALongTick) {
  common_ticktime__ = 3600ull * 1000 * kMs;
  ASSERT_EQ(startPLC(0, nullptr), 0);
  std::this_thread::sleep_for(10ms);
  auto t0 = std::chrono::steady_clock::now();
  stopPLC();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  ASSERT_EQ(cycles.load(), 1) << "only the last cycle";
  EXPECT_EQ(records[0].shutdown, 1);
}

// stopPLC returns nonzero only when it had a thread to close, so here a zero means there was
// nothing to stop. The refused second start leaves the first one running for TearDown to stop.
TEST_F(Lifecycle, StopWithoutStartOrTwiceIsHarmless) {
  EXPECT_EQ(stopPLC(), 0);
  ASSERT_EQ(startPLC(0, nullptr), 0);
  EXPECT_NE(stopPLC(), 0) << "closing the thread handle succeeded";
  EXPECT_EQ(stopPLC(), 0);
  EXPECT_EQ(startPLC(0, nullptr), 0);
  EXPECT_EQ(startPLC(0, nullptr), 1) << "already running";
}

// Replaces last_error so that the number in the expected messages is fixed.
int failing_call_error() { return 1234; }

TEST_F(Lifecycle, FailedCreationPrintsItsMessageAndALaterStartWorks) {
  struct {
    int failing_semaphore;  // 1-based creation order; 0: the timer fails
    const char* message;
  } cases[] = {
      {1, "startPLC CreateSemaphore debug_sem error: 1234\n"},
      {2, "startPLC CreateSemaphore debug_wait_sem error: 1234\n"},
      {3, "startPLC CreateSemaphore python_sem error: 1234\n"},
      {4, "startPLC CreateSemaphore python_wait_sem error: 1234\n"},
      {0, "CreateWaitableTimer failed (1234)\n"},
  };
  for (auto& c : cases) {
    // The table holds plain function pointers, so the lambdas cannot capture; what they need is
    // static and is set again for each case.
    static int calls, failing;
    static plc_sem* (*real_create)(unsigned);
    calls = 0;
    failing = c.failing_semaphore;
    real_create = os.saved.sem_create;
    // Fails only the chosen creation. With failing at 3, the first two calls return real
    // semaphores and the third returns null; with 0 no call matches, since calls is already 1 at
    // the first comparison.
    plc_os.sem_create = [](unsigned initial) { return ++calls == failing ? nullptr : real_create(initial); };
    if (c.failing_semaphore == 0) plc_os.timer_create = []() -> plc_timer* { return nullptr; };
    plc_os.last_error = failing_call_error;

    testing::internal::CaptureStdout();
    EXPECT_EQ(startPLC(0, nullptr), 1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    // The third creation fails after both debug semaphores exist, so the debug section can be
    // entered and left although startPLC returned 1.
    if (c.failing_semaphore == 3) {
      // What the failed start created stays open until the next start or stop.
      resumeDebug();
      EXPECT_EQ(TryEnterDebugSection(), 1);
      EXPECT_NE(LeaveDebugSection(), 0);
    }
    // Puts every real call back, so the retry shows that leftovers of the failed start do not get
    // in its way. No stopPLC comes in between.
    plc_os = os.saved;
    recording_app::reset();
    ASSERT_EQ(startPLC(0, nullptr), 0) << c.message;
    ASSERT_TRUE(wait_for_cycles(2));
    stopPLC();
  }
}

// Unlike a failed semaphore or timer, a failed thread creation does not show in the result of
// startPLC: it returns 0 and PLC_thread stays null. The 30 ms wait covers six ticks of 5 ms, and
// stopPLC returns 0 as there is no handle to close.
TEST_F(Lifecycle, ThreadCreationFailureRunsNoCycleAndStopsCleanly) {
  plc_os.thread_start = [](plc_thread_fn, void*) -> plc_thread* { return nullptr; };
  EXPECT_EQ(startPLC(0, nullptr), 0);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(cycles.load(), 0);
  EXPECT_EQ(PLC_thread, nullptr);
  EXPECT_EQ(stopPLC(), 0);
  plc_os = os.saved;
  ASSERT_EQ(startPLC(0, nullptr), 0);
  EXPECT_TRUE(wait_for_cycles(2));
}

TEST_F(Lifecycle, RefusedRealTimeClassIsReportedAndTheCycleRuns) {
  set_env("PLC_RT_PRIORITY", "10");
  plc_os.thread_set_realtime = [](int) { return 0; };
  // A granted hold prints nothing, so the refusal of the priority is the only line that can
  // appear.
  plc_os.cpu_latency_hold = [] { return 1; };
  plc_os.last_error = failing_call_error;
  testing::internal::CaptureStdout();
  ASSERT_EQ(startPLC(0, nullptr), 0);
  ASSERT_TRUE(wait_for_cycles(3));
  stopPLC();
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "PLC_RT_PRIORITY 10 refused by the OS (error 1234): the cycle runs at normal priority\n");
}

// In the normal class, also when the real-time class is refused, the cycle
// thread asks for a short slice; a refusal of that prints nothing.
TEST_F(Lifecycle, NormalClassCycleAsksForAShortSlice) {
  // The counters are atomic because the cycle thread may touch them while the test runs. The
  // granted flags are plain, as they change only between a stop and the next start.
  static std::atomic<int> asks;
  static std::atomic<bool> asked_on_the_starting_thread;
  static bool realtime_granted, slice_granted;
  static std::thread::id starter;
  plc_os.thread_set_realtime = [](int) { return realtime_granted ? 1 : 0; };
  plc_os.thread_set_short_slice = [](int64_t) {
    asks.fetch_add(1);
    // The slice has to apply to the cycle thread; asking from the thread that called startPLC
    // would change the host's thread instead.
    if (std::this_thread::get_id() == starter) asked_on_the_starting_thread = true;
    return slice_granted ? 1 : 0;
  };
  plc_os.cpu_latency_hold = [] { return 1; };
  plc_os.last_error = failing_call_error;
  // A granted real-time class needs no slice, hence 0 asks in the third row. In the last row the
  // class is refused, so the thread falls back to the normal class, asks once and prints the
  // refusal.
  struct {
    const char* priority;
    bool realtime_granted, slice_granted;
    int asks;
    const char* printed;
  } cases[] = {
      {"0", false, true, 1, ""},
      {"0", false, false, 1, ""},
      {"10", true, true, 0, ""},
      {"10", false, true, 1, "PLC_RT_PRIORITY 10 refused by the OS (error 1234): the cycle runs at normal priority\n"},
  };
  starter = std::this_thread::get_id();
  for (const auto& k : cases) {
    set_env("PLC_RT_PRIORITY", k.priority);
    realtime_granted = k.realtime_granted;
    slice_granted = k.slice_granted;
    asks = 0;
    asked_on_the_starting_thread = false;
    testing::internal::CaptureStdout();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_TRUE(wait_for_cycles(2));
    stopPLC();
    fflush(stdout);
    SCOPED_TRACE(std::string("PLC_RT_PRIORITY=") + k.priority + (k.realtime_granted ? ", granted" : "") +
                 (k.slice_granted ? ", slice granted" : ""));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), k.printed);
    EXPECT_EQ(asks.load(), k.asks);
    EXPECT_FALSE(asked_on_the_starting_thread.load());
    // Without this the next case would find the old count and its wait would return before the new
    // run had made a cycle.
    recording_app::reset();
  }
}

// A real-time cycle holds the CPUs out of idle states from start to stop,
// unless told to leave them; a refusal is one line and the PLC runs.
TEST_F(Lifecycle, RealTimeCycleHoldsTheCpuLatencyWhileThePlcRuns) {
  static std::atomic<int> holds, releases;
  static bool refuse;
  plc_os.thread_set_realtime = [](int) { return 1; };
  // Counts the request even when it refuses it, so the refused case expects one hold but no
  // release.
  plc_os.cpu_latency_hold = [] { return holds.fetch_add(1), refuse ? 0 : 1; };
  plc_os.cpu_latency_release = [] { releases.fetch_add(1); };
  plc_os.last_error = failing_call_error;
  // Of the settings tried, only "off" keeps a real-time cycle from asking for the hold; "0" asks
  // just as an unset variable does. At priority 0 nothing is held.
  struct {
    const char* priority;
    const char* latency;  // PLC_CPU_DMA_LATENCY, or null
    bool refused;
    int holds, releases;
    const char* printed;
  } cases[] = {
      {"10", nullptr, false, 1, 1, ""},
      {"10", "off", false, 0, 0, ""},
      {"10", "0", false, 1, 1, ""},
      {"0", nullptr, false, 0, 0, ""},
      {"10", nullptr, true, 1, 0,
       "PLC_RT_PRIORITY 10: the OS refused to keep the CPUs out of idle states (error 1234)\n"},
  };
  for (const auto& k : cases) {
    set_env("PLC_RT_PRIORITY", k.priority);
    set_env("PLC_CPU_DMA_LATENCY", k.latency);
    holds = releases = 0;
    refuse = k.refused;
    testing::internal::CaptureStdout();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_TRUE(wait_for_cycles(2));
    // Taken before stopPLC, to show that the hold is in place during the run and that its release
    // belongs to the stop.
    int held_while_running = holds.load(), released_while_running = releases.load();
    stopPLC();
    fflush(stdout);
    std::string printed = testing::internal::GetCapturedStdout();
    SCOPED_TRACE(std::string("PLC_RT_PRIORITY=") + k.priority +
                 " PLC_CPU_DMA_LATENCY=" + (k.latency ? k.latency : "unset") + (k.refused ? ", refused" : ""));
    EXPECT_EQ(held_while_running, k.holds);
    EXPECT_EQ(released_while_running, 0);
    EXPECT_EQ(releases.load(), k.releases);
    EXPECT_EQ(printed, k.printed);
  }
  // TearDown clears only PLC_RT_PRIORITY, so this variable would otherwise carry over into later
  // tests.
  set_env("PLC_CPU_DMA_LATENCY", nullptr);
}

}  // namespace
