#include "syncstate/inline_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace palimor::syncstate::internal {
namespace {

// Texts at, below and above the inline size keep their bytes through every
// copy, move and assignment (the sanitizer build catches a double free or a
// leak of the heap form).
TEST(InlineTextTest, KeepsTextThroughCopyAndMove) {
  using Text = InlineText<16>;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"items", "0123456789"},            // 16 bytes with the NUL: inline
      {"items", "0123456789a"},           // 17: on the heap
      {std::string(200, 'x'), "record"},  // far past the size
  };
  for (const auto& [a, b] : cases) {
    const std::string want = a + std::string(1, '\0') + b;
    Text t(a, b);
    EXPECT_EQ(t.view(), want);
    Text copy(t);
    EXPECT_EQ(copy.view(), want);
    EXPECT_EQ(copy, t);
    Text moved(std::move(copy));
    EXPECT_EQ(moved.view(), want);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
    // Assignment over both forms, and onto itself.
    Text shortOne("s");
    Text longOne(std::string(40, 'l'));
    shortOne = t;
    longOne = t;
    EXPECT_EQ(shortOne.view(), want);
    EXPECT_EQ(longOne.view(), want);
    Text& same = longOne;
    longOne = same;
    EXPECT_EQ(longOne.view(), want);
    longOne = std::move(shortOne);
    EXPECT_EQ(longOne.view(), want);
    EXPECT_EQ(t.view(), want);
  }
  EXPECT_NE(Text("ab", "c"), Text("a", "bc"));
}

}  // namespace
}  // namespace palimor::syncstate::internal
