/*
 * Opens a configuration path once, without blocking, and sorts what the descriptor refers to into
 * missing, unreadable, not a regular file, or a text read whole. OpenConfFile judges the opened
 * descriptor with fstat, not the name. For a regular file, DoorTarget records the path a write
 * should replace, resolving a symbolic link through /proc/self/fd or realpath. A read error after
 * opening clears both text and target.
 */
#include "host/confdoor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace orvex {

namespace {

// A folder gets the system's EISDIR text; other kinds get a fixed sentence end.
std::string DoorKindText(mode_t mode) {
  if (S_ISDIR(mode)) return std::strerror(EISDIR);
  if (S_ISFIFO(mode)) return "it is a named pipe, not a file";
  if (S_ISSOCK(mode)) return "it is a socket, not a file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a file";
  return "it is not a regular file";
}

// The file a descriptor opened, as a path: where a write of it goes. A link is followed to its file.
std::string DoorTarget(int fd, const std::string& fileName) {
  struct stat link {};
  // A path that is not a link, or that lstat cannot examine, is its own target.
  if (::lstat(fileName.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return fileName;
  char path[PATH_MAX + 1];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), path, PATH_MAX);
  // readlink adds no terminator, so exactly n bytes are copied; a failed or relative answer falls
  // back to realpath, then to the name.
  if (n > 0 && path[0] == '/') return std::string(path, static_cast<size_t>(n));
  if (char* real = ::realpath(fileName.c_str(), nullptr)) {
    std::string target = real;
    std::free(real);
    return target;
  }
  return fileName;
}

}  // namespace

bool TConfFileText::Empty() const {
  if (kind != TConfFileKind::fkText) return false;
  // Any byte at or below a space counts as blank, so a file of only newlines or tabs is empty.
  for (const char c : text)
    if (static_cast<unsigned char>(c) > ' ') return false;
  return true;
}

TConfFileText OpenConfFile(const std::string& fileName) {
  TConfFileText result;
  // Never blocks: a named pipe at the path is judged by what it is, not waited on for a writer.
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Kind stays at its default fkMissing, with no error or reason.
    if (errno == ENOENT) return result;  // missing, or a link to nothing
    result.kind = TConfFileKind::fkUnreadable;
    result.error = errno;
    result.reason = std::strerror(errno);
    return result;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result.kind = TConfFileKind::fkUnreadable;
    result.error = errno;
    result.reason = std::strerror(errno);
    ::close(fd);
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.kind = TConfFileKind::fkNotAFile;
    result.error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    result.reason = DoorKindText(st.st_mode);
    ::close(fd);
    return result;
  }
  result.target = DoorTarget(fd, fileName);
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      result.text.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    // A read interrupted by a signal is retried.
    if (errno == EINTR) continue;
    result.kind = TConfFileKind::fkUnreadable;
    result.error = errno;
    result.reason = std::strerror(errno);
    result.text.clear();
    result.target.clear();
    ::close(fd);
    return result;
  }
  ::close(fd);
  result.kind = TConfFileKind::fkText;
  return result;
}

}  // namespace orvex
