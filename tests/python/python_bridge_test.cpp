// The blocks' handshake with a real host thread, cycle by cycle: the test
// thread plays the cycle (hooks and bodies called directly) and, after each
// cycle, waits until the host has done all it can and rests, either in its
// wait for commands with no wake-up left or parked at its gate. So every
// cycle finds the lock free unless the test holds it, and each step of the
// handshake lands in a known cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plc_clock.h"
#include "plc_main.h"
#include "plc_sync.h"
#include "py_ext.h"
#include "python_blocks.h"
#include "python_host.h"

namespace {

plc_os_calls saved_os;
std::atomic<int> wake_releases{0};
std::atomic<int> wake_takes{0};
std::atomic<bool> host_waiting{false};
std::atomic<int> last_python_try{-1};
std::atomic<int> sem_calls{0};

plc_sem* loaded(plc_sem*& var) { return std::atomic_ref<plc_sem*>(var).load(); }

int recording_take(plc_sem* sem) {
  ++sem_calls;
  if (sem != loaded(python_wait_sem)) return saved_os.sem_take(sem);
  host_waiting = true;
  int result = saved_os.sem_take(sem);
  host_waiting = false;
  if (result == 0) ++wake_takes;
  return result;
}

int recording_release(plc_sem* sem) {
  ++sem_calls;
  int result = saved_os.sem_release(sem);
  if (result && sem == loaded(python_wait_sem)) ++wake_releases;
  return result;
}

int recording_try_take(plc_sem* sem) {
  ++sem_calls;
  int result = saved_os.sem_try_take(sem);
  if (sem == loaded(python_sem)) last_python_try = result;
  return result;
}

iec_string str(const std::string& text) {
  iec_string s{};
  s.len = static_cast<uint8_t>(std::min<size_t>(text.size(), sizeof s.body));
  std::copy_n(text.data(), s.len, s.body);
  return s;
}

std::string text(const iec_string& s) { return std::string(s.body, s.len); }

class PythonBridge : public testing::Test {
 protected:
  void SetUp() override {
    saved_os = plc_os;
    plc_os.sem_take = recording_take;
    plc_os.sem_release = recording_release;
    plc_os.sem_try_take = recording_try_take;
    python_sem = plc_os.sem_create(1);
    python_wait_sem = plc_os.sem_create(0);
    wake_releases = 0;
    wake_takes = 0;
    __init_py_ext(0, nullptr);
    PYTHON_EVAL_init__(&a, 0);
    PYTHON_EVAL_init__(&b, 0);
    PYTHON_POLL_init__(&p, 0);
    PYTHON_GEAR_init__(&g, 0);
  }

  void TearDown() override {
    __cleanup_py_ext();
    if (host) host->join();
    plc_os.sem_close(python_wait_sem);
    plc_os.sem_close(python_sem);
    python_sem = nullptr;
    python_wait_sem = nullptr;
    plc_os = saved_os;
  }

  PythonHost& start_host() {
    host = std::make_unique<PythonHost>([this](const std::string& script) { return answer(script); });
    host->start();
    settle();
    return *host;
  }

  // The host rests: parked at its gate, or waiting for commands with every
  // wake-up given so far collected.
  void settle() {
    if (!host) return;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!host->parked() && !(host_waiting && wake_releases == wake_takes)) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "host did not come to rest";
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  // One cycle around `app`; true when the cycle held the Python lock (its
  // first block tried it).
  bool cycle(const std::function<void()>& app) {
    last_python_try = -1;
    __retrieve_py_ext();
    app();
    bool locked = last_python_try == 1;
    __publish_py_ext();
    settle();
    return locked;
  }

  bool eval_cycle(PYTHON_EVAL& block, bool trigger) {
    block.TRIGGER.value = trigger;
    return cycle([&] { PYTHON_EVAL_body__(&block); });
  }

  std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    for (const HandedOut& r : host->requests()) out.push_back(r.script);
    return out;
  }

  std::function<std::optional<std::string>(const std::string&)> answer = PythonHost::echo;
  std::unique_ptr<PythonHost> host;
  PYTHON_EVAL a{}, b{};
  PYTHON_POLL p{};
  PYTHON_GEAR g{};
};

TEST_F(PythonBridge, EvalSendsOneRequestPerRisingEdgeWithTheScriptOfTheEdge) {
  start_host().hold();
  a.SCRIPT.value = str("first");
  ASSERT_TRUE(eval_cycle(a, true));
  ASSERT_EQ(scripts(), std::vector<std::string>{"first"});
  EXPECT_EQ(host->requests()[0].block, &a);
  EXPECT_EQ(a.REQ_STATE.value, REQ_TAKEN);

  // Edges while the request is outstanding, the last one in the execution
  // that takes the answer over, are ignored.
  a.SCRIPT.value = str("second");
  for (bool trigger : {false, true, false, true, false}) eval_cycle(a, trigger);
  host->pass();
  settle();
  eval_cycle(a, true);
  EXPECT_TRUE(a.DONE.value);
  EXPECT_EQ(text(a.ANSWER.value), "re:first");
  EXPECT_EQ(a.REQ_STATE.value, REQ_IDLE);

  for (int i = 0; i < 3; ++i) {
    eval_cycle(a, true);
    EXPECT_TRUE(a.DONE.value) << "DONE holds while TRIGGER stays TRUE";
  }
  EXPECT_EQ(scripts().size(), 1u);

  eval_cycle(a, false);
  EXPECT_FALSE(a.DONE.value);
  eval_cycle(a, true);
  EXPECT_EQ(scripts(), (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(a.DONE.value);
}

TEST_F(PythonBridge, EvalDoneLastsOneExecutionWhenTriggerFellBeforeTheAnswer) {
  start_host();
  a.SCRIPT.value = str("x");
  eval_cycle(a, true);  // queued, answered before the next cycle
  std::vector<bool> done;
  for (int i = 0; i < 3; ++i) {
    eval_cycle(a, false);
    done.push_back(a.DONE.value);
  }
  EXPECT_EQ(done, (std::vector<bool>{true, false, false}));
}

TEST_F(PythonBridge, CycleWithoutTheLockOnlyArmsAndALaterCycleCatchesUp) {
  start_host();
  ASSERT_EQ(LockPython(), 0);  // the host inside PythonIterator
  a.SCRIPT.value = str("early");
  EXPECT_FALSE(eval_cycle(a, true));
  EXPECT_TRUE(a.ARMED.value);
  EXPECT_EQ(a.REQ_STATE.value, REQ_IDLE);
  a.SCRIPT.value = str("late");
  EXPECT_FALSE(eval_cycle(a, true));
  EXPECT_EQ(wake_releases, 0) << "no wake-up without the lock";
  UnLockPython();

  EXPECT_TRUE(eval_cycle(a, true));
  EXPECT_EQ(scripts(), std::vector<std::string>{"early"});

  // An answer waiting while the lock is taken is taken over by the next
  // cycle that holds it.
  ASSERT_EQ(LockPython(), 0);
  EXPECT_EQ(a.REQ_STATE.value, REQ_REPLIED);
  eval_cycle(a, true);
  EXPECT_FALSE(a.DONE.value);
  UnLockPython();
  eval_cycle(a, true);
  EXPECT_TRUE(a.DONE.value);
  EXPECT_EQ(text(a.ANSWER.value), "re:early");
}

TEST_F(PythonBridge, PollRequestsBackToBackWithTheScriptOfTheExecutionAfterQueueing) {
  start_host().hold();
  auto poll = [&](const char* script, bool trigger) {
    p.SCRIPT.value = str(script);
    p.TRIGGER.value = trigger;
    cycle([&] { PYTHON_POLL_body__(&p); });
    return static_cast<bool>(p.DONE.value);
  };
  poll("p1", true);                // queued at once
  EXPECT_FALSE(poll("p2", true));  // armed with p2, p1 still evaluated
  EXPECT_FALSE(poll("p3", true));
  host->pass();
  settle();
  EXPECT_TRUE(poll("p4", true));  // takes p1's answer, queues p2
  EXPECT_EQ(text(p.ANSWER.value), "re:p1");
  EXPECT_EQ(scripts(), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_FALSE(poll("p5", true)) << "DONE lasts one execution";

  // TRIGGER falls: what is queued or armed (p5) still completes, nothing
  // new is armed.
  host->open();
  settle();
  EXPECT_TRUE(poll("p6", false));
  EXPECT_EQ(text(p.ANSWER.value), "re:p2");
  EXPECT_TRUE(poll("p7", false));
  EXPECT_EQ(text(p.ANSWER.value), "re:p5");
  EXPECT_FALSE(poll("p8", false));
  EXPECT_FALSE(poll("p9", false));
  EXPECT_EQ(scripts(), (std::vector<std::string>{"p1", "p2", "p5"}));

  // With a prompt host, one request per execution.
  std::vector<bool> done;
  for (const char* script : {"q1", "q2", "q3", "q4"}) done.push_back(poll(script, true));
  EXPECT_EQ(done, (std::vector<bool>{false, true, true, true}));
  EXPECT_EQ(scripts(), (std::vector<std::string>{"p1", "p2", "p5", "q1", "q2", "q3", "q4"}));
  EXPECT_EQ(text(p.ANSWER.value), "re:q3");
}

// Executions outside a cycle: the gear's evaluator only arms, which is all
// the pulse pattern needs. 'T': TRIGGER TRUE, 'f': FALSE, '-': EN FALSE.
TEST(PythonGear, FiresOnEveryPeriodBoundaryOfEnabledExecutions) {
  struct Case {
    iec_uint period;
    std::string executions;
    std::string fires;
  } cases[] = {
      {3, "TTTTTTTTT", "..F..F..F"},
      {1, "TTfT", "FF.F"},
      {3, "fffTTT", ".....F"},  // counting runs while TRIGGER is FALSE
      {3, "TT-T", "...F"},      // and stands still while EN is FALSE
  };
  for (const Case& c : cases) {
    PYTHON_GEAR gear{};
    PYTHON_GEAR_init__(&gear, 0);
    gear.PERIOD.value = c.period;
    std::string fires;
    for (char e : c.executions) {
      gear.EN.value = e != '-';
      gear.TRIGGER.value = e == 'T';
      PYTHON_GEAR_body__(&gear);
      fires += gear.EVALUATOR.TRIGGER.value ? 'F' : '.';
    }
    EXPECT_EQ(fires, c.fires) << "PERIOD " << c.period << ", " << c.executions;
  }
}

TEST(PythonGear, PeriodZeroFiresEvery65536Executions) {
  PYTHON_GEAR gear{};
  PYTHON_GEAR_init__(&gear, 0);
  gear.TRIGGER.value = 1;
  std::vector<uint32_t> fired;
  for (uint32_t n = 1; n <= 3 * 65536; ++n) {
    PYTHON_GEAR_body__(&gear);
    if (gear.EVALUATOR.TRIGGER.value) fired.push_back(n);
  }
  EXPECT_EQ(fired, (std::vector<uint32_t>{65536, 2 * 65536, 3 * 65536}));
}

TEST_F(PythonBridge, GearPulseWhileARequestIsOutstandingMakesNoRequest) {
  start_host().hold();
  g.PERIOD.value = 3;
  g.TRIGGER.value = 1;
  g.SCRIPT.value = str("gear");
  auto gear_cycle = [&] { cycle([&] { PYTHON_GEAR_body__(&g); }); };
  for (int i = 0; i < 9; ++i) gear_cycle();  // pulses at 3, 6 and 9
  EXPECT_EQ(scripts().size(), 1u);
  host->open();
  settle();
  gear_cycle();  // 10: the answer is taken over
  EXPECT_TRUE(g.DONE.value);
  EXPECT_EQ(text(g.ANSWER.value), "re:gear");
  gear_cycle();
  gear_cycle();  // 12: the next pulse is a new request
  EXPECT_EQ(scripts().size(), 2u);
}

TEST_F(PythonBridge, AnswersAreCutTo126CharactersAndNullOrEmptyGiveAnEmptyAnswer) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    std::string expected;
  } cases[] = {
      {"126 characters", std::string(126, 'w'), std::string(126, 'w')},
      {"200 characters", std::string(120, 'x') + std::string(80, 'y'), std::string(120, 'x') + "yyyyyy"},
      {"empty", std::string(), ""},
      {"null", std::nullopt, ""},
  };
  start_host();
  for (const Case& c : cases) {
    answer = [&](const std::string&) { return c.answer; };
    a.ANSWER.value = str("stale");
    a.SCRIPT.value = str("q");
    eval_cycle(a, true);
    eval_cycle(a, false);
    EXPECT_TRUE(a.DONE.value) << c.name;
    EXPECT_EQ(text(a.ANSWER.value), c.expected) << c.name;
  }
}

TEST_F(PythonBridge, FullLengthScriptIsHandedOutWholeAndTheFlagByteKeptIntact) {
  start_host();
  std::string script;
  for (int i = 0; i < 126; ++i) script += static_cast<char>('!' + i % 90);
  a.SCRIPT.value = str(script);
  flags_or(a.TRANSFER_BUF.flags, VAR_DEBUG_FLAG);
  eval_cycle(a, true);
  ASSERT_EQ(scripts(), std::vector<std::string>{script});
  EXPECT_EQ(flags_load(a.TRANSFER_BUF.flags), VAR_DEBUG_FLAG);
  eval_cycle(a, true);
  EXPECT_EQ(text(a.ANSWER.value), ("re:" + script).substr(0, 126));
}

TEST_F(PythonBridge, TwoBlocksRequestingInOneCycleEachGetTheirOwnAnswer) {
  start_host();
  a.SCRIPT.value = str("from a");
  a.TRIGGER.value = 1;
  p.SCRIPT.value = str("from p");
  p.TRIGGER.value = 1;
  auto both = [&] {
    PYTHON_EVAL_body__(&a);
    PYTHON_POLL_body__(&p);
  };
  cycle(both);
  std::vector<HandedOut> requests = host->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].block, &a);
  EXPECT_EQ(requests[1].block, &p);
  p.TRIGGER.value = 0;
  cycle(both);
  EXPECT_TRUE(a.DONE.value);
  EXPECT_TRUE(p.DONE.value);
  EXPECT_EQ(text(a.ANSWER.value), "re:from a");
  EXPECT_EQ(text(p.ANSWER.value), "re:from p");
}

// The lock is the first block's to try: a cycle without a block touches no
// semaphore, one with two blocks tries it once, and a block run outside a
// cycle only arms.
TEST_F(PythonBridge, OnlyACycleThatRunsABlockTakesTheLockAndOnlyOnce) {
  int before = sem_calls;
  EXPECT_FALSE(cycle([] {}));
  EXPECT_EQ(sem_calls, before) << "no block, no semaphore";

  a.SCRIPT.value = str("a");
  a.TRIGGER.value = 1;
  b.SCRIPT.value = str("b");
  b.TRIGGER.value = 1;
  EXPECT_TRUE(cycle([&] {
    PYTHON_EVAL_body__(&a);
    PYTHON_EVAL_body__(&b);
  }));
  EXPECT_EQ(sem_calls, before + 3) << "one try, one wake-up, one release";
  EXPECT_EQ(b.REQ_STATE.value, REQ_QUEUED);

  before = sem_calls;
  p.SCRIPT.value = str("p");
  p.TRIGGER.value = 1;
  PYTHON_POLL_body__(&p);
  EXPECT_EQ(sem_calls, before);
  EXPECT_TRUE(p.ARMED.value);
  EXPECT_EQ(p.REQ_STATE.value, REQ_IDLE);
}

TEST_F(PythonBridge, BlockFindingTheTableFullWaitsAndLosesNothing) {
  start_host();
  std::vector<PYTHON_EVAL> blocks(PY_EVAL_SLOTS + 1);
  for (size_t i = 0; i < blocks.size(); ++i) {
    PYTHON_EVAL_init__(&blocks[i], 0);
    blocks[i].SCRIPT.value = str("s" + std::to_string(i));
    blocks[i].TRIGGER.value = 1;
  }
  auto all = [&] {
    for (PYTHON_EVAL& block : blocks) PYTHON_EVAL_body__(&block);
  };
  cycle(all);
  EXPECT_EQ(scripts().size(), size_t{PY_EVAL_SLOTS});
  EXPECT_TRUE(blocks.back().ARMED.value);
  EXPECT_EQ(blocks.back().REQ_STATE.value, REQ_IDLE);
  cycle(all);
  cycle(all);
  ASSERT_EQ(scripts().size(), blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_TRUE(blocks[i].DONE.value) << i;
    EXPECT_EQ(text(blocks[i].ANSWER.value), "re:s" + std::to_string(i));
  }
}

// A block that leaves the handshake while queued, by a new init or a forced
// REQ_STATE, leaves table entries behind: later requests are served all the
// same, and so is the block once it queues again.
class PythonBridgeLeftEntries : public PythonBridge {
 protected:
  void expect_both_served_after(const std::function<void()>& leave) {
    a.SCRIPT.value = str("a");
    b.SCRIPT.value = str("b");
    leave();
    a.SCRIPT.value = str("a");  // an init empties it
    start_host();
    eval_cycle(b, true);
    eval_cycle(b, true);
    EXPECT_TRUE(b.DONE.value);
    EXPECT_EQ(text(b.ANSWER.value), "re:b");
    eval_cycle(a, false);
    eval_cycle(a, true);
    eval_cycle(a, true);
    EXPECT_TRUE(a.DONE.value);
    EXPECT_EQ(text(a.ANSWER.value), "re:a");
  }
};

TEST_F(PythonBridgeLeftEntries, BlockInitialisedAgainWhileQueued) {
  expect_both_served_after([&] {
    eval_cycle(a, true);
    PYTHON_EVAL_init__(&a, 0);
  });
}

TEST_F(PythonBridgeLeftEntries, RequestStateForcedIdleWhileQueued) {
  expect_both_served_after([&] {
    flags_or(a.REQ_STATE.flags, VAR_FORCE_FLAG);
    a.REQ_STATE.value = REQ_IDLE;
    for (int i = 0; i < PY_EVAL_SLOTS + 2; ++i) eval_cycle(a, i % 2 == 0);  // fills the table with a
    a.REQ_STATE.flags = 0;
  });
}

TEST_F(PythonBridge, IteratorHandsOutAWaitingRequestAtOnceAndIgnoresAStaleAnswer) {
  a.SCRIPT.value = str("queued early");
  eval_cycle(a, true);  // no host yet; the wake-up stays pending
  void* block = nullptr;
  char* script = PythonIterator("stale answer", &block);
  ASSERT_NE(script, nullptr);
  EXPECT_STREQ(script, "queued early");
  EXPECT_EQ(block, &a);

  // The host answers it (null, as nothing was evaluated in this thread),
  // collects the pending wake-up, finds nothing and waits again.
  start_host();
  EXPECT_EQ(wake_takes, 1);
  EXPECT_TRUE(host->requests().empty());
  eval_cycle(a, true);
  EXPECT_TRUE(a.DONE.value);
  EXPECT_EQ(text(a.ANSWER.value), "");

  // A wake-up with nothing queued does not make the iterator return.
  UnBlockPythonCommands();
  settle();
  EXPECT_EQ(wake_takes, 2);
  EXPECT_TRUE(host->requests().empty());
}

TEST_F(PythonBridge, ForcedCellsKeepTheirValues) {
  start_host();
  answer = [](const std::string&) { return std::string("ab"); };
  a.TRANSFER_BUF.value = str("hello");
  flags_or(a.TRANSFER_BUF.flags, VAR_FORCE_FLAG);
  a.SCRIPT.value = str("ignored");
  eval_cycle(a, true);
  EXPECT_EQ(scripts(), std::vector<std::string>{"hello"});
  eval_cycle(a, true);
  // The answer's characters fill the forced length, zero-padded.
  EXPECT_EQ(text(a.ANSWER.value), std::string("ab\0\0\0", 5));

  flags_or(b.ANSWER.flags, VAR_FORCE_FLAG);
  b.ANSWER.value = str("forced");
  eval_cycle(b, true);
  eval_cycle(b, true);
  EXPECT_TRUE(b.DONE.value);
  EXPECT_EQ(text(b.ANSWER.value), "forced");
}

TEST_F(PythonBridge, StopEndsTheIteratorAndLaterCallsReturnNullAtOnce) {
  start_host();
  __cleanup_py_ext();
  ASSERT_TRUE(host->wait_ended());
  int calls_before = sem_calls;
  void* block = &a;
  EXPECT_EQ(PythonIterator("late", &block), nullptr);
  EXPECT_EQ(block, &a);
  EXPECT_EQ(sem_calls, calls_before) << "no semaphore touched";

  // A new start clears the bridge and the iterator serves again.
  __init_py_ext(0, nullptr);
  PYTHON_EVAL_init__(&a, 0);
  start_host();
  a.SCRIPT.value = str("again");
  eval_cycle(a, true);
  eval_cycle(a, true);
  EXPECT_EQ(text(a.ANSWER.value), "re:again");
}

}  // namespace
