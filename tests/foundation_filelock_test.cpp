// The lock file beside the configuration, as the service meets what operators and other accounts leave
// there: another account's lock file, held or not, a lock file remade by root under umask 077 while the
// service runs, and a symbolic link or other non-file at its place. The service is played by this process
// under the account "nobody" (seteuid) when the tests run as root; another account's lock file is then
// root's with mode 0600, held by flock(1) run as root or by another open file description. Otherwise the
// service is the test's own account and "another account's" lock file is its own of mode 0000, which it
// cannot open either.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FrennFileLock.h"
#include "support/RunProcess.h"
#include "support/TempDir.h"

namespace orvex {
namespace filelocktest {

using orvex::testing::TChildProcess;
using orvex::testing::TempDir;
using orvex::testing::TRunOptions;
using orvex::testing::WaitUntil;
namespace fs = std::filesystem;

// Whether some process holds flock on the file at path (this test's own probe of the lock: it takes the
// lock for an instant when it is free).
bool HeldNow(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

struct stat LStat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_ino = 0;
  return st;
}

// An operator's edit under flock(1), run as this test's account under umask 077: "rm -f" the lock file
// first when `remake`, then flock(1) makes or opens it and holds it until Release, then appends "edited"
// to `marker` (when given) before it lets go.
class FlockEdit {
 public:
  bool Start(const std::string& lockFile, bool remake, const std::string& marker = "/dev/null") {
    TRunOptions options;
    options.closeStdin = false;
    const std::string script = std::string("umask 077; ") + (remake ? "rm -f \"$1\"; " : "") +
                               "exec flock \"$1\" sh -c 'cat; echo edited >> \"$0\"' \"$2\"";
    return FChild.Start({"/bin/sh", "-c", script, "sh", lockFile, marker}, options) &&
           WaitUntil([&] { return HeldNow(lockFile); }, 10000);
  }
  void Release() {
    FChild.CloseStdin();
    FChild.Wait(10000);
  }

 private:
  TChildProcess FChild;
};

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("nobody");
      if (pw == nullptr) GTEST_SKIP() << "no unprivileged account to play the service";
      FUid = pw->pw_uid;
      FGid = pw->pw_gid;
    } else {
      FUid = ::geteuid();
      FGid = ::getegid();
    }
    ASSERT_EQ(::chmod(FTemp.Path().c_str(), 0755), 0);
    UseFolder("conf");
  }

  // The configuration lives in temp/<folder>, the service's, with the file of mode 0640.
  void UseFolder(const std::string& folder) {
    FDir = FTemp / folder;
    fs::create_directories(FDir);
    GiveToService(FDir);
    FConf = FTemp.WriteFile(folder + "/orvexserver.conf", "[A]\nx=1\n");
    GiveToService(FConf);
    ASSERT_EQ(::chmod(FConf.c_str(), 0640), 0);
    FLock = FConf + ".lock";
  }
  void GiveToService(const std::string& path) const {
    if (::geteuid() == 0) {
      ASSERT_EQ(::lchown(path.c_str(), FUid, FGid), 0);
    }
  }
  // Makes the lock file another account's that the service cannot open (see the top of the file).
  void MakeForeign(const std::string& path) const {
    FTemp.WriteFile(fs::relative(path, FTemp.Path()).string(), "");
    ASSERT_EQ(::chmod(path.c_str(), ::geteuid() == 0 ? 0600 : 0000), 0);
  }
  // The account, mode and command a message about another account's lock file names.
  std::string Whose() const {
    return ::geteuid() == 0 ? "(uid 0, mode 0600)" : "(uid " + std::to_string(::geteuid()) + ", mode 0000)";
  }
  std::string OwnCommand(const std::string& lockFile) const {
    if (::geteuid() != 0) return "rm -f -- '" + lockFile + "' (while no edit holds it)";
    return "chown -h -- " + std::to_string(FUid) + ":" + std::to_string(FGid) + " '" + lockFile + "'";
  }
  // The files in the folder, lock files left half made included.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(FDir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Runs the code under test as the service's account while it lives.
  class AsService {
   public:
    explicit AsService(FileLockTest& test) : FTest(test) {
      if (::geteuid() != 0) return;
      FOk = ::setegid(test.FGid) == 0 && ::seteuid(test.FUid) == 0;
      test.FSwitched = true;
    }
    ~AsService() {
      if (!FTest.FSwitched) return;
      const int a = ::seteuid(0);
      const int b = ::setegid(0);
      (void)a;
      (void)b;
      FTest.FSwitched = false;
    }
    bool Ok() const { return FOk; }

   private:
    FileLockTest& FTest;
    bool FOk = true;
  };

  // Prepare, and a lock taken with the given wait, as the service: the lock's error text, or "" when it
  // was taken (its Note then in `note`, whileHeld called while it is held, and released again).
  std::string PrepareAsService() {
    AsService as(*this);
    EXPECT_TRUE(as.Ok());
    return TFrennFileLock::Prepare(FConf);
  }
  std::string LockAsService(int waitMs, std::string* note = nullptr,
                            const std::function<void()>& whileHeld = {}) {
    AsService as(*this);
    EXPECT_TRUE(as.Ok());
    try {
      TFrennFileLock lock(FConf, waitMs);
      if (note) *note = lock.Note();
      if (whileHeld) whileHeld();
      EXPECT_TRUE(HeldNow(FLock) || ::geteuid() != 0);
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }

  TempDir FTemp;
  std::string FDir;
  std::string FConf;
  std::string FLock;
  uid_t FUid = 0;
  gid_t FGid = 0;
  bool FSwitched = false;
};

// Another account's lock file is never replaced while a process holds it, by flock(1) in another process
// or through another open file description of the service's own process: the start says so and what to
// run, a write fails with the same words once its wait is over, and the file stays the holder's. A write
// waiting while the holder lets go replaces it and goes on under its own lock; at a start with nobody
// holding it, it is replaced at once. Nothing half made is left in the folder.
TEST_F(FileLockTest, AnotherAccountsLockFileIsReplacedOnlyWhileNoProcessHoldsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold a lock file the service cannot open";
  for (const bool otherProcess : {true, false}) {
    SCOPED_TRACE(otherProcess ? "held by flock(1)" : "held through another open file description");
    fs::remove(FLock);
    MakeForeign(FLock);
    const ino_t foreign = LStat(FLock).st_ino;
    FlockEdit edit;
    int held = -1;
    if (otherProcess) {
      ASSERT_TRUE(edit.Start(FLock, false));
    } else {
      held = ::open(FLock.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(held, 0);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }

    const std::string kept = "lock file \"" + FLock + "\"%s is another account's " + Whose() +
                             " and cannot be opened by this account (Permission denied), and a process holds "
                             "it (an edit under flock?), so it was not replaced: every write of the "
                             "configuration fails while it is held, and the first write after it is freed "
                             "replaces it. To let this account use it at once, as root: " +
                             OwnCommand(FLock);
    const auto at = kept.find("%s");
    EXPECT_EQ(PrepareAsService(),
              "[ERROR] The " + std::string(kept).replace(at, 2, " of the configuration file"));
    EXPECT_EQ(LockAsService(150), "Cannot lock the file \"" + FConf + "\" for writing: its " +
                                      std::string(kept).replace(at, 2, ""));
    EXPECT_EQ(LStat(FLock).st_ino, foreign);
    EXPECT_TRUE(HeldNow(FLock));
    EXPECT_EQ(Names(), (std::vector<std::string>{"orvexserver.conf", "orvexserver.conf.lock"}));

    // The holder lets go while a write waits: the write replaces the file and holds the new one.
    std::thread letGo([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (otherProcess)
        edit.Release();
      else
        ::close(held);
    });
    std::string note;
    EXPECT_EQ(LockAsService(10000, &note), "");
    letGo.join();
    EXPECT_EQ(note,
              "The lock file \"" + FLock + "\" of the configuration file was another account's " + Whose() +
                  " and could not be opened by this account (Permission denied); no process held it: it "
                  "was replaced by one that this account can open.");
    const struct stat now = LStat(FLock);
    EXPECT_NE(now.st_ino, foreign);
    EXPECT_TRUE(S_ISREG(now.st_mode));
    EXPECT_EQ(now.st_uid, FUid);
    EXPECT_EQ(now.st_mode & 0777, 0640u);
    EXPECT_FALSE(HeldNow(FLock));
    EXPECT_EQ(Names(), (std::vector<std::string>{"orvexserver.conf", "orvexserver.conf.lock"}));

    // Free at the start: replaced there.
    fs::remove(FLock);
    MakeForeign(FLock);
    EXPECT_EQ(PrepareAsService(),
              "WARNING: The lock file \"" + FLock + "\" of the configuration file was another account's " +
                  Whose() +
                  " and could not be opened by this account (Permission denied); no process "
                  "held it: it was replaced by one that this account can open.");
    EXPECT_EQ(LStat(FLock).st_uid, FUid);
    EXPECT_EQ(LockAsService(150), "");
    EXPECT_EQ(Names(), (std::vector<std::string>{"orvexserver.conf", "orvexserver.conf.lock"}));
  }
}

// The hand-edit recipe while the service runs: root deletes the lock file and edits under
// `flock orvexserver.conf.lock sed -i ...` with umask 077, which leaves a lock file of root's with mode
// 0600. The next write replaces it (no restart), and one made while it is held waits for the edit and
// replaces it only after the edit let go.
TEST_F(FileLockTest, ALockFileRemadeByRootUnderUmask077IsReplacedAtTheNextWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play root's edit beside another account";
  EXPECT_EQ(PrepareAsService(), "");
  EXPECT_EQ(LStat(FLock).st_uid, FUid);

  const orvex::testing::TProcessResult sed = orvex::testing::RunProcess(
      {"/bin/sh", "-c", "umask 077; rm -f \"$1\"; flock \"$1\" sed -i s/x=1/x=2/ \"$2\"", "sh", FLock, FConf},
      {}, 10000);
  ASSERT_EQ(sed.exitCode, 0) << sed.err;
  EXPECT_EQ(TempDir::ReadFile(FConf), "[A]\nx=2\n");
  EXPECT_EQ(LStat(FLock).st_uid, 0u);
  EXPECT_EQ(LStat(FLock).st_mode & 0777, 0600u);
  std::string note;
  EXPECT_EQ(LockAsService(TFrennFileLock::kDefaultWaitMs, &note), "");
  EXPECT_NE(note.find("it was replaced by one that this account can open."), std::string::npos) << note;
  EXPECT_EQ(LStat(FLock).st_uid, FUid);
  EXPECT_EQ(LockAsService(150, &note), "");
  EXPECT_EQ(note, "");  // the service's own from now on

  // Remade and held while a write comes: the write gets in only after the edit is done.
  const std::string marker = FTemp.WriteFile("edit", "");
  ASSERT_EQ(::chmod(marker.c_str(), 0644), 0);  // the service reads it
  FlockEdit edit;
  ASSERT_TRUE(edit.Start(FLock, true, marker));
  EXPECT_EQ(LStat(FLock).st_uid, 0u);
  std::thread letGo([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    edit.Release();
  });
  std::string edited;
  EXPECT_EQ(LockAsService(10000, &note, [&] { edited = TempDir::ReadFile(marker); }), "");
  letGo.join();
  EXPECT_EQ(edited, "edited\n");  // the edit was over when the write held its lock
  EXPECT_NE(note.find("it was replaced"), std::string::npos) << note;
  EXPECT_EQ(LStat(FLock).st_uid, FUid);
}

// A symbolic link or anything else that is not a plain file at the lock file's place is never followed nor
// replaced: the start and every write say what it is and that it must be removed, with a command that
// removes only it. Run by root, the command leaves the link's target as it was, and the next write makes
// the service's own lock file.
TEST_F(FileLockTest, WhatIsNotAPlainFileIsRemovedOnlyByTheAdvice) {
  const std::string victim = FTemp.WriteFile("victim", "keep");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  fs::create_directories(FTemp / "victim.d");
  const auto link = [this](const std::string& to) {
    return [this, to] { return ::symlink(to.c_str(), FLock.c_str()); };
  };
  const auto fifo = [this] { return ::mkfifo(FLock.c_str(), 0600); };
  const auto folder = [this] { return ::mkdir(FLock.c_str(), 0700); };
  struct Case {
    const char* name;
    std::function<int()> make;  // 0 when made
    const char* kind;
    const char* command;
    bool rootOnly;  // root's, which the service cannot open
  };
  const std::vector<Case> cases = {
      {"a link to a file", link(victim), "a symbolic link", "rm", false},
      {"a dangling link", link(FTemp / "none"), "a symbolic link", "rm", false},
      {"a link to a folder", link(FTemp / "victim.d"), "a symbolic link", "rm", false},
      {"a fifo", fifo, "a fifo", "rm", false},
      {"an empty folder", folder, "a folder", "rmdir", false},
      {"root's fifo", fifo, "a fifo this account cannot open (Permission denied)", "rm", true},
      {"root's folder", folder, "a folder this account cannot open (Permission denied)", "rmdir", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rootOnly && ::geteuid() != 0) continue;
    fs::remove(FLock);
    ASSERT_EQ(c.make(), 0);
    if (!c.rootOnly) GiveToService(FLock);

    const std::string command = std::string(c.command) + " -- '" + FLock + "'";
    const std::string found = "lock file \"" + FLock + "\"";
    const std::string tail =
        ": every write of the configuration fails until it is removed. As root: " + command;
    EXPECT_EQ(PrepareAsService(), "[ERROR] The " + found + " of the configuration file is " + c.kind + tail);
    EXPECT_EQ(LockAsService(100),
              "Cannot lock the file \"" + FConf + "\" for writing: its " + found + " is " + c.kind + tail);
    EXPECT_EQ(TempDir::ReadFile(victim), "keep");
    EXPECT_EQ(LStat(victim).st_mode & 0777, 0644u);
    EXPECT_EQ(LStat(victim).st_uid, ::geteuid());
    EXPECT_TRUE(fs::is_directory(FTemp / "victim.d"));

    // The operator runs the command (through a shell, as it is logged).
    const orvex::testing::TProcessResult run =
        orvex::testing::RunProcess({"/bin/sh", "-c", command}, {}, 10000);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(TempDir::ReadFile(victim), "keep");
    EXPECT_TRUE(fs::is_directory(FTemp / "victim.d"));
    EXPECT_EQ(LStat(FLock).st_ino, 0u);
    std::string note = "?";
    EXPECT_EQ(LockAsService(100, &note), "");
    EXPECT_EQ(note, "");
    EXPECT_TRUE(S_ISREG(LStat(FLock).st_mode));
  }
}

// What root is told to run for another account's lock file changes nothing but that file, even in a folder
// whose name a shell would split or quote: run while the edit holds it, the file becomes the service's and
// the service's next write waits for the edit instead of replacing the file; run after a symbolic link to
// a file of root's was swapped in at the lock file's place, it changes only the link.
TEST_F(FileLockTest, TheAdviceChangesNothingButTheLockFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run what root is told to run";
  UseFolder("it's a $folder");
  MakeForeign(FLock);
  const ino_t foreign = LStat(FLock).st_ino;
  FlockEdit edit;
  ASSERT_TRUE(edit.Start(FLock, false));
  const std::string note = PrepareAsService();
  const size_t at = note.rfind("as root: ");
  ASSERT_NE(at, std::string::npos) << note;
  const std::string command = note.substr(at + 9);
  EXPECT_EQ(command, "chown -h -- " + std::to_string(FUid) + ":" + std::to_string(FGid) + " '" +
                         FTemp.Path() + "/it'\\''s a $folder/orvexserver.conf.lock'");

  // While the edit holds it: the same file, now the service's, and the exclusion holds.
  orvex::testing::TProcessResult run = orvex::testing::RunProcess({"/bin/sh", "-c", command}, {}, 10000);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(LStat(FLock).st_ino, foreign);
  EXPECT_EQ(LStat(FLock).st_uid, FUid);
  EXPECT_EQ(LockAsService(150), "Cannot lock the file \"" + FConf +
                                    "\" for writing: another writer held its lock (\"" + FLock +
                                    "\") for more than 150 ms.");
  edit.Release();
  std::string taken = "?";
  EXPECT_EQ(LockAsService(150, &taken), "");
  EXPECT_EQ(taken, "");
  EXPECT_EQ(LStat(FLock).st_ino, foreign);

  // A link swapped in before root runs it: only the link changes owner.
  const std::string rootsFile = FTemp.WriteFile("roots", "secret");
  ASSERT_EQ(::chmod(rootsFile.c_str(), 0600), 0);
  fs::remove(FLock);
  ASSERT_EQ(::symlink(rootsFile.c_str(), FLock.c_str()), 0);
  run = orvex::testing::RunProcess({"/bin/sh", "-c", command}, {}, 10000);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(LStat(rootsFile).st_uid, 0u);
  EXPECT_EQ(LStat(rootsFile).st_mode & 0777, 0600u);
  EXPECT_EQ(LStat(FLock).st_uid, FUid);
  EXPECT_TRUE(S_ISLNK(LStat(FLock).st_mode));
}

}  // namespace filelocktest
}  // namespace orvex
