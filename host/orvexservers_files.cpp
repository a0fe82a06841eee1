// The process's own files: the pid file, the log folder, the configuration folder's lock and the
// default configuration copied at a first start.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "foundation/FrennFileLock.h"
#include "foundation/FrennUtils.h"
#include "host/orvexconfig.h"
#include "host/orvexservers.h"
#include "host/orvexservers_internal.h"

namespace orvex {

void TOrvexServers::WritePidFile() {
  const std::string folder = FolderPart(FPIDFilename);
  if (!folder.empty() && !FolderExists(folder)) CreateFolders(folder, "pid file");
  // The name given when it went to the default place for want of its folder.
  const std::string asked = !FPidFileAsked.empty() && MakeAbsolute(FPidFileAsked) != FPIDFilename
                                ? " (the name given, " + FPidFileAsked + ", has no existing folder)"
                                : std::string();
  auto failure = [this, asked](int err, const std::string& why) {
    return std::system_error(err, std::generic_category(),
                             "Cannot write the pid file " + FPIDFilename + asked + why);
  };
  // The file stays open and locked for the life of the host: a second daemon with the same pid file
  // finds it locked and leaves it as it is. A file that the running one deleted while this one waited
  // for its lock is not the pid file any more; then the name is opened again.
  for (int attempt = 0;; ++attempt) {
    // Never follow a symbolic link planted at the pid file's place.
    const int fd = ::open(FPIDFilename.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw failure(errno, "");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      const int err = errno ? errno : EINVAL;
      ::close(fd);
      throw failure(S_ISREG(st.st_mode) ? err : EINVAL, "");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) throw failure(err, ": another instance is running");
      throw failure(err, "");
    }
    struct stat named {};
    if (::stat(FPIDFilename.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
      ::close(fd);
      if (attempt < 10) continue;
      throw failure(EAGAIN, "");
    }
    FPidFd = fd;
    break;
  }
  FPidFileWritten = true;
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(FPidFd, 0) != 0 ||
      ::write(FPidFd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    const int err = errno ? errno : EIO;
    ReleasePidFile();
    throw failure(err, "");
  }
}

void TOrvexServers::ReleasePidFile() {
  if (FPidFileWritten) ::unlink(FPIDFilename.c_str());  // a failure is ignored
  FPidFileWritten = false;
  if (FPidFd >= 0) ::close(FPidFd);  // the lock goes with the descriptor, after the name is gone
  FPidFd = -1;
}

void TOrvexServers::CopyDefaultConfiguration() {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(FConfFilename, ec))) return;             // never overwritten
  if (!fs::is_regular_file(FConfPath + CONF_DEFAULT_FILE_NAME, ec)) return;  // every key reads as its default
  FWriter->CopyDefault();
}

void TOrvexServers::PrepareConfLock() {
  const std::string note = TFrennFileLock::Prepare(FConfFilename);
  if (!note.empty()) Log(note, TFrennLoggerLogLevel::llMinimal);
}

void TOrvexServers::ChooseLogFolder(const TOrvexServersOptions& options) {
  if (FLogPath.empty()) {
    // A relative LogPath means a folder under the application folder, where the process will run.
    FLogPath = NormalizePath(GetIniFile()->ReadString(SECTION_ORVEX_SERVER, "LogPath", ""), true);
    if (!FLogPath.empty() && FLogPath[0] != '/') FLogPath = FAppPath + FLogPath;
  }
  if (FLogPath.empty()) FLogPath = FAppPath + "log/";
  if (!FolderExists(FLogPath)) {
    FLogPath = NormalizePath(options.fallbackLogPath, true);
    if (!FolderExists(FLogPath)) CreateFolders(FLogPath, "log");
  }
}

}  // namespace orvex
