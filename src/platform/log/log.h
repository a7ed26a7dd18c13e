#pragma once

#include <string_view>

namespace palimor::platform::log {

// Writes "YYYY/MM/DD hh:mm:ss message\n" to standard error in one write.
void Print(std::string_view message);
// Print, then exit with status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace palimor::platform::log
