// Which listings show Python blocks: the line that says there is no Python
// is printed only for those.
#include <gtest/gtest.h>

#include "python_server.h"

namespace {

// The two positive cases put TRIGGER, DONE and a STRING ANSWER under one instance; each negative
// one breaks a part of that. The gear case lists them in another order and after an unrelated row,
// so position must not matter.
TEST(PythonBlocks, AnInstanceWithTheirOutputsIsOne) {
  using enum iec_type;
  struct {
    const char* name;
    // The last part of each dotted path is the variable, what precedes it the instance. In the
    // last case A has TRIGGER and DONE but B has ANSWER, so searching the whole table for the
    // three names would wrongly match.
    std::vector<plc_variable> rows;
    bool has;
  } cases[] = {
      {"an evaluation block",
       {{0, "RES0.INSTANCE0.EXPR.TRIGGER", BOOL, false},
        {1, "RES0.INSTANCE0.EXPR.SCRIPT", STRING, false},
        {2, "RES0.INSTANCE0.EXPR.DONE", BOOL, false},
        {3, "RES0.INSTANCE0.EXPR.ANSWER", STRING, false}},
       true},
      {"a gear, after other rows",
       {{0, "RES0.INSTANCE0.OUT_T", WORD, false},
        {1, "RES0.INSTANCE0.GEAR.PERIOD", UINT, false},
        {2, "RES0.INSTANCE0.GEAR.ANSWER", STRING, false},
        {3, "RES0.INSTANCE0.GEAR.DONE", BOOL, false},
        {4, "RES0.INSTANCE0.GEAR.TRIGGER", BOOL, false}},
       true},
      {"timers and words",
       {{0, "RES0.INSTANCE0.OUT_T", WORD, false}, {1, "RES0.INSTANCE0.TOF1.Q", BOOL, false}},
       false},
      {"no DONE", {{0, "RES0.INSTANCE0.B.TRIGGER", BOOL, false}, {1, "RES0.INSTANCE0.B.ANSWER", STRING, false}}, false},
      {"an ANSWER that is no STRING",
       {{0, "RES0.INSTANCE0.B.TRIGGER", BOOL, false},
        {1, "RES0.INSTANCE0.B.DONE", BOOL, false},
        {2, "RES0.INSTANCE0.B.ANSWER", INT, false}},
       false},
      {"the outputs spread over two instances",
       {{0, "RES0.INSTANCE0.A.TRIGGER", BOOL, false},
        {1, "RES0.INSTANCE0.A.DONE", BOOL, false},
        {2, "RES0.INSTANCE0.B.ANSWER", STRING, false}},
       false},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the name tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(has_python_blocks(variable_table(c.rows)), c.has) << c.name;
}

}  // namespace
