#include "foundation/FrennFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace orvex {

namespace {

using LockClock = std::chrono::steady_clock;

// The file whose folder holds the lock: the target of a symbolic link, else the name itself.
std::string LockTarget(const std::string& fileName) {
  struct stat st {};
  if (::lstat(fileName.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(fileName.c_str(), nullptr)) {
      std::string target = real;
      std::free(real);
      return target;
    }
  }
  return fileName;
}

std::runtime_error LockFailure(const std::string& fileName, const std::string& why) {
  return std::runtime_error("Cannot lock the file \"" + fileName + "\" for writing: " + why);
}

// A path as one word of a shell command line.
std::string ShellQuoted(const std::string& path) {
  std::string word = "'";
  for (const char c : path) {
    if (c == '\'')
      word += "'\\''";
    else
      word += c;
  }
  return word + "'";
}

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What a lock file that is not a plain file is, for a message.
std::string LockFileKind(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a fifo";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  return "not a regular file";
}

// The command that removes what is at the lock file's place. Neither follows a symbolic link, whatever is
// there by the time it runs: rm removes the link itself, rmdir refuses anything but an empty folder.
std::string RemoveCommand(const std::string& lockName, const struct stat& st) {
  return (S_ISDIR(st.st_mode) ? "rmdir -- " : "rm -- ") + ShellQuoted(lockName);
}

// Why every write fails while something that is not a plain file stands at the lock file's place, and
// the command that removes it: the end of a sentence whose subject names the lock file.
std::string NotPlainLockFile(const std::string& lockName, const struct stat& st) {
  return " is " + LockFileKind(st) + ": every write of the configuration fails until it is removed. As root: " +
         RemoveCommand(lockName, st);
}

// The command that lets this account open a plain lock file another account made, changing nothing but
// that file: chown -h changes a symbolic link swapped in meanwhile, never its target, and keeps the file
// (and a lock held on it). When its mode does not let its owner read it, giving it to this account is
// not enough: it is removed, which must wait until no edit holds it.
std::string OwnCommand(const std::string& lockName, const struct stat& st) {
  if ((st.st_mode & S_IRUSR) == 0) return "rm -f -- " + ShellQuoted(lockName) + " (while no edit holds it)";
  return "chown -h -- " + std::to_string(::geteuid()) + ":" + std::to_string(::getegid()) + " " +
         ShellQuoted(lockName);
}

// Who made a lock file, for a message.
std::string LockFileOwner(const struct stat& st) {
  return "uid " + std::to_string(st.st_uid) + ", mode " + OctalMode(st.st_mode);
}

enum class THeldState { hsFree, hsHeld, hsUnknown };

// Whether a process holds a lock on the file `old`, as the kernel lists every lock held (flock, fcntl) in
// /proc/locks by device ("maj:min" in hex) and inode. `probe` is a file this process holds flock on:
// unless it is listed too, the list is not taken for this file system's (no /proc, another device
// numbering) and the answer is hsUnknown.
THeldState HeldByAnyone(const struct stat& old, const struct stat& probe) {
  std::ifstream locks("/proc/locks");
  if (!locks) return THeldState::hsUnknown;
  bool held = false;
  bool probeSeen = false;
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 6908 fe:00:10953377 0 EOF" (a blocked waiter has "->" after the number).
    size_t at = 0;
    while (at < line.size()) {
      const size_t begin = line.find_first_not_of(' ', at);
      if (begin == std::string::npos) break;
      size_t end = line.find(' ', begin);
      if (end == std::string::npos) end = line.size();
      at = end;
      const std::string word = line.substr(begin, end - begin);
      unsigned long major = 0, minor = 0;
      unsigned long long inode = 0;
      int used = 0;
      if (std::sscanf(word.c_str(), "%lx:%lx:%llu%n", &major, &minor, &inode, &used) != 3 ||
          used != static_cast<int>(word.size()))
        continue;
      const auto same = [&](const struct stat& st) {
        return major == ::major(st.st_dev) && minor == ::minor(st.st_dev) && inode == st.st_ino;
      };
      if (same(old)) held = true;
      if (same(probe)) probeSeen = true;
      break;
    }
  }
  if (!probeSeen) return THeldState::hsUnknown;
  return held ? THeldState::hsHeld : THeldState::hsFree;
}

// Gives a lock file just made the mode and the owner of the file it locks (a failure to change the owner,
// as any account but root meets, leaves this account's).
void LikeTheFile(int fd, const std::string& target) {
  struct stat file {};
  if (::stat(target.c_str(), &file) != 0) return;
  ::fchmod(fd, file.st_mode & 0666);
  const int ignored = ::fchown(fd, file.st_uid, file.st_gid);
  (void)ignored;
}

enum class TReplaceResult {
  rrReplaced,  // fd: the new lock file, in place and locked by this process
  rrHeld,      // a process held the one there until the deadline
  rrUnknown,   // whether one held it could not be told
  rrCannot,    // no new one could be made or put in place (why)
  rrNotPlain,  // what is there is not a regular file (found)
  rrGone,      // what is there changed meanwhile: open it again
};

struct TReplacement {
  TReplaceResult result = TReplaceResult::rrCannot;
  int fd = -1;
  struct stat found {};  // what was at the lock file's place
  std::string why;       // rrCannot
};

// Replaces the lock file at lockName, which this account cannot open, by one of its own with the mode and
// owner of target; only once no process holds a lock on the one there, waiting for that until deadline.
//
// The new file is made beside it and locked first, then exchanged with the old one in one step, so that a
// writer opening the name meanwhile finds either the old file or the new one already held. A holder of
// the old file that took it between the check and the exchange is waited for like one before; when it
// still holds it at the deadline, the old file is put back and nothing changed.
TReplacement ReplaceForeignLockFile(const std::string& lockName, const std::string& target,
                                    LockClock::time_point deadline) {
  TReplacement r;
  if (::lstat(lockName.c_str(), &r.found) != 0) {
    r.result = errno == ENOENT ? TReplaceResult::rrGone : TReplaceResult::rrCannot;
    r.why = std::strerror(errno);
    return r;
  }
  if (!S_ISREG(r.found.st_mode)) {
    r.result = TReplaceResult::rrNotPlain;
    return r;
  }
  std::string temporary = lockName + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  struct stat mine {};
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &mine) != 0) {
    r.why = std::strerror(errno);
    if (fd >= 0) {
      ::unlink(temporary.c_str());
      ::close(fd);
    }
    return r;
  }
  LikeTheFile(fd, target);
  const auto giveUp = [&](TReplaceResult result) {
    ::unlink(temporary.c_str());
    ::close(fd);
    r.result = result;
    return r;
  };
  // Until the one there is free (a holder of the old file must end before anyone writes under the new).
  const auto waitFree = [&](const struct stat& old) {
    for (;;) {
      const THeldState state = HeldByAnyone(old, mine);
      if (state != THeldState::hsHeld || LockClock::now() >= deadline) return state;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  const THeldState before = waitFree(r.found);
  if (before != THeldState::hsFree)
    return giveUp(before == THeldState::hsHeld ? TReplaceResult::rrHeld : TReplaceResult::rrUnknown);
  struct stat still {};
  if (::lstat(lockName.c_str(), &still) != 0 || still.st_dev != r.found.st_dev ||
      still.st_ino != r.found.st_ino)
    return giveUp(TReplaceResult::rrGone);

  struct stat displaced = r.found;
  const bool exchanged =
      ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, lockName.c_str(), RENAME_EXCHANGE) == 0;
  if (exchanged) {
    // The temporary name holds what was at the lock file's place at that instant.
    if (::lstat(temporary.c_str(), &displaced) != 0) displaced = r.found;
  } else if (errno == ENOENT) {
    return giveUp(TReplaceResult::rrGone);
  } else if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    r.why = std::strerror(errno);
    return giveUp(TReplaceResult::rrCannot);
  } else if (::rename(temporary.c_str(), lockName.c_str()) != 0) {  // a file system without the exchange
    r.why = std::strerror(errno);
    return giveUp(TReplaceResult::rrCannot);
  }
  if (S_ISREG(displaced.st_mode)) {
    const THeldState after = waitFree(displaced);
    if (after != THeldState::hsFree) {
      // Taken between the check and the exchange, and not freed in time: nothing is written under the new
      // file, and the old one goes back (what the temporary name then holds is the new one).
      if (exchanged)
        (void)::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, lockName.c_str(), RENAME_EXCHANGE);
      r.found = displaced;
      return giveUp(after == THeldState::hsHeld ? TReplaceResult::rrHeld : TReplaceResult::rrUnknown);
    }
  }
  if (exchanged) ::unlink(temporary.c_str());
  r.fd = fd;
  r.result = TReplaceResult::rrReplaced;
  return r;
}

// What the operator is told when a lock file this account cannot open stays in place, and what to run;
// `subject` names the lock file.
std::string KeptForeignLockFile(const std::string& subject, const std::string& lockName,
                                const TReplacement& r, const std::string& why) {
  switch (r.result) {
    case TReplaceResult::rrNotPlain:
      return subject + " is " + LockFileKind(r.found) + " this account cannot open (" + why +
             "): every write of the configuration fails until it is removed. As root: " +
             RemoveCommand(lockName, r.found);
    case TReplaceResult::rrHeld:
      return subject + " is another account's (" + LockFileOwner(r.found) +
             ") and cannot be opened by this account (" + why +
             "), and a process holds it (an edit under flock?), so it was not replaced: every write of the "
             "configuration fails while it is held, and the first write after it is freed replaces it. To "
             "let this account use it at once, as root: " +
             OwnCommand(lockName, r.found);
    case TReplaceResult::rrUnknown:
      return subject + " is another account's (" + LockFileOwner(r.found) +
             ") and cannot be opened by this account (" + why +
             "); whether a process holds it cannot be told here (/proc/locks), so it was not replaced: every "
             "write of the configuration fails until it is fixed. As root: " +
             OwnCommand(lockName, r.found);
    default:
      return subject + " is another account's (" + LockFileOwner(r.found) +
             ") and cannot be opened by this account (" + why + "), nor replaced (" + r.why +
             "): every write of the configuration fails until it is fixed. As root: " +
             OwnCommand(lockName, r.found);
  }
}

std::string ReplacedForeignLockFile(const std::string& lockName, const TReplacement& r,
                                    const std::string& why) {
  return "The lock file \"" + lockName + "\" of the configuration file was another account's (" +
         LockFileOwner(r.found) + ") and could not be opened by this account (" + why +
         "); no process held it: it was replaced by one that this account can open.";
}

}  // namespace

std::string TFrennFileLock::LockFileName(const std::string& fileName) {
  return LockTarget(fileName) + ".lock";
}

std::string TFrennFileLock::Prepare(const std::string& fileName) {
  const std::string target = LockTarget(fileName);
  const std::string lockName = target + ".lock";
  const std::string quoted = "\"" + lockName + "\"";
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(lockName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
      ::close(fd);
      if (regular) return "";
      return "[ERROR] The lock file " + quoted + " of the configuration file" + NotPlainLockFile(lockName, st);
    }
    const int err = errno;
    const std::string why = std::strerror(err);
    if (err == ENOENT) {
      fd = ::open(lockName.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
      if (fd >= 0) {
        LikeTheFile(fd, target);
        ::close(fd);
      } else if (errno == EEXIST) {
        continue;  // made meanwhile: judge that one
      }
      // Where no file can be made, the writers lock the configuration file itself.
      return "";
    }
    if (err == ELOOP) {
      struct stat st {};
      if (::lstat(lockName.c_str(), &st) != 0) continue;
      return "[ERROR] The lock file " + quoted + " of the configuration file" + NotPlainLockFile(lockName, st);
    }
    if (err != EACCES && err != EPERM)
      return "[ERROR] The lock file " + quoted + " of the configuration file cannot be opened (" + why +
             "): every write of the configuration fails until it is fixed.";
    // Made by another account (a hand edit run as root under a strict umask, say): replaced by one of this
    // account's, unless a process holds it now; the writes then replace it once it is free.
    const TReplacement r = ReplaceForeignLockFile(lockName, target, LockClock::now());
    if (r.result == TReplaceResult::rrGone) continue;
    if (r.result == TReplaceResult::rrReplaced) {
      ::close(r.fd);
      return "WARNING: " + ReplacedForeignLockFile(lockName, r, why);
    }
    return "[ERROR] " +
           KeptForeignLockFile("The lock file " + quoted + " of the configuration file", lockName, r, why);
  }
  return "[ERROR] The lock file " + quoted + " of the configuration file kept changing while it was checked.";
}

TFrennFileLock::TFrennFileLock(const std::string& fileName, int waitMs) {
  const std::string target = LockTarget(fileName);
  const std::string lockName = target + ".lock";
  const auto deadline = LockClock::now() + std::chrono::milliseconds(waitMs);
  bool locked = false;
  for (int attempt = 0; FFd < 0; ++attempt) {
    // A symbolic link planted at the lock's place is never followed, nor does a planted fifo block the open.
    FFd = ::open(lockName.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (FFd >= 0) {
      // Made by an operator's tool running as root: the service account must still be able to open it.
      struct stat file {};
      if (::stat(target.c_str(), &file) == 0) {
        const int ignored = ::fchown(FFd, file.st_uid, file.st_gid);
        (void)ignored;
      }
      break;
    }
    if (errno == EACCES || errno == EPERM || errno == EROFS) {
      // No file can be made in the folder: the file is rewritten in place there, so it keeps its inode.
      FFd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (FFd < 0)
        throw LockFailure(fileName,
                          "its lock file \"" + lockName + "\" cannot be opened. " + std::strerror(errno));
      break;
    }
    if (errno != EEXIST)
      throw LockFailure(fileName,
                        "its lock file \"" + lockName + "\" cannot be opened. " + std::strerror(errno));
    FFd = ::open(lockName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (FFd >= 0) break;
    const int err = errno;
    if (err == ENOENT && attempt < 3) continue;  // removed meanwhile: made again
    if (err == ELOOP) {
      struct stat st {};
      if (::lstat(lockName.c_str(), &st) != 0 && attempt < 3) continue;
      throw LockFailure(fileName,
                        "its lock file \"" + lockName + "\"" + NotPlainLockFile(lockName, st));
    }
    if (err != EACCES && err != EPERM)
      throw LockFailure(fileName,
                        "its lock file \"" + lockName + "\" cannot be opened. " + std::strerror(err));
    // Another account's lock file (root's hand edit under a strict umask, say): replaced by one of this
    // account's once no process holds it, so that writes work again without a restart.
    const TReplacement r = ReplaceForeignLockFile(lockName, target, deadline);
    if (r.result == TReplaceResult::rrGone && attempt < 3) continue;
    if (r.result != TReplaceResult::rrReplaced)
      throw LockFailure(fileName, KeptForeignLockFile("its lock file \"" + lockName + "\"", lockName, r,
                                                      std::strerror(err)));
    FFd = r.fd;
    locked = true;
    FNote = ReplacedForeignLockFile(lockName, r, std::strerror(err));
  }
  struct stat st {};
  if (::fstat(FFd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(FFd);
    FFd = -1;
    throw LockFailure(fileName,
                      "its lock file \"" + lockName + "\"" + NotPlainLockFile(lockName, st));
  }
  if (locked) return;
  for (;;) {
    if (::flock(FFd, LOCK_EX | LOCK_NB) == 0) return;
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(FFd);
      FFd = -1;
      throw LockFailure(fileName, std::strerror(err));
    }
    if (LockClock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(FFd);
  FFd = -1;
  throw TFileLockBusy(LockFailure(fileName, "another writer held its lock (\"" + lockName +
                                                "\") for more than " + std::to_string(waitMs) + " ms.")
                          .what());
}

TFrennFileLock::~TFrennFileLock() {
  if (FFd >= 0) ::close(FFd);  // the lock goes with the descriptor
}

}  // namespace orvex
