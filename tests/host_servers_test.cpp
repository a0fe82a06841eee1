/*
 * Tests how a TOrvexServers host, built from a TOrvexServersOptions, picks its configuration,
 * update, log and pid file paths and its log level. Each choice runs from the option, to the
 * environment value, to the configuration file, to a fall-back inside the fixture's temporary
 * folder. Each case builds a host, checks its accessors and the files on disk, and often checks
 * them again after the host is destroyed. The process-wide ProcessHasConsole flag and the working
 * folder are shared state: tests change them, and TearDown puts them back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/FrennIniFile.h"
#include "foundation/FrennTypes.h"
#include "host/orvexservers.h"
#include "support/OrvexProcess.h"
#include "support/TempDir.h"

namespace orvex {
namespace {

using orvex::testing::TempDir;
namespace fs = std::filesystem;

// The host changes the working folder and reads the console flag: both are put back after each test.
class HostServersTest : public ::testing::Test {
 protected:
  // Creates the folders the defaults point to, so a default is kept only when a case removes or
  // bypasses its folder.
  void SetUp() override {
    fs::create_directories(dir / "app");
    fs::create_directories(dir / "etc");
    fs::create_directories(dir / "run");
    // Every fall-back place lies inside the test's folder.
    options.appPath = dir / "app";
    options.defaultConfPath = dir / "etc/";
    options.defaultPidFilename = dir / "run/orvexserver.pid";
    options.fallbackLogPath = dir / "varlog";
  }
  // Runs after every test, including tests that threw, because each host construction moves the
  // working folder to its application folder.
  void TearDown() override {
    ProcessHasConsole = true;
    fs::current_path(savedCwd);
  }

  // Declared before dir, so it captures the folder the test process started in, before any host
  // has changed it.
  fs::path savedCwd = fs::current_path();
  TempDir dir;
  TOrvexServersOptions options;
};

// Takes a string because the host's path accessors return strings with a trailing slash.
bool IsFolder(const std::string& path) { return fs::is_directory(path); }

// The option beats the environment value, the environment value is trimmed of surrounding spaces,
// and a trailing slash is added only when missing. With both empty, defaultConfPath is used.
TEST_F(HostServersTest, ConfigurationFolderChoice) {
  struct Case {
    std::string option, env, expected;
  };
  const Case cases[] = {
      {"", "", dir / "etc/"},
      {"", " " + (dir / "envconf") + " ", dir / "envconf/"},
      {dir / "optconf", dir / "envconf", dir / "optconf/"},
      {dir / "slashed/", "", dir / "slashed/"},
  };
  // One options object is reused, so every case must set both fields it varies.
  for (const Case& c : cases) {
    options.confPath = c.option;
    options.envConfigPath = c.env;
    TOrvexServers host(options);
    EXPECT_EQ(host.ConfPath(), c.expected) << c.option << "|" << c.env;
    EXPECT_EQ(host.ConfFilename(), c.expected + "orvexserver.conf");
    EXPECT_EQ(host.UpdatePath(), c.expected + "updates/");
    // The updates folder is created by the host, since SetUp never makes it.
    EXPECT_TRUE(IsFolder(host.UpdatePath())) << host.UpdatePath();
    EXPECT_EQ(host.Version(), "4.1.4.0");
    // current_path has no trailing slash, so one is appended before comparing with the slashed
    // expectation.
    EXPECT_EQ(fs::current_path().string() + "/", dir / "app/");
  }
}

// The order is: the existing option folder, then the file's LogPath key (absolute, or relative to
// appPath), then app/log. Anything missing falls to fallbackLogPath, which the host creates when
// needed.
TEST_F(HostServersTest, LogFolderChoiceAndLogFile) {
  fs::create_directories(dir / "opt-log");
  fs::create_directories(dir / "app/keylog");
  struct Case {
    bool appLogExists;
    std::string option, logPathKey, expected;
  };
  const Case cases[] = {
      {true, dir / "opt-log", "", dir / "opt-log/"},
      {true, dir / "missing", "", dir / "varlog/"},   // a missing folder falls back
      {true, "", dir / "opt-log", dir / "opt-log/"},  // key of the file
      {true, "", "keylog", dir / "app/keylog/"},      // relative key: under the application folder
      {true, "", "", dir / "app/log/"},               // default
      {false, "", "", dir / "varlog/"},               // default missing: fall-back, created
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + "|" + c.logPathKey);
    // Removing the fall-back folder on each pass proves the last case's host creates it rather
    // than finding it left over.
    fs::remove_all(dir / "varlog");
    if (c.appLogExists) {
      fs::create_directories(dir / "app/log");
    } else {
      fs::remove_all(dir / "app/log");
    }
    // Each pass rewrites the file, and an empty key value counts as no key.
    dir.WriteFile("etc/orvexserver.conf", "[OrvexServer]\nLogPath=" + c.logPathKey + "\n");
    options.logPath = c.option;
    {
      TOrvexServers host(options);
      EXPECT_EQ(host.LogPath(), c.expected);
      host.Log("first line", TFrennLoggerLogLevel::llMinimal);
      host.Log("debug line", TFrennLoggerLogLevel::llDebug);
    }
    // The host's logger writes its lines (time-stamped, at the configured level) into that folder.
    const std::string log = TempDir::ReadFile(c.expected + "orvexserver.log");
    EXPECT_NE(log.find("]: first line\n"), std::string::npos) << log;
    // The default level, llMinimal, drops llDebug lines.
    EXPECT_EQ(log.find("debug line"), std::string::npos);
    // Two cases expect opt-log, so the file is removed to keep the first case's lines from
    // satisfying the second.
    fs::remove(c.expected + "orvexserver.log");
  }
}

// Mapping shown here and below: absent gives llMinimal, 0 gives llNone, 2 gives llError and 3
// gives llDebug. Both 4 and -1 give llMinimal, not the nearest bound.
TEST_F(HostServersTest, LogLevelFromFileWithClamp) {
  // An existing log folder keeps these cases away from the log fall-back path.
  options.logPath = dir / "app";
  struct Case {
    const char* text;
    TFrennLoggerLogLevel level;
  };
  for (const Case& c :
       {Case{"", TFrennLoggerLogLevel::llMinimal}, Case{"LogLevel=3", TFrennLoggerLogLevel::llDebug},
        Case{"LogLevel=0", TFrennLoggerLogLevel::llNone}, Case{"LogLevel=4", TFrennLoggerLogLevel::llMinimal},
        Case{"LogLevel=-1", TFrennLoggerLogLevel::llMinimal}}) {
    dir.WriteFile("etc/orvexserver.conf", std::string("[OrvexServer]\n") + c.text + "\n");
    TOrvexServers host(options);
    EXPECT_EQ(host.Logger().GetLogLevel(), c.level) << c.text;
  }
}

// A name with no folder part or a missing folder falls back to defaultPidFilename. The option
// beats the trimmed environment value.
TEST_F(HostServersTest, PidFileChoice) {
  struct Case {
    std::string option, env, expected;
  };
  const Case cases[] = {
      {"", "", dir / "run/orvexserver.pid"},
      {dir / "run/mine.pid", "", dir / "run/mine.pid"},
      {"bare.pid", "", dir / "run/orvexserver.pid"},              // no folder part
      {dir / "nofolder/x.pid", "", dir / "run/orvexserver.pid"},  // folder missing
      {"", " " + (dir / "run/env.pid") + " ", dir / "run/env.pid"},
      {dir / "run/opt.pid", dir / "run/env.pid", dir / "run/opt.pid"},
  };
  options.logPath = dir / "app";
  for (const Case& c : cases) {
    options.pidFilename = c.option;
    options.envPidFile = c.env;
    TOrvexServers host(options);
    EXPECT_EQ(host.PIDFilename(), c.expected) << c.option << "|" << c.env;
  }
}

TEST_F(HostServersTest, OnlyAHostWithoutConsoleWritesAndDeletesThePidFile) {
  options.logPath = dir / "app";
  options.pidFilename = dir / "run/d.pid";
  // With a console (every mode but the daemon) a running daemon's pid file is left alone.
  dir.WriteFile("run/d.pid", "4242\n");
  { TOrvexServers host(options); }
  EXPECT_EQ(TempDir::ReadFile(dir / "run/d.pid"), "4242\n");

  ProcessHasConsole = false;
  {
    TOrvexServers host(options);
    // Without a console, construction writes the process id and a newline over the old content,
    // and destruction deletes the file.
    EXPECT_EQ(TempDir::ReadFile(dir / "run/d.pid"), std::to_string(::getpid()) + "\n");
  }
  EXPECT_FALSE(fs::exists(dir / "run/d.pid"));
}

TEST_F(HostServersTest, PidFileIsNotWrittenThroughASymbolicLink) {
  options.logPath = dir / "app";
  options.pidFilename = dir / "run/link.pid";
  const std::string victim = dir.WriteFile("victim", "keep me\n");
  fs::create_symlink(victim, dir / "run/link.pid");
  ProcessHasConsole = false;
  // Construction throws instead of following the link, and neither the target nor the link is
  // changed.
  EXPECT_THROW(TOrvexServers host(options), std::system_error);
  EXPECT_EQ(TempDir::ReadFile(victim), "keep me\n");
  EXPECT_TRUE(fs::is_symlink(dir / "run/link.pid"));
}

TEST_F(HostServersTest, FailedCreationRaisesAndLeavesNoPidFile) {
  options.logPath = dir / "app";
  options.pidFilename = dir / "run/d.pid";
  options.appPath = dir / "no-such-app";
  ProcessHasConsole = false;
  // The throw comes after the pid file would be chosen, yet no pid file is left behind.
  EXPECT_THROW(TOrvexServers host(options), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "run/d.pid"));
}

// Every relative option is resolved against the folder current at construction, here dir/start. So
// "../app" becomes dir/app, and the pid file is still removed from dir/start/run after the move.
TEST_F(HostServersTest, RelativePathsAreTakenFromTheStartingFolder) {
  fs::create_directories(dir / "start/log");
  fs::create_directories(dir / "start/run");
  fs::current_path(dir / "start");
  options.confPath = "conf";
  options.logPath = "log";
  options.pidFilename = "run/r.pid";
  options.appPath = "../app";
  ProcessHasConsole = false;
  {
    TOrvexServers host(options);
    EXPECT_EQ(host.ConfPath(), dir / "start/conf/");
    EXPECT_EQ(host.LogPath(), dir / "start/log/");
    EXPECT_EQ(host.PIDFilename(), dir / "start/run/r.pid");
    EXPECT_TRUE(IsFolder(dir / "start/conf/updates"));
    EXPECT_TRUE(fs::exists(dir / "start/run/r.pid"));
    EXPECT_TRUE(fs::equivalent(fs::current_path(), dir / "app"));
  }
  // Deleted at its real place although the working folder changed meanwhile.
  EXPECT_FALSE(fs::exists(dir / "start/run/r.pid"));
}

// With no orvexserver.conf, the _default file is copied in with mode 0600, whatever the source
// mode. LogLevel=2 in the copy gives llError.
TEST_F(HostServersTest, DefaultConfigurationCopiedPrivateAndNeverOverExisting) {
  options.logPath = dir / "app";
  const std::string sample = "[OrvexServer]\nLogLevel=2\n";
  dir.WriteFile("etc/orvexserver_default.conf", sample);
  ::chmod((dir / "etc/orvexserver_default.conf").c_str(), 0644);
  {
    TOrvexServers host(options);
    EXPECT_EQ(TempDir::ReadFile(host.ConfFilename()), sample);
    EXPECT_EQ(host.Logger().GetLogLevel(), TFrennLoggerLogLevel::llError);
  }
  // Checked after the host is gone, so the mode is the one the host left.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "etc/orvexserver.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file, even with a different level, is left exactly as it was.
  dir.WriteFile("etc/orvexserver.conf", "[OrvexServer]\nLogLevel=3\n");
  { TOrvexServers host(options); }
  EXPECT_EQ(TempDir::ReadFile(dir / "etc/orvexserver.conf"), "[OrvexServer]\nLogLevel=3\n");

  // Without a default file the configuration stays absent and reads as defaults.
  options.confPath = dir / "empty";
  TOrvexServers host(options);
  EXPECT_FALSE(fs::exists(dir / "empty/orvexserver.conf"));
  EXPECT_EQ(host.Logger().GetLogLevel(), TFrennLoggerLogLevel::llMinimal);
}

// A bare pid file name has no existing folder: the file goes to the default place, and the start's log
// line says where it went and why. A start without game servers says why in its problems.
TEST_F(HostServersTest, TheStartLogsWhereThePidFileWentAndWhyNothingLoaded) {
  // A bare name has no folder part, so it falls back to dir/run/orvexserver.pid.
  options.pidFilename = "orvexserver.pid";
  options.confPath = dir / "conf";
  options.logPath = dir / "log";
  fs::create_directories(dir / "log");
  // Free ports keep the ping and admin listeners from clashing with other processes, and
  // NumServers=0 leaves nothing to load.
  dir.WriteFile("conf/orvexserver.conf",
                "[OrvexServer]\nLocalAddress=127.0.0.1\nWebServiceURL=https://127.0.0.1:9\n"
                "UpdateHost=127.0.0.1:9\nLocalPassword=0123456789ABCDEF0123456789ABCDEF\nPingPort=" +
                    std::to_string(orvex::testing::PickFreePort()) +
                    "\nAdminPort=" + std::to_string(orvex::testing::PickFreePort()) +
                    "\nNumServers=0\n[AudioChat]\nEnabled=0\n");
  ProcessHasConsole = false;
  {
    TOrvexServers host(options);
    EXPECT_EQ(host.PIDFilename(), dir / "run/orvexserver.pid");
    // Load returns false and records exactly one problem, naming the configuration file and the
    // keys to fill.
    EXPECT_FALSE(host.Load(false));
    EXPECT_EQ(
        host.StartProblems(),
        (std::vector<std::string>{(dir / "conf/orvexserver.conf") +
                                  " holds no game server to load (NumServers of section OrvexServer, and "
                                  "sections Server1, Server2, ...)"}));
    // Unload runs even after a failed Load, before the host is destroyed.
    host.Unload(false);
  }
  const std::string log = TempDir::ReadFile(dir / "log/orvexserver.log");
  // The start's log line gives the chosen pid path and the given name in its reason.
  EXPECT_NE(log.find("]: Pid file: " + (dir / "run/orvexserver.pid") +
                     " (the name given, orvexserver.pid, has no existing folder)\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace orvex
