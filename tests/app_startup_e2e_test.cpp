// The real executable at start-up, in console mode and as a daemon, against what a careless operator
// leaves behind: a configuration it cannot read, a folder it cannot write, a second daemon on the same
// pid file, nothing to serve, a huge server count. Each case runs with temporary folders; the cases that
// need file modes to bite run the program under an unprivileged account when the tests run as root.
// The test process is the subreaper of its descendants, so a detached daemon can be reaped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/OrvexProcess.h"
#include "support/PortHolder.h"
#include "support/RunProcess.h"
#include "support/SubreaperScope.h"
#include "support/TempDir.h"

namespace orvex {
namespace {

using orvex::testing::SubreaperScope;

using orvex::testing::FreePorts;
using orvex::testing::ServerPorts;
using orvex::testing::TChildProcess;
using orvex::testing::TcpPortHolder;
using orvex::testing::TempDir;
using orvex::testing::TestIni;
using orvex::testing::TProcessResult;
using orvex::testing::TRunOptions;
using orvex::testing::WaitUntil;
namespace fs = std::filesystem;

// The folders of one start: conf/, log/ and run/ under a temporary folder that every account may enter.
// When the tests run as root, the program runs as "nobody" in the cases where file modes matter (root
// reads and writes through any mode); otherwise it runs as the test's own account.
class StartupE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    for (const char* sub : {"conf", "log", "run"}) fs::create_directories(dir / sub);
    runOptions.unsetEnv = {"CONFIG_PATH", "PIDFILE"};
    ports = FreePorts();
  }
  void TearDown() override {
    // Folders a case made read-only must not keep the temporary folder from going away.
    for (const char* sub : {"conf", "log", "run"}) ::chmod((dir / sub).c_str(), 0755);
  }

  // Runs the program as an account that file modes bind; false (the case is skipped) when that is
  // not possible here.
  bool Unprivileged() {
    if (::geteuid() != 0) {
      uid = ::geteuid();
      gid = ::getegid();
      return true;
    }
    const passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) return false;
    uid = static_cast<int>(pw->pw_uid);
    gid = static_cast<int>(pw->pw_gid);
    runOptions.runAsUid = uid;
    runOptions.runAsGid = gid;
    return true;
  }
  // Gives a folder or file to the account the program runs as.
  void GiveToProgram(const std::string& path) const {
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)), 0);
    }
  }

  std::vector<std::string> ConsoleArgs() const {
    return {ORVEX_BINARY, "-c", "-C", dir / "conf/", "-l", dir / "log/"};
  }
  std::vector<std::string> DaemonArgs() const {
    return {ORVEX_BINARY, "-C", dir / "conf/", "-l", dir / "log/", "-p", pidFile};
  }
  std::string Conf() const { return dir / "conf/orvexserver.conf"; }
  std::string Log() const { return TempDir::ReadFile(dir / "log/orvexserver.log"); }
  void WriteConf(const std::string& text) const { dir.WriteFile("conf/orvexserver.conf", text); }

  // Starts a console-mode server and waits for its start line; stops it with ENTER.
  TProcessResult RunConsoleUntilListening(bool& listened, int timeoutMs = 30000) {
    TRunOptions options = runOptions;
    options.closeStdin = false;
    TChildProcess child;
    listened = false;
    if (!child.Start(ConsoleArgs(), options)) return {};
    listened = WaitUntil(
        [&] { return Log().find("is listening...") != std::string::npos || ::kill(child.Pid(), 0) != 0; },
        timeoutMs);
    listened = listened && Log().find("is listening...") != std::string::npos;
    child.WriteStdin("\n");
    child.CloseStdin();
    return child.Wait(30000);
  }

  TempDir dir;
  std::string pidFile = dir / "run/orvexserver.pid";
  TRunOptions runOptions;
  ServerPorts ports;
  int uid = -1;
  int gid = -1;
};

struct FileState {
  std::string content;
  timespec mtime{};
  static FileState Of(const std::string& path) {
    FileState state;
    state.content = TempDir::ReadFile(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) state.mtime = st.st_mtim;
    return state;
  }
  bool operator==(const FileState& o) const {
    return content == o.content && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// A configuration that exists but cannot be read ends the start with the file's name on standard error
// and status 1, in console mode and for the daemon's waiting parent, and the file stays as it was.
TEST_F(StartupE2E, UnreadableConfigurationStopsTheStartAndStaysUntouched) {
  if (!Unprivileged()) GTEST_SKIP() << "no unprivileged account to run the program as";
  WriteConf(orvex::testing::BaseConfig(ports));
  // The program's account may write the folder (so a rewrite would succeed) but not read the file.
  for (const char* sub : {"conf", "log", "run"}) GiveToProgram(dir / sub);
  ASSERT_EQ(::chmod(Conf().c_str(), ::geteuid() == 0 ? 0600 : 0000), 0);
  const FileState before = FileState::Of(Conf());

  const TProcessResult console = orvex::testing::RunProcess(ConsoleArgs(), runOptions, 30000);
  EXPECT_EQ(console.exitCode, 1) << orvex::testing::Describe(console) << "\n" << console.out << console.err;
  EXPECT_NE(console.err.find("Cannot read the configuration file " + Conf()), std::string::npos) << console.err;

  SubreaperScope reaper;
  const TProcessResult daemon = orvex::testing::RunProcess(DaemonArgs(), runOptions, 30000);
  EXPECT_EQ(daemon.exitCode, 1) << orvex::testing::Describe(daemon);
  EXPECT_NE(daemon.err.find("Cannot read the configuration file " + Conf()), std::string::npos) << daemon.err;
  EXPECT_FALSE(fs::exists(pidFile));

  ::chmod(Conf().c_str(), 0600);
  EXPECT_TRUE(FileState::Of(Conf()) == before) << TempDir::ReadFile(Conf());
  for (const auto& entry : fs::directory_iterator(dir / "conf"))
    EXPECT_TRUE(entry.path().filename() == "orvexserver.conf" || entry.path().filename() == "updates")
        << entry.path();
}

// The configuration folder belongs to another account, the file to the program's: the generated local
// password is written back into the file itself, with one warning, and the server runs.
TEST_F(StartupE2E, WriteBackRewritesInPlaceWhenTheFolderIsNotWritable) {
  if (!Unprivileged()) GTEST_SKIP() << "no unprivileged account to run the program as";
  TestIni ini(orvex::testing::BaseConfig(ports));
  ini.Set("OrvexServer", "LocalPassword", "");
  WriteConf(ini.Text());
  fs::create_directories(dir / "conf/updates");
  GiveToProgram(Conf());
  GiveToProgram(dir / "log");
  ASSERT_EQ(::chmod(Conf().c_str(), 0600), 0);
  ASSERT_EQ(::chmod((dir / "conf").c_str(), 0555), 0);  // owned by root when the tests run as root

  bool listened = false;
  const TProcessResult r = RunConsoleUntilListening(listened);
  const std::string log = Log();
  EXPECT_TRUE(listened) << log << r.err;
  EXPECT_EQ(r.exitCode, 0) << orvex::testing::Describe(r) << "\n" << r.err;
  const std::string warning = "WARNING: No temporary file can be created beside \"" + Conf() +
                              "\"; the file was rewritten in place.";
  size_t count = 0;
  for (size_t pos = log.find(warning); pos != std::string::npos; pos = log.find(warning, pos + 1)) ++count;
  EXPECT_EQ(count, 1u) << log;

  const TestIni written(TempDir::ReadFile(Conf()));
  const std::string password = written.Get("OrvexServer", "LocalPassword").value_or("");
  EXPECT_EQ(password.size(), 32u) << TempDir::ReadFile(Conf());
  EXPECT_EQ(written.Get("Server1", "TCPPort"), std::to_string(ports.tcp));
}

// With one daemon running, a second one on the same pid file ends with status 1 and "another instance
// is running", and leaves the running daemon's pid file as it is; the first one later deletes it.
TEST_F(StartupE2E, SecondDaemonLeavesTheRunningOnesPidFile) {
  WriteConf(orvex::testing::BaseConfig(ports));
  SubreaperScope reaper;
  ASSERT_TRUE(reaper.Ok()) << std::strerror(errno);

  const TProcessResult first = orvex::testing::RunProcess(DaemonArgs(), runOptions, 30000);
  ASSERT_EQ(first.exitCode, 0) << orvex::testing::Describe(first) << "\n" << first.err << Log();
  EXPECT_EQ(first.err, "");
  const std::string pidText = TempDir::ReadFile(pidFile);
  const pid_t pid = static_cast<pid_t>(std::strtol(pidText.c_str(), nullptr, 10));
  ASSERT_GT(pid, 0) << pidText;
  ASSERT_NE(Log().find("Orvex Server Daemon is listening..."), std::string::npos) << Log();

  const TProcessResult second = orvex::testing::RunProcess(DaemonArgs(), runOptions, 30000);
  EXPECT_EQ(second.exitCode, 1) << orvex::testing::Describe(second);
  EXPECT_NE(second.err.find("Cannot write the pid file " + pidFile + ": another instance is running"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(TempDir::ReadFile(pidFile), pidText);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10000)) << Log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(pidFile));
}

// A daemon that fails before it has a log (its pid file cannot be written) tells its parent, which
// ends with status 1 and the reason.
TEST_F(StartupE2E, DaemonFailingBeforeItsLogReportsThroughItsParent) {
  WriteConf(orvex::testing::BaseConfig(ports));
  fs::create_directories(pidFile);  // a folder where the pid file should go
  SubreaperScope reaper;
  const TProcessResult r = orvex::testing::RunProcess(DaemonArgs(), runOptions, 30000);
  EXPECT_EQ(r.exitCode, 1) << orvex::testing::Describe(r);
  EXPECT_NE(r.err.find("Cannot write the pid file " + pidFile), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// A start in which no game server loads ends with status 1 in console mode and for the daemon's
// parent: with no server section, and with the one server's port held by another program.
TEST_F(StartupE2E, NoGameServerLoadedEndsWithStatusOne) {
  struct Case {
    const char* name;
    bool holdPort;
  };
  for (const Case& c : {Case{"no server section", false}, Case{"port held by another program", true}}) {
    SCOPED_TRACE(c.name);
    ports = FreePorts();
    TestIni ini(orvex::testing::BaseConfig(ports));
    if (!c.holdPort) ini.Set("OrvexServer", "NumServers", "0");
    WriteConf(ini.Text());
    TcpPortHolder holder(ports.tcp);
    if (c.holdPort) {
      ASSERT_TRUE(holder.Ok());
    }

    const TProcessResult console = orvex::testing::RunProcess(ConsoleArgs(), runOptions, 30000);
    EXPECT_EQ(console.exitCode, 1) << orvex::testing::Describe(console) << "\n" << console.out;
    EXPECT_NE(console.err.find("No game server was loaded."), std::string::npos) << console.err;
    EXPECT_NE(console.out.find("Servers loaded: 0"), std::string::npos) << console.out;
    EXPECT_TRUE(console.out.ends_with("Shutdown.\n")) << console.out;

    SubreaperScope reaper;
    const TProcessResult daemon = orvex::testing::RunProcess(DaemonArgs(), runOptions, 30000);
    EXPECT_EQ(daemon.exitCode, 1) << orvex::testing::Describe(daemon);
    EXPECT_NE(daemon.err.find("No game server was loaded."), std::string::npos) << daemon.err;
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(pidFile); }, 10000));
  }
}

// NumServers far beyond the sections in the file: the load walks the sections that exist and starts.
TEST_F(StartupE2E, HugeServerCountWalksOnlyTheSectionsThatExist) {
  TestIni ini(orvex::testing::BaseConfig(ports));
  ini.Set("OrvexServer", "NumServers", "2147483647");
  WriteConf(ini.Text());
  bool listened = false;
  const TProcessResult r = RunConsoleUntilListening(listened);
  const std::string log = Log();
  EXPECT_TRUE(listened) << log;
  EXPECT_EQ(r.exitCode, 0) << orvex::testing::Describe(r) << "\n" << r.err;
  EXPECT_NE(log.find("Servers loaded: 1"), std::string::npos) << log;
  EXPECT_EQ(log.find("Server #2"), std::string::npos) << log;
  EXPECT_FALSE(TestIni(TempDir::ReadFile(Conf())).Get("Server2", "RelayPort").has_value());
}

// The lock file of the configuration, as a start that must write (a new local password) meets it. The
// start makes a missing one with the configuration file's owner and mode, so that a hand edit under
// flock(1), by root under any umask, opens that one instead of making one the service cannot open. One
// that another account made, which the program cannot open, is replaced by its own where the folder lets
// it and no process holds it; otherwise the start says what to do, and still runs with the password kept
// in memory.
class DaemonLockFileE2E : public StartupE2E {};

TEST_F(DaemonLockFileE2E, TheStartMakesItsLockFileAndReplacesOneItCannotOpen) {
  if (!Unprivileged()) GTEST_SKIP() << "no unprivileged account to run the program as";
  struct Case {
    const char* name;
    bool foreignLock;  // a lock file the program cannot open is there before the start
    bool folderWritable;
    const char* line;  // in the log
    bool written;      // the new password reaches the file
  };
  const std::string lock = Conf() + ".lock";
  for (const Case& c : {Case{"no lock file", false, true, "Server 1: Loaded!", true},
                        Case{"another account's lock file", true, true,
                             " and could not be opened by this account (Permission denied); no process held "
                             "it: it was replaced by one that this account can open.",
                             true},
                        Case{"another account's lock file in a folder it cannot write", true, false,
                             " and cannot be opened by this account (Permission denied), nor replaced "
                             "(Permission denied): every write of the configuration fails until it is fixed. "
                             "As root: ",
                             false}}) {
    SCOPED_TRACE(c.name);
    ::chmod((dir / "conf").c_str(), 0755);
    fs::remove(lock);
    TestIni ini(orvex::testing::BaseConfig(ports));
    ini.Set("OrvexServer", "LocalPassword", "");
    WriteConf(ini.Text());
    fs::remove(dir / "log/orvexserver.log");
    fs::create_directories(dir / "conf/updates");
    GiveToProgram(dir / "conf");
    GiveToProgram(dir / "conf/updates");
    GiveToProgram(Conf());
    GiveToProgram(dir / "log");
    ASSERT_EQ(::chmod(Conf().c_str(), 0640), 0);
    if (c.foreignLock) {
      // Root's file of mode 0600 when the tests run as root (the program runs as another account); else
      // one of mode 0000, which its owner cannot open either.
      dir.WriteFile("conf/orvexserver.conf.lock", "");
      ASSERT_EQ(::chmod(lock.c_str(), ::geteuid() == 0 ? 0600 : 0000), 0);
    }
    if (!c.folderWritable) {
      // The in-place rewrite needs a folder the program may not write: root's, or its own made read-only.
      if (::geteuid() == 0) {
        ASSERT_EQ(::chown((dir / "conf").c_str(), 0, 0), 0);
      }
      ASSERT_EQ(::chmod((dir / "conf").c_str(), 0555), 0);
    }

    bool listened = false;
    const TProcessResult r = RunConsoleUntilListening(listened);
    const std::string log = Log();
    EXPECT_TRUE(listened) << log << r.err;
    EXPECT_EQ(r.exitCode, 0) << orvex::testing::Describe(r) << "\n" << r.err;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    const std::string password =
        TestIni(TempDir::ReadFile(Conf())).Get("OrvexServer", "LocalPassword").value_or("");
    EXPECT_EQ(password.size(), c.written ? 32u : 0u) << TempDir::ReadFile(Conf());
    EXPECT_EQ(
        log.find("Not written to the configuration file: the new local admin password") == std::string::npos,
        c.written)
        << log;
    if (c.folderWritable) {
      // The program's own lock file, with the configuration file's owner and mode.
      struct stat st {};
      ASSERT_EQ(::stat(lock.c_str(), &st), 0);
      EXPECT_EQ(static_cast<int>(st.st_uid), uid);
      EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
  }
}

// Root holds its own lock file (mode 0600, made under umask 077) for an edit while the program, run as
// another account, starts and must write a new local password: the lock file is not replaced, so the edit
// keeps the program out; the start says why and what root may run, and runs with the password in memory.
// Once the edit lets go, the program's next try replaces the lock file and stores the password, without a
// restart.
TEST_F(DaemonLockFileE2E, AnotherAccountsLockFileHeldAtTheStartIsReplacedOnlyOnceFree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold a lock file the program cannot open";
  ASSERT_TRUE(Unprivileged());
  const std::string lock = Conf() + ".lock";
  TestIni ini(orvex::testing::BaseConfig(ports));
  ini.Set("OrvexServer", "LocalPassword", "");
  WriteConf(ini.Text());
  fs::create_directories(dir / "conf/updates");
  for (const char* sub : {"conf", "conf/updates", "log"}) GiveToProgram(dir / sub);
  GiveToProgram(Conf());
  ASSERT_EQ(::chmod(Conf().c_str(), 0640), 0);
  const auto held = [&lock] {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return taken;
  };
  TChildProcess edit;
  TRunOptions holding;
  holding.closeStdin = false;
  ASSERT_TRUE(edit.Start({"/bin/sh", "-c", "umask 077; exec flock \"$1\" cat", "sh", lock}, holding));
  ASSERT_TRUE(WaitUntil(held, 10000));
  struct stat roots {};
  ASSERT_EQ(::lstat(lock.c_str(), &roots), 0);
  ASSERT_EQ(roots.st_uid, 0u);
  ASSERT_EQ(roots.st_mode & 0777, 0600u);

  TRunOptions options = runOptions;
  options.closeStdin = false;
  TChildProcess server;
  ASSERT_TRUE(server.Start(ConsoleArgs(), options));
  ASSERT_TRUE(WaitUntil([&] { return Log().find("is listening...") != std::string::npos; }, 30000)) << Log();
  const std::string log = Log();
  EXPECT_NE(
      log.find("[ERROR] The lock file \"" + lock +
               "\" of the configuration file is another account's (uid 0, mode 0600) and cannot be opened "
               "by this account (Permission denied), and a process holds it (an edit under flock?), so it "
               "was not replaced: every write of the configuration fails while it is held, and the first "
               "write after it is freed replaces it. To let this account use it at once, as root: "
               "chown -h -- " +
               std::to_string(uid) + ":" + std::to_string(gid) + " '" + lock + "'"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("Not written to the configuration file: the new local admin password"),
            std::string::npos)
      << log;
  // The program tries again meanwhile; the edit's lock file stays in place and held.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  struct stat during {};
  ASSERT_EQ(::lstat(lock.c_str(), &during), 0);
  EXPECT_EQ(during.st_ino, roots.st_ino);
  EXPECT_TRUE(held());
  EXPECT_EQ(TestIni(TempDir::ReadFile(Conf())).Get("OrvexServer", "LocalPassword").value_or(""), "");

  edit.CloseStdin();
  EXPECT_EQ(edit.Wait(10000).exitCode, 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return TestIni(TempDir::ReadFile(Conf())).Get("OrvexServer", "LocalPassword").value_or("").size() ==
               32;
      },
      15000))
      << Log() << TempDir::ReadFile(Conf());
  struct stat after {};
  ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, roots.st_ino);
  EXPECT_EQ(static_cast<int>(after.st_uid), uid);
  server.WriteStdin("\n");
  server.CloseStdin();
  const TProcessResult r = server.Wait(30000);
  EXPECT_EQ(r.exitCode, 0) << orvex::testing::Describe(r) << "\n" << r.err;
}

}  // namespace
}  // namespace orvex
