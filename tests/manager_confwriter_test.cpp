// The Server Manager's writer of the configuration file (manager/managerconfwriter.h): its kept local admin
// password keeps what it saw when it decided, so the daemon's password stored meanwhile is never written
// over and the Server Manager uses it; a direct add refused for a file that lost a known server is saved
// on the wizard's retry once the file is whole, and still refused while it is cut short.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FrennData.h"
#include "foundation/FrennFileLock.h"
#include "foundation/FrennIniFile.h"
#include "host/confstore.h"
#include "host/orvexconfig.h"
#include "host/orvexconsts.h"
#include "manager/managerconfwriter.h"
#include "support/TempDir.h"

namespace orvex {
namespace {

using orvex::testing::TempDir;

std::string ManagerFileValue(const std::string& file, const std::string& section, const std::string& key) {
  const TFrennIniFile ini(file);
  return ini.ValueExists(section, key) ? ini.ReadString(section, key, "") : "<absent>";
}

TEST(ManagerConfWriterTest, AKeptPasswordNeverOverwritesTheDaemonsAndTheManagerTakesIt) {
  struct Case {
    const char* name;
    const char* text;
    bool menuReadMeanwhile;  // a menu read the file (and the daemon's password) before the retry
  };
  const Case cases[] = {
      {"absent, menu read meanwhile", "[OrvexServer]\nAdminPort=14000\n", true},
      {"empty, menu read meanwhile", "[OrvexServer]\nLocalPassword=\n", true},
      {"absent, no read meanwhile", "[OrvexServer]\nAdminPort=14000\n", false},
  };
  // Each Server Manager waits the whole lock wait at its start: they start side by side.
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::string> confs;
  std::vector<std::unique_ptr<TManagerConfWriter>> managers(std::size(cases));
  for (const Case& c : cases) {
    dirs.push_back(std::make_unique<TempDir>());
    confs.push_back(dirs.back()->WriteFile("orvexserver.conf", c.text));
  }
  {
    std::vector<std::unique_ptr<TFrennFileLock>> held;  // another writer holds each lock meanwhile
    for (const std::string& conf : confs) held.push_back(std::make_unique<TFrennFileLock>(conf));
    std::vector<std::thread> starts;
    for (size_t i = 0; i < managers.size(); ++i)
      starts.emplace_back([&, i] { managers[i] = std::make_unique<TManagerConfWriter>(confs[i]); });
    for (std::thread& start : starts) start.join();
  }
  for (size_t i = 0; i < managers.size(); ++i) {
    const Case& c = cases[i];
    const std::string& conf = confs[i];
    TManagerConfWriter* manager = managers[i].get();
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(manager->PasswordPending());
    EXPECT_EQ(manager->StartWarning().rfind("The new local admin password could not be stored", 0), 0u)
        << manager->StartWarning();
    const std::string generated = manager->Password();
    // The daemon stores its own first.
    TConfStore daemon(conf);
    daemon.ReadAsKnown();
    TConfChange its;
    its.what = "the new local admin password";
    its.keys = {{TConfSection::Named(SECTION_ORVEX_SERVER), "LocalPassword",
                 TFrennIniFile(conf).ValueExists(SECTION_ORVEX_SERVER, "LocalPassword")
                     ? std::optional<std::string>("")
                     : std::nullopt,
                 "daemon-password"}};
    ASSERT_EQ(daemon.Write({its}).status, TConfWriteStatus::wsWritten);
    if (c.menuReadMeanwhile) manager->GetServerIDs();
    manager->RetryPassword();
    EXPECT_EQ(ManagerFileValue(conf, SECTION_ORVEX_SERVER, "LocalPassword"), "daemon-password");
    EXPECT_EQ(manager->Password(), "daemon-password") << "the Server Manager uses the file's password";
    EXPECT_NE(generated, "daemon-password");
    EXPECT_FALSE(manager->PasswordPending());
    EXPECT_EQ(manager->StartWarning(), "");
  }
}

// The wizard's add over the file as the operator left it: after the last game server was deleted by hand
// (and the count lowered), the file ends like a save under way, so it is read again until it stays the
// same and then taken; an editor that completes its save within 3 s is never written over; a server
// parked beyond the count is never written over, and the refusal says what to do.
TEST(ManagerConfWriterTest, TheWizardsAddTakesTheOperatorsFileAndNeverWritesOverAParkedServer) {
  const std::string whole =
      "[OrvexServer]\nLocalPassword=pw\nNumServers=2\n[Server1]\nID=web-1\nName=One\nTCPPort=6001\n"
      "RelayPort=10451\n[Server2]\nID=web-2\nName=Two\nTCPPort=6002\nRelayPort=10452\n";
  const std::string deleted =
      "[OrvexServer]\nLocalPassword=pw\nNumServers=1\n[Server1]\nID=web-1\nName=One\nTCPPort=6001\n"
      "RelayPort=10451\n";
  const std::string parked = deleted + "[Server2]\nName=Parked\nTCPPort=6009\n";
  TempDir dir;
  const std::string conf = dir.WriteFile("orvexserver.conf", whole);
  int64_t nowMs = 0;
  std::function<void()> at3s;  // what happens to the file 3 s into a wait
  TManagerConfWriter manager(conf);
  TConfClock clock;
  clock.nowMs = [&] { return nowMs; };
  clock.sleepMs = [&](int ms) {
    nowMs += ms;
    if (nowMs % 100000 == 3000 && at3s) at3s();
  };
  manager.SetClock(clock);
  const auto newServer = [] {
    auto server = std::make_unique<TFrennData>();
    server->SetStringValue("Name", "Three");
    server->SetIntValue("TCPPort", 6003);
    server->SetIntValue("RelayPort", 10453);
    server->SetIntValue("MaxConnections", 16);
    return server;
  };

  manager.GetServerIDs();                      // the game servers menu
  dir.WriteFile("orvexserver.conf", deleted);  // [Server2] deleted by hand
  auto server = newServer();
  EXPECT_TRUE(manager.AddServerToFile(*server)) << manager.WriteError();
  EXPECT_EQ(nowMs, TConfStore::kCutSettleMs);  // waited, then taken as it stands
  EXPECT_EQ(server->GetIntValue("Index"), 2);
  EXPECT_EQ(TempDir::ReadFile(conf), deleted.substr(0, deleted.find("NumServers=1")) +
                                         "NumServers=2\nServersChangedSinceLoad=1" +
                                         deleted.substr(deleted.find("NumServers=1") + 12) +
                                         "\n[Server2]\nName=Three\nHost=\nTCPPort=6003\nRelayPort=10453\n"
                                         "RelayType=\nMaxConnections=16\nPassword=\nHidePings=0\n"
                                         "NoPlayerRooms=0\nFriendPrivateAccess=0\nFriendRooms=0\n"
                                         "WelcomeMessage=\nAudioChat=0\nMaxCodec=0\nMaxCodecQuality=0\n");

  // An editor half way through writing the whole file again, done 3 s later: the add goes after it.
  manager.GetServerIDs();
  const std::string known = TempDir::ReadFile(conf);
  dir.WriteFile("orvexserver.conf", known.substr(0, known.find("[Server2]") + 3));
  nowMs = 100000;
  at3s = [&] { dir.WriteFile("orvexserver.conf", known + "; the editor's line\n"); };
  server = newServer();
  server->SetIntValue("TCPPort", 6004);
  EXPECT_TRUE(manager.AddServerToFile(*server)) << manager.WriteError();
  EXPECT_EQ(server->GetIntValue("Index"), 3);
  const TFrennIniFile written(conf);
  EXPECT_EQ(written.ReadString("Server2", "Name", ""), "Three");
  EXPECT_EQ(written.ReadString("Server3", "TCPPort", ""), "6004");
  EXPECT_NE(TempDir::ReadFile(conf).find("; the editor's line\n"), std::string::npos);
  at3s = nullptr;

  // A server parked beyond the count: refused, every retry alike, the file untouched.
  dir.WriteFile("orvexserver.conf", parked);
  manager.GetServerIDs();
  for (int attempt = 0; attempt < 2; ++attempt) {
    server = newServer();
    EXPECT_FALSE(manager.AddServerToFile(*server));
    EXPECT_NE(manager.WriteError().find("already holds [Server2] beyond its NumServers=1"), std::string::npos)
        << manager.WriteError();
    EXPECT_NE(manager.WriteError().find("set NumServers to 2"), std::string::npos);
    EXPECT_EQ(manager.WriteError().find("menu again"), std::string::npos);
    EXPECT_EQ(TempDir::ReadFile(conf), parked);
  }
}

}  // namespace
}  // namespace orvex
