// Every path to the configuration file goes through one door (host/confdoor.h, host/confstore.h): each
// opener is tried against each state the path may be in. None answers a success the file does not hold,
// none makes a file, none blocks on something that is not a file, and every refusal leaves the path as it
// was (no temporary file beside it) and says why.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/FrennData.h"
#include "foundation/FrennIniFile.h"
#include "host/confdoor.h"
#include "host/confstore.h"
#include "host/confwriter.h"
#include "manager/managerconfwriter.h"
#include "support/TempDir.h"

namespace orvex {
namespace {

using orvex::testing::TempDir;
namespace fs = std::filesystem;

const char* const kDoorBase =
    "[OrvexServer]\n"
    "NumServers=2\n"
    "LocalPassword=secret\n"
    "\n"
    "[Server1]\n"
    "ID=reg-1\n"
    "Name=Alpha\n"
    "TCPPort=1001\n"
    "RelayPort=2001\n"
    "\n"
    "[Server2]\n"
    "ID=reg-2\n"
    "Name=Bravo\n"
    "TCPPort=1002\n"
    "RelayPort=2002\n";

// What an opener did: whether it answered success, why not, and (for a write) whether the file holds it.
struct DoorOutcome {
  bool ok = false;
  std::string told;                                 // the reason the operator is given
  std::function<bool(const TFrennIniFile&)> holds;  // for a write: the file holds the change
};

enum class DoorState {
  dsRegular,
  dsLinkToFile,
  dsLinkToNothing,
  dsMissing,
  dsFolder,
  dsPipe,
  dsEmpty,
  dsCutCompletedAfter3s,
  dsCutLeft,
  dsDeletedDuringWait,
  dsSizeLimit,
};

struct DoorStateCase {
  const char* name;
  DoorState state;
  const char* told;  // what a refusal says ("" when every opener succeeds)
};

const DoorStateCase kDoorStates[] = {
    {"regular file", DoorState::dsRegular, ""},
    {"link to a file", DoorState::dsLinkToFile, ""},
    {"link to nothing", DoorState::dsLinkToNothing, "No such file or directory"},
    {"missing", DoorState::dsMissing, "No such file or directory"},
    {"folder", DoorState::dsFolder, "Is a directory"},
    {"named pipe", DoorState::dsPipe, "named pipe"},
    {"empty", DoorState::dsEmpty, "is empty"},
    {"save under way, completed after 3 s", DoorState::dsCutCompletedAfter3s, ""},
    {"save under way, left cut in a line", DoorState::dsCutLeft, "cut short in a line"},
    {"deleted during the wait", DoorState::dsDeletedDuringWait, "No such file or directory"},
    {"size limit below the new size", DoorState::dsSizeLimit, "File too large"},
};

class ConfDoorTest : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGXFSZ, SIG_IGN); }  // as the program does at its start

  // A clock whose waits pass at once; `at` runs what happens to the file at a time into the wait.
  TConfClock Clock() {
    TConfClock clock;
    clock.nowMs = [this] { return FNowMs; };
    clock.sleepMs = [this](int ms) {
      FNowMs += ms;
      if (FAt) FAt(FNowMs);
    };
    return clock;
  }

  // Puts the path into the state (the opener has read the whole base file already).
  void Enter(DoorState state) {
    const std::string cutAtLineEnd =
        std::string(kDoorBase).substr(0, std::string(kDoorBase).find("[Server2]"));
    const std::string cutInALine =
        std::string(kDoorBase).substr(0, std::string(kDoorBase).find("Name=Bravo") + 7);
    switch (state) {
      case DoorState::dsRegular:
      case DoorState::dsLinkToFile:
        break;
      case DoorState::dsLinkToNothing:
        fs::remove(FPath);
        ASSERT_EQ(::symlink("gone.conf", FPath.c_str()), 0);
        break;
      case DoorState::dsMissing:
        fs::remove(FPath);
        break;
      case DoorState::dsFolder:
        fs::remove(FPath);
        ASSERT_EQ(::mkdir(FPath.c_str(), 0700), 0);
        break;
      case DoorState::dsPipe:
        fs::remove(FPath);
        ASSERT_EQ(::mkfifo(FPath.c_str(), 0600), 0);
        break;
      case DoorState::dsEmpty:
        FTemp.WriteFile("orvexserver.conf", "");
        break;
      case DoorState::dsCutCompletedAfter3s:
        FTemp.WriteFile("orvexserver.conf", cutAtLineEnd);
        FAt = [this](int64_t ms) {
          if (ms == 3000) FTemp.WriteFile("orvexserver.conf", kDoorBase);
        };
        break;
      case DoorState::dsCutLeft:
        FTemp.WriteFile("orvexserver.conf", cutInALine);
        break;
      case DoorState::dsDeletedDuringWait:
        FTemp.WriteFile("orvexserver.conf", cutAtLineEnd);
        FAt = [this](int64_t ms) {
          if (ms == 1000) fs::remove(FPath);
        };
        break;
      case DoorState::dsSizeLimit: {
        struct rlimit limit {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
        FOldLimit = limit;
        limit.rlim_cur = std::string(kDoorBase).size() + 2;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        FLimited = true;
        break;
      }
    }
  }
  void Leave() {
    if (FLimited) ::setrlimit(RLIMIT_FSIZE, &FOldLimit);
    FLimited = false;
    FAt = nullptr;
  }

  // The path as a refusal must leave it: as it stands, or gone when it goes during the wait.
  std::string Before(DoorState state) const {
    return state == DoorState::dsDeletedDuringWait ? "<missing>" : PathState();
  }
  // What the path is: the text of a regular file (through a link), or what else stands there.
  std::string PathState() const {
    struct stat st {};
    if (::lstat(FPath.c_str(), &st) != 0) return "<missing>";
    std::string kind;
    if (S_ISLNK(st.st_mode)) {
      kind = "<link>";
      if (::stat(FPath.c_str(), &st) != 0) return kind + "<to nothing>";
    }
    if (S_ISDIR(st.st_mode)) return kind + "<folder>";
    if (S_ISFIFO(st.st_mode)) return kind + "<pipe>";
    return kind + TempDir::ReadFile(FPath);
  }
  // Temporary copies left in the file's folder or its link's.
  int Leftovers() const {
    int n = 0;
    for (const std::string& folder : {FTemp.Path(), FTemp / "real"}) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++n;
    }
    return n;
  }

  TempDir FTemp;
  const std::string FPath = FTemp / "orvexserver.conf";
  int64_t FNowMs = 0;
  std::function<void(int64_t)> FAt;
  struct rlimit FOldLimit {};
  bool FLimited = false;
};

TConfKey DoorKey(const std::string& id, const std::string& key, std::optional<std::string> seen,
                 std::optional<std::string> wanted) {
  TServerSectionMark mark;
  mark.id = id;
  return TConfKey{TConfSection::Server(mark), key, std::move(seen), std::move(wanted)};
}

TEST_F(ConfDoorTest, EveryOpenerAgainstEveryStateOfThePath) {
  struct Opener {
    const char* name;
    bool grows;  // the write makes the file longer (a size limit refuses it)
    bool reads;  // a reload: no write
    std::function<DoorOutcome(ConfDoorTest&, TConfStore*)> run;  // with a store that read the file
  };
  const auto update = TConfChange{"admin update",
                                  TConfChangeKind::ckKeys,
                                  {DoorKey("reg-1", "Name", "Alpha", "Alpha Centauri")},
                                  {},
                                  "",
                                  ""};
  TConfChange add{"add", TConfChangeKind::ckAddServer, {DoorKey("", "Name", std::nullopt, "Charlie")}, {}, "",
                  ""};
  TConfChange del{"delete", TConfChangeKind::ckDeleteServer, {}, {}, "", ""};
  del.server.id = "reg-2";
  const auto written = [](const TConfWriteResult& r, std::function<bool(const TFrennIniFile&)> holds) {
    DoorOutcome o;
    o.ok = r.status == TConfWriteStatus::wsWritten && !r.changes.empty() &&
           r.changes[0].status == TConfChangeStatus::crApplied;
    o.told = r.reason;
    o.holds = std::move(holds);
    return o;
  };
  const auto hasName = [](const char* section, const char* name) {
    return [=](const TFrennIniFile& ini) { return ini.ReadString(section, "Name", "") == name; };
  };
  const Opener openers[] = {
      {"Reload All", false, true,
       [](ConfDoorTest&, TConfStore* store) {
         std::string text;
         const TConfWriteResult r = store->ReadForLoad(text);
         DoorOutcome o;
         o.ok = r.status == TConfWriteStatus::wsUnchanged && text == kDoorBase;
         o.told = r.reason;
         return o;
       }},
      {"admin update", true, false,
       [&](ConfDoorTest&, TConfStore* store) {
         return written(store->Write({update}), hasName("Server1", "Alpha Centauri"));
       }},
      {"add", true, false,
       [&](ConfDoorTest&, TConfStore* store) {
         return written(store->Write({add}), hasName("Server3", "Charlie"));
       }},
      {"delete", false, false,
       [&](ConfDoorTest&, TConfStore* store) {
         return written(store->Write({del}), [](const TFrennIniFile& ini) {
           return ini.ReadString("OrvexServer", "NumServers", "") == "1" && !ini.SectionExists("Server2");
         });
       }},
  };

  for (const DoorStateCase& state : kDoorStates) {
    for (const Opener& opener : openers) {
      SCOPED_TRACE(std::string(opener.name) + " on " + state.name);
      // The path, and a store that read it whole before the state came.
      std::error_code ec;
      fs::remove_all(FPath, ec);
      fs::remove_all(FTemp / "real", ec);
      if (state.state == DoorState::dsLinkToFile) {
        FTemp.WriteFile("real/target.conf", kDoorBase);
        ASSERT_EQ(::symlink((FTemp / "real/target.conf").c_str(), FPath.c_str()), 0);
      } else {
        FTemp.WriteFile("orvexserver.conf", kDoorBase);
      }
      TConfStore store(FPath);
      store.ReadAsKnown();
      FNowMs = 0;
      store.SetClock(Clock());
      Enter(state.state);
      const std::string before = Before(state.state);
      const DoorOutcome outcome = opener.run(*this, &store);
      Leave();
      const bool refused = *state.told != '\0' && !(state.state == DoorState::dsSizeLimit && !opener.grows);
      EXPECT_EQ(outcome.ok, !refused) << outcome.told;
      EXPECT_EQ(Leftovers(), 0);
      if (refused) {
        EXPECT_NE(outcome.told.find(state.told), std::string::npos) << outcome.told;
        EXPECT_EQ(PathState(), before) << "a refusal leaves the path as it was";
        continue;
      }
      if (opener.reads) continue;
      // The write is in the file, through the link where there is one, and the link stays a link.
      ASSERT_TRUE(outcome.holds);
      EXPECT_TRUE(outcome.holds(TFrennIniFile(FPath))) << PathState();
      if (state.state == DoorState::dsLinkToFile) {
        EXPECT_TRUE(fs::is_symlink(FPath));
        EXPECT_EQ(TempDir::ReadFile(FTemp / "real/target.conf"), TempDir::ReadFile(FPath));
      }
    }
  }
}

// The daemon's kept changes and the Server Manager's direct writes go through the same store: a refusal
// is kept (the daemon) or told (the Manager), the path stays as it was, and nothing is made.
TEST_F(ConfDoorTest, KeptChangesAndTheManagersWritesAreJudgedAlike) {
  for (const DoorStateCase& state : kDoorStates) {
    SCOPED_TRACE(state.name);
    std::error_code ec;
    fs::remove_all(FPath, ec);
    fs::remove_all(FTemp / "real", ec);
    if (state.state == DoorState::dsLinkToFile) {
      FTemp.WriteFile("real/target.conf", kDoorBase);
      ASSERT_EQ(::symlink((FTemp / "real/target.conf").c_str(), FPath.c_str()), 0);
    } else {
      FTemp.WriteFile("orvexserver.conf", kDoorBase);
    }
    const bool refused = *state.told != '\0';

    // A kept change of the daemon, tried again.
    std::recursive_mutex operations;
    std::recursive_mutex host;
    std::vector<std::string> lines;
    TConfWriter writer(FPath, "", operations, host, [&](const std::string& line) { lines.push_back(line); });
    writer.Store().ReadAsKnown();
    FNowMs = 0;
    writer.Store().SetClock(Clock());
    Enter(state.state);
    const std::string before = Before(state.state);
    {
      // Tried once, kept with the reason when refused (then tried again by the retry).
      std::lock_guard lock(host);
      writer.LoadChanges(nullptr,
                         {{TConfChange{"the registration ID",
                                       TConfChangeKind::ckKeys,
                                       {DoorKey("reg-1", "Host", std::nullopt, "host.example.net")},
                                       {},
                                       "",
                                       ""},
                           {},
                           false,
                           {}}},
                         TConfWriter::kRetryWaitMs, true);
      EXPECT_EQ(writer.HasKept(), refused);
    }
    writer.StopRetry();
    Leave();
    if (refused) {
      EXPECT_EQ(PathState(), before);
      bool said = false;
      for (const std::string& line : lines) said = said || line.find(state.told) != std::string::npos;
      EXPECT_TRUE(said) << "the log says why the kept change waits";
    } else {
      EXPECT_EQ(TFrennIniFile(FPath).ReadString("Server1", "Host", ""), "host.example.net");
      EXPECT_TRUE(state.state != DoorState::dsLinkToFile || fs::is_symlink(FPath));
    }
    EXPECT_EQ(Leftovers(), 0);

    // The Manager's save of a setting and its wizard's add.
    fs::remove_all(FPath, ec);
    fs::remove_all(FTemp / "real", ec);
    if (state.state == DoorState::dsLinkToFile) {
      FTemp.WriteFile("real/target.conf", kDoorBase);
      ASSERT_EQ(::symlink((FTemp / "real/target.conf").c_str(), FPath.c_str()), 0);
    } else {
      FTemp.WriteFile("orvexserver.conf", kDoorBase);
    }
    TManagerConfWriter manager(FPath);
    FNowMs = 0;
    manager.SetClock(Clock());
    std::unique_ptr<TFrennData> log = manager.GetLogSettings();
    Enter(state.state);
    const std::string managerBefore = Before(state.state);
    log->SetIntValue("LogLevel", 3);
    const bool saved = manager.UpdateLogSettings(*log);
    const std::string savedWhy = manager.WriteError();
    Leave();
    EXPECT_EQ(saved, !refused) << savedWhy;
    if (refused) {
      EXPECT_NE(savedWhy.find(state.told), std::string::npos) << savedWhy;
      EXPECT_EQ(PathState(), managerBefore);
    } else {
      EXPECT_EQ(TFrennIniFile(FPath).ReadString("OrvexServer", "LogLevel", ""), "3");
    }
    EXPECT_EQ(Leftovers(), 0);
    if (refused) {
      manager.GetServerIDs();
      FNowMs = 0;
      Enter(state.state);
      auto server = std::make_unique<TFrennData>();
      server->SetStringValue("Name", "Charlie");
      server->SetIntValue("TCPPort", 1003);
      server->SetIntValue("RelayPort", 2003);
      const std::string addBefore = Before(state.state);
      EXPECT_FALSE(manager.AddServerToFile(*server));
      Leave();
      EXPECT_EQ(PathState(), addBefore);
      EXPECT_EQ(Leftovers(), 0);
    }
  }
}

// The door itself: it judges what it opened, never blocks, and names the file a write replaces.
TEST_F(ConfDoorTest, TheDoorJudgesWhatItOpened) {
  FTemp.WriteFile("real/target.conf", "[A]\nx=1\n");
  ASSERT_EQ(::symlink((FTemp / "real/target.conf").c_str(), FPath.c_str()), 0);
  TConfFileText read = OpenConfFile(FPath);
  EXPECT_EQ(read.kind, TConfFileKind::fkText);
  EXPECT_EQ(read.text, "[A]\nx=1\n");
  EXPECT_EQ(fs::canonical(read.target), fs::canonical(FTemp / "real/target.conf"));
  fs::remove(FPath);
  ASSERT_EQ(::mkfifo(FPath.c_str(), 0600), 0);
  read = OpenConfFile(FPath);  // returns at once: nobody writes the pipe
  EXPECT_EQ(read.kind, TConfFileKind::fkNotAFile);
  EXPECT_EQ(read.reason, "it is a named pipe, not a file");
  fs::remove(FPath);
  FTemp.WriteFile("orvexserver.conf", " \n\n");
  read = OpenConfFile(FPath);
  EXPECT_TRUE(read.Empty());
  EXPECT_EQ(read.target, FPath);

  // A first start runs on the default only in a folder that holds no configuration: a link to nothing is
  // the operator's file gone, and the sample's servers never run in its place.
  const std::string defaults = FTemp.WriteFile("orvexserver_default.conf", "[Server1]\nName=Sample\n");
  fs::remove(FPath);
  EXPECT_EQ(TConfStore(FPath, defaults).ReadCopy()->ReadString("Server1", "Name", ""), "Sample");
  ASSERT_EQ(::symlink("gone.conf", FPath.c_str()), 0);
  std::string why;
  EXPECT_EQ(TConfStore(FPath, defaults).ReadCopy(&why)->GetText(), "");
  EXPECT_EQ(why, "");  // missing: the write that follows says so
}

}  // namespace
}  // namespace orvex
