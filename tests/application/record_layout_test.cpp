// Hosts and the debugger see records by their layout: members in the
// record order of each block, natural alignment, nothing packed.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "pous.h"

namespace {

// The expected size is a literal while the other numbers come from the compiler, so a changed
// record fails until the literal is changed as well.
struct layout_case {
  const char* block;
  std::vector<size_t> offsets;  // in record order
  size_t size, expected_size;
};

#define AT(pou, member) offsetof(pou, member)

// The sizes follow from the cells, each a value with its flag byte. A Boolean cell takes 2 bytes
// and a word cell 4, one of them padding, so W_TO_B_ON with six Boolean cells and two word cells
// has 12 + 8 = 20. In TOF the first three cells end at 6, and PT starts at 8 because a time value
// needs 4-byte alignment.
TEST(RecordLayout, MembersInRecordOrderWithNaturalAlignment) {
  const layout_case cases[] = {
      {"F_TRIG",
       {AT(F_TRIG, EN), AT(F_TRIG, ENO), AT(F_TRIG, CLK), AT(F_TRIG, Q), AT(F_TRIG, CLK_WAS_LOW)},
       sizeof(F_TRIG),
       10},
      {"TOF",
       {AT(TOF, EN), AT(TOF, ENO), AT(TOF, IN), AT(TOF, PT), AT(TOF, Q), AT(TOF, ET), AT(TOF, PHASE), AT(TOF, LAST_IN),
        AT(TOF, NOW), AT(TOF, OFF_START)},
       sizeof(TOF),
       64},
      {"W_TO_B_ON",
       {AT(W_TO_B_ON, EN), AT(W_TO_B_ON, ENO), AT(W_TO_B_ON, IN), AT(W_TO_B_ON, OUT), AT(W_TO_B_ON, LIMIT),
        AT(W_TO_B_ON, RESULT), AT(W_TO_B_ON, LOW_VALUE), AT(W_TO_B_ON, HIGH_VALUE)},
       sizeof(W_TO_B_ON),
       20},
      {"B_TO_W_ON",
       {AT(B_TO_W_ON, EN), AT(B_TO_W_ON, ENO), AT(B_TO_W_ON, IN), AT(B_TO_W_ON, OUT), AT(B_TO_W_ON, RESULT),
        AT(B_TO_W_ON, LOW_WORD), AT(B_TO_W_ON, HIGH_WORD)},
       sizeof(B_TO_W_ON),
       22},
      {"B_TO_W_ON_OFF",
       {AT(B_TO_W_ON_OFF, EN), AT(B_TO_W_ON_OFF, ENO), AT(B_TO_W_ON_OFF, IN), AT(B_TO_W_ON_OFF, FLIP_IN),
        AT(B_TO_W_ON_OFF, OUT), AT(B_TO_W_ON_OFF, FLIP_OUT), AT(B_TO_W_ON_OFF, RESULT), AT(B_TO_W_ON_OFF, HIGH_VALUE),
        AT(B_TO_W_ON_OFF, LOW_VALUE), AT(B_TO_W_ON_OFF, FLIP_RESULT), AT(B_TO_W_ON_OFF, LOW_WORD),
        AT(B_TO_W_ON_OFF, HIGH_WORD)},
       sizeof(B_TO_W_ON_OFF),
       32},
      {"AND_VAR_T",
       {AT(AND_VAR_T, EN), AT(AND_VAR_T, ENO), AT(AND_VAR_T, IN1), AT(AND_VAR_T, IN2), AT(AND_VAR_T, OUT),
        AT(AND_VAR_T, SPARE), AT(AND_VAR_T, RESULT), AT(AND_VAR_T, IN1_MATCH), AT(AND_VAR_T, IN2_MATCH),
        AT(AND_VAR_T, LOW_VALUE), AT(AND_VAR_T, HIGH_VALUE)},
       sizeof(AND_VAR_T),
       22},
  };
  for (const auto& c : cases) {
    // Rising offsets prove the order but allow gaps of any width; the size check below catches
    // padding added or removed.
    for (size_t i = 1; i < c.offsets.size(); ++i)
      EXPECT_LT(c.offsets[i - 1], c.offsets[i]) << c.block << " member " << i;
    EXPECT_EQ(c.offsets.front(), 0u) << c.block;
    EXPECT_EQ(c.size, c.expected_size) << c.block;
  }
  // The shared records are one layout.
  EXPECT_EQ(sizeof(W_TO_B_OFF), sizeof(W_TO_B_ON));
  // Equal sizes would not reveal members that changed places, so the position of OUT is compared
  // too.
  EXPECT_EQ(offsetof(W_TO_B_OFF, OUT), offsetof(W_TO_B_ON, OUT));
  EXPECT_EQ(sizeof(AND_VAR_F), sizeof(AND_VAR_T));
  EXPECT_EQ(offsetof(AND_VAR_F, OUT), offsetof(AND_VAR_T, OUT));
}

// Only the order counts here, with no literal offsets or total size, so a block that grows does
// not fail this test. The list must follow the declaration order of the record, and a member moved
// in one place only breaks the rise at that point.
TEST(RecordLayout, ProgramKeepsDeclarationOrder) {
  const std::vector<size_t> offsets = {
      AT(PLC_QUELVARINTO, SELECT),     AT(PLC_QUELVARINTO, OUT_T),      AT(PLC_QUELVARINTO, OUT_GAP),
      AT(PLC_QUELVARINTO, OUT_F),      AT(PLC_QUELVARINTO, TOF0),       AT(PLC_QUELVARINTO, B_TO_W_ON0),
      AT(PLC_QUELVARINTO, W_TO_B_ON0), AT(PLC_QUELVARINTO, F_TRIG0),    AT(PLC_QUELVARINTO, F_TRIG1),
      AT(PLC_QUELVARINTO, W_TO_B_ON1), AT(PLC_QUELVARINTO, B_TO_W_ON1), AT(PLC_QUELVARINTO, TOF1),
      AT(PLC_QUELVARINTO, F_TRIG2),    AT(PLC_QUELVARINTO, W_TO_B_ON2), AT(PLC_QUELVARINTO, TOF2),
      AT(PLC_QUELVARINTO, AND_VAR_F0), AT(PLC_QUELVARINTO, W_TO_B_ON3), AT(PLC_QUELVARINTO, B_TO_W_ON_OFF0),
      AT(PLC_QUELVARINTO, AND_VAR_T0), AT(PLC_QUELVARINTO, OR_OUT)};
  for (size_t i = 1; i < offsets.size(); ++i) EXPECT_LT(offsets[i - 1], offsets[i]) << "member " << i;
}

}  // namespace
