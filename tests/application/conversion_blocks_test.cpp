/*
 * Checks six conversion and pattern blocks by calling their init and body functions directly on
 * records the tests own. The typed suite puts all six through the same checks, and a
 * specialisation of block supplies what differs between them. The plain tests then run pairs of
 * related blocks through tables of inputs and forced constants. Inputs are written straight into
 * the cells and show in the outputs only once a body has run.
 */
#include "conversion_blocks.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "app_test_support.h"

namespace {

// What the generic tests need of a block: its functions, two input settings
// that give different results, and the flag bytes of all its variables.
template <typename R>
struct block;

// The trailing comma separates the entries the block's variable list expands to; a braced
// initialiser accepts it after the last one.
#define FLAGS_OF(self, name, ...) &self.name.flags,
#define BLOCK(pou, set_a, set_b)                                                             \
  template <>                                                                                \
  struct block<pou> {                                                                        \
    static void init(pou* r, iec_bool retain) { pou##_init__(r, retain); }                   \
    static void body(pou* r) { pou##_body__(r); }                                            \
    static void inputs_a(pou& r) { set_a; }                                                  \
    static void inputs_b(pou& r) { set_b; }                                                  \
    static std::vector<uint8_t*> flags(pou& r) { return {pou##_VARIABLES(FLAGS_OF, ~, r)}; } \
  }

BLOCK(W_TO_B_ON, r.IN.value = 0xFFFF, r.IN.value = 0);
BLOCK(W_TO_B_OFF, r.IN.value = 0, r.IN.value = 0xFFFF);
BLOCK(B_TO_W_ON, r.IN.value = 1, r.IN.value = 0);
// The parentheses keep the inner comma from splitting the macro arguments; the comma operator then
// runs both assignments.
BLOCK(B_TO_W_ON_OFF, (r.IN.value = 1, r.FLIP_IN.value = 0), (r.IN.value = 0, r.FLIP_IN.value = 1));
BLOCK(AND_VAR_T, (r.IN1.value = 1, r.IN2.value = 1), (r.IN1.value = 0, r.IN2.value = 1));
BLOCK(AND_VAR_F, (r.IN1.value = 1, r.IN2.value = 0), (r.IN1.value = 1, r.IN2.value = 1));

template <typename R>
class ConversionBlock : public testing::Test {
 protected:
  using B = block<R>;
  void SetUp() override { B::init(&r, 0); }
  void run_a() {
    B::inputs_a(r);
    B::body(&r);
  }
  void run_b() {
    B::inputs_b(r);
    B::body(&r);
  }
  R r{};
};

using Blocks = testing::Types<W_TO_B_ON, W_TO_B_OFF, B_TO_W_ON, B_TO_W_ON_OFF, AND_VAR_T, AND_VAR_F>;
TYPED_TEST_SUITE(ConversionBlock, Blocks);

TYPED_TEST(ConversionBlock, InputSettingsGiveDifferentResults) {
  this->run_a();
  auto out_a = this->r.OUT.value;
  this->run_b();
  EXPECT_NE(this->r.OUT.value, out_a);
  EXPECT_EQ(this->r.OUT.value, this->r.RESULT.value);
}

// After one enabled run EN is forced to 0, so the next run, whose inputs would change OUT, must
// leave it alone. ENO forced to 1 must keep its value without letting the outputs move again.
TYPED_TEST(ConversionBlock, DisabledLeavesOutputsAndClearsEno) {
  auto& r = this->r;
  this->run_a();
  auto out = r.OUT.value;
  auto result = r.RESULT.value;
  force<iec_bool>(r.EN, 0);
  this->run_b();
  EXPECT_EQ(r.ENO.value, 0);
  EXPECT_EQ(r.OUT.value, out);
  EXPECT_EQ(r.RESULT.value, result);

  force<iec_bool>(r.ENO, 1);
  this->run_b();
  EXPECT_EQ(r.ENO.value, 1);
  EXPECT_EQ(r.OUT.value, out);
}

TYPED_TEST(ConversionBlock, ForcedResultReachesTheOutputWhateverTheInputs) {
  auto& r = this->r;
  this->run_a();
  auto out_a = r.OUT.value;
  // This run leaves OUT different from out_a, so the match below can only come from the forced
  // RESULT.
  this->run_b();
  force(r.RESULT, out_a);
  this->run_b();
  EXPECT_EQ(r.OUT.value, out_a);
  this->run_a();
  EXPECT_EQ(r.OUT.value, out_a);
}

TYPED_TEST(ConversionBlock, ForcedOutputKeepsItsValue) {
  auto& r = this->r;
  this->run_a();
  auto out_a = r.OUT.value;
  force(r.OUT, out_a);
  this->run_b();
  EXPECT_EQ(r.OUT.value, out_a);
  // RESULT still follows the inputs: the force holds the OUT cell alone.
  EXPECT_NE(r.RESULT.value, out_a);
}

TYPED_TEST(ConversionBlock, InitRetainOnlyAddsTheRetainBit) {
  using B = typename TestFixture::B;
  auto& r = this->r;
  *B::flags(r)[2] = VAR_FORCE_FLAG;
  // The force bit set above must survive both calls: init may add the retain bit to a flag byte
  // but not overwrite the byte.
  B::init(&r, 0);
  for (uint8_t* flags : B::flags(r)) EXPECT_EQ(*flags, flags == B::flags(r)[2] ? VAR_FORCE_FLAG : 0);
  B::init(&r, 1);
  for (uint8_t* flags : B::flags(r)) EXPECT_TRUE(*flags & VAR_RETAIN_FLAG);
  EXPECT_EQ(*B::flags(r)[2], VAR_FORCE_FLAG | VAR_RETAIN_FLAG);
  EXPECT_EQ(r.EN.value, 1);
  EXPECT_EQ(r.ENO.value, 1);
}

struct compare_case {
  iec_word in;
  // Empty keeps the block's own limit, while 0 is a limit forced to 0: an IN of 1 then turns
  // W_TO_B_ON on.
  std::optional<iec_word> forced_limit;
  iec_bool on, off;  // OUT of W_TO_B_ON and of W_TO_B_OFF
};

// The unforced limit is 32753: 32754 turns on W_TO_B_ON alone, 32752 W_TO_B_OFF alone, and
// equality neither. 0xFFFF must count as above the limit, so words compare unsigned.
TEST(WordToBool, StrictComparisonsWithTheLimit) {
  const compare_case cases[] = {
      {32753, {}, 0, 0}, {32754, {}, 1, 0}, {0xFFFF, {}, 1, 0}, {32752, {}, 0, 1},
      {0, {}, 0, 1},     {1, 0, 1, 0},      {0, 0, 0, 0},       {0xFFFF, 0xFFFF, 0, 0},
  };
  for (const auto& c : cases) {
    W_TO_B_ON on{};
    W_TO_B_OFF off{};
    W_TO_B_ON_init__(&on, 0);
    W_TO_B_OFF_init__(&off, 0);
    if (c.forced_limit) {
      force(on.LIMIT, *c.forced_limit);
      force(off.LIMIT, *c.forced_limit);
    }
    on.IN.value = off.IN.value = c.in;
    W_TO_B_ON_body__(&on);
    W_TO_B_OFF_body__(&off);
    EXPECT_EQ(on.OUT.value, c.on) << "IN " << c.in;
    EXPECT_EQ(off.OUT.value, c.off) << "IN " << c.in;
  }
}

// An IN of 2 selects the high word just as 1 does. A forced constant shows only while IN selects
// it: HIGH_WORD forced to 0x00FF still gives 0 at IN 0.
TEST(BoolToWord, SelectsBetweenItsWordConstants) {
  struct word_case {
    iec_bool in;
    std::optional<iec_word> forced_high, forced_low;
    iec_word out;
  };
  const word_case cases[] = {
      {0, {}, {}, 0},          {1, {}, {}, 0xFFFF},     {2, {}, {}, 0xFFFF},
      {1, 0x00FF, {}, 0x00FF}, {0, {}, 0x1234, 0x1234}, {0, 0x00FF, {}, 0},
  };
  for (const auto& c : cases) {
    B_TO_W_ON plain{};
    B_TO_W_ON_OFF flip{};
    B_TO_W_ON_init__(&plain, 0);
    B_TO_W_ON_OFF_init__(&flip, 0);
    // The comma operator keeps both forces under the one if.
    if (c.forced_high) force(plain.HIGH_WORD, *c.forced_high), force(flip.HIGH_WORD, *c.forced_high);
    if (c.forced_low) force(plain.LOW_WORD, *c.forced_low), force(flip.LOW_WORD, *c.forced_low);
    plain.IN.value = flip.IN.value = c.in;
    B_TO_W_ON_body__(&plain);
    B_TO_W_ON_OFF_body__(&flip);
    EXPECT_EQ(plain.OUT.value, c.out) << "IN " << int{c.in};
    EXPECT_EQ(flip.OUT.value, c.out) << "IN " << int{c.in};
  }
}

// The test itself carries FLIP_OUT back to FLIP_IN; from a FLIP_IN of 0 the outputs run 1, 0, 1,
// 0, 1, 0.
TEST(BoolToWord, FlipOutFedBackAlternatesAtEveryExecution) {
  B_TO_W_ON_OFF flip{};
  B_TO_W_ON_OFF_init__(&flip, 0);
  iec_bool expected = 1;
  for (int i = 0; i < 6; ++i) {
    B_TO_W_ON_OFF_body__(&flip);
    EXPECT_EQ(flip.FLIP_OUT.value, expected) << "execution " << i;
    flip.FLIP_IN.value = flip.FLIP_OUT.value;
    expected = !expected;
  }
  // A FLIP_IN of 1 gave 0 in the loop; now it must give the forced LOW_VALUE.
  force<iec_bool>(flip.LOW_VALUE, 1);
  flip.FLIP_IN.value = 1;
  B_TO_W_ON_OFF_body__(&flip);
  EXPECT_EQ(flip.FLIP_OUT.value, 1);
}

struct pattern_case {
  iec_bool in1, in2;
  iec_bool t, f;  // OUT of AND_VAR_T and of AND_VAR_F
};

// Each case gets a fresh pair of blocks, so no force or output carries over. The setup runs after
// init and before the bodies, and being a plain function pointer it takes only lambdas without
// captures.
void check_patterns(const std::vector<pattern_case>& cases, void (*setup)(AND_VAR_T&, AND_VAR_F&)) {
  for (const auto& c : cases) {
    AND_VAR_T t{};
    AND_VAR_F f{};
    AND_VAR_T_init__(&t, 0);
    AND_VAR_F_init__(&f, 0);
    setup(t, f);
    t.IN1.value = f.IN1.value = c.in1;
    t.IN2.value = f.IN2.value = c.in2;
    AND_VAR_T_body__(&t);
    AND_VAR_F_body__(&f);
    EXPECT_EQ(t.OUT.value, c.t) << "IN1 " << int{c.in1} << " IN2 " << int{c.in2};
    EXPECT_EQ(f.OUT.value, c.f) << "IN1 " << int{c.in1} << " IN2 " << int{c.in2};
  }
}

TEST(AndVar, MatchesThePatternOfItsConstants) {
  check_patterns({{0, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 1}, {1, 1, 1, 0}}, [](AND_VAR_T&, AND_VAR_F&) {});
}

// Forcing IN1_MATCH alone moves T's match from 1, 1 to 0, 0, so that constant governs both inputs.
// F has both constants forced and moves from 1, 0 to 0, 1.
TEST(AndVar, ForcedMatchValuesChangeThePattern) {
  check_patterns({{0, 0, 1, 0}, {0, 1, 0, 1}, {1, 0, 0, 0}, {1, 1, 0, 0}}, [](AND_VAR_T& t, AND_VAR_F& f) {
    force<iec_bool>(t.IN1_MATCH, 0);
    force<iec_bool>(f.IN1_MATCH, 0);
    force<iec_bool>(f.IN2_MATCH, 1);
  });
}

// A stored 2 is not reduced to 1 before the comparison, so it fails to match a constant of 1.
TEST(AndVar, BoolsMatchOnTheirStoredValues) {
  check_patterns({{2, 1, 0, 0}}, [](AND_VAR_T&, AND_VAR_F&) {});
}

}  // namespace
