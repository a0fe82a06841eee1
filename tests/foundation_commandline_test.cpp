#include <gtest/gtest.h>

#include <map>

#include "foundation/FrennCommandLine.h"

using orvex::TFrennCommandLine;

namespace {

std::vector<std::string> Switches(const TFrennCommandLine& cl) {
  std::vector<std::string> names;
  for (int i = 0; !cl.GetOptionName(i).empty(); ++i) names.push_back(cl.GetOptionName(i));
  return names;
}

}  // namespace

TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> values;  // short name -> expected GetValue(name, "")
    std::vector<std::string> switches;
    int count;
  } cases[] = {
      {{"-c", "-v"}, {}, {"c", "v"}, 2},
      {{"-v", "1"}, {{"v", "1"}}, {}, 1},  // a switch given with a value is a value
      {{"-C"}, {{"C", ""}}, {"C"}, 1},     // C without a value is a switch named C
      {{"-C", "/etc/x", "-c"}, {{"C", "/etc/x"}, {"c", ""}}, {"c"}, 2},
      {{"--conf", "/etc/x"}, {{"conf", "/etc/x"}}, {}, 1},
      {{"-C", "/etc/my-dir/"}, {{"C", "/etc/my"}}, {"dir/"}, 2},  // "-" ends the value
      {{"-", "x"}, {}, {}, 0},                                    // nameless item dropped
      {{"foo", "-v"}, {}, {"foo", "v"}, 2},
      {{"-C", "/a", "b"}, {{"C", "/a b"}}, {}, 1},
      {{"-l", "/a", "-l", "/b"}, {{"l", "/b"}}, {}, 2},
      {{"-c", "-c"}, {}, {"c"}, 2},
      {{}, {}, {}, 0},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    TFrennCommandLine cl(c.args);
    for (const auto& [name, value] : c.values) EXPECT_EQ(cl.GetValue(name, ""), value) << name;
    EXPECT_EQ(Switches(cl), c.switches);
    EXPECT_EQ(cl.GetParamCount(), c.count);
  }
}

TEST(CommandLine, ShortAndLongNames) {
  TFrennCommandLine cl(std::vector<std::string>{"-C", "/etc/x", "-c", "-conf", "/other", "--version"});
  EXPECT_EQ(cl.GetParams(), "-C /etc/x -c -conf /other --version");
  EXPECT_EQ(cl.GetValue("C", "conf"), "/etc/x");  // the short name is tried first
  EXPECT_EQ(cl.GetValue("x", "conf"), "/other");
  EXPECT_EQ(cl.GetValue("c", ""), "");  // an empty long name is never looked up
  EXPECT_TRUE(cl.GetOption("c", "console"));
  EXPECT_FALSE(cl.GetOption("C", "conf"));  // values are not switches
  EXPECT_TRUE(cl.GetOption("v", "version"));
  EXPECT_FALSE(cl.GetOption("V", ""));
  EXPECT_EQ(cl.GetOptionName(-1), "");
  EXPECT_EQ(cl.GetOptionName(2), "");

  TFrennCommandLine v1(std::vector<std::string>{"-v", "1"});
  EXPECT_FALSE(v1.GetOption("v", "version"));
  EXPECT_EQ(v1.GetValue("v", "version"), "1");
}

TEST(CommandLine, GivenTextAndProcessArguments) {
  TFrennCommandLine text("-p /run/x.pid -m");
  EXPECT_EQ(text.GetValue("p", "pid"), "/run/x.pid");
  EXPECT_TRUE(text.GetOption("m", "manage"));
  // The process form parses arguments 1..n: the program's own name is not an item.
  TFrennCommandLine process;
  EXPECT_FALSE(process.GetOption("m", "manage"));
  EXPECT_EQ(process.GetParams().find("orvex_tests"), std::string::npos) << process.GetParams();
}
