#include "host/orvexservers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "foundation/FrennCommandLine.h"
#include "foundation/FrennFileLock.h"
#include "foundation/FrennHTTPCli.h"
#include "foundation/FrennIniFile.h"
#include "foundation/FrennTypes.h"
#include "foundation/FrennUtils.h"
#include "host/adminserver.h"
#include "host/confstore.h"
#include "host/connectionlimits.h"
#include "host/ipxrelayserver.h"
#include "host/orvexconfig.h"
#include "host/orvexconsts.h"
#include "host/server.h"
#include "host/serverloadplan.h"
#include "host/tcpclientthread.h"  // SteadyClockMs
#include "host/ts3server.h"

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

bool FolderExists(const std::string& folder) {
  std::error_code ec;
  return !folder.empty() && fs::is_directory(folder, ec);
}

// Why a port that a server could not open cannot be bound now ("" when it can): the reason of a start's
// failure for its report, found once the failed server has closed what it had opened.
std::string PortOpenError(const std::string& address, int port, bool udp) {
  const int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  if (!udp) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!address.empty() && ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return "LocalAddress " + address + " is not an IPv4 address";
  }
  std::string error;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) error = std::strerror(errno);
  ::close(fd);
  return error;
}

// "TCP port 7000: Address already in use", or the port alone when the reason is not known.
std::string PortFailure(const std::string& address, int port, bool udp, const std::string& what) {
  const std::string error = PortOpenError(address, port, udp);
  return Format("%s %d (%s) could not be opened", what.c_str(), port, udp ? "UDP" : "TCP") +
         (error.empty() ? std::string() : ": " + error);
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

void TOrvexServers::WritePidFile() {
  const std::string folder = FolderPart(FPIDFilename);
  if (!folder.empty() && !FolderExists(folder)) CreateFolders(folder, "pid file");
  auto failure = [this](int err, const std::string& why) {
    return std::system_error(err, std::generic_category(), "Cannot write the pid file " + FPIDFilename + why);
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

namespace {

constexpr TFrennLoggerLogLevel kMinimal = TFrennLoggerLogLevel::llMinimal;

// The one change of a load step, when it has one.
std::vector<TConfChange> ChangeIfAny(std::optional<TConfChange> change) {
  std::vector<TConfChange> changes;
  if (change) changes.push_back(std::move(*change));
  return changes;
}

// The removal of the Server Manager's mark KEY_SERVERS_CHANGED by a load whose game servers are the file's:
// it holds only while NumServers and every key of the sections 1..count still hold what the load read.
std::optional<TConfChange> ServersChangedRemoval(const TFrennIniFile& ini, int count) {
  if (!ini.ValueExists(SECTION_ORVEX_SERVER, KEY_SERVERS_CHANGED)) return std::nullopt;
  TConfChange change;
  change.what = Format("the removal of %s", KEY_SERVERS_CHANGED);
  change.keys.push_back(PlainKey(ini, SECTION_ORVEX_SERVER, KEY_SERVERS_CHANGED, std::nullopt));
  TConfKey numServers = PlainKey(ini, SECTION_ORVEX_SERVER, "NumServers", std::nullopt);
  numServers.wanted = numServers.seen;
  change.keys.push_back(numServers);
  for (int i = 1; i <= count; ++i) {
    const std::string section = ServerSectionName(i);
    if (!ini.SectionExists(section)) continue;
    const TServerSectionMark mark = ServerSectionMarkOf(ini, i);
    for (const std::string& key : ini.ReadSection(section)) {
      TConfKey same = PlainKey(ini, section, key, std::nullopt);
      same.section = TConfSection::Server(mark);
      same.wanted = same.seen;
      change.keys.push_back(std::move(same));
    }
  }
  return change;
}

// Whether section Server<k> of ini, which holds mark's ID, is the server the daemon loaded under that ID:
// it holds the name or the ports the daemon loaded it with or saved there. A section that holds the ID
// with another server's name and ports (IDs swapped by hand) is not.
bool HoldsLoadedServer(const TFrennIniFile& ini, int k, const TServerSectionMark& mark) {
  const std::string section = ServerSectionName(k);
  const bool sameName = TrimText(ini.ReadString(section, "Name", "")) == TrimText(mark.name);
  const bool samePorts = ini.ReadInteger(section, "TCPPort", 0) == mark.tcpPort &&
                         ini.ReadInteger(section, "RelayPort", 0) == mark.relayPort;
  return sameName || samePorts;
}

std::string ServerText(const std::string& name, int tcpPort, int relayPort) {
  return Format("\"%s\" (TCP port %d, relay port %d)", TrimText(name).c_str(), tcpPort, relayPort);
}

}  // namespace

std::vector<int> TOrvexServers::FindOwnSections(const TFrennIniFile& ini, const TSectionMark& mark) {
  std::vector<int> found = FindServerSections(ini, mark);
  if (mark.id.empty()) return found;
  found.erase(
      std::remove_if(found.begin(), found.end(), [&](int k) { return !HoldsLoadedServer(ini, k, mark); }),
      found.end());
  return found;
}

std::string TOrvexServers::OtherServerUnderId(const TFrennIniFile& ini, const TSectionMark& mark,
                                              const std::string& outcome) {
  if (mark.id.empty()) return {};
  for (const int k : FindServerSections(ini, mark)) {
    if (HoldsLoadedServer(ini, k, mark)) continue;
    const std::string section = ServerSectionName(k);
    return Format(
        "The configuration file's section [%s] holds the ID \"%s\" with the game server %s, not "
        "the game server %s that this daemon runs under that ID: %s.  Reload the "
        "servers to run them as the file holds them now.",
        section.c_str(), mark.id.c_str(),
        ServerText(ini.ReadString(section, "Name", ""), ini.ReadInteger(section, "TCPPort", 0),
                   ini.ReadInteger(section, "RelayPort", 0))
            .c_str(),
        ServerText(mark.name, mark.tcpPort, mark.relayPort).c_str(), outcome.c_str());
  }
  return {};
}

std::string TOrvexServers::OtherServerNamedBy(TOrvexServer* server, const std::string& outcome) {
  TSectionMark mark;
  {
    std::lock_guard lock(FCS);
    auto it = FMarks.find(server);
    if (it == FMarks.end()) return {};
    mark = it->second;
  }
  const std::unique_ptr<TFrennIniFile> now = ReadConfOrNull();
  return now ? OtherServerUnderId(*now, mark, outcome) : std::string();
}

bool TOrvexServers::Reload(std::string& why) {
  std::lock_guard operations(FOperationsCS);
  // The file is read before anything stops: the load runs on this text, so a file that goes away between
  // the check and the load can never make the servers load from nothing or from the default.
  std::string text;
  why = ReadConfiguration(text);
  if (!why.empty()) {
    why += ".  Nothing was reloaded: every running server keeps running.";
    return false;
  }
  Unload(true);
  {
    std::lock_guard lock(FCS);
    FReloadText = std::move(text);
  }
  Load(true);
  return true;
}

std::string TOrvexServers::ReadConfiguration(std::string& text) const {
  const std::string what = "Cannot read the configuration file " + FConfFilename + ": ";
  const int fd = ::open(FConfFilename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return what + std::strerror(errno);
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0)
    why = what + std::strerror(errno);
  else if (S_ISDIR(st.st_mode))
    why = what + std::strerror(EISDIR);
  else if (!S_ISREG(st.st_mode))
    why = what + "it is not a file";
  char buffer[65536];
  while (why.empty()) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = what + std::strerror(errno);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return why;
}

std::string TOrvexServers::ConfigurationUnreadable() const {
  std::string text;
  return ReadConfiguration(text);
}

bool TOrvexServers::Load(bool serversOnly) {
  std::lock_guard operations(FOperationsCS);
  {
    std::lock_guard problems(FStartProblemsCS);
    FStartProblems.clear();
  }
  if (!serversOnly) {
    Log(Format("Orvex Server %s is starting...", ORVEX_PRODUCT_KIND), kMinimal);
    Log(Format("Server version: [%s], %s", FVersion.c_str(), ORVEX_PLATFORM_BITS), kMinimal);
    if (FPidFileWritten) {
      // A name without an existing folder (a bare name included) went to the default place.
      const bool moved = !FPidFileAsked.empty() && MakeAbsolute(FPidFileAsked) != FPIDFilename;
      Log(Format("Pid file: %s%s", FPIDFilename.c_str(),
                 moved
                     ? Format(" (the name given, %s, has no existing folder)", FPidFileAsked.c_str()).c_str()
                     : ""),
          kMinimal);
    }
    // The check may wait up to a minute for its service: the file is read after it.
    CheckForUpdates(false);
  }
  // Read once, after the update check: what the file holds now is what the host knows (the store's
  // Known), and the load runs on it with the changes kept from earlier writes applied. What this load
  // changes is written as changes of the keys it names, judged against that, never as this copy: the web
  // calls of the load hold no lock, and another writer may change the file meanwhile. A change that cannot
  // be written now is kept: the load goes on with it, and so do the servers, and it is written later.
  std::unique_ptr<TFrennIniFile> ini;
  {
    std::lock_guard lock(FCS);
    if (FReloadText) {
      // A reload runs on the text it read before it stopped the servers.
      ini = std::make_unique<TFrennIniFile>(std::string());
      ini->SetText(*FReloadText);
      if (ini->ParsesWhole()) FWriter->Store().SetKnown(*FReloadText);
      FReloadText.reset();
    } else {
      ini = FWriter->Store().ReadAsKnown();
    }
    FWriter->ApplyKept(*ini);
  }
  auto step = [this, &ini](std::vector<TConfChange> changes) {
    std::vector<TKeptChange> kept;
    for (TConfChange& change : changes) kept.push_back({std::move(change), {}, false});
    return FWriter->LoadChanges(ini.get(), std::move(kept), TFrennFileLock::kDefaultWaitMs);
  };

  // Ping server (every load).
  step(ChangeIfAny(PingPortMigration(*ini)));
  TRefusals refused;
  FPingPort = ReadPingPort(*ini, &refused);
  ReportRefusals(refused, Format("the default %d is used", DEFAULT_PING_PORT));
  FLocalAddress = ReadLocalAddress(*ini);
  FPingServerThread =
      std::make_unique<TPingServerThread>(FLocalAddress, static_cast<uint16_t>(FPingPort), FLogger.get());
  if (FPingServerThread->Active())
    Log(Format("Ping server started on UDP port: %d", FPingPort), kMinimal);
  else
    StartProblem("Ping server not started: " + PortFailure(FLocalAddress, FPingPort, true, "ping port"));

  // Admin server (not on a reload). Its commands wait for the end of this load (FOperationsCS).
  if (!serversOnly) {
    step(ChangeIfAny(AdminPortMigration(*ini)));
    refused.clear();
    FAdminPort = ReadAdminPort(*ini, &refused);
    ReportRefusals(refused, Format("the default %d is used", DEFAULT_ADMIN_PORT));
    FRemoteAdminPassword = ReadRemoteAdminPassword(*ini);
    Log(FRemoteAdminPassword.empty() ? "Server can NOT be remote administered."
                                     : "Server can be remote administered.",
        kMinimal);
    // A password another writer stores first is the one to use (the Server Manager uses the file's).
    if (std::optional<TConfChange> made = LocalPasswordChange(*ini, NewGUIDString(false)))
      FWriter->LoadChanges(
          ini.get(),
          {{std::move(*made), [this](const TConfChangeResult& r) { TakeLocalPassword(r); }, false}},
          TFrennFileLock::kDefaultWaitMs);
    {
      std::lock_guard lock(FCS);
      FLocalAdminPassword = ReadLocalAdminPassword(*ini);
    }
    FAdminServer = std::make_unique<TAdminServer>(FLocalAddress, static_cast<uint16_t>(FAdminPort),
                                                  FLocalAdminPassword, FRemoteAdminPassword, this);
    // The port is open (or has failed) before the host says it is listening; the bind takes no time.
    FAdminServer->WaitListenerStarted(5000);
    if (FAdminServer->Listening())
      Log(Format("Admin server started on TCP port: %d", FAdminPort), kMinimal);
    else
      StartProblem(
          "Admin server not started: " + PortFailure(FLocalAddress, FAdminPort, false, "admin port") +
          "; the Server Manager cannot reach this daemon");
  }

  {
    std::lock_guard lock(FCS);
    FServers.clear();
    FCounted.clear();
    FMarks.clear();
  }

  // Web login: a stored access token is used as it is; else the credentials are exchanged for one.
  FWebService = ReadWebServiceSettings(*ini);
  if (!IsHttpsURL(FWebService.url))
    Log(Format("[ERROR] WebServiceURL [%s] does not start with https://: web service requests are refused.",
               FWebService.url.c_str()),
        kMinimal);
  step(ChangeIfAny(LoginKeysChange(*ini)));
  const TLoginSettings login = ReadLoginSettings(*ini);
  FOrvexRestrictToIP = login.restrictToIP;
  FOrvexAccessToken = login.accessToken;
  if (FOrvexAccessToken.empty() && (login.username.empty() || login.password.empty()))
    Log("WARNING: Orvex credentials are not configured.  Servers will not be registered and will not be "
        "available "
        "to players.",
        kMinimal);
  else if (!FOrvexAccessToken.empty())
    Log("Access token present.", kMinimal);
  else {
    Log("No access token present.  Validating Orvex credentials and obtaining access token...", kMinimal);
    ObtainAccessToken(*ini, login.username, login.password);
  }

  // Audio chat: the voice kit and its one virtual server.
  step(AudioChatMigration(*ini));
  LoadAudioChat(*ini, login.username);

  // Game servers.
  // Sections past the last one that exists would only load as absent: the walk ends there.
  const int n = SectionsToLoad(*ini);
  Log(Format("# Servers to load: %d", n), kMinimal);
  if (n <= 0)
    NoteStartProblem(
        Format("%s holds no game server to load (NumServers of section OrvexServer, "
               "and sections Server1, Server2, ...)",
               FConfFilename.c_str()));
  TServerLoadLimits limits(FTotalMaxClients, FTotalMaxAudioChatClients);
  int loaded = 0;
  // The load's changes to the game-server sections, written at its end: first the removal of the Server
  // Manager's mark (judged against the sections as read), then each section's migration.
  std::vector<TKeptChange> sectionChanges;
  for (TConfChange& change : ChangeIfAny(ServersChangedRemoval(*ini, n)))
    sectionChanges.push_back({std::move(change), {}, false});
  FPlayerBaseKey = ReadPlayerBaseKey(*ini);
  if (!IsValidPlayerBaseKey(FPlayerBaseKey)) {
    Log("[ERROR] PlayerBaseKey must be 32 letters and digits.  No server will be loaded.", kMinimal);
    NoteStartProblem(
        "PlayerBaseKey of section OrvexServer must be 32 letters and digits: no game "
        "server was loaded");
  } else {
    for (int i = 1; i <= n; ++i) {
      if (std::optional<TConfChange> migration = ServerSectionMigration(*ini, i)) {
        TConfStore::Apply(*ini, {*migration});
        sectionChanges.push_back({std::move(*migration), {}, false});
      }
      LoadServerSection(*ini, i, limits, loaded);
    }
  }

  FServersLoaded = true;
  FMaxConnections = limits.Total();
  FMaxAudioChatConnections = limits.AudioTotal();
  Log(Format("Total combined connection limit: %d", FMaxConnections), kMinimal);
  Log(Format("Total combined audio chat connection limit: %d", FMaxAudioChatConnections), kMinimal);
  Log(Format("Servers loaded: %d", loaded), kMinimal);
  LogOpenFileLimit();
  SaveLoadChanges(*ini, std::move(sectionChanges));

  if (Count() == 0) return false;
  Log(Format("Orvex Server %s is listening...", ORVEX_PRODUCT_KIND), kMinimal);
  return true;
}

void TOrvexServers::LogOpenFileLimit() {
  // The limit was raised to the hard one at start; the running game servers share what it leaves.
  FConnectionBudget->SetDescriptors(CurrentOpenFileLimit());
  const std::uint64_t limit = FConnectionBudget->Descriptors();
  Log(Format("Open file limit: %llu.  Connections before login: at most %d per game server, %d per "
             "address.",
             static_cast<unsigned long long>(limit), FConnectionBudget->PreLoginBound(), kPreLoginPerAddress),
      kMinimal);
  const std::uint64_t needed = FConnectionBudget->Needed();
  if (limit < needed)
    Log(Format("WARNING: The open file limit (%llu) is too low for the loaded game servers: they need %llu "
               "(%d players, %d connections before login per game server, the admin port, the web client "
               "and files).  Raise the hard limit of open files.",
               static_cast<unsigned long long>(limit), static_cast<unsigned long long>(needed),
               FConnectionBudget->CountedPlayers(), kPreLoginWantedPerServer),
        kMinimal);
}

void TOrvexServers::StartProblem(const std::string& text) {
  Log("[ERROR] " + text + ".", kMinimal);
  NoteStartProblem(text);
}

void TOrvexServers::NoteStartProblem(const std::string& text) {
  std::lock_guard problems(FStartProblemsCS);
  FStartProblems.push_back(text);
}

std::vector<std::string> TOrvexServers::StartProblems() const {
  std::lock_guard problems(FStartProblemsCS);
  return FStartProblems;
}

void TOrvexServers::ReportRefusals(const TRefusals& refused, const std::string& consequence) {
  for (const TRefusedValue& r : refused) StartProblem(RefusalText(r) + ": " + consequence);
}

void TOrvexServers::LoadServerSection(TFrennIniFile& ini, int i, TServerLoadLimits& limits, int& loaded) {
  const TServerConfig sc = ReadServerSection(ini, i);
  const std::string named =
      sc.name.empty() ? Format("Server #%d", i) : Format("Server #%d \"%s\"", i, sc.name.c_str());
  ReportRefusals(sc.refused, Format("server #%d is not loaded", i));
  if (sc.welcomeMessageCut)
    Log(Format("WARNING: Server #%d: WelcomeMessage is too long for the login reply; it was cut to %d bytes.",
               i, static_cast<int>(sc.welcomeMessage.size())),
        kMinimal);
  // The section's voice server: the host's one, when audio chat runs and the section wants it.
  std::string refusal;
  const TServerLoadLimits::TAdmission admission =
      limits.Admit(i, sc.maxConnections, FAudioChatEnabled && FAudioChatServer != nullptr && sc.audioChat,
                   [this, &refusal](const std::string& line) {
                     Log(line, kMinimal);
                     refusal = line;
                   });
  if (!admission.load) {
    NoteStartProblem(named + " did not start: " + refusal);
    return;
  }
  const int max = admission.maxConnections;
  const bool voice = admission.voice;

  if (sc.tcpPort <= 0 || sc.relayPort <= 0) {
    if (sc.refused.empty())
      NoteStartProblem(named +
                               Format(" did not start: its TCPPort or RelayPort (section Server%d) is "
                                      "not set",
                                      i));
    return;
  }
  const TOrvexServerPortError clash = CheckPorts(sc.tcpPort, sc.relayPort, 1, "");
  if (clash._type == TOrvexServerPortErrorType::peTCP) {
    Log(Format("Server #%d will not be loaded.  TCP Port %d is already in use by server #%d.", i, sc.tcpPort,
               clash.serverIndex),
        kMinimal);
    NoteStartProblem(named + Format(" did not start: TCP port %d is already in use by server #%d",
                                            sc.tcpPort, clash.serverIndex));
    return;
  }
  if (clash._type == TOrvexServerPortErrorType::peRelay) {
    Log(Format("Server #%d will not be loaded.  Relay Port %d (%s) is already in use by server #%d.", i,
               sc.relayPort, "UDP", clash.serverIndex),
        kMinimal);
    NoteStartProblem(named +
                             Format(" did not start: relay port %d (UDP) is already in use by server #%d",
                                    sc.relayPort, clash.serverIndex));
    return;
  }
  Log(Format("Server %d: %s Relay Server. Name=\"%s\", TCP=%d, RelayPort(%s)=%d, MaxConnections=%d", i,
             RelayTypeToString(1).c_str(), sc.name.c_str(), sc.tcpPort, RelayProtocolToString(1).c_str(),
             sc.relayPort, max),
      kMinimal);
  std::unique_ptr<TOrvexServer> server =
      CreateServer(sc.id, i, 1, sc.name, sc.host, FLocalAddress, static_cast<uint16_t>(sc.tcpPort),
                   static_cast<uint16_t>(sc.relayPort), max, sc.password, sc.noPlayerRooms,
                   sc.friendPrivateAccess, sc.friendRooms, sc.welcomeMessage, sc.hidePings,
                   voice ? FAudioChatServer : nullptr, sc.maxCodec, sc.maxCodecQuality);
  if (!server) {
    Log(Format("Server #%d was not created!", i), kMinimal);
    NoteStartProblem(named + " did not start: it was not created");
    return;
  }
  if (!server->Start()) {
    Log(Format("Server #%d will not be loaded because one or more of its ports are in use by another running "
               "process.",
               i),
        kMinimal);
    server.reset();  // the server stops and closes what it opened before its ports are tried again
    std::string why = PortOpenError(FLocalAddress, sc.tcpPort, false);
    std::string port = Format("TCP port %d", sc.tcpPort);
    if (why.empty()) {
      why = PortOpenError(FLocalAddress, sc.relayPort, true);
      port = Format("relay port %d (UDP)", sc.relayPort);
    }
    StartProblem(named + (why.empty() ? std::string(" did not start: one of its ports could not be opened")
                                      : " did not start: " + port + " could not be opened: " + why));
    return;
  }
  ++loaded;
  limits.Count(admission);
  Log(Format("Server %d: Loaded!", i), kMinimal);
  // The section as loaded; its registration goes to the file at the end of the load (SaveLoadChanges).
  const TSectionMark mark{sc.id, sc.name, sc.tcpPort, sc.relayPort};
  std::lock_guard lock(FCS);
  FCounted[server.get()] = {max, voice};
  FMarks[server.get()] = mark;
  FServers.push_back(std::move(server));
}

TOrvexServers::TRegistrationPlace TOrvexServers::PlaceRegistration(const TFrennIniFile* now,
                                                                   TSectionMark& mark) {
  if (now == nullptr || !mark.id.empty() || !FindServerSections(*now, mark).empty())
    return TRegistrationPlace::rpSection;
  // The section without an ID that has the server's ports: another writer renamed it meanwhile.
  std::vector<int> samePorts;
  for (const std::string& name : now->ReadSections()) {
    if (name.size() <= 6 || !SameText(name.substr(0, 6), "Server")) continue;
    const int k = std::atoi(name.c_str() + 6);
    if (k < 1 || !SameText(name, ServerSectionName(k))) continue;
    TSectionMark renamed{"", now->ReadString(name, "Name", ""), mark.tcpPort, mark.relayPort};
    if (IsServerSection(*now, k, renamed)) samePorts.push_back(k);
  }
  if (samePorts.size() > 1) return TRegistrationPlace::rpSection;  // not one: the write says so
  if (samePorts.empty()) return TRegistrationPlace::rpRemoved;
  mark.name = now->ReadString(ServerSectionName(samePorts.front()), "Name", "");
  return TRegistrationPlace::rpRenamed;
}

std::unique_ptr<TFrennIniFile> TOrvexServers::ReadConfOrNull() {
  try {
    if (!ConfigurationUnreadable().empty()) return nullptr;
    return ReadConf();
  } catch (const std::exception&) {
    return nullptr;  // the write that follows says why
  }
}

void TOrvexServers::DeleteRemovedRegistrations(const std::vector<TOrvexServer*>& removed) {
  // Outside the host lock: each waits for the web service.
  for (TOrvexServer* server : removed) {
    const bool deleted = server->OrvexDelete();
    Log(Format("Server #%d: its section was removed from the configuration file while it registered: its "
               "registration %s.  It runs until the servers are reloaded.",
               server->ServerIndex(),
               deleted ? "was deleted at the web service" : "could not be deleted at the web service"),
        kMinimal);
  }
}

void TOrvexServers::SaveLoadChanges(const TFrennIniFile& ini, std::vector<TKeptChange> changes) {
  bool waiting = false;
  std::vector<TOrvexServer*> removed;
  {
    std::lock_guard lock(FCS);
    waiting = FWriter->HasKept();
    // The file as it is now: another writer may have renamed or removed a section while its server
    // registered (the web calls of the load hold no lock).
    std::unique_ptr<TFrennIniFile> now;
    for (const auto& server : FServers) {
      TSectionMark& mark = FMarks[server.get()];
      if (!((server->Registered() && server->ID() != mark.id) || server->AlreadyRegistered())) continue;
      if (!now && mark.id.empty()) now = ReadConfOrNull();
      switch (PlaceRegistration(server->Registered() ? now.get() : nullptr, mark)) {
        case TRegistrationPlace::rpSection:
          changes.push_back(RegistrationChange(ini, *server, mark));
          break;
        case TRegistrationPlace::rpRenamed:
          changes.push_back(RegistrationChange(*now, *server, mark));
          break;
        case TRegistrationPlace::rpRemoved:
          removed.push_back(server.get());
          break;
      }
    }
  }
  DeleteRemovedRegistrations(removed);
  // A change kept earlier waited for the lock already: this write only tries it once more, briefly.
  FWriter->LoadChanges(nullptr, std::move(changes),
                       waiting ? TConfWriter::kRetryWaitMs : TFrennFileLock::kDefaultWaitMs, true);
}

TOrvexServers::TKeptChange TOrvexServers::RegistrationChange(const TFrennIniFile& ini, TOrvexServer& server,
                                                             TSectionMark& mark) {
  const TSectionMark loaded = mark;
  const int index = server.ServerIndex();
  const bool registered = server.Registered();
  const bool known = server.AlreadyRegistered();
  const std::string id = server.ID();
  // What the host runs on holds the section the mark names, as the file will once the kept changes before
  // this one are written: its values are what this change expects to find.
  const std::vector<int> found = FindServerSections(ini, loaded);
  const std::string section = found.size() == 1 ? ServerSectionName(found.front()) : std::string();
  auto key = [&](const char* name, std::string wanted) {
    TConfKey k;
    k.section = TConfSection::Server(loaded);
    k.key = name;
    if (!section.empty() && ini.ValueExists(section, name)) k.seen = ini.ReadString(section, name, "");
    k.wanted = std::move(wanted);
    return k;
  };
  TKeptChange change;
  change.change.what = Format("the registration ID [%s] of server %d", id.c_str(), index);
  if (registered) {
    change.change.keys.push_back(key("ID", id));
    mark.id = id;
  }
  if (known) {
    change.change.keys.push_back(key("Host", server.Host()));
    change.change.keys.push_back(key("Name", server.Name()));
    change.change.keys.push_back(key("NoPlayerRooms", server.NoPlayerRooms() ? "1" : "0"));
    mark.name = server.Name();
  }
  // Kept for later, it still finds a section without an ID that another writer renamed meanwhile, by the
  // ports its server runs on; the values stay those decided here.
  if (loaded.id.empty()) {
    change.onNotFound = [this](TConfChange& kept) {
      if (kept.keys.empty()) return false;
      TSectionMark moved = kept.keys.front().section.server;
      const std::unique_ptr<TFrennIniFile> now = ReadConfOrNull();
      if (PlaceRegistration(now.get(), moved) != TRegistrationPlace::rpRenamed) return false;
      for (TConfKey& k : kept.keys) k.section.server = moved;
      Log("The game server of " + kept.what +
              " was renamed in the configuration file meanwhile: its section is "
              "the one with its ports, \"" +
              TrimText(moved.name) + "\".",
          kMinimal);
      return true;
    };
  }
  return change;
}

void TOrvexServers::TakeSectionNumbers() {
  const TFrennIniFile& known = FWriter->Known();
  for (const auto& server : FServers) {
    const auto mark = FMarks.find(server.get());
    if (mark == FMarks.end()) continue;
    const std::vector<int> found = FindOwnSections(known, mark->second);
    if (found.size() == 1 && found.front() != server->ServerIndex()) server->SetServerIndex(found.front());
  }
}

void TOrvexServers::TakeLocalPassword(const TConfChangeResult& result) {
  const std::string password =
      result.fileValues.empty() ? std::string() : result.fileValues.front().value_or("");
  if (password.empty()) {
    Log("WARNING: Another writer emptied LocalPassword of the configuration file: local admin requests keep "
        "the password this daemon generated.",
        kMinimal);
    return;
  }
  FLocalAdminPassword = password;
  if (FAdminServer) FAdminServer->SetLocalPassword(password);
  Log("Another writer stored LocalPassword in the configuration file first: local admin requests use the "
      "file's password from now on.",
      kMinimal);
}

std::string TOrvexServers::LocalAdminPassword() {
  std::lock_guard lock(FCS);
  return FLocalAdminPassword;
}

std::unique_ptr<TFrennIniFile> TOrvexServers::ReadConf() {
  std::unique_ptr<TFrennIniFile> ini = GetIniFile();
  std::lock_guard lock(FCS);
  FWriter->ApplyKept(*ini);
  return ini;
}

TOrvexServerPortError TOrvexServers::CheckPorts(int port, int relayPort, int relayType,
                                                const std::string& serverId) {
  std::lock_guard lock(FCS);
  TOrvexServerPortError result;
  for (const auto& s : FServers) {
    if (s->ID() == serverId) continue;
    if (s->TCPPort() == port) {
      result._type = TOrvexServerPortErrorType::peTCP;
      result.serverIndex = s->ServerIndex();
      break;
    }
    if (s->RelayPort() == relayPort && s->RelayType() == relayType) {
      result._type = TOrvexServerPortErrorType::peRelay;
      result.serverIndex = s->ServerIndex();
      break;
    }
  }
  return result;
}

std::unique_ptr<TOrvexServer> TOrvexServers::CreateServer(
    const std::string& id, int svridx, int relayType, const std::string& name, const std::string& host,
    const std::string& localAddress, uint16_t tcpPort, uint16_t relayPort, int maxConns,
    const std::string& passwd, bool noPlayerRooms, bool friendPrivateAccess, bool friendRooms,
    const std::string& welcomeMessage, bool hidePings, TTS3VirtualServer* acServer, int acMaxCodec,
    int acMaxCodecQuality) {
  if (relayType != 1 && relayType != 2) return nullptr;
  TOrvexServerSettings s;
  s.id = id;
  s.site = FWebService.url;
  s.serverIndex = svridx;
  s.relayType = relayType;
  s.name = name;
  s.host = host;
  s.localAddress = localAddress;
  s.tcpPort = tcpPort;
  s.relayPort = relayPort;
  s.maxConnections = maxConns;
  s.password = passwd;
  s.noPlayerRooms = noPlayerRooms;
  s.friendPrivateAccess = friendPrivateAccess;
  s.friendRooms = friendRooms;
  s.version = FVersion;
  s.welcomeMessage = welcomeMessage;
  s.hidePings = hidePings;
  s.maxCodec = acMaxCodec;
  s.maxCodecQuality = acMaxCodecQuality;
  TOrvexServerHostLink link;
  link.log = [this](const std::string& line, int level) {
    Log(line, static_cast<TFrennLoggerLogLevel>(level));
  };
  link.playerBaseKey = FPlayerBaseKey;
  link.webService = FWebService;
  link.accessToken = FOrvexAccessToken;
  link.restrictToIP = FOrvexRestrictToIP;
  link.adminPort = FAdminPort;
  link.pingPort = FPingPort;
  link.adminPassword = FRemoteAdminPassword;
  link.audioChatEnabled = FAudioChatEnabled;
  link.audioChatServer = acServer;
  link.connectionBudget = FConnectionBudget;
  return std::make_unique<TIPXRelayServer>(s, std::move(link));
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

void TOrvexServers::UpdateMaxConnections(TOrvexServer& server, int newMaxConnections, bool allowAudioChat) {
  std::lock_guard lock(FCS);
  const TCountedLimits counted = CountedLimits(server);
  const int old = counted.maxConnections;
  FMaxConnections = FMaxConnections - old + newMaxConnections;
  const bool voice = counted.voice;
  FCounted[&server] = {newMaxConnections, allowAudioChat};
  if (allowAudioChat && voice)
    FMaxAudioChatConnections = FMaxAudioChatConnections - old + newMaxConnections;
  else if (allowAudioChat)
    FMaxAudioChatConnections += newMaxConnections;
  else if (voice)
    FMaxAudioChatConnections -= old;
}

TOrvexServers::TSaveResult TOrvexServers::SaveServerConfig(
    TOrvexServer& server, const std::string& name, const std::string& host, const std::string& password,
    int port, int relayPort, int relayType, int maxConnections, bool noPlayerRooms, bool friendRooms,
    bool friendPrivateAccess, bool hidePings, const std::string& welcomeMessage, bool allowAudioChat,
    int maxAudioChatCodec, int maxAudioChatCodecQuality, bool isNew) {
  std::lock_guard lock(FCS);
  auto flag = [](bool value) { return std::string(value ? "1" : "0"); };
  // Texts from outside stay on one line, so they can never add a key or a section.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"Name", StripControlChars(name)},
      {"Host", StripControlChars(host)},
      {"TCPPort", std::to_string(port)},
      {"RelayPort", std::to_string(relayPort)},
      {"RelayType", RelayTypeToKey(relayType)},
      {"MaxConnections", std::to_string(maxConnections)},
      {"Password", StripControlChars(password)},
      {"HidePings", flag(hidePings)},
      {"NoPlayerRooms", flag(noPlayerRooms)},
      {"FriendPrivateAccess", flag(friendPrivateAccess)},
      {"FriendRooms", flag(friendRooms)},
      {"WelcomeMessage", TrimText(StripControlChars(welcomeMessage))},
      {"AudioChat", flag(allowAudioChat)},
      {"MaxCodec", std::to_string(maxAudioChatCodec)},
      {"MaxCodecQuality", std::to_string(maxAudioChatCodecQuality)},
  };
  TSectionMark& mark = FMarks[&server];
  std::unique_ptr<TFrennIniFile> known = FWriter->KnownCopy();
  int n = server.ServerIndex();
  TConfChange change;
  if (isNew) {
    // The next number of the file as it is when written: a section another writer added meanwhile stays.
    n = ReadNumServers(*known) + 1;
    change.what = "the new server's section";
    change.kind = TConfChangeKind::ckAddServer;
    TConfKey id;
    id.key = "ID";
    id.wanted = server.ID();
    change.keys.push_back(id);
  } else {
    const std::vector<int> found = FindOwnSections(*known, mark);
    if (found.size() == 1) n = found.front();
    change.what = Format("the settings of server %d", n);
  }
  // Each key expects what the server's section holds as the host decides: an update carries the whole
  // record, and its sender (the Server Manager) checked the operator's fields against what its menu read
  // and sent the file's values for the others, so what the host sees is the section as the file holds it
  // now (with the kept changes that go first in the same write), not as it last loaded or wrote it: a
  // field saved by hand since then is no conflict. A key another writer changes before the write is never
  // overwritten. Whether the file is whole is still judged against what the host knew (the store).
  std::unique_ptr<TFrennIniFile> seenIn;
  int seenAt = n;
  if (!isNew) {
    if (std::string why = ConfigurationUnreadable(); !why.empty()) {
      TSaveResult failed;
      failed.reason = why + ".  Nothing was written.";
      Log(Format("Server %d: [ERROR] Configuration not saved: %s", n, failed.reason.c_str()), kMinimal);
      return failed;
    }
    seenIn = ReadConf();
    // The section that holds the server's ID must still be the server the daemon loaded under it: the
    // record would otherwise go over another server's section. The keys below expect the name and ports
    // read here, so an edit between this read and the write is a conflict.
    if (std::string other = OtherServerUnderId(*seenIn, mark); !other.empty()) {
      TSaveResult refused;
      refused.outcome = TSaveOutcome::soChanged;
      refused.reason = std::move(other);
      Log(Format("Server %d: Configuration not updated.  %s", n, refused.reason.c_str()), kMinimal);
      return refused;
    }
    const std::vector<int> now = FindServerSections(*seenIn, mark);
    // A save under way is no view of the section: what the host knows is (the store waits for the rest).
    if (now.size() == 1 && !TConfStore::LooksCutShort(*known, *seenIn)) {
      seenAt = now.front();
    } else {
      seenIn = std::move(known);  // not there as one section: the write finds out and says so
    }
  }
  const std::string seenSection = ServerSectionName(seenAt);
  for (const auto& [key, value] : values) {
    TConfKey k;
    k.section = TConfSection::Server(mark);
    k.key = key;
    if (!isNew && seenIn->ValueExists(seenSection, key)) k.seen = seenIn->ReadString(seenSection, key, "");
    k.wanted = value;
    change.keys.push_back(std::move(k));
  }
  Log(Format(isNew ? "Server %d: Saving configutation..." : "Server %d: Updating configutation...", n),
      kMinimal);
  const TConfWriteResult written = FWriter->Write({{change, {}, false}}, TFrennFileLock::kDefaultWaitMs);
  TSaveResult result;
  if (!written.Ok()) {
    result = TConfWriter::SaveFailure(written);
    Log(Format("Server %d: [ERROR] Configuration not saved: %s", n, result.reason.c_str()), kMinimal);
    return result;
  }
  const TConfChangeResult r = written.changes.empty() ? TConfChangeResult{} : written.changes.front();
  if (r.status == TConfChangeStatus::crConflict) {
    std::string fields;
    for (size_t k = 0; k < change.keys.size() && k < r.fileValues.size(); ++k)
      if (r.fileValues[k] != change.keys[k].seen && r.fileValues[k] != change.keys[k].wanted)
        fields += (fields.empty() ? "" : ", ") + change.keys[k].key;
    result.outcome = TSaveOutcome::soChanged;
    result.reason =
        "Another writer changed " + (fields.empty() ? std::string("this server's section") : fields) +
        " of this server in the configuration file meanwhile: nothing was saved.  Open the server "
        "again to see the file's values.";
    Log(Format("Server %d: Configuration not updated.  %s", n, result.reason.c_str()), kMinimal);
    return result;
  }
  if (r.status != TConfChangeStatus::crApplied && r.status != TConfChangeStatus::crAlready) {
    result.outcome = TSaveOutcome::soChanged;
    result.reason =
        isNew ? "Nothing was written: " + r.reason + "."
              : "The configuration file no longer holds this server's section as it was loaded; the servers "
                "must be reloaded.";
    Log(Format("Server %d: Configuration not updated.  %s", n, result.reason.c_str()), kMinimal);
    return result;
  }
  if (r.serverIndex > 0) n = r.serverIndex;
  server.SetServerIndex(n);
  server.SetReloadConfig(!isNew);
  if (isNew) mark.id = server.ID();
  mark.name = StripControlChars(name);
  mark.tcpPort = port;
  mark.relayPort = relayPort;
  if (isNew) {
    Log(Format("Server %d: Configuration saved.", n), kMinimal);
  } else {
    Log(Format("Server %d: Configuration updated.", n), kMinimal);
    Log(Format("Server %d: WARNING - Server will need to be restarted for changes to take effect!", n), kMinimal);
  }
  result.outcome = TSaveOutcome::soSaved;
  return result;
}

void TOrvexServers::ReloadServer(TOrvexServer*& server) {
  std::lock_guard lock(FCS);
  auto it = std::find_if(FServers.begin(), FServers.end(), [&](const auto& s) { return s.get() == server; });
  if (it == FServers.end()) return;
  std::unique_ptr<TFrennIniFile> ini = ReadConf();
  if (FindServerSection(*ini, *server) == 0) {
    Log(Format("Server %d: Configuration not reloaded.  The configuration file no longer holds this server's "
               "section as it was loaded; it starts with the settings it has.",
               server->ServerIndex()),
        kMinimal);
    return;
  }
  const int n = server->ServerIndex();
  Log(Format("Server %d: Reloading configutation...", n), kMinimal);
  const TServerConfig sc = ReadServerSectionForReload(*ini, n);
  {
    TSectionMark& mark = FMarks[server];
    mark.name = sc.name;
    mark.tcpPort = sc.tcpPort;
    mark.relayPort = sc.relayPort;
  }
  // A section without an address of its own keeps the host's: a reload never widens where a game server
  // listens.
  const std::string localAddress = TrimText(sc.localAddress).empty() ? FLocalAddress : sc.localAddress;
  TTS3VirtualServer* voice = sc.audioChat && FAudioChatEnabled ? FAudioChatServer : nullptr;
  if (server->RelayType() != sc.relayType) {
    Log(Format("Server %d: Relay type changed.  Recreating server...", n), kMinimal);
    std::unique_ptr<TOrvexServer> replacement = CreateServer(
        server->ID(), n, sc.relayType, sc.name, sc.host, localAddress, static_cast<uint16_t>(sc.tcpPort),
        static_cast<uint16_t>(sc.relayPort), static_cast<uint16_t>(sc.maxConnections), sc.password,
        sc.noPlayerRooms, sc.friendPrivateAccess, sc.friendRooms, sc.welcomeMessage, sc.hidePings, voice,
        sc.maxCodec, sc.maxCodecQuality);
    if (auto counted = FCounted.find(server); counted != FCounted.end()) {
      FCounted[replacement.get()] = counted->second;
      FCounted.erase(counted);
    }
    if (auto mark = FMarks.find(server); mark != FMarks.end()) {
      FMarks[replacement.get()] = mark->second;
      FMarks.erase(mark);
    }
    server = replacement.get();
    it->swap(replacement);  // the old server stops and is freed here
    replacement.reset();
    Log(Format("Server %d: Server recreated.", n), kMinimal);
  } else {
    Log(Format("Server %d: Updating configuration...", n), kMinimal);
    TOrvexServerSettings s;
    s.name = sc.name;
    s.host = sc.host;
    s.localAddress = localAddress;
    s.password = sc.password;
    s.tcpPort = static_cast<uint16_t>(sc.tcpPort);
    s.relayPort = static_cast<uint16_t>(sc.relayPort);
    s.maxConnections = static_cast<uint16_t>(sc.maxConnections);
    s.relayType = server->RelayType();
    s.noPlayerRooms = sc.noPlayerRooms;
    s.friendRooms = sc.friendRooms;
    s.friendPrivateAccess = sc.friendPrivateAccess;
    s.hidePings = sc.hidePings;
    s.welcomeMessage = sc.welcomeMessage;
    s.maxCodec = sc.maxCodec;
    s.maxCodecQuality = sc.maxCodecQuality;
    server->Update(s, voice);
    Log(Format("Server %d: Configuration updated.", n), kMinimal);
  }
  Log(Format("Server %d: Configuration reloaded.", n), kMinimal);
}

std::unique_ptr<TOrvexServer> TOrvexServers::DeleteServer(TOrvexServer* server, TSaveResult& result) {
  // Nothing in memory changes before the file is written: the store finds the section, checks it and
  // deletes it under one hold of the file's lock.
  std::lock_guard lock(FCS);
  result = TSaveResult{};
  result.outcome = TSaveOutcome::soChanged;
  result.reason = "The server is not loaded.";
  auto it = std::find_if(FServers.begin(), FServers.end(), [&](const auto& s) { return s.get() == server; });
  if (it == FServers.end()) return nullptr;
  const TSectionMark mark = FMarks[server];
  const std::vector<int> found = FindOwnSections(*FWriter->KnownCopy(), mark);
  int n = found.size() == 1 ? found.front() : server->ServerIndex();
  if (std::string why = ConfigurationUnreadable(); !why.empty()) {
    result.outcome = TSaveOutcome::soFailed;
    result.reason = why + ".  Nothing was written.";
    Log(Format("[ERROR] Server #%d was not deleted: %s", n, result.reason.c_str()), kMinimal);
    return nullptr;
  }
  // The section that holds the server's ID must still be the server the daemon loaded under it (IDs edited
  // by hand): otherwise the other server's section would go while this server stops.
  const std::unique_ptr<TFrennIniFile> now = ReadConf();
  if (std::string other = OtherServerUnderId(*now, mark); !other.empty()) {
    result.reason = std::move(other);
    Log(Format("Server #%d was not deleted: %s", n, result.reason.c_str()), kMinimal);
    return nullptr;
  }
  TConfChange change;
  change.what = Format("the deletion of server %d", n);
  change.kind = TConfChangeKind::ckDeleteServer;
  change.server = mark;
  // The name and ports of the section as read now, unchanged: an edit of them before the write drops the
  // deletion, as the section may then be another server's.
  if (const std::vector<int> own = FindOwnSections(*now, mark); !mark.id.empty() && own.size() == 1) {
    const std::string section = ServerSectionName(own.front());
    for (const char* name : {"Name", "TCPPort", "RelayPort"}) {
      TConfKey key;
      key.section = TConfSection::Server(mark);
      key.key = name;
      if (now->ValueExists(section, name)) key.seen = now->ReadString(section, name, "");
      key.wanted = key.seen;
      change.keys.push_back(std::move(key));
    }
  }
  const TConfWriteResult written = FWriter->Write({{change, {}, false}}, TFrennFileLock::kDefaultWaitMs);
  if (!written.Ok()) {
    result = TConfWriter::SaveFailure(written);
    Log(Format(result.outcome == TSaveOutcome::soChanged ? "Server #%d was not deleted: %s"
                                                         : "[ERROR] Server #%d was not deleted: %s",
               n, result.reason.c_str()),
        kMinimal);
    return nullptr;
  }
  const TConfChangeResult r = written.changes.empty() ? TConfChangeResult{} : written.changes.front();
  if (r.status != TConfChangeStatus::crApplied) {
    // The file no longer holds the server's section as loaded (another writer moved, changed or deleted
    // it): the server stays, running and registered.
    result.reason =
        "The configuration file no longer holds this server's section as it was loaded.  Reload the "
        "servers.";
    return nullptr;
  }
  if (r.serverIndex > 0) n = r.serverIndex;
  const int stored = ReadNumServers(FWriter->Known()) + 1;  // NumServers before the delete
  Log(Format("Server #%d has been deleted.", n), kMinimal);
  Log("Updating configuration...", kMinimal);
  // The servers above it took their new numbers with the write (TakeSectionNumbers).
  std::unique_ptr<TOrvexServer> removed = TakeServer(server);
  for (int j = n + 1; j <= stored; ++j) Log(Format("Server #%d is now Server #%d", j, j - 1), kMinimal);
  Log("Configuration updated.", kMinimal);
  result.outcome = TSaveOutcome::soSaved;
  result.reason.clear();
  return removed;
}

int TOrvexServers::FindServerSection(const TFrennIniFile& ini, TOrvexServer& server) {
  const auto it = FMarks.find(&server);
  if (it == FMarks.end()) return 0;
  const int k = FindSectionByMark(ini, it->second, server.ServerIndex());
  if (k != 0 && server.ServerIndex() != k) server.SetServerIndex(k);
  return k;
}

int TOrvexServers::FindSectionByMark(const TFrennIniFile& ini, const TSectionMark& mark, int n) {
  // Also a section beyond NumServers (lowered by hand while the host runs) is still the server's own.
  if (!mark.id.empty()) {
    const std::vector<int> found = FindOwnSections(ini, mark);
    return found.empty() ? 0 : found.front();
  }
  // Without an ID, only at its number: the host's numbers are its servers' order in the file.
  return IsServerSection(ini, n, mark) ? n : 0;
}

bool TOrvexServers::HasServerSection(TOrvexServer& server) {
  std::lock_guard lock(FCS);
  std::unique_ptr<TFrennIniFile> ini = ReadConf();
  return FindServerSection(*ini, server) != 0;
}

void TOrvexServers::SaveRegistration(TOrvexServer& server) {
  std::unique_lock lock(FCS);
  const auto it = FMarks.find(&server);
  if (it == FMarks.end() || !server.Registered() || server.ID() == it->second.id) return;
  std::unique_ptr<TFrennIniFile> now = it->second.id.empty() ? ReadConfOrNull() : nullptr;
  const TRegistrationPlace place = PlaceRegistration(now.get(), it->second);
  if (place == TRegistrationPlace::rpRemoved) {
    lock.unlock();
    DeleteRemovedRegistrations({&server});
    return;
  }
  TKeptChange change = RegistrationChange(
      place == TRegistrationPlace::rpRenamed ? *now : *FWriter->KnownCopy(), server, it->second);
  const TConfWriteResult written = FWriter->Write({change}, TFrennFileLock::kDefaultWaitMs);
  if (!written.Ok()) {
    FWriter->Keep({std::move(change)}, TConfWriter::WriteFailure(written));
    return;
  }
  const TConfChangeResult& r = written.changes.front();
  if (r.status == TConfChangeStatus::crConflict || r.status == TConfChangeStatus::crNotFound)
    FWriter->LogDropped(change.change, r);
}

void TOrvexServers::Unload(bool serversOnly) {
  // At the final unload no further admin command starts, and one in progress ends first.
  if (!serversOnly && FAdminServer) FAdminServer->BeginStop();
  if (!serversOnly) FWriter->StopRetry();
  {
    std::lock_guard operations(FOperationsCS);
    // The last chance for the changes kept from failed writes. A second stop signal during its wait ends
    // the process: what it would have logged is ready for LogLastWords.
    if (!serversOnly) {
      {
        std::lock_guard lock(FCS);
        const std::string line = FWriter->NeverWrittenLine();
        {
          // Ready before the line below, so that a second signal right after it names what is kept.
          std::lock_guard words(FLastWordsCS);
          FLastWords = line;
        }
        if (!line.empty())
          Log(Format("Writing the changes kept in memory before the end (waiting at most %d s for the "
                     "configuration file's lock)...",
                     TFrennFileLock::kDefaultWaitMs / 1000),
              kMinimal);
      }
      FWriter->WriteKeptAtExit();
      std::lock_guard words(FLastWordsCS);
      FLastWords.clear();
    }
    Log(Format(serversOnly ? "Orvex Server %s is reloading servers..." : "Orvex Server %s is shutting down...",
               ORVEX_PRODUCT_KIND),
        kMinimal);
    std::vector<std::unique_ptr<TOrvexServer>> servers;
    {
      std::lock_guard lock(FCS);
      servers.swap(FServers);
      FCounted.clear();
      FMarks.clear();
      FServersLoaded = false;
    }
    servers.clear();  // each game server stops, then is freed
    // The voice server and the kit end after every game server that used them has stopped.
    FAudioChatServer = nullptr;
    FACServer.reset();
    if (FPingServerThread) {
      FPingServerThread.reset();
      Log("Ping server stopped.", kMinimal);
    }
  }
  if (!serversOnly && FAdminServer) {
    FAdminServer.reset();
    Log("Admin server stopped.", kMinimal);
  }
  Log(Format("Orvex Server %s has been shutdown.", ORVEX_PRODUCT_KIND), kMinimal);
}

bool TOrvexServers::CheckForUpdates(bool fromCmdLine) {
  FCommandLineUpdateCheck = fromCmdLine;
  PrintOrLog("Checking for updates...", fromCmdLine);
  // The service's address and trusted authorities are read at each check: the operator may edit them.
  std::unique_ptr<TFrennIniFile> ini = GetIniFile();
  FUpdater->SetUpdateHost(ReadUpdateHost(*ini));
  FUpdater->SetCAFile(ReadWebServiceSettings(*ini).caFile);
  if (FUpdater->DoUpdateCheck(false)) return true;
  const std::string failure = "Update check failed! Reason=[" + FUpdater->LastError() + "]";
  if (fromCmdLine) {
    std::cout.flush();
    std::cerr << failure << std::endl;
  } else {
    Log(failure, TFrennLoggerLogLevel::llMinimal);
  }
  return false;
}

void TOrvexServers::UpdaterUpdateAvailable(bool& download) {
  FUpdateFilename.clear();
  download = false;  // an update is never downloaded
  Log(Format("WARNING: %s",
             "Update is available!  You must update so your servers will be available to other players."),
      kMinimal);
}

void TOrvexServers::UpdaterDownloadStarted(const std::string& fileName, int /*fileSize*/) {
  FUpdateFilename = fileName;
  PrintOrLog("Update will be saved to [" + FUpdateFilename + "]", FCommandLineUpdateCheck);
  PrintOrLog("Downloading update...", FCommandLineUpdateCheck);
}

void TOrvexServers::UpdaterStatus(TUpdateMessage msg) {
  if (msg == TUpdateMessage::umNoUpdate)
    PrintOrLog("No updates available.", ProcessHasConsole.load());
  else if (msg == TUpdateMessage::umDownloadComplete)
    PrintOrLog("Download complete!", FCommandLineUpdateCheck);
  else if (msg == TUpdateMessage::umNotSupported)
    Log("WARNING: This version is not supported by the update service.", TFrennLoggerLogLevel::llMinimal);
}

void TOrvexServers::ObtainAccessToken(TFrennIniFile& ini, const std::string& username,
                                      const std::string& password) {
  TOrvexHoviServerClient client(FWebService, FVersion);
  client.SetLogoutOnFree(false);
  Log(Format("Connecting to Orvex [%s]...", FWebService.url.c_str()), kMinimal);
  if (client.getSession()) {
    Log("Connection established.", kMinimal);
    Log("Logging in...", kMinimal);
    // A reply without an access token is no login: the operator's credentials stay in place.
    if (client.login(username, password, FOrvexRestrictToIP) && !TrimText(client.AccessToken()).empty()) {
      Log("Login successful!", kMinimal);
      Log("Saving access token...", kMinimal);
      FOrvexAccessToken = TrimText(client.AccessToken());
      // One that cannot be written now is used all the same, and written later. Credentials or a token
      // that the operator saves meanwhile win: the next load logs in with what the file holds.
      const std::vector<TConfChangeStatus> saved = FWriter->LoadChanges(
          &ini,
          {{AccessTokenChange(ini, FOrvexAccessToken),
            [this](const TConfChangeResult&) {
              Log("The access token was not stored: the operator changed section Login of the configuration "
                  "file "
                  "meanwhile.  The running servers keep it; the next load logs in with what the file holds.",
                  kMinimal);
            },
            false}},
          TFrennFileLock::kDefaultWaitMs);
      if (saved.front() == TConfChangeStatus::crApplied || saved.front() == TConfChangeStatus::crAlready)
        Log("Access token saved.", kMinimal);
    } else {
      Log("[ERROR] Login failed.", kMinimal);
    }
  } else {
    Log("[ERROR] Connection failed.", kMinimal);
  }
  client.logout();
}

void TOrvexServers::LoadAudioChat(TFrennIniFile& ini, const std::string& username) {
  const TAudioChatSettings audio = ReadAudioChatSettingsAsIs(ini);
  for (const TRefusedValue& r : audio.refused)
    StartProblem(RefusalText(r) +
                 Format(": the default %d is used",
                        r.key == "Port" ? DEFAULT_AUDIO_CHAT_PORT : DEFAULT_AUDIO_CHAT_MAX_CONNECTIONS));
  FAudioChatEnabled = audio.enabled;
  FTotalMaxClients = TOTAL_MAX_CLIENTS;
  FTotalMaxAudioChatClients = 0;
  FAudioChatServer = nullptr;
  FACServer.reset();
  if (!FAudioChatEnabled) {
    Log("Audio chat server is disabled.", kMinimal);
    return;
  }
  // Every kit log line goes to the logging event; the kit writes no log files of its own.
  FACServer = std::make_unique<TTS3Server>(ini, std::nullopt, std::vector<int>{4});
  FACServer->OnUserLoggingMessageEvent = [this](TTS3Server&, const std::string& logMessage, int,
                                                const std::string&, uint64_t, const std::string&,
                                                const std::string&) { AudioChatServerLog(logMessage); };
  if (!FACServer->Initialize()) {
    FAudioChatEnabled = false;
    Log("Audio chat server failed to initialize!", kMinimal);
    StartProblem(
        "Audio chat not started: the voice kit failed to initialize; the game servers run without voice");
    return;
  }
  FTotalMaxAudioChatClients = static_cast<uint16_t>(audio.maxConnections);
  const std::string earlierError = FACServer->LastError();
  try {
    FAudioChatServer =
        FACServer->CreateVirtualServer(static_cast<unsigned>(audio.port), FLocalAddress,
                                       Format("OrvexAudioChatServer-%s-%d", username.c_str(), audio.port),
                                       SECTION_AUDIO_CHAT, FTotalMaxAudioChatClients);
  } catch (const std::exception& e) {
    // The start fails as before; the failure names the port.
    const std::string failure =
        Format("Audio chat port %d (UDP) of section AudioChat could not be opened: %s", audio.port, e.what());
    Log("[ERROR] " + failure, kMinimal);
    throw std::runtime_error(failure);
  }
  // The kit's new key pair is a change of this load like any other: written through the host's store after
  // the kept changes, or kept with them, and applied to the copy the load goes on with.
  if (!FACServer->NewKeyPair().empty())
    FWriter->LoadChanges(&ini, {{KeyPairChange(ini, FACServer->NewKeyPair()), {}, false}},
                         TFrennFileLock::kDefaultWaitMs);
  else if (FACServer->LastError() != earlierError)
    Log("WARNING: Audio chat key pair not saved: " + FACServer->LastError(), kMinimal);
  Log(Format("Audio chat server is initialized on port: %d.", audio.port), kMinimal);
  Log(Format("Audio chat server max connections: %d.", FTotalMaxAudioChatClients), kMinimal);
}

void TOrvexServers::AudioChatServerLog(const std::string& logMessage) {
  // Kit lines can quote names that players chose (a channel is named by its room's network ID): they
  // stay on one line.
  Log("Audio Chat: " + StripControlChars(logMessage), kMinimal);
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
  std::unique_ptr<TFrennIniFile> ini = OpenIniFile(FConfFilename);
  // Only a missing file reads as empty: one that cannot be read must never be taken for an empty one
  // (and then written back over the operator's servers and secrets).
  if (ini->LoadError() != 0)
    throw std::system_error(ini->LoadError(), std::generic_category(),
                            "Cannot read the configuration file " + FConfFilename);
  // Until the default configuration is copied into place, the host runs on it.
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(FConfFilename, ec))) {
    std::unique_ptr<TFrennIniFile> defaults = OpenIniFile(FConfPath + CONF_DEFAULT_FILE_NAME);
    if (defaults->LoadError() == 0) ini->SetText(defaults->GetText());
  }
  return ini;
}

void TOrvexServers::PrintOrLog(const std::string& msg, bool toStdout) {
  if (toStdout) {
    std::cout << msg << std::endl;
  } else {
    Log(msg, TFrennLoggerLogLevel::llMinimal);
  }
}

}  // namespace orvex
