// The real executable's command line: folders whose names hold a "-", the usage text, and command lines
// it must refuse before it reads or writes anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/OrvexProcess.h"
#include "support/RunProcess.h"
#include "support/TempDir.h"

namespace orvex {
namespace {

using orvex::testing::Describe;
using orvex::testing::RunProcess;
using orvex::testing::TChildProcess;
using orvex::testing::TempDir;
using orvex::testing::TProcessResult;
using orvex::testing::TRunOptions;
using orvex::testing::WaitUntil;
namespace fs = std::filesystem;

class CommandLineE2E : public ::testing::Test {
 protected:
  void SetUp() override { runOptions.unsetEnv = {"CONFIG_PATH", "PIDFILE"}; }

  TempDir dir;
  TRunOptions runOptions;
};

// A console-mode server whose configuration, log and pid folders all have a "-" in their names runs on
// exactly those folders: the sample configuration's ports are not taken, nothing appears beside them.
TEST_F(CommandLineE2E, FoldersWithDashesAreUsedWhole) {
  const orvex::testing::ServerPorts ports = orvex::testing::FreePorts();
  dir.WriteFile("orvex-a/conf-1/orvexserver.conf", orvex::testing::BaseConfig(ports));
  fs::create_directories(dir / "orvex-a/log-1");
  const std::string log = dir / "orvex-a/log-1/orvexserver.log";

  runOptions.closeStdin = false;
  TChildProcess child;
  ASSERT_TRUE(child.Start({ORVEX_BINARY, "-C", dir / "orvex-a/conf-1/", "--log", dir / "orvex-a/log-1",
                           "-p", dir / "orvex-a/x-1.pid", "-c"},
                          runOptions));
  const bool listening = WaitUntil(
      [&] { return TempDir::ReadFile(log).find("is listening...") != std::string::npos; }, 30000);
  child.WriteStdin("\n");
  const TProcessResult r = child.Wait(30000);
  ASSERT_TRUE(listening) << Describe(r) << "\n" << r.out << r.err;
  EXPECT_EQ(r.exitCode, 0) << Describe(r) << "\n" << r.err;
  EXPECT_NE(TempDir::ReadFile(log).find("Server started on UDP port: " + std::to_string(ports.relay)),
            std::string::npos)
      << TempDir::ReadFile(log);
  EXPECT_TRUE(fs::is_directory(dir / "orvex-a/conf-1/updates"));
  // Nothing was made on a folder name cut at its dash.
  for (const auto& entry : fs::directory_iterator(dir.Path())) EXPECT_EQ(entry.path().filename(), "orvex-a");
  for (const auto& entry : fs::directory_iterator(dir / "orvex-a")) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name == "conf-1" || name == "log-1") << name;
  }
}

TEST_F(CommandLineE2E, HelpPrintsTheUsageAndExitsZero) {
  for (const char* help : {"-h", "--help"}) {
    const TProcessResult r = RunProcess({ORVEX_BINARY, help, "-C", dir / "conf"}, runOptions);
    EXPECT_EQ(r.exitCode, 0) << help;
    EXPECT_EQ(r.out.rfind("Usage: orvexserver ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("-C, --conf FOLDER"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(fs::is_empty(dir.Path()));
}

// A mistyped command line runs no mode: the reason and the usage text go to standard error, the exit
// status is 1, and none of the folders it names (nor the pid file's) is created or written.
TEST_F(CommandLineE2E, UnknownOrMisusedOptionsRunNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"-V"}, "Unknown option: V\n"},
      {{"--version2"}, "Unknown option: version2\n"},
      {{"-c", "-x"}, "Unknown option: x\n"},
      {{"start"}, "Unknown option: start\n"},  // a word before the first dash
      {{"-v", "1"}, "Option v takes no value: 1\n"},
      {{"-c", "-C"}, "Option C needs a value.\n"},
      {{"-m", "-log"}, "Option log needs a value.\n"},
  };
  const std::vector<std::string> folders = {"-C", dir / "conf", "-l", dir / "log", "-p", dir / "run/x.pid"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = {ORVEX_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), folders.begin(), folders.end());
    const TProcessResult r = RunProcess(args, runOptions);
    EXPECT_EQ(r.exitCode, 1) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.reason + "\nUsage: orvexserver ", 0), 0u) << r.err;
    EXPECT_TRUE(fs::is_empty(dir.Path()));
  }
}

}  // namespace
}  // namespace orvex
