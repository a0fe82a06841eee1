#include "host/orvexservers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "foundation/FrennCommandLine.h"
#include "foundation/FrennIniFile.h"
#include "foundation/FrennTypes.h"
#include "foundation/FrennUtils.h"
#include "host/orvexconfig.h"
#include "host/orvexconsts.h"

namespace orvex {

namespace {

namespace fs = std::filesystem;

std::string CurrentFolder() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// A relative path is taken from the current folder, so it keeps meaning the same place after the
// working folder changes.
std::string MakeAbsolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  const std::string cwd = CurrentFolder();
  return cwd.empty() ? path : cwd + "/" + path;
}

// Everything up to and including the last "/" (empty when there is none).
std::string FolderPart(const std::string& fileName) {
  const size_t slash = fileName.rfind('/');
  return slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
}

bool FolderExists(const std::string& folder) {
  std::error_code ec;
  return !folder.empty() && fs::is_directory(folder, ec);
}

void CreateFolders(const std::string& folder, const char* what) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::system_error(ec, std::string("Cannot create the ") + what + " folder " + folder);
}

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

TOrvexServersOptions TOrvexServersOptions::FromProcess() {
  TOrvexServersOptions options;
  TFrennCommandLine cmd("");
  options.confPath = cmd.GetValue("C", "conf");
  options.logPath = cmd.GetValue("l", "log");
  options.pidFilename = cmd.GetValue("p", "pid");
  options.appPath = cmd.GetValue("a", "app");
  options.envConfigPath = GetEnv("CONFIG_PATH");
  options.envPidFile = GetEnv("PIDFILE");
  return options;
}

TOrvexServers::TOrvexServers() : TOrvexServers(TOrvexServersOptions::FromProcess()) {}

TOrvexServers::TOrvexServers(const TOrvexServersOptions& options) {
  // Command-line values; relative ones are made absolute before the working folder changes.
  FConfPath = NormalizePath(MakeAbsolute(NormalizePath(options.confPath, true)), true);
  FLogPath = NormalizePath(MakeAbsolute(NormalizePath(options.logPath, true)), true);
  FPIDFilename = options.pidFilename;
  FAppPath = NormalizePath(MakeAbsolute(NormalizePath(options.appPath, true)), true);

  if (FAppPath.empty()) FAppPath = GetAppPath();
  if (FConfPath.empty())
    FConfPath = NormalizePath(MakeAbsolute(NormalizePath(options.envConfigPath, true)), true);
  if (FConfPath.empty()) FConfPath = options.defaultConfPath;

  // A pid file name without an existing folder part (a bare name included) falls back to the default.
  if (FPIDFilename.empty()) FPIDFilename = TrimText(options.envPidFile);
  if (FPIDFilename.empty() || !FolderExists(FolderPart(FPIDFilename))) {
    FPIDFilename = options.defaultPidFilename;
  }
  FPIDFilename = MakeAbsolute(FPIDFilename);
  FConfPath = NormalizePath(FConfPath, true);

  if (!ProcessHasConsole.load() && !FPIDFilename.empty()) WritePidFile();
  try {
    FConfFilename = FConfPath + CONF_FILE_NAME;
    CopyDefaultConfiguration();
    ChooseLogFolder(options);
    if (::chdir(FAppPath.c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(),
                              "Cannot change to the application folder " + FAppPath);
    }
    const int logLevel = ReadLogLevel(*GetIniFile());
    FLogger = std::make_unique<TFrennLogger>(TFrennLogger::kLogToFile | TFrennLogger::kLogToConsole,
                                             FLogPath + "orvexserver.log",
                                             static_cast<TFrennLoggerLogLevel>(logLevel), true);
    // The update checker keeps its downloads here.
    FUpdatePath = NormalizePath(FConfPath + "updates/", true);
    if (!FolderExists(FUpdatePath)) CreateFolders(FUpdatePath, "update");
    FVersion = ORVEX_VERSION_TEXT;
    FCommandLineUpdateCheck = false;
  } catch (...) {
    // A half-made host leaves no pid file behind.
    if (FPidFileWritten) ::unlink(FPIDFilename.c_str());
    throw;
  }
}

TOrvexServers::~TOrvexServers() {
  if (FPidFileWritten) ::unlink(FPIDFilename.c_str());  // a failure is ignored
  FLogger.reset();
}

void TOrvexServers::WritePidFile() {
  const std::string folder = FolderPart(FPIDFilename);
  if (!folder.empty() && !FolderExists(folder)) CreateFolders(folder, "pid file");
  // Never follow a symbolic link planted at the pid file's place.
  const int fd = ::open(FPIDFilename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "Cannot write the pid file " + FPIDFilename);
  FPidFileWritten = true;
  struct stat st {};
  const std::string text = std::to_string(::getpid()) + "\n";
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int savedErrno = ok ? 0 : (errno ? errno : EINVAL);
  ::close(fd);
  if (!ok) {
    FPidFileWritten = false;
    throw std::system_error(savedErrno, std::generic_category(), "Cannot write the pid file " + FPIDFilename);
  }
}

void TOrvexServers::CopyDefaultConfiguration() {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(FConfFilename, ec))) return;  // never overwritten
  const std::string defaultFile = FConfPath + CONF_DEFAULT_FILE_NAME;
  if (!fs::is_regular_file(defaultFile, ec)) return;  // no default: every key reads as its default
  // The configuration holds secrets: create it private first, then copy into it.
  const int fd = ::open(FConfFilename.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::close(fd);
  if (!CopyFile(defaultFile, FConfFilename)) ::unlink(FConfFilename.c_str());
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

bool TOrvexServers::Load(bool /*serversOnly*/) {
  // Game servers are not loaded by this build: the host serves nothing.
  FServersLoaded = false;
  return false;
}

void TOrvexServers::Unload(bool /*serversOnly*/) { FServersLoaded = false; }

void TOrvexServers::CheckForUpdates(bool fromCmdLine) {
  FCommandLineUpdateCheck = fromCmdLine;
  PrintOrLog("Checking for updates...", fromCmdLine);
  // The update checker is not part of this build, so the check yields no result to report.
}

void TOrvexServers::ConsoleClientStart() {
  // The Server Manager is not part of this build.
}

void TOrvexServers::Log(const std::string& msg, TFrennLoggerLogLevel level) {
  if (FLogger) FLogger->Log(msg, level);
}

std::unique_ptr<TFrennIniFile> TOrvexServers::GetIniFile() const { return OpenIniFile(FConfFilename); }

void TOrvexServers::PrintOrLog(const std::string& msg, bool toStdout) {
  if (toStdout) {
    std::cout << msg << std::endl;
  } else {
    Log(msg, TFrennLoggerLogLevel::llMinimal);
  }
}

}  // namespace orvex
