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
  // reason when it cannot be taken; where the lock file is unusable, the reason says what the operator
  // must run. A lock file this account cannot open (another account made it) is replaced as Prepare does,
  // once no process holds it (waited for within waitMs), so that a lock file remade by a hand edit while
  // the service runs never stops its writes; Note then says so. TFileLockBusy when another writer held it
  // for the whole wait.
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
  // another account) is replaced by one it can, where the folder lets it, and only while no process
  // holds a lock on it (as /proc/locks lists them): replacing a held one would let a writer in beside its
  // holder. Answers a line for the log saying what was done, or why the lock file stays unusable and
  // what the operator must run (a command that changes nothing but the lock file, whatever stands at its
  // place by then: "rm" for a symbolic link or anything that is not a regular file, "chown -h" for
  // another account's); "" when there was nothing to say.
  static std::string Prepare(const std::string& fileName);

  // What taking this lock did to the lock file, for the log: "" unless it replaced one this account could
  // not open.
  const std::string& Note() const { return FNote; }

 private:
  int FFd = -1;
  std::string FNote;
};

// Thrown by TFrennFileLock when another writer held the lock for the whole wait.
class TFileLockBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace orvex
