/*
 * Runs a table of command lines through ParseDevFlag and checks either the parsed flag or the exit
 * status and text, depending on whether an exit was requested. It also pins the exact usage text,
 * which both help and error output must contain.
 */
#include "platform/flag/flag.h"

#include <gtest/gtest.h>

namespace palimor::platform::flag {
namespace {

TEST(DevFlag, Table) {
  struct Case {
    // Without the program name, which the loop puts in front because parsing starts at index 1.
    std::vector<std::string> args;
    bool dev;
    bool exit;
    int status;
    // Compared when exit is set; the rows that parse normally leave it empty.
    std::string firstLine;
  } cases[] = {
      {{}, false, false, 0, ""},
      {{"-dev"}, true, false, 0, ""},
      {{"--dev"}, true, false, 0, ""},
      {{"-dev=true"}, true, false, 0, ""},
      {{"-dev=1"}, true, false, 0, ""},
      {{"-dev=T"}, true, false, 0, ""},
      {{"--dev=True"}, true, false, 0, ""},
      {{"-dev=false"}, false, false, 0, ""},
      {{"-dev=0"}, false, false, 0, ""},
      {{"-dev", "false"}, true, false, 0, ""},
      {{"-dev=true", "-dev=false"}, false, false, 0, ""},
      {{"serve", "-dev"}, false, false, 0, ""},
      {{"--", "-dev"}, false, false, 0, ""},
      {{"-", "-dev"}, false, false, 0, ""},
      {{"-dev=yes"}, false, true, 2, "invalid boolean value \"yes\" for -dev: parse error"},
      {{"-dev="}, false, true, 2, "invalid boolean value \"\" for -dev: parse error"},
      {{"-x"}, false, true, 2, "flag provided but not defined: -x"},
      {{"--verbose=1"}, false, true, 2, "flag provided but not defined: -verbose"},
      {{"---dev"}, false, true, 2, "bad flag syntax: ---dev"},
      {{"-=1"}, false, true, 2, "bad flag syntax: -=1"},
      {{"-Dev"}, false, true, 2, "flag provided but not defined: -Dev"},
      {{"-h"}, false, true, 0, "Usage of ./palimor:"},
      {{"--help"}, false, true, 0, "Usage of ./palimor:"},
      {{"-help=false"}, false, true, 0, "Usage of ./palimor:"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"./palimor"};
    std::string trace;
    for (const auto& a : c.args) {
      argv.push_back(a);
      trace += a + " ";
    }
    SCOPED_TRACE(trace);
    Parsed p = ParseDevFlag(argv);
    EXPECT_EQ(p.exit, c.exit);
    if (p.exit) {
      EXPECT_EQ(p.exitStatus, c.status);
      // An error puts its own line ahead of the usage text, while help starts with the usage
      // heading, so the first line tells the two apart.
      EXPECT_EQ(p.stderrText.substr(0, p.stderrText.find('\n')), c.firstLine);
      EXPECT_NE(p.stderrText.find(Usage("./palimor")), std::string::npos);
    } else {
      // Checked just for runs that go on, since dev has no use once an exit is requested.
      EXPECT_EQ(p.dev, c.dev);
    }
  }
  EXPECT_EQ(Usage("p"), "Usage of p:\n  -dev\n    \tEnable development mode (permissive CORS)\n");
}

}  // namespace
}  // namespace palimor::platform::flag
