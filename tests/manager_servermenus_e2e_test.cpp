// The Server Manager (orvexserver -m) on a pseudo-terminal against a daemon on loopback: the game
// servers list with its status lines, a server's edit menu, stop, start, save with restart, reload, and
// a password typed without echo.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/FrennFileLock.h"
#include "foundation/FrennIniFile.h"
#include "support/OrvexTest.h"
#include "support/TempDir.h"
#include "support/TerminalProcess.h"

namespace orvex {
namespace {

using orvex::testing::OrvexServerTest;
using orvex::testing::PickFreePort;
using orvex::testing::TempDir;
using orvex::testing::TestIni;
using orvex::testing::TTerminalProcess;

// Whether something accepts TCP connections on the loopback port.
bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

constexpr const char* kCannotName =
    "This server cannot be named to the daemon: it is not registered (it has no ID), and neither is another "
    "game server. Reload Servers restarts every server with the configuration file's settings.\n";

class ManagerServerMenusE2E : public OrvexServerTest {
 protected:
  // "ID/Name/TCPPort/RelayPort" of section Server<n> in the file as it is now.
  std::string SectionIdentity(int n) {
    const TestIni conf(TempDir::ReadFile(Server().ConfigPath()));
    const std::string s = "Server" + std::to_string(n);
    return conf.Get(s, "ID").value_or("") + "/" + conf.Get(s, "Name").value_or("") + "/" +
           conf.Get(s, "TCPPort").value_or("") + "/" + conf.Get(s, "RelayPort").value_or("");
  }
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
  // A second game server without ID on free ports, next to the first one, which has none either.
  int AddUnregisteredServer() {
    const int port = PickFreePort();
    Server().Config().Set("OrvexServer", "NumServers", "2");
    Server().Config().Set("Server2", "Name", "Second Srv");
    Server().Config().Set("Server2", "RelayType", "ipx");
    Server().Config().Set("Server2", "TCPPort", std::to_string(port));
    Server().Config().Set("Server2", "RelayPort", std::to_string(PickFreePort()));
    Server().Config().Set("Server2", "MaxConnections", "8");
    Server().Config().Set("Server2", "AudioChat", "0");
    return port;
  }
  bool StartManager() { return StartManager(manager_); }
  bool StartManager(TTerminalProcess& manager) {
    std::string error;
    const bool ok = manager.Start({ORVEX_BINARY, "-m", "-C", Server().Dir(), "-l", Server().Dir()},
                                  {"CONFIG_PATH", "PIDFILE"}, &error);
    EXPECT_TRUE(ok) << error;
    return ok && manager.WaitFor("Started.\n");
  }
  // The number the configuration gives a key of a section (0 when absent).
  int ConfigNumber(const std::string& section, const std::string& key) {
    return std::stoi(Server().Config().Get(section, key).value_or("0"));
  }
  // Adds section n without ID on free ports; its TCP port.
  int AddPlainServer(int n, const std::string& name, int maxConnections) {
    const std::string s = "Server" + std::to_string(n);
    const int port = PickFreePort();
    Server().Config().Set("OrvexServer", "NumServers", std::to_string(n));
    Server().Config().Set(s, "Name", name);
    Server().Config().Set(s, "RelayType", "ipx");
    Server().Config().Set(s, "TCPPort", std::to_string(port));
    Server().Config().Set(s, "RelayPort", std::to_string(PickFreePort()));
    Server().Config().Set(s, "MaxConnections", std::to_string(maxConnections));
    Server().Config().Set(s, "AudioChat", "0");
    return port;
  }
  // With Server1 (ID, 500 connections) and Server2 (no ID, 16) in the file: the daemon runs Server2 at 12,
  // and the Server Manager stops, starts and restarts it (and never Server1).
  void StopStartAndRestartTheSecondServer() {
    const int secondPort = ConfigNumber("Server2", "TCPPort");
    ASSERT_TRUE(StartServer());
    const int firstPort = Server().Ports().tcp;
    ASSERT_TRUE(Server().WaitForText("Reducing maximum connections to 12."));
    ASSERT_TRUE(StartManager());

    ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
    ASSERT_TRUE(
        manager_.WaitFor(" [1] Test Server :: [Registered, Online, Connections=(0/500), Game Rooms=0]\n"
                         " [2] Second :: [Not Registered, Online, Connections=(0/12), Game Rooms=0]\n"));
    ASSERT_TRUE(manager_.Answer(" Selection: ", "2"));
    ASSERT_TRUE(manager_.Answer(" Edit: ", "g"));
    ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
    ASSERT_TRUE(manager_.WaitFor("\nStopping server...\nServer stopped.\n"));
    EXPECT_FALSE(Listening(secondPort));
    EXPECT_TRUE(Listening(firstPort));
    ASSERT_TRUE(manager_.Answer(" Edit: ", "h"));
    ASSERT_TRUE(manager_.WaitFor("\nStarting server...\nServer started.\n"));
    EXPECT_TRUE(Listening(secondPort));
    ASSERT_TRUE(manager_.Answer(" Edit: ", "i"));
    ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
    ASSERT_TRUE(
        manager_.WaitFor("\nStopping server...\nServer stopped.\nStarting server...\nServer started.\n"));
    EXPECT_TRUE(Listening(secondPort));
    EXPECT_EQ(Server().CountInLog("Requesting to stop server #2..."), 2u);
    EXPECT_EQ(Server().CountInLog("Requesting to stop server #1..."), 0u);
    ASSERT_TRUE(manager_.Answer(" Edit: ", ""));
    ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
    ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
    EXPECT_EQ(manager_.WaitExit(), 0);
    // Nothing was edited: the section keeps its own maximum.
    EXPECT_NE(TempDir::ReadFile(Server().ConfigPath()).find("[Server2]"), std::string::npos);
    EXPECT_EQ(TestIni(TempDir::ReadFile(Server().ConfigPath())).Get("Server2", "MaxConnections").value_or(""),
              "16");
  }
  // Answers the add-server wizard up to its verify menu: a server without audio chat on the given ports.
  void AnswerAddWizard(TTerminalProcess& manager, const std::string& name, int tcpPort, int relayPort) {
    ASSERT_TRUE(manager.Answer(" Selection: ", "0"));
    ASSERT_TRUE(manager.Answer(" Name: ", name));
    ASSERT_TRUE(manager.Answer(" Host: ", ""));
    ASSERT_TRUE(manager.Answer(" Selection: ", "1"));
    ASSERT_TRUE(manager.Answer(" TCP Port (1..65535) [6000]: ", std::to_string(tcpPort)));
    ASSERT_TRUE(manager.Answer(" Relay Port (1..65535) [10450]: ", std::to_string(relayPort)));
    for (const char* prompt :
         {" Max Connections (2..512) [16]: ", " Password: ", " Enable No Player Rooms (y/n) [n]: ",
          " Enable Friend Private Access (y/n) [n]: ", " Enable Friend Rooms (y/n) [n]: ",
          " Welcome Message: "})
      ASSERT_TRUE(manager.Answer(prompt, ""));
    ASSERT_TRUE(manager.Answer(" Enable Audio Chat (y/n) [y]: ", "n"));
    ASSERT_TRUE(manager.Answer(" Enable Hide Pings (y/n) [y]: ", ""));
    ASSERT_TRUE(manager.WaitFor(" [Verify New Server Configuration]\n"));
  }
  // The wizard's Save Changes saves "Delta" directly as [Server3], beside [Server2] "Bravo", and the menus
  // are left.
  void ExpectDeltaSavedAsServer3(TTerminalProcess& manager, int tcpPort) {
    ASSERT_TRUE(manager.Answer(" Selection: ", "g"));
    ASSERT_TRUE(manager.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
    ASSERT_TRUE(manager.WaitFor(
        "\nAdding server...\nServer configuration has been updated.\nServer configuration has been "
        "saved directly to the configuration file and will take effect once the server has been "
        "started.\n"));
    ASSERT_TRUE(manager.WaitFor(" [3] Delta :: [Not Registered, Offline]\n"));
    EXPECT_EQ(FileValue("OrvexServer", "NumServers"), "3");
    EXPECT_EQ(FileValue("Server2", "Name"), "Bravo");
    EXPECT_EQ(FileValue("Server3", "Name"), "Delta");
    EXPECT_EQ(FileValue("Server3", "TCPPort"), std::to_string(tcpPort));
    ASSERT_TRUE(manager.Answer(" Selection: ", ""));
    ASSERT_TRUE(manager.Answer(" Selection: ", ""));
    EXPECT_EQ(manager.WaitExit(), 0);
  }
  // Another writer (a daemon, a second Manager, an editor under flock) sets keys of a section.
  void OtherWriterSets(const std::string& section,
                       const std::vector<std::pair<std::string, std::string>>& keys) {
    TFrennIniFile other(Server().ConfigPath());
    for (const auto& [key, value] : keys) other.WriteString(section, key, value);
    other.UpdateFile();
  }
  // The value of a key in the file as it is now ("" when absent).
  std::string FileValue(const std::string& section, const std::string& key) {
    return TestIni(TempDir::ReadFile(Server().ConfigPath())).Get(section, key).value_or("");
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "Server Manager output:\n" << manager_.Output() << "\n";
      if (!next_.Output().empty()) std::cerr << "Next Server Manager output:\n" << next_.Output() << "\n";
    }
    OrvexServerTest::TearDown();
  }

  TTerminalProcess manager_;
  TTerminalProcess next_;  // a later run of the Server Manager
};

TEST_F(ManagerServerMenusE2E, ListEditStopStartSaveWithRestartAndReload) {
  AddServers();
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(StartManager());

  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(
      manager_.WaitFor(" [Game Servers]\n\n [0] Add Server\n ------------------\n"
                       " [1] Test Server :: [Registered, Online, Connections=(0/64), Game Rooms=0]\n"
                       " [2] Second :: [Not Registered, Online, Connections=(0/8), Game Rooms=0]\n"
                       " ------------------\n [`] Refresh\n"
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

// A Manager that cannot reach the daemon on the file's admin port (the file names another one than the
// daemon read at its start, or another program held the port then) says so above the list with the reason
// and the hint, and shows a server whose game port answers as Status Unknown, never Offline: a daemon it
// cannot ask runs it.
TEST_F(ManagerServerMenusE2E, ADaemonWithoutItsAdminPortIsShownUnreachableBesideServersWithoutId) {
  AddUnregisteredServer();
  ASSERT_TRUE(StartServer());
  const std::string nobody = std::to_string(PickFreePort());
  Server().Config().Set("OrvexServer", "AdminPort", nobody);
  std::ofstream(Server().ConfigPath()) << Server().Config().Text();
  ASSERT_TRUE(StartManager());
  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(manager_.WaitFor(" [Game Servers]\n\n The Orvex Server daemon at [127.0.0.1:" + nobody +
                               "] could not be reached.\n Reason=[Connection refused].  A server whose game "
                               "port answers shows Status Unknown: a changed AdminPort takes effect at the "
                               "daemon's next start, so a daemon started before the change still listens on "
                               "its old port.\n\n [0] Add Server\n ------------------\n"
                               " [1] Test Server :: [Not Registered, Status Unknown]\n"
                               " [2] Second Srv :: [Not Registered, Status Unknown]\n"));
  EXPECT_EQ(manager_.Output().find("Offline"), std::string::npos);
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  EXPECT_EQ(manager_.WaitExit(), 0);
}

// A web account whose login fails (the web service's port is closed): the reload completes, and the
// Manager says that no access token was stored, so the servers are not listed, instead of leaving that to
// the daemon's log.
TEST_F(ManagerServerMenusE2E, AReloadWhoseLoginFailedSaysTheServersAreNotListed) {
  Server().Config().Set("OrvexServer", "WebServiceURL",
                        "https://127.0.0.1:" + std::to_string(PickFreePort()));
  Server().Config().Set("Login", "Username", "operator");
  Server().Config().Set("Login", "Password", "pw");
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(StartManager());
  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "!"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor(
      "\nReloading servers...\nReload complete.\nWARNING - No access token is stored after the reload: the "
      "daemon's login to the Orvex web service failed (or its token is not written yet), so the servers are "
      "not listed for players.  The daemon's log gives the reason (Watch Log).\n",
      60000));
  EXPECT_TRUE(Server().WaitForCount("[ERROR] Connection failed.  Reason=[", 2));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  EXPECT_EQ(manager_.WaitExit(), 0);
}

TEST_F(ManagerServerMenusE2E, UnregisteredServersAreOnlyActedOnWhenTheDaemonCanTellThemApart) {
  const int secondPort = AddUnregisteredServer();
  ASSERT_TRUE(StartServer());
  const int firstPort = Server().Ports().tcp;
  ASSERT_TRUE(StartManager());

  // Both run, and the list says so although the daemon cannot be asked about either of them.
  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(manager_.WaitFor(" [1] Test Server :: [Not Registered, Online]\n"
                               " [2] Second Srv :: [Not Registered, Online]\n"));

  // Stop, Start and Restart on the second are refused with the reason; the first keeps running.
  ASSERT_TRUE(manager_.Answer(" Selection: ", "2"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "g"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor(std::string("\nStopping server...\n") + kCannotName));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "i"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor(std::string("\nStopping server...\n") + kCannotName));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "h"));
  ASSERT_TRUE(manager_.WaitFor(std::string("\nStarting server...\n") + kCannotName));
  EXPECT_TRUE(Listening(firstPort));
  EXPECT_TRUE(Listening(secondPort));

  // Deleting it takes it out of the file; the daemon runs it until the reload that is offered.
  ASSERT_TRUE(manager_.Answer(" Edit: ", "j"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor("\nDeleting server...\nServer deleted from the configuration file."));
  EXPECT_TRUE(Listening(secondPort));
  ASSERT_TRUE(manager_.Answer(" Reload now? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor("\nReloading servers...\nReload complete.\n", 60000));
  EXPECT_FALSE(Listening(secondPort));

  // Now the first is the only server without ID: the daemon is asked about it, and stops it alone.
  ASSERT_TRUE(
      manager_.WaitFor(" [1] Test Server :: [Not Registered, Online, Connections=(0/64), Game Rooms=0]\n"
                       " ------------------\n"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "g"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor("\nStopping server...\nServer stopped.\n"));
  EXPECT_FALSE(Listening(firstPort));

  // A new TCP port, saved through the daemon and applied by the restart it offers.
  const int newPort = PickFreePort();
  ASSERT_TRUE(manager_.Answer(" Edit: ", "4"));
  ASSERT_TRUE(manager_.Answer(" New TCP Port (1..65535) [" + std::to_string(firstPort) + "]: ",
                              std::to_string(newPort)));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "k"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor("\nUpdating server...\nServer configuration has been updated.\n"));
  ASSERT_TRUE(manager_.Answer(" Restart now? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(
      manager_.WaitFor("\nStopping server...\nServer stopped.\nStarting server...\nServer started.\n"));
  EXPECT_TRUE(Listening(newPort));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  EXPECT_EQ(manager_.WaitExit(), 0);
}

// After a game server without ID was deleted from the file alone and the reload declined, the daemon's
// first server without ID is still the deleted one: the remaining one must not be taken for it, neither in
// its list line, nor by Stop, nor by Save Changes, until a reload.
TEST_F(ManagerServerMenusE2E, ADeclinedReloadLeavesTheManagerUnsureWhichUnregisteredServerTheDaemonTakes) {
  const std::string reason =
      "game servers were added or deleted in the configuration file since the daemon loaded its servers, so "
      "the daemon's first server without an ID, which it would take for this one, may be another server.";
  Server().Config().Set("Server1", "Name", "Gone Srv");
  Server().Config().Set("Server1", "MaxConnections", "64");
  const int keptPort = AddUnregisteredServer();
  Server().Config().Set("Server2", "Name", "Kept Srv");
  ASSERT_TRUE(StartServer());
  const int gonePort = Server().Ports().tcp;
  ASSERT_TRUE(StartManager());

  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(
      manager_.WaitFor(" [1] Gone Srv :: [Not Registered, Online]\n"
                       " [2] Kept Srv :: [Not Registered, Online]\n"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "j"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor("\nDeleting server...\nServer deleted from the configuration file."));
  ASSERT_TRUE(manager_.Answer(" Reload now? (Y/n) [n]: ", "n"));

  // The list line shows none of the deleted server's figures.
  ASSERT_TRUE(manager_.WaitFor(" [1] Kept Srv :: [Not Registered, Online]\n ------------------\n"));
  const size_t afterDelete = manager_.Mark();

  // Stop says why it does not act and offers the reload; both servers keep running.
  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "g"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor(
      "\nStopping server...\nThis server cannot be named to the daemon: it is not registered (it has no ID), "
      "and " +
      reason + " Reload Servers loads every server again from the configuration file.\n"));
  ASSERT_TRUE(manager_.Answer(" Reload now? (Y/n) [n]: ", "n"));
  EXPECT_TRUE(Listening(gonePort));
  EXPECT_TRUE(Listening(keptPort));

  // Save Changes writes the file and says that a reload applies it.
  ASSERT_TRUE(manager_.Answer(" Edit: ", "k"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor(
      "\nUpdating server...\nServer configuration has been saved to the configuration file. This server is "
      "not registered (it has no ID), and " +
      reason +
      " So the daemon was not asked to apply it: the changes take effect when the servers are reloaded.\n"));
  ASSERT_TRUE(manager_.Answer(" Reload now? (Y/n) [n]: ", "n"));
  ASSERT_TRUE(manager_.WaitFor(" [1] Kept Srv :: [Not Registered, Online]\n"));
  EXPECT_EQ(manager_.Output().find("Connections=(", afterDelete), std::string::npos);
  // The daemon was asked to stop or update nothing (its first server without ID is the deleted one).
  EXPECT_EQ(Server().CountInLog("Requesting to stop server"), 0u);
  EXPECT_EQ(Server().CountInLog("Requesting to update server"), 0u);
  EXPECT_TRUE(Listening(gonePort));
  EXPECT_TRUE(Listening(keptPort));

  // After Reload Servers the daemon runs the file's servers: Stop acts on the remaining one again.
  ASSERT_TRUE(manager_.Answer(" Selection: ", "!"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor("\nReloading servers...\nReload complete.\n", 60000));
  ASSERT_TRUE(
      manager_.WaitFor(" [1] Kept Srv :: [Not Registered, Online, Connections=(0/8), Game Rooms=0]\n"));
  EXPECT_FALSE(Listening(gonePort));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "g"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor("\nStopping server...\nServer stopped.\n"));
  EXPECT_FALSE(Listening(keptPort));
  ASSERT_TRUE(manager_.Answer(" Edit: ", ""));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  EXPECT_EQ(manager_.WaitExit(), 0);
}

// The same as above across two runs of the Server Manager, with servers that the daemon's status cannot
// tell apart (both at 16 connections): the run after the one that deleted the first server and declined
// the reload must not take the daemon's first server without ID (still the deleted one) for the other.
TEST_F(ManagerServerMenusE2E, ALaterRunStillKnowsThatTheDaemonRunsServersTheFileNoLongerHas) {
  Server().Config().Set("Server1", "Name", "Gone Srv");
  Server().Config().Set("Server1", "MaxConnections", "16");
  const int keptPort = AddPlainServer(2, "Kept Srv", 16);
  ASSERT_TRUE(StartServer());
  const int gonePort = Server().Ports().tcp;

  ASSERT_TRUE(StartManager());
  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(
      manager_.WaitFor(" [1] Gone Srv :: [Not Registered, Online]\n"
                       " [2] Kept Srv :: [Not Registered, Online]\n"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "j"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor("\nDeleting server...\nServer deleted from the configuration file."));
  ASSERT_TRUE(manager_.Answer(" Reload now? (Y/n) [n]: ", "n"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  EXPECT_EQ(manager_.WaitExit(), 0);
  EXPECT_NE(TempDir::ReadFile(Server().ConfigPath()).find("ServersChangedSinceLoad=1"), std::string::npos);

  // The next run lists the remaining server without the daemon's figures, and its Stop says why it does
  // not act: the daemon would stop the deleted server.
  ASSERT_TRUE(StartManager(next_));
  ASSERT_TRUE(next_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(next_.WaitFor(" [1] Kept Srv :: [Not Registered, Online]\n ------------------\n"));
  ASSERT_TRUE(next_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(next_.Answer(" Edit: ", "g"));
  ASSERT_TRUE(next_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(next_.WaitFor(
      "\nStopping server...\nThis server cannot be named to the daemon: it is not registered (it has no ID), "
      "and game servers were added or deleted in the configuration file since the daemon loaded its servers, "
      "so the daemon's first server without an ID, which it would take for this one, may be another server. "
      "Reload Servers loads every server again from the configuration file.\n"));
  ASSERT_TRUE(next_.Answer(" Reload now? (Y/n) [n]: ", "n"));
  EXPECT_EQ(Server().CountInLog("Requesting to stop server"), 0u);
  EXPECT_TRUE(Listening(gonePort));
  EXPECT_TRUE(Listening(keptPort));

  // After Reload Servers the daemon runs the file's servers: Stop stops the remaining one.
  ASSERT_TRUE(next_.Answer(" Edit: ", ""));
  ASSERT_TRUE(next_.Answer(" Selection: ", "!"));
  ASSERT_TRUE(next_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(next_.WaitFor("\nReloading servers...\nReload complete.\n", 60000));
  ASSERT_TRUE(next_.WaitFor(" [1] Kept Srv :: [Not Registered, Online, Connections=(0/16), Game Rooms=0]\n"));
  EXPECT_FALSE(Listening(gonePort));
  EXPECT_EQ(TempDir::ReadFile(Server().ConfigPath()).find("ServersChangedSinceLoad"), std::string::npos);
  ASSERT_TRUE(next_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(next_.Answer(" Edit: ", "g"));
  ASSERT_TRUE(next_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(next_.WaitFor("\nStopping server...\nServer stopped.\n"));
  EXPECT_FALSE(Listening(keptPort));
  ASSERT_TRUE(next_.Answer(" Edit: ", ""));
  ASSERT_TRUE(next_.Answer(" Selection: ", ""));
  ASSERT_TRUE(next_.Answer(" Selection: ", ""));
  EXPECT_EQ(next_.WaitExit(), 0);
}

// The daemon's load lowers the second section's 16 connections to 12 (the total limit of 512): the status
// of its server without ID then shows 12, which is still this section's server. Stop and Start act on it.
TEST_F(ManagerServerMenusE2E, AServerTheDaemonLoadedWithFewerConnectionsIsStillStoppedAndStarted) {
  AddServers();
  Server().Config().Set("Server1", "MaxConnections", "500");
  Server().Config().Set("Server2", "MaxConnections", "16");
  StopStartAndRestartTheSecondServer();
}

// Audio chat is on with a voice limit of 20, but the voice kit fails to start: the daemon loads without the
// voice limit, so the 500 connections of the first server stay and the second runs at 12, where a load with
// the kit would have run the first at 20 and the second at 16. The Server Manager, which cannot see the
// kit, still takes the daemon's server without ID for the second section.
TEST_F(ManagerServerMenusE2E, AServerLoadedWhileTheVoiceKitFailedIsStillStoppedAndStarted) {
  AddServers();
  Server().Config().Set("AudioChat", "Enabled", "1");
  Server().Config().Set("AudioChat", "Port", std::to_string(PickFreePort()));
  Server().Config().Set("AudioChat", "MaxConnections", "20");
  Server().Config().Set("Server1", "MaxConnections", "500");
  Server().Config().Set("Server1", "AudioChat", "1");
  Server().Config().Set("Server2", "MaxConnections", "16");
  Server().Config().Set("Server2", "AudioChat", "1");
  Server().SetEnv("ORVEX_VOICEKIT_FAIL", "init");
  StopStartAndRestartTheSecondServer();
  EXPECT_EQ(Server().CountInLog("Audio chat server failed to initialize!"), 1u);
}

// A server deleted from the file alone (the reload declined) moves the sections above it down while the
// daemon still knows them by their old numbers. The deletion is the operator's and kept: a registered
// server saved through the daemon lands at once in its own section (found by its ID), never in the one
// that now holds its old number, and nothing else of the file changes.
TEST_F(ManagerServerMenusE2E, ASaveAfterADeclinedReloadWritesOnlyTheServersOwnSection) {
  Server().Config().Set("Server1", "Name", "Gone Srv");
  Server().Config().Set("Server1", "MaxConnections", "16");
  AddPlainServer(2, "Extra Srv", 16);
  const int regPort = AddPlainServer(3, "Reg Srv", 16);
  Server().Config().Set("Server3", "ID", "reg-3");
  const int otherPort = AddPlainServer(4, "Other Reg", 16);
  Server().Config().Set("Server4", "ID", "reg-4");
  const int otherRelay = ConfigNumber("Server4", "RelayPort");
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(Server().WaitForCount("Loaded!", 4));
  ASSERT_TRUE(StartManager());

  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(
      manager_.WaitFor(" [3] Reg Srv :: [Registered, Online, Connections=(0/16), Game Rooms=0]\n"
                       " [4] Other Reg :: [Registered, Online, Connections=(0/16), Game Rooms=0]\n"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "j"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor("\nDeleting server...\nServer deleted from the configuration file."));
  ASSERT_TRUE(manager_.Answer(" Reload now? (Y/n) [n]: ", "n"));
  ASSERT_TRUE(
      manager_.WaitFor(" [2] Reg Srv :: [Registered, Online, Connections=(0/16), Game Rooms=0]\n"
                       " [3] Other Reg :: [Registered, Online, Connections=(0/16), Game Rooms=0]\n"));
  const std::string deleted = TempDir::ReadFile(Server().ConfigPath());
  const TestIni before(deleted);

  // Rename Reg Srv, save through the daemon and restart it as offered: the daemon finds its section by its
  // ID where the Manager's delete moved it, and writes it there at once; no reload is needed.
  ASSERT_TRUE(manager_.Answer(" Selection: ", "2"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "1"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" New Name: ", "Reg Renamed"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "k"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(
      manager_.WaitFor("\nUpdating server...\nServer configuration has been updated.\n"
                       "WARNING - Changes to this server won't take effect until it's restarted.\n"));
  ASSERT_TRUE(manager_.Answer(" Restart now? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(
      manager_.WaitFor("\nStopping server...\nServer stopped.\nStarting server...\nServer started.\n"));
  ASSERT_TRUE(
      manager_.WaitFor(" [2] Reg Renamed :: [Registered, Online, Connections=(0/16), Game Rooms=0]\n"
                       " [3] Other Reg :: [Registered, Online, Connections=(0/16), Game Rooms=0]\n"));

  // What was said is what the file shows: only the renamed server's section changed.
  const TestIni after(TempDir::ReadFile(Server().ConfigPath()));
  EXPECT_EQ(after.Get("OrvexServer", "NumServers").value_or(""), "3");
  EXPECT_EQ(after.Get("Server2", "Name").value_or(""), "Reg Renamed");
  EXPECT_EQ(after.Get("Server2", "ID").value_or(""), "reg-3");
  EXPECT_EQ(after.Get("Server2", "TCPPort").value_or(""), std::to_string(regPort));
  for (const std::string section : {"Server1", "Server3"}) {
    for (const std::string key : {"ID", "Name", "TCPPort", "RelayPort", "MaxConnections", "Password"})
      EXPECT_EQ(after.Get(section, key), before.Get(section, key)) << section << " " << key;
  }
  EXPECT_EQ(after.Get("Server3", "Name").value_or(""), "Other Reg");
  EXPECT_EQ(after.Get("Server3", "RelayPort").value_or(""), std::to_string(otherRelay));
  EXPECT_FALSE(after.Get("Server4", "Name").has_value());
  EXPECT_TRUE(Listening(regPort));
  EXPECT_TRUE(Listening(otherPort));

  // After a reload both registered servers run.
  ASSERT_TRUE(manager_.Answer(" Selection: ", "!"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor("\nReloading servers...\nReload complete.\n", 60000));
  ASSERT_TRUE(
      manager_.WaitFor(" [2] Reg Renamed :: [Registered, Online, Connections=(0/16), Game Rooms=0]\n"
                       " [3] Other Reg :: [Registered, Online, Connections=(0/16), Game Rooms=0]\n"));
  EXPECT_EQ(Server().CountInLog("already in use"), 0u);
  EXPECT_TRUE(Listening(regPort));
  EXPECT_TRUE(Listening(otherPort));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  EXPECT_EQ(manager_.WaitExit(), 0);
}

TEST_F(ManagerServerMenusE2E, ARefusedAddKeepsTheAnswers) {
  AddServers();
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(StartManager());
  const std::string usedPort = std::to_string(Server().Ports().tcp);
  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "0"));
  ASSERT_TRUE(manager_.Answer(" Name: ", "Third"));
  ASSERT_TRUE(manager_.Answer(" Host: ", ""));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" TCP Port (1..65535) [6000]: ", usedPort));  // the registered server's
  ASSERT_TRUE(manager_.Answer(" Relay Port (1..65535) [10450]: ", std::to_string(PickFreePort())));
  ASSERT_TRUE(manager_.Answer(" Max Connections (2..512) [16]: ", ""));
  ASSERT_TRUE(manager_.Answer(" Password: ", ""));
  ASSERT_TRUE(manager_.Answer(" Enable No Player Rooms (y/n) [n]: ", ""));
  ASSERT_TRUE(manager_.Answer(" Enable Friend Private Access (y/n) [n]: ", ""));
  ASSERT_TRUE(manager_.Answer(" Enable Friend Rooms (y/n) [n]: ", ""));
  ASSERT_TRUE(manager_.Answer(" Welcome Message: ", ""));
  ASSERT_TRUE(manager_.Answer(" Enable Audio Chat (y/n) [y]: ", "n"));
  ASSERT_TRUE(manager_.Answer(" Enable Hide Pings (y/n) [y]: ", ""));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "g"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor("\nAdding server...\nTCP Port is in use by another server.\n"));
  // The verify menu again, with every answer: only the port is typed anew.
  ASSERT_TRUE(manager_.WaitFor(" [Verify New Server Configuration]\n\n ID                             : \n"
                               " Name                           : Third\n"));
  const int port = PickFreePort();
  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(manager_.Answer(" New TCP Port (1..65535) [" + usedPort + "]: ", std::to_string(port)));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "g"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor("\nAdding server...\nServer configuration has been updated.\n"));
  ASSERT_TRUE(manager_.WaitFor(" [3] Third :: [Not Registered, Online"));
  EXPECT_TRUE(Listening(port));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  EXPECT_EQ(manager_.WaitExit(), 0);
}

TEST_F(ManagerServerMenusE2E, ASilentDaemonStillGivesTheListInTime) {
  // Something on the admin port that takes connections (the kernel completes them) and never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  AddServers();
  Server().Config().Set("Server2", "ID", "web-2");
  Server().Config().Set("OrvexServer", "AdminPort", port);
  std::ofstream(Server().ConfigPath()) << Server().Config().Text();
  ASSERT_TRUE(StartManager());

  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(manager_.WaitFor(" [Game Servers]\n\n The Orvex Server daemon at [127.0.0.1:" + port +
                                   "] did not answer.\n\n [0] Add Server\n ------------------\n"
                                   " [1] Test Server :: [Registered, Status Unknown]\n"
                                   " [2] Second :: [Registered, Status Unknown]\n",
                               7000));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  EXPECT_EQ(manager_.WaitExit(), 0);
  ::close(silent);
}

// Two Server Managers over one file, the daemon down: each save and delete changes exactly the server its
// menu was opened on, found by its name and ports after the other Manager moved the sections, or nothing
// with the reason on screen (its section was changed, or the file lost a section since the menu opened).
// The registered server is never touched.
TEST_F(ManagerServerMenusE2E, TwoManagersSaveAndDeleteOnlyTheServersTheyOpened) {
  Server().Config().Set("Server1", "Name", "First");
  AddPlainServer(2, "Bravo", 8);
  AddPlainServer(3, "Charlie", 8);
  Server().Config().Set("Server3", "ID", "web-3");
  std::ofstream(Server().ConfigPath()) << Server().Config().Text();
  const auto section = [this](int n) { return SectionIdentity(n); };
  const std::string charlie = section(3);
  const std::string bravoPorts = section(2).substr(std::string("/Bravo/").size());
  TTerminalProcess& other = next_;
  ASSERT_TRUE(StartManager());
  ASSERT_TRUE(StartManager(other));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(other.Answer(" Selection: ", "4"));
  // The other Manager deletes the server at `number` (it has no ID) and is back at the list. Once it is the
  // only server without ID, a reload is offered (and declined).
  const auto otherDeletes = [&other](int number, bool reloadOffered = false) {
    ASSERT_TRUE(other.Answer(" Selection: ", std::to_string(number)));
    ASSERT_TRUE(other.Answer(" Edit: ", "j"));
    ASSERT_TRUE(other.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
    if (!reloadOffered) {
      ASSERT_TRUE(other.WaitFor("\nDeleting server...\nServer deleted.\n"));
      return;
    }
    ASSERT_TRUE(other.WaitFor("\nDeleting server...\nServer deleted from the configuration file."));
    ASSERT_TRUE(other.Answer(" Reload now? (Y/n) [n]: ", "n"));
  };
  // The other Manager adds a server without ID through the wizard.
  const auto otherAdds = [&other](const std::string& name) {
    ASSERT_TRUE(other.Answer(" Selection: ", "0"));
    ASSERT_TRUE(other.Answer(" Name: ", name));
    ASSERT_TRUE(other.Answer(" Host: ", ""));
    ASSERT_TRUE(other.Answer(" Selection: ", "1"));
    ASSERT_TRUE(other.Answer(" TCP Port (1..65535) [6000]: ", std::to_string(PickFreePort())));
    ASSERT_TRUE(other.Answer(" Relay Port (1..65535) [10450]: ", std::to_string(PickFreePort())));
    for (const char* prompt :
         {" Max Connections (2..512) [16]: ", " Password: ", " Enable No Player Rooms (y/n) [n]: ",
          " Enable Friend Private Access (y/n) [n]: ", " Enable Friend Rooms (y/n) [n]: ",
          " Welcome Message: "})
      ASSERT_TRUE(other.Answer(prompt, ""));
    ASSERT_TRUE(other.Answer(" Enable Audio Chat (y/n) [y]: ", "n"));
    ASSERT_TRUE(other.Answer(" Enable Hide Pings (y/n) [y]: ", ""));
    ASSERT_TRUE(other.Answer(" Selection: ", "g"));
    ASSERT_TRUE(other.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
    ASSERT_TRUE(other.WaitFor("\nAdding server...\nServer configuration has been updated.\n"));
  };
  const auto rename = [this](const std::string& name) {
    ASSERT_TRUE(manager_.Answer(" Edit: ", "1"));
    ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
    ASSERT_TRUE(manager_.Answer(" New Name: ", name));
  };
  const std::string saveFailed =
      "\nUpdating server...\nAn attempt was made to save server configuration directly to the configuration "
      "file, "
      "but it failed.  ";
  const std::string deleteFailed =
      "\nDeleting server...\nAn attempt was made to delete the server configuration directly from the "
      "configuration file, but it failed.  ";

  // Bravo is opened; the other Manager deletes First above it and adds Delta, so Bravo moves to 1 and
  // Charlie to 2. The save lands on Bravo's own section.
  ASSERT_TRUE(manager_.Answer(" Selection: ", "2"));
  rename("Bravo Saved");
  otherDeletes(1);
  otherAdds("Delta");
  ASSERT_TRUE(manager_.Answer(" Edit: ", "k"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(
      manager_.WaitFor("\nUpdating server...\nServer configuration has been saved directly to the "
                       "configuration file and will take effect once the server has been started.\n"));
  EXPECT_EQ(section(1), "/Bravo Saved/" + bravoPorts);
  EXPECT_EQ(section(2), charlie);
  EXPECT_EQ(section(3).substr(0, 7), "/Delta/");

  // Delta is opened; the other Manager deletes Bravo Saved and adds Echo: the delete takes Delta alone.
  ASSERT_TRUE(manager_.Answer(" Selection: ", "3"));
  ASSERT_TRUE(manager_.WaitFor(" [Delta / Edit]\n"));  // opened before the other writer acts
  otherDeletes(1);
  otherAdds("Echo");
  ASSERT_TRUE(manager_.Answer(" Edit: ", "j"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor("\nDeleting server...\nServer deleted.\n"));
  EXPECT_EQ(section(1), charlie);
  EXPECT_EQ(section(2).substr(0, 6), "/Echo/");
  EXPECT_EQ(TestIni(TempDir::ReadFile(Server().ConfigPath())).Get("OrvexServer", "NumServers"), "2");

  // Echo is opened and renamed by the other Manager meanwhile: the save writes nothing and says why.
  ASSERT_TRUE(manager_.Answer(" Selection: ", "2"));
  ASSERT_TRUE(manager_.WaitFor(" [Echo / Edit]\n"));  // opened before the other writer acts
  ASSERT_TRUE(other.Answer(" Selection: ", "2"));
  ASSERT_TRUE(other.Answer(" Edit: ", "1"));
  ASSERT_TRUE(other.Answer(" Selection: ", "1"));
  ASSERT_TRUE(other.Answer(" New Name: ", "Echo Other"));
  ASSERT_TRUE(other.Answer(" Edit: ", "k"));
  ASSERT_TRUE(other.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(
      other.WaitFor("\nUpdating server...\nServer configuration has been saved to the configuration file."));
  ASSERT_TRUE(other.Answer(" Reload now? (Y/n) [n]: ", "n"));
  std::string before = TempDir::ReadFile(Server().ConfigPath());
  rename("Echo Mine");
  ASSERT_TRUE(manager_.Answer(" Edit: ", "k"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(
      manager_.WaitFor(saveFailed +
                       "The configuration file no longer holds this server's section as it was when the "
                       "server was opened (game servers were added, deleted or changed there meanwhile), "
                       "so nothing was written. Open the server again from the game servers list.\n"));
  EXPECT_EQ(TempDir::ReadFile(Server().ConfigPath()), before);

  // Echo Other is opened, and the other Manager deletes it: the delete finds no section of it and writes
  // nothing.
  ASSERT_TRUE(manager_.Answer(" Selection: ", "2"));
  ASSERT_TRUE(manager_.WaitFor(" [Echo Other / Edit]\n"));
  otherDeletes(2, true);
  before = TempDir::ReadFile(Server().ConfigPath());
  ASSERT_TRUE(manager_.Answer(" Edit: ", "j"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(
      manager_.WaitFor(deleteFailed +
                       "The configuration file no longer holds this server's section as it was when the "
                       "server was opened (game servers were added, deleted or changed there meanwhile), "
                       "so nothing was written. Open the server again from the game servers list.\n"));
  EXPECT_EQ(TempDir::ReadFile(Server().ConfigPath()), before);
  EXPECT_EQ(section(1), charlie);

  ASSERT_TRUE(manager_.Answer(" Edit: ", ""));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  EXPECT_EQ(manager_.WaitExit(), 0);
  ASSERT_TRUE(other.Answer(" Selection: ", ""));
  ASSERT_TRUE(other.Answer(" Selection: ", ""));
  EXPECT_EQ(other.WaitExit(), 0);
}

// The same while the daemon runs two servers without ID, so that neither can be named to it and both
// Managers write the file directly: the save and the delete still change exactly the server opened, and the
// daemon is asked to change nothing. The other Manager reloads the servers after each of its deletes, so
// that its adds through the daemon go through (the daemon writes nothing beside a section the file lost
// until it reads the file again; before the configuration store the add went through at once).
TEST_F(ManagerServerMenusE2E, TwoManagersBesideADaemonThatCannotNameTheirServersChangeOnlyThoseServers) {
  Server().Config().Set("Server1", "Name", "First");
  AddPlainServer(2, "Bravo", 8);
  const int charliePort = AddPlainServer(3, "Charlie", 8);
  Server().Config().Set("Server3", "ID", "web-3");
  ASSERT_TRUE(StartServer());
  const auto section = [this](int n) { return SectionIdentity(n); };
  const std::string charlie = section(3);
  const std::string bravoPorts = section(2).substr(std::string("/Bravo/").size());
  TTerminalProcess& other = next_;
  ASSERT_TRUE(StartManager());
  ASSERT_TRUE(StartManager(other));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(other.Answer(" Selection: ", "4"));
  const std::string deletedInFile =
      "\nDeleting server...\nServer deleted from the configuration file. It is not registered (it has no "
      "ID), and "
      "neither is another game server, so the daemon cannot be asked to stop it alone: it keeps running "
      "until the "
      "servers are reloaded.\n";
  const auto otherDeletes = [&](int number) {
    ASSERT_TRUE(other.Answer(" Selection: ", std::to_string(number)));
    ASSERT_TRUE(other.Answer(" Edit: ", "j"));
    ASSERT_TRUE(other.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
    ASSERT_TRUE(other.WaitFor(deletedInFile));
    // The daemon writes nothing beside a section it loaded and the file lost until it reads the file again.
    ASSERT_TRUE(other.Answer(" Reload now? (Y/n) [n]: ", "Y"));
    ASSERT_TRUE(other.WaitFor("\nReloading servers...\nReload complete.\n", 60000));
  };
  // Added through the daemon, which runs it.
  const auto otherAdds = [&other](const std::string& name) {
    ASSERT_TRUE(other.Answer(" Selection: ", "0"));
    ASSERT_TRUE(other.Answer(" Name: ", name));
    ASSERT_TRUE(other.Answer(" Host: ", ""));
    ASSERT_TRUE(other.Answer(" Selection: ", "1"));
    ASSERT_TRUE(other.Answer(" TCP Port (1..65535) [6000]: ", std::to_string(PickFreePort())));
    ASSERT_TRUE(other.Answer(" Relay Port (1..65535) [10450]: ", std::to_string(PickFreePort())));
    ASSERT_TRUE(other.Answer(" Max Connections (2..512) [16]: ", "4"));
    for (const char* prompt :
         {" Password: ", " Enable No Player Rooms (y/n) [n]: ", " Enable Friend Private Access (y/n) [n]: ",
          " Enable Friend Rooms (y/n) [n]: ", " Welcome Message: "})
      ASSERT_TRUE(other.Answer(prompt, ""));
    ASSERT_TRUE(other.Answer(" Enable Audio Chat (y/n) [y]: ", "n"));
    ASSERT_TRUE(other.Answer(" Enable Hide Pings (y/n) [y]: ", ""));
    ASSERT_TRUE(other.Answer(" Selection: ", "g"));
    ASSERT_TRUE(other.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
    ASSERT_TRUE(other.WaitFor("\nAdding server...\nServer configuration has been updated.\n"));
  };

  // Bravo is opened; First above it is deleted and Delta added: the save lands on Bravo's section alone.
  ASSERT_TRUE(manager_.Answer(" Selection: ", "2"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "1"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" New Name: ", "Bravo Saved"));
  otherDeletes(1);
  otherAdds("Delta");
  ASSERT_TRUE(manager_.Answer(" Edit: ", "k"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(
      manager_.WaitFor("\nUpdating server...\nServer configuration has been saved to the configuration file. "
                       "This server is not "
                       "registered (it has no ID), and neither is another game server, so the daemon cannot "
                       "be asked to restart "
                       "it alone: the changes take effect when the servers are reloaded.\n"));
  ASSERT_TRUE(manager_.Answer(" Reload now? (Y/n) [n]: ", "n"));
  EXPECT_EQ(section(1), "/Bravo Saved/" + bravoPorts);
  EXPECT_EQ(section(2), charlie);
  EXPECT_EQ(section(3).substr(0, 7), "/Delta/");

  // Delta is opened; Bravo Saved is deleted and Echo added: the delete takes Delta alone.
  ASSERT_TRUE(manager_.Answer(" Selection: ", "3"));
  ASSERT_TRUE(manager_.WaitFor(" [Delta / Edit]\n"));  // opened before the other writer acts
  otherDeletes(1);
  otherAdds("Echo");
  ASSERT_TRUE(manager_.Answer(" Edit: ", "j"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor(deletedInFile));
  ASSERT_TRUE(manager_.Answer(" Reload now? (Y/n) [n]: ", "n"));
  EXPECT_EQ(section(1), charlie);
  EXPECT_EQ(section(2).substr(0, 6), "/Echo/");
  EXPECT_FALSE(TestIni(TempDir::ReadFile(Server().ConfigPath())).Get("Server3", "Name").has_value());

  // The daemon was asked to change none of them, and still runs the registered server.
  EXPECT_EQ(Server().CountInLog("Requesting to update server"), 0u);
  EXPECT_EQ(Server().CountInLog("Requesting to delete server"), 0u);
  EXPECT_TRUE(Listening(charliePort));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  EXPECT_EQ(manager_.WaitExit(), 0);
  ASSERT_TRUE(other.Answer(" Selection: ", ""));
  ASSERT_TRUE(other.Answer(" Selection: ", ""));
  EXPECT_EQ(other.WaitExit(), 0);
}
// An editor saving the file in place has truncated it and written it up to the middle of a line (then,
// once the menu read the whole file again, up to a line end before the last section) when the Server
// Manager, the daemon down, saves the log settings: the save waits while the file stays cut, and the
// editor finishing 2 s later is never written over: the file holds the editor's text with the one key
// saved.
TEST_F(ManagerServerMenusE2E, ManagerSaveWaitsForAHalfWrittenFileAndKeepsTheEditorsText) {
  AddPlainServer(2, "Bravo", 8);
  std::ofstream(Server().ConfigPath()) << Server().Config().Text();
  const std::string whole = TempDir::ReadFile(Server().ConfigPath());
  ASSERT_NE(whole.find("[Server2]"), std::string::npos);
  ASSERT_TRUE(StartManager());
  const auto save = [this](const std::string& path, const std::string& text, size_t cut) {
    ASSERT_TRUE(manager_.Answer(" Selection: ", "5"));
    ASSERT_TRUE(manager_.Answer(" Edit: ", "1"));
    ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
    ASSERT_TRUE(manager_.Answer(" New Path: ", path));
    ASSERT_TRUE(manager_.WaitFor(" [1] Path (" + path + ")"));
    // Truncated, written up to the cut in place; the rest 2 s later.
    const int fd = ::open(Server().ConfigPath().c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), cut), static_cast<ssize_t>(cut));
    std::thread editor([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2000));
      EXPECT_EQ(::write(fd, text.data() + cut, text.size() - cut), static_cast<ssize_t>(text.size() - cut));
    });
    ASSERT_TRUE(manager_.Answer(" Edit: ", "3"));
    ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
    const bool saved = manager_.WaitFor("\nUpdating log settings...\nLog settings have been updated.\n");
    editor.join();
    ::close(fd);
    ASSERT_TRUE(saved);
  };
  const std::string first = Server().Dir() + "/moved/";
  std::string text = whole + "; the editor's note\n";
  ASSERT_NO_FATAL_FAILURE(save(first, text, text.find("Name=Bravo") + 6));
  std::string saved = TempDir::ReadFile(Server().ConfigPath());
  const std::string firstLine = "LogPath=" + first + "\n";
  ASSERT_NE(saved.find(firstLine), std::string::npos) << saved;
  EXPECT_EQ(std::string(saved).erase(saved.find(firstLine), firstLine.size()), text);

  const std::string second = Server().Dir() + "/again/";
  text = saved + "; and another\n";
  ASSERT_NO_FATAL_FAILURE(save(second, text, text.find("[Server2]")));
  text.replace(text.find(firstLine), firstLine.size(), "LogPath=" + second + "\n");
  EXPECT_EQ(TempDir::ReadFile(Server().ConfigPath()), text);
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  EXPECT_EQ(manager_.WaitExit(), 0);
}
// The operator deleted keys of the last section by hand (Bravo's audio chat key and its password) when
// the Server Manager, the daemon down, saves Bravo's new name directly: the file ends like a save under
// way, so the save waits until it stays the same, then goes over the file as it stands; the deletion is
// kept, and the same Manager goes on saving without a restart.
TEST_F(ManagerServerMenusE2E, ManagerSaveAfterKeysDeletedByHandInTheLastSectionKeepsTheDeletion) {
  AddPlainServer(2, "Bravo", 8);
  Server().Config().Set("Server2", "Password", "gamesecret");
  std::ofstream(Server().ConfigPath()) << Server().Config().Text();
  const std::string whole = TempDir::ReadFile(Server().ConfigPath());
  const size_t cut = whole.find('\n', whole.find("MaxConnections=8", whole.find("[Server2]"))) + 1;
  ASSERT_LT(cut, whole.size());
  ASSERT_TRUE(StartManager());
  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "2"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "1"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" New Name: ", "Bravo Saved"));
  std::ofstream(Server().ConfigPath(), std::ios::trunc) << whole.substr(0, cut);
  ASSERT_TRUE(manager_.Answer(" Edit: ", "k"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(
      manager_.WaitFor("\nUpdating server...\nServer configuration has been saved directly to the "
                       "configuration file and will take effect once the server has been started.\n"));
  EXPECT_EQ(FileValue("Server2", "Name"), "Bravo Saved");
  EXPECT_FALSE(TestIni(TempDir::ReadFile(Server().ConfigPath())).Get("Server2", "Password").has_value());
  EXPECT_FALSE(TestIni(TempDir::ReadFile(Server().ConfigPath())).Get("Server2", "AudioChat").has_value());

  // Saved again at once, by the same Manager.
  ASSERT_TRUE(manager_.WaitFor(" Selection: "));
  manager_.Type("2");
  ASSERT_TRUE(manager_.Answer(" Edit: ", "1"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" New Name: ", "Bravo Again"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "k"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(
      manager_.WaitFor("\nUpdating server...\nServer configuration has been saved directly to the "
                       "configuration file and will take effect once the server has been started.\n",
                       5000));
  EXPECT_EQ(FileValue("Server2", "Name"), "Bravo Again");
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  EXPECT_EQ(manager_.WaitExit(), 0);
}

// The add wizard, the daemon down: a save refused because another program holds the lock says why on
// screen and returns to the verify menu; once the lock is free, Save Changes made while an editor is half
// way through saving the file in place waits for it and adds the server with the same answers, and the
// server the editor's file holds stays.
TEST_F(ManagerServerMenusE2E, TheAddWizardSavesTheSameAnswersOnceTheLockIsFreeAndTheFileWhole) {
  AddPlainServer(2, "Bravo", 8);
  std::ofstream(Server().ConfigPath()) << Server().Config().Text();
  const std::string whole = TempDir::ReadFile(Server().ConfigPath());
  ASSERT_TRUE(StartManager());
  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  const int tcpPort = PickFreePort();
  AnswerAddWizard(manager_, "Delta", tcpPort, PickFreePort());
  const std::string failed =
      "\nAdding server...\nAn attempt was made to save server configuration directly to the configuration "
      "file, "
      "but it failed.  ";

  // The lock held beyond the Server Manager's wait.
  auto held = std::make_unique<TFrennFileLock>(Server().ConfigPath());
  ASSERT_TRUE(manager_.Answer(" Selection: ", "g"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor(
      failed + "Cannot lock the file \"" + Server().ConfigPath() + "\" for writing: ", 15000));
  ASSERT_TRUE(manager_.WaitFor(" Nothing was written. Try again once it is free.\n"));
  held.reset();
  ASSERT_TRUE(manager_.WaitFor(" [Verify New Server Configuration]\n"));
  EXPECT_EQ(TempDir::ReadFile(Server().ConfigPath()), whole);

  // Cut short in a line of the last section, in place, and finished 2 s later: the same answers are saved
  // over the editor's whole text.
  const size_t cut = whole.find("Name=Bravo") + 6;
  const int fd = ::open(Server().ConfigPath().c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, whole.data(), cut), static_cast<ssize_t>(cut));
  std::thread editor([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(::write(fd, whole.data() + cut, whole.size() - cut), static_cast<ssize_t>(whole.size() - cut));
  });
  ASSERT_NO_FATAL_FAILURE(ExpectDeltaSavedAsServer3(manager_, tcpPort));
  editor.join();
  ::close(fd);
}

// A new installation (only orvexserver_default.conf in the folder) whose first run is the Server Manager,
// while another writer holds the lock: the password the Manager generates is written over the default,
// never into a file of its own that holds only that password, so the daemon started next serves the
// default's game server with the Manager's password.
TEST_F(ManagerServerMenusE2E, AFirstRunBeforeAnyCopyOfTheDefaultWritesOverTheDefault) {
  Server().Config().Set("OrvexServer", "LocalPassword", "");
  std::ofstream(Server().DefaultConfigPath()) << Server().Config().Text();
  ASSERT_FALSE(std::filesystem::exists(Server().ConfigPath()));
  auto held = std::make_unique<TFrennFileLock>(Server().ConfigPath());
  std::string error;
  ASSERT_TRUE(manager_.Start({ORVEX_BINARY, "-m", "-C", Server().Dir(), "-l", Server().Dir()},
                             {"CONFIG_PATH", "PIDFILE"}, &error))
      << error;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  held.reset();
  ASSERT_TRUE(manager_.WaitFor("Started.\n", 15000));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  EXPECT_EQ(manager_.WaitExit(), 0);

  const TestIni saved(TempDir::ReadFile(Server().ConfigPath()));
  const std::string password = saved.Get("OrvexServer", "LocalPassword").value_or("");
  EXPECT_EQ(password.size(), 32u);
  TestIni expected(TempDir::ReadFile(Server().DefaultConfigPath()));
  expected.Set("OrvexServer", "LocalPassword", password);
  EXPECT_EQ(saved.Text(), expected.Text());

  // The daemon's start runs on that file.
  Server().Config() = saved;
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(Server().WaitForText("Servers loaded: 1"));
  EXPECT_TRUE(Listening(Server().Ports().tcp));
}

// Through the running daemon: a save of the name writes the name and keeps the password and maximum that
// another writer stored meanwhile; a field both changed is refused with its name, and nothing is sent.
TEST_F(ManagerServerMenusE2E, ASaveThroughTheDaemonKeepsAnotherWritersFieldsAndRefusesItsOwnChangedTwice) {
  AddServers();
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(StartManager());
  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(
      manager_.WaitFor(" [1] Test Server :: [Registered, Online, Connections=(0/64), Game Rooms=0]\n"));

  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "1"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" New Name: ", "Renamed"));
  OtherWriterSets("Server1", {{"Password", "otherpw"}, {"MaxConnections", "12"}});
  ASSERT_TRUE(manager_.Answer(" Edit: ", "k"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(
      manager_.WaitFor("\nUpdating server...\nServer configuration has been updated.\n"
                       "WARNING - Changes to this server won't take effect until it's restarted.\n"));
  ASSERT_TRUE(manager_.Answer(" Restart now? (Y/n) [n]: ", "n"));
  EXPECT_EQ(FileValue("Server1", "Name"), "Renamed");
  EXPECT_EQ(FileValue("Server1", "Password"), "otherpw");
  EXPECT_EQ(FileValue("Server1", "MaxConnections"), "12");
  EXPECT_EQ(FileValue("Server1", "ID"), "web-1");
  EXPECT_EQ(Server().CountInLog("Requesting to update server #1..."), 1u);

  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "6"));
  ASSERT_TRUE(manager_.Answer(" New Max Connections (2..512) [12]: ", "20"));
  OtherWriterSets("Server1", {{"MaxConnections", "24"}});
  ASSERT_TRUE(manager_.Answer(" Edit: ", "k"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor(
      "\nUpdating server...\nMax Connections was changed in the configuration file by another "
      "writer since this server was opened, so nothing was saved. Open the server again to see "
      "what the file holds now, then make the change again.\n"));
  EXPECT_EQ(FileValue("Server1", "MaxConnections"), "24");
  EXPECT_EQ(FileValue("Server1", "Name"), "Renamed");
  EXPECT_EQ(Server().CountInLog("Requesting to update server #1..."), 1u);
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  EXPECT_EQ(manager_.WaitExit(), 0);
}

// While another program holds the configuration file's lock beyond the daemon's wait, a save, a delete
// and an add through the daemon fail, and the screen says what was not made and why, never only that an
// exception occurred; once the lock is free the add's Save Changes goes through with the same answers.
TEST_F(ManagerServerMenusE2E, SavesDeletesAndAddsThroughTheDaemonUnderAHeldLockSayWhy) {
  AddServers();
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(StartManager());
  const std::string before = TempDir::ReadFile(Server().ConfigPath());
  // What the screen says after "The daemon could not <what> (reply 500). ": the lock file held, named
  // by the daemon's reply or, when the reply carries no reason, by the Server Manager's own look at it.
  const auto failedUnderLock = [this](const std::string& what) {
    ASSERT_TRUE(manager_.WaitFor("\nThe daemon could not " + what + " (reply 500). ", 20000));
    const size_t from = manager_.Mark();
    ASSERT_TRUE(manager_.WaitFor("\n"));
    const std::string why = manager_.Output().substr(from, manager_.Mark() - from);
    EXPECT_NE(why.find(Server().ConfigPath() + ".lock"), std::string::npos) << why;
  };
  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "1"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" New Name: ", "Renamed"));
  auto held = std::make_unique<TFrennFileLock>(Server().ConfigPath());
  ASSERT_TRUE(manager_.Answer(" Edit: ", "k"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor("\nUpdating server..."));
  failedUnderLock("save this server");

  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "j"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor("\nDeleting server..."));
  failedUnderLock("delete this server");
  ASSERT_TRUE(manager_.Answer(" Edit: ", ""));

  const int tcpPort = PickFreePort();
  AnswerAddWizard(manager_, "Delta", tcpPort, PickFreePort());
  ASSERT_TRUE(manager_.Answer(" Selection: ", "g"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor("\nAdding server..."));
  failedUnderLock("add this server");
  EXPECT_EQ(TempDir::ReadFile(Server().ConfigPath()), before);
  held.reset();
  ASSERT_TRUE(manager_.WaitFor(" [Verify New Server Configuration]\n"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "g"));
  ASSERT_TRUE(manager_.Answer(" Are you sure? (Y/n) [n]: ", "Y"));
  ASSERT_TRUE(manager_.WaitFor("\nAdding server...\nServer configuration has been updated.\n"));
  ASSERT_TRUE(manager_.WaitFor(" [3] Delta :: [Not Registered, Online"));
  EXPECT_EQ(manager_.Output().find("Unhandled exception"), std::string::npos);
  EXPECT_EQ(FileValue("Server1", "Name"), "Test Server");
  EXPECT_EQ(FileValue("Server3", "Name"), "Delta");
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  EXPECT_EQ(manager_.WaitExit(), 0);
}

// The daemon down, the wizard answered up to its verify menu, and [Server3] deleted by hand meanwhile (by
// rename, NumServers lowered): the file ends like a save under way, so Save Changes reads it again until
// it stays the same, then takes it as the operator's and saves the answers as the new Server3 at once (no
// refusal, no "open the menu again", no restart of the Manager).
TEST_F(ManagerServerMenusE2E, TheAddWizardAfterAHandDeletionSavesTheAnswersOverTheOperatorsFile) {
  AddPlainServer(2, "Bravo", 8);
  AddPlainServer(3, "Charlie", 8);
  std::ofstream(Server().ConfigPath()) << Server().Config().Text();
  ASSERT_TRUE(StartManager());
  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(manager_.WaitFor(" [3] Charlie :: [Not Registered, "));
  const int tcpPort = PickFreePort();
  AnswerAddWizard(manager_, "Delta", tcpPort, PickFreePort());

  // The operator's editor deletes [Server3] and saves by rename.
  TestIni edited = Server().Config();
  edited.Set("OrvexServer", "NumServers", "2");
  std::string text = edited.Text();
  const size_t third = text.find("[Server3]");
  const size_t after = text.find("\n[", third);
  text.erase(third, after == std::string::npos ? std::string::npos : after + 1 - third);
  {
    const std::string next = Server().ConfigPath() + ".edit";
    std::ofstream(next) << text;
    ASSERT_EQ(std::rename(next.c_str(), Server().ConfigPath().c_str()), 0);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectDeltaSavedAsServer3(manager_, tcpPort));
  EXPECT_EQ(manager_.Output().find("failed"), std::string::npos);
}

// LocalPassword empty, and another process holds the lock while the Server Manager starts, so its new
// password is kept; the daemon, started once the lock is free, stores its own first. The Server Manager's
// next request finds the daemon's password in the file and uses it: the daemon accepts its requests, and
// the file holds the daemon's password alone.
TEST_F(ManagerServerMenusE2E, AManagerWhosePasswordTheLockKeptOutUsesTheDaemonsStoredMeanwhile) {
  Server().Config().Set("Server1", "ID", "web-1");
  Server().Config().Set("OrvexServer", "LocalPassword", "");
  std::ofstream(Server().ConfigPath()) << Server().Config().Text();
  {
    const TFrennFileLock held(Server().ConfigPath());
    ASSERT_TRUE(StartManager());  // after the Manager's wait for the lock
  }
  EXPECT_NE(manager_.Output().find("The new local admin password could not be stored in the configuration "
                                   "file: "),
            std::string::npos);
  ASSERT_TRUE(StartServer());
  const std::string daemons = FileValue("OrvexServer", "LocalPassword");
  ASSERT_EQ(daemons.size(), 32u);

  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(manager_.WaitFor(" [1] Test Server :: [Registered, Online, Connections=(0/"));
  EXPECT_EQ(manager_.Output().find("Authentication failed!"), std::string::npos);
  EXPECT_EQ(FileValue("OrvexServer", "LocalPassword"), daemons);
  const std::string file = TempDir::ReadFile(Server().ConfigPath());
  EXPECT_EQ(file.find("LocalPassword="), file.rfind("LocalPassword="));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  EXPECT_EQ(manager_.WaitExit(), 0);
}

TEST_F(ManagerServerMenusE2E, CtrlCAtAPasswordPromptLeavesTheTerminalEchoing) {
  std::ofstream(Server().ConfigPath()) << Server().Config().Text();
  // A shell that outlives the Server Manager's Ctrl-C and then shows the terminal's mode.
  const std::string script = "trap : INT; '" + std::string(ORVEX_BINARY) + "' -m -C '" + Server().Dir() +
                             "' -l '" + Server().Dir() + "'; echo 'mode:'; stty -a";
  std::string error;
  ASSERT_TRUE(manager_.Start({"/bin/bash", "-c", script}, {"CONFIG_PATH", "PIDFILE"}, &error)) << error;
  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.Answer(" Edit: ", "7"));
  ASSERT_TRUE(manager_.Answer(" Selection: ", "1"));
  ASSERT_TRUE(manager_.WaitFor(" New Password: "));
  manager_.Type("\x03");
  ASSERT_TRUE(manager_.WaitFor("mode:\n"));
  EXPECT_EQ(manager_.WaitExit(), 0);
  const std::string mode = manager_.Output().substr(manager_.Mark());
  EXPECT_TRUE(std::regex_search(mode, std::regex("(^|\\s)echo(\\s|$)"))) << mode;
  EXPECT_FALSE(std::regex_search(mode, std::regex("(^|\\s)-echo(\\s|$)"))) << mode;
}

// The daemon refuses the Server Manager's password (LocalPassword edited by hand while it runs): its
// servers are shown as "Status Unknown" with the reason once above the list, not "Offline", and a minute of
// redrawing the list asks the daemon no more, so the Manager never locks its own address out: once the
// password is put back and the menu opened again, the servers are Online.
TEST_F(ManagerServerMenusE2E, ADaemonThatRefusesThePasswordShowsUnknownAndIsAskedAgainOnlyWhenTheMenuOpens) {
  Server().Config().Set("Server1", "ID", "web-1");
  ASSERT_TRUE(StartServer());
  const std::string daemonsPassword = Server().Config().Get("OrvexServer", "LocalPassword").value_or("");
  auto setPassword = [this](const std::string& password) {
    TestIni conf(TempDir::ReadFile(Server().ConfigPath()));
    conf.Set("OrvexServer", "LocalPassword", password);
    std::ofstream(Server().ConfigPath(), std::ios::trunc) << conf.Text();
  };
  setPassword("FEDCBA9876543210FEDCBA9876543210");
  ASSERT_TRUE(StartManager());
  ASSERT_TRUE(manager_.Answer(" Selection: ", "4"));
  const std::string reason = "refused the Server Manager's password, so the servers' status is unknown.";
  ASSERT_TRUE(manager_.WaitFor(reason));
  ASSERT_TRUE(manager_.WaitFor(" [1] Test Server :: [Registered, Status Unknown]\n"));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int draws = 1;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(manager_.Answer(" Selection: ", "`"));
    ASSERT_TRUE(manager_.WaitFor(" [1] Test Server :: [Registered, Status Unknown]\n"));
    ++draws;
  }
  EXPECT_GE(draws, 10);
  EXPECT_EQ(Server().CountInLog("Too many failed authentications"), 0u);
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  ASSERT_TRUE(manager_.Answer(" Selection: ", ""));
  EXPECT_EQ(manager_.WaitExit(), 0);

  // The daemon's password back in the file: a Server Manager started now is let in from the same address.
  setPassword(daemonsPassword);
  TTerminalProcess again;
  ASSERT_TRUE(StartManager(again));
  ASSERT_TRUE(again.Answer(" Selection: ", "4"));
  ASSERT_TRUE(again.WaitFor(" [1] Test Server :: [Registered, Online, Connections=(0/64), Game Rooms=0]\n"));
  ASSERT_TRUE(again.Answer(" Selection: ", ""));
  ASSERT_TRUE(again.Answer(" Selection: ", ""));
  EXPECT_EQ(again.WaitExit(), 0);
}

}  // namespace
}  // namespace orvex
