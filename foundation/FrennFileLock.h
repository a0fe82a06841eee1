#pragma once

#include <stdexcept>
#include <string>

namespace orvex {

// The advisory lock that every writer of a shared file (the configuration file) holds while it reads the
// file, changes it and writes it back, so that one writer at a time starts from the file as it is.
//
// The lock is flock on a lock file beside the file, "<name>.lock" in the folder of the file (of its
// target when the name is a symbolic link), made with mode 0600 and given the file's owner. It is not the
// file itself: a write replaces the file by renaming a new one over it, and a writer waiting on the old
// file would then hold a lock that nobody else takes. Only when no lock file can be made there (a folder
// this account may not write, where TFrennIniFile rewrites the file in place and keeps its inode) is the
// file itself locked.
//
// Each object opens the lock file on its own, so two threads of one process exclude each other like two
// processes. A thread never takes a second lock on the same file while it holds one (it would wait for
// itself until the time-out). A lock is never held across a call to another party or a wait for a person.
//
// Threads: an object belongs to the thread that made it.
class TFrennFileLock {
 public:
  // How long a writer waits for another one before its write fails.
  static constexpr int kDefaultWaitMs = 5000;

  // Takes the lock of fileName, waiting at most waitMs. Throws std::runtime_error naming the file and the
  // reason when it cannot be taken; TFileLockBusy when another writer held it for the whole wait.
  explicit TFrennFileLock(const std::string& fileName, int waitMs = kDefaultWaitMs);
  // Releases the lock.
  ~TFrennFileLock();
  TFrennFileLock(const TFrennFileLock&) = delete;
  TFrennFileLock& operator=(const TFrennFileLock&) = delete;

  // The lock file of fileName.
  static std::string LockFileName(const std::string& fileName);

  // At the start of a process that writes fileName: makes its lock file when it is missing, with the
  // owner and mode of fileName (0600 while fileName is missing), so that a hand edit under flock(1) finds
  // it and never makes one the service cannot open. A lock file this account cannot open (made by
  // another account) is replaced by one it can, where the folder lets it. Answers a line for the log
  // saying what was done, or what the operator must do when the lock file stays unusable; "" when there
  // was nothing to say.
  static std::string Prepare(const std::string& fileName);

 private:
  int FFd = -1;
};

// Thrown by TFrennFileLock when another writer held the lock for the whole wait.
class TFileLockBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace orvex
