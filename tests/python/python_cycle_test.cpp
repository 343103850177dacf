// The bridge end to end: the real cycle thread runs two PYTHON_EVAL blocks of
// the test application while a host thread serves PythonIterator. The test
// raises the triggers through an atomic word that each cycle applies, and
// reads what each cycle saw from snapshots the cycle records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plc_clock.h"
#include "plc_main.h"
#include "plc_sync.h"
#include "py_ext.h"
#include "python_host.h"
#include "python_test_app.h"

namespace {

using namespace std::chrono_literals;

struct Snapshot {
  bool trigger[2];
  bool armed[2];
  bool done[2];
  std::string answer[2];
};

// The two texts differ so that an answer delivered to the wrong block shows up as "re:a" where
// "re:b" belongs.
const char* const scripts[2] = {"a", "b"};
// Bit i is the TRIGGER of app_eval[i]: 1 raises block 0 alone, 3 raises both in the same cycle.
std::atomic<uint32_t> trigger_bits{0};
// Guards snapshots, which the cycle thread appends to while the test thread scans it.
std::mutex snapshots_mu;
std::vector<Snapshot> snapshots;

// The length is kept in a uint8_t and the copy is not bounded here, so text must be under 256
// characters and fit body.
iec_string str(const char* text) {
  iec_string s{};
  s.len = static_cast<uint8_t>(strlen(text));
  memcpy(s.body, text, s.len);
  return s;
}

// Runs on the cycle thread through app_cycle. The trigger word is loaded once, so both blocks act
// on the same value even if the test changes it midway.
void drive(uint32_t tick) {
  uint32_t bits = trigger_bits.load();
  Snapshot seen;
  for (int i = 0; i < 2; ++i) {
    PYTHON_EVAL& block = app_eval[i];
    guarded_store(block.TRIGGER, static_cast<iec_bool>(bits >> i & 1));
    guarded_store(block.SCRIPT, str(scripts[i]));
    PYTHON_EVAL_body__(&block);
    // Copied after the body has run, so a snapshot pairs this cycle's trigger with the outputs it
    // led to.
    seen.trigger[i] = block.TRIGGER.value;
    seen.armed[i] = block.ARMED.value;
    seen.done[i] = block.DONE.value;
    seen.answer[i] = std::string(block.ANSWER.value.body, block.ANSWER.value.len);
  }
  // Taken only for the append, so a test reading snapshots never holds up the block bodies.
  std::lock_guard<std::mutex> lock(snapshots_mu);
  snapshots.push_back(seen);
}

// Evaluation spans a few cycles, as it may on a real host, while the cycles
// go on beside it.
std::optional<std::string> evaluate_slowly(const std::string& script) {
  std::this_thread::sleep_for(5ms);
  return PythonHost::echo(script);
}

// Each test gets a running PLC and a host serving it; the hook, trigger word and snapshots are
// globals, so SetUp resets them before the cycle thread starts.
class PythonCycle : public testing::Test {
 protected:
  void SetUp() override {
    app_cycle = drive;
    trigger_bits = 0;
    snapshots.clear();
    start();
  }

  void TearDown() override {
    // Stopping comes first because the host's loop ends only when PythonIterator returns null;
    // joining before that would wait on a thread still being served.
    stopPLC();
    host->join();
    app_cycle = nullptr;
  }

  void start() {
    ASSERT_EQ(startPLC(0, nullptr), 0);
    host = std::make_unique<PythonHost>(evaluate_slowly);
    host->start();
  }

  size_t cycles() {
    std::lock_guard<std::mutex> lock(snapshots_mu);
    return snapshots.size();
  }

  // Waits until a cycle after `from` satisfies `seen`; returns its index.
  std::optional<size_t> wait_cycle(const std::function<bool(const Snapshot&)>& seen, size_t from = 0,
                                   std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // next survives from one poll to the next, so each snapshot is tested once, and the lock is
    // dropped before sleeping so that cycles can append.
    for (size_t next = from;;) {
      {
        std::lock_guard<std::mutex> lock(snapshots_mu);
        for (; next < snapshots.size(); ++next)
          if (seen(snapshots[next])) return next;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(500us);
    }
  }

  // With 7 snapshots recorded and count 5, target is 12 and the wait ends once index 11 exists.
  void wait_cycles(size_t count) {
    size_t target = cycles() + count;
    ASSERT_TRUE(wait_cycle([](const Snapshot&) { return true; }, target - 1));
  }

  Snapshot snapshot(size_t index) {
    std::lock_guard<std::mutex> lock(snapshots_mu);
    return snapshots.at(index);
  }

  std::unique_ptr<PythonHost> host;
};

TEST_F(PythonCycle, RequestRoundTripWithDoneHeldWhileTriggerStaysTrue) {
  wait_cycles(2);
  trigger_bits = 1;
  auto done = wait_cycle([](const Snapshot& s) { return s.done[0]; });
  ASSERT_TRUE(done);
  EXPECT_EQ(snapshot(*done).answer[0], "re:a");
  wait_cycles(5);
  // cycles() is read anew on each pass, so cycles recorded during the loop are checked too.
  for (size_t i = *done; i < cycles(); ++i) EXPECT_TRUE(snapshot(i).done[0]) << "cycle " << i;
  // The trigger stayed true for many cycles, yet only its rising handed out a script.
  ASSERT_EQ(host->requests().size(), 1u);
  EXPECT_EQ(host->requests()[0].script, "a");
  EXPECT_EQ(host->requests()[0].block, &app_eval[0]);
}

TEST_F(PythonCycle, TwoBlocksRequestingInOneCycleEachGetTheirOwnAnswer) {
  wait_cycles(2);
  trigger_bits = 3;
  auto done = wait_cycle([](const Snapshot& s) { return s.done[0] && s.done[1]; });
  ASSERT_TRUE(done);
  Snapshot s = snapshot(*done);
  EXPECT_EQ(s.answer[0], "re:a");
  EXPECT_EQ(s.answer[1], "re:b");
  EXPECT_EQ(host->requests().size(), 2u);
}

TEST_F(PythonCycle, CyclesWhileTheHostHoldsTheLockExchangeNothingAndTheNextCatchesUp) {
  wait_cycles(2);
  // The test thread takes the lock in the host's place; the waits below pass only if cycles keep
  // running without it.
  ASSERT_EQ(LockPython(), 0);
  trigger_bits = 1;
  auto armed = wait_cycle([](const Snapshot& s) { return s.trigger[0]; });
  ASSERT_TRUE(armed);
  wait_cycles(5);
  for (size_t i = *armed; i < cycles(); ++i) {
    Snapshot s = snapshot(i);
    EXPECT_TRUE(s.armed[0]);
    EXPECT_FALSE(s.done[0]);
  }
  EXPECT_EQ(app_eval[0].REQ_STATE.value, REQ_IDLE);  // read under the lock
  EXPECT_TRUE(host->requests().empty());
  // Read before the unlock, so the search cannot skip the first cycle able to exchange data.
  size_t released_at = cycles();
  UnLockPython();

  auto done = wait_cycle([](const Snapshot& s) { return s.done[0]; }, released_at);
  ASSERT_TRUE(done);
  EXPECT_EQ(snapshot(*done).answer[0], "re:a");
}

// The wrappers count each semaphore call made through plc_os and forward it to the saved table.
std::atomic<int> sem_calls{0};
plc_os_calls saved_os;
int counted_take(plc_sem* sem) { return ++sem_calls, saved_os.sem_take(sem); }
int counted_try_take(plc_sem* sem) { return ++sem_calls, saved_os.sem_try_take(sem); }
int counted_release(plc_sem* sem) { return ++sem_calls, saved_os.sem_release(sem); }

TEST_F(PythonCycle, StopReleasesTheWaitingIteratorAndANewStartServesAgain) {
  trigger_bits = 1;
  ASSERT_TRUE(wait_cycle([](const Snapshot& s) { return s.done[0]; }));
  std::this_thread::sleep_for(20ms);  // the host waits for commands
  ASSERT_FALSE(host->ended());
  stopPLC();
  ASSERT_TRUE(host->wait_ended(5s));
  host->join();

  // Swapped only after the PLC has stopped and the host has joined, so the count covers just the
  // three late calls.
  saved_os = plc_os;
  plc_os.sem_take = counted_take;
  plc_os.sem_try_take = counted_try_take;
  plc_os.sem_release = counted_release;
  void* block = nullptr;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(PythonIterator("late answer", &block), nullptr);
  plc_os = saved_os;
  EXPECT_EQ(sem_calls, 0);
  EXPECT_EQ(block, nullptr);

  // Snapshots of the first run already show DONE, so the search must begin after them.
  size_t restarted_at = cycles();
  start();
  auto done = wait_cycle([](const Snapshot& s) { return s.done[0]; }, restarted_at);
  ASSERT_TRUE(done);
  EXPECT_EQ(snapshot(*done).answer[0], "re:a");
  // start() made a new host, so this counts the second run's request alone.
  EXPECT_EQ(host->requests().size(), 1u);
}

}  // namespace
