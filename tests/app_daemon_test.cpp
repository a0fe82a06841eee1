/*
 * Runs TOrvexServerDaemon::Run with a scripted host in place of the real one, so that each start
 * outcome can be forced without any game server. The fixture points the host options at a
 * temporary folder, and Factory gives the daemon a maker that builds a ScriptedHost sharing the
 * fixture's unload counter. Each test then checks that Run freed its host (Servers() is null) and
 * unloaded it once, whether Load threw, loaded nothing, or loaded while a stop was already
 * requested.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "app/server_daemon_main.h"
#include "foundation/FrennTypes.h"
#include "host/orvexservers.h"
#include "support/TempDir.h"

namespace orvex {
namespace {

using orvex::testing::TempDir;
namespace fs = std::filesystem;

// A host whose load result (or failure) the test chooses; it counts its unloads.
class ScriptedHost : public TOrvexServers {
 public:
  // Raises throws a std::exception and RaisesNonStandard throws an int, which the log shows as the
  // message and as "unknown exception".
  enum class Outcome { Loaded, NothingLoaded, Raises, RaisesNonStandard };
  ScriptedHost(const TOrvexServersOptions& options, Outcome outcome, int& unloads)
      : TOrvexServers(options), FOutcome(outcome), FUnloads(unloads) {}
  // The flag is ignored: only Loaded returns true, so NothingLoaded is a load that ran but found
  // no game server.
  bool Load(bool) override {
    if (FOutcome == Outcome::Raises) throw std::runtime_error("voice server cannot be created");
    if (FOutcome == Outcome::RaisesNonStandard) throw 42;
    return FOutcome == Outcome::Loaded;
  }
  void Unload(bool) override { ++FUnloads; }

 private:
  Outcome FOutcome;
  // A reference to the fixture's counter, so the count can still be read after the daemon has
  // freed the host; the fixture must outlive every host.
  int& FUnloads;
};

class DaemonStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "log");
    options.appPath = dir.Path();
    options.confPath = dir / "conf";
    options.logPath = dir / "log";
    options.pidFilename = dir / "d.pid";
  }
  // Tests set these globals, so resetting them keeps one test's state out of the next.
  void TearDown() override {
    DaemonTerminated = false;
    ProcessHasConsole = true;
    fs::current_path(savedCwd);
  }
  TOrvexServerDaemon::TServersFactory Factory(ScriptedHost::Outcome outcome) {
    // Each call builds a new host on the fixture's options and counter.
    return [this, outcome] { return std::make_unique<ScriptedHost>(options, outcome, unloads); };
  }

  // Set when the fixture is built, before SetUp and the test body run.
  fs::path savedCwd = fs::current_path();
  TempDir dir;
  TOrvexServersOptions options;
  int unloads = 0;
};

TEST_F(DaemonStartTest, FailedStartIsLoggedUnloadedAndFreedBeforeItLeaves) {
  ProcessHasConsole = false;
  TOrvexServerDaemon daemon(Factory(ScriptedHost::Outcome::Raises));
  EXPECT_THROW(daemon.Run(), std::runtime_error);
  EXPECT_EQ(daemon.Servers(), nullptr);
  EXPECT_EQ(unloads, 1);
  EXPECT_FALSE(fs::exists(dir / "d.pid"));  // the freed host deleted its pid file
  const std::string log = TempDir::ReadFile(dir / "log/orvexserver.log");
  EXPECT_NE(log.find("]: [ERROR] Unhandled exception: [voice server cannot be created]\n"), std::string::npos)
      << log;
}

// Not every failure is a std::exception: any other one is logged and the host unloaded all the same.
TEST_F(DaemonStartTest, NonStandardFailureIsLoggedAndUnloadedToo) {
  ProcessHasConsole = false;
  TOrvexServerDaemon daemon(Factory(ScriptedHost::Outcome::RaisesNonStandard));
  EXPECT_THROW(daemon.Run(), int);
  EXPECT_EQ(daemon.Servers(), nullptr);
  EXPECT_EQ(unloads, 1);
  EXPECT_FALSE(fs::exists(dir / "d.pid"));
  const std::string log = TempDir::ReadFile(dir / "log/orvexserver.log");
  EXPECT_NE(log.find("]: [ERROR] Unhandled exception: [unknown exception]\n"), std::string::npos) << log;
}

TEST_F(DaemonStartTest, NoGameServerEndsRightAfterTheStart) {
  TOrvexServerDaemon daemon(Factory(ScriptedHost::Outcome::NothingLoaded));
  daemon.Run();  // returns without waiting for SIGTERM
  EXPECT_EQ(daemon.Servers(), nullptr);
  EXPECT_EQ(unloads, 1);
}

TEST_F(DaemonStartTest, TermSignalDuringTheStartStopsRightAfterIt) {
  TOrvexServerDaemon daemon(Factory(ScriptedHost::Outcome::Loaded));
  DaemonTerminated = true;  // SIGTERM came while loading
  daemon.Run();
  EXPECT_EQ(daemon.Servers(), nullptr);
  EXPECT_EQ(unloads, 1);
}

}  // namespace
}  // namespace orvex
