// The real executable in each of its modes, with a temporary configuration, log and pid place.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/OrvexProcess.h"
#include "support/RunProcess.h"
#include "support/TempDir.h"

namespace orvex {
namespace {

using orvex::testing::RunProcess;
using orvex::testing::TChildProcess;
using orvex::testing::TempDir;
using orvex::testing::TProcessResult;
using orvex::testing::TRunOptions;
namespace fs = std::filesystem;

class AppModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "log");
    fs::create_directories(dir / "run");
    runOptions.unsetEnv = {"CONFIG_PATH", "PIDFILE"};
  }
  // The executable with the temporary folders and then the given switches.
  std::vector<std::string> Args(const std::vector<std::string>& switches) const {
    std::vector<std::string> args = {ORVEX_BINARY, "-C", dir / "conf", "-l", dir / "log", "-p", pidFile};
    args.insert(args.end(), switches.begin(), switches.end());
    return args;
  }

  TempDir dir;
  std::string pidFile = dir / "run/orvexserver.pid";
  TRunOptions runOptions;
};

// The version is the program's own: no folder, lock file, configuration or pid file is made or touched
// (another account may run it beside the service).
TEST_F(AppModesTest, VersionPrintTouchesNoFileOrFolder) {
  for (const auto& switches : {std::vector<std::string>{"-v"}, {"--version"}, {"-c", "-v"}, {"-v", "-m"}}) {
    const TProcessResult r = RunProcess(Args(switches), runOptions);
    EXPECT_EQ(r.exitCode, 0) << switches[0];
    EXPECT_EQ(r.out, "Orvex Server Daemon - Version 4.1.4.0 (64-bit)\n") << switches[0];
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(dir / "conf"));
  EXPECT_TRUE(fs::is_empty(dir / "log"));
  EXPECT_FALSE(fs::exists(pidFile));
}

// A start on a folder without a configuration names that first (the folder may be mistyped).
constexpr const char* kBuiltInDefaults =
    "the built-in defaults hold no game server (is the folder given with -C, or $CONFIG_PATH, the right "
    "one?)";

TEST_F(AppModesTest, ConsoleModeWithoutGameServersShutsDownAtOnce) {
  runOptions.closeStdin = false;  // ENTER never comes: the mode must not wait for it
  TChildProcess child;
  ASSERT_TRUE(child.Start(Args({"-c"}), runOptions));
  const TProcessResult r = child.Wait(10000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);  // nothing to serve is a failed start
  // The reason and the log's place follow the failure.
  EXPECT_EQ(r.err, "No game server was loaded.\n  No configuration was found in " +
                       std::string(dir / "conf/") + " (no orvexserver.conf there): " + kBuiltInDefaults +
                       ".\n  " + std::string(dir / "conf/orvexserver.conf") +
                       " holds no game server to load (NumServers of section OrvexServer, and sections "
                       "Server1, Server2, ...).\nLog: " +
                       std::string(dir / "log/orvexserver.log") + "\n");
  // The load's log lines are echoed in between; no game server loads, so nothing waits for ENTER.
  EXPECT_EQ(r.out.rfind("Orvex Server (Console Mode)\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Servers loaded: 0"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Running (press enter to quit)..."), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("Shutdown.\n")) << r.out;
  EXPECT_FALSE(fs::exists(pidFile));
}

TEST_F(AppModesTest, ManagerWithGuiSwitchOnlyCreatesAndFreesTheHost) {
  fs::create_directories(dir / "conf");
  fs::copy_file(std::string(ORVEX_SOURCE_DIR) + "/config/orvexserver_default.conf",
                dir / "conf/orvexserver_default.conf");
  const TProcessResult r = RunProcess(Args({"-m", "-g"}), runOptions);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  // The sample configuration became the private working configuration.
  EXPECT_EQ(TempDir::ReadFile(dir / "conf/orvexserver.conf"),
            TempDir::ReadFile(dir / "conf/orvexserver_default.conf"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "conf/orvexserver.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_directory(dir / "conf/updates"));
  EXPECT_FALSE(fs::exists(pidFile));
}

// Nothing listens where the update service should be: the update mode and the Server Manager's "Check
// For Updates" say that the check failed and why, never that there is no update; the mode exits 1.
TEST_F(AppModesTest, UnreachableUpdateServiceIsReportedAsAFailure) {
  dir.WriteFile("conf/orvexserver.conf",
                "[OrvexServer]\nUpdateHost=127.0.0.1:" + std::to_string(orvex::testing::PickFreePort()) + "\n");
  const TProcessResult r = RunProcess(Args({"-u"}), runOptions, 30000);
  EXPECT_EQ(r.exitCode, 1) << orvex::testing::Describe(r);
  EXPECT_EQ(r.out, "Checking for updates...\n");
  EXPECT_EQ(r.err.rfind("Update check failed! Reason=[", 0), 0u) << r.err;
  EXPECT_TRUE(r.err.ends_with("]\n")) << r.err;
  EXPECT_FALSE(fs::exists(pidFile));

  runOptions.stdinText = "7\n\n";  // Check For Updates, then leave
  const TProcessResult m = RunProcess(Args({"-m"}), runOptions, 30000);
  EXPECT_EQ(m.exitCode, 0) << orvex::testing::Describe(m);
  const size_t checking = m.out.find("Checking for updates...\n");
  EXPECT_NE(checking, std::string::npos) << m.out;
  EXPECT_NE(m.out.find(" [Main Menu]", checking), std::string::npos) << m.out;  // the menu comes back
  EXPECT_EQ(m.out.find("No updates available."), std::string::npos) << m.out;
  EXPECT_EQ(m.err.rfind("Update check failed! Reason=[", 0), 0u) << m.err;
}

TEST_F(AppModesTest, FailureEndsWithStatusOneAndTheMessageOnStandardError) {
  const TProcessResult r = RunProcess(Args({"-c", "-a", dir / "missingapp"}), runOptions);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(dir / "missingapp"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "Orvex Server (Console Mode)\n");
}

TEST_F(AppModesTest, RelativePathsMeanTheStartingFolder) {
  runOptions.workDir = dir.Path();
  const TProcessResult r = RunProcess(
      {ORVEX_BINARY, "-C", "conf", "-l", "log", "-p", "run/orvexserver.pid", "-m", "-g"}, runOptions);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The update folder is made after the working folder changed to the program's folder.
  EXPECT_TRUE(fs::is_directory(dir / "conf/updates"));
}

// With no game server to load the daemon ends right after its start: it has written its pid file and
// deletes it on the way out (before it closes it: the file stays locked until its name is gone); its
// waiting parent ends with status 1 and the reason.
TEST_F(AppModesTest, DaemonWritesItsPidFileAndDeletesItAtExit) {
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir / "run").c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_DELETE), 0);

  const TProcessResult r = RunProcess(Args({}), runOptions);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // The reason and the log's place follow the failure.
  EXPECT_EQ(r.err, "No game server was loaded.\n  No configuration was found in " +
                       std::string(dir / "conf/") + " (no orvexserver.conf there): " + kBuiltInDefaults +
                       ".\n  " + std::string(dir / "conf/orvexserver.conf") +
                       " holds no game server to load (NumServers of section OrvexServer, and sections "
                       "Server1, Server2, ...).\nLog: " +
                       std::string(dir / "log/orvexserver.log") + "\n");

  std::vector<uint32_t> events;
  auto collect = [&] {
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = ::read(watch, buf, sizeof(buf))) > 0) {
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        if (ev->len > 0 && std::string(ev->name) == "orvexserver.pid") events.push_back(ev->mask);
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return events.size() >= 3;
  };
  EXPECT_TRUE(orvex::testing::WaitUntil(collect, 10000));
  ::close(watch);
  EXPECT_EQ(events, (std::vector<uint32_t>{IN_CREATE, IN_DELETE, IN_CLOSE_WRITE}));
  EXPECT_FALSE(fs::exists(pidFile));
}

}  // namespace
}  // namespace orvex
