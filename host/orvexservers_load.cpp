// The load of the configuration file, Reload All and the unload.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "foundation/FrennFileLock.h"
#include "foundation/FrennHTTPCli.h"
#include "foundation/FrennIniFile.h"
#include "foundation/FrennUtils.h"
#include "host/adminserver.h"
#include "host/confkeycheck.h"
#include "host/confstore.h"
#include "host/connectionlimits.h"
#include "host/ipxrelayserver.h"
#include "host/orvexconfig.h"
#include "host/orvexconsts.h"
#include "host/orvexservers.h"
#include "host/orvexservers_internal.h"
#include "host/server.h"
#include "host/serverloadplan.h"
#include "host/startchecks.h"
#include "host/ts3server.h"

namespace orvex {

namespace {

// The time all game servers together have at the unload for their last web calls (the OFFLINE status
// and the logout): past it the calls are cut short and the stop goes on.
constexpr int kWebStopLimitMs = 5000;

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
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    error = std::strerror(err) + BindHint(err, port, address);
  }
  ::close(fd);
  return error;
}

// "TCP port 7000: Address already in use", or the port alone when the reason is not known.
std::string PortFailure(const std::string& address, int port, bool udp, const std::string& what) {
  const std::string error = PortOpenError(address, port, udp);
  return Format("%s %d (%s) could not be opened", what.c_str(), port, udp ? "UDP" : "TCP") +
         (error.empty() ? std::string() : ": " + error);
}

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

}  // namespace

bool TOrvexServers::Reload(std::string& why) {
  std::lock_guard operations(FOperationsCS);
  // The file is read and judged before anything stops, as a write judges it: a save under way is waited
  // for; a file missing, empty, not a regular file, or left cut short refuses the reload. The load runs on
  // this text, so a file that goes away meanwhile can never make the servers load from nothing or from
  // the default.
  std::string text;
  TConfWriteResult read;
  {
    std::lock_guard lock(FCS);
    read = FWriter->Store().ReadForLoad(text);
  }
  if (!read.taken.empty()) Log("WARNING: " + read.taken, kMinimal);
  if (!read.Ok()) {
    why = read.reason + "  Nothing was reloaded: every running server keeps running.";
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
    StartChecks();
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
  // Mistakes in the file as the operator wrote it, named once per load; the file stays as it is.
  for (const std::string& mistake : ConfMistakes(*ini)) {
    Log("WARNING: " + mistake + ".", kMinimal);
    NoteStartProblem(mistake);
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

void TOrvexServers::StartChecks() {
  if (const std::string problem = LogFileProblem(FLogger->GetFileName()); !problem.empty())
    StartProblem(problem);
  if (FConfMissingAtStart) StartProblem(NoConfigurationText(FConfPath, CONF_FILE_NAME));
  bool foreign = false;
  if (const std::string root = RootWarning(FConfPath, FLogPath, foreign); !root.empty()) {
    Log(root, kMinimal);
    // Said on the terminal too where it harms: the folder belongs to the account the service runs as.
    if (foreign) {
      std::cout.flush();
      std::cerr << root << std::endl;
    }
  }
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
    // The line is a sentence of its own; a MaxConnections that is no number is named with its key.
    while (!refusal.empty() && refusal.back() == '.') refusal.pop_back();
    const std::string maxText = TrimText(ini.ReadString(ServerSectionName(i), "MaxConnections", ""));
    if (sc.maxConnections <= 1 && !maxText.empty() && maxText != std::to_string(sc.maxConnections))
      refusal += Format(" (MaxConnections=%s of section Server%d is not a number)", maxText.c_str(), i);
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
  // A server whose web session, login or registration failed runs unlisted; without an access token that
  // was expected (no account, or the host's own login failed and said so).
  if (const std::string unlisted = server->WebFailure(); !unlisted.empty() && !FOrvexAccessToken.empty())
    NoteStartProblem(named + " is not listed for players: " + unlisted);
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

std::unique_ptr<TFrennIniFile> TOrvexServers::ReadConfOrNull() {
  std::string why;
  return ReadConf(why);  // nullptr when unreadable: the write that follows says why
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

std::unique_ptr<TFrennIniFile> TOrvexServers::ReadConf(std::string& why) {
  why.clear();
  std::unique_ptr<TFrennIniFile> ini = FWriter->Store().ReadCopy(&why);
  if (!why.empty()) return nullptr;
  std::lock_guard lock(FCS);
  FWriter->ApplyKept(*ini);
  return ini;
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
    // Every game server stops in turn but leaves its last web calls (the OFFLINE status, the logout)
    // running; then they all get one limit together, so a web service that stops answering holds the
    // stop for that limit, not for each server's requests one after another.
    for (const std::unique_ptr<TOrvexServer>& server : servers) {
      server->SetWebStopDeferred(true);
      server->Stop();
    }
    const auto webDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWebStopLimitMs);
    for (const std::unique_ptr<TOrvexServer>& server : servers)
      server->FinishWebStop(webDeadline, kWebStopLimitMs / 1000);
    servers.clear();  // each game server is freed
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

}  // namespace orvex
