#include "foundation/FrennFileRewrite.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace orvex {

namespace {

// Writes size bytes at offset, going on after short writes and interruptions: 0, or the error.
int WriteAll(const TFrennFileRewrite::TCalls& calls, int fd, const char* data, std::size_t size,
             off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = calls.write(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress and no reason: a regular file never answers so
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int Truncate(int fd, off_t length) {
  while (::ftruncate(fd, length) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The whole text of the open file: 0, or the error.
int ReadAll(int fd, std::size_t sizeHint, std::string& text) {
  text.clear();
  text.reserve(sizeHint);
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof(chunk), static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

// Puts the old text back after a write that fell short: its first `changed` bytes (those the new text may
// have overwritten), its length, synced. 0, or the error.
int Restore(const TFrennFileRewrite::TCalls& calls, int fd, const std::string& old, std::size_t changed) {
  int err = WriteAll(calls, fd, old.data(), std::min(changed, old.size()), 0);
  if (err == 0) err = Truncate(fd, static_cast<off_t>(old.size()));
  if (err == 0 && calls.sync(fd) != 0) err = errno;
  return err;
}

bool PastSizeLimit(off_t length) {
  struct rlimit limit {};
  return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
         static_cast<rlim_t>(length) > limit.rlim_cur;
}

TFrennFileRewrite::TCalls SystemCalls() {
  TFrennFileRewrite::TCalls calls;
  calls.write = [](int fd, const void* data, std::size_t size, off_t offset) {
    return ::pwrite(fd, data, size, offset);
  };
  calls.reserve = [](int fd, off_t length) {
    int r = 0;
    do {
      r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length);
    } while (r != 0 && errno == EINTR);
    return r;
  };
  calls.sync = [](int fd) { return ::fsync(fd); };
  return calls;
}

}  // namespace

TFrennFileRewrite::TFrennFileRewrite() : FCalls(SystemCalls()) {}

TFrennFileRewrite::TFrennFileRewrite(TCalls calls) : FCalls(std::move(calls)) {}

TFrennFileRewrite::~TFrennFileRewrite() = default;

TFrennFileRewrite::TResult TFrennFileRewrite::Rewrite(const std::string& fileName,
                                                      const std::string& text) const {
  TResult result;
  const int fd = ::open(fileName.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    result.reason = std::strerror(errno);
    return result;
  }
  // Once the file holds the new text synced, or failed, the descriptor has nothing more to report.
  auto finish = [fd, &result]() {
    ::close(fd);
    return result;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result.reason = std::strerror(errno);
    return finish();
  }
  if (!S_ISREG(st.st_mode)) {
    result.reason = "it is not a regular file";
    return finish();
  }
  std::string old;
  if (const int err = ReadAll(fd, static_cast<std::size_t>(st.st_size), old); err != 0) {
    result.reason = std::strerror(err);
    return finish();
  }
  const off_t oldLength = static_cast<off_t>(old.size());
  const off_t newLength = static_cast<off_t>(text.size());
  // A write past the process's file size limit would end the process half way (SIGXFSZ).
  if (newLength > oldLength && PastSizeLimit(newLength)) {
    result.reason = std::strerror(EFBIG);
    return finish();
  }

  // Room for the longer text before its first byte is written. Blocks reserved past the end change
  // nothing a reader sees.
  if (newLength > oldLength && FCalls.reserve(fd, newLength) != 0) {
    const int err = errno;
    if (err != EOPNOTSUPP && err != ENOSYS) {
      result.reason = std::strerror(err);
      return finish();
    }
    // A file system that cannot reserve: blank lines go past the old end first, so the old text stays
    // whole (and reads as itself) until the room is there.
    const std::string room(text.size() - old.size(), '\n');
    if (const int tailErr = WriteAll(FCalls, fd, room.data(), room.size(), oldLength); tailErr != 0) {
      result.reason = std::strerror(tailErr);
      if (const int restoreErr = Restore(FCalls, fd, old, 0); restoreErr != 0) {
        result.unchanged = false;
        result.restoreReason = std::strerror(restoreErr);
      }
      return finish();
    }
  }

  // A shorter text is written with blank lines up to the old length, then the file is cut: a process
  // ended between the two leaves the new text and blank lines, never the new text and the old one's tail.
  std::string written = text;
  if (newLength < oldLength) written.append(old.size() - text.size(), '\n');
  int err = WriteAll(FCalls, fd, written.data(), written.size(), 0);
  std::size_t changed = written.size();  // the new text's writes end there
  if (err == 0 && newLength < oldLength) err = Truncate(fd, newLength);
  if (err == 0 && FCalls.sync(fd) != 0) err = errno;
  if (err == 0) {
    result.written = true;
    return finish();
  }
  result.reason = std::strerror(err);
  if (const int restoreErr = Restore(FCalls, fd, old, changed); restoreErr != 0) {
    result.unchanged = false;
    result.restoreReason = std::strerror(restoreErr);
  }
  return finish();
}

}  // namespace orvex
