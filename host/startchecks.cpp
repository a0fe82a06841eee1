// Texts for the failures of a start that an operator meets first: a log nobody can write, a port the
// account may not bind, an address the host does not have, a start as root, a configuration folder
// without a configuration.
#include "host/startchecks.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/FrennUtils.h"

namespace orvex {

std::string LogFileProblem(const std::string& logFile) {
  // The logger's own open: append, made when missing.
  const int fd = ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    return std::string();
  }
  return Format("The log file %s cannot be written: %s; the server runs without a log until it can be",
                logFile.c_str(), std::strerror(errno));
}

std::string BindHint(int err, int port, const std::string& localAddress) {
  if ((err == EACCES || err == EPERM) && port > 0 && port < 1024)
    return " (a port below 1024 needs root or the capability CAP_NET_BIND_SERVICE: choose a port from 1024 "
           "up, or grant the capability)";
  if (err == EADDRNOTAVAIL && !localAddress.empty())
    return Format(" (LocalAddress %s of section OrvexServer is not an address of this host)",
                  localAddress.c_str());
  return std::string();
}

std::string RootWarning(const std::string& confFolder, const std::string& logFolder, bool& foreign) {
  foreign = false;
  if (::geteuid() != 0) return std::string();
  struct stat st {};
  std::string owner = "the service account";
  if (::stat(confFolder.c_str(), &st) == 0 && st.st_uid != 0) {
    foreign = true;
    const passwd* pw = ::getpwuid(st.st_uid);
    owner = pw != nullptr ? std::string(pw->pw_name) : std::to_string(st.st_uid);
  }
  return Format(
      "WARNING: Running as root: the files this start makes or rewrites (the configuration and its "
      "lock file in %s, updates/ there, the log in %s) become root's, and a later start as %s fails "
      "with \"Permission denied\".  Run it as the service account; to give the files back: chown -R "
      "%s %s %s",
      confFolder.c_str(), logFolder.c_str(), owner.c_str(), foreign ? owner.c_str() : "<account>",
      confFolder.c_str(), logFolder.c_str());
}

std::string NoConfigurationText(const std::string& confFolder, const std::string& confFileName) {
  return Format(
      "No configuration was found in %s (no %s there): the built-in defaults hold no game server "
      "(is the folder given with -C, or $CONFIG_PATH, the right one?)",
      confFolder.c_str(), confFileName.c_str());
}

}  // namespace orvex
