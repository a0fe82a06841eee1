// Another process holds the configuration file's lock for longer than a writer waits. The built
// orvexserver's start, reload and add go on as far as they can without the file: what the start and the
// reload meant to write (a new local password, the access token the web service issued, registration IDs)
// is used at once, kept in memory and written once the lock is free; an add that cannot be saved is
// undone, registration and listener included, so the file and the running servers stay in step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/FrennFileLock.h"
#include "foundation/FrennIniFile.h"
#include "standin/StandInTest.h"
#include "support/AdminClient.h"
#include "support/LockHolder.h"
#include "support/OrvexTest.h"
#include "support/RunProcess.h"
#include "support/TempDir.h"
#include "support/WireBytes.h"

namespace orvex::testing {
namespace heldlock {

using namespace std::chrono_literals;

Bytes AdminRequest(uint16_t code, const std::string& password, const std::string& id) {
  Bytes f;
  PutCString(f, password);
  PutCString(f, id);
  return AdminFrame(code, f);
}

// 261 add of a server "Added" for 8 players.
Bytes AddRequest(uint16_t tcpPort, uint16_t relayPort) {
  return AdminServerRecordFrame(261, "lpw", {"", "Added", kTestServerPassword, tcpPort, relayPort, 8, ""});
}

class DaemonHeldLockE2E : public OrvexServerTest {
 protected:
  void SetUp() override {
    OrvexServerTest::SetUp();
    ASSERT_TRUE(web_.Start());
    orvex::test::ServeWebServiceFor(web_, Server().Config());
  }
  TestIni Saved() { return TestIni(TempDir::ReadFile(Server().ConfigPath())); }
  std::string LockFile() { return TFrennFileLock::LockFileName(Server().ConfigPath()); }
  // Whether a game server's web session was opened with the access token.
  bool SessionWithToken(const std::string& token) {
    for (const auto& r : web_.Requests())
      if (r.method == "PUT" && r.path.rfind("/api/session", 0) == 0 &&
          r.Json().value("accessToken", "") == token)
        return true;
    return false;
  }
  // The operator's credentials in place of the token: a load logs in and gets "tok-new".
  void CredentialsInsteadOfTheToken(TFrennIniFile& f) {
    f.WriteString("Login", "Username", "op");
    f.WriteString("Login", "Password", "op-pw");
    f.WriteString("Login", "AccessToken", "");
  }

  orvex::test::THttpsStandIn web_;
};

// A first start that must write a new local password, the access token it got for the operator's
// credentials and its registration ID, while another process holds the lock all along: it runs, its game
// server registers with the new token, the admin port takes the new password, and all three reach the
// file once the lock is free.
TEST_F(DaemonHeldLockE2E, AStartThatMustWriteRunsAndStoresItOnceTheLockIsFree) {
  web_.SetRoute("PUT /api/session",
                orvex::test::ServiceOk({{"accessToken", "tok-new"}, {"account", {{"id", 5}}}}));
  web_.SetRoute("POST /api/orvex/user/server", orvex::test::ServiceOk({{"ID", "web-1"}}));
  auto& c = Server().Config();
  c.Set("OrvexServer", "LocalPassword", "");
  c.Set("Login", "Username", "op");
  c.Set("Login", "Password", "op-pw");
  c.Set("Login", "AccessToken", "");
  LockHolder holder(LockFile());
  ASSERT_TRUE(holder.Hold());
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(PortListens(Server().Ports().tcp));
  EXPECT_TRUE(Server().WaitForText("Registration successful. ID=[web-1]"));
  EXPECT_TRUE(SessionWithToken("tok-new"));
  EXPECT_EQ(
      Server().CountInLog("[ERROR] Not written to the configuration file: the new local admin password: "
                          "Cannot lock the file"),
      1u);
  EXPECT_EQ(Server().CountInLog("[ERROR] Not written to the configuration file: the access token:"), 1u);
  EXPECT_EQ(Server().CountInLog("Access token saved."), 0u);
  EXPECT_EQ(Saved().Get("Login", "AccessToken").value_or("?"), "");
  EXPECT_EQ(Saved().Get("OrvexServer", "LocalPassword").value_or("?"), "");

  holder.Release();
  ASSERT_TRUE(Server().WaitForText("Written to the configuration file now: ", 15000));
  TestIni saved = Saved();
  EXPECT_EQ(saved.Get("Login", "AccessToken").value_or("?"), "tok-new");
  EXPECT_EQ(saved.Get("Login", "Username").value_or("?"), "");
  EXPECT_EQ(saved.Get("Login", "Password").value_or("?"), "");
  EXPECT_EQ(saved.Get("Server1", "ID").value_or("?"), "web-1");
  // The password the admin port took at the start is the one now in the file.
  const std::string password = saved.Get("OrvexServer", "LocalPassword").value_or("");
  EXPECT_EQ(password.size(), 32u);
  AdminConn conn;
  ASSERT_TRUE(conn.Connect(Server().Ports().admin));
  EXPECT_EQ(AdminReplyCode(conn.Ask(AdminRequest(262, password, "web-1"))), 276);
}

// Reload All while another process holds the lock, with a new game server in the file and the operator's
// credentials in place of the token: the reply is 277, both game servers run, Server2 registers with the
// token just issued, and the token and Server2's ID reach the file once the lock is free.
TEST_F(DaemonHeldLockE2E, AReloadWhileTheLockIsHeldKeepsEveryServerAndStoresItsChangesLater) {
  web_.SetRoute("PUT /api/session",
                orvex::test::ServiceOk({{"accessToken", "tok-new"}, {"account", {{"id", 5}}}}));
  web_.SetRoute("POST /api/orvex/user/server",
                nlohmann::json::array(
                    {orvex::test::ServiceOk({{"ID", "web-1"}}), orvex::test::ServiceOk({{"ID", "web-2"}})}));
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(Server().WaitForText("Registration successful. ID=[web-1]"));
  const uint16_t tcp2 = PickFreePort(), relay2 = PickFreePort();
  TFrennIniFile edited(Server().ConfigPath());
  edited.Edit([&](TFrennIniFile& f) {
    f.WriteInteger("OrvexServer", "NumServers", 2);
    f.WriteString("Server2", "Name", "Second");
    f.WriteString("Server2", "RelayType", "ipx");
    f.WriteInteger("Server2", "TCPPort", tcp2);
    f.WriteInteger("Server2", "RelayPort", relay2);
    f.WriteInteger("Server2", "MaxConnections", 16);
    f.WriteString("Server2", "Password", kTestServerPassword);
    CredentialsInsteadOfTheToken(f);
    return true;
  });
  const std::string before = TempDir::ReadFile(Server().ConfigPath());

  LockHolder holder(LockFile());
  ASSERT_TRUE(holder.Hold());
  AdminConn conn;
  ASSERT_TRUE(conn.Connect(Server().Ports().admin));
  EXPECT_EQ(AdminReplyCode(conn.Ask(AdminRequest(263, "lpw", ""), 30000)), 277);
  EXPECT_TRUE(PortListens(Server().Ports().tcp));
  EXPECT_TRUE(PortListens(tcp2));
  EXPECT_TRUE(Server().WaitForText("Registration successful. ID=[web-2]"));
  EXPECT_TRUE(SessionWithToken("tok-new"));
  EXPECT_EQ(Server().CountInLog("Unhandled exception"), 0u);
  EXPECT_EQ(Server().CountInLog("Access token saved."), 0u);
  EXPECT_EQ(
      Server().CountInLog("[ERROR] Not written to the configuration file: the access token: Cannot lock"),
      1u);
  EXPECT_EQ(TempDir::ReadFile(Server().ConfigPath()), before);

  holder.Release();
  ASSERT_TRUE(Server().WaitForText("Written to the configuration file now: ", 15000));
  TestIni saved = Saved();
  EXPECT_EQ(saved.Get("Login", "AccessToken").value_or("?"), "tok-new");
  EXPECT_EQ(saved.Get("Server1", "ID").value_or("?"), "web-1");
  EXPECT_EQ(saved.Get("Server2", "ID").value_or("?"), "web-2");
  EXPECT_EQ(saved.Get("Server2", "TCPPort").value_or("?"), std::to_string(tcp2));
  EXPECT_EQ(AdminReplyCode(conn.Ask(AdminRequest(262, "lpw", "web-2"))), 276);
}

// An add while another process holds the lock: the save fails, so the new server's start is undone (its
// port shut, its registration deleted) and the reply is 500 with the file unchanged. Once the lock is
// free the same add succeeds, and the server runs and is in the file with its ID.
TEST_F(DaemonHeldLockE2E, AnAddLandsInTheFileAndRunsOrNeither) {
  web_.SetRoute("POST /api/orvex/user/server",
                nlohmann::json::array({orvex::test::ServiceOk({{"ID", "web-1"}}),
                                       orvex::test::ServiceOk({{"ID", "web-2"}}),
                                       orvex::test::ServiceOk({{"ID", "web-3"}})}));
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(Server().WaitForText("Registration successful. ID=[web-1]"));
  ASSERT_TRUE(WaitUntil([&] { return Saved().Get("Server1", "ID").value_or("") == "web-1"; }, 10000));
  const std::string before = TempDir::ReadFile(Server().ConfigPath());
  const uint16_t tcp2 = PickFreePort(), relay2 = PickFreePort();
  auto deletes = [&] {
    size_t n = 0;
    for (const auto& r : web_.Requests())
      if (r.method == "DELETE" && r.path == "/api/orvex/user/server?id=web-2") ++n;
    return n;
  };

  {
    LockHolder holder(LockFile());
    ASSERT_TRUE(holder.Hold());
    AdminConn conn;
    ASSERT_TRUE(conn.Connect(Server().Ports().admin));
    EXPECT_EQ(AdminReplyCode(conn.Ask(AddRequest(tcp2, relay2), 30000)), 500);
    EXPECT_FALSE(PortListens(tcp2));
    EXPECT_EQ(deletes(), 1u);
    EXPECT_EQ(TempDir::ReadFile(Server().ConfigPath()), before);
    EXPECT_EQ(
        Server().CountInLog("Server was not added: its configuration could not be saved (Cannot lock the "
                            "file"),
        1u);
    EXPECT_EQ(Server().CountInLog("It was stopped and its registration deleted."), 1u);
  }

  AdminConn conn;
  ASSERT_TRUE(conn.Connect(Server().Ports().admin));
  const Bytes added = conn.Ask(AddRequest(tcp2, relay2), 30000);
  EXPECT_EQ(AdminReplyCode(added), 274);
  EXPECT_TRUE(PortListens(tcp2));
  TestIni saved = Saved();
  EXPECT_EQ(saved.Get("OrvexServer", "NumServers").value_or("?"), "2");
  EXPECT_EQ(saved.Get("Server2", "ID").value_or("?"), "web-3");
  EXPECT_EQ(saved.Get("Server2", "TCPPort").value_or("?"), std::to_string(tcp2));
  EXPECT_EQ(AdminReplyCode(conn.Ask(AdminRequest(262, "lpw", "web-3"))), 276);
}

}  // namespace heldlock
}  // namespace orvex::testing
