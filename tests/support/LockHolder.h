// Another process that holds the configuration file's lock, as an operator's `flock` or another writer
// would, for whole-program tests of the writers that must wait for it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace orvex::testing {

// Another process that takes flock on a lock file and holds it until Release (or until this process
// ends: its pipe then closes).
class LockHolder {
 public:
  explicit LockHolder(std::string lockFile) : FLockFile(std::move(lockFile)) {}
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // True once the other process holds the lock.
  bool Hold() {
    int held[2];
    int release[2];
    if (::pipe2(held, O_CLOEXEC) != 0) return false;
    if (::pipe2(release, O_CLOEXEC) != 0) return false;
    FPid = ::fork();
    if (FPid == 0) {
      // Only calls that are safe after a fork of a process with threads.
      ::close(held[0]);
      ::close(release[1]);  // the end of the test's end of the pipe is the release
      const int fd = ::open(FLockFile.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char c = 'h';
      if (::write(held[1], &c, 1) != 1) ::_exit(1);
      while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    FRelease = release[1];
    char c = 0;
    const bool ok = FPid > 0 && ::read(held[0], &c, 1) == 1;
    ::close(held[0]);
    return ok;
  }
  void Release() {
    if (FRelease >= 0) ::close(FRelease);
    FRelease = -1;
    if (FPid > 0) ::waitpid(FPid, nullptr, 0);
    FPid = -1;
  }

 private:
  std::string FLockFile;
  pid_t FPid = -1;
  int FRelease = -1;
};

}  // namespace orvex::testing
