#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace orvex {

// Rewrites a file in place, keeping its inode: the way a file is written where no temporary file can be
// made beside it to rename over it (a folder this account may not write, or no inode free).
//
// A rewrite that fails leaves the file byte for byte as it was. It reads the file's text first; when the
// new text is longer it reserves the space it needs before the first byte changes (fallocate without
// changing the length; where the file system cannot, it writes the new text's tail past the old end first
// and cuts it off again when that fails). Should a write fall short after that, or the length or the sync
// fail, it writes the old text back, cuts the file to its old length and syncs it. Only when that fails
// too is the file left other than it was, and the result says so. A longer text past the process's file
// size limit is refused before the first byte (the write would end the process half way).
//
// Threads: any thread; an object holds nothing but its calls. The caller holds the file's lock.
class TFrennFileRewrite {
 public:
  // The system calls a rewrite makes on the open file; each answers as the call does (-1 and errno on
  // failure). Tests replace them to make a write fall short at a chosen byte.
  struct TCalls {
    std::function<ssize_t(int fd, const void* data, std::size_t size, off_t offset)> write;  // pwrite
    // Reserves the blocks of the first `length` bytes without changing the file's length.
    std::function<int(int fd, off_t length)> reserve;
    std::function<int(int fd)> sync;  // fsync
  };
  struct TResult {
    bool written = false;       // the file holds the new text, synced
    bool unchanged = true;      // when not written: the file is byte for byte as before
    std::string reason;         // when not written: why, as strerror says it ("No space left on device")
    std::string restoreReason;  // when neither written nor unchanged: why the old text could not be put back
  };

  TFrennFileRewrite();  // the system's calls
  explicit TFrennFileRewrite(TCalls calls);
  ~TFrennFileRewrite();

  // Rewrites fileName (a regular file, not followed when it is a symbolic link) to hold text.
  TResult Rewrite(const std::string& fileName, const std::string& text) const;

 private:
  TCalls FCalls;
};

}  // namespace orvex
