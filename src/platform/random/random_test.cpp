/*
 * Checks the shape of the random identifiers and tokens, the Base64 text against known answers,
 * and the comparison on equal, differing and unequally long input. Random values are tested only
 * for form and for not repeating.
 */
#include "platform/random/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace palimor::platform::random {
namespace {

TEST(Random, UUIDv4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      // Dashes follow bytes 4, 6, 8 and 10, at two digits a byte plus the dashes before them.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    // Index 14 is the high digit of byte 6, and 19 that of byte 8, whose top bits 10 allow only 8,
    // 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Random, Base64URLUnpadded) {
  struct Case {
    std::string in;
    const char* want;
  };
  // Lengths 0 to 6 cover each remainder. The bytes fb ff bf split into 62, 63, 62, 63, the two
  // characters where the URL-safe alphabet differs.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Base64URL(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size()), c.want);
  }
}

TEST(Random, Token32Is43UrlSafeCharacters) {
  auto a = Token32();
  auto b = Token32();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  for (char c : *a) {
    EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_')
        << *a;
  }
}

TEST(Random, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("Secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
  // The explicit lengths keep the zero byte from ending the strings early.
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace palimor::platform::random
