// Type codes, cell layouts and the table walk.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "debugger_test_support.h"
#include "types_app.h"

namespace {

// A type code is class times 20 plus base type, so 12, 32 and 52 are the same WORD in three
// classes and all give 2 bytes. The class changes the layout of the cell, not the size of the
// value.
TEST(TypeCodes, SizeIsTheValueSizeOfTheBaseTypeInEveryClass) {
  const uint8_t sizes[20] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 8, 1, 2, 4, 8, 1, 127, 8, 8, 8};
  for (uint32_t cls = 0; cls < 3; ++cls)
    for (uint32_t base = 0; base < 20; ++base) EXPECT_EQ(TypeSize(cls * 20 + base), sizes[base]) << cls * 20 + base;
  // 60 is the first code past the three classes of 20. It and every other code tried here has size
  // 0, up to the largest 32-bit one.
  for (uint32_t code : {60u, 61u, 255u, 0xFFFFFFFFu}) EXPECT_EQ(TypeSize(code), 0) << code;
}

// The flag byte follows the value of a var_cell; in a ref_cell it follows the
// pointer, and the forced value follows it at the value's natural alignment.
template <typename T>
void check_layouts(uint32_t base) {
  SCOPED_TRACE(base);
  var_cell<T> value_cell{};
  value_cell.flags = VAR_RETAIN_FLAG;
  debug_var_row value_row{&value_cell, base};
  void* real = nullptr;
  uint8_t flags = 0;
  EXPECT_EQ(UnpackVar(&value_row, &real, &flags), &value_cell);
  EXPECT_EQ(real, &value_cell);
  EXPECT_EQ(flags, VAR_RETAIN_FLAG);
  // The flag byte sits right behind the value with no padding, so its offset is the value size: 2
  // for a WORD, 127 for a STRING.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&value_cell) + TypeSize(base), &value_cell.flags);

  T target{};
  ref_cell<T> ref{};
  ref.value = &target;
  ref.flags = VAR_FORCE_FLAG;
  // Adding 20 moves the base type into class 1, where the row points to a cell that holds a
  // pointer instead of the value.
  debug_var_row ref_row{&ref, 20 + base};
  // Rounds the first byte after pointer and flags up to the alignment of T. With 8-byte pointers
  // that is 9 for alignment 1, 10 for 2 and 16 for 8.
  size_t forced_at = (sizeof(void*) + 1 + alignof(T) - 1) / alignof(T) * alignof(T);
  EXPECT_EQ(UnpackVar(&ref_row, &real, &flags), reinterpret_cast<uint8_t*>(&ref) + forced_at);
  EXPECT_EQ(real, &target);
  EXPECT_EQ(flags, VAR_FORCE_FLAG);
}

TEST(TypeCodes, CellLayoutsOfEveryBaseType) {
  check_layouts<float>(0);
  check_layouts<double>(1);
  check_layouts<int8_t>(2);
  check_layouts<int16_t>(3);
  check_layouts<int32_t>(4);
  check_layouts<int64_t>(5);
  check_layouts<uint8_t>(6);
  check_layouts<uint16_t>(7);
  check_layouts<uint32_t>(8);
  check_layouts<uint64_t>(9);
  check_layouts<iec_time>(10);
  check_layouts<uint8_t>(11);
  check_layouts<uint16_t>(12);
  check_layouts<uint32_t>(13);
  check_layouts<uint64_t>(14);
  check_layouts<iec_bool>(15);
  check_layouts<iec_string>(16);
  check_layouts<iec_time>(17);
  check_layouts<iec_time>(18);
  check_layouts<iec_time>(19);
}

// Code 52 is class 2, base 12: UnpackVar adds the output flag to what it reports. The real pointer
// stays on the target even while the forced value is reported.
TEST(TypeCodes, ReferencesReportTheForcedValueOnlyWhileForced) {
  struct {
    uint32_t code;
    uint8_t cell_flags;
    bool reports_forced;
    uint8_t reported_flags;
  } cases[] = {
      {32, 0, false, 0},
      {32, VAR_FORCE_FLAG | VAR_DEBUG_FLAG, true, VAR_FORCE_FLAG | VAR_DEBUG_FLAG},
      {52, 0, false, VAR_OUTPUT_FLAG},
      {52, VAR_FORCE_FLAG, true, VAR_FORCE_FLAG | VAR_OUTPUT_FLAG},
  };
  for (const auto& c : cases) {
    iec_word target = 1;
    ref_cell<iec_word> ref{&target, c.cell_flags, 2};
    debug_var_row row{&ref, c.code};
    void* real = nullptr;
    // Starting from 0xFF shows that flags is overwritten, even when the result is 0.
    uint8_t flags = 0xFF;
    void* reported = UnpackVar(&row, &real, &flags);
    EXPECT_EQ(real, &target) << c.code;
    EXPECT_EQ(reported, c.reports_forced ? static_cast<void*>(&ref.forced) : &target) << c.code;
    EXPECT_EQ(flags, c.reported_flags) << c.code;
    EXPECT_EQ(ref.flags, c.cell_flags) << "the output flag is never stored";
  }
}

// At namespace scope so that the lambda passed to the walk can fill it without a capture.
std::vector<uint32_t> visited;

TEST(TypeCodes, WalkSkipsCode60AndPassesUnknownCodesThatResolveToNothing) {
  visited.clear();
  __for_each_variable_do([](const debug_var_row* row) { visited.push_back(static_cast<uint32_t>(row - dbgvardsc)); });
  EXPECT_EQ(visited, (std::vector<uint32_t>{ROW_FLAG, ROW_WORD, ROW_TIME, ROW_TEXT, ROW_WORD_REF, ROW_TIME_OUT,
                                            ROW_UNKNOWN, ROW_KEPT, ROW_LREAL_OUT}));

  int sentinel;
  void* real = &sentinel;
  uint8_t flags = 0xFF;
  // For code 61 UnpackVar leaves the real pointer as it came in and returns it, but still clears
  // the flags.
  EXPECT_EQ(UnpackVar(&dbgvardsc[ROW_UNKNOWN], &real, &flags), &sentinel);
  EXPECT_EQ(real, &sentinel);
  EXPECT_EQ(flags, 0);
}

TEST(TypeCodes, RetainSizeCountsRetainedRowsAtTheirValueSize) {
  // The retain flags are set here, on text and kept, so this has to run before the rows are
  // counted.
  config_init__();
  EXPECT_EQ(GetRetainSize(), 127u + 1u);  // the STRING whole, the SINT
  // A second call gives the same total: the size is counted afresh, not added to the last one.
  EXPECT_EQ(GetRetainSize(), 128u);
  EXPECT_EQ(retain_size, 128u);
}

}  // namespace
