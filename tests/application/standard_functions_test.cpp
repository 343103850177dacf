/*
 * Checks OR, AND, ADD, EQ and LE_TIME with one to four operands, including wrap-around, a FALSE
 * enable input and a null ENO pointer. The table-driven tests reach the first four through a
 * template that gives them one common signature and spreads a vector into separate arguments.
 * LE_TIME is called directly because its operands are times, not integers.
 */
#include "standard_functions.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Calls fn with `operands` (one to four) behind `count`, which may say fewer.
template <auto fn>
iec_uint call(iec_bool EN, iec_bool* ENO, iec_uint count, const std::vector<uint32_t>& operands) {
  const auto& o = operands;
  // The number of arguments in a call is fixed at compile time, so each supported vector size
  // needs its own line. count is passed on separately and may be smaller: with count 2 and
  // operands 0, 0, 1 the third must not be read, and OR gives 0.
  switch (o.size()) {
    case 1: return fn(EN, ENO, count, o[0]);
    case 2: return fn(EN, ENO, count, o[0], o[1]);
    case 3: return fn(EN, ENO, count, o[0], o[1], o[2]);
    case 4: return fn(EN, ENO, count, o[0], o[1], o[2], o[3]);
  }
  ADD_FAILURE() << "unsupported operand count";
  return 0;
}

using caller = iec_uint (*)(iec_bool, iec_bool*, iec_uint, const std::vector<uint32_t>&);

struct function_case {
  const char* name;
  caller call;
  iec_uint count;
  std::vector<uint32_t> operands;
  iec_uint result;
};

TEST(StandardFunctions, ResultsForAnyOperandCount) {
  // ADD keeps 16 bits: 60000 + 5000 + 536 = 65536 wraps to 0, and adding 10 gives 10. EQ cuts its
  // operands the same way, so 0x10005 becomes 5 and equals 5.
  const function_case cases[] = {
      {"OR one FALSE", call<OR__BOOL__BOOL>, 1, {0}, 0},
      {"OR one TRUE", call<OR__BOOL__BOOL>, 1, {1}, 1},
      {"OR FALSE FALSE", call<OR__BOOL__BOOL>, 2, {0, 0}, 0},
      {"OR FALSE TRUE", call<OR__BOOL__BOOL>, 2, {0, 1}, 1},
      {"OR three, last TRUE", call<OR__BOOL__BOOL>, 3, {0, 0, 1}, 1},
      {"OR four FALSE", call<OR__BOOL__BOOL>, 4, {0, 0, 0, 0}, 0},
      {"OR non-zero is TRUE", call<OR__BOOL__BOOL>, 2, {0, 7}, 1},
      {"OR count shorter than list", call<OR__BOOL__BOOL>, 2, {0, 0, 1}, 0},
      {"AND one TRUE", call<AND__BOOL__BOOL>, 1, {1}, 1},
      {"AND TRUE TRUE", call<AND__BOOL__BOOL>, 2, {1, 1}, 1},
      {"AND TRUE FALSE", call<AND__BOOL__BOOL>, 2, {1, 0}, 0},
      {"AND three TRUE", call<AND__BOOL__BOOL>, 3, {1, 1, 1}, 1},
      {"AND four, third FALSE", call<AND__BOOL__BOOL>, 4, {1, 1, 0, 1}, 0},
      {"AND first FALSE", call<AND__BOOL__BOOL>, 3, {0, 1, 1}, 0},
      {"ADD one", call<ADD__UINT__UINT>, 1, {1234}, 1234},
      {"ADD wraps", call<ADD__UINT__UINT>, 2, {65535, 1}, 0},
      {"ADD three", call<ADD__UINT__UINT>, 3, {1, 2, 3}, 6},
      {"ADD four wrapping", call<ADD__UINT__UINT>, 4, {60000, 5000, 536, 10}, 10},
      {"EQ one", call<EQ__BOOL__UINT>, 1, {5}, 1},
      {"EQ equal pair", call<EQ__BOOL__UINT>, 2, {5, 5}, 1},
      {"EQ 5 5 6", call<EQ__BOOL__UINT>, 3, {5, 5, 6}, 0},
      {"EQ four equal", call<EQ__BOOL__UINT>, 4, {9, 9, 9, 9}, 1},
      {"EQ compares 16 bits", call<EQ__BOOL__UINT>, 2, {0x10005, 5}, 1},
  };
  for (const auto& c : cases) {
    // Starts at the opposite of the expected value, so the 1 must come from the call.
    iec_bool ENO = 0;
    EXPECT_EQ(c.call(1, &ENO, c.count, c.operands), c.result) << c.name;
    EXPECT_EQ(ENO, 1) << c.name;
    EXPECT_EQ(c.call(1, nullptr, c.count, c.operands), c.result) << c.name << " without ENO";
  }
}

TEST(StandardFunctions, DisabledReturnsFalseAndClearsEno) {
  for (caller fn : {call<OR__BOOL__BOOL>, call<AND__BOOL__BOOL>, call<ADD__UINT__UINT>, call<EQ__BOOL__UINT>}) {
    iec_bool ENO = 1;
    // Enabled, each of these functions gives a non-zero result for 1 and 1, so 0 shows that the
    // operands were ignored.
    EXPECT_EQ(fn(0, &ENO, 2, {1, 1}), 0);
    EXPECT_EQ(ENO, 0);
    EXPECT_EQ(fn(0, nullptr, 2, {1, 1}), 0);
  }
  iec_bool ENO = 1;
  EXPECT_EQ(LE_TIME(0, &ENO, 2, iec_time{1, 0}, iec_time{2, 0}), 0);
  EXPECT_EQ(ENO, 0);
}

TEST(StandardFunctions, LeTimeChecksEveryNeighbouringPair) {
  const iec_time s1{1, 0}, s2{2, 0}, s3{3, 0}, just_over_1s{1, 1};
  iec_bool ENO = 0;
  EXPECT_EQ(LE_TIME(1, &ENO, 1, s2), 1);
  EXPECT_EQ(ENO, 1);
  EXPECT_EQ(LE_TIME(1, nullptr, 2, s1, s1), 1);
  EXPECT_EQ(LE_TIME(1, nullptr, 2, s2, s1), 0);
  EXPECT_EQ(LE_TIME(1, nullptr, 3, s1, s1, s2), 1);
  // 1 s <= 3 s holds, and so does 1 s <= 2 s; the pair 3 s, 2 s breaks the chain. Comparing each
  // operand with the first alone would give 1.
  EXPECT_EQ(LE_TIME(1, nullptr, 3, s1, s3, s2), 0);
  EXPECT_EQ(LE_TIME(1, nullptr, 4, s1, just_over_1s, s2, s3), 1);
  EXPECT_EQ(LE_TIME(1, nullptr, 2, just_over_1s, s1), 0);
}

}  // namespace
