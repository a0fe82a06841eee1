// A write or a reload of the built orvexserver acts only on what the daemon loaded: a server is found by
// its whole identity (IDs swapped by hand name another server), a reload without a file it can read
// changes nothing, a request whose client gave up before the daemon took it up is not carried out, and a
// registration in flight lands in its server's section when the server was renamed meanwhile, or is
// deleted at the web service when its section was removed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "foundation/FrennData.h"
#include "foundation/FrennFileLock.h"
#include "manager/adminclient.h"
#include "standin/StandInTest.h"
#include "support/AdminClient.h"
#include "support/LockHolder.h"
#include "support/OrvexTest.h"
#include "support/RunProcess.h"
#include "support/TempDir.h"
#include "support/WireBytes.h"

namespace orvex::testing {
namespace loaded {

using namespace std::chrono_literals;
using orvex::testing::WaitUntil;

Bytes AdminRequest(uint16_t code, const std::string& id) {
  Bytes f;
  PutCString(f, "lpw");
  PutCString(f, id);
  return AdminFrame(code, f);
}

// Alpha (Server1) and Bravo (Server2) behind a web service stand-in; Bravo's ID is given by each test.
class DaemonLoadedServersE2E : public OrvexServerTest {
 protected:
  void SetUp() override {
    OrvexServerTest::SetUp();
    ASSERT_TRUE(web_.Start());
    orvex::test::ServeWebServiceFor(web_, Server().Config());
    hold_ = Server().Dir() + "/release";
    auto& c = Server().Config();
    c.Set("Server1", "ID", "web-1");
    c.Set("Server1", "Name", "Alpha");
    tcp1_ = static_cast<uint16_t>(std::stoi(c.Get("Server1", "TCPPort").value_or("0")));
    c.Set("OrvexServer", "NumServers", "2");
    c.Set("Server2", "Name", "Bravo");
    c.Set("Server2", "RelayType", "ipx");
    c.Set("Server2", "TCPPort", std::to_string(tcp2_));
    c.Set("Server2", "RelayPort", std::to_string(relay2_));
    c.Set("Server2", "MaxConnections", "16");
    c.Set("Server2", "Password", kTestServerPassword);
    c.Set("Server2", "AudioChat", "0");
  }
  std::string File() { return TempDir::ReadFile(Server().ConfigPath()); }
  void WriteFile(const std::string& text) {
    std::ofstream(Server().ConfigPath(), std::ios::binary | std::ios::trunc) << text;
  }
  size_t RequestsTo(const std::string& method, const std::string& path) {
    size_t n = 0;
    for (const auto& r : web_.Requests())
      if (r.method == method && r.path.rfind(path, 0) == 0) ++n;
    return n;
  }
  int Ask(const Bytes& request, std::string* reason = nullptr, int timeoutMs = 30000) {
    AdminConn conn;
    if (!conn.Connect(Server().Ports().admin)) return 0;
    const Bytes reply = conn.Ask(request, timeoutMs);
    if (reason) *reason = AdminReplyReason(reply);
    return AdminReplyCode(reply);
  }
  void ExpectBothRun() {
    EXPECT_TRUE(PortListens(tcp1_));
    EXPECT_TRUE(PortListens(tcp2_));
    EXPECT_EQ(Ask(AdminRequest(262, "web-1")), 276);
    EXPECT_EQ(Ask(AdminRequest(262, "web-2")), 276);
  }

  // Registrations wait until the test releases them, then answer with the ID.
  void HeldRegistration(const std::string& id) {
    nlohmann::json reply = orvex::test::ServiceOk({{"ID", id}});
    reply["hold_file"] = hold_;
    web_.SetRoute("POST /api/orvex/user/server", reply);
  }
  // Starts the daemon with Bravo's registration held; the Server Manager, writing the file alone as it does
  // while the daemon is busy, renames Bravo or deletes it; then the registration returns.
  void StartWhileTheManagerEdits(bool deleted) {
    std::string error;
    ASSERT_TRUE(Server().Start(&error, "Registering server with Orvex...")) << error;
    ASSERT_TRUE(WaitUntil([&] { return RequestsTo("POST", "/api/orvex/user/server") == 1; }, 10000));
    {
      TOrvexAdminClient manager(Server().ConfigPath());
      std::unique_ptr<TFrennData> bravo = manager.GetServer(2);
      ASSERT_TRUE(bravo);
      if (deleted) {
        ASSERT_TRUE(manager.DeleteServerFromFile(*bravo)) << manager.WriteError();
      } else {
        bravo->SetStringValue("Name", "Bravo Renamed");
        ASSERT_TRUE(manager.UpdateServerInFile(*bravo)) << manager.WriteError();
      }
    }
    std::ofstream(hold_) << "go";
    ASSERT_TRUE(Server().WaitForText("Servers loaded: 2", 30000));
  }

  orvex::test::THttpsStandIn web_;
  std::string hold_;
  uint16_t tcp1_ = 0;
  const uint16_t tcp2_ = PickFreePort(), relay2_ = PickFreePort();
};

// The operator swaps the two ID lines by hand. The daemon runs Alpha as web-1 and Bravo as web-2; the file
// now names web-2 beside Alpha's name and ports. An update of web-2 with Bravo's own record, a delete of
// web-1, and the Server Manager's delete of "Alpha" (which it names by the ID the file gives it) are each
// refused with 406 naming both servers: no section changes, no server stops, nothing is unlisted.
TEST_F(DaemonLoadedServersE2E, IdsSwappedByHandNameAnotherServerAndEveryWriteIsRefused) {
  Server().Config().Set("Server2", "ID", "web-2");
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(Server().WaitForCount("Loaded!", 2));
  TestIni swapped(File());
  swapped.Set("Server1", "ID", "web-2");
  swapped.Set("Server2", "ID", "web-1");
  WriteFile(swapped.Text());
  const std::string byHand = File();

  std::string reason;
  const Bytes bravo = AdminServerRecordFrame(
      260, "lpw", {"web-2", "Bravo", kTestServerPassword, tcp2_, relay2_, 16, "edited"});
  EXPECT_EQ(Ask(bravo, &reason), 406);
  EXPECT_NE(reason.find("[Server1] holds the ID \"web-2\" with the game server \"Alpha\" (TCP port " +
                        std::to_string(tcp1_)),
            std::string::npos)
      << reason;
  EXPECT_NE(reason.find("not the game server \"Bravo\" (TCP port " + std::to_string(tcp2_)),
            std::string::npos)
      << reason;
  EXPECT_NE(reason.find("Reload the servers"), std::string::npos) << reason;
  EXPECT_EQ(File(), byHand);

  EXPECT_EQ(Ask(AdminRequest(259, "web-1"), &reason), 406);
  EXPECT_NE(reason.find("with the game server \"Bravo\""), std::string::npos) << reason;
  EXPECT_EQ(File(), byHand);
  ExpectBothRun();

  {
    TOrvexAdminClient manager(Server().ConfigPath());
    std::unique_ptr<TFrennData> alpha = manager.GetServer(1);
    ASSERT_TRUE(alpha);
    ASSERT_EQ(alpha->GetStringValue("ID"), "web-2");
    EXPECT_FALSE(manager.DeleteServer(*alpha));
    EXPECT_EQ(manager.ResponseCode(), 406);
    EXPECT_NE(manager.LastError().find("not the game server \"Bravo\""), std::string::npos)
        << manager.LastError();
    // Its stop of "Alpha" names web-2, which the daemon runs Bravo under: nothing stops.
    EXPECT_FALSE(manager.StopServer(*alpha));
    EXPECT_EQ(manager.ResponseCode(), 406);
    EXPECT_NE(manager.LastError().find("nothing was stopped"), std::string::npos) << manager.LastError();
  }
  EXPECT_EQ(File(), byHand);
  ExpectBothRun();
  EXPECT_EQ(RequestsTo("DELETE", "/api/orvex/user/server"), 0u);
  EXPECT_EQ(Server().CountInLog("has been deleted"), 0u);
  EXPECT_EQ(Server().CountInLog("Requesting to stop"), 0u);

  // Once the servers are reloaded, the daemon runs them as the file holds them, and the update is Bravo's.
  EXPECT_EQ(Ask(AdminRequest(263, "")), 277);
  EXPECT_EQ(Ask(AdminServerRecordFrame(
                260, "lpw", {"web-1", "Bravo", kTestServerPassword, tcp2_, relay2_, 16, "edited"})),
            273);
  const TestIni saved(File());
  EXPECT_EQ(saved.Get("Server2", "WelcomeMessage").value_or(""), "edited");
  EXPECT_EQ(saved.Get("Server1", "Name").value_or(""), "Alpha");
  EXPECT_EQ(saved.Get("Server1", "WelcomeMessage"), swapped.Get("Server1", "WelcomeMessage"));
}

// Reload All without a file it can read: the configuration folder renamed away, the file renamed, the file
// deleted beside the default, the file swapped for a folder. The reply is 500 with the reason, every game
// server keeps running, nothing is written meanwhile (not the default's copy either), and the file that
// comes back stays as it was, byte for byte. An update and a delete meanwhile are answered 500 with the
// reason, too.
TEST_F(DaemonLoadedServersE2E, AReloadWithoutAFileItCanReadChangesNothing) {
  Server().Config().Set("Server2", "ID", "web-2");
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(Server().WaitForCount("Loaded!", 2));
  const std::string original = File();
  const std::string conf = Server().ConfigPath();
  const std::string dir = Server().Dir();
  const std::string away = dir + ".away";
  // The default beside the file runs another server; it is never copied into place by a reload.
  TestIni defaults(original);
  defaults.Set("Server1", "Name", "Default");
  defaults.Set("OrvexServer", "NumServers", "1");
  std::ofstream(Server().DefaultConfigPath()) << defaults.Text();

  struct Case {
    const char* what;
    const char* reason;
    std::function<void()> take, giveBack;
  };
  const Case cases[] = {
      {"folder renamed away", "No such file or directory",
       [&] { ASSERT_EQ(std::rename(dir.c_str(), away.c_str()), 0); },
       [&] {
         // The log lives in the same folder here, and the logger makes its folder again when it is gone:
         // its lines go back into the log of the folder that comes back.
         const std::string lines = TempDir::ReadFile(Server().LogPath());
         std::filesystem::remove_all(dir);
         ASSERT_EQ(std::rename(away.c_str(), dir.c_str()), 0);
         std::ofstream(Server().LogPath(), std::ios::app) << lines;
       }},
      {"file renamed", "No such file or directory",
       [&] { ASSERT_EQ(std::rename(conf.c_str(), (conf + ".moved").c_str()), 0); },
       [&] { ASSERT_EQ(std::rename((conf + ".moved").c_str(), conf.c_str()), 0); }},
      {"file deleted beside the default", "No such file or directory",
       [&] { ASSERT_EQ(std::remove(conf.c_str()), 0); },
       [&] {
         EXPECT_FALSE(std::filesystem::exists(conf));  // no copy of the default was made
         WriteFile(original);
       }},
      {"file swapped for a folder", "Is a directory",
       [&] {
         ASSERT_EQ(std::rename(conf.c_str(), (conf + ".moved").c_str()), 0);
         ASSERT_EQ(::mkdir(conf.c_str(), 0700), 0);
       },
       [&] {
         ASSERT_EQ(::rmdir(conf.c_str()), 0);
         ASSERT_EQ(std::rename((conf + ".moved").c_str(), conf.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.take();
    std::string reason;
    EXPECT_EQ(Ask(AdminRequest(263, ""), &reason), 500);
    EXPECT_NE(reason.find("Cannot read the configuration file " + conf + ": " + c.reason), std::string::npos)
        << reason;
    EXPECT_NE(reason.find("Nothing was reloaded: every running server keeps running."), std::string::npos);
    // The logger's thread makes the folder again for the lines of that reload (the log lives in it here): an
    // update before that cannot even make the lock file, and says so instead of the file's absence.
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::is_directory(dir); }, 10000));
    // An update meanwhile fails with its reason, and nothing is made from what the daemon keeps.
    EXPECT_EQ(Ask(AdminServerRecordFrame(260, "lpw",
                                         {"web-2", "Bravo", kTestServerPassword, tcp2_, relay2_, 16, "x"}),
                  &reason),
              500);
    EXPECT_NE(reason.find("Cannot read the configuration file " + conf + ": " + c.reason), std::string::npos)
        << reason;
    EXPECT_EQ(Ask(AdminRequest(259, "web-2"), &reason), 500);
    EXPECT_NE(reason.find("Nothing was written."), std::string::npos) << reason;
    std::this_thread::sleep_for(2500ms);  // one round of the writer's retry
    c.giveBack();
    EXPECT_TRUE(PortListens(tcp1_));
    EXPECT_TRUE(PortListens(tcp2_));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(File(), original);
  }
  ExpectBothRun();
  EXPECT_EQ(Server().CountInLog("Servers loaded:"), 1u);
  EXPECT_EQ(Server().CountInLog("Reload complete."), 0u);
  // The folder's case may have no line: the log lives in the folder that was renamed away.
  EXPECT_GE(Server().CountInLog("LOCAL ADMIN: [ERROR] Reload failed: Cannot read the configuration file"),
            3u);
}

// The admin thread is busy with an add whose registration waits for the web service; meanwhile the Server
// Manager sends a delete, stops waiting and closes its connection before the daemon takes the request up.
// The Manager says so; the delete is not carried out and the daemon's log says so.
TEST_F(DaemonLoadedServersE2E, ARequestWhoseConnectionClosedWhileTheDaemonWasBusyIsNotCarriedOut) {
  Server().Config().Set("Server2", "ID", "web-2");
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(Server().WaitForCount("Loaded!", 2));
  nlohmann::json held = orvex::test::ServiceOk({{"ID", "web-3"}});
  held["hold_file"] = hold_;
  web_.SetRoute("POST /api/orvex/user/server", held);
  const uint16_t tcp3 = PickFreePort(), relay3 = PickFreePort();
  std::atomic<int> added{0};
  std::thread add([&] {
    added =
        Ask(AdminServerRecordFrame(261, "lpw", {"", "Charlie", kTestServerPassword, tcp3, relay3, 8, ""}));
  });
  const bool busy = WaitUntil([&] { return RequestsTo("POST", "/api/orvex/user/server") == 1; }, 10000);
  {
    // The Server Manager's delete of Bravo, with a short wait for its reply.
    TOrvexAdminClient manager(Server().ConfigPath());
    manager.SetReplyTimeouts(300, 300);
    std::unique_ptr<TFrennData> bravo = manager.GetServer(2);
    ASSERT_TRUE(bravo);
    EXPECT_FALSE(manager.DeleteServer(*bravo));
    EXPECT_NE(
        manager.LastError().find("did not reply in time.  The daemon did not answer: this Server Manager "
                                 "stopped waiting and closed the connection, so the daemon does not "
                                 "delete this server unless it had begun already"),
        std::string::npos)
        << manager.LastError();
  }
  std::ofstream(hold_) << "go";
  add.join();
  ASSERT_TRUE(busy);
  EXPECT_EQ(added.load(), 274);
  EXPECT_TRUE(Server().WaitForText(
      "Request 259 was not carried out: its connection was closed before the daemon took it up."));
  EXPECT_EQ(Server().CountInLog("Requesting to delete server"), 0u);
  ExpectBothRun();
  EXPECT_EQ(TestIni(File()).Get("Server2", "ID").value_or(""), "web-2");
  EXPECT_EQ(RequestsTo("DELETE", "/api/orvex/user/server"), 0u);
}

// Bravo has no ID yet. While its registration at the start is in flight, the Server Manager renames it in
// the file (renamed) or deletes it from the file (deleted), as it does while the daemon is busy.
TEST_F(DaemonLoadedServersE2E, ARegistrationInFlightLandsInTheSectionOfItsServerRenamedMeanwhile) {
  HeldRegistration("r-2");
  ASSERT_NO_FATAL_FAILURE(StartWhileTheManagerEdits(false));
  // The ID lands in the renamed server's section, found by its ports.
  EXPECT_TRUE(WaitUntil([&] { return TestIni(File()).Get("Server2", "ID").value_or("") == "r-2"; }, 10000))
      << File();
  const TestIni saved(File());
  EXPECT_EQ(saved.Get("Server2", "Name").value_or(""), "Bravo Renamed");
  EXPECT_EQ(saved.Get("Server1", "ID").value_or(""), "web-1");
  EXPECT_EQ(Server().CountInLog("Not written to the configuration file: the registration ID"), 0u);
  EXPECT_EQ(Ask(AdminRequest(262, "r-2")), 276);
}

// The registration returns while another process holds the file's lock: its ID is kept. The operator then
// renames Bravo by hand; once the lock is free, the kept ID still lands in Bravo's section, found by its
// ports, and no other section gets it.
TEST_F(DaemonLoadedServersE2E, AKeptRegistrationIdFindsItsServerRenamedMeanwhileByItsPorts) {
  HeldRegistration("r-kept");
  std::string error;
  ASSERT_TRUE(Server().Start(&error, "Registering server with Orvex...")) << error;
  ASSERT_TRUE(WaitUntil([&] { return RequestsTo("POST", "/api/orvex/user/server") == 1; }, 10000));
  LockHolder holder(TFrennFileLock::LockFileName(Server().ConfigPath()));
  ASSERT_TRUE(holder.Hold());
  std::ofstream(hold_) << "go";
  ASSERT_TRUE(Server().WaitForText(
      "[ERROR] Not written to the configuration file: the registration ID [r-kept] of server 2", 30000));
  TestIni renamed(File());
  renamed.Set("Server2", "Name", "Bravo Renamed By Hand");
  WriteFile(renamed.Text());
  holder.Release();
  EXPECT_TRUE(WaitUntil([&] { return TestIni(File()).Get("Server2", "ID").value_or("") == "r-kept"; }, 20000))
      << File();
  const TestIni saved(File());
  EXPECT_EQ(saved.Get("Server2", "Name").value_or(""), "Bravo Renamed By Hand");
  EXPECT_EQ(saved.Get("Server1", "ID").value_or(""), "web-1");
  EXPECT_TRUE(Server().WaitForText(
      "The game server of the registration ID [r-kept] of server 2 was renamed in the configuration file "
      "meanwhile: its section is the one with its ports, \"Bravo Renamed By Hand\"."));
  EXPECT_TRUE(Server().WaitForText("Written to the configuration file now: the registration ID [r-kept]"));
  EXPECT_EQ(Ask(AdminRequest(262, "r-kept")), 276);
}

TEST_F(DaemonLoadedServersE2E, ARegistrationInFlightOfAServerRemovedMeanwhileIsDeletedAtTheWebService) {
  HeldRegistration("r-gone");
  ASSERT_NO_FATAL_FAILURE(StartWhileTheManagerEdits(true));
  EXPECT_TRUE(WaitUntil([&] { return RequestsTo("DELETE", "/api/orvex/user/server?id=r-gone") == 1; }, 10000));
  EXPECT_TRUE(Server().WaitForText(
      "Server #2: its section was removed from the configuration file while it registered: its registration "
      "was deleted at the web service."));
  EXPECT_FALSE(TestIni(File()).Get("Server2", "Name").has_value());
  EXPECT_EQ(RequestsTo("DELETE", "/api/orvex/user/server?id=web-1"), 0u);
}

}  // namespace loaded
}  // namespace orvex::testing
