// The configuration file rewritten in place, where no temporary file can be made beside it: a write that
// fails at any byte, on a disk that is full or over quota or past the file size limit, leaves the file
// byte for byte as it was and says why. Faults are injected through the rewrite's calls; a real full
// disk is a small tmpfs mounted in a mount namespace of a child process of the test (as root, or in a
// user namespace where the system allows one).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/FrennFileRewrite.h"
#include "foundation/FrennIniFile.h"
#include "host/confstore.h"
#include "support/TempDir.h"

namespace orvex {
namespace filerewritetest {

using orvex::testing::TempDir;

// A configuration of at least `bytes` bytes whose lines all differ, so that a byte out of place shows.
std::string ConfText(const std::string& tag, std::size_t bytes) {
  std::string text = "[OrvexServer]\nNumServers=0\n\n[Notes]\n";
  for (int i = 0; text.size() < bytes; ++i)
    text += tag + std::to_string(i) + "=value " + std::to_string(i * 7919 % 1000) + "\n";
  return text;
}

// The rewrite's calls over the real file, with a fault: the writes of the rewrite fall short once
// failAt bytes of them are written (the last one short, the next one failing with `error`); every
// later write (putting the old text back) goes through, or fails too when restoreFails. Writes are
// short all along (kStep bytes at most) and every fifth call is interrupted. The sync succeeds without
// syncing (thousands of rewrites are made), but the first syncFailures syncs fail.
class FaultyDisk {
 public:
  static constexpr std::size_t kStep = 700;
  std::size_t failAt = SIZE_MAX;
  int error = ENOSPC;
  int reserveError = 0;  // the reservation fails with this, when not 0
  bool restoreFails = false;
  int syncFailures = 0;
  bool failed = false;  // the fault was met
  int writeCalls = 0;

  TFrennFileRewrite::TCalls Calls() {
    TFrennFileRewrite::TCalls calls;
    calls.write = [this](int fd, const void* data, std::size_t size, off_t offset) -> ssize_t {
      if (++writeCalls % 5 == 0) return Fail(EINTR);
      if (failed) return restoreFails ? Fail(EIO) : ::pwrite(fd, data, size, offset);
      size = std::min({size, kStep, failAt - FWritten});
      if (size == 0) {
        failed = true;
        return Fail(error);
      }
      const ssize_t n = ::pwrite(fd, data, size, offset);
      if (n > 0) FWritten += static_cast<std::size_t>(n);
      return n;
    };
    calls.reserve = [this](int fd, off_t length) {
      if (reserveError != 0) return Fail(reserveError);
      return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length);
    };
    calls.sync = [this](int) {
      if (syncFailures == 0) return 0;
      --syncFailures;
      return Fail(EIO);
    };
    return calls;
  }

 private:
  static int Fail(int err) {
    errno = err;
    return -1;
  }
  std::size_t FWritten = 0;
};

// Every way a rewrite in place can be cut short, at every byte of the new text: the file stays byte for
// byte the old one, and the reason is the fault's. Without a fault the file holds the new text.
TEST(FileRewrite, AWriteFailingAtEveryByteLeavesTheFileByteForByte) {
  TempDir dir;
  const std::string old = ConfText("Key", 3000);
  struct Case {
    const char* name;
    std::string text;
    int reserveError;
    int error;
  };
  const Case cases[] = {
      {"longer, room reserved", ConfText("LongerKey", 4600), 0, ENOSPC},
      {"longer, no reservation on this file system", ConfText("LongerKey", 4600), EOPNOTSUPP, EDQUOT},
      {"a key added at the end, no reservation", old + "Added=" + std::string(1500, 'a') + "\n", EOPNOTSUPP,
       ENOSPC},
      {"shorter", ConfText("K", 1900), 0, EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.WriteFile("orvexserver.conf", old);
    for (std::size_t failAt = 0; failAt < c.text.size(); ++failAt) {
      FaultyDisk disk;
      disk.failAt = failAt;
      disk.error = c.error;
      disk.reserveError = c.reserveError;
      const TFrennFileRewrite::TResult r = TFrennFileRewrite(disk.Calls()).Rewrite(path, c.text);
      const std::string now = TempDir::ReadFile(path);
      if (!disk.failed || r.written || !r.unchanged || r.reason != std::strerror(c.error) || now != old) {
        ADD_FAILURE() << "failing after " << failAt << " bytes: met " << disk.failed << ", written "
                      << r.written << ", unchanged " << r.unchanged << ", reason \"" << r.reason
                      << "\", file of " << now.size() << " bytes" << (now == old ? " as before" : " changed");
        break;
      }
    }
    FaultyDisk disk;
    const TFrennFileRewrite::TResult r = TFrennFileRewrite(disk.Calls()).Rewrite(path, c.text);
    EXPECT_TRUE(r.written) << r.reason;
    EXPECT_TRUE(TempDir::ReadFile(path) == c.text);
  }
}

// A reservation refused changes nothing and makes no write; a sync that fails puts the old text back,
// also the part a shorter text cut off; a file whose old text cannot be put back is said to be changed,
// with both reasons.
// A process ended at any point of a rewrite (a kill, a power cut after the page cache) leaves a file that
// reads as the old text or as the new one: never the new text followed by the old one's tail (a shorter
// text), nor the old text followed by part of the new one (where no room can be reserved). The file is
// looked at after every write call of the rewrite, as a process ended right after it would leave it.
TEST(FileRewrite, ARewriteEndedAtAnyPointReadsAsTheOldOrTheNewText) {
  const auto keys = [](const std::string& text) {
    TFrennIniFile ini(std::string{});
    ini.SetText(text);
    std::map<std::string, std::string> out;
    for (const std::string& section : ini.ReadSections())
      for (const std::string& key : ini.ReadSection(section))
        out[section + "/" + key] = ini.ReadString(section, key, "");
    return out;
  };
  const std::string longer = ConfText("long", 3000);
  const std::string shorter = ConfText("short", 900);
  for (const bool reserves : {true, false}) {
    for (const auto& [from, to] : {std::pair{longer, shorter}, std::pair{shorter, longer}}) {
      SCOPED_TRACE(std::string(reserves ? "room reserved" : "no room reserved") +
                   (from.size() > to.size() ? ", to a shorter text" : ", to a longer text"));
      TempDir dir;
      const std::string path = dir.WriteFile("orvexserver.conf", from);
      std::vector<std::string> states;
      TFrennFileRewrite::TCalls calls;
      calls.write = [&](int fd, const void* data, std::size_t size, off_t offset) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        states.push_back(TempDir::ReadFile(path));
        return n;
      };
      calls.reserve = [reserves](int fd, off_t length) {
        if (reserves) return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length);
        errno = EOPNOTSUPP;
        return -1;
      };
      calls.sync = [](int) { return 0; };
      ASSERT_TRUE(TFrennFileRewrite(calls).Rewrite(path, to).written);
      EXPECT_EQ(TempDir::ReadFile(path), to);
      ASSERT_FALSE(states.empty());
      for (const std::string& state : states) {
        const auto read = keys(state);
        EXPECT_TRUE(read == keys(from) || read == keys(to)) << state.substr(0, 200);
      }
    }
  }
}

TEST(FileRewrite, SaysWhetherTheFileIsAsItWas) {
  TempDir dir;
  const std::string old = ConfText("Key", 3000);
  const std::string longer = ConfText("LongerKey", 4600);
  const std::string path = dir.WriteFile("orvexserver.conf", old);

  FaultyDisk full;
  full.reserveError = ENOSPC;
  TFrennFileRewrite::TResult r = TFrennFileRewrite(full.Calls()).Rewrite(path, longer);
  EXPECT_FALSE(r.written);
  EXPECT_TRUE(r.unchanged);
  EXPECT_EQ(r.reason, "No space left on device");
  EXPECT_EQ(full.writeCalls, 0);
  EXPECT_TRUE(TempDir::ReadFile(path) == old);

  FaultyDisk syncFails;
  syncFails.syncFailures = 1;
  r = TFrennFileRewrite(syncFails.Calls()).Rewrite(path, longer);
  EXPECT_FALSE(r.written);
  EXPECT_TRUE(r.unchanged);
  EXPECT_EQ(r.reason, "Input/output error");
  EXPECT_TRUE(TempDir::ReadFile(path) == old);
  syncFails.syncFailures = 1;  // after the file was cut to a shorter text
  r = TFrennFileRewrite(syncFails.Calls()).Rewrite(path, ConfText("K", 1900));
  EXPECT_FALSE(r.written);
  EXPECT_TRUE(r.unchanged);
  EXPECT_TRUE(TempDir::ReadFile(path) == old);

  FaultyDisk lost;
  lost.failAt = 1000;
  lost.restoreFails = true;
  r = TFrennFileRewrite(lost.Calls()).Rewrite(path, longer);
  EXPECT_FALSE(r.written);
  EXPECT_FALSE(r.unchanged);
  EXPECT_EQ(r.reason, "No space left on device");
  EXPECT_EQ(r.restoreReason, "Input/output error");

  const TFrennFileRewrite::TResult missing = TFrennFileRewrite().Rewrite(dir / "missing.conf", longer);
  EXPECT_FALSE(missing.written);
  EXPECT_TRUE(missing.unchanged);
  EXPECT_EQ(missing.reason, "No such file or directory");
}

struct ChildStory {
  int status = -1;  // as waitpid gives it
  std::string story;
};

// Runs `story` in a child process of the test (a limit or a mount of its own) and gives back what it
// answered, with how the child ended.
ChildStory RunInChild(const std::function<std::string()>& story) {
  ChildStory result;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  const pid_t child = ::fork();
  if (child < 0) return result;
  if (child == 0) {
    ::close(pipeFds[0]);
    std::string text;
    try {
      text = story();
    } catch (const std::exception& e) {
      text = std::string("error=") + e.what() + "\n";
    }
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(pipeFds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof(buffer))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.story.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  while (::waitpid(child, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

// A process with a file size limit below the longer text (and SIGXFSZ left to end it): the rewrite
// refuses before its first byte, so the process goes on and the file is as it was.
TEST(FileRewrite, AFileSizeLimitRefusesBeforeTheFirstByte) {
  TempDir dir;
  const std::string old = ConfText("Key", 3000);
  const std::string path = dir.WriteFile("orvexserver.conf", old);
  const ChildStory child = RunInChild([&] {
    ::signal(SIGXFSZ, SIG_DFL);
    const struct rlimit limit = {4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("error=setrlimit\n");
    const TFrennFileRewrite::TResult r = TFrennFileRewrite().Rewrite(path, ConfText("LongerKey", 4600));
    return "written=" + std::to_string(r.written) + "\nunchanged=" + std::to_string(r.unchanged) +
           "\nreason=" + r.reason + "\n";
  });
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
      << "status " << child.status << ": " << child.story;
  EXPECT_EQ(child.story, "written=0\nunchanged=1\nreason=File too large\n");
  EXPECT_TRUE(TempDir::ReadFile(path) == old);
}

// In a child process: a mount namespace of its own (a user namespace too when not root) with a tmpfs of
// 64 KiB and four inodes at mountPoint: the folder, the file, its lock file and a filler that takes the
// rest, so that neither a temporary file nor a longer text fits. Answers "" when it is ready, else why it
// cannot be.
std::string MountSmallFileSystem(const std::string& mountPoint) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return std::string("no user namespace to mount in: ") + std::strerror(errno);
    auto put = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (!put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
      return std::string("the user namespace takes no map of this account: ") + std::strerror(errno);
  } else if (::unshare(CLONE_NEWNS) != 0) {
    return std::string("no mount namespace: ") + std::strerror(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mounts cannot be made private: ") + std::strerror(errno);
  if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k,nr_inodes=4,mode=0700") != 0)
    return std::string("tmpfs cannot be mounted: ") + std::strerror(errno);
  return "";
}

// Runs in the child: the full-disk story, told as "name=value" lines.
std::string FullDiskStory(const std::string& mountPoint) {
  if (const std::string why = MountSmallFileSystem(mountPoint); !why.empty()) return "skip=" + why + "\n";
  const std::string conf = mountPoint + "/orvexserver.conf";
  const std::string filler = mountPoint + "/filler";
  const std::string old = ConfText("Key", 3000);
  std::string story;
  {
    const int fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, old.data(), old.size()) != static_cast<ssize_t>(old.size()))
      return "error=cannot make the file\n";
    ::close(fd);
  }
  // The lock file was made at the start, while there was room.
  TFrennFileLock::Prepare(conf);
  const int fill = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fill < 0) return std::string("error=cannot make the filler: ") + std::strerror(errno) + "\n";
  const std::string block(4096, 'f');
  while (::write(fill, block.data(), block.size()) > 0) {
  }
  story += std::string("filled=") + std::strerror(errno) + "\n";

  TConfStore store(conf);
  store.Read();
  TConfChange change;
  change.what = "a long note";
  change.keys = {TConfKey{TConfSection::Named("Notes"), "Long", std::nullopt, std::string(2000, 'n')}};
  const TConfWriteResult full = store.Write({change});
  story += "status=" + std::to_string(static_cast<int>(full.status)) + "\nreason=" + full.reason + "\n";
  story += std::string("same=") + (TempDir::ReadFile(conf) == old ? "1" : "0") + "\n";

  // Space comes back (the filler keeps its inode): the same write lands in place, and the file read
  // again is whole with the new key.
  if (::ftruncate(fill, 0) != 0) return story + "error=cannot free the space\n";
  ::close(fill);
  const TConfWriteResult retry = store.Write({change});
  story += "retry=" + std::to_string(static_cast<int>(retry.status)) + "\nretryReason=" + retry.reason + "\n";
  const TFrennIniFile after(conf);
  story += std::string("whole=") + (after.ParsesWhole() ? "1" : "0") + "\n";
  story += "long=" + std::to_string(after.ReadString("Notes", "Long", "").size()) + "\n";
  story +=
      std::string("keptOld=") +
      (after.ReadString("Notes", "Key99", "") == "value " + std::to_string(99 * 7919 % 1000) ? "1" : "0") +
      "\n";
  return story;
}

std::map<std::string, std::string> StoryValues(const std::string& story) {
  std::map<std::string, std::string> values;
  std::size_t pos = 0;
  while (pos < story.size()) {
    std::size_t end = story.find('\n', pos);
    if (end == std::string::npos) end = story.size();
    const std::string line = story.substr(pos, end - pos);
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end + 1;
  }
  return values;
}

// A real full disk where no temporary file fits either (no inode free): the daemon's write is rewritten
// in place, finds no room for the longer text, leaves the file byte for byte and answers the true
// reason; once there is room, the same write lands.
TEST(FileRewrite, AFullDiskLeavesTheFileByteForByteWithTheTrueReason) {
  TempDir dir;
  const std::string mountPoint = dir / "fs";
  ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
  const ChildStory child = RunInChild([&mountPoint] { return FullDiskStory(mountPoint); });
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
      << "status " << child.status << ": " << child.story;
  const std::string& story = child.story;
  const std::map<std::string, std::string> values = StoryValues(story);
  if (values.count("skip") != 0)
    GTEST_SKIP() << "no small file system can be mounted here (" << values.at("skip")
                 << "); the injected faults above show the rewrite's failures instead";
  ASSERT_EQ(values.count("error"), 0u) << story;
  EXPECT_EQ(values.at("filled"), "No space left on device") << story;
  const std::string conf = mountPoint + "/orvexserver.conf";
  EXPECT_EQ(values.at("status"), std::to_string(static_cast<int>(TConfWriteStatus::wsFailed))) << story;
  EXPECT_EQ(values.at("reason"), "Cannot write file \"" + conf +
                                     "\" in place (no temporary file can be made beside it: No space left "
                                     "on device): No space left on device. Nothing was written.");
  EXPECT_EQ(values.at("same"), "1") << story;
  EXPECT_EQ(values.at("retry"), std::to_string(static_cast<int>(TConfWriteStatus::wsWritten))) << story;
  EXPECT_EQ(values.at("whole"), "1") << story;
  EXPECT_EQ(values.at("long"), "2000") << story;
  EXPECT_EQ(values.at("keptOld"), "1") << story;
}

}  // namespace filerewritetest
}  // namespace orvex
