// The Server Manager's writer of the configuration file (manager/managerconfwriter.h): its kept local admin
// password keeps what it saw when it decided, so the daemon's password stored meanwhile is never written
// over and the Server Manager uses it; a direct add refused for a file that lost a known server is saved
// on the wizard's retry once the file is whole, and still refused while it is cut short.
#include <gtest/gtest.h>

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

// The wizard's add after a game server was deleted by hand: refused once (the file lost what the menu
// read), saved on the retry, which reads the file again; a file cut short is refused on the retry too.
TEST(ManagerConfWriterTest, TheWizardsRetryReadsTheFileAgainButACutFileStillRefusesIt) {
  const std::string whole =
      "[OrvexServer]\nLocalPassword=pw\nNumServers=2\n[Server1]\nID=web-1\nName=One\nTCPPort=6001\n"
      "RelayPort=10451\n[Server2]\nID=web-2\nName=Two\nTCPPort=6002\nRelayPort=10452\n";
  const std::string deleted =
      "[OrvexServer]\nLocalPassword=pw\nNumServers=1\n[Server1]\nID=web-1\nName=One\nTCPPort=6001\n"
      "RelayPort=10451\n";
  const std::string cut = "[OrvexServer]\nLocalPassword=pw\nNumServers=2\n[Server1]\nID=web-1\nName=One\n";
  TempDir dir;
  const std::string conf = dir.WriteFile("orvexserver.conf", whole);
  TManagerConfWriter manager(conf);
  manager.GetServerIDs();  // the game servers menu
  auto server = std::make_unique<TFrennData>();
  server->SetStringValue("Name", "Three");
  server->SetIntValue("TCPPort", 6003);
  server->SetIntValue("RelayPort", 10453);
  server->SetIntValue("MaxConnections", 16);

  dir.WriteFile("orvexserver.conf", deleted);  // [Server2] deleted by hand
  EXPECT_FALSE(manager.AddServerToFile(*server));
  EXPECT_NE(manager.WriteError().find("[Server2]"), std::string::npos) << manager.WriteError();

  dir.WriteFile("orvexserver.conf", cut);  // an editor half way through writing it
  EXPECT_FALSE(manager.AddServerToFile(*server));
  EXPECT_EQ(TempDir::ReadFile(conf), cut);

  dir.WriteFile("orvexserver.conf", deleted);
  EXPECT_TRUE(manager.AddServerToFile(*server)) << manager.WriteError();
  EXPECT_EQ(server->GetIntValue("Index"), 2);
  const TFrennIniFile written(conf);
  EXPECT_EQ(written.ReadInteger(SECTION_ORVEX_SERVER, "NumServers", 0), 2);
  EXPECT_EQ(written.ReadString("Server1", "ID", ""), "web-1");
  EXPECT_EQ(written.ReadString("Server2", "Name", ""), "Three");
}

}  // namespace
}  // namespace orvex
