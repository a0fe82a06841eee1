// The Server Manager (orvexserver -m) on a pseudo-terminal against a daemon on loopback: the game
// servers list with its status lines, a server's edit menu, stop, start, save with restart, reload, and
// a password typed without echo.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/OrvexTest.h"
#include "support/TempDir.h"
#include "support/TerminalProcess.h"

namespace orvex {
namespace {

using orvex::testing::OrvexServerTest;
using orvex::testing::PickFreePort;
using orvex::testing::TempDir;
using orvex::testing::TTerminalProcess;

class ManagerServerMenusE2E : public OrvexServerTest {
 protected:
  // A second game server, not registered, on free ports; the first one carries a web ID.
  void AddServers() {
    Server().Config().Set("Server1", "ID", "web-1");
    Server().Config().Set("OrvexServer", "NumServers", "2");
    Server().Config().Set("Server2", "Name", "Second");
    Server().Config().Set("Server2", "RelayType", "ipx");
    Server().Config().Set("Server2", "TCPPort", std::to_string(PickFreePort()));
    Server().Config().Set("Server2", "RelayPort", std::to_string(PickFreePort()));
    Server().Config().Set("Server2", "MaxConnections", "8");
    Server().Config().Set("Server2", "AudioChat", "0");
  }
  bool StartManager() {
    std::string error;
    const bool ok = manager_.Start({ORVEX_BINARY, "-m", "-C", Server().Dir(), "-l", Server().Dir()},
                                   {"CONFIG_PATH", "PIDFILE"}, &error);
    EXPECT_TRUE(ok) << error;
    return ok && manager_.WaitFor("Started.\n");
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "Server Manager output:\n" << manager_.Output() << "\n";
    OrvexServerTest::TearDown();
  }

  TTerminalProcess manager_;
};

TEST_F(ManagerServerMenusE2E, AServerThatCannotStartIsNotReportedStarted) {
  AddServers();
  // Something else holds the first server's TCP port, so the daemon cannot start it.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(Server().Ports().tcp);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_TRUE(StartServer("Running (press enter to quit)..."));
  ASSERT_TRUE(StartManager());
  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(manager_.WaitFor(" [1] Test Server :: [Registered, Offline]\n"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "h"));
  ASSERT_TRUE(manager_.WaitFor("\nStarting server...\n"));
  ASSERT_TRUE(manager_.WaitFor(" Edit: "));
  const std::string said = manager_.Output().substr(manager_.Output().rfind("Starting server..."));
  EXPECT_EQ(said.find("Server started."), std::string::npos) << said;
  EXPECT_EQ(manager_.HangUp(), 0);  // a hung-up terminal ends the Server Manager cleanly
  ::close(holder);
}

}  // namespace
}  // namespace orvex
