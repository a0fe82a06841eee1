// The daemon's writer of the configuration file (host/confwriter.h): a change it keeps while another
// writer holds the file's lock keeps the values it saw when it decided; another writer that stores a value
// between that decision and the retry keeps its value, and the daemon takes it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/FrennFileLock.h"
#include "foundation/FrennIniFile.h"
#include "host/confwriter.h"
#include "host/orvexconfig.h"
#include "host/orvexconsts.h"
#include "support/TempDir.h"

namespace orvex {
namespace {

using orvex::testing::TempDir;

constexpr int kWriterHeldWaitMs = 20;  // the writer's wait for the lock the test holds

// One kept change of the daemon: how it is decided on the file as read, the key another writer stores
// meanwhile, and the value the file must keep.
struct DaemonKeptCase {
  const char* name;
  const char* text;  // the file as the daemon reads it before deciding
  std::function<TConfChange(const TFrennIniFile&)> decide;
  TConfKey other;  // what the other writer stores between the decision and the retry
  bool conflict;   // dropped as a conflict (its onConflict hands the daemon the file's values), or as
                   // a section no longer found (a server's section is found by its ID, once it has one)
};

std::string KeptValueOf(const std::string& file, const std::string& section, const std::string& key) {
  const TFrennIniFile ini(file);
  return ini.ValueExists(section, key) ? ini.ReadString(section, key, "") : "<absent>";
}

class DaemonConfWriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<TConfWriter> NewWriter(const std::string& conf, const std::string& defaults = "") {
    auto writer = std::make_unique<TConfWriter>(conf, defaults, operations_, host_,
                                                [this](const std::string& line) { lines_.push_back(line); });
    return writer;
  }
  bool Logged(const std::string& start) const {
    for (const std::string& line : lines_)
      if (line.rfind(start, 0) == 0) return true;
    return false;
  }

  TempDir dir_;
  std::recursive_mutex operations_;
  std::recursive_mutex host_;
  std::vector<std::string> lines_;
};

TEST_F(DaemonConfWriterTest, AKeptChangeIsRetriedWithWhatItSawAndNeverOverAnotherWritersValue) {
  const TServerSectionMark server{"", "Game", 6000, 10450};
  const std::vector<DaemonKeptCase> cases = {
      {"generated local password",
       "[OrvexServer]\nLocalPassword=\n",
       [](const TFrennIniFile& ini) { return *LocalPasswordChange(ini, "daemon-password"); },
       {TConfSection::Named(SECTION_ORVEX_SERVER), "LocalPassword", "", "manager-password"},
       true},
      {"access token",
       "[Login]\nUsername=op\nPassword=secret\n",
       [](const TFrennIniFile& ini) { return AccessTokenChange(ini, "daemon-token"); },
       {TConfSection::Named(SECTION_LOGIN), "AccessToken", std::nullopt, "operator-token"},
       true},
      {"audio chat key pair",
       "[AudioChat]\nEnabled=1\n",
       [](const TFrennIniFile& ini) { return KeyPairChange(ini, "daemon-pair"); },
       {TConfSection::Named(SECTION_AUDIO_CHAT), "KeyPair", std::nullopt, "other-pair"},
       true},
      {"registration ID",
       "[OrvexServer]\nNumServers=1\n[Server1]\nName=Game\nTCPPort=6000\nRelayPort=10450\n",
       [server](const TFrennIniFile&) {
         TConfChange change;
         change.what = "the registration ID [web-1] of server 1";
         change.keys = {{TConfSection::Server(server), "ID", std::nullopt, "web-1"}};
         return change;
       },
       {TConfSection::Server(server), "ID", std::nullopt, "web-other"},
       false},
  };
  for (const DaemonKeptCase& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    const std::string conf = dir_.WriteFile("orvexserver.conf", c.text);
    auto writer = NewWriter(conf);
    std::vector<TConfChangeResult> conflicts;
    {
      // Decided on the file as read; the lock is held by another writer, so the change is kept.
      const TFrennFileLock held(conf);
      std::unique_ptr<TFrennIniFile> ini = writer->Store().ReadAsKnown();
      const TConfChange change = c.decide(*ini);
      const std::vector<TConfChangeStatus> statuses = writer->LoadChanges(
          ini.get(), {{change, [&conflicts](const TConfChangeResult& r) { conflicts.push_back(r); }, false}},
          kWriterHeldWaitMs);
      ASSERT_EQ(statuses.size(), 1u);
      EXPECT_EQ(statuses[0], TConfChangeStatus::crNotTried);
      EXPECT_TRUE(writer->HasKept());
    }
    // Another writer stores its value first, and the daemon reads the file meanwhile (as a reload of one
    // server or a menu would): a retry that took "seen" from that read would write over it.
    TConfStore other(conf);
    other.Read();
    TConfChange theirs;
    theirs.what = "the other writer's value";
    theirs.keys = {c.other};
    ASSERT_EQ(other.Write({theirs}).status, TConfWriteStatus::wsWritten);
    writer->Store().Read();
    {
      std::lock_guard lock(host_);
      EXPECT_TRUE(writer->WriteKept(TConfWriter::kRetryWaitMs));
    }
    const std::string section = c.other.section.name.empty() ? ServerSectionName(1) : c.other.section.name;
    EXPECT_EQ(KeptValueOf(conf, section, c.other.key), *c.other.wanted);
    ASSERT_EQ(conflicts.size(), c.conflict ? 1u : 0u);
    if (c.conflict) {
      EXPECT_EQ(conflicts[0].status, TConfChangeStatus::crConflict);
      bool sawTheirs = false;
      for (const std::optional<std::string>& value : conflicts[0].fileValues)
        sawTheirs = sawTheirs || value == c.other.wanted;
      EXPECT_TRUE(sawTheirs) << "the daemon is handed the file's value to take";
    }
    EXPECT_TRUE(Logged("Not written to the configuration file: "));
    EXPECT_FALSE(Logged("Written to the configuration file now: "));
    writer->StopRetry();
  }
}

// The copy of the default into place, kept while the lock is held: a file another writer made meanwhile
// is never replaced by the default, and the log says the copy was not made.
TEST_F(DaemonConfWriterTest, TheKeptCopyOfTheDefaultNeverReplacesAFileAnotherWriterMade) {
  const std::string conf = dir_ / "orvexserver.conf";
  const std::string defaults = dir_.WriteFile(CONF_DEFAULT_FILE_NAME, "[OrvexServer]\nAdminPort=14000\n");
  auto writer = NewWriter(conf, defaults);
  {
    const TFrennFileLock held(conf);
    writer->CopyDefault();
    EXPECT_TRUE(writer->HasKept());
  }
  // The operator puts a file of their own there meanwhile.
  dir_.WriteFile("orvexserver.conf", "[OrvexServer]\nLocalPassword=manager\n");
  writer->Store().Read();
  {
    std::lock_guard lock(host_);
    EXPECT_TRUE(writer->WriteKept(TConfWriter::kRetryWaitMs));
  }
  EXPECT_EQ(KeptValueOf(conf, SECTION_ORVEX_SERVER, "LocalPassword"), "manager");
  EXPECT_EQ(KeptValueOf(conf, SECTION_ORVEX_SERVER, "AdminPort"), "<absent>");
  EXPECT_TRUE(Logged("Another writer made the configuration file meanwhile: "));
  writer->StopRetry();
}

}  // namespace
}  // namespace orvex
