#pragma once

// Small text helpers over UTF-8 byte strings.

#include <string>
#include <string_view>

namespace palimor::platform::text {

// Drops leading and trailing Unicode white space: ASCII TAB, LF, VT, FF, CR,
// SPACE, plus U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000. Invalid UTF-8 is never white space.
std::string_view TrimSpace(std::string_view s);

// Drops leading and trailing ASCII white space only (SPACE, TAB, LF, VT, FF, CR).
std::string_view TrimASCIISpace(std::string_view s);

// Drops leading and trailing SPACE and TAB only (the optional white space
// around HTTP header values and list items).
std::string_view TrimSpaceTab(std::string_view s);

// A copy with ASCII A-Z lowered; other bytes stay as they are.
std::string ToLowerASCII(std::string_view s);
// Equal when ASCII letters are compared without regard to case.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// The first letter lowered when it is an ASCII capital not followed by
// another ("Operation timed out" → "operation timed out", "SSL error"
// stays): library texts read as causes after a colon.
std::string LowerFirstASCII(std::string s);

}  // namespace palimor::platform::text
