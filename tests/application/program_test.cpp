/*
 * Runs the whole program cycle by cycle and compares its three output words with expected_words.
 * The tests start from the zeroed and freshly initialised instance of ProgramCycles, may force
 * variables or move the base time, and then step with run_cycle, which sets __CURRENT_TIME before
 * config_run__. The wall clock test goes through PLC_timer_notify instead. Forced and preset
 * variables show how the sequence depends on the branch choice, the timers and the edge memories.
 */
#include <gtest/gtest.h>

#include "app_test_support.h"
#include "expected_sequence.h"
#include "os_override.h"

namespace {

class Program : public ProgramCycles {
 protected:
  words current() const { return {program.OUT_T.value, program.OUT_GAP.value, program.OUT_F.value}; }

  // Runs `cycles` cycles; every cycle must show expected(cycle).
  template <typename Expected>
  void expect_cycles(uint32_t cycles, Expected expected) {
    // ASSERT_EQ leaves just this helper, so the run stops at the first wrong cycle while the
    // calling test goes on.
    for (uint32_t i = 0; i < cycles; ++i) {
      run_cycle();
      ASSERT_EQ(current(), expected(cycle)) << "cycle " << cycle;
    }
  }
};

TEST_F(Program, AlternatingPatternRepeatsEvery406Cycles) {
  expect_cycles(3 * 406, [](uint32_t n) { return expected_words(n, gap_cycles, true); });
}

// The clock's seconds turn negative 3 s into the run; every phase keeps its
// length across the wrap.
TEST_F(Program, SequenceRunsOnUnchangedAcross2038) {
  // The base lies 2.01 s short of 2^31 s, so at 0.02 s a cycle the seconds wrap in cycle 101,
  // inside the first hold phase of 151 cycles.
  base = ((int64_t{1} << 31) - 3) * 1000000000 + 990000000;
  expect_cycles(3 * 406, [](uint32_t n) { return expected_words(n, gap_cycles, true); });
}

// The same through the runtime's cycle, which reads the wall clock with its
// 32-bit seconds into __CURRENT_TIME.
int64_t wall_ms = 0;
TEST_F(Program, CycleTimeFromTheWallClockRunsOnAcross2038) {
  os_override os;
  wall_ms = ((int64_t{1} << 31) - 3) * 1000 + 990;
  plc_os.wall_clock = [](plc_wall_time* out) {
    *out = {static_cast<int32_t>(wall_ms / 1000), static_cast<uint16_t>(wall_ms % 1000), 0, 0};
  };
  for (uint32_t n = 1; n <= 3 * 406; ++n) {
    wall_ms += 20;
    PLC_timer_notify();
    ASSERT_EQ(current(), expected_words(n, gap_cycles, true)) << "cycle " << n;
  }
}

TEST_F(Program, SelectFlipsEveryCycleStartingTrue) {
  for (int i = 0; i < 4; ++i) {
    iec_bool before = program.SELECT.value;
    EXPECT_EQ(before, i % 2 == 0 ? 1 : 0);
    run_cycle();
    EXPECT_NE(program.SELECT.value, before);
  }
}

TEST_F(Program, BothGapDetectorsPulseInTheFirstCycle) {
  run_cycle();
  EXPECT_EQ(program.F_TRIG0.Q.value, 1);
  EXPECT_EQ(program.F_TRIG2.Q.value, 1);
  EXPECT_EQ(program.AND_VAR_T0.OUT.value, 1);
  EXPECT_EQ(program.AND_VAR_F0.OUT.value, 0);
}

// Without the flip each phase takes the same branch, so the pattern is 151 + 51 + 1 = 203 cycles
// long.
TEST_F(Program, SelectForcedTrueKeepsBranchT) {
  force<iec_bool>(program.SELECT, 1);
  expect_cycles(3 * 203, [](uint32_t n) { return expected_words(n, gap_cycles, false); });
  EXPECT_EQ(program.SELECT.value, 1);
}

TEST_F(Program, OrOutForcedTrueStopsTheSequenceAfterThePhase) {
  force<iec_bool>(program.OR_OUT, 1);
  expect_cycles(600, [](uint32_t n) { return n <= hold_cycles ? words{0xFFFF, 0, 0} : words{0, 0, 0}; });
  EXPECT_EQ(program.OR_OUT.value, 1);
}

TEST_F(Program, OrOutForcedFalseKeepsItsValueWhileOutTIsHigh) {
  force<iec_bool>(program.OR_OUT, 0);
  run_cycle();
  EXPECT_EQ(program.W_TO_B_ON3.OUT.value, 1);
  EXPECT_EQ(program.OR_OUT.value, 0);
}

// 2 s is 100 cycles plus the one of the pulse, so the gap is 2 * 51 - 1 = 101 cycles and the
// pattern 2 * (151 + 101 + 1) = 506.
TEST_F(Program, GapPtForcedToTwoSecondsDoublesTheGap) {
  force(program.TOF1.PT, iec_time{2, 0});
  expect_cycles(3 * 506, [](uint32_t n) { return expected_words(n, 2 * gap_cycles - 1, true); });
  EXPECT_TRUE(time_eq(program.TOF1.PT.value, {2, 0}));
  EXPECT_TRUE(time_eq(program.TOF0.PT.value, {3, 0}));
}

// The memories start at 0, so a clock that is low in the first cycle counts as a falling edge and
// starts the sequence. With 1 restored that pulse is missing and nothing else starts it; 500
// cycles cover more than one whole pattern.
TEST_F(Program, RestoredEdgeMemoriesSeeNoFallingEdge) {
  program.F_TRIG0.CLK_WAS_LOW.value = 1;
  program.F_TRIG1.CLK_WAS_LOW.value = 1;
  program.F_TRIG2.CLK_WAS_LOW.value = 1;
  expect_cycles(500, [](uint32_t) { return words{0, 0, 0}; });
}

TEST_F(Program, Task0IsFalseUntilTheFirstCycle) {
  EXPECT_EQ(TASK0, 0);
  run_cycle();
  EXPECT_EQ(TASK0, 1);
  config_init__();
  EXPECT_EQ(TASK0, 0);
}

TEST_F(Program, PtStaysZeroUntilTheFirstCycle) {
  EXPECT_TRUE(time_eq(program.TOF0.PT.value, {0, 0}));
  EXPECT_TRUE(time_eq(program.TOF1.PT.value, {0, 0}));
  run_cycle();
  EXPECT_TRUE(time_eq(program.TOF0.PT.value, {3, 0}));
  EXPECT_TRUE(time_eq(program.TOF1.PT.value, {1, 0}));
  EXPECT_TRUE(time_eq(program.TOF2.PT.value, {3, 0}));
}

TEST_F(Program, ReinitRestartsTheSequenceAndKeepsDebuggerFlags) {
  for (int i = 0; i < 10; ++i) run_cycle();
  force<iec_word>(program.OUT_GAP, 0x1234);
  program.OUT_GAP.flags |= VAR_DEBUG_FLAG;
  force(program.TOF0.PT, iec_time{9, 0});
  program.B_TO_W_ON_OFF0.FLIP_OUT.flags |= VAR_DEBUG_FLAG;

  // Init resets the values even of forced cells and leaves their force and debug bits as they
  // were.
  config_init__();

  EXPECT_EQ(program.OUT_GAP.value, 0);
  EXPECT_EQ(program.OUT_GAP.flags, VAR_FORCE_FLAG | VAR_DEBUG_FLAG);
  EXPECT_TRUE(time_eq(program.TOF0.PT.value, {0, 0}));
  EXPECT_EQ(program.TOF0.PT.flags, VAR_FORCE_FLAG);
  EXPECT_EQ(program.B_TO_W_ON_OFF0.FLIP_OUT.flags, VAR_DEBUG_FLAG);
  EXPECT_EQ(program.SELECT.value, 1);
  EXPECT_EQ(program.TOF0.PHASE.value, 0);
  EXPECT_EQ(program.OUT_T.value, 0);
  EXPECT_EQ(program.F_TRIG0.CLK_WAS_LOW.flags, VAR_RETAIN_FLAG);
}

}  // namespace
