/*
 * Checks the parser that turns a mapping table into node numbers for a panel of known size.
 * ParseMapping gets the text and the panel's x and y, and gives either a whole table or nothing,
 * so the tests need only ask whether there is a result and then read it through At. Refused texts
 * come first, then unusual ones that must still be taken.
 */
#include "capview2/mapping_file.h"

#include <gtest/gtest.h>

namespace tavrin::capview2 {
namespace {

// At takes the column first: At(1, 0) is the 5 of the first row and At(0, 1) the 11 of the second.
// A 4 x 3 panel has nodes 0 to 11, so 12 is refused. Spaces around 6 are dropped, and 99 lies past
// the two mapped columns.
TEST(Mapping, ReadsTheTableAndItsChecks) {
  const std::string good =
      "Original_X,4\r\nOriginal_Y,3\r\nMapping_X,2\r\nMapping_Y,2\r\n0,5\r\n11, 6 ,99\r\n";
  auto m = ParseMapping(good, 4, 3);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->mx, 2);
  EXPECT_EQ(m->my, 2);
  EXPECT_EQ(m->At(0, 0), 0u);
  EXPECT_EQ(m->At(1, 0), 5u);
  EXPECT_EQ(m->At(0, 1), 11u);
  EXPECT_EQ(m->At(1, 1), 6u);
  struct Case {
    const char* why;
    std::string text;
    int x, y;
  } bad[] = {
      {"another panel", good, 5, 3},
      {"a wrong word", "Original_x,4\nOriginal_Y,3\nMapping_X,1\nMapping_Y,1\n0\n", 4, 3},
      {"too few rows", "Original_X,4\nOriginal_Y,3\nMapping_X,1\nMapping_Y,2\n0\n", 4, 3},
      {"an extra row that is not digits", "Original_X,4\nOriginal_Y,3\nMapping_X,1\nMapping_Y,1\n0\nx\n", 4, 3},
      {"more than 128 rows", "Original_X,4\nOriginal_Y,3\nMapping_X,1\nMapping_Y,1\n" + [] {
         std::string rows;
         for (int i = 0; i < 129; ++i) rows += "0\n";
         return rows;
       }(), 4, 3},
      {"more than 128 fields", "Original_X,4\nOriginal_Y,3\nMapping_X,1\nMapping_Y,1\n0" + [] {
         std::string fields;
         // With the 0 already in front, 128 more fields make 129, one past the limit.
         for (int i = 0; i < 128; ++i) fields += ",0";
         return fields;
       }() + "\n", 4, 3},
      {"a short row", "Original_X,4\nOriginal_Y,3\nMapping_X,2\nMapping_Y,1\n0\n", 4, 3},
      {"not digits", "Original_X,4\nOriginal_Y,3\nMapping_X,1\nMapping_Y,1\n-1\n", 4, 3},
      {"an empty field", "Original_X,4\nOriginal_Y,3\nMapping_X,2\nMapping_Y,1\n0,\n", 4, 3},
      {"no such node", "Original_X,4\nOriginal_Y,3\nMapping_X,1\nMapping_Y,1\n12\n", 4, 3},
      {"MX of 0", "Original_X,4\nOriginal_Y,3\nMapping_X,0\nMapping_Y,1\n\n", 4, 3},
      {"MY over 127", "Original_X,4\nOriginal_Y,3\nMapping_X,1\nMapping_Y,128\n", 4, 3},
      {"nothing", "", 4, 3},
  };
  for (const auto& c : bad) EXPECT_FALSE(ParseMapping(c.text, c.x, c.y)) << c.why;
  // Rows past MY, and fields past MX, are checked, not refused and not used.
  struct Fine {
    const char* why;
    std::string text;
  } fine[] = {
      {"more rows than MY", "Original_X,4\nOriginal_Y,3\nMapping_X,1\nMapping_Y,1\n0\n1\n"},
      {"an extra row naming no node", "Original_X,4\nOriginal_Y,3\nMapping_X,1\nMapping_Y,1\n0\n99\n"},
      {"128 rows of 128 fields", "Original_X,4\nOriginal_Y,3\nMapping_X,1\nMapping_Y,1\n" + [] {
         std::string row = "0";
         // Counting from 1 gives exactly 128 fields, the largest row taken.
         for (int i = 1; i < 128; ++i) row += ",1";
         std::string rows;
         for (int i = 0; i < 128; ++i) rows += row + "\n";
         return rows;
       }()},
  };
  for (const auto& c : fine) {
    auto got = ParseMapping(c.text, 4, 3);
    ASSERT_TRUE(got) << c.why;
    EXPECT_EQ(got->my, 1) << c.why;
    EXPECT_EQ(got->At(0, 0), 0u) << c.why;
  }
}

}  // namespace
}  // namespace tavrin::capview2
