/*
 * Compares the debug variable table of the application with an independent list built by nested
 * macros, and checks order, types, sizes, memory layout and retain flags. Each row pairs the
 * address of a cell inside RES0__INSTANCE0 with a type code, which decides how many value bytes
 * precede the flag byte. The last test holds a CSV listing against the same rows. A row's position
 * is the index by which the host selects it, so order matters as much as content.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app_test_support.h"

namespace {

constexpr uint32_t SINT = 2, TIME = 10, WORD = 12, BOOL = 15;

struct expected_row {
  void* cell;
  uint32_t type_code;
  const char* path;
};

// Every variable the host can index, in table order, written out from the
// program's declarations independently of the application's own lists.
// clang-format off
#define ROW(member, type) {&RES0__INSTANCE0.member, type, "RES0.INSTANCE0." #member},
// Gives 10 rows per instance. The instance name is put in before ROW turns its argument into text,
// so TOF_ROWS(TOF0) yields paths such as RES0.INSTANCE0.TOF0.EN.
#define TOF_ROWS(i) \
  ROW(i.EN, BOOL) ROW(i.ENO, BOOL) ROW(i.IN, BOOL) ROW(i.PT, TIME) ROW(i.Q, BOOL) ROW(i.ET, TIME) \
  ROW(i.PHASE, SINT) ROW(i.LAST_IN, BOOL) ROW(i.NOW, TIME) ROW(i.OFF_START, TIME)
#define B_TO_W_ON_ROWS(i) \
  ROW(i.EN, BOOL) ROW(i.ENO, BOOL) ROW(i.IN, BOOL) ROW(i.RESULT, WORD) ROW(i.LOW_WORD, WORD) \
  ROW(i.HIGH_WORD, WORD) ROW(i.OUT, WORD)
#define W_TO_B_ON_ROWS(i) \
  ROW(i.EN, BOOL) ROW(i.ENO, BOOL) ROW(i.IN, WORD) ROW(i.LIMIT, WORD) ROW(i.RESULT, BOOL) \
  ROW(i.LOW_VALUE, BOOL) ROW(i.HIGH_VALUE, BOOL) ROW(i.OUT, BOOL)
#define F_TRIG_ROWS(i) ROW(i.EN, BOOL) ROW(i.ENO, BOOL) ROW(i.CLK, BOOL) ROW(i.Q, BOOL) ROW(i.CLK_WAS_LOW, BOOL)
#define AND_VAR_ROWS(i) \
  ROW(i.EN, BOOL) ROW(i.ENO, BOOL) ROW(i.SPARE, BOOL) ROW(i.RESULT, BOOL) ROW(i.IN1, BOOL) ROW(i.IN2, BOOL) \
  ROW(i.IN1_MATCH, BOOL) ROW(i.IN2_MATCH, BOOL) ROW(i.LOW_VALUE, BOOL) ROW(i.HIGH_VALUE, BOOL) \
  ROW(i.OUT, BOOL)
#define B_TO_W_ON_OFF_ROWS(i) \
  ROW(i.EN, BOOL) ROW(i.ENO, BOOL) ROW(i.IN, BOOL) ROW(i.FLIP_IN, BOOL) ROW(i.RESULT, WORD) \
  ROW(i.HIGH_VALUE, BOOL) ROW(i.LOW_VALUE, BOOL) ROW(i.FLIP_RESULT, BOOL) ROW(i.LOW_WORD, WORD) \
  ROW(i.HIGH_WORD, WORD) ROW(i.OUT, WORD) ROW(i.FLIP_OUT, BOOL)
// 4 variables of the program itself, 125 from 15 nested instances and OR_OUT make 130 rows. A new
// member shifts the index of the rows after it, and the fixed row numbers in the tests below have
// to follow.
const expected_row expected_rows[] = {
    ROW(SELECT, BOOL) ROW(OUT_T, WORD) ROW(OUT_GAP, WORD) ROW(OUT_F, WORD)
    TOF_ROWS(TOF0) B_TO_W_ON_ROWS(B_TO_W_ON0) W_TO_B_ON_ROWS(W_TO_B_ON0) F_TRIG_ROWS(F_TRIG0) F_TRIG_ROWS(F_TRIG1)
    W_TO_B_ON_ROWS(W_TO_B_ON1) B_TO_W_ON_ROWS(B_TO_W_ON1) TOF_ROWS(TOF1) F_TRIG_ROWS(F_TRIG2) W_TO_B_ON_ROWS(W_TO_B_ON2)
    TOF_ROWS(TOF2) AND_VAR_ROWS(AND_VAR_F0) W_TO_B_ON_ROWS(W_TO_B_ON3) B_TO_W_ON_OFF_ROWS(B_TO_W_ON_OFF0)
    AND_VAR_ROWS(AND_VAR_T0) ROW(OR_OUT, BOOL)};
// clang-format on

const char* type_name(uint32_t code) {
  switch (code) {
    case SINT: return "SINT";
    case TIME: return "TIME";
    case WORD: return "WORD";
    case BOOL: return "BOOL";
  }
  return "?";
}

class VariableTable : public ProgramCycles {};

TEST_F(VariableTable, RowsFollowTheDeclarationsInOrder) {
  // These checks are fatal because the loop indexes expected_rows by the count of the table and
  // must not run past the end of that list.
  ASSERT_EQ(dbgvardsc_count, 130u);
  ASSERT_EQ(std::size(expected_rows), 130u);
  for (uint32_t i = 0; i < dbgvardsc_count; ++i) {
    EXPECT_EQ(dbgvardsc[i].cell, expected_rows[i].cell) << "row " << i << " " << expected_rows[i].path;
    EXPECT_EQ(dbgvardsc[i].type_code, expected_rows[i].type_code) << "row " << i << " " << expected_rows[i].path;
  }
  EXPECT_EQ(dbgvardsc[2].cell, &RES0__INSTANCE0.OUT_GAP);
  // The rows before TOF1 number 54, and Q is its fifth member: 54 + 4 = 58.
  EXPECT_EQ(dbgvardsc[58].cell, &RES0__INSTANCE0.TOF1.Q);
  EXPECT_EQ(dbgvardsc[129].cell, &RES0__INSTANCE0.OR_OUT);
}

TEST_F(VariableTable, TypeCountsAndValueBytes) {
  std::map<uint32_t, int> rows_per_code;
  uint32_t value_bytes = 0;
  for (uint32_t i = 0; i < dbgvardsc_count; ++i) {
    ++rows_per_code[dbgvardsc[i].type_code];
    value_bytes += value_size(dbgvardsc[i].type_code);
  }
  EXPECT_EQ(rows_per_code, (std::map<uint32_t, int>{{BOOL, 92}, {WORD, 23}, {TIME, 12}, {SINT, 3}}));
  // 92 x 1 + 23 x 2 + 12 x 8 + 3 x 1 = 237 bytes; flag bytes are not counted.
  EXPECT_EQ(value_bytes, 237u);
}

// Each cell lies inside the program instance and no two overlap, value and
// flag byte included: a row never reaches into a neighbour.
TEST_F(VariableTable, CellsAreDisjointAndInsideTheInstance) {
  const auto* begin = reinterpret_cast<const uint8_t*>(&RES0__INSTANCE0);
  std::vector<std::pair<const uint8_t*, const uint8_t*>> spans;
  for (uint32_t i = 0; i < dbgvardsc_count; ++i) {
    const auto* cell = static_cast<const uint8_t*>(dbgvardsc[i].cell);
    spans.emplace_back(cell, cell + value_size(dbgvardsc[i].type_code) + 1);
    EXPECT_GE(cell, begin) << "row " << i;
    EXPECT_LE(spans.back().second, begin + sizeof(RES0__INSTANCE0)) << "row " << i;
  }
  // Once the spans are sorted by start address, checking neighbours is enough to find any overlap.
  // An end may equal the next start, because it points one past the flag byte.
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first);
}

TEST_F(VariableTable, OnlyTheEdgeMemoriesAreRetainedAfterStart) {
  std::set<uint32_t> retained;
  for (uint32_t i = 0; i < dbgvardsc_count; ++i) {
    uint8_t flags = row_flags(dbgvardsc[i].cell, dbgvardsc[i].type_code);
    if (flags & VAR_RETAIN_FLAG) retained.insert(i);
    EXPECT_EQ(flags & ~VAR_RETAIN_FLAG, 0) << "row " << i;
  }
  // CLK_WAS_LOW is the fifth row of each F_TRIG. The three instances start at rows 29, 34 and 64,
  // which gives 33, 38 and 68.
  EXPECT_EQ(retained, (std::set<uint32_t>{33, 38, 68}));
}

// The same rows resolved on a private instance of the program.
TEST_F(VariableTable, InitWithRetainMarksEveryVariableThroughNestedInstances) {
  static PLC_QUELVARINTO copy;
  // Cleared so that the flags found below were set by the init call.
  copy = {};
  PLC_QUELVARINTO_init__(&copy, 1);
  const auto* base = reinterpret_cast<const uint8_t*>(&RES0__INSTANCE0);
  for (uint32_t i = 0; i < dbgvardsc_count; ++i) {
    // The table holds addresses inside RES0__INSTANCE0. The copy has the same type, so the same
    // distance from its start leads to the same variable.
    auto offset = static_cast<const uint8_t*>(dbgvardsc[i].cell) - base;
    uint8_t flags = row_flags(reinterpret_cast<uint8_t*>(&copy) + offset, dbgvardsc[i].type_code);
    EXPECT_EQ(flags, VAR_RETAIN_FLAG) << "row " << i << " " << expected_rows[i].path;
  }
}

TEST_F(VariableTable, HostListingMatchesTheTable) {
  std::ifstream file(PLC_VARIABLES_CSV);
  ASSERT_TRUE(file) << PLC_VARIABLES_CSV;
  std::string line;
  ASSERT_TRUE(std::getline(file, line));
  EXPECT_EQ(line, "index,path,type,retained");
  uint32_t index = 0;
  while (std::getline(file, line)) {
    // Fatal, so that a surplus line cannot index past the end of the table.
    ASSERT_LT(index, dbgvardsc_count) << line;
    const auto& row = dbgvardsc[index];
    // Printed as 0 or 1, as in 33,RES0.INSTANCE0.F_TRIG0.CLK_WAS_LOW,BOOL,1.
    bool retained = row_flags(row.cell, row.type_code) & VAR_RETAIN_FLAG;
    std::ostringstream want;
    want << index << "," << expected_rows[index].path << "," << type_name(row.type_code) << "," << retained;
    EXPECT_EQ(line, want.str());
    ++index;
  }
  // Catches a listing that ends early, which the loop alone would accept.
  EXPECT_EQ(index, dbgvardsc_count);
}

}  // namespace
