// The real executable in daemon mode with one game server: it detaches, writes its pid file, serves, and
// ends cleanly on SIGTERM. The test process makes itself the subreaper of its descendants, so the detached
// daemon becomes its child once the starting parent has left: it can be reaped and its exit status read.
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

#include "support/OrvexProcess.h"
#include "support/RunProcess.h"
#include "support/SubreaperScope.h"
#include "support/TempDir.h"

namespace orvex {
namespace {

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

}  // namespace
}  // namespace orvex
