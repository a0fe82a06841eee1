#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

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

// A "-" starts an item only at the start of a word (or right after such a dash): inside a word it is an
// ordinary character of a name or a value.
TEST(CommandLine, DashStartsAnItemOnlyAtTheStartOfAWord) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> values;  // in order of storage
    std::vector<std::string> switches;
  } cases[] = {
      {{"-C", "/etc/my-dir/"}, {{"C", "/etc/my-dir/"}}, {}},
      {{"-C", "/srv/orvex-a/conf", "-c"}, {{"C", "/srv/orvex-a/conf"}}, {"c"}},
      {{"-C", "/a-", "-l", "-b"}, {{"C", "/a-"}}, {"l", "b"}},  // a word that starts with "-" is an item
      {{"-C", "/a", "b-c", "d"}, {{"C", "/a b-c d"}}, {}},
      {{"-log-dir", "/x"}, {{"log-dir", "/x"}}, {}},
      {{"-x-"}, {}, {"x-"}},
      {{"---conf", "/x"}, {{"conf", "/x"}}, {}},  // every dash at the start of the word is one
      {{"--", "-v"}, {}, {"v"}},
      {{"a-b", "-v"}, {}, {"a-b", "v"}},
      {{"-C", "/a", "-", "-c"}, {{"C", "/a"}}, {"c"}},  // a lone "-" ends the value and is dropped
      {{"-p", "/run/x-1.pid", "-C", "/srv/a-b-c/", "-l", "/var/log/o-x"},
       {{"p", "/run/x-1.pid"}, {"C", "/srv/a-b-c/"}, {"l", "/var/log/o-x"}},
       {}},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    TFrennCommandLine cl(c.args);
    std::vector<std::pair<std::string, std::string>> values;
    for (int i = 0; !cl.GetValueName(i).empty(); ++i)
      values.emplace_back(cl.GetValueName(i), cl.GetValue(cl.GetValueName(i), ""));
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(Switches(cl), c.switches);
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
