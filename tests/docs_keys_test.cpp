// The operator's guide documents every configuration key in one table (docs/operator-guide.md, "Every
// configuration key"). This test holds the table and the program together: with a recorder on the INI
// reader it runs what reads orvexserver.conf (the daemon's load of a current and of a legacy file, the
// admin start of a server whose section was updated, the Server Manager's menus) and compares the keys
// read with the table's, both ways.
//
// The files loaded hold only the few keys a load needs, so that a key counts as read only when the
// program asks for it by name: a writer that compares whole sections also reads every key a file holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/FrennData.h"
#include "foundation/FrennIniFile.h"
#include "foundation/FrennTypes.h"
#include "host/confkeycheck.h"
#include "host/orvexservers.h"
#include "manager/adminclient.h"
#include "support/OrvexProcess.h"
#include "support/TempDir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using orvex::testing::PickFreePort;
using orvex::testing::TempDir;

// "Section/Key" of every read, the numbered sections written "Server<n>" and "ACServer<n>".
std::mutex gKeysReadMutex;
std::set<std::string> gKeysRead;

std::string TableSection(const std::string& section) {
  for (const std::string prefix : {"ACServer", "Server"}) {
    if (section.size() > prefix.size() && section.compare(0, prefix.size(), prefix) == 0 &&
        section.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
      return prefix + "<n>";
  }
  return section;
}

void RecordRead(const std::string& section, const std::string& key) {
  const std::string name = TableSection(section);
  // Only the configuration's sections: the update service's reply is an INI text too.
  if (name != "OrvexServer" && name != "Login" && name != "AudioChat" && name != "Server<n>" &&
      name != "ACServer<n>")
    return;
  std::lock_guard lock(gKeysReadMutex);
  gKeysRead.insert(name + "/" + key);
}

std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") + 1 - first);
}

std::string Unquote(const std::string& cell) {
  std::string s = Trim(cell);
  if (s.size() >= 2 && s.front() == '`' && s.back() == '`') s = s.substr(1, s.size() - 2);
  return s;
}

// The rows of the guide's key table as "Section/Key": the table whose header row starts with
// "| Section | Key | Default |". Duplicates are reported.
std::set<std::string> GuideKeys(std::vector<std::string>& duplicates, int& tables) {
  std::ifstream in(std::string(ORVEX_SOURCE_DIR) + "/docs/operator-guide.md");
  EXPECT_TRUE(in.good()) << "docs/operator-guide.md cannot be read";
  std::set<std::string> keys;
  tables = 0;
  bool inTable = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("|", 0) != 0) {
      inTable = false;
      continue;
    }
    std::vector<std::string> cells;
    std::stringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
    if (cells.size() < 4) continue;
    if (Trim(cells[0]) == "Section" && Trim(cells[1]) == "Key" && Trim(cells[2]) == "Default") {
      inTable = true;
      ++tables;
      continue;
    }
    if (!inTable || Trim(cells[0]).rfind("---", 0) == 0) continue;
    const std::string key = Unquote(cells[0]) + "/" + Unquote(cells[1]);
    if (!keys.insert(key).second) duplicates.push_back(key);
  }
  return keys;
}

class OperatorGuide : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "app");
    fs::create_directories(dir / "conf");
    options.appPath = dir / "app";
    options.confPath = dir / "conf";
    options.defaultPidFilename = dir / "orvexserver.pid";
    options.fallbackLogPath = dir / "log";
    {
      std::lock_guard lock(gKeysReadMutex);
      gKeysRead.clear();
    }
    SetIniReadObserver(&RecordRead);
  }
  void TearDown() override {
    SetIniReadObserver(nullptr);
    ProcessHasConsole = true;
    fs::current_path(savedCwd);
  }
  std::string ConfFile() const { return dir / "conf/orvexserver.conf"; }
  void WriteConf(const std::string& text) const { std::ofstream(ConfFile(), std::ios::trunc) << text; }
  // Keys every file of the test holds: the web and update services are asked on a closed loopback port,
  // so both calls fail at once.
  static std::string Services() { return "UpdateHost=127.0.0.1:1\nWebServiceURL=https://127.0.0.1:1\n"; }

  fs::path savedCwd = fs::current_path();
  TempDir dir;
  TOrvexServersOptions options;
};

TEST_F(OperatorGuide, KeyTableHoldsEveryKeyTheProgramReadsAndNoOther) {
  // A current file with audio chat and web credentials, so that the load reads every part of it; then the
  // admin start of an updated server and the Server Manager's reads beside the loaded daemon.
  const uint16_t admin = PickFreePort();
  WriteConf("[OrvexServer]\nPingPort=" + std::to_string(PickFreePort()) +
            "\nAdminPort=" + std::to_string(admin) + "\nLocalAddress=127.0.0.1\nNumServers=1\n" + Services() +
            "[Login]\nUsername=operator\nPassword=pw\n[AudioChat]\nEnabled=1\nPort=" +
            std::to_string(PickFreePort()) + "\n[Server1]\nTCPPort=" + std::to_string(PickFreePort()) +
            "\nRelayPort=" + std::to_string(PickFreePort()) + "\nMaxConnections=8\n");
  {
    TOrvexServers host(options);
    ASSERT_TRUE(host.Load(false));
    {
      std::lock_guard operations(host.OperationsLock());
      TOrvexServer* server = host.GetServer("");
      ASSERT_NE(server, nullptr);
      host.ReloadServer(server);
    }
    {
      TOrvexAdminClient manager(ConfFile());
      EXPECT_NE(manager.GetOrvexCredentials(), nullptr);
      EXPECT_NE(manager.GetAudioChatSettings(), nullptr);
      EXPECT_NE(manager.GetRemoteAdminServerSettings(), nullptr);
      EXPECT_NE(manager.GetLogSettings(), nullptr);
      EXPECT_NE(manager.GetServerIDs(), nullptr);
      std::unique_ptr<TFrennData> server = manager.GetServer(1);
      ASSERT_NE(server, nullptr);
      EXPECT_TRUE(manager.CanNameServer(*server));
      EXPECT_TRUE(manager.GetServerStatus(*server));
    }
    host.Unload(false);
  }
  // A file of the older form: the ping port under AdminPort, the admin port under LocalAdminPort, the voice
  // server in its own section, the relay port under GamePort.
  fs::current_path(savedCwd);
  WriteConf("[OrvexServer]\nAdminPort=" + std::to_string(PickFreePort()) +
            "\nLocalAdminPort=" + std::to_string(PickFreePort()) + "\nNumServers=1\n" + Services() +
            "[AudioChat]\nNumServers=1\n[ACServer1]\nPort=" + std::to_string(PickFreePort()) +
            "\n[Server1]\nTCPPort=" + std::to_string(PickFreePort()) +
            "\nGamePort=" + std::to_string(PickFreePort()) + "\nMaxConnections=8\nACServer=1\n");
  {
    TOrvexServers host(options);
    ASSERT_TRUE(host.Load(false));
    host.Unload(false);
  }
  SetIniReadObserver(nullptr);

  std::vector<std::string> duplicates;
  int tables = 0;
  const std::set<std::string> documented = GuideKeys(duplicates, tables);
  EXPECT_EQ(tables, 1) << "the guide holds one key table";
  EXPECT_TRUE(duplicates.empty()) << "keys listed twice, the first: " << duplicates.front();
  std::lock_guard lock(gKeysReadMutex);
  ASSERT_FALSE(gKeysRead.empty());
  for (const std::string& key : gKeysRead)
    EXPECT_TRUE(documented.count(key)) << key << " is read by the program but not in the guide's key table";
  for (const std::string& key : documented)
    EXPECT_TRUE(gKeysRead.count(key)) << key << " is in the guide's key table but the program never reads it";
}

// The load names a key it does not know from the same table: a key the guide documents must never be
// named a mistake, and one it does not document must be.
TEST(OperatorGuideKeys, TheLoadsTableOfKnownKeysIsTheGuides) {
  std::vector<std::string> duplicates;
  int tables = 0;
  const std::set<std::string> documented = GuideKeys(duplicates, tables);
  std::set<std::string> known;
  for (const TConfSectionKeys& entry : KnownConfKeys())
    for (const char* key : entry.keys) known.insert(std::string(entry.section) + "/" + key);
  EXPECT_EQ(known, documented);
}

}  // namespace
}  // namespace orvex
