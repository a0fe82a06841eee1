#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "foundation/FrennFileLock.h"
#include "foundation/FrennIniFile.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using orvex::OpenIniFile;
using orvex::TFrennFileLock;
using orvex::TFrennIniFile;
using orvex::testing::TempDir;

namespace {

class IniFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) { return FTemp.WriteFile(name, text); }

  TempDir FTemp;
  const std::string FDir = FTemp.Path();
};

const char* const kSample =
    "\xEF\xBB\xBF; operator note\r\n"
    "[OrvexServer]\r\n"
    "  PingPort =  9000  \r\n"
    "Empty=\r\n"
    "Hex=0x1F\r"
    "Neg=-12\n"
    "Word=true\n"
    "Big=2147483648\n"
    "Plus=+7\n"
    "Zero=0\n"
    "Spaced=a  b\n"
    "; a comment=not a key\n"
    "\n"
    "[server1]\n"
    "name=First\n";

TEST_F(IniFileTest, ReadsTypedValuesWithDefaults) {
  auto ini = OpenIniFile(Write("a.conf", kSample));
  struct Case {
    const char* section;
    const char* key;
    const char* str;  // ReadString with default "D"
    int integer;      // ReadInteger with default 5
  } cases[] = {
      {"OrvexServer", "PingPort", "9000", 9000},
      {"orvexserver", "pingport", "9000", 9000},  // names ignore case
      {"OrvexServer", "Empty", "", 5},            // present but empty: "" / default
      {"OrvexServer", "Missing", "D", 5},         // absent: default
      {"Nowhere", "PingPort", "D", 5},
      {"OrvexServer", "Hex", "0x1F", 31},
      {"OrvexServer", "Neg", "-12", -12},
      {"OrvexServer", "Word", "true", 5},  // not a number
      {"OrvexServer", "Big", "2147483648", 5},
      {"OrvexServer", "Plus", "+7", 7},
      {"OrvexServer", "Spaced", "a  b", 5},
      {"OrvexServer", "; a comment", "D", 5},
      {"Server1", "Name", "First", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(ini->ReadString(c.section, c.key, "D"), c.str);
    EXPECT_EQ(ini->ReadInteger(c.section, c.key, 5), c.integer);
  }
  EXPECT_TRUE(ini->ReadBool("OrvexServer", "Word", true));  // a word reads as the default
  EXPECT_FALSE(ini->ReadBool("OrvexServer", "Zero", true));
  EXPECT_TRUE(ini->ReadBool("OrvexServer", "Neg", false));
  EXPECT_TRUE(ini->ReadBool("OrvexServer", "Empty", true));

  EXPECT_TRUE(ini->ValueExists("OrvexServer", "Empty"));
  EXPECT_FALSE(ini->ValueExists("OrvexServer", "Missing"));
  EXPECT_TRUE(ini->SectionExists("SERVER1"));
  EXPECT_FALSE(ini->SectionExists("Server2"));
  EXPECT_EQ(ini->ReadSections(), (std::vector<std::string>{"OrvexServer", "server1"}));
  EXPECT_EQ(ini->ReadSection("server1"), (std::vector<std::string>{"name"}));
}

TEST_F(IniFileTest, MissingFileIsEmptyAndChangesStayInMemoryUntilUpdate) {
  std::string path = FDir + "/new.conf";
  auto ini = OpenIniFile(path);
  EXPECT_TRUE(ini->ReadSections().empty());
  ini->WriteString("Login", "Username", "bob");
  EXPECT_FALSE(fs::exists(path));
  ini->UpdateFile();
  EXPECT_EQ(TempDir::ReadFile(path), "[Login]\nUsername=bob\n");
}

TEST_F(IniFileTest, WriteEditDeleteAndRoundTrip) {
  std::string path = Write("a.conf", kSample);
  auto ini = OpenIniFile(path);
  ini->WriteInteger("orvexserver", "PINGPORT", 9666);  // replaces in place, keeps the first spelling
  ini->WriteBool("OrvexServer", "Flag", true);
  ini->WriteBool("Server2", "HidePings", false);
  ini->DeleteKey("OrvexServer", "Hex");
  ini->DeleteKey("OrvexServer", "NotThere");
  ini->EraseSection("SERVER1");
  ini->WriteString("Login", "Token", "line1\r\n[Evil]\nPassword=x");  // must stay one line
  ini->UpdateFile();

  // The file keeps its own form: the byte-order mark, each line's own line end, the blanks of a line
  // whose value changed, the comment and the blank line; new lines take its first line end (CR LF), a new
  // key goes after the section's last key.
  const std::string expected =
      "\xEF\xBB\xBF; operator note\r\n"
      "[OrvexServer]\r\n"
      "  PingPort =  9666\r\n"
      "Empty=\r\n"
      "Neg=-12\n"
      "Word=true\n"
      "Big=2147483648\n"
      "Plus=+7\n"
      "Zero=0\n"
      "Spaced=a  b\n"
      "Flag=1\r\n"
      "; a comment=not a key\n"
      "\n"
      "[Server2]\r\n"
      "HidePings=0\r\n"
      "\r\n"
      "[Login]\r\n"
      "Token=line1  [Evil] Password=x\r\n";
  EXPECT_EQ(TempDir::ReadFile(path), expected);

  // Reading the written file back gives the same content, and writing it again changes nothing.
  auto again = OpenIniFile(path);
  EXPECT_FALSE(again->SectionExists("Evil"));
  EXPECT_TRUE(again->ReadBool("Server2", "HidePings", true) == false);
  again->UpdateFile();
  EXPECT_EQ(TempDir::ReadFile(path), expected);
}

// A section header may carry a comment after it: it is read as that section, a rename keeps the comment,
// and the file parses whole. What follows "]" and is no comment keeps the line from being a header, as
// before.
TEST_F(IniFileTest, AHeaderWithACommentIsThatSection) {
  const std::string path =
      Write("h.conf", "[Server2] ; bravo\nName=Bravo\n[Server3]# charlie\nName=C\n[A] x]\n");
  auto ini = OpenIniFile(path);
  EXPECT_TRUE(ini->ParsesWhole());
  EXPECT_EQ(ini->ReadSections(), (std::vector<std::string>{"Server2", "Server3", "A] x"}));
  EXPECT_EQ(ini->ReadString("Server2", "Name", ""), "Bravo");
  EXPECT_EQ(ini->ReadString("Server3", "Name", ""), "C");
  ini->RenameSection("Server3", "Server4");
  ini->UpdateFile();
  EXPECT_EQ(TempDir::ReadFile(path), "[Server2] ; bravo\nName=Bravo\n[Server4]# charlie\nName=C\n[A] x]\n");
}

TEST_F(IniFileTest, UpdateFileReplacesAtomicallyWithMode0600) {
  std::string path = Write("a.conf", "[A]\nx=1\n");
  chmod(path.c_str(), 0644);
  std::ifstream oldReader(path, std::ios::binary);  // opened before the write-back

  auto ini = OpenIniFile(path);
  ini->WriteString("A", "x", "2");
  ini->UpdateFile();

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ostringstream old;
  old << oldReader.rdbuf();
  EXPECT_EQ(old.str(), "[A]\nx=1\n");  // the old file was replaced, not rewritten in place
  EXPECT_EQ(TempDir::ReadFile(path), "[A]\nx=2\n");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(FDir), fs::directory_iterator()), 1);
}

TEST_F(IniFileTest, UpdateFileThroughSymlinkReplacesTarget) {
  std::string target = Write("real.conf", "[A]\nx=1\n");
  std::string link = FDir + "/link.conf";
  fs::create_symlink(target, link);
  auto ini = OpenIniFile(link);
  ini->WriteString("A", "x", "3");
  ini->UpdateFile();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(TempDir::ReadFile(target), "[A]\nx=3\n");
}

TEST_F(IniFileTest, UpdateFileFailureThrows) {
  auto ini = OpenIniFile(FDir + "/no/such/folder/a.conf");
  ini->WriteString("A", "x", "1");
  EXPECT_THROW(ini->UpdateFile(), std::runtime_error);
}

// A file that exists but cannot be read (here a folder in its place, which no account can read as a
// file) is not taken for an empty one: the error is kept and a write-back refuses to replace it.
TEST_F(IniFileTest, UnreadableFileIsNeverWrittenBack) {
  const std::string path = FDir + "/orvexserver.conf";
  std::filesystem::create_directories(path + "/inside");
  TFrennIniFile ini(path);
  EXPECT_EQ(ini.LoadError(), EISDIR);
  EXPECT_FALSE(ini.SectionExists("OrvexServer"));
  ini.WriteString("OrvexServer", "NumServers", "0");
  EXPECT_THROW(ini.UpdateFile(), std::runtime_error);
  EXPECT_TRUE(std::filesystem::is_directory(path + "/inside"));
  EXPECT_EQ(TFrennIniFile(FDir + "/missing.conf").LoadError(), 0);  // a missing file is simply empty
}

TEST_F(IniFileTest, ReloadSeesAnotherWritersChange) {
  std::string path = Write("a.conf", "[A]\nx=1\n");
  auto mine = OpenIniFile(path);
  auto other = OpenIniFile(path);
  other->WriteString("A", "y", "2");
  other->UpdateFile();
  EXPECT_FALSE(mine->ValueExists("A", "y"));
  mine->Reload();
  EXPECT_EQ(mine->ReadString("A", "y", ""), "2");
}

TEST_F(IniFileTest, UpdateFileKeepsTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  std::string path = Write("a.conf", "[A]\nx=1\n");
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  auto ini = OpenIniFile(path);
  ini->WriteString("A", "x", "2");
  ini->UpdateFile();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Edit: under the lock file beside the file, from the file as it is, written only when the change asks.
TEST_F(IniFileTest, EditStartsFromTheFileAsItIsUnderItsLock) {
  const std::string path = Write("e.conf", "[A]\nx=1\n");
  auto ini = OpenIniFile(path);
  auto other = OpenIniFile(path);
  other->WriteString("B", "y", "2");
  other->UpdateFile();  // after ini read the file

  EXPECT_TRUE(ini->Edit([](TFrennIniFile& f) {
    f.WriteString("A", "z", "3");
    return true;
  }));
  EXPECT_EQ(TempDir::ReadFile(path), "[A]\nx=1\nz=3\n\n[B]\ny=2\n");
  EXPECT_EQ(ini->ReadString("B", "y", ""), "2");  // the object holds the file as written
  const std::string lock = TFrennFileLock::LockFileName(path);
  EXPECT_EQ(lock, path + ".lock");
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A change that declines writes nothing.
  other->Edit([](TFrennIniFile& f) {
    f.WriteString("B", "y", "4");
    return true;
  });
  EXPECT_FALSE(ini->Edit([](TFrennIniFile& f) {
    f.WriteString("A", "x", "9");
    return false;
  }));
  EXPECT_EQ(TempDir::ReadFile(path), "[A]\nx=1\nz=3\n\n[B]\ny=4\n");

  // Through a symbolic link, the lock is the target's.
  const std::string link = FDir + "/link.conf";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(TFrennFileLock::LockFileName(link), path + ".lock");
}

// While another writer holds the lock, Edit waits the time it was given and then fails with the reason,
// having neither called the change nor written. A link planted at the lock's place is never followed.
TEST_F(IniFileTest, EditFailsWhenTheLockIsNotTaken) {
  const std::string path = Write("h.conf", "[A]\nx=1\n");
  auto ini = OpenIniFile(path);
  bool called = false;
  auto change = [&called](TFrennIniFile& f) {
    called = true;
    f.WriteString("A", "x", "2");
    return true;
  };
  {
    TFrennFileLock writer(path);
    try {
      ini->Edit(change, 50);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot lock the file \"" + path +
                                           "\" for writing: another writer held its lock (\"" + path +
                                           ".lock\") for more than 50 ms.");
    }
  }
  EXPECT_FALSE(called);
  EXPECT_EQ(TempDir::ReadFile(path), "[A]\nx=1\n");
  EXPECT_TRUE(ini->Edit(change, 50));
  EXPECT_EQ(TempDir::ReadFile(path), "[A]\nx=2\n");

  const std::string planted = Write("p.conf", "[A]\nx=1\n");
  const std::string victim = Write("victim", "keep");
  ASSERT_EQ(::symlink(victim.c_str(), (planted + ".lock").c_str()), 0);
  called = false;
  EXPECT_THROW(OpenIniFile(planted)->Edit(change, 50), std::runtime_error);
  EXPECT_FALSE(called);
  EXPECT_EQ(TempDir::ReadFile(victim), "keep");
  EXPECT_EQ(TempDir::ReadFile(planted), "[A]\nx=1\n");
  // Nor does a fifo there hold the writer up.
  const std::string fifoed = Write("f.conf", "[A]\nx=1\n");
  ASSERT_EQ(::mkfifo((fifoed + ".lock").c_str(), 0600), 0);
  EXPECT_THROW(OpenIniFile(fifoed)->Edit(change, 50), std::runtime_error);
  EXPECT_FALSE(called);
}

// A write never drops what the writer did not mean to change. A file that lost sections the writer had read
// (an editor half way through saving it in place, or another writer's delete), or that no longer parses
// whole, is not written, and the writer keeps its own copy, so a second try is refused too until it reads
// the file again. A file that never parsed whole (a last line without its line end) still takes writes.
TEST_F(IniFileTest, EditRefusesAFileThatLostSectionsOrNoLongerParsesWhole) {
  const std::string whole = "; kept\n[Main]\nLog=1\n\n[Server1]\nName=One\n\n[Server2]\nName=Two\n";
  struct Case {
    const char* what;
    std::string meanwhile;  // the file when the writer writes
    bool refused;
  };
  const std::vector<Case> cases = {
      {"cut after a line", "; kept\n[Main]\nLog=1\n\n[Server1]\nName=One\n", true},
      {"cut in a key", "; kept\n[Main]\nLog=1\n\n[Server1]\nName=One\n\n[Server2]\nNa", true},
      {"cut in a header", "; kept\n[Main]\nLog=1\n\n[Server1]\nName=One\n\n[Serv", true},
      {"cut in a value", "; kept\n[Main]\nLog=1\n\n[Server1]\nName=One\n\n[Server2]\nName=T", true},
      {"emptied", "", true},
      {"a section deleted by another writer", "[Main]\nLog=1\n\n[Server1]\nName=Two\n", true},
      {"a line that is no item", whole + "garbage\n", true},
      {"a key deleted by another writer, or cut at a line end inside a section",
       "[main]\nLog=2\n[Server1]\n[Server2]\nName=Two\nID=x\n", true},
      {"keys changed and added, sections added",
       "[main]\nLog=2\n[Server1]\nName=1\n[Server2]\nName=Two\nID=x\n[Server3]\nName=Three\n", false},
      {"a comment and a blank line end it", whole + "\n# note\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Write("w.conf", whole);
    auto ini = OpenIniFile(path);
    ASSERT_TRUE(ini->ParsesWhole());
    Write("w.conf", c.meanwhile);
    int calls = 0;
    const auto change = [&calls](TFrennIniFile& f) {
      ++calls;
      f.WriteString("Main", "Level", "3");
      return true;
    };
    if (!c.refused) {
      EXPECT_TRUE(ini->Edit(change));
      EXPECT_EQ(ini->ReadString("Main", "Level", ""), "3");
      EXPECT_EQ(OpenIniFile(path)->ReadString("Server2", "Name", ""), "Two");
      continue;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        ini->Edit(change);
        ADD_FAILURE() << "written";
      } catch (const orvex::TIniFileChanged& e) {
        EXPECT_EQ(std::string(e.what()).rfind("The file \"" + path + "\" changed since it was read: it ", 0), 0u)
            << e.what();
      }
      EXPECT_EQ(calls, 0);
      EXPECT_EQ(TempDir::ReadFile(path), c.meanwhile);
      EXPECT_EQ(ini->ReadString("Server2", "Name", ""), "Two");  // its own copy, for the next try
    }
    // Read again, the file is what the writer knows: its write goes on from there.
    ini->Reload();
    EXPECT_TRUE(ini->Edit(change));
    EXPECT_EQ(calls, 1);
  }

  // The message names what was lost.
  const std::string path = Write("n.conf", whole);
  auto ini = OpenIniFile(path);
  Write("n.conf", "; kept\n[Main]\nLog=1\n");
  try {
    ini->Edit([](TFrennIniFile&) { return true; });
    ADD_FAILURE() << "written";
  } catch (const orvex::TIniFileChanged& e) {
    EXPECT_EQ(std::string(e.what()),
              "The file \"" + path +
                  "\" changed since it was read: it no longer holds [Server1], [Server2], which were there when it "
                  "was read. Another program may be writing it, or has deleted sections; nothing was written. Read "
                  "it again once it is complete.");
  }

  // A file that did not parse whole when it was read (no line end after its last line, as a hand-made one
  // may lack) is written, in its own form.
  const std::string hand = Write("hand.conf", "[Main]\nLog=1");
  auto handIni = OpenIniFile(hand);
  EXPECT_FALSE(handIni->ParsesWhole());
  EXPECT_TRUE(handIni->Edit([](TFrennIniFile& f) {
    f.WriteString("Main", "Log", "2");
    return true;
  }));
  EXPECT_EQ(TempDir::ReadFile(hand), "[Main]\nLog=2");
}

}  // namespace
