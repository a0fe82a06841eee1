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

TEST_F(ManagerServerMenusE2E, ListEditStopStartSaveWithRestartAndReload) {
  AddServers();
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(StartManager());

  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(
      manager_.WaitFor(" [Game Servers]\n\n [0] Add Server\n ------------------\n"
                       " [1] Test Server :: [Registered, Online, Connections=(0/64), Game Rooms=0]\n"
                       " [2] Second :: [Not Registered, Offline]\n ------------------\n [`] Refresh\n"
                       " [!] Reload Servers\n"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.WaitFor(" [Test Server / Edit]\n\n ID                             : web-1\n"));
  ASSERT_TRUE(manager_.WaitFor(" Password                       : ********\n"));
  ASSERT_TRUE(
      manager_.WaitFor(" [g] Stop\n [h] Start\n [i] Restart\n ------------------\n [j] Delete\n"
                       " ------------------\n [k] Save Changes\n"));

  // Stop: only "Y" goes on.
  ASSERT_TRUE(manager_.Answer(" Edit: ", "g"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "y"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "g"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor("\nStopping server...\nServer stopped.\n"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", ""));
  ASSERT_TRUE(manager_.WaitFor(" [1] Test Server :: [Registered, Offline]\n"));

  // Start: said only once the daemon's status shows the server running.
  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "h"));
  ASSERT_TRUE(manager_.WaitFor("\nStarting server...\nServer started.\n"));

  // A new password, typed without echo.
  ASSERT_TRUE(manager_.Answer(" Edit: ", "7"));
  ASSERT_TRUE(
      manager_.WaitFor(" [Test Server / Edit Password]\n\n Setting a password makes the server private.\n"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" New Password: ", "Pw9x"));
  ASSERT_TRUE(manager_.WaitFor(" [7] Password (********)\n"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "6"));
  ASSERT_TRUE(manager_.Answer(" New Max Connections (2..512) [64]: ", "32"));
  ASSERT_TRUE(manager_.WaitFor(" [6] Max Connections (32)\n"));

  // Save through the daemon, with the restart.
  ASSERT_TRUE(manager_.Answer(" Edit: ", "k"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(
      manager_.WaitFor("\nUpdating server...\nServer configuration has been updated.\n"
                       "WARNING - Changes to this server won't take effect until it's restarted.\n"));
  ASSERT_TRUE(manager_.Answer(" Restart now? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(
      manager_.WaitFor("\nStopping server...\nServer stopped.\nStarting server...\nServer started.\n"));
  ASSERT_TRUE(
      manager_.WaitFor(" [1] Test Server :: [Registered, Online, Connections=(0/32), Game Rooms=0]\n"));

  // Reload all.
  ASSERT_TRUE(manager_.Answer(" Selection: ", "!"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor("\nReloading servers...\nReload complete.\n", 60000));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  EXPECT_EQ(manager_.WaitExit(), 0);

  EXPECT_EQ(manager_.Output().find("Pw9x"), std::string::npos) << "the password was echoed";
  EXPECT_EQ(manager_.Output().find(std::string("Password=") + orvex::testing::kTestServerPassword),
            std::string::npos);
  const std::string conf = TempDir::ReadFile(Server().ConfigPath());
  EXPECT_NE(conf.find("Password=Pw9x\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("MaxConnections=32\n"), std::string::npos) << conf;
}

TEST_F(ManagerServerMenusE2E, AServerThatCannotStartIsNotReportedStarted) {
  AddServers();
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(StartManager());
  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "g"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor("\nStopping server...\nServer stopped.\n"));
  // Something else takes the stopped server's TCP port, so the daemon cannot start it again: the
  // daemon accepts the start request, and only its status tells that the server does not run.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(Server().Ports().tcp);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_TRUE(manager_.Answer(" Edit: ", "h"));
  ASSERT_TRUE(manager_.WaitFor(
      "\nStarting server...\nServer failed to start. Make sure ports are not in use by another process.\n"));
  ASSERT_TRUE(manager_.WaitFor(" Edit: "));
  EXPECT_EQ(manager_.HangUp(), 0);  // a hung-up terminal ends the Server Manager cleanly
  EXPECT_EQ(manager_.Output().find("Server started."), std::string::npos);
  ::close(holder);
}

}  // namespace
}  // namespace orvex
