// What the starting command of the daemon tells the operator on its terminal and in the log: each port
// and game server that did not start with its reason and the log's path, port values that never wrap to
// another port, and the changes a second stop signal during the daemon's last wait never wrote. The real
// executable runs as a daemon in a temporary folder; the test process is the subreaper that reaps it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/FrennFileLock.h"
#include "support/LockHolder.h"
#include "support/OrvexProcess.h"
#include "support/PortHolder.h"
#include "support/RunProcess.h"
#include "support/SubreaperScope.h"
#include "support/TempDir.h"

namespace orvex {
namespace {

using orvex::testing::FreePorts;
using orvex::testing::LockHolder;
using orvex::testing::ServerPorts;
using orvex::testing::SubreaperScope;
using orvex::testing::TChildProcess;
using orvex::testing::TcpPortHolder;
using orvex::testing::TempDir;
using orvex::testing::TestIni;
using orvex::testing::TProcessResult;
using orvex::testing::TRunOptions;
using orvex::testing::WaitUntil;

bool TcpPortListens(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

class StartReportE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reaper.Ok()) << std::strerror(errno);
    options.unsetEnv = {"CONFIG_PATH", "PIDFILE"};
    config = TestIni(orvex::testing::BaseConfig(ports));
  }
  void TearDown() override {
    if (daemonPid > 0 && ::kill(daemonPid, 0) == 0) {
      ::kill(daemonPid, SIGTERM);
      WaitUntil([&] { return ::waitpid(daemonPid, nullptr, WNOHANG) == daemonPid; }, 10000);
    }
    if (HasFailure()) std::cerr << "log:\n" << Log();
  }
  std::string LogFile() const { return dir / "orvexserver.log"; }
  std::string Log() const { return TempDir::ReadFile(LogFile()); }
  // Writes the configuration and runs the starting command until it returns; the daemon's pid is kept.
  TProcessResult StartDaemon() {
    dir.WriteFile("orvexserver.conf", config.Text());
    TChildProcess parent;
    EXPECT_TRUE(parent.Start(
        {ORVEX_BINARY, "-C", dir.Path() + "/", "-l", dir.Path() + "/", "-p", dir / "orvexserver.pid"},
        options));
    const TProcessResult r = parent.Wait(30000);
    daemonPid =
        static_cast<pid_t>(std::strtol(TempDir::ReadFile(dir / "orvexserver.pid").c_str(), nullptr, 10));
    return r;
  }
  // SIGTERM and the daemon's end; its exit status (-1 when it did not end in time).
  int StopDaemon(int sig = SIGTERM) {
    if (daemonPid <= 0 || ::kill(daemonPid, sig) != 0) return -1;
    int status = 0;
    if (!WaitUntil([&] { return ::waitpid(daemonPid, &status, WNOHANG) == daemonPid; }, 20000)) return -1;
    daemonPid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void AddServer(int index, const std::string& name, int tcpPort, int relayPort) {
    const std::string section = "Server" + std::to_string(index);
    config.Set(section, "Name", name);
    config.Set(section, "RelayType", "ipx");
    config.Set(section, "TCPPort", std::to_string(tcpPort));
    config.Set(section, "RelayPort", std::to_string(relayPort));
    config.Set(section, "MaxConnections", "16");
    config.Set(section, "AudioChat", "0");
    config.Set("OrvexServer", "NumServers", std::to_string(index));
  }

  SubreaperScope reaper;
  TempDir dir;
  ServerPorts ports = FreePorts();
  TestIni config;
  TRunOptions options;
  pid_t daemonPid = 0;
};

// The admin port held by another program: an ERROR line and no line saying that the admin server started
// or listens; the starting command names the port and the reason, and the log's path; the game server runs
// and the start's exit status stays 0.
TEST_F(StartReportE2E, AnAdminPortTakenAtTheStartIsAnErrorNamedOnTheStartingTerminal) {
  TcpPortHolder holder(ports.admin);
  ASSERT_TRUE(holder.Ok());
  const TProcessResult r = StartDaemon();
  EXPECT_EQ(r.exitCode, 0) << orvex::testing::Describe(r);
  const std::string problem = "Admin server not started: admin port " + std::to_string(ports.admin) +
                              " (TCP) could not be opened: Address already in use; the Server Manager cannot "
                              "reach this daemon";
  EXPECT_EQ(r.err, "Orvex Server started without all it was configured for:\n  " + problem +
                       ".\nLog: " + LogFile() + "\n");
  ASSERT_TRUE(WaitUntil([&] { return Log().find("is listening...") != std::string::npos; }, 10000));
  const std::string log = Log();
  EXPECT_NE(log.find("]: [ERROR] " + problem + ".\n"), std::string::npos);
  EXPECT_NE(log.find("ADMIN: [ERROR] Failed to start server on TCP port: " + std::to_string(ports.admin)),
            std::string::npos);
  EXPECT_EQ(log.find("Admin server started on TCP port"), std::string::npos);
  EXPECT_EQ(log.find("Listening for connections on port"), std::string::npos);
  EXPECT_TRUE(TcpPortListens(ports.tcp));
  EXPECT_EQ(StopDaemon(), 0);
}

// One of two game servers finds its TCP port held: the start goes on with the other (exit status 0) and its
// starting command names the server, its port and the reason, and the log's path.
TEST_F(StartReportE2E, AGameServersPortTakenIsNamedWithTheServerAndTheLog) {
  const ServerPorts second = FreePorts();
  AddServer(2, "Beta", second.tcp, second.relay);
  TcpPortHolder holder(second.tcp);
  ASSERT_TRUE(holder.Ok());
  const TProcessResult r = StartDaemon();
  EXPECT_EQ(r.exitCode, 0) << orvex::testing::Describe(r);
  EXPECT_EQ(r.err,
            "Orvex Server started without all it was configured for:\n  Server #2 \"Beta\" did not start: "
            "TCP port " +
                std::to_string(second.tcp) +
                " could not be opened: Address already in use.\nLog: " + LogFile() + "\n");
  ASSERT_TRUE(WaitUntil([&] { return Log().find("is listening...") != std::string::npos; }, 10000));
  EXPECT_NE(Log().find("Servers loaded: 1"), std::string::npos);
  EXPECT_TRUE(TcpPortListens(ports.tcp));
  EXPECT_EQ(StopDaemon(), 0);
}

// Port values that a port cannot hold are refused, each with a line naming the key and the section: the
// server is not loaded (never on the value cut to 16 bits), the file keeps what the operator wrote, and a
// refused ping port gives the default. Nothing loaded: the start fails (exit status 1) and says why.
TEST_F(StartReportE2E, PortValuesOutsideOneTo65535AreRefusedWithTheKeyNamed) {
  config.Set("Server1", "TCPPort", "99999");
  AddServer(2, "Beta", ports.tcp, 70000);
  const TProcessResult r = StartDaemon();
  EXPECT_EQ(r.exitCode, 1) << orvex::testing::Describe(r);
  const std::string tcp =
      "TCPPort=99999 in section Server1 is not a number from 1 to 65535: server #1 is not loaded";
  const std::string relay =
      "RelayPort=70000 in section Server2 is not a number from 1 to 65535: server #2 is not loaded";
  EXPECT_EQ(r.err, "No game server was loaded.\n  " + tcp + ".\n  " + relay + ".\nLog: " + LogFile() + "\n");
  const std::string log = Log();
  EXPECT_NE(log.find("]: [ERROR] " + tcp + ".\n"), std::string::npos) << log;
  EXPECT_NE(log.find("]: [ERROR] " + relay + ".\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Servers loaded: 0"), std::string::npos);
  EXPECT_FALSE(TcpPortListens(static_cast<uint16_t>(99999 - 65536)));
  const TestIni saved(TempDir::ReadFile(dir / "orvexserver.conf"));
  EXPECT_EQ(saved.Get("Server1", "TCPPort").value_or(""), "99999");
  EXPECT_EQ(saved.Get("Server2", "RelayPort").value_or(""), "70000");
}

// A second stop signal while the daemon's shutdown waits for the configuration file's lock ends it at once
// (exit status 143), and the log says which kept changes were never written.
TEST_F(StartReportE2E, ASecondStopSignalDuringTheLastWaitLogsWhatWasNeverWritten) {
  config.Set("OrvexServer", "LocalPassword", "");  // the daemon's new password must be written
  LockHolder lock(TFrennFileLock::LockFileName(dir / "orvexserver.conf"));
  dir.WriteFile("orvexserver.conf", config.Text());
  ASSERT_TRUE(lock.Hold());
  const TProcessResult r = StartDaemon();
  ASSERT_EQ(r.exitCode, 0) << orvex::testing::Describe(r) << r.err;
  ASSERT_TRUE(WaitUntil([&] { return Log().find("is listening...") != std::string::npos; }, 10000));
  ASSERT_NE(Log().find("[ERROR] Not written to the configuration file: the new local admin password"),
            std::string::npos);
  ASSERT_EQ(::kill(daemonPid, SIGTERM), 0);
  ASSERT_TRUE(WaitUntil(
      [&] { return Log().find("Writing the changes kept in memory before the end") != std::string::npos; },
      10000));
  EXPECT_EQ(StopDaemon(), 128 + SIGTERM);
  const std::string log = Log();
  EXPECT_NE(log.find("]: [ERROR] Never written to the configuration file: the new local admin password.\n"),
            std::string::npos);
  EXPECT_EQ(log.find("has been shutdown."), std::string::npos);
  EXPECT_EQ(
      TestIni(TempDir::ReadFile(dir / "orvexserver.conf")).Get("OrvexServer", "LocalPassword").value_or("?"),
      "");
}

}  // namespace
}  // namespace orvex
