#pragma once

// Small text helpers shared inside syncstate.

#include <string_view>

namespace palimor::syncstate::internal {

// Drops leading and trailing white space (ASCII and the Unicode spaces).
std::string_view TrimSpace(std::string_view s);

}  // namespace palimor::syncstate::internal
