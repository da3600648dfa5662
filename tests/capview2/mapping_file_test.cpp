#include "capview2/mapping_file.h"

#include <gtest/gtest.h>

namespace tavrin::capview2 {
namespace {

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
      {"more rows than MY", "Original_X,4\nOriginal_Y,3\nMapping_X,1\nMapping_Y,1\n0\n1\n", 4, 3},
      {"a short row", "Original_X,4\nOriginal_Y,3\nMapping_X,2\nMapping_Y,1\n0\n", 4, 3},
      {"not digits", "Original_X,4\nOriginal_Y,3\nMapping_X,1\nMapping_Y,1\n-1\n", 4, 3},
      {"an empty field", "Original_X,4\nOriginal_Y,3\nMapping_X,2\nMapping_Y,1\n0,\n", 4, 3},
      {"no such node", "Original_X,4\nOriginal_Y,3\nMapping_X,1\nMapping_Y,1\n12\n", 4, 3},
      {"MX of 0", "Original_X,4\nOriginal_Y,3\nMapping_X,0\nMapping_Y,1\n\n", 4, 3},
      {"MY over 127", "Original_X,4\nOriginal_Y,3\nMapping_X,1\nMapping_Y,128\n", 4, 3},
      {"nothing", "", 4, 3},
  };
  for (const auto& c : bad) EXPECT_FALSE(ParseMapping(c.text, c.x, c.y)) << c.why;
}

}  // namespace
}  // namespace tavrin::capview2
