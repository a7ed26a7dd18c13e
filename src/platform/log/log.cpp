/*
 * Stamps messages with the time and writes them unbuffered to standard error, so nothing is left
 * to flush when Fatal ends the process through _Exit.
 */
#include "platform/log/log.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/timefmt/timefmt.h"

namespace palimor::platform::log {

void Print(std::string_view message) {
  std::string line = timefmt::FormatLogStamp(timefmt::Clock::now());
  line.push_back(' ');
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  size_t off = 0;
  // A write may take only part of the line.
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void Fatal(std::string_view message) {
  Print(message);
  std::_Exit(1);
}

}  // namespace palimor::platform::log
