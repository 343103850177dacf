#include <gtest/gtest.h>

#include <climits>

#include "iec_types.h"

namespace {

struct time_case {
  iec_time in;
  iec_time out;
};

TEST(IecTime, NormalisationAppliesEachStepAtMostOnceWithStrictBounds) {
  const time_case cases[] = {
      {{1, 1500000000}, {2, 500000000}},
      {{2, -300000000}, {1, 700000000}},
      {{-1, 400000000}, {0, -600000000}},
      {{0, -300000000}, {0, -300000000}},
      {{5, 1000000000}, {5, 1000000000}},
      {{0, -1000000000}, {0, -1000000000}},
      {{0, -1500000000}, {-1, -500000000}},
      {{3, -2000000000}, {2, -1000000000}},
      {{-2, 1500000000}, {-1, 500000000}},
      {{0, 0}, {0, 0}},
      // At the wrap of the seconds the step wraps too.
      {{INT_MAX, 1500000000}, {INT_MIN, 500000000}},
      {{INT_MIN, -1500000000}, {INT_MAX, -500000000}},
  };
  for (const auto& c : cases) {
    iec_time got = time_normalize(c.in);
    EXPECT_EQ(got.sec, c.out.sec) << c.in.sec << "s " << c.in.nsec << "ns";
    EXPECT_EQ(got.nsec, c.out.nsec) << c.in.sec << "s " << c.in.nsec << "ns";
  }
}

TEST(IecTime, SumAndDifferenceAreNormalisedOnce) {
  struct op_case {
    iec_time a, b, sum, difference;
  };
  const op_case cases[] = {
      {{1, 990000000}, {0, 20000000}, {2, 10000000}, {1, 970000000}},
      {{1, 10000000}, {0, 20000000}, {1, 30000000}, {0, 990000000}},
      {{0, 10000000}, {0, 20000000}, {0, 30000000}, {0, -10000000}},
      {{3, 0}, {3, 0}, {6, 0}, {0, 0}},
      {{2, 500000000}, {3, 0}, {5, 500000000}, {0, -500000000}},
  };
  for (const auto& c : cases) {
    iec_time sum = time_add(c.a, c.b), difference = time_sub(c.a, c.b);
    EXPECT_TRUE(time_eq(sum, c.sum)) << sum.sec << "s " << sum.nsec << "ns";
    EXPECT_TRUE(time_eq(difference, c.difference)) << difference.sec << "s " << difference.nsec << "ns";
  }
}

TEST(IecTime, ComparisonBySecondsThenNanosecondsWrapped) {
  struct le_case {
    iec_time a, b;
    bool le;
  };
  const le_case cases[] = {
      {{3, 0}, {3, 0}, true},
      {{2, 999000000}, {3, 0}, true},
      {{3, 1000000}, {3, 0}, false},
      {{-1, 0}, {0, -500000000}, true},
      {{0, -500000000}, {0, 0}, true},
      // Nanoseconds a normalisation leaves as they are: seconds decide first.
      {{6, 0}, {5, 1000000000}, false},
      {{0, 1500000000}, {1, 0}, true},
      {{1, 0}, {0, 1000000000}, false},
      // Differences are taken in 32 bits: far apart values compare wrapped.
      {{INT_MIN, 0}, {1, 0}, false},
      {{INT_MAX, 0}, {-1, 0}, true},
      // After 2038 clock readings have negative seconds and positive
      // nanoseconds; a sum normalised to the same sign compares by value.
      {{INT_MIN + 4, -500000000}, {INT_MIN + 3, 500000000}, true},
      {{INT_MIN + 4, -500000000}, {INT_MIN + 3, 499000000}, false},
      {{INT_MAX, 900000000}, {INT_MIN, 0}, true},
      {{INT_MIN, 0}, {INT_MAX, 900000000}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(time_le(c.a, c.b), c.le) << c.a.sec << "s " << c.a.nsec << "ns <= " << c.b.sec << "s " << c.b.nsec
                                       << "ns";
}

// For normalised times with non-negative seconds (every clock reading before
// 2038) the comparison is the plain one: seconds first, then nanoseconds.
TEST(IecTime, ComparisonBefore2038IsSecondsThenNanoseconds) {
  const int32_t secs[] = {0, 1, 2, 1000000000, INT_MAX - 1, INT_MAX};
  const int32_t nsecs[] = {0, 1, 500000000, 999000000, 999999999};
  for (int32_t as : secs)
    for (int32_t an : nsecs)
      for (int32_t bs : secs)
        for (int32_t bn : nsecs) {
          bool plain = as != bs ? as < bs : an <= bn;
          EXPECT_EQ(time_le({as, an}, {bs, bn}), plain) << as << "s " << an << "ns <= " << bs << "s " << bn << "ns";
        }
}

}  // namespace
