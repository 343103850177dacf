// Names for the rows of the listing: full paths, unique suffixes, globs, and
// the errors for unknown and ambiguous names.
#include "variable_table.h"

#include <gtest/gtest.h>

#include <fstream>

#include "host_error.h"

namespace {

// Checks how a variable_table turns names into listing rows, on a hand-built table of seven rows
// and on small CSV listings. The lookup tests start from a fresh small_table whose paths collide
// on purpose: PT ends two of them, Q just one. Failed lookups are compared as text through
// error_of, while the loading test looks at the exception type. An index equals its row's
// position, a rule that the loading test checks as well.
variable_table small_table() {
  return variable_table({{0, "RES0.INSTANCE0.SELECT", iec_type::BOOL, false},
                         {1, "RES0.INSTANCE0.OUT_T", iec_type::WORD, false},
                         {2, "RES0.INSTANCE0.OUT_GAP", iec_type::WORD, false},
                         {3, "RES0.INSTANCE0.TOF0.PT", iec_type::TIME, false},
                         {4, "RES0.INSTANCE0.TOF0.Q", iec_type::BOOL, false},
                         {5, "RES0.INSTANCE0.TOF1.PT", iec_type::TIME, false},
                         {6, "RES0.INSTANCE0.TRIG0.CLK_WAS_LOW", iec_type::BOOL, true}});
}

// Gives the message of the host_error that resolve throws, or an empty string when the name
// resolves, so a name accepted by mistake fails the caller's comparison. Exit code 2 is checked
// here for each failed lookup.
std::string error_of(const variable_table& t, const std::string& name) {
  try {
    t.resolve(name);
  } catch (const host_error& e) {
    EXPECT_EQ(e.exit_code, 2);
    return e.what();
  }
  return "";
}

TEST(VariableTable, ResolvesFullPathsAndSuffixesAtADot) {
  variable_table t = small_table();
  struct {
    const char* name;
    uint32_t index;
  } cases[] = {{"RES0.INSTANCE0.OUT_GAP", 2}, {"OUT_GAP", 2}, {"out_gap", 2},    {"TOF1.PT", 5},
               {"INSTANCE0.TOF0.PT", 3},      {"Q", 4},       {"CLK_WAS_LOW", 6}};
  for (auto& c : cases) EXPECT_EQ(t.resolve(c.name).index, c.index) << c.name;
}

TEST(VariableTable, UnknownAndAmbiguousNamesListCloseMatches) {
  variable_table t = small_table();
  EXPECT_EQ(error_of(t, "PT"), "PT is ambiguous: RES0.INSTANCE0.TOF0.PT, RES0.INSTANCE0.TOF1.PT");
  EXPECT_EQ(error_of(t, "OUT_GAPP"), "unknown variable OUT_GAPP; close matches: RES0.INSTANCE0.OUT_GAP");
  // A suffix must start at a dot: "GAP" is no name of OUT_GAP.
  EXPECT_NE(error_of(t, "GAP").find("close matches: RES0.INSTANCE0.OUT_GAP"), std::string::npos);
  EXPECT_EQ(error_of(t, "NOTHING_LIKE_IT"), "unknown variable NOTHING_LIKE_IT");
}

TEST(VariableTable, GlobsMatchPathsAndSuffixes) {
  variable_table t = small_table();
  auto indices = [&](const char* pattern) {
    std::vector<uint32_t> out;
    for (const plc_variable* row : t.match(pattern)) out.push_back(row->index);
    return out;
  };
  EXPECT_EQ(indices("OUT_*"), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(indices("TOF?.PT"), (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(indices("TOF0.*"), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(indices("RES0.*.Q"), (std::vector<uint32_t>{4}));
  EXPECT_EQ(indices("*").size(), 7u);
  EXPECT_TRUE(indices("NONE*").empty());
}

TEST(VariableTable, ShortNamesAndProgramVariables) {
  variable_table t = small_table();
  EXPECT_EQ(t.short_name(t.row(2)), "OUT_GAP");
  EXPECT_EQ(t.short_name(t.row(3)), "TOF0.PT");
  std::vector<std::string> own;
  for (const plc_variable* row : t.program_variables()) own.push_back(row->path);
  EXPECT_EQ(own, (std::vector<std::string>{"RES0.INSTANCE0.SELECT", "RES0.INSTANCE0.OUT_T", "RES0.INSTANCE0.OUT_GAP"}));
}

TEST(VariableTable, LoadsTheListingAndRejectsBrokenOnes) {
  // Every call overwrites the same listing.csv in the working folder. The temporary stream closes
  // at the end of its statement, so the text is on disk before load opens the file.
  auto write = [](const char* text) {
    std::ofstream("listing.csv") << text;
    return std::string("listing.csv");
  };
  variable_table t = variable_table::load(write("index,path,type,retained\n0,A.B,BOOL,0\n1,A.C,TIME,1\n"));
  ASSERT_EQ(t.rows().size(), 2u);
  EXPECT_EQ(t.row(1).type, iec_type::TIME);
  EXPECT_TRUE(t.row(1).retained);
  EXPECT_THROW(variable_table::load(write("index,path,type,retained\n0,A.B,FOO,0\n")), host_error);
  // The first row has index 1 instead of 0, which is refused.
  EXPECT_THROW(variable_table::load(write("index,path,type,retained\n1,A.B,BOOL,0\n")), host_error);
  EXPECT_THROW(variable_table::load(write("hello\n")), host_error);
  EXPECT_THROW(variable_table::load("missing.csv"), host_error);
}

}  // namespace
