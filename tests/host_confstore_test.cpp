#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
            "[OrvexServer]\nNumServers=0\nLocalPassword=gen\nLogLevel=2\n\n"
            "[Login]\nUsername=op2\nPassword=pw2\nAccessToken=\n");
}

// A game server's section is found by identity in the file as it is, never by a number read earlier; not
// found exactly once drops the change. A change may set the ID that names its own section (found before
// its keys are written), and a later change of the same write finds the server by that ID.
TEST_F(ConfStoreTest, FindsGameServersByIdentityInTheFileAsItIs) {
  Put(kConfThreeServers);
  TConfStore store(FPath);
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
}

// An add appends Server<NumServers + 1> of the file as it is (another writer's add meanwhile included) and
// raises the count; a section left beyond the count lends the new server none of its keys. A delete
// removes the server's section, moves those above it down (each with its own lines and comments, in its
// place) and lowers the count; a section beyond the count goes alone.
TEST_F(ConfStoreTest, AddsAndDeletesServersInTheFileAsItIs) {
  Put(kConfThreeServers);
  TConfStore store(FPath);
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

  // NumServers lowered by hand to 1: Server2 lies beyond the count and goes alone; the add then takes
  // number 2 and nothing of the section that was there.
  Put("[OrvexServer]\nNumServers=1\n[Server1]\nName=A\n[Server2]\nID=old\nName=B\n[Server3]\nName=C\n");
  store.ReadAsKnown();
  const TConfWriteResult beyond = store.Write({ConfDelete(ConfByName("C", 0, 0))});
  ASSERT_EQ(beyond.status, TConfWriteStatus::wsWritten) << beyond.reason;
  EXPECT_EQ(TempDir::ReadFile(FPath),
            "[OrvexServer]\nNumServers=1\n\n[Server1]\nName=A\n\n[Server2]\nID=old\nName=B\n");
  const TConfWriteResult add = store.Write({ConfAdd({ConfKey({}, "Name", std::nullopt, "New")})});
  ASSERT_EQ(add.status, TConfWriteStatus::wsWritten) << add.reason;
  EXPECT_EQ(add.changes[0].serverIndex, 2);
  EXPECT_EQ(TempDir::ReadFile(FPath),
            "[OrvexServer]\nNumServers=2\n\n[Server1]\nName=A\n\n[Server2]\nName=New\n");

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

// An editor saving in place has truncated the file and written its first part, up to the end of
// [Server1]; NumServers still says 3. A write is refused (nothing written, Known kept) because the writer
// knew Bravo and Charlie -- also when its writer read the half-written file just before, and also when it
// never knew the file (NumServers names servers the file lacks). Once the editor is done, the write goes.
TEST_F(ConfStoreTest, RefusesAFileCutShortByAnEditorSavingInPlace) {
  const std::string whole = kConfThreeServers;
  const std::string half = whole.substr(0, whole.find("[Server2]"));
  const std::string midLine = whole.substr(0, whole.find("Bravo") + 2);
  Put(whole);
  TConfStore store(FPath);
  store.Read();
  const std::string known = store.Known().GetText();
  const std::vector<TConfChange> update = {
      ConfKeys({ConfKey(TConfSection::Server(ConfById("reg-1")), "MaxConnections", std::nullopt, "8")})};

  struct Case {
    const char* name;
    std::string file;
    bool readFirst;  // the writer read the file with Read just before
    const char* why;
  } cases[] = {
      {"cut at a line end", half, false, "no longer holds [Server2], [Server3], which were"},
      {"cut at a line end, read just before", half, true, "no longer holds [Server2], [Server3]"},
      {"cut in a line", midLine, false, "no longer holds [Server3], which was"},
      {"cut in a line, read just before", midLine, true, "no longer holds [Server3]"},
      {"cut in the first section", whole.substr(0, whole.find("LocalPassword")), true,
       "no longer holds LocalPassword in [OrvexServer], [Login]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.file);
    if (c.readFirst) {
      const auto copy = store.Read();
      EXPECT_EQ(copy->GetText(), TFrennIniFile(FPath).GetText());  // the caller sees what is there
    }
    EXPECT_EQ(store.Known().GetText(), known);
    const TConfWriteResult r = store.Write(update);
    EXPECT_EQ(r.status, TConfWriteStatus::wsFileChanged);
    EXPECT_NE(r.reason.find(c.why), std::string::npos) << r.reason;
    EXPECT_NE(r.reason.find("nothing was written"), std::string::npos) << r.reason;
    EXPECT_NE(r.reason.find("read again"), std::string::npos) << r.reason;
    EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crNotTried);
    EXPECT_EQ(TempDir::ReadFile(FPath), c.file);
    EXPECT_EQ(store.Known().GetText(), known);
  }

  // A writer that never read the file is refused too: NumServers names servers the file lacks.
  Put(half);
  TConfStore fresh(FPath);
  fresh.Read();
  const TConfWriteResult r = fresh.Write(update);
  EXPECT_EQ(r.status, TConfWriteStatus::wsFileChanged);
  EXPECT_NE(r.reason.find("names 3 game servers (NumServers) but holds no [Server2]"), std::string::npos)
      << r.reason;
  EXPECT_EQ(TempDir::ReadFile(FPath), half);

  // The editor finished: the same write goes, with the editor's text kept.
  Put(whole + "; the editor's last line\n");
  const TConfWriteResult done = store.Write(update);
  ASSERT_EQ(done.status, TConfWriteStatus::wsWritten) << done.reason;
  TFrennIniFile now(FPath);
  EXPECT_EQ(now.ReadString("Server1", "MaxConnections", ""), "8");
  EXPECT_EQ(now.ReadString("Server3", "Name", ""), "Charlie");
  EXPECT_NE(now.GetText().find("; the editor's last line"), std::string::npos);
}

// Sections the writer knew and the file lost: another writer's delete, or the operator's by hand. The
// writer's write is refused until it reads the file again; a Read takes another writer's server delete
// (the count lowered with it), a hand deletion of another section counts after ReadAsKnown. The same
// server deleted by this write and by another writer meanwhile is no loss.
TEST_F(ConfStoreTest, LostSectionsCountOnlyOnceTheWriterReadsTheFileAgain) {
  Put(kConfThreeServers);
  TConfStore store(FPath);
  store.Read();
  TConfStore other(FPath);
  other.Read();
  ASSERT_EQ(other.Write({ConfDelete(ConfByName("Bravo", 1002, 2002))}).status, TConfWriteStatus::wsWritten);
  const std::string afterOther = TempDir::ReadFile(FPath);

  const std::vector<TConfChange> update = {
      ConfKeys({ConfKey(TConfSection::Server(ConfById("reg-3")), "MaxConnections", std::nullopt, "8")})};
  TConfWriteResult r = store.Write(update);
  EXPECT_EQ(r.status, TConfWriteStatus::wsFileChanged);
  EXPECT_NE(r.reason.find("no longer holds [Server3], which was there"), std::string::npos) << r.reason;
  EXPECT_EQ(TempDir::ReadFile(FPath), afterOther);
  // The same delete from this writer: the section it lost is the one its own delete takes away.
  r = store.Write({ConfDelete(ConfByName("Bravo", 1002, 2002)), update[0]});
  ASSERT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
  EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crNotFound);
  EXPECT_EQ(r.changes[1].status, TConfChangeStatus::crApplied);
  EXPECT_EQ(TFrennIniFile(FPath).ReadString("Server2", "MaxConnections", ""), "8");

  // Deleting another server does not excuse the loss.
  TConfStore third(FPath);
  third.Read();
  ASSERT_EQ(other.Write({ConfDelete(ConfById("reg-1"))}).status, TConfWriteStatus::wsWritten);
  EXPECT_EQ(third.Write({ConfDelete(ConfById("reg-3"))}).status, TConfWriteStatus::wsFileChanged);
  third.Read();
  r = third.Write({ConfDelete(ConfById("reg-3"))});
  ASSERT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
  EXPECT_EQ(TempDir::ReadFile(FPath),
            "[OrvexServer]\nNumServers=0\nLocalPassword=secret\n\n[Login]\nUsername=op\n");

  // The operator deletes [Login] by hand: Read does not take it (an editor's cut looks the same), the
  // deliberate read does.
  Put("[OrvexServer]\nNumServers=0\nLocalPassword=secret\n");
  third.Read();
  const std::vector<TConfChange> logLevel = {
      ConfKeys({ConfKey(TConfSection::Named("OrvexServer"), "LogLevel", std::nullopt, "3")})};
  r = third.Write(logLevel);
  EXPECT_EQ(r.status, TConfWriteStatus::wsFileChanged);
  EXPECT_NE(r.reason.find("[Login]"), std::string::npos) << r.reason;
  third.ReadAsKnown();
  EXPECT_EQ(third.Write(logLevel).status, TConfWriteStatus::wsWritten);
  EXPECT_EQ(TempDir::ReadFile(FPath), "[OrvexServer]\nNumServers=0\nLocalPassword=secret\nLogLevel=3\n");
}

// What the writer knows follows its writes and reads: Known is the text written; on a write with nothing
// to write, the file as read; SetKnown names it outright (a writer running on a copy of its own).
TEST_F(ConfStoreTest, KnownFollowsTheWritersReadsAndWrites) {
  Put(kConfThreeServers);
  TConfStore store(FPath);
  EXPECT_TRUE(store.Known().ReadSections().empty());
  store.SetKnown("[OrvexServer]\nNumServers=1\n[Server1]\nName=Gone\n[Extra]\nx=1\n");
  TConfWriteResult r = store.Write({});
  EXPECT_EQ(r.status, TConfWriteStatus::wsFileChanged);
  EXPECT_NE(r.reason.find("[Extra]"), std::string::npos) << r.reason;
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
TEST_F(ConfStoreTest, AMissingFileStartsFromTheDefault) {
  const std::string defaults =
      FTemp.WriteFile("orvexserver_default.conf",
                      "; sample\n[OrvexServer]\nNumServers=1\nLocalPassword=\n\n[Server1]\nName=Default\n");
  TConfStore store(FPath, defaults);
  const auto copy = store.Read();
  EXPECT_EQ(copy->ReadString("Server1", "Name", ""), "Default");
  EXPECT_EQ(store.Known().GetText(), copy->GetText());
  TConfWriteResult r = store.Write({});
  ASSERT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
  EXPECT_TRUE(r.madeFromDefault);
  EXPECT_EQ(TempDir::ReadFile(FPath),
            "; sample\n\n[OrvexServer]\nNumServers=1\nLocalPassword=\n\n[Server1]\nName=Default\n");
  struct stat st {};
  ASSERT_EQ(::stat(FPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  r = store.Write({});
  EXPECT_EQ(r.status, TConfWriteStatus::wsUnchanged);
  EXPECT_FALSE(r.madeFromDefault);  // the file was there: no copy was made

  // The first change over a missing file: the default with the change, never the change alone.
  ASSERT_EQ(::unlink(FPath.c_str()), 0);
  TConfStore load(FPath, defaults);
  r = load.Write({ConfKeys({ConfKey(TConfSection::Named("OrvexServer"), "LocalPassword", "", "generated")})});
  ASSERT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
  EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crApplied);
  EXPECT_EQ(TFrennIniFile(FPath).ReadString("Server1", "Name", ""), "Default");
  EXPECT_EQ(TFrennIniFile(FPath).ReadString("OrvexServer", "LocalPassword", ""), "generated");

  // Neither file: nothing is made.
  ASSERT_EQ(::unlink(FPath.c_str()), 0);
  TConfStore noDefault(FPath, FTemp / "missing_default.conf");
  r = noDefault.Write(
      {ConfKeys({ConfKey(TConfSection::Named("OrvexServer"), "PingPort", std::nullopt, "9666")})});
  EXPECT_EQ(r.status, TConfWriteStatus::wsFailed);
  EXPECT_NE(r.reason.find("missing_default.conf"), std::string::npos) << r.reason;
  EXPECT_NE(r.reason.find("Nothing was written"), std::string::npos) << r.reason;
  EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crNotTried);
  EXPECT_NE(::access(FPath.c_str(), F_OK), 0);
  // A store without a default starts from an empty file, and makes none for a write of nothing.
  TConfStore bare(FPath);
  EXPECT_EQ(bare.Write({}).status, TConfWriteStatus::wsUnchanged);
  EXPECT_NE(::access(FPath.c_str(), F_OK), 0);
}

// The lock held by another process: the write waits the time it was given, then answers wsLockBusy with
// the reason and writes nothing; given long enough, it goes once the other writer is done. Errors are
// results, never exceptions.
TEST_F(ConfStoreTest, ALockHeldElsewhereAndErrorsAreResults) {
  Put(kConfThreeServers);
  TConfStore store(FPath);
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
  r = unreadable.Write(update);
  EXPECT_EQ(r.status, TConfWriteStatus::wsFailed);
  EXPECT_NE(r.reason.find("Cannot read"), std::string::npos) << r.reason;
  TConfStore nowhere(FTemp / "no/such/folder.conf");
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
  store.ReadAsKnown();
  const TConfWriteResult r =
      store.Write({ConfKeys({ConfKey(TConfSection::Server(ConfById("reg-2")), "Name", "B", "Bee")}),
                   ConfAdd({ConfKey({}, "Name", std::nullopt, "C")}), ConfDelete(ConfById("reg-1"))});
  ASSERT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
  EXPECT_EQ(r.changes[0].status, TConfChangeStatus::crApplied);
  EXPECT_EQ(r.changes[1].status, TConfChangeStatus::crNotFound);
  EXPECT_EQ(r.changes[2].status, TConfChangeStatus::crApplied);
  EXPECT_EQ(TempDir::ReadFile(FPath),
            "[OrvexServer]\nNumServers=2147483646\n\n[Server1]\nID=reg-2\nName=Bee\n");
}

}  // namespace

namespace {

const char* const kConfKeyByKey =
    "[OrvexServer]\n"
    "NumServers=3\n"
    "LocalPassword=secret\n"
    "\n"
    "[Login]\n"
    "Username=op\n"
    "\n"
    "[Server1]\n"
    "ID=web-1\n"
    "Name=Alpha\n"
    "TCPPort=1001\n"
    "RelayPort=2001\n"
    "\n"
    "[Server2]\n"
    "Name=Bravo\n"
    "TCPPort=1002\n"
    "MaxConnections=8\n"
    "Password=gamesecret\n"
    "ID=web-2\n"
    "\n"
    "[Server3]\n"
    "ID=web-3\n"
    "Name=Charlie\n"
    "MaxConnections=8\n"
    "Password=charliesecret\n";

std::string ConfReplaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string ConfCutAfter(const std::string& text, const std::string& line) {
  return text.substr(0, text.find(line) + line.size());
}

// A write is judged key by key against what the writer knew: a cut at a line end inside a section, a key
// deleted, a count of servers missing, unreadable or lowered while the sections it counted are still there
// all refuse it (nothing written, Known kept), named in the reason. What a change of this write deletes
// itself is no loss. A deletion or a count changed on purpose counts once the file is read again: a
// menu's Read takes what no cut leaves behind (a key gone from a section that is not the last, a count
// lowered), ReadAsKnown (a reload) takes anything whole; the write then goes.
TEST_F(ConfStoreTest, JudgesTheFileKeyByKeyAndTheCountOfServers) {
  const std::string whole = kConfKeyByKey;
  const TConfChange update =
      ConfKeys({ConfKey(TConfSection::Server(ConfById("web-1")), "MaxConnections", std::nullopt, "16")});
  const TConfChange dropPassword =
      ConfKeys({ConfKey(TConfSection::Server(ConfById("web-2")), "Password", "gamesecret", std::nullopt)});
  const TConfChange add = ConfAdd({ConfKey({}, "Name", std::nullopt, "Delta")});
  struct Case {
    const char* name;
    std::string file;                // what the file holds when the writer writes
    std::vector<TConfChange> write;  // the write
    const char* why;                 // nullptr: written; else refused, and the reason holds this
    bool menuReadTakes;              // after a Read of the file the write goes
  } cases[] = {
      {"cut at a line end inside the last section",
       ConfCutAfter(whole, "Name=Charlie\n"),
       {update},
       "no longer holds MaxConnections in [Server3], Password in [Server3], which were there",
       false},
      {"cut at a line end inside a middle section",
       ConfCutAfter(whole, "MaxConnections=8\n"),
       {update},
       "no longer holds Password in [Server2], ID in [Server2], [Server3], which were there",
       false},
      {"cut right after the last section's header",
       ConfCutAfter(whole, "[Server3]\n"),
       {update},
       "ID in [Server3], Name in [Server3]",
       false},
      {"a key of a middle section deleted by hand",
       ConfReplaced(whole, "Password=gamesecret\n", ""),
       {update},
       "no longer holds Password in [Server2], which was there",
       true},
      {"a key of the last section deleted by hand",
       ConfReplaced(whole, "Password=charliesecret\n", ""),
       {update},
       "no longer holds Password in [Server3], which was there",
       false},
      {"NumServers unreadable",
       ConfReplaced(whole, "NumServers=3", "NumServers=3 ; three servers"),
       {add},
       "holds NumServers=3 ; three servers, which is not a number (it was 3 when it was read)",
       false},
      {"NumServers missing",
       ConfReplaced(whole, "NumServers=3\n", ""),
       {add},
       "no longer holds NumServers, which was 3 when it was read",
       false},
      {"NumServers lowered",
       ConfReplaced(whole, "NumServers=3", "NumServers=2"),
       {add},
       "names 2 game servers (NumServers), 3 when it was read, but still holds [Server3]",
       true},
      {"NumServers lowered, the server above it deleted by this write",
       ConfReplaced(whole, "NumServers=3", "NumServers=2"),
       {ConfDelete(ConfById("web-3"))},
       nullptr,
       true},
      {"NumServers lowered and the section removed",
       ConfReplaced(whole, "NumServers=3", "NumServers=2").substr(0, whole.find("\n[Server3]") + 1),
       {add},
       "no longer holds [Server3], which was there",
       true},
      {"NumServers raised beyond the sections",
       ConfReplaced(whole, "NumServers=3", "NumServers=4"),
       {add},
       "names 4 game servers (NumServers) but holds no [Server4]",
       false},
      {"NumServers raised with another writer's new section",
       ConfReplaced(whole, "NumServers=3", "NumServers=4") + "\n[Server4]\nName=Other\n",
       {add},
       nullptr,
       true},
      {"values changed and keys added by another writer",
       ConfReplaced(ConfReplaced(whole, "Name=Bravo", "Name=B"), "[Login]\n", "[Login]\nPassword=x\n"),
       {update},
       nullptr,
       true},
      {"a key this write deletes, already gone",
       ConfReplaced(whole, "Password=gamesecret\n", ""),
       {dropPassword, update},
       nullptr,
       true},
      {"a key this write deletes, still there", whole, {dropPassword, update}, nullptr, true},
  };
  for (const Case& c : cases) {
    for (const int reread : {0, 1, 2}) {  // none, a menu's Read, ReadAsKnown (a reload)
      SCOPED_TRACE(std::string(c.name) + (reread == 0   ? ""
                                          : reread == 1 ? ", after Read"
                                                        : ", after reload"));
      Put(whole);
      TConfStore store(FPath);
      store.ReadAsKnown();
      Put(c.file);
      if (reread == 1) store.Read();
      if (reread == 2) store.ReadAsKnown();
      const std::string known = store.Known().GetText();
      const TConfWriteResult r = store.Write(c.write);
      const bool refused = c.why != nullptr && (reread == 0 || (reread == 1 && !c.menuReadTakes));
      if (!refused) {
        EXPECT_TRUE(r.Ok()) << r.reason;
        continue;
      }
      EXPECT_EQ(r.status, TConfWriteStatus::wsFileChanged);
      EXPECT_NE(r.reason.find(c.why), std::string::npos) << r.reason;
      EXPECT_NE(r.reason.find("nothing was written"), std::string::npos) << r.reason;
      EXPECT_EQ(File(), c.file);
      EXPECT_EQ(store.Known().GetText(), known);
    }
  }
}

// An add goes into Server<NumServers + 1> of the file: never over a section the writer counted as a game
// server. With the count lowered by hand the add is refused and nothing is written; once the lowered count
// is read again, the section beyond it is no game server any more and the add replaces it whole (none of
// its keys, its ID above all, is lent to the new server).
TEST_F(ConfStoreTest, AnAddNeverWritesOverASectionCountedAsAGameServer) {
  Put(kConfKeyByKey);
  TConfStore store(FPath);
  store.ReadAsKnown();
  const std::string lowered = ConfReplaced(kConfKeyByKey, "NumServers=3", "NumServers=2");
  Put(lowered);
  const std::vector<TConfChange> add = {ConfAdd({ConfKey({}, "Name", std::nullopt, "Delta")})};
  TConfWriteResult r = store.Write(add);
  EXPECT_EQ(r.status, TConfWriteStatus::wsFileChanged) << r.reason;
  EXPECT_EQ(File(), lowered);
  store.Read();
  r = store.Write(add);
  ASSERT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
  EXPECT_EQ(r.changes[0].serverIndex, 3);
  EXPECT_EQ(SectionText(TFrennIniFile(FPath), "Server3"), "[Server3]\nName=Delta\n");
  EXPECT_EQ(SectionText(TFrennIniFile(FPath), "Server2"), SectionText(store.Known(), "Server2"));
}

// Another writer deleted a game server: those above moved down. A menu's Read takes the file, comparing
// each section with the server it was before the move, so it keeps its keys; but a file cut at a line end
// inside its last section is not taken, and a write over it is refused.
TEST_F(ConfStoreTest, ReadComparesServersRenumberedByAnotherWritersDelete) {
  Put(kConfKeyByKey);
  TConfStore store(FPath);
  store.ReadAsKnown();
  const std::string before = store.Known().GetText();
  TConfStore other(FPath);
  other.ReadAsKnown();
  ASSERT_EQ(other.Write({ConfDelete(ConfById("web-1"))}).status, TConfWriteStatus::wsWritten);
  const std::string afterDelete = File();
  ASSERT_EQ(TFrennIniFile(FPath).ReadString("Server2", "ID", ""), "web-3");

  // Cut inside the last section, Server2 now (web-3): not taken, refused.
  const std::string cut = ConfCutAfter(afterDelete, "Name=Charlie\n");
  Put(cut);
  store.Read();
  EXPECT_EQ(store.Known().GetText(), before);
  const std::vector<TConfChange> update = {
      ConfKeys({ConfKey(TConfSection::Server(ConfById("web-2")), "MaxConnections", "8", "12")})};
  TConfWriteResult r = store.Write(update);
  EXPECT_EQ(r.status, TConfWriteStatus::wsFileChanged) << r.reason;
  EXPECT_EQ(File(), cut);

  // Whole: taken, and the write goes.
  Put(afterDelete);
  store.Read();
  EXPECT_EQ(store.Known().GetText(), TFrennIniFile(FPath).GetText());
  r = store.Write(update);
  ASSERT_EQ(r.status, TConfWriteStatus::wsWritten) << r.reason;
  EXPECT_EQ(TFrennIniFile(FPath).ReadString("Server1", "MaxConnections", ""), "12");
  EXPECT_EQ(TFrennIniFile(FPath).ReadString("Server2", "Password", ""), "charliesecret");
}

}  // namespace
