// The debug section, trace hand-over, Python lock and wake-up, and the
// compare-exchange operations, between the test thread (as host) and the
// semaphores a real start created. The test application's tick is an hour,
// so no cycle interferes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "plc_clock.h"
#include "plc_main.h"
#include "plc_sync.h"

using namespace std::chrono_literals;

namespace {

class Sync : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(startPLC(0, nullptr), 0); }
  void TearDown() override { stopPLC(); }
};

// Runs the call on its own thread and reports whether it is still waiting after 50 ms. The future
// goes to the caller because the destructor of a std::async future waits for the call: a local one
// would hang here, before the test could release it. The caller must unblock the call before
// pending is destroyed or assigned again.
template <typename F>
bool blocks(F&& call, std::future<void>* pending) {
  *pending = std::async(std::launch::async, std::forward<F>(call));
  return pending->wait_for(50ms) == std::future_status::timeout;
}

TEST_F(Sync, DebugSectionFollowsTracingSwitch) {
  suspendDebug(1);
  EXPECT_EQ(__DEBUG, 0);
  EXPECT_EQ(TryEnterDebugSection(), 0) << "tracing off";
  EXPECT_EQ(TryEnterDebugSection(), 0) << "and the section was given back";

  // suspendDebug(1) switched tracing off and gave the section back, so there is nothing to release
  // and the call returns 0. It still switches tracing on, which the next entry needs.
  EXPECT_EQ(resumeDebug(), 0) << "release fails: the section is free";
  EXPECT_EQ(__DEBUG, 1);
  EXPECT_EQ(TryEnterDebugSection(), 1);
  EXPECT_EQ(TryEnterDebugSection(), 0) << "held until left";
  EXPECT_NE(LeaveDebugSection(), 0);

  // With 0 the host keeps the section, so the cycle's attempts fail until resumeDebug releases it,
  // this time with a nonzero result.
  EXPECT_EQ(suspendDebug(0), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(TryEnterDebugSection(), 0) << "host holds the section";
  EXPECT_NE(resumeDebug(), 0);
  EXPECT_EQ(TryEnterDebugSection(), 1);
  EXPECT_NE(LeaveDebugSection(), 0);
}

TEST_F(Sync, SuspendWaitsWhileTheCycleHoldsTheSection) {
  // Tracing must be on first, or TryEnterDebugSection would refuse even a free section.
  resumeDebug();
  ASSERT_EQ(TryEnterDebugSection(), 1);
  std::future<void> pending;
  EXPECT_TRUE(blocks([] { suspendDebug(0); }, &pending));
  LeaveDebugSection();
  EXPECT_EQ(pending.wait_for(1s), std::future_status::ready);
  // The pending suspendDebug took the section when it was left, so it is given back here.
  resumeDebug();
}

// Two hand-overs before a wait leave a single count. The one wait that succeeds returns the tick
// as it is then, 8 and not 7, and the next wait blocks until another hand-over.
TEST_F(Sync, HandOversMergeAndCarryTheLatestTick) {
  __tick = 7;
  EXPECT_NE(InitiateDebugTransfer(), 0);
  __tick = 8;
  EXPECT_EQ(InitiateDebugTransfer(), 0) << "count already at its maximum";
  uint32_t tick = 0;
  EXPECT_EQ(WaitDebugData(&tick), 0);
  EXPECT_EQ(tick, 8u);

  std::future<void> pending;
  EXPECT_TRUE(blocks(
      [] {
        uint32_t t;
        WaitDebugData(&t);
      },
      &pending));
  InitiateDebugTransfer();
  EXPECT_EQ(pending.wait_for(1s), std::future_status::ready);
}

TEST_F(Sync, PythonLockAndWakeUp) {
  ASSERT_EQ(LockPython(), 0);
  EXPECT_EQ(TryLockPython(), 0) << "host holds the lock";
  EXPECT_NE(UnLockPython(), 0);
  EXPECT_EQ(UnLockPython(), 0) << "already free";

  ASSERT_EQ(TryLockPython(), 1);  // as the cycle
  std::future<void> pending;
  EXPECT_TRUE(blocks([] { EXPECT_EQ(LockPython(), 0); }, &pending));
  UnLockPython();
  EXPECT_EQ(pending.wait_for(1s), std::future_status::ready);
  // Releases the lock that the helper thread took: it is a semaphore and has no owning thread.
  UnLockPython();

  EXPECT_NE(UnBlockPythonCommands(), 0);
  EXPECT_EQ(UnBlockPythonCommands(), 0) << "wake-ups do not accumulate";
  EXPECT_EQ(WaitPythonCommands(), 0);
  // Assigning to pending again does not block, as the earlier call has already finished.
  EXPECT_TRUE(blocks([] { EXPECT_EQ(WaitPythonCommands(), 0); }, &pending));
  UnBlockPythonCommands();
  EXPECT_EQ(pending.wait_for(1s), std::future_status::ready);
}

TEST(SyncStopped, EverythingFailsWithoutSemaphores) {
  stopPLC();
  for (int round = 0; round < 2; ++round) {  // never started, then started and stopped
    // Set in each round because the start and stop below run a last cycle, which moves the tick
    // on.
    __tick = 41;
    InitiateDebugTransfer();
    uint32_t tick = 0;
    EXPECT_EQ(WaitDebugData(&tick), 1);
    EXPECT_EQ(tick, 41u) << "written although the wait failed";
    EXPECT_EQ(TryEnterDebugSection(), 0);
    EXPECT_EQ(LeaveDebugSection(), 0);
    EXPECT_EQ(TryLockPython(), 0);
    EXPECT_EQ(LockPython(), -1);
    EXPECT_EQ(UnLockPython(), 0);
    EXPECT_EQ(WaitPythonCommands(), -1);
    EXPECT_EQ(UnBlockPythonCommands(), 0);
    EXPECT_EQ(suspendDebug(1), 0);
    EXPECT_EQ(resumeDebug(), 0);
    ASSERT_EQ(startPLC(0, nullptr), 0);
    stopPLC();
  }
}

// The result is the value found, whether or not the exchange took place. In the second row 1 is
// found where 0 was expected, so 1 is returned and the word stays as it was.
TEST(Atomics, CompareExchange) {
  struct {
    int32_t stored, expected, desired, returned, after;
  } cases[] = {
      {0, 0, 1, 0, 1},
      {1, 0, 1, 1, 1},
      {1, 1, 0, 1, 0},
      {-5, -5, 7, -5, 7},
  };
  for (auto& c : cases) {
    int32_t word = c.stored;
    EXPECT_EQ(AtomicCompareExchange(&word, c.expected, c.desired), c.returned);
    EXPECT_EQ(word, c.after);
  }
}

TEST(Atomics, CompareExchange64ComparesAllBits) {
  // Both lower halves are 5 and only the upper ones differ, 1 against 2, so a comparison of 32
  // bits would exchange where it must not.
  alignas(8) int64_t word = 0x0000000100000005;
  EXPECT_EQ(AtomicCompareExchange64(&word, 0x0000000200000005, 9), 0x0000000100000005) << "upper half differs";
  EXPECT_EQ(word, 0x0000000100000005);
  EXPECT_EQ(AtomicCompareExchange64(&word, 0x0000000100000005, -1), 0x0000000100000005);
  EXPECT_EQ(word, -1);

  alignas(8) unsigned char raw[16] = {};
  // Four bytes into an 8-aligned buffer, the word is not on an 8-byte boundary. The second
  // exchange finds 42, which shows that the first one stored all of it.
  int64_t* misaligned = reinterpret_cast<int64_t*>(raw + 4);
  EXPECT_EQ(AtomicCompareExchange64(misaligned, 0, 42), 0);
  EXPECT_EQ(AtomicCompareExchange64(misaligned, 0, 43), 42);
}

// Every step adds 1 to both halves of the word. Three threads of 20000 steps must leave 60000 in
// each; a lost update or one that reached only one half would show in the sum.
TEST(Atomics, CompareExchange64IsAtomicUnderContention) {
  alignas(8) int64_t counter = 0;
  auto bump = [&] {
    for (int i = 0; i < 20000; ++i) {
      int64_t seen;
      // Reads the word atomically as other threads are changing it. If one of them gets in before
      // the exchange, the result differs from seen and the step is tried again with a fresh value.
      do seen = std::atomic_ref<int64_t>(counter).load();
      while (AtomicCompareExchange64(&counter, seen, seen + (int64_t{1} << 32) + 1) != seen);
    }
  };
  std::thread a(bump), b(bump), c(bump);
  a.join(), b.join(), c.join();
  EXPECT_EQ(counter, 60000 * ((int64_t{1} << 32) + 1));
}

}  // namespace
