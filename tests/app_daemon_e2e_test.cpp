// The real executable in daemon mode with one game server: it detaches, writes its pid file, serves, and
// ends cleanly on SIGTERM. The test process makes itself the subreaper of its descendants, so the detached
// daemon becomes its child once the starting parent has left: it can be reaped and its exit status read.
// Then the operator's stop signals in daemon and console mode: a signal the process was started with
// ignored (nohup, a shell's background job) stays ignored; during a load held by an update service that
// does not answer, the first signal says that the server stops once loaded and a second one ends the
// process at once, with exit status 128 + the signal and (in daemon mode) the pid file removed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "standin/StandInTest.h"
#include "support/OrvexProcess.h"
#include "support/RunProcess.h"
#include "support/SubreaperScope.h"
#include "support/TempDir.h"

namespace orvex {
namespace {

using orvex::testing::OrvexProcess;
using orvex::testing::SubreaperScope;

using orvex::testing::TChildProcess;
using orvex::testing::TempDir;
using orvex::testing::TProcessResult;
using orvex::testing::TRunOptions;
using orvex::testing::WaitUntil;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string LinkTarget(pid_t pid, int fd) {
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? std::string("(closed)") : target.string();
}

// Sanitizer options of the environment, with reports written to files under `prefix` instead of the
// daemon's standard error, which leads nowhere.
std::vector<std::pair<std::string, std::string>> SanitizerLogEnv(const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    std::string options = value ? value : "";
    if (!options.empty()) options += ":";
    env.emplace_back(name, options + "log_path=" + prefix);
  }
  return env;
}

TEST(DaemonE2E, DetachesServesAndEndsCleanlyOnTermSignal) {
  TempDir dir;
  const orvex::testing::ServerPorts ports = orvex::testing::FreePorts();
  dir.WriteFile("orvexserver.conf", orvex::testing::BaseConfig(ports));
  const std::string pidFile = dir / "orvexserver.pid";
  const std::string logFile = dir / "orvexserver.log";
  const std::string sanitizerPrefix = dir / "sanitizer";
  auto log = [&] { return TempDir::ReadFile(logFile); };

  SubreaperScope reaper;
  ASSERT_TRUE(reaper.Ok()) << std::strerror(errno);

  TRunOptions options;
  options.unsetEnv = {"CONFIG_PATH", "PIDFILE"};
  options.env = SanitizerLogEnv(sanitizerPrefix);
  TChildProcess parent;
  auto started = Clock::now();
  ASSERT_TRUE(
      parent.Start({ORVEX_BINARY, "-C", dir.Path() + "/", "-l", dir.Path() + "/", "-p", pidFile}, options));
  const pid_t parentPid = parent.Pid();
  const TProcessResult r = parent.Wait(10000);
  std::cout << "[ info     ] the starting parent ended after " << SecondsSince(started) << " s\n";
  ASSERT_TRUE(orvex::testing::CleanExit(r)) << orvex::testing::Describe(r) << "\n" << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // The pid file holds the daemon's pid and a line end; the daemon is another process than the parent.
  std::string pidText;
  ASSERT_TRUE(WaitUntil(
      [&] {
        pidText = TempDir::ReadFile(pidFile);
        return pidText.ends_with("\n");
      },
      30000))
      << "pid file: \"" << pidText << "\"\n"
      << log();
  const pid_t pid = static_cast<pid_t>(std::strtol(pidText.c_str(), nullptr, 10));
  EXPECT_EQ(pidText, std::to_string(pid) + "\n");
  ASSERT_GT(pid, 0);
  EXPECT_NE(pid, parentPid);
  ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the daemon is not running as this process's child";

  // Standard input reads from /dev/null (or is closed); standard output and error lead to /dev/null.
  const std::string in = LinkTarget(pid, 0);
  EXPECT_TRUE(in == "/dev/null" || in == "(closed)") << in;
  EXPECT_EQ(LinkTarget(pid, 1), "/dev/null");
  EXPECT_EQ(LinkTarget(pid, 2), "/dev/null");

  ASSERT_TRUE(WaitUntil(
      [&] { return log().find("Orvex Server Daemon is listening...\n") != std::string::npos; }, 30000))
      << log();

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const auto termSent = Clock::now();
  int status = 0;
  // About a second is expected; the deadline is generous for loaded machines and sanitizer builds.
  const bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 5000);
  std::cout << "[ info     ] the daemon ended " << SecondsSince(termSent) << " s after SIGTERM\n";
  ASSERT_TRUE(ended) << "still running 5 s after SIGTERM\n" << log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

  EXPECT_FALSE(fs::exists(pidFile));
  const std::string text = log();
  EXPECT_TRUE(text.ends_with("]: Orvex Server Daemon has been shutdown.\n")) << text;
  const size_t shuttingDown = text.find("]: Orvex Server Daemon is shutting down...\n");
  EXPECT_NE(shuttingDown, std::string::npos) << text;
  EXPECT_GT(shuttingDown, text.find("Orvex Server Daemon is listening..."));
  EXPECT_NE(text.find("]: Ping server stopped.\n", shuttingDown), std::string::npos) << text;

  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("sanitizer"))
        << entry.path() << ":\n"
        << TempDir::ReadFile(entry.path());
  }
}

// A hang-up (the terminal that started it closed) and an interrupt stop the daemon the way SIGTERM
// does: the shutdown lines are logged, the pid file is gone and the exit status is 0.
TEST(DaemonE2E, HangUpAndInterruptStopItCleanly) {
  for (const int sig : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    const orvex::testing::ServerPorts ports = orvex::testing::FreePorts();
    dir.WriteFile("orvexserver.conf", orvex::testing::BaseConfig(ports));
    const std::string pidFile = dir / "orvexserver.pid";
    auto log = [&] { return TempDir::ReadFile(dir / "orvexserver.log"); };

    SubreaperScope reaper;
    ASSERT_TRUE(reaper.Ok()) << std::strerror(errno);
    TRunOptions options;
    options.unsetEnv = {"CONFIG_PATH", "PIDFILE"};
    options.env = SanitizerLogEnv(dir / "sanitizer");
    const TProcessResult r = orvex::testing::RunProcess(
        {ORVEX_BINARY, "-C", dir.Path() + "/", "-l", dir.Path() + "/", "-p", pidFile}, options, 30000);
    ASSERT_TRUE(orvex::testing::CleanExit(r)) << orvex::testing::Describe(r) << "\n" << r.err << log();
    const pid_t pid = static_cast<pid_t>(std::strtol(TempDir::ReadFile(pidFile).c_str(), nullptr, 10));
    ASSERT_GT(pid, 0) << log();
    ASSERT_TRUE(WaitUntil([&] { return log().find("Orvex Server Daemon is listening...") != std::string::npos; },
                          30000))
        << log();

    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    ASSERT_TRUE(WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 7000)) << log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_FALSE(fs::exists(pidFile));
    const std::string text = log();
    EXPECT_NE(text.find("]: Orvex Server Daemon is shutting down...\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("]: Orvex Server Daemon has been shutdown.\n")) << text;
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("sanitizer"))
          << entry.path() << ":\n"
          << TempDir::ReadFile(entry.path());
    }
  }
}

constexpr const char* kStopsAfterLoad =
    "The server stops once it has finished loading (a second stop signal ends it at once).\n";

std::string EndsAtOnce(int sig) {
  return "Second stop signal: the server ends at once (exit status " + std::to_string(128 + sig) + ").\n";
}

class DaemonAndConsoleStopSignals : public orvex::test::StandInTest {
 protected:
  // The update check of a load waits for the update service until HoldFile exists (never, unless the
  // test makes it).
  void HoldUpdateChecks(orvex::testing::TestIni& config) {
    server_->SetRoute(
        "/checkForUpdates",
        {{"status", 200}, {"body_b64", "[Update]\r\nReturnCode=776\r\n"}, {"hold_file", HoldFile()}});
    config.Set("OrvexServer", "UpdateHost", server_->HostPort());
    config.Set("OrvexServer", "CAFile", server_->CaFile());
  }
  std::string HoldFile() const { return hold_.Path() + "/release"; }

  TempDir hold_;
};

TEST_F(DaemonAndConsoleStopSignals, ConsoleModeKeepsASignalIgnoredAtItsStartIgnored) {
  for (const int sig : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    OrvexProcess server;
    server.IgnoreAtStart(sig);
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    ASSERT_EQ(::kill(server.Pid(), sig), 0);
    // A stop would begin at once; the server is still up a second later and then stops on SIGTERM.
    EXPECT_FALSE(WaitUntil([&] { return !server.Running(); }, 1000)) << server.Describe();
    EXPECT_EQ(server.CountInLog("is shutting down..."), 0u);
    ASSERT_EQ(::kill(server.Pid(), SIGTERM), 0);
    const TProcessResult r = server.WaitExit();
    EXPECT_TRUE(orvex::testing::CleanExit(r)) << orvex::testing::Describe(r) << server.Describe();
    EXPECT_NE(server.StdoutText().find("Shutting down...\n"), std::string::npos);
    EXPECT_FALSE(server.SanitizerReported()) << server.StderrText();
  }
}

// One SIGINT during the load: the line, then the servers stop as soon as the load is over (exit status 0).
// Two: the process ends at once, long before the held load would be over.
TEST_F(DaemonAndConsoleStopSignals, ConsoleModeStopsOnceLoadedOrAtOnceOnASecondSignal) {
  struct Case {
    const char* name;
    bool second;
  };
  for (const Case& c : {Case{"one signal", false}, Case{"two signals", true}}) {
    SCOPED_TRACE(c.name);
    OrvexProcess server;
    HoldUpdateChecks(server.Config());
    std::string error;
    ASSERT_TRUE(server.Start(&error, "Checking for updates...")) << error;
    ASSERT_EQ(::kill(server.Pid(), SIGINT), 0);
    ASSERT_TRUE(server.WaitForText(kStopsAfterLoad)) << server.Describe();
    EXPECT_TRUE(server.Running());
    if (c.second) {
      ASSERT_EQ(::kill(server.Pid(), SIGINT), 0);
      // The held load would last about a minute (the update check's deadline).
      const TProcessResult r = server.WaitExit(5000);
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(r.termSignal, 0);
      EXPECT_EQ(r.exitCode, 128 + SIGINT);
      EXPECT_NE(server.StderrText().find(EndsAtOnce(SIGINT)), std::string::npos) << server.StderrText();
      EXPECT_EQ(server.CountInLog("is listening..."), 0u);
    } else {
      std::ofstream(HoldFile()).put('\n');
      const TProcessResult r = server.WaitExit();
      EXPECT_TRUE(orvex::testing::CleanExit(r)) << orvex::testing::Describe(r) << server.Describe();
      const std::string out = server.StdoutText();
      EXPECT_NE(out.find("Running (press enter to quit)...\nShutting down...\n"), std::string::npos) << out;
      EXPECT_TRUE(out.ends_with("Shutdown.\n")) << out;
      std::filesystem::remove(HoldFile());
    }
    EXPECT_FALSE(server.SanitizerReported()) << server.StderrText();
  }
}

// The daemon's start is held by its update check: SIGTERM, then SIGTERM again once the first was taken.
// The starting command shows the first signal's line while the start still waits, then the second's; the
// daemon ends at once with its pid file gone, and the starting command ends with the daemon's status 143.
TEST_F(DaemonAndConsoleStopSignals, DaemonEndsAtOnceOnASecondSignalDuringItsLoadAndRemovesItsPidFile) {
  TempDir dir;
  orvex::testing::TestIni config(orvex::testing::BaseConfig(orvex::testing::FreePorts()));
  HoldUpdateChecks(config);
  dir.WriteFile("orvexserver.conf", config.Text());
  const std::string pidFile = dir / "orvexserver.pid";
  auto log = [&] { return TempDir::ReadFile(dir / "orvexserver.log"); };

  SubreaperScope reaper;
  ASSERT_TRUE(reaper.Ok()) << std::strerror(errno);
  TRunOptions options;
  options.unsetEnv = {"CONFIG_PATH", "PIDFILE"};
  TChildProcess parent;
  ASSERT_TRUE(
      parent.Start({ORVEX_BINARY, "-C", dir.Path() + "/", "-l", dir.Path() + "/", "-p", pidFile}, options));
  pid_t pid = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        pid = static_cast<pid_t>(std::strtol(TempDir::ReadFile(pidFile).c_str(), nullptr, 10));
        return pid > 0 && log().find("Checking for updates...") != std::string::npos;
      },
      30000))
      << log();

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // The note reaches the operator's terminal while the start goes on.
  ASSERT_TRUE(WaitUntil([&] { return parent.Stderr() == kStopsAfterLoad; }, 5000)) << parent.Stderr();
  ASSERT_EQ(::waitpid(parent.Pid(), nullptr, WNOHANG), 0) << "the starting command ended after one signal";
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const TProcessResult r = parent.Wait(5000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 128 + SIGTERM) << orvex::testing::Describe(r);
  EXPECT_EQ(r.err, std::string(kStopsAfterLoad) + EndsAtOnce(SIGTERM));
  // The starting command waited for the daemon: it is gone, reaped.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(pidFile));
  EXPECT_EQ(log().find("is listening..."), std::string::npos);
}

// Started by nohup (SIGHUP ignored), the daemon outlives a hang-up and still stops cleanly on SIGTERM.
TEST_F(DaemonAndConsoleStopSignals, DaemonKeepsAHangUpIgnoredAtItsStartIgnored) {
  TempDir dir;
  dir.WriteFile("orvexserver.conf", orvex::testing::BaseConfig(orvex::testing::FreePorts()));
  const std::string pidFile = dir / "orvexserver.pid";
  auto log = [&] { return TempDir::ReadFile(dir / "orvexserver.log"); };

  SubreaperScope reaper;
  ASSERT_TRUE(reaper.Ok()) << std::strerror(errno);
  TRunOptions options;
  options.unsetEnv = {"CONFIG_PATH", "PIDFILE"};
  options.ignoredSignals = {SIGHUP};
  const TProcessResult r = orvex::testing::RunProcess(
      {ORVEX_BINARY, "-C", dir.Path() + "/", "-l", dir.Path() + "/", "-p", pidFile}, options, 30000);
  ASSERT_TRUE(orvex::testing::CleanExit(r)) << orvex::testing::Describe(r) << "\n" << r.err << log();
  const pid_t pid = static_cast<pid_t>(std::strtol(TempDir::ReadFile(pidFile).c_str(), nullptr, 10));
  ASSERT_GT(pid, 0) << log();

  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  int status = 0;
  EXPECT_FALSE(WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 2500)) << log();
  EXPECT_EQ(log().find("is shutting down..."), std::string::npos);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 7000)) << log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_FALSE(std::filesystem::exists(pidFile));
}

}  // namespace
}  // namespace orvex
