#include "host/orvexservers.h"

#include <fcntl.h>
#include <sys/file.h>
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
#include "host/connectionlimits.h"
#include "host/ipxrelayserver.h"
#include "host/orvexconfig.h"
#include "host/orvexconsts.h"
#include "host/server.h"
#include "host/serverloadplan.h"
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
    const std::string notCopied = CopyDefaultConfiguration();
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
    if (!notCopied.empty())
      Log("WARNING: The default configuration was not copied into place: " + notCopied,
          TFrennLoggerLogLevel::llMinimal);
    PrepareConfLock();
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
    // A half-made host leaves no pid file behind.
    if (FLogger) SetIniFileWarningHandler(nullptr);
    ReleasePidFile();
    throw;
  }
}

TOrvexServers::~TOrvexServers() {
  StopRetry();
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

std::string TOrvexServers::CopyDefaultConfiguration() {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(FConfFilename, ec))) return "";  // never overwritten
  const std::string defaultFile = FConfPath + CONF_DEFAULT_FILE_NAME;
  if (!fs::is_regular_file(defaultFile, ec)) return "";  // no default: every key reads as its default
  // Under the file's lock: a writer that starts from the missing file (the Server Manager) and this copy
  // never overwrite each other.
  std::unique_ptr<TFrennFileLock> lock;
  try {
    lock = std::make_unique<TFrennFileLock>(FConfFilename);
  } catch (const std::exception& e) {
    return e.what();
  }
  if (fs::exists(fs::symlink_status(FConfFilename, ec))) return "";  // another writer made it meanwhile
  // The configuration holds secrets: create it private first, then copy into it.
  const int fd = ::open(FConfFilename.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  if (!CopyFile(defaultFile, FConfFilename)) {
    ::unlink(FConfFilename.c_str());
    return "the copy of " + defaultFile + " failed.";
  }
  return "";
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
// How often the retry thread tries the kept changes, and how long each try waits for the file's lock.
constexpr int kRetryEveryMs = 2000;
constexpr int kRetryWaitMs = 100;
constexpr const char* kKeptUntilWritten =
    "Kept in memory and used meanwhile; written at the next write of the configuration that succeeds.";

// A section's keys and values in file order, as one text; empty when the file has no such section.
std::string SectionText(const TFrennIniFile& ini, const std::string& section) {
  if (!ini.SectionExists(section)) return std::string();
  std::string text = "[" + section + "]\n";
  for (const std::string& key : ini.ReadSection(section))
    text += key + "=" + ini.ReadString(section, key, "") + "\n";
  return text;
}

// NumServers and every game-server section in file order, as one text: whether another writer added,
// deleted, moved or changed game servers.
std::string ServerSectionsText(const TFrennIniFile& ini) {
  std::string text = "NumServers=" + ini.ReadString(SECTION_ORVEX_SERVER, "NumServers", "") + "\n";
  for (const std::string& name : ini.ReadSections()) {
    if (name.size() <= 6 || !SameText(name.substr(0, 6), "Server")) continue;
    if (std::all_of(name.begin() + 6, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      text += SectionText(ini, name);
  }
  return text;
}

}  // namespace

bool TOrvexServers::Load(bool serversOnly) {
  std::lock_guard operations(FOperationsCS);
  if (!serversOnly) {
    Log(Format("Orvex Server %s is starting...", ORVEX_PRODUCT_KIND), kMinimal);
    Log(Format("Server version: [%s], %s", FVersion.c_str(), ORVEX_PLATFORM_BITS), kMinimal);
    // The check may wait up to a minute for its service: the file is read after it.
    CheckForUpdates(false);
  }
  // Read once; a change that this load writes (a migration, a generated password, a token, IDs) is made to
  // the file as it is at that moment, under its lock (TFrennIniFile::Edit), and never writes back this
  // copy: the web calls of the load hold no lock, and another writer may change the file meanwhile. A
  // change that cannot be written now is kept (WriteOrKeep): the load goes on with it, and so do the
  // servers, and it is written later. The copy holds the changes kept from earlier loads too.
  std::unique_ptr<TFrennIniFile> ini = ReadConf();
  const TConfigEdit edit = [this](TFrennIniFile& f, const std::string& what, TConfigChange change) {
    return WriteOrKeep(f, what, std::move(change));
  };

  // Ping server (every load).
  FPingPort = MigrateAndReadPingPort(*ini, edit);
  FLocalAddress = ReadLocalAddress(*ini);
  FPingServerThread =
      std::make_unique<TPingServerThread>(FLocalAddress, static_cast<uint16_t>(FPingPort), FLogger.get());
  if (FPingServerThread->Active()) Log(Format("Ping server started on UDP port: %d", FPingPort), kMinimal);

  // Admin server (not on a reload). Its commands wait for the end of this load (FOperationsCS).
  if (!serversOnly) {
    FAdminPort = MigrateAndReadAdminPort(*ini, edit);
    FRemoteAdminPassword = ReadRemoteAdminPassword(*ini);
    Log(FRemoteAdminPassword.empty() ? "Server can NOT be remote administered."
                                     : "Server can be remote administered.",
        kMinimal);
    FLocalAdminPassword = ReadLocalAdminPassword(
        *ini, [] { return NewGUIDString(false); }, edit);
    FAdminServer = std::make_unique<TAdminServer>(FLocalAddress, static_cast<uint16_t>(FAdminPort),
                                                  FLocalAdminPassword, FRemoteAdminPassword, this);
    // The port is open (or has failed) before the host says it is listening; the bind takes no time.
    FAdminServer->WaitListenerStarted(5000);
    Log(Format("Admin server started on TCP port: %d", FAdminPort), kMinimal);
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
  const TLoginSettings login = ReadLoginSettings(*ini, edit);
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
    ObtainAccessToken(*ini, login.username, login.password, edit);
  }

  // Audio chat: the voice kit and its one virtual server.
  LoadAudioChat(*ini, login.username, edit);

  // Game servers.
  // Sections past the last one that exists would only load as absent: the walk ends there.
  const int n = SectionsToLoad(*ini);
  Log(Format("# Servers to load: %d", n), kMinimal);
  TServerLoadLimits limits(FTotalMaxClients, FTotalMaxAudioChatClients);
  int loaded = 0;
  TLoadedSections sections;
  sections.all = ServerSectionsText(*ini);
  FPlayerBaseKey = ReadPlayerBaseKey(*ini);
  if (!IsValidPlayerBaseKey(FPlayerBaseKey)) {
    Log("[ERROR] PlayerBaseKey must be 32 letters and digits.  No server will be loaded.", kMinimal);
  } else {
    for (int i = 1; i <= n; ++i) {
      std::string text = SectionText(*ini, ServerSectionName(i));
      if (!text.empty()) sections.each.emplace_back(i, std::move(text));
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
  SaveLoadChanges(sections);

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

void TOrvexServers::LoadServerSection(TFrennIniFile& ini, int i, TServerLoadLimits& limits, int& loaded) {
  const TServerConfig sc = ReadServerSection(ini, i);
  if (sc.welcomeMessageCut)
    Log(Format("WARNING: Server #%d: WelcomeMessage is too long for the login reply; it was cut to %d bytes.",
               i, static_cast<int>(sc.welcomeMessage.size())),
        kMinimal);
  // The section's voice server: the host's one, when audio chat runs and the section wants it.
  const TServerLoadLimits::TAdmission admission =
      limits.Admit(i, sc.maxConnections, FAudioChatEnabled && FAudioChatServer != nullptr && sc.audioChat,
                   [this](const std::string& line) { Log(line, kMinimal); });
  if (!admission.load) return;
  const int max = admission.maxConnections;
  const bool voice = admission.voice;

  if (sc.tcpPort <= 0 || sc.relayPort <= 0) return;
  const TOrvexServerPortError clash = CheckPorts(sc.tcpPort, sc.relayPort, 1, "");
  if (clash._type == TOrvexServerPortErrorType::peTCP) {
    Log(Format("Server #%d will not be loaded.  TCP Port %d is already in use by server #%d.", i, sc.tcpPort,
               clash.serverIndex),
        kMinimal);
    return;
  }
  if (clash._type == TOrvexServerPortErrorType::peRelay) {
    Log(Format("Server #%d will not be loaded.  Relay Port %d (%s) is already in use by server #%d.", i,
               sc.relayPort, "UDP", clash.serverIndex),
        kMinimal);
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
    return;
  }
  if (!server->Start()) {
    Log(Format("Server #%d will not be loaded because one or more of its ports are in use by another running "
               "process.",
               i),
        kMinimal);
    return;  // the server stops and is freed here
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

void TOrvexServers::SaveLoadChanges(const TLoadedSections& loaded) {
  std::lock_guard lock(FCS);
  // A change kept earlier waited for the lock already: this write only tries it once more, briefly.
  const bool waiting = !FUnwritten.empty();
  // The changes of an earlier load that were never written are this load's now.
  std::erase_if(FUnwritten, [](const TUnwritten& u) { return u.loadSections; });
  TUnwritten sections;
  sections.what = "the load's changes to the game-server sections";
  sections.loadSections = true;
  sections.change = [loaded](TFrennIniFile& f, std::vector<std::string>*) {
    // What the Server Manager marked as changed without a reload is so no more, when the game servers
    // this load made are the file's; a section written meanwhile keeps the mark.
    const bool same = ServerSectionsText(f) == loaded.all;
    // The migration goes only to a section as this load read it; a changed one is migrated at the next.
    for (const auto& [index, text] : loaded.each)
      if (SectionText(f, ServerSectionName(index)) == text) MigrateServerSection(f, index);
    if (same) f.DeleteKey(SECTION_ORVEX_SERVER, KEY_SERVERS_CHANGED);
  };
  FUnwritten.push_back(std::move(sections));
  for (const auto& server : FServers) {
    TSectionMark& mark = FMarks[server.get()];
    if ((server->Registered() && server->ID() != mark.id) || server->AlreadyRegistered())
      FUnwritten.push_back(RegistrationChange(*server, mark));
  }
  WriteUnwritten(waiting ? kRetryWaitMs : TFrennFileLock::kDefaultWaitMs);
}

TOrvexServers::TUnwritten TOrvexServers::RegistrationChange(TOrvexServer& server, TSectionMark& mark) {
  const TSectionMark loaded = mark;
  const int index = server.ServerIndex();
  const bool registered = server.Registered();
  const bool known = server.AlreadyRegistered();
  const std::string id = server.ID();
  const std::string host = server.Host();
  const std::string name = server.Name();
  const bool noPlayerRooms = server.NoPlayerRooms();
  if (registered) mark.id = id;
  if (known) mark.name = name;
  TUnwritten change;
  change.what = Format("the registration ID [%s] of server %d", id.c_str(), index);
  change.change = [=](TFrennIniFile& f, std::vector<std::string>* notes) {
    const int k = FindSectionByMark(f, loaded, index);
    if (k == 0) {
      if (notes)
        notes->push_back(
            Format("Server %d: Registration ID [%s] not saved.  The configuration file no longer holds this "
                   "server's section as it was loaded.",
                   index, id.c_str()));
      return;
    }
    const std::string section = ServerSectionName(k);
    if (registered) f.WriteString(section, "ID", id);
    if (known) {
      f.WriteString(section, "Host", host);
      f.WriteString(section, "Name", name);
      f.WriteBool(section, "NoPlayerRooms", noPlayerRooms);
    }
  };
  return change;
}

bool TOrvexServers::WriteOrKeep(TFrennIniFile& ini, const std::string& what,
                                std::function<bool(TFrennIniFile&)> change) {
  std::lock_guard lock(FCS);
  std::string why = "changes kept earlier are not written yet.";
  if (FUnwritten.empty()) {
    const std::string copy = ini.GetText();
    try {
      ini.Edit(change);
      return true;
    } catch (const std::exception& e) {
      ini.SetText(copy);
      why = e.what();
    }
  }
  change(ini);  // the load reads it as if written
  Log("[ERROR] Not written to the configuration file: " + what + ": " + why + "  " + kKeptUntilWritten,
      kMinimal);
  TUnwritten kept;
  kept.what = what;
  kept.logged = true;
  kept.change = [change = std::move(change)](TFrennIniFile& f, std::vector<std::string>*) { change(f); };
  FUnwritten.push_back(std::move(kept));
  EnsureRetry();
  return false;
}

void TOrvexServers::EnsureRetry() {
  std::lock_guard retry(FRetryMutex);
  if (FRetryThread.joinable() || FRetryStop) return;
  FRetryThread = std::thread([this] { RetryExecute(); });
}

bool TOrvexServers::ApplyUnwritten(TFrennIniFile& f, std::vector<std::string>* notes) {
  for (const TUnwritten& u : FUnwritten) u.change(f, notes);
  return !FUnwritten.empty();
}

void TOrvexServers::UnwrittenWritten(const std::vector<std::string>& notes) {
  for (const std::string& note : notes) Log(note, kMinimal);
  std::string late;
  for (const TUnwritten& u : FUnwritten)
    if (u.logged) late += (late.empty() ? "" : "; ") + u.what;
  if (!late.empty()) Log("Written to the configuration file now: " + late + ".", kMinimal);
  FUnwritten.clear();
}

bool TOrvexServers::WriteUnwritten(int waitMs) {
  if (FUnwritten.empty()) return true;
  std::vector<std::string> notes;
  try {
    GetIniFile()->Edit(
        [&](TFrennIniFile& f) {
          notes.clear();
          const std::string before = f.GetText();
          ApplyUnwritten(f, &notes);
          return f.GetText() != before;
        },
        waitMs);
  } catch (const std::exception& e) {
    std::string what;
    for (TUnwritten& u : FUnwritten) {
      if (u.logged) continue;
      what += (what.empty() ? "" : "; ") + u.what;
      u.logged = true;
    }
    if (!what.empty())
      Log("[ERROR] Not written to the configuration file: " + what + ": " + e.what() + "  " +
              kKeptUntilWritten,
          kMinimal);
    EnsureRetry();
    return false;
  }
  UnwrittenWritten(notes);
  return true;
}

std::unique_ptr<TFrennIniFile> TOrvexServers::ReadConf() {
  std::unique_ptr<TFrennIniFile> ini = GetIniFile();
  std::lock_guard lock(FCS);
  ApplyUnwritten(*ini, nullptr);
  return ini;
}

void TOrvexServers::RetryExecute() {
  std::unique_lock wait(FRetryMutex);
  while (!FRetryStop) {
    FRetryCond.wait_for(wait, std::chrono::milliseconds(kRetryEveryMs));
    if (FRetryStop) break;
    wait.unlock();
    try {
      // Never while a load, an unload or an admin command runs: they write (and wait) themselves.
      std::unique_lock operations(FOperationsCS, std::try_to_lock);
      if (operations.owns_lock()) {
        std::lock_guard lock(FCS);
        WriteUnwritten(kRetryWaitMs);
      }
    } catch (const std::exception& e) {
      Log(std::string("[ERROR] Unhandled exception in the configuration retry: [") + e.what() + "]",
          kMinimal);
    }
    wait.lock();
  }
}

void TOrvexServers::StopRetry() {
  std::thread retry;
  {
    std::lock_guard lock(FRetryMutex);
    FRetryStop = true;
    retry.swap(FRetryThread);
  }
  FRetryCond.notify_all();
  if (retry.joinable()) retry.join();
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

bool TOrvexServers::SaveServerConfig(TOrvexServer& server, const std::string& name, const std::string& host,
                                     const std::string& password, int port, int relayPort, int relayType,
                                     int maxConnections, bool noPlayerRooms, bool friendRooms,
                                     bool friendPrivateAccess, bool hidePings,
                                     const std::string& welcomeMessage, bool allowAudioChat,
                                     int maxAudioChatCodec, int maxAudioChatCodecQuality, bool isNew) {
  std::lock_guard lock(FCS);
  std::unique_ptr<TFrennIniFile> ini = GetIniFile();
  int n = server.ServerIndex();
  bool found = true;
  bool carried = false;
  std::vector<std::string> notes;
  try {
    ini->Edit([&](TFrennIniFile& f) {
      // Changes kept from a failed write go first, into this write.
      notes.clear();
      carried = ApplyUnwritten(f, &notes);
      if (isNew) {
        // The next number of the file as it is now: a section another writer added meanwhile stays its own.
        n = ReadNumServers(f) + 1;
        f.EraseSection(ServerSectionName(n));  // a section left beyond the count lends it no keys
        server.SetServerIndex(n);
      } else {
        // Only the server's own section: after another writer moved the sections, its number may be
        // another's.
        found = FindServerSection(f, server) != 0;
        if (!found) return carried;
        n = server.ServerIndex();
      }
      const std::string section = ServerSectionName(n);
      Log(Format(isNew ? "Server %d: Saving configutation..." : "Server %d: Updating configutation...", n),
          kMinimal);
      if (isNew) {
        f.WriteInteger(SECTION_ORVEX_SERVER, "NumServers", n);
        f.WriteString(section, "ID", server.ID());
      }
      // Texts from outside stay on one line, so they can never add a key or a section.
      f.WriteString(section, "Name", StripControlChars(name));
      f.WriteString(section, "Host", StripControlChars(host));
      f.WriteInteger(section, "TCPPort", port);
      f.WriteInteger(section, "RelayPort", relayPort);
      f.WriteString(section, "RelayType", RelayTypeToKey(relayType));
      f.WriteInteger(section, "MaxConnections", maxConnections);
      f.WriteString(section, "Password", StripControlChars(password));
      f.WriteBool(section, "HidePings", hidePings);
      f.WriteBool(section, "NoPlayerRooms", noPlayerRooms);
      f.WriteBool(section, "FriendPrivateAccess", friendPrivateAccess);
      f.WriteBool(section, "FriendRooms", friendRooms);
      f.WriteString(section, "WelcomeMessage", TrimText(StripControlChars(welcomeMessage)));
      f.WriteBool(section, "AudioChat", allowAudioChat);
      f.WriteInteger(section, "MaxCodec", maxAudioChatCodec);
      f.WriteInteger(section, "MaxCodecQuality", maxAudioChatCodecQuality);
      return true;
    });
  } catch (const TIniFileChanged& e) {
    // As with a changed section (see DeleteServer); a new server's save still fails as a whole.
    Log(Format("Server %d: [ERROR] Configuration not saved: %s", n, e.what()), kMinimal);
    if (isNew) throw;
    found = false;
  } catch (const std::exception& e) {
    Log(Format("Server %d: [ERROR] Configuration not saved: %s", n, e.what()), kMinimal);
    throw;
  }
  if (carried) UnwrittenWritten(notes);
  if (!found) {
    Log(Format("Server %d: Configuration not updated.  The configuration file no longer holds this server's "
               "section as it was loaded; the servers must be reloaded.",
               n),
        kMinimal);
    return false;
  }
  server.SetReloadConfig(!isNew);
  TSectionMark& mark = FMarks[&server];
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
  return true;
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

std::unique_ptr<TOrvexServer> TOrvexServers::DeleteServer(TOrvexServer* server) {
  // One hold of FCS and of the file's lock from the check to the write: no other writer can move or
  // change the sections in between. Nothing in memory changes before the file is written.
  std::lock_guard lock(FCS);
  auto it = std::find_if(FServers.begin(), FServers.end(), [&](const auto& s) { return s.get() == server; });
  if (it == FServers.end()) return nullptr;
  std::unique_ptr<TFrennIniFile> ini = GetIniFile();
  int n = 0;
  int stored = 0;
  bool carried = false;
  std::vector<std::string> notes;
  try {
    ini->Edit([&](TFrennIniFile& f) {
      // Changes kept from a failed write go first, into this write.
      notes.clear();
      carried = ApplyUnwritten(f, &notes);
      // Another server's section is never taken for this one's.
      n = FindServerSection(f, *server);
      if (n == 0) return carried;
      stored = ReadNumServers(f);
      if (n <= stored) f.WriteInteger(SECTION_ORVEX_SERVER, "NumServers", std::max(stored - 1, 0));
      if (n < stored) {
        for (int j = n + 1; j <= stored; ++j) {
          // The lower section becomes an exact copy: none of the deleted server's keys (its ID) stays behind.
          const std::string upper = ServerSectionName(j);
          const std::string lower = ServerSectionName(j - 1);
          f.EraseSection(lower);
          for (const std::string& key : f.ReadSection(upper))
            f.WriteString(lower, key, f.ReadString(upper, key, ""));
        }
        f.EraseSection(ServerSectionName(stored));
      } else {
        f.EraseSection(ServerSectionName(n));
      }
      return true;
    });
  } catch (const TIniFileChanged& e) {
    // The file lost sections since it was read (another writer deleted a server while this one waited for
    // the lock, or a program is half way through writing it): the server stays, as with a changed section.
    Log(Format("Server #%d was not deleted: %s", server->ServerIndex(), e.what()), kMinimal);
    return nullptr;
  } catch (const std::exception& e) {
    Log(Format("[ERROR] Server #%d was not deleted: %s", server->ServerIndex(), e.what()), kMinimal);
    throw;
  }
  if (carried) UnwrittenWritten(notes);
  if (n == 0) return nullptr;
  Log(Format("Server #%d has been deleted.", n), kMinimal);
  Log("Updating configuration...", kMinimal);
  std::unique_ptr<TOrvexServer> removed = TakeServer(server);
  for (int j = n + 1; j <= stored; ++j) {
    for (const auto& s : FServers)
      if (s->ServerIndex() == j) s->SetServerIndex(j - 1);
    Log(Format("Server #%d is now Server #%d", j, j - 1), kMinimal);
  }
  Log("Configuration updated.", kMinimal);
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
    const std::vector<int> found = FindServerSections(ini, mark);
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
  std::lock_guard lock(FCS);
  const auto it = FMarks.find(&server);
  if (it == FMarks.end() || !server.Registered() || server.ID() == it->second.id) return;
  FUnwritten.push_back(RegistrationChange(server, it->second));
  WriteUnwritten(TFrennFileLock::kDefaultWaitMs);
}

void TOrvexServers::Unload(bool serversOnly) {
  // At the final unload no further admin command starts, and one in progress ends first.
  if (!serversOnly && FAdminServer) FAdminServer->BeginStop();
  if (!serversOnly) StopRetry();
  {
    std::lock_guard operations(FOperationsCS);
    if (!serversOnly) {
      // The last chance for the changes kept from failed writes.
      std::lock_guard lock(FCS);
      if (!WriteUnwritten(TFrennFileLock::kDefaultWaitMs)) {
        std::string what;
        for (const TUnwritten& u : FUnwritten) what += (what.empty() ? "" : "; ") + u.what;
        Log("[ERROR] Never written to the configuration file: " + what + ".", kMinimal);
        FUnwritten.clear();
      }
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
                                      const std::string& password, const TConfigEdit& edit) {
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
      // One that cannot be written now is used all the same, and written later.
      if (StoreAccessToken(ini, FOrvexAccessToken, edit)) Log("Access token saved.", kMinimal);
    } else {
      Log("[ERROR] Login failed.", kMinimal);
    }
  } else {
    Log("[ERROR] Connection failed.", kMinimal);
  }
  client.logout();
}

void TOrvexServers::LoadAudioChat(TFrennIniFile& ini, const std::string& username, const TConfigEdit& edit) {
  const TAudioChatSettings audio = ReadAudioChatSettings(ini, edit);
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
    return;
  }
  FTotalMaxAudioChatClients = static_cast<uint16_t>(audio.maxConnections);
  const std::string earlierError = FACServer->LastError();
  FAudioChatServer =
      FACServer->CreateVirtualServer(static_cast<unsigned>(audio.port), FLocalAddress,
                                     Format("OrvexAudioChatServer-%s-%d", username.c_str(), audio.port),
                                     SECTION_AUDIO_CHAT, FTotalMaxAudioChatClients);
  // A new key pair that could not be stored (the file's lock stayed held, say) is made again next time.
  if (FACServer->LastError() != earlierError)
    Log("WARNING: Audio chat key pair not saved: " + FACServer->LastError(), kMinimal);
  Log(Format("Audio chat server is initialized on port: %d.", audio.port), kMinimal);
  Log(Format("Audio chat server max connections: %d.", FTotalMaxAudioChatClients), kMinimal);
}

void TOrvexServers::AudioChatServerLog(const std::string& logMessage) {
  // Kit lines can quote names that players chose (a channel is named by its room's network ID): they
  // stay on one line.
  Log("Audio Chat: " + StripControlChars(logMessage), kMinimal);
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
