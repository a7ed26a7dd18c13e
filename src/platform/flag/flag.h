#pragma once

#include <string>
#include <vector>

namespace palimor::platform::flag {

struct Parsed {
  bool dev = false;
  // exit requested: status 0 for help, 2 for an error (stderrText holds what to print)
  bool exit = false;
  int exitStatus = 0;
  std::string stderrText;
};

// Parses the single boolean flag -dev with the usual single-dash flag rules.
Parsed ParseDevFlag(const std::vector<std::string>& argv);
std::string Usage(const std::string& prog);

}  // namespace palimor::platform::flag
