// The configuration file has one writer at a time, and every write starts from the file as it is: the
// built orvexserver's load, saves and deletes, and the Server Manager's direct writes (its real code,
// TOrvexAdminClient, in this test process), with another program editing the file by hand meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/FrennData.h"
#include "foundation/FrennFileLock.h"
#include "foundation/FrennIniFile.h"
#include "manager/adminclient.h"
#include "standin/StandInTest.h"
#include "support/AdminClient.h"
#include "support/OrvexTest.h"
#include "support/TempDir.h"
#include "support/WireBytes.h"

namespace orvex::testing {
namespace conflock {

using namespace std::chrono_literals;

Bytes AdminRequest(uint16_t code, const std::string& id) {
  Bytes f;
  PutCString(f, "lpw");
  PutCString(f, id);
  return AdminFrame(code, f);
}

// 260 update of the server `id`.
Bytes UpdateRequest(const std::string& id, uint16_t tcpPort, uint16_t relayPort, const std::string& welcome) {
  return AdminServerRecordFrame(260, "lpw",
                                {id, "Test Server", kTestServerPassword, tcpPort, relayPort, 64, welcome});
}

// The server object that the Manager's add-server wizard hands to the admin client.
void ManagerServer(TFrennData& s, const std::string& name, uint16_t tcp, uint16_t relay) {
  s.SetStringValue("Name", name);
  s.SetStringValue("Host", "");
  s.SetIntValue("RelayType", 1);
  s.SetIntValue("TCPPort", tcp);
  s.SetIntValue("RelayPort", relay);
  s.SetIntValue("MaxConnections", 8);
  s.SetStringValue("Password", kTestServerPassword);
  s.SetBoolValue("HidePings", true);
  s.SetBoolValue("NoPlayerRooms", true);
  s.SetStringValue("WelcomeMessage", "");
  s.SetBoolValue("AudioChat", false);
  s.SetIntValue("MaxCodec", 2);
  s.SetIntValue("MaxCodecQuality", 7);
}

// An editor's save: the whole file written to a new one, renamed over it, without the lock.
void EditByRename(const std::string& path, const std::string& section, const std::string& key,
                  const std::string& value) {
  TestIni ini(TempDir::ReadFile(path));
  ini.Set(section, key, value);
  const std::string tmp = path + ".editor";
  std::ofstream(tmp, std::ios::binary) << ini.Text();
  ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class DaemonConfLockE2E : public OrvexServerTest {
 protected:
  void SetUp() override {
    OrvexServerTest::SetUp();
    ASSERT_TRUE(web_.Start());
    orvex::test::ServeWebServiceFor(web_, Server().Config());
    hold_ = Server().Dir() + "/release";
  }
  TestIni Saved() { return TestIni(TempDir::ReadFile(Server().ConfigPath())); }
  size_t RequestsTo(const std::string& method, const std::string& path) {
    size_t n = 0;
    for (const auto& r : web_.Requests())
      if ((method.empty() || r.method == method) && r.path.rfind(path, 0) == 0) ++n;
    return n;
  }
  void Release() { std::ofstream(hold_) << "go"; }
  // The Server Manager adds a server to the file alone, as it does while the daemon's admin port is shut.
  void ManagerAdds(uint16_t tcp, uint16_t relay) {
    TOrvexAdminClient manager(Server().ConfigPath());
    TFrennData added;
    ManagerServer(added, "Added", tcp, relay);
    ASSERT_TRUE(manager.AddServerToFile(added)) << manager.LastError();
    EXPECT_EQ(added.GetIntValue("Index"), 2);
  }

  const nlohmann::json kNoUpdate = {{"status", 200}, {"body_b64", "[Update]\r\nReturnCode=776\r\n"}};
  orvex::test::THttpsStandIn web_;
  std::string hold_;
};

// The start-up update check waits for a service that accepts and does not answer: the file read after it
// is the one the Manager and an editor left, and the load writes its own changes into that file.
TEST_F(DaemonConfLockE2E, ChangesDuringTheStartUpUpdateCheckAreLoadedAndKept) {
  nlohmann::json held = kNoUpdate;
  held["hold_file"] = hold_;
  web_.SetRoute("/checkForUpdates", held);
  web_.SetRoute("POST /api/orvex/user/server",
                nlohmann::json::array(
                    {orvex::test::ServiceOk({{"ID", "r1"}}), orvex::test::ServiceOk({{"ID", "r2"}})}));
  std::string error;
  ASSERT_TRUE(Server().Start(&error, "Checking for updates...")) << error;
  ASSERT_TRUE(WaitUntil([&] { return RequestsTo("", "/checkForUpdates") == 1; }));

  const uint16_t tcp2 = PickFreePort(), relay2 = PickFreePort();
  ManagerAdds(tcp2, relay2);
  EditByRename(Server().ConfigPath(), "Server1", "WelcomeMessage", "Edited by hand");
  Release();
  ASSERT_TRUE(Server().WaitForText("is listening..."));

  EXPECT_TRUE(Server().WaitForText("Servers loaded: 2"));
  const TestIni saved = Saved();
  EXPECT_EQ(saved.Get("OrvexServer", "NumServers").value_or(""), "2");
  EXPECT_EQ(saved.Get("Server1", "WelcomeMessage").value_or(""), "Edited by hand");
  EXPECT_EQ(saved.Get("Server2", "TCPPort").value_or(""), std::to_string(tcp2));
  // Each loaded server's registration went to its own section.
  EXPECT_EQ(saved.Get("Server1", "ID").value_or(""), "r1");
  EXPECT_EQ(saved.Get("Server2", "ID").value_or(""), "r2");
  // The daemon loaded the added server: the Manager's mark of a change it did not load is gone.
  EXPECT_FALSE(saved.Get("OrvexServer", "ServersChangedSinceLoad").has_value());
  EXPECT_TRUE(PortListens(tcp2));
}

// A reload waits for a web registration: what the Manager and an editor write meanwhile stays, the
// registration goes to the server's own section, and the mark stays since the added server was not loaded.
TEST_F(DaemonConfLockE2E, ChangesDuringAReloadsRegistrationAreKept) {
  web_.SetRoute("POST /api/orvex/user/server", {{"status", 500}, {"body", "down"}});
  ASSERT_TRUE(StartServer());
  nlohmann::json held = orvex::test::ServiceOk({{"ID", "r1"}});
  held["hold_file"] = hold_;
  web_.SetRoute("POST /api/orvex/user/server", held);
  const size_t registrations = RequestsTo("POST", "/api/orvex/user/server");

  std::atomic<int> reloadReply{0};
  std::thread reload([&] {
    AdminConn conn;
    if (conn.Connect(Server().Ports().admin))
      reloadReply = AdminReplyCode(conn.Ask(AdminRequest(263, ""), 30000));
  });
  const bool held_ = WaitUntil([&] { return RequestsTo("POST", "/api/orvex/user/server") > registrations; });
  const uint16_t tcp2 = PickFreePort(), relay2 = PickFreePort();
  if (held_) {
    ManagerAdds(tcp2, relay2);
    EditByRename(Server().ConfigPath(), "Server1", "WelcomeMessage", "Edited by hand");
  }
  Release();
  reload.join();
  ASSERT_TRUE(held_);
  EXPECT_EQ(reloadReply.load(), 277);

  const TestIni saved = Saved();
  EXPECT_EQ(saved.Get("OrvexServer", "NumServers").value_or(""), "2");
  EXPECT_EQ(saved.Get("OrvexServer", "ServersChangedSinceLoad").value_or(""), "1");
  EXPECT_EQ(saved.Get("Server1", "WelcomeMessage").value_or(""), "Edited by hand");
  EXPECT_EQ(saved.Get("Server1", "ID").value_or(""), "r1");
  EXPECT_EQ(saved.Get("Server2", "Name").value_or(""), "Added");
  EXPECT_EQ(saved.Get("Server2", "TCPPort").value_or(""), std::to_string(tcp2));
  EXPECT_FALSE(saved.Get("Server2", "ID").has_value());
  EXPECT_FALSE(PortListens(tcp2));
}

// A delete checks and deletes the section under one hold of the file's lock, and only then stops the
// server and deletes its registration. While another writer holds the lock longer than the wait, the
// delete fails and says why; when that writer changes the sections meanwhile, the delete is refused: the
// server keeps running and registered, and the file is as that writer left it.
TEST_F(DaemonConfLockE2E, ADeleteThatCannotFinishChangesNothing) {
  auto& c = Server().Config();
  c.Set("Server1", "ID", "s1");
  const uint16_t tcp2 = PickFreePort(), relay2 = PickFreePort();
  const uint16_t tcp3 = PickFreePort(), relay3 = PickFreePort();
  int n = 2;
  for (auto [id, tcp, relay] : {std::tuple{"s2", tcp2, relay2}, std::tuple{"s3", tcp3, relay3}}) {
    const std::string s = "Server" + std::to_string(n);
    c.Set("OrvexServer", "NumServers", std::to_string(n++));
    c.Set(s, "ID", id);
    c.Set(s, "Name", id);
    c.Set(s, "TCPPort", std::to_string(tcp));
    c.Set(s, "RelayPort", std::to_string(relay));
    c.Set(s, "MaxConnections", "16");
    c.Set(s, "AudioChat", "0");
  }
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(Server().WaitForText("Servers loaded: 3"));
  const std::string before = TempDir::ReadFile(Server().ConfigPath());
  auto deletes = [&] { return RequestsTo("DELETE", "/api/orvex/user/server?id=s2"); };

  std::string afterWriter;
  for (const bool writerChanges : {false, true}) {
    SCOPED_TRACE(writerChanges ? "the writer deletes section 2" : "the writer holds the lock too long");
    std::optional<TFrennFileLock> writer;
    writer.emplace(Server().ConfigPath());
    std::atomic<int> replied{0};
    std::thread deleting([&] {
      AdminConn conn;
      if (conn.Connect(Server().Ports().admin))
        replied = AdminReplyCode(conn.Ask(AdminRequest(259, "s2"), 30000));
    });
    EXPECT_TRUE(Server().WaitForCount("Requesting to delete server #2...", writerChanges ? 2 : 1));
    if (writerChanges) {
      // The Manager's delete of section 2 (s3 moves down) lands while the daemon waits for the lock.
      TFrennIniFile f(Server().ConfigPath());
      f.EraseSection("Server2");
      for (const std::string& key : f.ReadSection("Server3"))
        f.WriteString("Server2", key, f.ReadString("Server3", key, ""));
      f.EraseSection("Server3");
      f.WriteInteger("OrvexServer", "NumServers", 2);
      f.UpdateFile();
      afterWriter = f.GetText();
    } else {
      EXPECT_TRUE(WaitUntil([&] { return replied.load() != 0; }, 15s));
    }
    writer.reset();
    deleting.join();
    EXPECT_EQ(replied.load(), writerChanges ? 406 : 500);
    EXPECT_TRUE(PortListens(tcp2));
    EXPECT_EQ(deletes(), 0u);
    EXPECT_EQ(TempDir::ReadFile(Server().ConfigPath()), writerChanges ? afterWriter : before);
  }
  EXPECT_EQ(Server().CountInLog("[ERROR] Server #2 was not deleted: Cannot lock the file"), 1u);
  EXPECT_TRUE(Server().WaitForText("Server #2 was not deleted!  The configuration file no longer holds"));
  AdminConn conn;
  ASSERT_TRUE(conn.Connect(Server().Ports().admin));
  EXPECT_EQ(AdminReplyCode(conn.Ask(AdminRequest(262, "s2"))), 276);  // still loaded and running
}

// The daemon's saves (admin updates) and the Server Manager's direct writes from this process, all at
// once: no section and no key is lost.
TEST_F(DaemonConfLockE2E, SavesAndManagerWritesAtOnceLoseNothing) {
  Server().Config().Set("Server1", "ID", "s1");
  ASSERT_TRUE(StartServer());
  constexpr int kUpdates = 150;
  constexpr int kAdds = 60;
  constexpr int kSettings = 60;
  std::atomic<bool> failed{false};
  std::thread daemonSaves([&] {
    AdminConn conn;
    if (!conn.Connect(Server().Ports().admin)) return void(failed = true);
    for (int i = 0; i < kUpdates; ++i) {
      const Bytes reply = conn.Ask(
          UpdateRequest("s1", Server().Ports().tcp, Server().Ports().relay, "round " + std::to_string(i)));
      if (AdminReplyCode(reply) != 273) return void(failed = true);
    }
  });
  std::thread managerAdds([&] {
    TOrvexAdminClient manager(Server().ConfigPath());
    for (int i = 0; i < kAdds; ++i) {
      TFrennData s;
      ManagerServer(s, "Added " + std::to_string(i), static_cast<uint16_t>(20000 + i), 30000);
      if (!manager.AddServerToFile(s)) return void(failed = true);
    }
  });
  std::thread managerSettings([&] {
    TOrvexAdminClient manager(Server().ConfigPath());
    for (int i = 0; i < kSettings; ++i) {
      TFrennData s;
      s.SetBoolValue("Enabled", false);
      s.SetIntValue("Port", 10000 + i);
      if (!manager.UpdateAudioChatSettings(s)) return void(failed = true);
    }
  });
  daemonSaves.join();
  managerAdds.join();
  managerSettings.join();
  EXPECT_FALSE(failed.load());

  const TestIni saved = Saved();
  EXPECT_EQ(saved.Get("OrvexServer", "NumServers").value_or(""), std::to_string(kAdds + 1));
  EXPECT_EQ(saved.Get("Server1", "WelcomeMessage").value_or(""), "round " + std::to_string(kUpdates - 1));
  EXPECT_EQ(saved.Get("AudioChat", "Port").value_or(""), std::to_string(10000 + kSettings - 1));
  int missing = 0;
  for (int i = 0; i < kAdds; ++i) {
    const std::string section = "Server" + std::to_string(i + 2);
    if (saved.Get(section, "Name").value_or("") != "Added " + std::to_string(i) ||
        saved.Get(section, "TCPPort").value_or("") != std::to_string(20000 + i))
      ++missing;
  }
  EXPECT_EQ(missing, 0);
}

}  // namespace conflock
}  // namespace orvex::testing
