#include "host/orvexservers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "foundation/FrennCommandLine.h"
#include "foundation/FrennIniFile.h"
#include "foundation/FrennTypes.h"
#include "foundation/FrennUtils.h"
#include "host/adminserver.h"
#include "host/connectionlimits.h"
#include "host/orvexconfig.h"
#include "host/orvexconsts.h"
#include "host/orvexservers_internal.h"
#include "host/server.h"
#include "host/ts3server.h"
namespace orvex {

namespace {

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

TOrvexServers::TOrvexServers(const TOrvexServersOptions& options)
    : FConnectionBudget(std::make_shared<TConnectionBudget>(CurrentOpenFileLimit())) {
  // Command-line values; relative ones are made absolute before the working folder changes.
  FConfPath = NormalizePath(MakeAbsolute(NormalizePath(options.confPath, true)), true);
  FLogPath = NormalizePath(MakeAbsolute(NormalizePath(options.logPath, true)), true);
  FPIDFilename = options.pidFilename;
  FPidFileAsked = TrimText(options.pidFilename.empty() ? options.envPidFile : options.pidFilename);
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
    {
      // Looked at before anything is made there: a mistyped folder is named at the load.
      std::error_code ec;
      // A link to nothing is a missing file, and the default never runs in its place.
      const bool named = fs::exists(fs::symlink_status(FConfFilename, ec));
      FConfMissingAtStart = (!named && !fs::is_regular_file(FConfPath + CONF_DEFAULT_FILE_NAME, ec)) ||
                            (named && !fs::exists(fs::status(FConfFilename, ec)));
    }
    // A write over a missing file starts from the default beside it; without one, from nothing (every key
    // then reads as its default anyway).
    FWriter = std::make_unique<TConfWriter>(
        FConfFilename, DefaultConfFileFor(FConfFilename), FOperationsCS, FCS,
        [this](const std::string& line) { Log(line, TFrennLoggerLogLevel::llMinimal); });
    FWriter->OnWritten = [this] { TakeSectionNumbers(); };
    ChooseLogFolder(options);
    if (::chdir(FAppPath.c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(),
                              "Cannot change to the application folder " + FAppPath);
    }
    const int logLevel = ReadLogLevel(*GetIniFile());
    FLogger = std::make_unique<TFrennLogger>(TFrennLogger::kLogToFile | TFrennLogger::kLogToConsole,
                                             FLogPath + "orvexserver.log",
                                             static_cast<TFrennLoggerLogLevel>(logLevel), true);
    SetIniFileWarningHandler([this](const std::string& line) { Log(line, TFrennLoggerLogLevel::llMinimal); });
    PrepareConfLock();
    CopyDefaultConfiguration();
    // Copies of the configuration (secrets included) that a process killed while writing it left behind.
    if (const int removed = TFrennIniFile::RemoveStaleTemporaries(FConfFilename); removed > 0)
      Log(Format("Removed %d temporary copies of the configuration left by an earlier run.", removed),
          TFrennLoggerLogLevel::llMinimal);
    // The update checker keeps its downloads here.
    FUpdatePath = NormalizePath(FConfPath + "updates/", true);
    if (!FolderExists(FUpdatePath)) CreateFolders(FUpdatePath, "update");
    FUpdater = std::make_unique<TFrennUpdate>();
    FUpdater->OnUpdateAvailable = [this](TFrennUpdate&, bool& download) { UpdaterUpdateAvailable(download); };
    FUpdater->OnDownloadBegin = [this](TFrennUpdate&, const std::string& fileName, int fileSize) {
      UpdaterDownloadStarted(fileName, fileSize);
    };
    FUpdater->OnUpdateMessage = [this](TFrennUpdate&, TUpdateMessage msg) { UpdaterStatus(msg); };
    FUpdater->SetVendorID(UPDATE_VENDOR_ID);
    FUpdater->SetSoftwareID(UPDATE_SOFTWARE_ID);
    FUpdater->SetVersion(TVersion{ORVEX_VERSION_MAJOR, ORVEX_VERSION_MINOR, ORVEX_VERSION_RELEASE, ORVEX_VERSION_BUILD});
    FUpdater->SetUpdatePath(FUpdatePath);
    FVersion = FUpdater->VersionStr();
    FCommandLineUpdateCheck = false;
  } catch (...) {
    // A half-made host leaves no pid file and no thread behind.
    if (FWriter) FWriter->StopRetry();
    if (FLogger) SetIniFileWarningHandler(nullptr);
    ReleasePidFile();
    throw;
  }
}

TOrvexServers::~TOrvexServers() {
  if (FWriter) FWriter->StopRetry();
  if (FLogger) SetIniFileWarningHandler(nullptr);
  FUpdater.reset();
  // Callers unload first; served components must never outlive the logger. The admin server goes first:
  // its commands use the game servers.
  FAdminServer.reset();
  FServers.clear();
  FAudioChatServer = nullptr;
  FACServer.reset();
  FPingServerThread.reset();
  ReleasePidFile();
  FLogger.reset();
}

int TOrvexServers::Count() {
  std::lock_guard lock(FCS);
  return static_cast<int>(FServers.size());
}

TOrvexServer* TOrvexServers::GetServer(const std::string& id) {
  std::lock_guard lock(FCS);
  if (!FServersLoaded.load()) return nullptr;
  for (const auto& s : FServers)
    if (s->ID() == id) return s.get();
  return nullptr;
}

TOrvexServer* TOrvexServers::GetServer(uint16_t tcpPort, uint16_t relayPort) {
  std::lock_guard lock(FCS);
  if (!FServersLoaded.load()) return nullptr;
  for (const auto& s : FServers)
    if (s->TCPPort() == tcpPort && s->RelayPort() == relayPort) return s.get();
  return nullptr;
}

bool TOrvexServers::ServerHasVoice(const TOrvexServer& server) const {
  return server.AudioChatServer() != nullptr;
}

TOrvexServers::TCountedLimits TOrvexServers::CountedLimits(const TOrvexServer& server) {
  std::lock_guard lock(FCS);
  auto it = FCounted.find(&server);
  return it != FCounted.end() ? it->second : TCountedLimits{server.MaxConnections(), ServerHasVoice(server)};
}

std::unique_ptr<TOrvexServer> TOrvexServers::TakeServer(TOrvexServer* server) {
  std::lock_guard lock(FCS);
  auto it = std::find_if(FServers.begin(), FServers.end(), [&](const auto& s) { return s.get() == server; });
  if (it == FServers.end()) return nullptr;
  const TCountedLimits counted = CountedLimits(*server);
  FMaxConnections -= counted.maxConnections;
  if (counted.voice) FMaxAudioChatConnections -= counted.maxConnections;
  FCounted.erase(server);
  FMarks.erase(server);
  std::unique_ptr<TOrvexServer> taken = std::move(*it);
  FServers.erase(it);
  return taken;
}

void TOrvexServers::AddServer(std::unique_ptr<TOrvexServer> server) {
  std::lock_guard lock(FCS);
  const TCountedLimits counted{server->MaxConnections(), ServerHasVoice(*server)};
  FMaxConnections += counted.maxConnections;
  if (counted.voice) FMaxAudioChatConnections += counted.maxConnections;
  FCounted[server.get()] = counted;
  FMarks[server.get()] = {server->ID(), server->Name(), server->TCPPort(), server->RelayPort()};
  FServers.push_back(std::move(server));
}

void TOrvexServers::LogLastWords() {
  std::string line;
  {
    std::lock_guard words(FLastWordsCS);
    line = FLastWords;
  }
  if (line.empty()) {
    // Outside the last wait: what is kept, unless a load or a write holds the host lock right now.
    std::unique_lock lock(FCS, std::try_to_lock);
    if (lock.owns_lock())
      line = FWriter->NeverWrittenLine();
    else
      line =
          "[ERROR] Ended while the configuration was in use: changes kept in memory, if any, were never "
          "written to the configuration file.";
  }
  if (line.empty() || !FLogger) return;
  Log(line, kMinimal);
  FLogger->Stop();  // the queued lines reach the file before the process ends
}

void TOrvexServers::Log(const std::string& msg, TFrennLoggerLogLevel level) {
  if (FLogger) FLogger->Log(msg, level);
}

std::unique_ptr<TFrennIniFile> TOrvexServers::GetIniFile() const {
  // Through the store's door. Only a missing file reads as empty (as the default until it is copied into
  // place at a first start): one that cannot be read must never be taken for an empty one (and then
  // written back over the operator's servers and secrets).
  std::string why;
  std::unique_ptr<TFrennIniFile> ini = FWriter->Store().ReadCopy(&why);
  if (!why.empty()) throw std::runtime_error(why);
  return ini;
}

std::string TOrvexServers::ConfTextNow() const { return FWriter->Store().ReadCopy()->GetText(); }

void TOrvexServers::PrintOrLog(const std::string& msg, bool toStdout) {
  if (toStdout) {
    std::cout << msg << std::endl;
  } else {
    Log(msg, TFrennLoggerLogLevel::llMinimal);
  }
}

}  // namespace orvex
