#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/FrennFileLock.h"
#include "foundation/FrennIniFile.h"
#include "host/confstore.h"
#include "support/TempDir.h"

using orvex::SectionText;
using orvex::TConfChange;
using orvex::TConfChangeKind;
using orvex::TConfChangeStatus;
using orvex::TConfKey;
using orvex::TConfSection;
using orvex::TConfStore;
using orvex::TConfWriteResult;
using orvex::TConfWriteStatus;
using orvex::TFrennFileLock;
using orvex::TFrennIniFile;
using orvex::TServerSectionMark;
using orvex::testing::TempDir;

namespace {

using ConfValue = std::optional<std::string>;

const char* const kConfThreeServers =
    "[OrvexServer]\n"
    "NumServers=3\n"
    "LocalPassword=secret\n"
    "\n"
    "[Login]\n"
    "Username=op\n"
    "\n"
    "[Server1]\n"
    "ID=reg-1\n"
    "Name=Alpha\n"
    "TCPPort=1001\n"
    "RelayPort=2001\n"
    "\n"
    "[Server2]\n"
    "; the operator's note\n"
    "Name=Bravo\n"
    "TCPPort=1002\n"
    "RelayPort=2002\n"
    "\n"
    "[Server3]\n"
    "ID=reg-3\n"
    "Name=Charlie\n"
    "TCPPort=1003\n"
    "RelayPort=2003\n";

TServerSectionMark ConfById(const std::string& id) { return TServerSectionMark{id, "", 0, 0}; }
TServerSectionMark ConfByName(const std::string& name, int tcp, int relay) {
  return TServerSectionMark{"", name, tcp, relay};
}

TConfKey ConfKey(TConfSection section, std::string key, ConfValue seen, ConfValue wanted) {
  return TConfKey{std::move(section), std::move(key), std::move(seen), std::move(wanted)};
}

TConfChange ConfKeys(std::vector<TConfKey> keys, std::string what = "change") {
  TConfChange c;
  c.what = std::move(what);
  c.keys = std::move(keys);
  return c;
}

TConfChange ConfAdd(std::vector<TConfKey> keys) {
  TConfChange c;
  c.what = "add";
  c.kind = TConfChangeKind::ckAddServer;
  c.keys = std::move(keys);
  return c;
}

TConfChange ConfDelete(TServerSectionMark mark) {
  TConfChange c;
  c.what = "delete";
  c.kind = TConfChangeKind::ckDeleteServer;
  c.server = std::move(mark);
  return c;
}

TConfChange ConfErase(std::string section, std::string text) {
  TConfChange c;
  c.what = "erase";
  c.kind = TConfChangeKind::ckEraseSection;
  c.section = std::move(section);
  c.sectionText = std::move(text);
  return c;
}

class ConfStoreTest : public ::testing::Test {
 protected:
  std::string Put(const std::string& text) { return FTemp.WriteFile("orvexserver.conf", text); }
  std::string File() const { return TempDir::ReadFile(FPath); }

  TempDir FTemp;
  const std::string FPath = FTemp / "orvexserver.conf";
};

TEST_F(ConfStoreTest, WritesAKeyThatStillHoldsWhatTheWriterSaw) {
  Put(kConfThreeServers);
  TConfStore store(FPath);
  store.Read();
  const TConfWriteResult r = store.Write(
      {ConfKeys({ConfKey(TConfSection::Named("OrvexServer"), "LocalPassword", "secret", "new")})});
  ASSERT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crApplied);
  TFrennIniFile now(FPath);
  EXPECT_EQ(now.ReadString("OrvexServer", "LocalPassword", ""), "new");
  EXPECT_EQ(store.Known().GetText(), now.GetText());
}

}  // namespace

namespace {

// Identity finds a server wherever it moved; a delete moves those above it down and lowers the count.
TEST_F(ConfStoreTest, AddsAndDeletesServersByIdentity) {
  Put(kConfThreeServers);
  TConfStore store(FPath);
  store.Read();
  const TConfWriteResult r = store.Write(
      {ConfDelete(ConfByName("Bravo", 1002, 2002)),
       ConfAdd({ConfKey({}, "Name", std::nullopt, "Delta"), ConfKey({}, "TCPPort", std::nullopt, "1004")}),
       ConfKeys({ConfKey(TConfSection::Server(ConfById("reg-3")), "Name", "Charlie", "Charles")})});
  ASSERT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
  EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crApplied);
  EXPECT_EQ(r.changes[1].status, TConfChangeStatus::crApplied);
  EXPECT_EQ(r.changes[1].serverIndex, 3);
  EXPECT_EQ(r.changes[2].status, TConfChangeStatus::crApplied);
  EXPECT_EQ(r.changes[2].serverIndex, 2);
  TFrennIniFile now(FPath);
  EXPECT_EQ(now.ReadString("OrvexServer", "NumServers", ""), "3");
  EXPECT_EQ(now.ReadString("Server1", "Name", ""), "Alpha");
  EXPECT_EQ(SectionText(now, "Server2"), "[Server2]\nID=reg-3\nName=Charles\nTCPPort=1003\nRelayPort=2003\n");
  EXPECT_EQ(SectionText(now, "Server3"), "[Server3]\nName=Delta\nTCPPort=1004\n");
  EXPECT_EQ(now.GetText().find("operator's note"), std::string::npos);

  // The deleted server is gone: deleting it again finds nothing and writes nothing.
  const TConfWriteResult again = store.Write({ConfDelete(ConfByName("Bravo", 1002, 2002))});
  EXPECT_EQ(again.status, TConfWriteStatus::wsUnchanged) << again.reason;
  EXPECT_EQ(again.changes[0].status, TConfChangeStatus::crNotFound);
}

TEST_F(ConfStoreTest, ErasesAPlainSectionOnlyWhileItHoldsWhatTheWriterSaw) {
  Put(std::string(kConfThreeServers) + "\n[ACServer1]\nPort=9\n");
  TConfStore store(FPath);
  store.Read();
  TConfWriteResult r = store.Write({ConfErase("ACServer1", "[ACServer1]\nPort=8\n")});
  EXPECT_EQ(r.status, TConfWriteStatus::wsUnchanged);
  EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crConflict);
  r = store.Write({ConfErase("ACServer1", "[ACServer1]\nPort=9\n")});
  EXPECT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
  EXPECT_FALSE(TFrennIniFile(FPath).SectionExists("ACServer1"));
}

}  // namespace
