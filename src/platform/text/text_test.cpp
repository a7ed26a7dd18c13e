/*
 * Checks the ASCII and Unicode text helpers with fixed inputs and expected results. The trimming
 * table runs one input through both TrimSpace and TrimASCIISpace, so a row shows at once where the
 * two differ. The other tests cover lowering, case-blind comparison and space-and-tab trimming on
 * plain values. Bytes from 0x80 up appear in several of them to pin that multi-byte characters
 * come through unchanged.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace palimor::platform::text {
namespace {

// One input with two expected results, since the wide and the ASCII trim agree on some rows and
// part on others.
struct TrimCase {
  const char* name;
  std::string_view in;
  std::string_view unicode;  // TrimSpace
  std::string_view ascii;    // TrimASCIISpace
};

// Broken UTF-8 is spelled in hex escapes. "\xE2\x80" "A" is split in two literals because a hex
// escape takes in every hex digit after it, and A is one.
constexpr TrimCase kTrimCases[] = {
    {"empty", "", "", ""},
    {"only ascii spaces", " \t\n\v\f\r", "", ""},
    {"ascii both ends, inner kept", " \ta b\r\n", "a b", "a b"},
    {"nel and nbsp", "\u0085\u00a0x\u00a0\u0085", "x", "\u0085\u00a0x\u00a0\u0085"},
    {"ogham and ideographic", "\u1680x\u3000", "x", "\u1680x\u3000"},
    {"en quad to hair space", "\u2000\u200ax\u2005", "x", "\u2000\u200ax\u2005"},
    {"line, paragraph, narrow, math", "\u2028\u202fx\u205f\u2029", "x", "\u2028\u202fx\u205f\u2029"},
    {"mixed runs", " \u3000\t\u00a0x \u2009\n", "x", "\u3000\t\u00a0x \u2009"},
    {"only unicode spaces", "\u00a0\u3000\u2028", "", "\u00a0\u3000\u2028"},
    {"inner unicode space kept", "a\u00a0b", "a\u00a0b", "a\u00a0b"},
    // Characters next to the white-space ranges are not white space.
    {"zero width space", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},
    {"byte order mark", "\ufeffx", "\ufeffx", "\ufeffx"},
    {"U+2030 after the range", "\u2030x", "\u2030x", "\u2030x"},
    {"non-ascii letter kept", " \u00e9 ", "\u00e9", "\u00e9"},
    // Truncated or broken sequences are never white space.
    {"truncated wide space at end", "x\xE2\x80", "x\xE2\x80", "x\xE2\x80"},
    {"truncated wide space at start", "\xE2\x80" "A", "\xE2\x80" "A", "\xE2\x80" "A"},
    {"lone continuation bytes", "\x80\xA0x\xA0", "\x80\xA0x\xA0", "\x80\xA0x\xA0"},
    {"lone lead byte then space", "\xC2 ", "\xC2", "\xC2"},
    {"E2 80 with wrong third byte", "\xE2\x80\x7F", "\xE2\x80\x7F", "\xE2\x80\x7F"},
};

TEST(TrimTest, Table) {
  for (const auto& c : kTrimCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.in), c.unicode);
    EXPECT_EQ(TrimASCIISpace(c.in), c.ascii);
  }
}

TEST(TrimTest, ResultViewsTheInput) {
  std::string_view in = "\u00a0 abc \u3000";
  std::string_view out = TrimSpace(in);
  EXPECT_EQ(out, "abc");
  // U+00A0 takes two bytes and the space one, so the view must start at byte 3 of the input
  // itself, not in a copy.
  EXPECT_EQ(out.data(), in.data() + 3);
}

}  // namespace
}  // namespace palimor::platform::text

namespace palimor::platform::text {
namespace {

TEST(ToLowerASCIITest, LowersOnlyASCIILetters) {
  EXPECT_EQ(ToLowerASCII("My-App_09"), "my-app_09");
  // C3 89 and C3 A9 are the capital and small forms of one accented letter; the capital must stay.
  EXPECT_EQ(ToLowerASCII("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
  EXPECT_EQ(ToLowerASCII(""), "");
}

TEST(TrimSpaceTabTest, OnlySpaceAndTabGo) {
  EXPECT_EQ(TrimSpaceTab(" \t a b \t "), "a b");
  // CR and LF are outside the set, so they also stop the trim at once.
  EXPECT_EQ(TrimSpaceTab("\r\na\n"), "\r\na\n");
  EXPECT_EQ(TrimSpaceTab(" \t "), "");
}

TEST(LowerFirstASCIITest, LowersALeadingCapitalButNotAnAcronym) {
  EXPECT_EQ(LowerFirstASCII("Operation timed out"), "operation timed out");
  EXPECT_EQ(LowerFirstASCII("SSL connect error"), "SSL connect error");
  // A lone capital has no second letter that could make it an acronym, so it is lowered.
  EXPECT_EQ(LowerFirstASCII("A"), "a");
  EXPECT_EQ(LowerFirstASCII("\xC3\x89t"), "\xC3\x89t");
  EXPECT_EQ(LowerFirstASCII(""), "");
}

}  // namespace
}  // namespace palimor::platform::text

namespace palimor::platform::text {
namespace {

TEST(EqualFoldASCIITest, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {{"Reverse-Proxy", "reverse-proxy", true},
               {"websocket", "WebSocket", true},
               {"static", "statics", false},
               {"\xC3\x89", "\xC3\xA9", false},
               {"", "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + "|" + c.b);
    // The accented pair differs only in case yet must compare unequal, as folding covers ASCII
    // letters alone.
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace palimor::platform::text
