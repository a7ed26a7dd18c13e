/*
 * Turns a command line into a Parsed value without printing or exiting: for help or an error it
 * fills in the text and status, and the caller acts on them. Arguments are read left to right up
 * to the first that is not a flag, and a later -dev overrides an earlier one.
 */
#include "platform/flag/flag.h"

#include "platform/error/error.h"

namespace palimor::platform::flag {

std::string Usage(const std::string& prog) {
  return "Usage of " + prog + ":\n  -dev\n    \tEnable development mode (permissive CORS)\n";
}

Parsed ParseDevFlag(const std::vector<std::string>& argv) {
  Parsed out;
  std::string prog = argv.empty() ? "palimor" : argv[0];
  auto fail = [&](const std::string& line) {
    out.exit = true;
    out.exitStatus = 2;
    out.stderrText = line + "\n" + Usage(prog);
    return out;
  };
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string name = arg.substr(1);
    if (!name.empty() && name[0] == '-') name = name.substr(1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool hasValue = false;
    // The first '=' splits name from value, so dev=a=b has the value a=b.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name != "dev") {
      if (name == "help" || name == "h") {
        out.exit = true;
        out.exitStatus = 0;
        out.stderrText = Usage(prog);
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // The next argument is not taken as a value: "-dev false" turns dev on, then the scan stops at
    // "false".
    if (!hasValue) {
      out.dev = true;
      continue;
    }
    if (value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" ||
        value == "True") {
      out.dev = true;
    } else if (value == "0" || value == "f" || value == "F" || value == "FALSE" ||
               value == "false" || value == "False") {
      out.dev = false;
    } else {
      return fail("invalid boolean value " + Quote(value) + " for -dev: parse error");
    }
  }
  return out;
}

}  // namespace palimor::platform::flag
