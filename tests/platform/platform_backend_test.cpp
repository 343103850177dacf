// The platform table's contract, as every backend must keep it: semaphores,
// the periodic timer, threads, critical sections, compare-exchange, clocks and
// files. Built for every target, so the Win32 backend under Wine and the
// POSIX backend answer the same questions.
//
// Time bounds are one-sided where the machine's load could only make a run
// slower: "took at least" bounds are tight, "returned soon" bounds generous.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "plc_platform.h"

namespace {

using std::chrono::milliseconds;

// Whole milliseconds, rounded down, so the difference of two readings can be off by up to 1 ms;
// the bounds below leave more room than that.
int64_t now_ms() { return plc_os.monotonic_ns() / 1000000; }

constexpr int64_t soon_ms = 2000;  // "at once", allowing for a loaded machine

// Runs `blocking` on a thread, runs `wake` once the thread has been blocked
// for a moment, and returns what `blocking` returned and how long after
// `wake` it came back.
template <typename Blocking, typename Wake>
std::pair<int, int64_t> wake_blocked(Blocking blocking, Wake wake) {
  // Zero stands for "not back yet"; the thread overwrites it only once `blocking` has returned.
  std::atomic<int64_t> returned_at{0};
  std::future<int> result = std::async(std::launch::async, [&] {
    int r = blocking();
    // Stored before the future becomes ready, so the value is in place when `result.get()`
    // returns.
    returned_at = now_ms();
    return r;
  });
  // Gives the thread time to get into the call. The check after it is an EXPECT, not an ASSERT, so
  // `wake` still runs on a failure and `get()` is not left waiting for a thread nobody wakes.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(returned_at.load(), 0) << "did not block";
  // Read before `wake`, so the delay includes the wake call itself and cannot come out too short.
  int64_t woken_at = now_ms();
  wake();
  int r = result.get();
  return {r, returned_at.load() - woken_at};
}

TEST(PlatformSemaphore, CountsToOneAndReleasesNeverAccumulate) {
  plc_sem* s = plc_os.sem_create(1);
  ASSERT_NE(s, nullptr);
  // The return conventions differ: release, close and try_take give 0 for failure, while take
  // gives 0 for success and -1 for failure.
  EXPECT_EQ(plc_os.sem_release(s), 0) << "already at the maximum";
  EXPECT_NE(plc_os.last_error(), 0);
  EXPECT_EQ(plc_os.sem_try_take(s), 1);
  EXPECT_EQ(plc_os.sem_try_take(s), 0);
  // The count goes 0 to 1 here, the second release is refused at 1, the take brings it back to 0,
  // and the last try finds nothing. Had the refused release been counted, that try would succeed.
  EXPECT_NE(plc_os.sem_release(s), 0);
  EXPECT_EQ(plc_os.sem_release(s), 0);
  EXPECT_EQ(plc_os.sem_take(s), 0);
  EXPECT_EQ(plc_os.sem_try_take(s), 0);
  EXPECT_NE(plc_os.sem_close(s), 0);

  plc_sem* empty = plc_os.sem_create(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(plc_os.sem_try_take(empty), 0);
  EXPECT_NE(plc_os.sem_close(empty), 0);
}

TEST(PlatformSemaphore, ReleaseFromAnotherThreadWakesTake) {
  plc_sem* s = plc_os.sem_create(0);
  ASSERT_NE(s, nullptr);
  // The count starts at 0, so the take can only end through the release made by the test thread.
  auto [r, delay] = wake_blocked([&] { return plc_os.sem_take(s); }, [&] { plc_os.sem_release(s); });
  EXPECT_EQ(r, 0);
  EXPECT_LT(delay, soon_ms);
  plc_os.sem_close(s);
}

TEST(PlatformSemaphore, ClosedHandleFailsEveryCall) {
  plc_sem* s = plc_os.sem_create(1);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(plc_os.sem_close(s), 0);
  EXPECT_EQ(plc_os.sem_try_take(s), 0);
  EXPECT_NE(plc_os.last_error(), 0);
  // The count was 1 at the close, so a take that still reached the semaphore would return 0
  // instead of -1.
  EXPECT_EQ(plc_os.sem_take(s), -1);
  EXPECT_EQ(plc_os.sem_release(s), 0);
  EXPECT_EQ(plc_os.sem_close(s), 0);
}

// A value that differs from a live handle in its tag, in bits above the 32 a
// handle uses, or in its index reaches no semaphore, however its other bits
// match the live one's.
TEST(PlatformSemaphore, ValuesThatOnlyResembleAHandleReachNoSemaphore) {
  plc_sem* full = plc_os.sem_create(1);
  plc_sem* empty = plc_os.sem_create(0);
  ASSERT_NE(full, nullptr);
  ASSERT_NE(empty, nullptr);
  // Each value is XORed into a live handle, so it flips bits rather than setting them: low bits
  // 00011 (3) become 11100 (28) under 0x1F and 10011 (19) under 0x10.
  std::vector<uintptr_t> changes = {uintptr_t{1} << 31, uintptr_t{1} << 30, 0x1F, 0x10};
  // With a 32-bit uintptr_t the cast would cut this to 0, and XOR with 0 gives back the live
  // handle itself, hence the size check.
  if (sizeof(uintptr_t) > 4) changes.push_back(static_cast<uintptr_t>(uint64_t{1} << 37));
  // Both counts are needed: a stray take shows on the full semaphore, a stray release on the empty
  // one, whose count has room for it.
  for (plc_sem* live : {full, empty}) {
    for (uintptr_t change : changes) {
      auto* forged = reinterpret_cast<plc_sem*>(reinterpret_cast<uintptr_t>(live) ^ change);
      EXPECT_EQ(plc_os.sem_try_take(forged), 0) << std::hex << change;
      EXPECT_EQ(plc_os.sem_release(forged), 0) << std::hex << change;
      EXPECT_EQ(plc_os.sem_take(forged), -1) << std::hex << change;
      EXPECT_EQ(plc_os.sem_close(forged), 0) << std::hex << change;
    }
  }
  // The counts must be as created, 1 and 0, after all the forged calls.
  EXPECT_EQ(plc_os.sem_try_take(full), 1);
  EXPECT_EQ(plc_os.sem_try_take(empty), 0);
  plc_os.sem_close(full);
  plc_os.sem_close(empty);
}

TEST(PlatformSemaphore, CloseFailsPendingTakeAtOnce) {
  plc_sem* s = plc_os.sem_create(0);
  ASSERT_NE(s, nullptr);
  // Unlike a release, the close must end the take with a failure, so the woken thread does not
  // believe it holds the semaphore.
  auto [r, delay] = wake_blocked([&] { return plc_os.sem_take(s); }, [&] { plc_os.sem_close(s); });
  EXPECT_EQ(r, -1);
  EXPECT_LT(delay, soon_ms);
}

// Waiting takers, trying takers and the holders' releases race on one
// semaphore: never two holders, no waiter left behind, the count back at 1.
TEST(PlatformSemaphore, RacingTakesAndReleasesKeepOneHolder) {
  plc_sem* s = plc_os.sem_create(1);
  ASSERT_NE(s, nullptr);
  std::atomic<int> holders{0}, overlaps{0};
  auto hold_and_release = [&] {
    // fetch_add returns the count before the addition, so anything but 0 means another thread is
    // inside at this moment.
    if (holders.fetch_add(1) != 0) overlaps++;
    // Must come before the release: the next taker may run at once and would otherwise still see
    // this holder and count a false overlap.
    holders.fetch_sub(1);
    plc_os.sem_release(s);
  };
  std::vector<std::thread> threads;
  // These three threads block in take, so their 3000 turns depend on releases waking them; the two
  // below may fail a try and simply go on.
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (plc_os.sem_take(s) == 0) hold_and_release();
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (plc_os.sem_try_take(s)) hold_and_release();
    });
  // The takes have no time limit, so a lost wake-up shows as a hang in this join, not as a failed
  // check.
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(plc_os.sem_try_take(s), 1);
  EXPECT_EQ(plc_os.sem_try_take(s), 0);
  plc_os.sem_close(s);
}

TEST(PlatformSemaphore, PoolRunsOutCleanlyAndRecovers) {
  // The cap of 1000 ends the loop even if creation never fails; the ASSERT then tells a pool that
  // ran out from a cap that was reached.
  std::vector<plc_sem*> held;
  plc_sem* s;
  while (held.size() < 1000 && (s = plc_os.sem_create(0)) != nullptr) held.push_back(s);
  ASSERT_LT(held.size(), 1000u);
  EXPECT_NE(plc_os.last_error(), 0);
  for (plc_sem* h : held) plc_os.sem_close(h);
  // One semaphore at a time, for three times as many rounds as the pool held: if closing did not
  // give slots back, creation would fail before the end.
  for (size_t round = 0; round < 3 * held.size(); ++round) {
    s = plc_os.sem_create(1);
    ASSERT_NE(s, nullptr) << "closed slots are not reused, round " << round;
    plc_os.sem_close(s);
  }
}

// The counter is atomic because several threads may be given the same one.
uint32_t record_arg(void* arg) {
  static_cast<std::atomic<int>*>(arg)->fetch_add(1);
  return 7;
}

// A closed thread's slot may stay taken until the thread has started, so a
// start right after may find the pool full for a moment.
plc_thread* start_soon(plc_thread_fn fn, void* arg) {
  // Retries a refused start every 5 ms for up to `soon_ms`, then returns null, which the callers
  // assert against.
  int64_t start = now_ms();
  plc_thread* t;
  while (!(t = plc_os.thread_start(fn, arg)) && now_ms() - start < soon_ms)
    std::this_thread::sleep_for(milliseconds(5));
  return t;
}

// Every slot of the pool is reused after `old` was closed: `old` then names
// a slot that a later object holds.
template <typename Create>
auto fill_pool_after_close(unsigned pool_size, Create create) {
  // Failed creations stay in the vector as null, so callers check every element before relying on
  // the pool being full.
  std::vector<decltype(create())> later;
  for (unsigned i = 0; i < pool_size; ++i) later.push_back(create());
  return later;
}

TEST(PlatformSemaphore, StaleHandleFailsOnItsReusedSlot) {
  plc_sem* old = plc_os.sem_create(1);
  ASSERT_NE(old, nullptr);
  plc_os.sem_close(old);
  auto later = fill_pool_after_close(PLC_SEM_POOL_SIZE, [] { return plc_os.sem_create(1); });
  for (plc_sem* s : later) ASSERT_NE(s, nullptr);
  EXPECT_EQ(plc_os.sem_try_take(old), 0);
  EXPECT_EQ(plc_os.sem_take(old), -1);
  EXPECT_EQ(plc_os.sem_close(old), 0);
  // Each later semaphore was created with count 1, so a stale take that got through would leave
  // one of them at 0.
  for (plc_sem* s : later) EXPECT_EQ(plc_os.sem_try_take(s), 1) << "a stale call reached a later semaphore";
  plc_os.sem_close(later[0]);
  // The newer handle goes stale in its turn once closed. The loop after this closes it a second
  // time, which merely fails.
  EXPECT_EQ(plc_os.sem_release(later[0]), 0);
  for (plc_sem* s : later) plc_os.sem_close(s);
}

TEST(PlatformTimer, StaleHandleFailsOnItsReusedSlot) {
  plc_timer* old = plc_os.timer_create();
  ASSERT_NE(old, nullptr);
  plc_os.timer_close(old);
  auto later = fill_pool_after_close(PLC_TIMER_POOL_SIZE, [] { return plc_os.timer_create(); });
  for (plc_timer* t : later) ASSERT_NE(t, nullptr);
  // The due time is in 100-ns units, the period in milliseconds.
  EXPECT_EQ(plc_os.timer_set(old, 0, 1), 0);
  // Kept for comparison: a stale handle and a null one must report the same error.
  int stale_error = plc_os.last_error();
  EXPECT_NE(stale_error, 0);
  EXPECT_EQ(plc_os.timer_set(nullptr, 0, 1), 0) << "never opened";
  EXPECT_EQ(plc_os.last_error(), stale_error);
  EXPECT_EQ(plc_os.timer_wait(old), -1);
  EXPECT_EQ(plc_os.timer_close(old), 0);
  for (plc_timer* t : later) EXPECT_NE(plc_os.timer_close(t), 0) << "a stale close reached a later timer";
}

TEST(PlatformThread, StaleHandleFailsOnItsReusedSlot) {
  std::atomic<int> ran{0};
  plc_thread* old = plc_os.thread_start(record_arg, &ran);
  ASSERT_NE(old, nullptr);
  plc_os.thread_join(old);
  plc_os.thread_close(old);
  std::vector<plc_thread*> later;
  // Filling the whole pool makes sure that one of the new threads sits in the slot `old` names.
  for (unsigned i = 0; i < PLC_THREAD_POOL_SIZE; ++i) later.push_back(start_soon(record_arg, &ran));
  for (plc_thread* t : later) ASSERT_NE(t, nullptr);
  EXPECT_EQ(plc_os.thread_join(old), 0);
  EXPECT_EQ(plc_os.thread_close(old), 0);
  for (plc_thread* t : later) {
    // The join also keeps `ran` alive long enough: it is a local that the threads write to.
    EXPECT_NE(plc_os.thread_join(t), 0) << "a stale call reached a later thread";
    plc_os.thread_close(t);
  }
}

// A due time beyond the clock's range never comes (it must not wrap round
// to "at once"); a period of 0 counts as 1 ms.
TEST(PlatformTimer, ExtremeSettingsHaveDefinedExpiries) {
  // Taken as 100-ns units, INT64_MAX / 100 still fits 64 bits as nanoseconds but overflows once
  // the current time is added; INT64_MAX overflows in the multiplication by 100 already.
  for (int64_t due : {INT64_MAX / 100, INT64_MAX}) {
    plc_timer* t = plc_os.timer_create();
    ASSERT_NE(t, nullptr);
    ASSERT_NE(plc_os.timer_set(t, due, 20), 0);
    // The timer must stay silent for the 100 ms before the close; a wrapped due time would end the
    // wait early with 0.
    auto [r, delay] = wake_blocked([&] { return plc_os.timer_wait(t); }, [&] { plc_os.timer_close(t); });
    EXPECT_EQ(r, -1) << "due " << due << " expired";
  }
  plc_timer* t = plc_os.timer_create();
  ASSERT_NE(t, nullptr);
  ASSERT_NE(plc_os.timer_set(t, 0, 0), 0);
  int64_t start = now_ms();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(plc_os.timer_wait(t), 0);
  EXPECT_LT(now_ms() - start, soon_ms);
  plc_os.timer_close(t);
}

TEST(PlatformTimer, ExpiresAtOnceForDueZeroOrLessThenFollowsThePeriod) {
  // In 100-ns units -10000 is 1 ms in the past.
  for (int64_t due : {int64_t{0}, int64_t{-10000}}) {
    plc_timer* t = plc_os.timer_create();
    ASSERT_NE(t, nullptr);
    int64_t start = now_ms();
    ASSERT_NE(plc_os.timer_set(t, due, 200), 0);
    EXPECT_EQ(plc_os.timer_wait(t), 0);
    EXPECT_LT(now_ms() - start, soon_ms) << "due " << due;
    int64_t first = now_ms();
    EXPECT_EQ(plc_os.timer_wait(t), 0);
    // The bound is below the 200 ms period because the period runs from the expiry, while `first`
    // is read only after the wait has returned, possibly late.
    EXPECT_GE(now_ms() - first, 150) << "due " << due;
    plc_os.timer_close(t);
  }
}

TEST(PlatformTimer, FirstExpiryComesAfterTheRelativeDelay) {
  plc_timer* t = plc_os.timer_create();
  ASSERT_NE(t, nullptr);
  int64_t start = now_ms();
  ASSERT_NE(plc_os.timer_set(t, 300 * 10000, 1000), 0);  // 300 ms in 100-ns units
  EXPECT_EQ(plc_os.timer_wait(t), 0);
  int64_t waited = now_ms() - start;
  // 20 ms short of the delay, as slack for the timer's and the clock's granularity.
  EXPECT_GE(waited, 280);
  EXPECT_LT(waited, 300 + soon_ms);
  plc_os.timer_close(t);
}

TEST(PlatformTimer, MissedExpiriesCollapseIntoOne) {
  plc_timer* t = plc_os.timer_create();
  ASSERT_NE(t, nullptr);
  ASSERT_NE(plc_os.timer_set(t, 0, 20), 0);
  std::this_thread::sleep_for(milliseconds(300));  // about 15 expiries pass
  int64_t start = now_ms();
  // The first wait takes the remembered expiry, the second ends somewhere within the current 20 ms
  // period, and the third and fourth last a period each. If all 15 expiries were kept, the four
  // waits would return at once.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(plc_os.timer_wait(t), 0);
  // One remembered expiry, then the grid: at least two further periods.
  EXPECT_GE(now_ms() - start, 2 * 20);
  plc_os.timer_close(t);
}

TEST(PlatformTimer, SetClearsARememberedExpiry) {
  plc_timer* t = plc_os.timer_create();
  ASSERT_NE(t, nullptr);
  ASSERT_NE(plc_os.timer_set(t, 0, 1000), 0);
  std::this_thread::sleep_for(milliseconds(50));  // the first expiry is remembered
  int64_t start = now_ms();
  // Sets the timer again, now 200 ms ahead. If the old expiry survived, the wait below would
  // return at once instead of after about 200 ms.
  ASSERT_NE(plc_os.timer_set(t, 200 * 10000, 1000), 0);
  EXPECT_EQ(plc_os.timer_wait(t), 0);
  EXPECT_GE(now_ms() - start, 180);
  plc_os.timer_close(t);
}

TEST(PlatformTimer, SetFromAnotherThreadGovernsAPendingWait) {
  plc_timer* t = plc_os.timer_create();
  ASSERT_NE(t, nullptr);
  ASSERT_NE(plc_os.timer_set(t, int64_t{60} * 1000 * 10000, 60000), 0);  // a minute ahead
  // The new due time is 10 ms ahead. A wait that had fixed its deadline on entry would sleep out
  // the original minute and miss the bound.
  auto [r, delay] = wake_blocked([&] { return plc_os.timer_wait(t); }, [&] { plc_os.timer_set(t, 10 * 10000, 1000); });
  EXPECT_EQ(r, 0);
  EXPECT_LT(delay, soon_ms);
  plc_os.timer_close(t);
}

TEST(PlatformTimer, CloseFailsPendingWaitAtOnceArmedOrNot) {
  // A timer that was never set has no expiry to wait for, yet its wait must block and be ended by
  // the close just the same.
  for (bool armed : {false, true}) {
    plc_timer* t = plc_os.timer_create();
    ASSERT_NE(t, nullptr);
    if (armed) plc_os.timer_set(t, int64_t{60} * 1000 * 10000, 60000);
    auto [r, delay] = wake_blocked([&] { return plc_os.timer_wait(t); }, [&] { plc_os.timer_close(t); });
    EXPECT_EQ(r, -1) << "armed " << armed;
    EXPECT_LT(delay, soon_ms) << "armed " << armed;
  }
}

TEST(PlatformTimer, ClosedHandleFailsEveryCall) {
  plc_timer* t = plc_os.timer_create();
  ASSERT_NE(t, nullptr);
  // Armed with due time 0 before the close, so an expiry may already be remembered; the wait below
  // must fail even so.
  ASSERT_NE(plc_os.timer_set(t, 0, 1), 0);
  ASSERT_NE(plc_os.timer_close(t), 0);
  EXPECT_EQ(plc_os.timer_set(t, 0, 1), 0);
  EXPECT_NE(plc_os.last_error(), 0);
  EXPECT_EQ(plc_os.timer_wait(t), -1);
  EXPECT_EQ(plc_os.timer_close(t), 0);
}

// Two timers of one process are two objects, whatever name the OS gives them.
TEST(PlatformTimer, TimersAreIndependent) {
  plc_timer* a = plc_os.timer_create();
  plc_timer* b = plc_os.timer_create();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  int64_t start = now_ms();
  ASSERT_NE(plc_os.timer_set(a, 0, 1000), 0);
  ASSERT_NE(plc_os.timer_set(b, 300 * 10000, 1000), 0);
  EXPECT_EQ(plc_os.timer_wait(a), 0);
  // 250 ms lies below b's 300 ms: had a taken over b's setting, its wait would end too late for
  // this bound.
  EXPECT_LT(now_ms() - start, 250) << "setting b reprogrammed a";
  EXPECT_EQ(plc_os.timer_wait(b), 0);
  EXPECT_GE(now_ms() - start, 280);
  plc_os.timer_close(a);
  plc_os.timer_close(b);
}

TEST(PlatformThread, RunningUntilItsProcedureReturns) {
  // Static because a lambda passed as a plain function pointer cannot capture. It therefore
  // outlives the test body, and the next line resets it in case the test is repeated in one
  // process.
  static std::atomic<bool> release{false};
  release = false;
  plc_thread* t = plc_os.thread_start(
      [](void*) -> uint32_t {
        while (!release) std::this_thread::sleep_for(milliseconds(1));
        return 0;
      },
      nullptr);
  ASSERT_NE(t, nullptr);
  // The thread cannot have finished here, since `release` is still false.
  EXPECT_NE(plc_os.thread_running(t), 0);
  release = true;
  int64_t start = now_ms();
  while (plc_os.thread_running(t) && now_ms() - start < soon_ms) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(plc_os.thread_running(t), 0) << "returned, not yet joined";
  plc_os.thread_join(t);
  plc_os.thread_close(t);
  EXPECT_EQ(plc_os.thread_running(t), 0) << "closed";
}

TEST(PlatformThread, RunsJoinsOnceAndCloses) {
  for (int round = 0; round < 10; ++round) {  // more rounds than pool slots
    // A fresh counter for each round; the join has to come before the round ends, as the thread
    // writes to it.
    std::atomic<int> ran{0};
    plc_thread* t = plc_os.thread_start(record_arg, &ran);
    ASSERT_NE(t, nullptr) << "round " << round;
    EXPECT_NE(plc_os.thread_join(t), 0);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(plc_os.thread_join(t), 0) << "second join";
    EXPECT_NE(plc_os.thread_close(t), 0);
    EXPECT_EQ(plc_os.thread_close(t), 0);
    EXPECT_EQ(plc_os.thread_join(t), 0) << "join after close";
  }
}

TEST(PlatformThread, CloseWithoutJoinLetsTheThreadFinish) {
  // Declared outside the loop, unlike in the test above, because the unjoined threads may run
  // after their round is over.
  std::atomic<int> ran{0};
  for (int round = 0; round < 10; ++round) {
    plc_thread* t = start_soon(record_arg, &ran);
    ASSERT_NE(t, nullptr) << "round " << round;
    EXPECT_NE(plc_os.thread_close(t), 0);
  }
  int64_t start = now_ms();
  while (ran.load() < 10 && now_ms() - start < soon_ms) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(ran.load(), 10);
}

// The request touches the slice only: a thread started at a raised nice
// value keeps it (writing back the default would be refused without the
// privilege to lower it, or lower it with that privilege).
TEST(PlatformThread, ShortSliceKeepsTheThreadsNiceValue) {
  // Runs on a thread of its own, so the changed nice value and slice end with it and do not affect
  // later tests.
  std::thread([] {
#ifndef _WIN32
    // On Linux the nice value belongs to the single thread, so it is addressed by thread id.
    // Raising it needs no privilege.
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 3), 0);
#endif
    EXPECT_NE(plc_os.thread_set_short_slice(100000), 0);
#ifndef _WIN32
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), 3);
#endif
  }).join();
}

TEST(PlatformCriticalSection, TryEnterFailsWhileAnotherThreadHoldsIt) {
  plc_cs cs;
  plc_os.cs_init(&cs);
  plc_os.cs_enter(&cs);
  // Tried from another thread because a Win32 critical section lets its owner enter again, so a
  // try from this thread would prove nothing.
  EXPECT_EQ(std::async(std::launch::async, [&] { return plc_os.cs_try_enter(&cs); }).get(), 0);
  plc_os.cs_leave(&cs);
  EXPECT_NE(std::async(std::launch::async,
                       [&] {
                         int entered = plc_os.cs_try_enter(&cs);
                         // The thread that entered must also leave, and before the section is
                         // deleted below.
                         if (entered) plc_os.cs_leave(&cs);
                         return entered;
                       })
                .get(),
            0);
  plc_os.cs_delete(&cs);
}

TEST(PlatformAtomic, CompareExchangeTakesExchangeBeforeComparand) {
  volatile int32_t word = 5;
  // The call returns the old value: the word is 5 and matches comparand 5, so 9 is stored. With
  // the two arguments swapped it would compare with 9 and leave 5 in place.
  EXPECT_EQ(plc_os.atomic_cas32(&word, 9, 5), 5);
  EXPECT_EQ(word, 9);
  // Now 9 is compared with 5, so nothing is stored and the unequal return value tells the caller
  // so.
  EXPECT_EQ(plc_os.atomic_cas32(&word, 1, 5), 9);
  EXPECT_EQ(word, 9);
}

TEST(PlatformClock, WallClockIsUnixTimeInMilliseconds) {
  plc_wall_time w;
  plc_os.wall_clock(&w);
  int64_t unix_now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The two clocks are read one after the other and cut to seconds, so they may differ slightly.
  EXPECT_LE(std::abs(unix_now - w.time), 2);
  EXPECT_LT(w.millitm, 1000);
}

TEST(PlatformClock, MonotonicClockCountsNanoseconds) {
  int64_t a = plc_os.monotonic_ns();
  std::this_thread::sleep_for(milliseconds(50));
  int64_t b = plc_os.monotonic_ns();
  // Checks the unit as well: a clock counting microseconds would advance by only about 50000 here.
  EXPECT_GE(b - a, 45000000);
  EXPECT_LT(b - a, 50000000 + soon_ms * 1000000);
}

// A missing file also reads as an empty string, so tests that care about existence check it
// separately.
std::string read_file(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is destroyed at the end of the statement, which closes the file, so the
// text can be read back at once.
void write_file(const char* name, const char* text) { std::ofstream(name, std::ios::binary) << text; }

TEST(PlatformFile, ReplaceOverwritesAnExistingTarget) {
  write_file("target", "old");
  write_file("source", "new");
  ASSERT_NE(plc_os.file_replace("source", "target"), 0) << "error " << plc_os.last_error();
  EXPECT_EQ(read_file("target"), "new");
  // The source must be gone: a replace moves the file and does not copy it.
  EXPECT_FALSE(std::ifstream("source").good());

  ASSERT_NE(plc_os.file_replace("target", "fresh"), 0) << "no existing target";
  EXPECT_EQ(read_file("fresh"), "new");

  EXPECT_EQ(plc_os.file_replace("missing", "fresh"), 0);
  EXPECT_NE(plc_os.last_error(), 0);
  // A failed replace must leave the old target whole.
  EXPECT_EQ(read_file("fresh"), "new");
}

TEST(PlatformFile, SyncFlushesTheStreamToTheFile) {
  std::FILE* f = std::fopen("synced", "wb+");
  ASSERT_NE(f, nullptr);
  std::fputs("durable", f);
  EXPECT_NE(plc_os.file_sync(f), 0) << "error " << plc_os.last_error();
  // Read while `f` is still open, so the text can only have arrived through file_sync and not
  // through fclose.
  EXPECT_EQ(read_file("synced"), "durable");
  std::fclose(f);
  EXPECT_NE(plc_os.dir_sync("."), 0);
}

TEST(PlatformFile, OpensTakeRegularFilesOnly) {
  std::filesystem::create_directory("a_directory");
  write_file("a_file", "content");
  EXPECT_EQ(plc_os.file_kind("a_directory"), PLC_FILE_DIRECTORY);
  EXPECT_EQ(plc_os.file_kind("a_file"), PLC_FILE_REGULAR);
  EXPECT_EQ(plc_os.file_kind("missing"), PLC_FILE_ABSENT);
  EXPECT_EQ(plc_os.file_open_read("a_directory"), nullptr);
  EXPECT_EQ(plc_os.file_open_write("a_directory"), nullptr);
  EXPECT_EQ(plc_os.file_open_read("missing"), nullptr);
  EXPECT_NE(plc_os.last_error(), 0);

  std::FILE* f = plc_os.file_open_read("a_file");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fgetc(f), 'c');
  EXPECT_NE(plc_os.file_close(f), 0);

  f = plc_os.file_open_write("a_file");
  ASSERT_NE(f, nullptr);
  // The stream is still open and unwritten, so it was the opening that emptied the file.
  EXPECT_EQ(read_file("a_file"), "") << "emptied";
  std::fputs("new", f);
  EXPECT_NE(plc_os.file_flush(f), 0);
  // Read before the close, which would flush too and hide a flush that did nothing.
  EXPECT_EQ(read_file("a_file"), "new");
  EXPECT_NE(plc_os.file_close(f), 0);

  f = plc_os.file_open_write("created");
  ASSERT_NE(f, nullptr);
  plc_os.file_close(f);
  EXPECT_NE(plc_os.file_remove("created"), 0);
  EXPECT_EQ(plc_os.file_kind("created"), PLC_FILE_ABSENT);
  // The second removal finds no file and must report failure.
  EXPECT_EQ(plc_os.file_remove("created"), 0);
}

#ifndef _WIN32
// A FIFO or a link to a device is refused at once, and never read or written.
TEST(PlatformFile, DevicesAndFifosAreRefusedWithoutBlocking) {
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // this test.
  ASSERT_EQ(mkfifo("a_fifo", 0600), 0);
  std::filesystem::create_symlink("/dev/zero", "to_zero");
  std::filesystem::create_symlink("/dev/null", "to_null");
  for (const char* name : {"a_fifo", "to_zero", "to_null"}) {
    EXPECT_EQ(plc_os.file_kind(name), PLC_FILE_OTHER) << name;
    EXPECT_EQ(plc_os.file_open_read(name), nullptr) << name;
    EXPECT_EQ(plc_os.file_open_write(name), nullptr) << name;
  }
  // Removal acts on the link itself, although file_kind above judged it by its target.
  EXPECT_NE(plc_os.file_remove("to_null"), 0);
  EXPECT_TRUE(std::filesystem::exists("/dev/null")) << "the link went, not its target";
}
#endif

}  // namespace
