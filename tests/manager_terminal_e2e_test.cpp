// The Server Manager (orvexserver -m) driven in a real pseudo-terminal, next to a running orvexserver on
// loopback (console mode, same configuration and log folder), and against the HTTPS stand-in for the update
// check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "standin/HttpsStandIn.h"
#include "support/OrvexTest.h"
#include "support/ManagerScreens.h"
#include "support/PtyProcess.h"
#include "support/TempDir.h"

namespace orvex::testing {
namespace {

// A running server and a Server Manager on a terminal of its own, both on the server's folder.
class ManagerTerminalTest : public OrvexServerTest {
 protected:
  void SetUp() override {
    OrvexServerTest::SetUp();
    Server().Config().Set("OrvexServer", "LocalPassword", "LocalSecret42");
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "---- manager terminal:\n" << manager_.Output() << "\n";
    OrvexServerTest::TearDown();
  }
  bool StartManager() {
    return manager_.Start({ORVEX_BINARY, "-m", "-C", Server().Dir() + "/", "-l", Server().Dir() + "/"},
                          {"CONFIG_PATH", "PIDFILE"});
  }
  std::string StartLines() { return ManagerStartLines(Server().ConfigPath(), Server().Ports().admin); }
  // Waits for the n-th main menu to be drawn completely.
  bool WaitForMenus(size_t n) {
    return WaitUntil(
        [&] {
          const std::string out = manager_.Output();
          size_t count = 0;
          for (size_t at = out.find(kManagerMainMenu); at != std::string::npos; at = out.find(kManagerMainMenu, at + 1)) ++count;
          return count >= n;
        },
        15000);
  }
  // Ends the Server Manager with ENTER at the main menu and expects a clean end.
  void LeaveManager() {
    manager_.Type("\n");
    const TProcessResult r = manager_.Wait(15000);
    EXPECT_TRUE(CleanExit(r)) << Describe(r);
  }

  // Connects to the game server's TCP port; `line` is the connection line the server logs for it.
  // The caller closes the descriptor; -1 when the connection failed.
  int ConnectToGamePort(std::string& line) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(Server().Ports().tcp);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    line = "Connect from 127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    return fd;
  }

  PtyProcess manager_;
};

TEST_F(ManagerTerminalTest, StartLinesMainMenuAndUnknownKeys) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(StartManager());
  ASSERT_TRUE(WaitForMenus(1));
  EXPECT_EQ(manager_.Output(), StartLines() + kManagerMainMenu);
  manager_.Type("x\n");
  ASSERT_TRUE(WaitForMenus(2));
  manager_.Type("A\n");  // keys are case-sensitive; no item has the key A
  ASSERT_TRUE(WaitForMenus(3));
  EXPECT_EQ(manager_.Output(), StartLines() + kManagerMainMenu + kManagerMainMenu + kManagerMainMenu);
  LeaveManager();
  EXPECT_EQ(manager_.Output().find("LocalSecret42"), std::string::npos);
  EXPECT_EQ(Server().LogText().find("LocalSecret42"), std::string::npos);
}

TEST_F(ManagerTerminalTest, WatchLogShowsOnlyWhatIsAppendedUntilEnter) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(StartManager());
  ASSERT_TRUE(WaitForMenus(1));
  manager_.Type("6\n");
  const std::string logFile = Server().Dir() + "/orvexserver.log";
  ASSERT_TRUE(manager_.WaitForText("\nAttempting to watch log at [" + logFile + "]...\nWatching (press enter to quit)...\n"));
  const size_t watchStart = manager_.OutputSize();

  // The follower fixes its start at its first look (within about 100 ms); then the server logs a new
  // connection, which names the client's own port.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string line;
  const int fd = ConnectToGamePort(line);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Server().WaitForText(line));
  EXPECT_TRUE(manager_.WaitForText(line, 10000, watchStart));
  ::close(fd);

  // A non-empty line does not end watching; ENTER does.
  manager_.Type("still watching\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(manager_.Output().find("Watching complete.", watchStart), std::string::npos);
  manager_.Type("\n");
  ASSERT_TRUE(manager_.WaitForText("Watching complete.\n", 10000, watchStart));
  ASSERT_TRUE(WaitForMenus(2));

  // What the log held before watching began was not shown.
  const std::string watched = manager_.Output().substr(watchStart);
  EXPECT_EQ(watched.find("is listening..."), std::string::npos) << watched;
  EXPECT_EQ(watched.find("still watching"), std::string::npos);
  LeaveManager();
}

TEST_F(ManagerTerminalTest, WatchLogFollowsTheFolderTheDaemonWasMovedTo) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(StartManager());
  ASSERT_TRUE(WaitForMenus(1));
  const std::string moved = Server().Dir() + "/moved/";
  ASSERT_TRUE(std::filesystem::create_directories(moved));
  manager_.Type("5\n");  // Log Settings: a new path, saved; the daemon moves its log there
  ASSERT_TRUE(manager_.WaitForText(" Edit: "));
  manager_.Type("1\n");
  ASSERT_TRUE(manager_.WaitForText(" [Edit Path]"));
  manager_.Type("1\n");
  ASSERT_TRUE(manager_.WaitForText(" New Path: "));
  manager_.Type(moved + "\n");
  ASSERT_TRUE(manager_.WaitForText(" [1] Path (" + moved + ")"));
  manager_.Type("3\n");
  ASSERT_TRUE(manager_.WaitForText(" Are you sure? (Y/n) [n]: "));
  manager_.Type("Y\n");
  ASSERT_TRUE(manager_.WaitForText("\nUpdating log settings...\nLog settings have been updated.\n"));
  ASSERT_TRUE(WaitForMenus(2));

  manager_.Type("6\n");
  ASSERT_TRUE(manager_.WaitForText("\nAttempting to watch log at [" + moved +
                                   "orvexserver.log]...\nWatching (press enter to quit)...\n"));
  const size_t watchStart = manager_.OutputSize();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the follower's first look
  std::string line;
  const int fd = ConnectToGamePort(line);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(manager_.WaitForText(line, 10000, watchStart));
  ::close(fd);
  manager_.Type("\n");
  ASSERT_TRUE(manager_.WaitForText("Watching complete.\n", 10000, watchStart));
  ASSERT_TRUE(WaitForMenus(3));
  LeaveManager();
}

TEST_F(ManagerTerminalTest, HangUpLeavesCleanly) {
  ASSERT_TRUE(StartManager());
  ASSERT_TRUE(WaitForMenus(1));
  manager_.Type("6\n");  // also from inside Watch Log
  ASSERT_TRUE(manager_.WaitForText("Watching (press enter to quit)...\n"));
  manager_.HangUp();
  const TProcessResult r = manager_.Wait(15000);
  EXPECT_TRUE(CleanExit(r)) << Describe(r);
}

TEST_F(ManagerTerminalTest, CheckForUpdatesAgainstTheUpdateService) {
  orvex::test::THttpsStandIn web;
  ASSERT_TRUE(web.Start());
  web.SetRoute("/checkForUpdates", {{"status", 200}, {"body_b64", "[Update]\r\nReturnCode=776\r\n"}});
  Server().Config().Set("OrvexServer", "UpdateHost", web.HostPort());
  Server().Config().Set("OrvexServer", "CAFile", web.CaFile());
  std::ofstream(Server().ConfigPath()) << Server().Config().Text();
  ASSERT_TRUE(StartManager());
  ASSERT_TRUE(WaitForMenus(1));
  manager_.Type("7\n");
  ASSERT_TRUE(WaitForMenus(2));
  EXPECT_EQ(manager_.Output(), StartLines() + kManagerMainMenu + "\nChecking for updates...\nNo updates available.\n" + kManagerMainMenu);
  ASSERT_EQ(web.Requests().size(), 1u);
  EXPECT_EQ(web.Requests()[0].path.rfind("/checkForUpdates?", 0), 0u);

  // An available update is reported (and nothing is downloaded).
  web.ClearRequests();
  web.SetRoute("/checkForUpdates",
               {{"status", 200}, {"body_b64", "[Update]\r\nReturnCode=777\r\nURL=https://x.example/u.bin\r\nFileName=u.bin\r\n"}});
  manager_.Type("7\n");
  ASSERT_TRUE(WaitForMenus(3));
  EXPECT_NE(manager_.Output().find("Update is available!"), std::string::npos);
  EXPECT_EQ(web.Requests().size(), 1u);
  LeaveManager();
}

}  // namespace
}  // namespace orvex::testing
