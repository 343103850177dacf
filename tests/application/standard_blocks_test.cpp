// F_TRIG and TOF are private to the resource module; this test includes
// their definitions to get its own copies.
#include "standard_blocks.h"

#include <gtest/gtest.h>

#include <vector>

#include "app_test_support.h"

namespace {

// Q is compared after each execution, so a pulse that lasts too long fails just as a missing one
// does: in 1, 1, 0, 0 the first 0 gives Q = 1 and the second must give 0 again.
TEST(FTrig, PulsesOnceAfterEachFallingEdge) {
  struct sequence {
    std::vector<iec_bool> clk, q;
  };
  const sequence cases[] = {
      {{0}, {1}},  // CLK_WAS_LOW starts FALSE: a low first CLK counts as a fall
      {{1, 1, 0, 0}, {0, 0, 1, 0}},
      {{0, 1, 0, 1, 1, 0, 0}, {1, 0, 1, 0, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    // CLK_WAS_LOW carries over between executions, so each sequence needs its own freshly
    // initialised block.
    F_TRIG block{};
    F_TRIG_init__(&block, 0);
    for (size_t i = 0; i < c.clk.size(); ++i) {
      block.CLK.value = c.clk[i];
      F_TRIG_body__(&block);
      EXPECT_EQ(block.Q.value, c.q[i]) << "execution " << i;
    }
  }
}

TEST(FTrig, InitDeclaresOnlyTheMemoryRetained) {
  F_TRIG block{};
  // Flags and value are set before init so that what it writes differs from what it leaves alone:
  // Q goes back to 0, while its force and debug flags stay.
  block.Q.flags = VAR_FORCE_FLAG | VAR_DEBUG_FLAG;
  block.Q.value = 1;
  F_TRIG_init__(&block, 0);
  EXPECT_EQ(block.CLK_WAS_LOW.flags, VAR_RETAIN_FLAG);
  EXPECT_EQ(block.Q.flags, VAR_FORCE_FLAG | VAR_DEBUG_FLAG);
  EXPECT_EQ(block.Q.value, 0);
  EXPECT_EQ(block.EN.flags | block.ENO.flags | block.CLK.flags, 0);
  EXPECT_EQ(block.EN.value, 1);
  EXPECT_EQ(block.ENO.value, 1);
}

TEST(FTrig, ForcedEnFalseFreezesTheBlock) {
  F_TRIG block{};
  F_TRIG_init__(&block, 0);
  block.CLK.value = 1;
  F_TRIG_body__(&block);
  force<iec_bool>(block.EN, 0);
  block.CLK.value = 0;
  F_TRIG_body__(&block);
  EXPECT_EQ(block.ENO.value, 0);
  EXPECT_EQ(block.Q.value, 0);
  // The high CLK of the first execution left this at 0. Had the disabled execution updated it, the
  // fall would already be used up when EN returns.
  EXPECT_EQ(block.CLK_WAS_LOW.value, 0);
  // Enabled again, the fall it did not see is seen now.
  block.EN.flags = 0;
  block.EN.value = 1;
  F_TRIG_body__(&block);
  EXPECT_EQ(block.ENO.value, 1);
  EXPECT_EQ(block.Q.value, 1);
}

class Tof : public testing::Test {
 protected:
  // 500.995 s, 5 ms before a whole second: the first 20 ms step lands on 501.015 s, so the time
  // arithmetic has to carry from nanoseconds into seconds.
  static constexpr int64_t base_ns = 500LL * 1000000000 + 995000000;

  void SetUp() override { TOF_init__(&tof, 0); }

  // One execution at `ms` after the base with the given IN.
  void run_at(int64_t ms, iec_bool in) {
    set_current_time_ns(base_ns + ms * 1000000);
    tof.IN.value = in;
    TOF_body__(&tof);
  }

  static int64_t ms_of(iec_time t) { return int64_t{t.sec} * 1000 + t.nsec / 1000000; }

  TOF tof{};
};

TEST_F(Tof, ThreeSecondDelayAtTwentyMillisecondSteps) {
  tof.PT.value = {3, 0};
  const int k = 5;
  for (int i = 0; i < k; ++i) run_at(i * 20, 1);
  EXPECT_EQ(tof.Q.value, 1);
  // IN falls at execution 5, 100 ms after the base. PT is 3000 ms, or 150 steps of 20 ms, so Q is
  // last TRUE at execution 154 and drops at 155; execution 156 checks that it stays down.
  for (int i = k; i <= k + 151; ++i) {
    run_at(i * 20, 0);
    EXPECT_EQ(tof.Q.value, i < k + 150) << "execution " << i;
    if (i == k) {
      EXPECT_EQ(tof.PHASE.value, 1);
    } else if (i == k + 1) {
      EXPECT_EQ(ms_of(tof.ET.value), 20);
    } else if (i == k + 149) {
      EXPECT_EQ(ms_of(tof.ET.value), 2980);
    } else if (i >= k + 150) {
      EXPECT_TRUE(time_eq(tof.ET.value, {3, 0}));
      EXPECT_EQ(tof.PHASE.value, 2);
    }
  }
}

// One execution of a script: when, IN, and what must hold afterwards.
struct step {
  int64_t ms;
  iec_bool in;
  iec_bool q;
  // 0 with no delay running, 1 during the delay, 2 once it has elapsed.
  iec_sint phase;
  int64_t et_ms;
};

struct tof_script {
  const char* name;
  iec_time pt;
  std::vector<step> steps;
};

TEST_F(Tof, Scripts) {
  const tof_script scripts[] = {
      {"IN never TRUE: no edge, no delay", {1, 0}, {{0, 0, 0, 0, 0}, {20, 0, 0, 0, 0}, {2000, 0, 0, 0, 0}}},
      {"PT zero: Q for the execution of the fall only",
       {0, 0},
       {{0, 1, 1, 0, 0}, {20, 0, 1, 1, 0}, {40, 0, 0, 2, 0}, {60, 0, 0, 2, 0}}},
      {"IN rises during the delay: restart from its own fall",
       {1, 0},
       {{0, 1, 1, 0, 0},
        {20, 0, 1, 1, 0},
        {520, 0, 1, 1, 500},
        {540, 1, 1, 0, 0},
        {560, 0, 1, 1, 0},
        {1540, 0, 1, 1, 980},
        {1560, 0, 0, 2, 1000}}},
      {"end exactly at NOW counts as elapsed",
       {0, 500000000},
       {{0, 1, 1, 0, 0}, {20, 0, 1, 1, 0}, {520, 0, 0, 2, 500}}},
      {"elapsed stays elapsed until IN rises",
       {0, 40000000},
       {{0, 1, 1, 0, 0}, {20, 0, 1, 1, 0}, {60, 0, 0, 2, 40}, {5000, 0, 0, 2, 40}, {5020, 1, 1, 0, 0}}},
  };
  for (const auto& s : scripts) {
    // The framework calls SetUp once per test, not once per script. Each script starts again at 0
    // ms and must not inherit the phase or the IN memory of the one before.
    SetUp();
    tof.PT.value = s.pt;
    for (const step& st : s.steps) {
      run_at(st.ms, st.in);
      EXPECT_EQ(tof.Q.value, st.q) << s.name << " at " << st.ms << " ms";
      EXPECT_EQ(tof.PHASE.value, st.phase) << s.name << " at " << st.ms << " ms";
      EXPECT_EQ(ms_of(tof.ET.value), st.et_ms) << s.name << " at " << st.ms << " ms";
      EXPECT_EQ(tof.LAST_IN.value, st.in) << s.name << " at " << st.ms << " ms";
    }
  }
}

TEST_F(Tof, DisabledSkipsEverythingAndResumesAgainstTheCurrentTime) {
  tof.PT.value = {1, 0};
  run_at(0, 1);
  run_at(20, 0);
  force<iec_bool>(tof.EN, 0);
  run_at(500, 0);
  EXPECT_EQ(tof.ENO.value, 0);
  // NOW still holds the time of the fall, 501015 ms, although the clock has moved on: a disabled
  // block does not even take the time.
  EXPECT_EQ(ms_of(tof.NOW.value), ms_of(iec_time{500, 995000000}) + 20);
  EXPECT_EQ(ms_of(tof.ET.value), 0);
  run_at(2000, 0);
  EXPECT_EQ(tof.Q.value, 1);
  tof.EN.flags = 0;
  tof.EN.value = 1;
  // The delay ran out at 1020 ms while the block was disabled, so the first enabled execution
  // finds it elapsed at once.
  run_at(2020, 0);
  EXPECT_EQ(tof.ENO.value, 1);
  EXPECT_EQ(tof.Q.value, 0);
  EXPECT_EQ(tof.PHASE.value, 2);
}

TEST_F(Tof, PtReadAfreshMovesTheEndOfARunningDelay) {
  tof.PT.value = {1, 0};
  run_at(0, 1);
  run_at(20, 0);
  run_at(1000, 0);
  tof.PT.value = {0, 500000000};
  run_at(1020, 0);
  EXPECT_EQ(tof.Q.value, 0);
  // The old PT would also have ended the delay at 20 + 1000 = 1020 ms. ET at 500 instead of 1000
  // is what shows that the new PT was read.
  EXPECT_EQ(ms_of(tof.ET.value), 500);
}

TEST_F(Tof, ForcedOutputKeepsItsValueWhileTheStateMachineRuns) {
  tof.PT.value = {0, 100000000};
  force<iec_bool>(tof.Q, 1);
  run_at(0, 1);
  run_at(20, 0);
  run_at(200, 0);
  // PHASE and ET show that the 100 ms delay ran out; the force held back the write to Q.
  EXPECT_EQ(tof.PHASE.value, 2);
  EXPECT_EQ(tof.Q.value, 1);
  EXPECT_EQ(ms_of(tof.ET.value), 100);
}

TEST_F(Tof, ForcedNowHoldsTheDelay) {
  tof.PT.value = {0, 100000000};
  run_at(0, 1);
  run_at(20, 0);
  // Holding NOW at the time of the fall keeps the elapsed time at 0, however far the clock moves.
  force(tof.NOW, tof.NOW.value);
  run_at(1000, 0);
  EXPECT_EQ(tof.Q.value, 1);
  EXPECT_EQ(tof.PHASE.value, 1);
  EXPECT_EQ(ms_of(tof.ET.value), 0);
}

}  // namespace
