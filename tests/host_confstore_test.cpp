#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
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
using orvex::TConfClock;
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

std::string replace_first(std::string text, const std::string& what, const std::string& by) {
  const size_t at = text.find(what);
  return at == std::string::npos ? text : text.replace(at, what.size(), by);
}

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
  // A clock the store's waits advance at once: FWaitedMs tells how long a write waited for the file.
  TConfClock Clock() {
    TConfClock clock;
    clock.nowMs = [this] { return FWaitedMs; };
    clock.sleepMs = [this](int ms) { FWaitedMs += ms; };
    return clock;
  }

  int64_t FWaitedMs = 0;
  TempDir FTemp;
  const std::string FPath = FTemp / "orvexserver.conf";
};

// The compare-and-set of one key, as the file holds it (absent, or a value) against what the writer saw
// and wants. Values compare exactly as the parser gives them (case included); what a writer passes is
// compared after the writers' rule (CR/LF to a blank, trimmed), and written that way.
TEST_F(ConfStoreTest, EachKeyIsSetOnlyWhileItHoldsWhatTheWriterSaw) {
  struct Case {
    const char* name;
    ConfValue file;    // LocalPassword in the file
    ConfValue seen;    // what the writer saw
    ConfValue wanted;  // what it wants
    TConfChangeStatus status;
    ConfValue after;  // LocalPassword in the file afterwards
  } cases[] = {
      {"seen: set", "a", "a", "b", TConfChangeStatus::crApplied, "b"},
      {"holds wanted: already", "b", "a", "b", TConfChangeStatus::crAlready, "b"},
      {"changed meanwhile: conflict", "c", "a", "b", TConfChangeStatus::crConflict, "c"},
      {"absent, seen absent: set", std::nullopt, std::nullopt, "b", TConfChangeStatus::crApplied, "b"},
      {"deleted meanwhile: conflict", std::nullopt, "a", "b", TConfChangeStatus::crConflict, std::nullopt},
      {"added meanwhile: conflict", "a", std::nullopt, "b", TConfChangeStatus::crConflict, "a"},
      {"empty is not absent", "", std::nullopt, "b", TConfChangeStatus::crConflict, ""},
      {"delete", "a", "a", std::nullopt, TConfChangeStatus::crApplied, std::nullopt},
      {"deleted already", std::nullopt, "a", std::nullopt, TConfChangeStatus::crAlready, std::nullopt},
      {"delete of a changed value: conflict", "c", "a", std::nullopt, TConfChangeStatus::crConflict, "c"},
      {"case counts", "ABC", "abc", "b", TConfChangeStatus::crConflict, "ABC"},
      {"seen as the writers store it", "a b", " a\nb ", "c", TConfChangeStatus::crApplied, "c"},
      {"wanted loses CR/LF", "a", "a", "x\r\ny\n", TConfChangeStatus::crApplied, "x  y"},
      {"wanted as stored: already", "x y", "a", "x\ny", TConfChangeStatus::crAlready, "x y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "[OrvexServer]\nNumServers=0\n";
    if (c.file) text += "LocalPassword=" + *c.file + "\n";
    text += "[Login]\nUsername=op\n";
    Put(text);
    TConfStore store(FPath);
    store.SetClock(Clock());
    store.Read();
    const TConfWriteResult r = store.Write(
        {ConfKeys({ConfKey(TConfSection::Named("orvexserver"), "localpassword", c.seen, c.wanted)})});
    ASSERT_TRUE(r.Ok()) << r.reason;
    ASSERT_EQ(r.changes.size(), 1u);
    EXPECT_EQ(r.changes[0].status, c.status) << r.changes[0].reason;
    EXPECT_EQ(r.status, c.status == TConfChangeStatus::crApplied ? TConfWriteStatus::wsWritten
                                                                 : TConfWriteStatus::wsUnchanged);
    if (c.status == TConfChangeStatus::crConflict) {
      EXPECT_EQ(r.changes[0].fileValues, std::vector<ConfValue>{c.file});
      EXPECT_NE(r.changes[0].reason.find("[orvexserver] localpassword"), std::string::npos)
          << r.changes[0].reason;
      EXPECT_EQ(r.changes[0].reason.find(c.file.value_or("<none>") + "\""), std::string::npos)
          << "no value in a reason (it may be a secret)";
    }
    TFrennIniFile now(FPath);
    EXPECT_EQ(now.ValueExists("OrvexServer", "LocalPassword")
                  ? ConfValue(now.ReadString("OrvexServer", "LocalPassword", ""))
                  : std::nullopt,
              c.after);
    EXPECT_EQ(now.ReadString("Login", "Username", ""), "op");
    EXPECT_EQ(store.Known().GetText(), now.GetText());
  }
}

// A change is written whole or not at all: one key changed meanwhile drops the whole change, with the
// file's value of each of its keys, while the other changes of the same write are written. The writer
// learns the file's values, and its next change made from them is written.
TEST_F(ConfStoreTest, AChangeIsWrittenWholeOrNotAtAll) {
  Put("[OrvexServer]\nNumServers=0\nLocalPassword=gen\n[Login]\nUsername=op2\nPassword=pw2\nAccessToken=\n");
  TConfStore store(FPath);
  store.SetClock(Clock());
  store.Read();
  const TConfWriteResult r = store.Write(
      {ConfKeys({ConfKey(TConfSection::Named("Login"), "AccessToken", "", "tok-old"),
                 ConfKey(TConfSection::Named("Login"), "Username", "op", ""),
                 ConfKey(TConfSection::Named("Login"), "Password", "pw", "")},
                "access token"),
       ConfKeys({ConfKey(TConfSection::Named("OrvexServer"), "LogLevel", std::nullopt, "2")}, "log level")});
  ASSERT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
  EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crConflict);
  EXPECT_EQ(r.changes[0].fileValues, (std::vector<ConfValue>{"", "op2", "pw2"}));
  EXPECT_NE(r.changes[0].reason.find("[Login] Username, [Login] Password"), std::string::npos)
      << r.changes[0].reason;
  EXPECT_EQ(r.changes[1].status, TConfChangeStatus::crApplied);
  EXPECT_EQ(TempDir::ReadFile(FPath),
            "[OrvexServer]\nNumServers=0\nLocalPassword=gen\nLogLevel=2\n"
            "[Login]\nUsername=op2\nPassword=pw2\nAccessToken=\n");
}

// A game server's section is found by identity in the file as it is, never by a number read earlier; not
// found exactly once drops the change. A change may set the ID that names its own section (found before
// its keys are written), and a later change of the same write finds the server by that ID.
TEST_F(ConfStoreTest, FindsGameServersByIdentityInTheFileAsItIs) {
  Put(kConfThreeServers);
  TConfStore store(FPath);
  store.SetClock(Clock());
  store.Read();
  // Another writer moved Charlie to the first place meanwhile (the count and the names stay).
  const std::string moved =
      "[OrvexServer]\nNumServers=3\nLocalPassword=secret\n\n[Login]\nUsername=op\n\n"
      "[Server1]\nID=reg-3\nName=Charlie\nTCPPort=1003\nRelayPort=2003\n\n"
      "[Server2]\nName=Bravo\nTCPPort=1002\nRelayPort=2002\n\n"
      "[Server3]\nID=reg-1\nName=Alpha\nTCPPort=1001\nRelayPort=2001\n";
  Put(moved);
  const TServerSectionMark bravo = ConfByName("Bravo", 1002, 2002);
  const TConfWriteResult r = store.Write(
      {ConfKeys({ConfKey(TConfSection::Server(ConfById("reg-3")), "MaxConnections", std::nullopt, "8")}),
       ConfKeys({ConfKey(TConfSection::Server(bravo), "ID", std::nullopt, "reg-2"),
                 ConfKey(TConfSection::Server(bravo), "Password", std::nullopt, "pw")},
                "registration ID"),
       ConfKeys({ConfKey(TConfSection::Server(ConfById("reg-2")), "Name", "Bravo", "Bravo Two")}),
       ConfKeys({ConfKey(TConfSection::Server(ConfById("reg-9")), "Name", "Zulu", "Z")}),
       ConfKeys({ConfKey(TConfSection::Server(ConfByName("Alpha", 1001, 2001)), "Name", "Alpha", "A")},
                "a server with an ID is never taken for one without")});
  ASSERT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
  EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crApplied);
  EXPECT_EQ(r.changes[0].serverIndex, 1);
  EXPECT_EQ(r.changes[1].status, TConfChangeStatus::crApplied) << r.changes[1].reason;
  EXPECT_EQ(r.changes[2].status, TConfChangeStatus::crApplied) << r.changes[2].reason;
  EXPECT_EQ(r.changes[3].status, TConfChangeStatus::crNotFound);
  EXPECT_NE(r.changes[3].reason.find("ID \"reg-9\""), std::string::npos) << r.changes[3].reason;
  EXPECT_EQ(r.changes[4].status, TConfChangeStatus::crNotFound);
  TFrennIniFile now(FPath);
  EXPECT_EQ(now.ReadString("Server1", "MaxConnections", ""), "8");
  EXPECT_EQ(now.ReadString("Server1", "ID", ""), "reg-3");
  EXPECT_EQ(SectionText(now, "Server2"),
            "[Server2]\nName=Bravo Two\nTCPPort=1002\nRelayPort=2002\nID=reg-2\nPassword=pw\n");
  EXPECT_EQ(now.ReadString("Server3", "Name", ""), "Alpha");

  // Two sections with one ID: neither is taken.
  std::string twice = kConfThreeServers;
  twice.replace(twice.find("ID=reg-3"), 8, "ID=reg-1");
  Put(twice);
  store.Read();
  const TConfWriteResult dup =
      store.Write({ConfKeys({ConfKey(TConfSection::Server(ConfById("reg-1")), "Name", "Alpha", "A")}),
                   ConfDelete(ConfById("reg-1"))});
  EXPECT_EQ(dup.status, TConfWriteStatus::wsUnchanged) << dup.reason;
  EXPECT_EQ(dup.changes[0].status, TConfChangeStatus::crNotFound);
  EXPECT_NE(dup.changes[0].reason.find("2 sections"), std::string::npos) << dup.changes[0].reason;
  EXPECT_EQ(dup.changes[1].status, TConfChangeStatus::crNotFound);
  EXPECT_EQ(TempDir::ReadFile(FPath), twice);

  // An exact copy of a server parked above the count (a backup) never stands in for it: the counted
  // section is the server's, for a write and a delete alike; the copy stays as it is. With the count
  // lowered below the server's own section, the section above the count is still its.
  const std::string parked = replace_first(kConfThreeServers, "NumServers=3", "NumServers=2") +
                             "\n[Server4]\nID=reg-1\nName=Alpha\nTCPPort=1001\nRelayPort=2001\n";
  Put(parked);
  store.Read();
  TConfWriteResult kept =
      store.Write({ConfKeys({ConfKey(TConfSection::Server(ConfById("reg-1")), "Name", "Alpha", "A")})});
  ASSERT_EQ(kept.status, TConfWriteStatus::wsWritten) << kept.reason;
  EXPECT_EQ(kept.changes[0].serverIndex, 1);
  EXPECT_EQ(TFrennIniFile(FPath).ReadString("Server1", "Name", ""), "A");
  EXPECT_EQ(TFrennIniFile(FPath).ReadString("Server4", "Name", ""), "Alpha");
  kept = store.Write({ConfDelete(ConfById("reg-1"))});
  ASSERT_EQ(kept.status, TConfWriteStatus::wsWritten) << kept.reason;
  EXPECT_EQ(kept.changes[0].status, TConfChangeStatus::crApplied) << kept.changes[0].reason;
  EXPECT_EQ(TFrennIniFile(FPath).ReadString("Server1", "Name", ""), "Bravo");
  EXPECT_EQ(TFrennIniFile(FPath).ReadString("Server4", "ID", ""), "reg-1");
  EXPECT_EQ(orvex::FindServerSections(TFrennIniFile(FPath), ConfById("reg-3")), std::vector<int>{3});
}

// The daemon's look-up of a server it loaded: by its ID, within the count before a parked copy, and never a
// section that holds the ID with another server's name and ports (IDs swapped by hand).
TEST(ServerSectionLookupTest, FindsTheLoadedServerAndNamesAnotherServerUnderItsId) {
  const std::string three = kConfThreeServers;
  const std::string swapped =
      replace_first(replace_first(three, "ID=reg-1", "ID=reg-x"), "ID=reg-3", "ID=reg-1");
  const std::string parked = three + "\n[Server4]\nID=reg-1\nName=Alpha\nTCPPort=1001\nRelayPort=2001\n";
  const std::string lowered = replace_first(three, "NumServers=3", "NumServers=2");
  const TServerSectionMark alpha{"reg-1", "Alpha", 1001, 2001};
  struct Case {
    const char* what;
    std::string text;
    TServerSectionMark mark;
    std::vector<int> own;
    int other;
  } cases[] = {
      {"as loaded", three, alpha, {1}, 0},
      {"renamed by hand", replace_first(three, "Name=Alpha", "Name=A"), alpha, {1}, 0},
      {"ports changed by hand", replace_first(three, "TCPPort=1001", "TCPPort=9"), alpha, {1}, 0},
      {"IDs swapped by hand", swapped, alpha, {}, 3},
      {"a parked copy above the count", parked, alpha, {1}, 0},
      {"the count lowered below the section", lowered, {"reg-3", "Charlie", 1003, 2003}, {3}, 0},
      {"no ID: name and ports", three, {"", "Bravo", 1002, 2002}, {2}, 0},
      {"no ID: other ports", three, {"", "Bravo", 1002, 9}, {}, 0},
      {"gone", three, {"reg-9", "Alpha", 1001, 2001}, {}, 0},
  };
  for (const Case& c : cases) {
    TFrennIniFile ini("");
    ini.SetText(c.text);
    const orvex::TServerSectionLookup found = orvex::LookUpLoadedServer(ini, c.mark);
    EXPECT_EQ(found.own, c.own) << c.what;
    EXPECT_EQ(found.other, c.other) << c.what;
  }
}

// An add appends Server<NumServers + 1> of the file as it is (another writer's add meanwhile included) and
// raises the count; a section left beyond the count lends the new server none of its keys. A delete
// removes the server's section, moves those above it down (each with its own lines and comments, in its
// place) and lowers the count; a section beyond the count goes alone.
TEST_F(ConfStoreTest, AddsAndDeletesServersInTheFileAsItIs) {
  Put(kConfThreeServers);
  TConfStore store(FPath);
  store.SetClock(Clock());
  store.Read();
  const TConfWriteResult r = store.Write(
      {ConfDelete(ConfById("reg-1")),
       ConfAdd({ConfKey({}, "Name", std::nullopt, "Delta"), ConfKey({}, "TCPPort", std::nullopt, "1004"),
                ConfKey({}, "Password", std::nullopt, std::nullopt)}),
       ConfKeys({ConfKey(TConfSection::Server(ConfById("reg-3")), "Name", "Charlie", "Charles")})});
  ASSERT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
  EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crApplied);
  EXPECT_EQ(r.changes[0].serverIndex, 1);
  EXPECT_EQ(r.changes[1].status, TConfChangeStatus::crApplied);
  EXPECT_EQ(r.changes[1].serverIndex, 3);
  EXPECT_EQ(r.changes[2].status, TConfChangeStatus::crApplied);
  EXPECT_EQ(r.changes[2].serverIndex, 2);
  EXPECT_EQ(TempDir::ReadFile(FPath),
            "[OrvexServer]\nNumServers=3\nLocalPassword=secret\n\n"
            "[Login]\nUsername=op\n\n"
            "[Server1]\n; the operator's note\nName=Bravo\nTCPPort=1002\nRelayPort=2002\n\n"
            "[Server2]\nID=reg-3\nName=Charles\nTCPPort=1003\nRelayPort=2003\n\n"
            "[Server3]\nName=Delta\nTCPPort=1004\n");

  // NumServers lowered by hand to 1: Server2 lies beyond the count and goes alone; an add then never
  // writes over the server parked in Server2, and says what to do.
  Put("[OrvexServer]\nNumServers=1\n[Server1]\nName=A\n[Server2]\nID=old\nName=B\n[Server3]\nName=C\n");
  store.ReadAsKnown();
  const TConfWriteResult beyond = store.Write({ConfDelete(ConfByName("C", 0, 0))});
  ASSERT_EQ(beyond.status, TConfWriteStatus::wsWritten) << beyond.reason;
  EXPECT_EQ(TempDir::ReadFile(FPath),
            "[OrvexServer]\nNumServers=1\n[Server1]\nName=A\n[Server2]\nID=old\nName=B\n");
  const TConfWriteResult add = store.Write({ConfAdd({ConfKey({}, "Name", std::nullopt, "New")})});
  ASSERT_EQ(add.status, TConfWriteStatus::wsUnchanged) << add.reason;
  EXPECT_EQ(add.changes[0].status, TConfChangeStatus::crNotFound);
  EXPECT_NE(add.changes[0].reason.find("already holds [Server2] beyond its NumServers=1"), std::string::npos)
      << add.changes[0].reason;
  EXPECT_NE(add.changes[0].reason.find("set NumServers to 2"), std::string::npos);
  EXPECT_EQ(TempDir::ReadFile(FPath),
            "[OrvexServer]\nNumServers=1\n[Server1]\nName=A\n[Server2]\nID=old\nName=B\n");

  // An add without a value is dropped: it would leave NumServers naming a section that is not there.
  const TConfWriteResult empty = store.Write({ConfAdd({ConfKey({}, "Name", std::nullopt, std::nullopt)})});
  EXPECT_EQ(empty.status, TConfWriteStatus::wsUnchanged);
  EXPECT_EQ(empty.changes[0].status, TConfChangeStatus::crNotFound);
}

// A plain section is erased only while it holds what the writer saw; one already gone is no loss.
// Names that cannot be written as they are, and a game server's section named like a plain one, drop
// the change.
TEST_F(ConfStoreTest, ErasesPlainSectionsAndRefusesNamesThatCannotBeWritten) {
  Put(std::string(kConfThreeServers) + "\n[ACServer1]\nPort=9\n\n[ACServer2]\nPort=10\n");
  TConfStore store(FPath);
  store.SetClock(Clock());
  store.Read();
  TConfWriteResult r = store.Write({ConfErase("ACServer1", "[ACServer1]\nPort=8\n")});
  EXPECT_EQ(r.status, TConfWriteStatus::wsUnchanged);
  EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crConflict);
  EXPECT_TRUE(TFrennIniFile(FPath).SectionExists("ACServer1"));

  // Another writer (the daemon's migration) erased ACServer2 meanwhile: erasing it too loses nothing.
  TFrennIniFile other(FPath);
  other.EraseSection("ACServer2");
  other.UpdateFile();
  r = store.Write(
      {ConfErase("ACServer1", "[ACServer1]\nPort=9\n"), ConfErase("ACServer2", "[ACServer2]\nPort=10\n")});
  ASSERT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
  EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crApplied);
  EXPECT_EQ(r.changes[1].status, TConfChangeStatus::crAlready);
  EXPECT_EQ(TempDir::ReadFile(FPath).find("ACServer"), std::string::npos);

  const std::string before = TempDir::ReadFile(FPath);
  r = store.Write({ConfErase("Server2", SectionText(TFrennIniFile(FPath), "Server2")),
                   ConfKeys({ConfKey(TConfSection::Named("Server1"), "Name", "Alpha", "A")}),
                   ConfKeys({ConfKey(TConfSection::Named("Login"), "a=b", std::nullopt, "1")}),
                   ConfKeys({ConfKey(TConfSection::Named("Login"), "[x", std::nullopt, "]")}),
                   ConfKeys({ConfKey(TConfSection::Named("Login"), ";x", std::nullopt, "1")}),
                   ConfKeys({ConfKey(TConfSection::Named("Login"), " \r\n", std::nullopt, "1")}),
                   ConfKeys({ConfKey(TConfSection::Named("\n"), "k", std::nullopt, "1")})});
  EXPECT_EQ(r.status, TConfWriteStatus::wsUnchanged);
  for (const auto& c : r.changes) EXPECT_EQ(c.status, TConfChangeStatus::crNotFound) << c.reason;
  EXPECT_EQ(TempDir::ReadFile(FPath), before);
}

// What the writer knows follows its writes and reads: Known is the text written; on a write with nothing
// to write, the file as read; SetKnown names it outright (a writer running on a copy of its own).
TEST_F(ConfStoreTest, KnownFollowsTheWritersReadsAndWrites) {
  Put(kConfThreeServers);
  TConfStore store(FPath);
  store.SetClock(Clock());
  EXPECT_TRUE(store.Known().ReadSections().empty());
  store.SetKnown("[OrvexServer]\nNumServers=1\n[Server1]\nName=Gone\n[Extra]\nx=1\n");
  TConfWriteResult r = store.Write({});
  EXPECT_EQ(r.status, TConfWriteStatus::wsUnchanged) << r.reason;
  EXPECT_NE(r.taken.find("[Extra]"), std::string::npos) << r.taken;  // its last section is gone
  EXPECT_EQ(FWaitedMs, TConfStore::kCutSettleMs);
  store.SetKnown("");
  r = store.Write({ConfKeys({ConfKey(TConfSection::Named("Login"), "Username", "op", "op")})});
  EXPECT_EQ(r.status, TConfWriteStatus::wsUnchanged) << r.reason;
  EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crAlready);
  EXPECT_EQ(store.Known().GetText(), TFrennIniFile(FPath).GetText());
  r = store.Write({ConfKeys({ConfKey(TConfSection::Named("Login"), "Username", "op", "op3")})});
  ASSERT_EQ(r.status, TConfWriteStatus::wsWritten);
  EXPECT_EQ(store.Known().GetText(), TempDir::ReadFile(FPath));
  EXPECT_TRUE(store.Known().ParsesWhole());
}

// No configuration is made from nothing: over a missing file a write starts from the default and always
// writes (a write of no change is the copy), with mode 0600 (the file holds secrets); Read gives the
// default's text. Without a readable default a missing file is never made by a write that names one.
// A missing file is made once: as the default's copy at the daemon's first start into a folder that holds
// no configuration. Every other write over a missing file is refused, and no store makes one again after
// it has known a file.
TEST_F(ConfStoreTest, AMissingFileIsMadeOnlyAsTheDefaultsCopyAtAFirstStart) {
  const std::string defaults =
      FTemp.WriteFile("orvexserver_default.conf",
                      "; sample\n[OrvexServer]\nNumServers=1\nLocalPassword=\n\n[Server1]\nName=Default\n");
  TConfStore store(FPath, defaults);
  store.SetClock(Clock());
  const auto copy = store.Read();
  EXPECT_EQ(copy->ReadString("Server1", "Name", ""), "Default");  // a first start runs on the default
  // Not a first start (a Server Manager, a writer that was not told so): nothing is made.
  TConfWriteResult r = store.Write({});
  EXPECT_EQ(r.status, TConfWriteStatus::wsFailed);
  EXPECT_NE(r.reason.find("No such file or directory"), std::string::npos) << r.reason;
  EXPECT_NE(::access(FPath.c_str(), F_OK), 0);
  store.AllowDefaultCopy();
  r = store.Write({});
  ASSERT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
  EXPECT_TRUE(r.madeFromDefault);
  EXPECT_EQ(TempDir::ReadFile(FPath),
            "; sample\n[OrvexServer]\nNumServers=1\nLocalPassword=\n\n[Server1]\nName=Default\n");
  struct stat st {};
  ASSERT_EQ(::stat(FPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  r = store.Write({});
  EXPECT_EQ(r.status, TConfWriteStatus::wsUnchanged);
  EXPECT_FALSE(r.madeFromDefault);  // the file was there: no copy was made
  // Known once, never made again: neither from the default nor from the change alone.
  ASSERT_EQ(::unlink(FPath.c_str()), 0);
  r = store.Write(
      {ConfKeys({ConfKey(TConfSection::Named("OrvexServer"), "LocalPassword", "", "generated")})});
  EXPECT_EQ(r.status, TConfWriteStatus::wsFailed);
  EXPECT_NE(r.reason.find("it is never made again"), std::string::npos) << r.reason;
  EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crNotTried);
  EXPECT_NE(::access(FPath.c_str(), F_OK), 0);

  // The first change of a first start over a missing file: the default with the change, never the change
  // alone.
  TConfStore load(FPath, defaults);
  load.SetClock(Clock());
  load.AllowDefaultCopy();
  r = load.Write({ConfKeys({ConfKey(TConfSection::Named("OrvexServer"), "LocalPassword", "", "generated")})});
  ASSERT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
  EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crApplied);
  EXPECT_EQ(TFrennIniFile(FPath).ReadString("Server1", "Name", ""), "Default");
  EXPECT_EQ(TFrennIniFile(FPath).ReadString("OrvexServer", "LocalPassword", ""), "generated");

  // Neither file: nothing is made.
  ASSERT_EQ(::unlink(FPath.c_str()), 0);
  TConfStore noDefault(FPath, FTemp / "missing_default.conf");
  noDefault.SetClock(Clock());
  noDefault.AllowDefaultCopy();
  r = noDefault.Write(
      {ConfKeys({ConfKey(TConfSection::Named("OrvexServer"), "PingPort", std::nullopt, "9666")})});
  EXPECT_EQ(r.status, TConfWriteStatus::wsFailed);
  EXPECT_NE(r.reason.find("missing_default.conf"), std::string::npos) << r.reason;
  EXPECT_NE(r.reason.find("Nothing was written"), std::string::npos) << r.reason;
  EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crNotTried);
  EXPECT_NE(::access(FPath.c_str(), F_OK), 0);
  // A store without a default makes no file.
  TConfStore bare(FPath);
  bare.SetClock(Clock());
  bare.AllowDefaultCopy();
  EXPECT_EQ(bare.Write({}).status, TConfWriteStatus::wsFailed);
  EXPECT_NE(::access(FPath.c_str(), F_OK), 0);
}

// The lock held by another process: the write waits the time it was given, then answers wsLockBusy with
// the reason and writes nothing; given long enough, it goes once the other writer is done. Errors are
// results, never exceptions.
TEST_F(ConfStoreTest, ALockHeldElsewhereAndErrorsAreResults) {
  Put(kConfThreeServers);
  TConfStore store(FPath);
  store.SetClock(Clock());
  store.Read();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    {
      TFrennFileLock lock(FPath);
      (void)!::write(ready[1], "x", 1);
      ::usleep(400 * 1000);
    }
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  const std::vector<TConfChange> update = {
      ConfKeys({ConfKey(TConfSection::Named("OrvexServer"), "LocalPassword", "secret", "new")})};
  TConfWriteResult r = store.Write(update, 50);
  EXPECT_EQ(r.status, TConfWriteStatus::wsLockBusy);
  EXPECT_NE(r.reason.find("held its lock"), std::string::npos) << r.reason;
  EXPECT_NE(r.reason.find("Nothing was written"), std::string::npos) << r.reason;
  EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crNotTried);
  EXPECT_EQ(TempDir::ReadFile(FPath), kConfThreeServers);
  r = store.Write(update, 30000);
  EXPECT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(TFrennIniFile(FPath).ReadString("OrvexServer", "LocalPassword", ""), "new");

  // A file that cannot be read (a folder at its place), or a folder that does not exist: wsFailed.
  const std::string folder = FTemp / "folder.conf";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  TConfStore unreadable(folder);
  unreadable.SetClock(Clock());
  r = unreadable.Write(update);
  EXPECT_EQ(r.status, TConfWriteStatus::wsFailed);
  EXPECT_NE(r.reason.find("Cannot read"), std::string::npos) << r.reason;
  TConfStore nowhere(FTemp / "no/such/folder.conf");
  nowhere.SetClock(Clock());
  r = nowhere.Write(update);
  EXPECT_EQ(r.status, TConfWriteStatus::wsFailed);
  EXPECT_NE(r.reason.find("Nothing was written"), std::string::npos) << r.reason;
}

// A writer running on a copy of its own (a load whose changes wait to be written) applies them to it by
// the same rules.
TEST_F(ConfStoreTest, ApplyChangesACopyByTheSameRules) {
  TFrennIniFile copy(std::string{});
  copy.SetText(kConfThreeServers);
  const auto results = TConfStore::Apply(
      copy, {ConfKeys({ConfKey(TConfSection::Server(ConfById("reg-1")), "Password", std::nullopt, "p")}),
             ConfKeys({ConfKey(TConfSection::Named("OrvexServer"), "LocalPassword", "other", "mine")}),
             ConfDelete(ConfById("reg-1"))});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].status, TConfChangeStatus::crApplied);
  EXPECT_EQ(results[1].status, TConfChangeStatus::crConflict);
  EXPECT_EQ(results[1].fileValues, std::vector<ConfValue>{"secret"});
  EXPECT_EQ(results[2].status, TConfChangeStatus::crApplied);
  EXPECT_EQ(copy.ReadString("OrvexServer", "NumServers", ""), "2");
  EXPECT_EQ(copy.ReadString("Server1", "Name", ""), "Bravo");
}

}  // namespace

namespace {

// NumServers is whatever an editor typed: a huge count is a count, never a loop over the numbers (a
// writer holds the lock meanwhile), and one that cannot be raised drops an add.
TEST_F(ConfStoreTest, AHugeServerCountIsNoLoop) {
  Put("[OrvexServer]\nNumServers=2147483647\n[Server1]\nID=reg-1\nName=A\n[Server2]\nID=reg-2\nName=B\n");
  TConfStore store(FPath);
  store.SetClock(Clock());
  store.ReadAsKnown();
  const TConfWriteResult r =
      store.Write({ConfKeys({ConfKey(TConfSection::Server(ConfById("reg-2")), "Name", "B", "Bee")}),
                   ConfAdd({ConfKey({}, "Name", std::nullopt, "C")}), ConfDelete(ConfById("reg-1"))});
  ASSERT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
  EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crApplied);
  EXPECT_EQ(r.changes[1].status, TConfChangeStatus::crNotFound);
  EXPECT_EQ(r.changes[2].status, TConfChangeStatus::crApplied);
  EXPECT_EQ(TempDir::ReadFile(FPath),
            "[OrvexServer]\nNumServers=2147483646\n[Server1]\nID=reg-2\nName=Bee\n");
}

// The shapes an operator's editor gives the file, each an edit: every writer's write lands at once (or,
// for a shape that ends like a save under way, after the file stayed the same for kCutSettleMs), and the
// file after is the edited file with only the written key's bytes changed. The writers: the daemon's own
// writes at its start (its generated password, a registration ID), an admin update (a game server's
// key), an admin add (the Server Manager's Add wizard is the same change).
TEST_F(ConfStoreTest, EveryEditIsTheOperatorsAndKeepsItsForm) {
  const std::string base = kConfThreeServers;
  const auto without = [](std::string text, const std::string& what) {
    const size_t at = text.find(what);
    return at == std::string::npos ? text : text.erase(at, what.size());
  };
  const auto replace = [](std::string text, const std::string& what, const std::string& by) {
    const size_t at = text.find(what);
    return at == std::string::npos ? text : text.replace(at, what.size(), by);
  };
  const auto crlf = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  struct Shape {
    const char* name;
    std::string file;
    const char* taken;  // what the log names when the shape ends like a save under way, or nullptr
  } shapes[] = {
      {"as read", base, nullptr},
      {"no final line end", base.substr(0, base.size() - 1), "ends before the end"},
      {"note line", replace(base, "[Login]\n", "[Login]\nthe account of the shop\n"), nullptr},
      {"header comment", replace(base, "[Server2]\n", "[Server2] ; bravo\n"), nullptr},
      {"CRLF", crlf(base), nullptr},
      {"byte-order mark", "\xEF\xBB\xBF" + base, nullptr},
      {"blank lines and comments", replace(base, "\n[Login]", "\n\n\n; the account\n[Login]"), nullptr},
      {"key deleted in the middle", without(base, "Username=op\n"), nullptr},
      {"key commented out in the middle", replace(base, "Username=op", ";Username=op"), nullptr},
      {"section deleted in the middle", without(base, "[Login]\nUsername=op\n\n"), nullptr},
      {"section commented out in the middle", replace(base, "[Login]\nUsername", ";[Login]\n;Username"),
       nullptr},
      {"key deleted at the end", without(base, "RelayPort=2003\n"), "RelayPort in [Server3]"},
      {"key commented out at the end", replace(base, "RelayPort=2003", "; RelayPort=2003"),
       "RelayPort in [Server3]"},
      {"section deleted at the end",
       replace(without(base, "\n[Server3]\nID=reg-3\nName=Charlie\nTCPPort=1003\nRelayPort=2003\n"),
               "NumServers=3", "NumServers=2"),
       "[Server3]"},
  };
  struct Writer {
    const char* name;
    TConfChange change;
    std::function<std::string(const std::string&)> expected;  // the file after, from the file before
  } writers[] = {
      {"daemon's generated password",
       ConfKeys({ConfKey(TConfSection::Named("OrvexServer"), "LocalPassword", "secret", "gen")}),
       [&](const std::string& f) { return replace(f, "LocalPassword=secret", "LocalPassword=gen"); }},
      {"registration ID",
       ConfKeys({ConfKey(TConfSection::Server(ConfById("reg-1")), "ID", "reg-1", "web-1")}),
       [&](const std::string& f) { return replace(f, "ID=reg-1", "ID=web-1"); }},
      {"admin update", ConfKeys({ConfKey(TConfSection::Server(ConfById("reg-1")), "Name", "Alpha", "Ann")}),
       [&](const std::string& f) { return replace(f, "Name=Alpha", "Name=Ann"); }},
  };
  for (const Shape& shape : shapes) {
    for (const Writer& writer : writers) {
      SCOPED_TRACE(std::string(shape.name) + ", " + writer.name);
      Put(base);
      TConfStore store(FPath);
      store.SetClock(Clock());
      store.ReadAsKnown();
      Put(shape.file);
      FWaitedMs = 0;
      const TConfWriteResult r = store.Write({writer.change});
      ASSERT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
      EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crApplied) << r.changes[0].reason;
      EXPECT_EQ(File(), writer.expected(shape.file));
      if (shape.taken == nullptr) {
        EXPECT_EQ(r.taken, "");
        EXPECT_EQ(FWaitedMs, 0);
      } else {
        EXPECT_NE(r.taken.find(shape.taken), std::string::npos) << r.taken;
        EXPECT_NE(r.taken.find("taken as it stands"), std::string::npos) << r.taken;
        EXPECT_EQ(FWaitedMs, TConfStore::kCutSettleMs);
      }
      // What it wrote is what it knows: the next write goes at once.
      FWaitedMs = 0;
      EXPECT_TRUE(
          store.Write({ConfKeys({ConfKey(TConfSection::Named("Login"), "Extra", std::nullopt, "1")})}).Ok());
      EXPECT_EQ(FWaitedMs, 0);
    }
  }
}

// An add goes into Server<NumServers + 1> of the file as it is, in the file's own form; a server parked
// there (beyond the count) is never written over, and the reason says what to do.
TEST_F(ConfStoreTest, AnAddKeepsTheFormAndNeverWritesOverAParkedServer) {
  struct Case {
    const char* name;
    std::string file;
    std::string after;  // "" when the add is refused and the file stays
    const char* why = "";
  } cases[] = {
      {"LF", "[OrvexServer]\nNumServers=1\n\n[Server1]\nName=A\n",
       "[OrvexServer]\nNumServers=2\n\n[Server1]\nName=A\n\n[Server2]\nName=New\n"},
      {"CRLF with a byte-order mark",
       "\xEF\xBB\xBF[OrvexServer]\r\nNumServers=1\r\n[Server1] ; a\r\nName=A\r\n",
       "\xEF\xBB\xBF[OrvexServer]\r\nNumServers=2\r\n[Server1] ; "
       "a\r\nName=A\r\n\r\n[Server2]\r\nName=New\r\n"},
      {"no final line end", "[OrvexServer]\nNumServers=1\n[Server1]\nName=A",
       "[OrvexServer]\nNumServers=2\n[Server1]\nName=A\n\n[Server2]\nName=New"},
      {"parked", "[OrvexServer]\nNumServers=1\n[Server1]\nName=A\n[Server2]\nName=Parked\n", "",
       "already holds [Server2] beyond its NumServers=1, where the new server would go; a server parked "
       "there "
       "is kept. To run it, set NumServers to 2; to add a new server, give that section another name."},
      {"count missing", "[OrvexServer]\n[Server1]\nName=A\n", "",
       "NumServers is missing or not a number, so the new server would go into [Server1], which the file "
       "already holds; it is kept. Write the number of game servers in NumServers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.file);
    TConfStore store(FPath);
    store.SetClock(Clock());
    store.ReadAsKnown();
    const TConfWriteResult r = store.Write({ConfAdd({ConfKey({}, "Name", std::nullopt, "New")})});
    ASSERT_TRUE(r.Ok()) << r.reason;
    if (c.after.empty()) {
      EXPECT_EQ(r.status, TConfWriteStatus::wsUnchanged);
      EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crNotFound);
      EXPECT_NE(r.changes[0].reason.find(c.why), std::string::npos) << r.changes[0].reason;
      EXPECT_EQ(File(), c.file);
    } else {
      EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crApplied);
      EXPECT_EQ(File(), c.after);
    }
  }
}

// A save under way: the file cut at every line end and inside lines of what the writer knew. The write
// waits while it stays so; an editor that completes the save within 3 s (or pauses 3 s twice) is never
// written over; one that never completes leaves the file as it stands, taken with a line naming what it
// no longer holds. A file that keeps changing is refused once the wait is over.
TEST_F(ConfStoreTest, ACutIsWaitedForAndNeverWrittenOver) {
  const std::string whole = kConfThreeServers;
  std::vector<size_t> cuts;
  for (size_t i = 0; i < whole.size(); ++i)
    if (whole[i] == '\n' || whole[i] == '=' || whole[i] == '[') cuts.push_back(i);  // line ends, inside
  const std::vector<TConfChange> update = {
      ConfKeys({ConfKey(TConfSection::Named("OrvexServer"), "LogLevel", std::nullopt, "3")})};
  for (const size_t at : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(at));
    const std::string cut = whole.substr(0, at);
    Put(whole);
    TConfStore store(FPath);
    store.ReadAsKnown();
    // Completed after 3 s.
    TConfClock clock = Clock();
    clock.sleepMs = [&](int ms) {
      FWaitedMs += ms;
      if (FWaitedMs == 3000) Put(whole + "; done\n");
    };
    store.SetClock(clock);
    Put(cut);
    FWaitedMs = 0;
    TConfWriteResult r = store.Write(update);
    ASSERT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
    EXPECT_EQ(r.taken, "");
    EXPECT_EQ(File(), replace_first(whole, "LocalPassword=secret\n", "LocalPassword=secret\nLogLevel=3\n") +
                          "; done\n");
    // Never completed: taken as it stands after the wait, with what it lost named; but a file left
    // empty, or cut short inside a line, is never written over.
    store.ReadAsKnown();
    const std::string known = File();
    store.SetClock(Clock());
    const std::string stays = known.substr(0, at);
    Put(stays);
    FWaitedMs = 0;
    r = store.Write({ConfKeys({ConfKey(TConfSection::Named("OrvexServer"), "PingPort", std::nullopt, "7")})});
    const std::string lastLine =
        stays.substr(stays.find_last_of('\n') == std::string::npos ? 0 : stays.find_last_of('\n') + 1);
    const bool inALine = !lastLine.empty() && known.find(lastLine) != std::string::npos &&
                         known.find(lastLine + "\n") == std::string::npos;
    if (stays.empty() || inALine) {
      EXPECT_NE(r.status, TConfWriteStatus::wsWritten);
      EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crNotTried);
      EXPECT_NE(r.reason.find(stays.empty() ? "is empty" : "cut short in a line"), std::string::npos)
          << r.reason;
      EXPECT_EQ(FWaitedMs, TConfStore::kCutSettleMs);
      EXPECT_EQ(File(), stays);
      continue;
    }
    ASSERT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
    EXPECT_EQ(FWaitedMs, TConfStore::kCutSettleMs);
    EXPECT_NE(r.taken.find("taken as it stands"), std::string::npos);
    // The file as it stood, with the one key (and the section it needed) and nothing else.
    std::string rest = File();
    ASSERT_NE(rest.find("PingPort=7"), std::string::npos) << rest;
    const size_t line = rest.find("PingPort=7");
    rest.erase(line, rest.compare(line, 11, "PingPort=7\n") == 0 ? 11 : 10);
    ASSERT_EQ(rest.compare(0, stays.size(), stays), 0) << "[" << File() << "] [" << stays << "]";
    std::string added = rest.substr(stays.size());
    added.erase(std::remove(added.begin(), added.end(), '\n'), added.end());
    EXPECT_TRUE(added.empty() || added == "[OrvexServer]") << File();
  }

  // Two pauses of 3 s, each leaving more of the text: still never written over.
  Put(whole);
  TConfStore store(FPath);
  store.ReadAsKnown();
  TConfClock clock = Clock();
  clock.sleepMs = [&](int ms) {
    FWaitedMs += ms;
    if (FWaitedMs == 3000) Put(whole.substr(0, whole.find("[Server3]") + 4));
    if (FWaitedMs == 6000) Put(whole);
  };
  store.SetClock(clock);
  Put(whole.substr(0, whole.find("[Server2]")));
  FWaitedMs = 0;
  TConfWriteResult r = store.Write(update);
  ASSERT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
  EXPECT_EQ(r.taken, "");
  EXPECT_NE(File().find("RelayPort=2003"), std::string::npos);

  // Still changing after the wait: nothing written, and the reason says what to do.
  int step = 0;
  clock.sleepMs = [&](int ms) {
    FWaitedMs += ms;
    Put(whole.substr(0, 10 + (++step % 50)));
  };
  store.SetClock(clock);
  store.ReadAsKnown();
  Put(whole.substr(0, 10));
  FWaitedMs = 0;
  r = store.Write(update);
  EXPECT_EQ(r.status, TConfWriteStatus::wsFileChanged);
  EXPECT_NE(r.reason.find("Save again once that program has finished"), std::string::npos) << r.reason;
  EXPECT_GE(FWaitedMs, TConfStore::kCutGiveUpMs);
}

}  // namespace
