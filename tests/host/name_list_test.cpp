/*
 * Checks that split_list breaks a text at blanks and commas outside quotes, drops empty items and
 * keeps quotes in the item, and that split_lists joins several texts' items in order.
 */
#include "name_list.h"

#include <gtest/gtest.h>

namespace {

TEST(NameList, BlanksAndCommasSplitOutsideQuotes) {
  using list = std::vector<std::string>;
  const struct {
    const char* text;
    list items;
  } cases[] = {
      {"A B", {"A", "B"}},
      {"A,B", {"A", "B"}},
      {" A, B ,,C ", {"A", "B", "C"}},
      {"", {}},
      {"S='a, b' T=1", {"S='a, b'", "T=1"}},
      {"S='it$'s, x',T=1", {"S='it$'s, x'", "T=1"}},
      {"W=\"x y\"", {"W=\"x y\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_list(c.text), c.items) << c.text;
  EXPECT_EQ(split_lists({"A,B", "C"}), (list{"A", "B", "C"}));
}

}  // namespace
