#include "foundation/FrennFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace orvex {

namespace {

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

}  // namespace

std::string TFrennFileLock::LockFileName(const std::string& fileName) {
  return LockTarget(fileName) + ".lock";
}

namespace {

// Gives a lock file just made the mode and the owner of the file it locks (a failure to change the owner,
// as any account but root meets, leaves this account's).
void LikeTheFile(int fd, const std::string& target) {
  struct stat file {};
  if (::stat(target.c_str(), &file) != 0) return;
  ::fchmod(fd, file.st_mode & 0666);
  const int ignored = ::fchown(fd, file.st_uid, file.st_gid);
  (void)ignored;
}

}  // namespace

std::string TFrennFileLock::Prepare(const std::string& fileName) {
  const std::string target = LockTarget(fileName);
  const std::string lockName = target + ".lock";
  const std::string quoted = "\"" + lockName + "\"";
  int fd = ::open(lockName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (regular) return "";
    return "[ERROR] The lock file " + quoted +
           " of the configuration file is not a regular file: every write of the configuration fails until "
           "it is "
           "removed (rm " +
           quoted + ").";
  }
  const int err = errno;
  if (err == ENOENT) {
    fd = ::open(lockName.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
      LikeTheFile(fd, target);
      ::close(fd);
    }
    // Where no file can be made, the writers lock the configuration file itself.
    return "";
  }
  const std::string why = std::strerror(err);
  if (err == EACCES || err == EPERM) {
    // Made by another account (a hand edit run as root under a strict umask, say): a new one, made and
    // renamed into place, is this account's and has the file's mode.
    std::string temporary = lockName + ".XXXXXX";
    fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd >= 0) {
      LikeTheFile(fd, target);
      ::close(fd);
      if (::rename(temporary.c_str(), lockName.c_str()) == 0)
        return "WARNING: The lock file " + quoted +
               " of the configuration file could not be opened by this account (" + why +
               "): it was replaced by one that this account can open.";
      ::unlink(temporary.c_str());
    }
  }
  return "[ERROR] The lock file " + quoted + " of the configuration file cannot be opened by this account (" +
         why + "): every write of the configuration fails until it is fixed.  As root: chown " +
         std::to_string(::geteuid()) + ":" + std::to_string(::getegid()) + " " + quoted + " && chmod 600 " +
         quoted + " (or remove it while nothing edits the configuration).";
}

TFrennFileLock::TFrennFileLock(const std::string& fileName, int waitMs) {
  const std::string target = LockTarget(fileName);
  const std::string lockName = target + ".lock";
  // A symbolic link planted at the lock's place is never followed, nor does a planted fifo block the open.
  FFd = ::open(lockName.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (FFd >= 0) {
    // Made by an operator's tool running as root: the service account must still be able to open it.
    struct stat file {};
    if (::stat(target.c_str(), &file) == 0) {
      const int ignored = ::fchown(FFd, file.st_uid, file.st_gid);
      (void)ignored;
    }
  } else if (errno == EEXIST) {
    FFd = ::open(lockName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } else if (errno == EACCES || errno == EPERM || errno == EROFS) {
    // No file can be made in the folder: the file is rewritten in place there, so it keeps its inode.
    FFd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  if (FFd < 0)
    throw LockFailure(fileName,
                      "its lock file \"" + lockName + "\" cannot be opened. " + std::strerror(errno));
  struct stat st {};
  if (::fstat(FFd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(FFd);
    FFd = -1;
    throw LockFailure(fileName, "its lock file \"" + lockName + "\" is not a regular file.");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    if (::flock(FFd, LOCK_EX | LOCK_NB) == 0) return;
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(FFd);
      FFd = -1;
      throw LockFailure(fileName, std::strerror(err));
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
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
