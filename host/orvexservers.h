#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/FrennLogger.h"
#include "foundation/FrennUpdate.h"
#include "host/confstore.h"
#include "host/confwriter.h"
#include "host/serversection.h"
#include "webclient/orvexhoviserverclient.h"

namespace orvex {

class TAdminServer;
class TConnectionBudget;
class TFrennIniFile;
class TOrvexServer;
struct TAdminServerRecord;
class TPingServerThread;
class TServerLoadLimits;
struct TRefusedValue;
class TTS3Server;
class TTS3VirtualServer;

// Which port of a game server another game server already holds.
enum class TOrvexServerPortErrorType { peNone = 0, peTCP = 1, peRelay = 2 };
struct TOrvexServerPortError {
  TOrvexServerPortErrorType _type = TOrvexServerPortErrorType::peNone;
  int serverIndex = -1;  // section number of the holder; -1 with peNone
};

// Where the host takes its folders and files from before it applies its own defaults: the command-line
// values, the environment, and the fixed fall-back places (fields so that tests can move them).
struct TOrvexServersOptions {
  std::string confPath;       // -C / --conf
  std::string logPath;        // -l / --log
  std::string pidFilename;    // -p / --pid
  std::string appPath;        // -a / --app
  std::string envConfigPath;  // CONFIG_PATH
  std::string envPidFile;     // PIDFILE
  std::string defaultConfPath = "/etc/orvexserver/";
  std::string defaultPidFilename = "/run/orvexserver.pid";
  std::string fallbackLogPath = "/var/log/";

  // The four command-line values of the process and the two environment variables.
  static TOrvexServersOptions FromProcess();
};

// The one host object of a process: folders, pid file (daemon only), configuration file, logger and
// update folder. Created and destroyed on the main thread; Log and the getters may be called from any
// thread once it is constructed.
class TOrvexServers {
 public:
  // Reads the process's command line and environment.
  TOrvexServers();
  // Creation in this order: folders, pid file (only while the process has no console), default
  // configuration copy, log folder, working folder := application folder, log level, logger, update
  // folder. Throws std::runtime_error / std::system_error on a file or folder failure.
  explicit TOrvexServers(const TOrvexServersOptions& options);
  // Deletes the pid file when this object wrote it, then stops the logger (queued lines are written).
  virtual ~TOrvexServers();
  TOrvexServers(const TOrvexServers&) = delete;
  TOrvexServers& operator=(const TOrvexServers&) = delete;

  // Main thread (or the admin thread for a reload). Loads the configured game servers within the
  // connection limits; true when at least one was loaded.
  virtual bool Load(bool serversOnly);
  // Admin thread, under OperationsLock: Reload Servers. Unloads and loads the servers again, only when the
  // configuration file can be read (it exists, is a file and reads whole); otherwise nothing changes, every
  // running server keeps running, and `why` says why (false).
  bool Reload(std::string& why);
  // Main thread (or the admin thread for a reload). Stops and frees what Load made.
  virtual void Unload(bool serversOnly);
  // Any thread, under the host lock: a loaded game server (ID other than serverId) that holds the TCP
  // port, or the relay port with the same relay type. An empty serverId skips every server without an ID.
  TOrvexServerPortError CheckPorts(int port, int relayPort, int relayType, const std::string& serverId);
  // Creates, but does not start, a game server of relay type 1 or 2; nullptr for any other type.
  std::unique_ptr<TOrvexServer> CreateServer(const std::string& id, int svridx, int relayType,
                                             const std::string& name, const std::string& host,
                                             const std::string& localAddress, uint16_t tcpPort,
                                             uint16_t relayPort, int maxConns, const std::string& passwd,
                                             bool noPlayerRooms, bool friendPrivateAccess, bool friendRooms,
                                             const std::string& welcomeMessage, bool hidePings,
                                             TTS3VirtualServer* acServer, int acMaxCodec,
                                             int acMaxCodecQuality);

  // ---- Operations on single game servers (the admin server's thread, under OperationsLock) ----
  // The first loaded game server whose ID equals id exactly (an empty id finds the first one without an
  // ID); nullptr while the servers are not loaded. The pointer stays valid while the caller holds
  // OperationsLock.
  TOrvexServer* GetServer(const std::string& id);
  // The first loaded game server with both ports; nullptr otherwise or while not loaded.
  TOrvexServer* GetServer(uint16_t tcpPort, uint16_t relayPort);
  // Appends a started game server and adds its maximum to the running totals.
  void AddServer(std::unique_ptr<TOrvexServer> server);
  // Takes a loaded game server out of the list and the totals, without changing the file, and hands it
  // over still running (the undo of an add whose section could not be written); nullptr when not loaded.
  std::unique_ptr<TOrvexServer> TakeServer(TOrvexServer* server);
  // Adjusts the running totals before the server's own maximum changes.
  void UpdateMaxConnections(TOrvexServer& server, int newMaxConnections, bool allowAudioChat);
  // How a write of the configuration for an admin command ended (host/confwriter.h).
  using TSaveOutcome = TConfWriter::TSaveOutcome;
  using TSaveResult = TConfWriter::TSaveResult;
  // What refuses a server record before anything is written or counted (the admin port answers each
  // with its own reply).
  enum class TRecordRefusal {
    rrNone,
    rrTCPPortInUse,            // another loaded server has the TCP port
    rrRelayPortInUse,          // another loaded server of the same relay type has the relay port
    rrMaxConnectionsExceeded,  // the totals would exceed TotalMaxClients
    rrMaxConnectionsTooLow,    // below 2
    rrAudioChatMaxExceeded,    // the voice totals would exceed TotalMaxAudioChatClients
  };
  // Checks a record for a new server (server nullptr) or an update of a loaded one against the other
  // servers and the totals (an update counts from what the totals hold for it). Takes FCS.
  TRecordRefusal CheckRecord(const TAdminServerRecord& record, const TOrvexServer* server);
  // Writes the server's settings to its section: a new server gets a new section (with ID and NumServers);
  // an existing server's keys are written only where the file still holds what the host knew there (as
  // loaded or written by it since), and it is marked to re-read its section at its next start. Changes
  // kept from earlier failed writes go into the same write. Nothing is written unless soSaved. seenText:
  // the file as it stood when the request arrived (it waited for another write): an update is judged
  // against it, and a field the record holds as it stood there is no change (never written back).
  TSaveResult SaveServerConfig(TOrvexServer& server, const TAdminServerRecord& record, bool isNew,
                               const std::string* seenText = nullptr);
  // An admin update of a loaded server, the one way its record goes to the file, under one hold of FCS:
  // CheckRecord, then SaveServerConfig (the identity check and the section's look-up, once), then the
  // totals take the new maximum when the section took the record. `saved` is untouched when refused.
  struct TUpdateResult {
    TRecordRefusal refusal = TRecordRefusal::rrNone;
    TSaveResult saved;
  };
  TUpdateResult UpdateServer(TOrvexServer& server, const TAdminServerRecord& record,
                             const std::string* seenText);
  // Any thread. The configuration file's text as it stands now, through the store's door ("" when it
  // cannot be read).
  std::string ConfTextNow() const;
  // Re-reads the server's section into the (stopped) server; a server of another relay type is replaced
  // by a new, not started one, and `server` then points to it. Nothing when it is not loaded, or when the
  // file no longer holds its section (HasServerSection): it then keeps the settings it has.
  void ReloadServer(TOrvexServer*& server);
  // Deletes the server's section and moves the sections above it down by one, in the file as it is (one
  // write of the configuration store); then takes the server out of the list and the totals and hands it
  // over, still running and registered: the caller deletes its registration and stops it, now that its
  // section is gone. nullptr, with nothing changed and `result` saying why, when it is not loaded, the file
  // no longer holds its section, lost what the host knew, or could not be written.
  std::unique_ptr<TOrvexServer> DeleteServer(TOrvexServer* server, TSaveResult& result);
  // Why a stop or start named by the server's ID would act on another server than the one the file now holds
  // under that ID (IDs swapped by hand: the Server Manager names servers by what the file says); "" when the
  // file holds the ID with this server's name or ports, holds no other server under it, or cannot be read.
  std::string OtherServerNamedBy(TOrvexServer* server, const std::string& outcome);
  // Whether the configuration file still holds the section of a loaded game server: for a server whose
  // section has an ID, the section with that ID that holds the name or the ports the host loaded into it
  // or saved there (one with another server's name and ports is that server's); for one without, the section
  // of its number, while that section has no ID and the name and ports that the host loaded into it or saved
  // there. Another writer (the Server Manager writing the file alone, an editor) may have moved or changed
  // the sections since; the host then writes none of them for this server. Takes FCS; a found section that
  // moved gives the server its new number.
  bool HasServerSection(TOrvexServer& server);
  // After a start: a server that registered at the web service then has its ID (and, when the service
  // already knew it, its Host, Name and NoPlayerRooms) written to its section, as a load does; nothing when
  // the file no longer holds its section. A write that fails keeps it (the writer). Takes FCS.
  void SaveRegistration(TOrvexServer& server);

  // Whether the game server holds the host's voice server.
  bool ServerHasVoice(const TOrvexServer& server) const;
  // What the running totals count for a loaded game server: its maximum and whether it counts as using
  // voice. An update changes these at once, while the server itself takes its saved settings only at its
  // next start, so a second update before that start still adjusts the totals from the right values.
  struct TCountedLimits {
    int maxConnections = 0;
    bool voice = false;
  };
  TCountedLimits CountedLimits(const TOrvexServer& server);
  // Held by Load, Unload and every admin command for their whole run (re-entrant), so that none of them
  // overlaps another. Lock order: this lock, then FCS, then the configuration file's lock (TFrennFileLock,
  // taken by the configuration store's Write; never while waiting on the web service), then a game
  // server's own locks.
  std::recursive_mutex& OperationsLock() { return FOperationsCS; }
  // The admin server while the host is loaded (tests); nullptr otherwise.
  TAdminServer* AdminServer() const { return FAdminServer.get(); }

  // Any thread (the main thread after Load): what the last load could not start or refused, one line each
  // without a full stop (a port not opened with its reason, a game server not loaded and why, a refused
  // value); each was logged as an ERROR line, or with the load's own line. A copy: a reload through the
  // admin port may run meanwhile.
  std::vector<std::string> StartProblems() const;

  // Main thread. One update check; with fromCmdLine its messages go to standard output (a failure to
  // standard error), else to the log. False when the check could not be made (the failure is reported).
  bool CheckForUpdates(bool fromCmdLine);

  // Any thread.
  void Log(const std::string& msg, TFrennLoggerLogLevel level);
  // The stop signals' watcher, when a second signal ends the process: logs the changes kept in memory
  // that were never written (see TConfWriter::WriteKeptAtExit) and writes the queued log lines. Waits for
  // no lock that a load, a write or the last wait holds.
  void LogLastWords();
  // Any thread. A new in-memory copy of the configuration file, owned by the caller, for reading, through
  // the store's door; while the file is missing at a first start, of the default configuration beside it
  // (the host runs on it until it is copied into place). Throws when the path cannot be read.
  std::unique_ptr<TFrennIniFile> GetIniFile() const;
  // Any thread. The same with the writer's kept changes applied: what the host runs with.
  std::unique_ptr<TFrennIniFile> ReadConf();
  // Any thread. The same from one read through the door, without throwing: nullptr with the reason in why
  // when the path cannot be read (a missing file reads as GetIniFile's).
  std::unique_ptr<TFrennIniFile> ReadConf(std::string& why);

  bool ServersLoaded() const { return FServersLoaded.load(); }
  int MaxConnections() const { return FMaxConnections; }
  int MaxAudioChatConnections() const { return FMaxAudioChatConnections; }
  bool AudioChatEnabled() const { return FAudioChatEnabled; }
  // The one virtual voice server of this load; nullptr while audio chat is off.
  TTS3VirtualServer* AudioChatServer() const { return FAudioChatServer; }
  int AdminPort() const { return FAdminPort; }
  int PingPort() const { return FPingPort; }
  const std::string& LocalAddress() const { return FLocalAddress; }
  // Any thread: the password of local admin requests (another writer's, once the file holds it in place
  // of the one the host generated).
  std::string LocalAdminPassword();
  const std::string& RemoteAdminPassword() const { return FRemoteAdminPassword; }
  const std::string& OrvexAccessToken() const { return FOrvexAccessToken; }
  bool OrvexRestrictToIP() const { return FOrvexRestrictToIP; }
  int TotalMaxClients() const { return FTotalMaxClients; }
  int TotalMaxAudioChatClients() const { return FTotalMaxAudioChatClients; }
  // Number of loaded game servers.
  int Count();
  TFrennLogger& Logger() const { return *FLogger; }
  const std::string& Version() const { return FVersion; }
  const std::string& AppPath() const { return FAppPath; }
  const std::string& ConfPath() const { return FConfPath; }
  const std::string& ConfFilename() const { return FConfFilename; }
  const std::string& LogPath() const { return FLogPath; }
  const std::string& PIDFilename() const { return FPIDFilename; }
  const std::string& UpdatePath() const { return FUpdatePath; }
  // The web service settings read by the last Load.
  const TWebServiceSettings& WebService() const { return FWebService; }

 private:
  // Creates, locks and writes the pid file; the lock is held until ReleasePidFile.
  void WritePidFile();
  // Deletes the pid file when this object wrote it, then drops the lock.
  void ReleasePidFile();
  // While there is no configuration file and a default one beside it: the copy of the default into place
  // is kept by the writer and tried once at once; the host runs on the default meanwhile.
  void CopyDefaultConfiguration();
  // Makes the lock file of the configuration file (TFrennFileLock::Prepare) and logs what it found.
  void PrepareConfLock();
  void ChooseLogFolder(const TOrvexServersOptions& options);
  void PrintOrLog(const std::string& msg, bool toStdout);
  // Logs "[ERROR] " + text and keeps it for StartProblems.
  void StartProblem(const std::string& text);
  // The start's own checks (not on a reload): a log that cannot be written, no configuration file, a
  // start as root. Each is logged and kept for StartProblems, or printed on standard error.
  void StartChecks();
  // Keeps text for StartProblems (logged by the caller).
  void NoteStartProblem(const std::string& text);
  // One StartProblem for each refused value, followed by what the load does instead.
  void ReportRefusals(const std::vector<TRefusedValue>& refused, const std::string& consequence);
  // Handlers of the update checker's events (the thread running the check).
  void UpdaterUpdateAvailable(bool& download);
  void UpdaterDownloadStarted(const std::string& fileName, int fileSize);
  void UpdaterStatus(TUpdateMessage msg);
  // Any thread, the voice kit's own threads included: one kit log line, as "Audio Chat: " + logMessage.
  void AudioChatServerLog(const std::string& logMessage);
  // Starts the voice kit and its virtual server (Load); throws when the virtual server cannot be made.
  void LoadAudioChat(TFrennIniFile& ini, const std::string& username);
  // Exchanges the configured user name and password for an access token, stored in the configuration.
  void ObtainAccessToken(TFrennIniFile& ini, const std::string& username, const std::string& password);

  std::recursive_mutex FOperationsCS;  // see OperationsLock; taken before FCS
  std::recursive_mutex FCS;                  // the host lock: server list and its totals
  std::string FVersion;
  std::atomic<bool> FServersLoaded{false};
  std::string FLogPath;
  std::string FConfPath;
  std::string FAppPath;
  std::string FConfFilename;
  std::string FPIDFilename;
  bool FPidFileWritten = false;
  std::string FPidFileAsked;                // the pid file name given (-p, else PIDFILE), "" for none
  bool FConfMissingAtStart = false;         // neither the file nor a default beside it when made
  mutable std::mutex FStartProblemsCS;      // guards FStartProblems; taken alone
  std::vector<std::string> FStartProblems;  // see StartProblems; written by the thread that runs Load
  std::mutex FLastWordsCS;                  // guards FLastWords; taken after FCS, never while waiting
  std::string FLastWords;  // during the final unload's last write of the kept changes: what it would log
  int FPidFd = -1;  // the open, locked pid file
  std::string FUpdatePath;
  bool FCommandLineUpdateCheck = false;
  std::unique_ptr<TFrennLogger> FLogger;
  std::unique_ptr<TFrennUpdate> FUpdater;
  std::string FUpdateFilename;
  TWebServiceSettings FWebService;

  // Served components and limits (Load/Unload); FServers is guarded by FCS.
  // Loads Server<index> of ini (its migration already applied to ini).
  void LoadServerSection(TFrennIniFile& ini, int index, TServerLoadLimits& limits, int& loaded);
  // Logs the open file limit and what it leaves each game server, with a warning when it is too low.
  void LogOpenFileLimit();
  std::vector<std::unique_ptr<TOrvexServer>> FServers;
  std::unordered_map<const TOrvexServer*, TCountedLimits> FCounted;  // guarded by FCS; one per loaded server
  // What a loaded game server's section holds as far as the host knows: the ID it has there (empty for
  // none), and the name and ports the host loaded from it or saved to it.
  using TSectionMark = TServerSectionMark;
  std::unordered_map<const TOrvexServer*, TSectionMark> FMarks;  // guarded by FCS; one per loaded server
  // The number of the server's section in ini (see HasServerSection), 0 when the file no longer holds it.
  // The caller holds FCS.
  int FindServerSection(const TFrennIniFile& ini, TOrvexServer& server);
  // Why a write for the server mark names is refused when section Server<k> of ini holds its ID with
  // another server's name and ports (LookUpLoadedServer's `other`), naming both; "" for k == 0.
  static std::string OtherServerText(const TFrennIniFile& ini, const TSectionMark& mark, int k,
                                     const std::string& outcome = "nothing was written");
  // The text Reload read, for the Load that follows it (guarded by FCS).
  std::optional<std::string> FReloadText;
  // The number of the section in ini that mark names for the server numbered index; 0 when none.
  static int FindSectionByMark(const TFrennIniFile& ini, const TSectionMark& mark, int index);

  // ---- The configuration's one writer (host/confwriter.h) ----
  // Every change the daemon makes to the configuration file goes through FWriter: it keeps what cannot be
  // written yet, retries it and logs every write's result. Its methods are called under FCS.
  using TKeptChange = TConfWriter::TKeptChange;
  std::unique_ptr<TConfWriter> FWriter;
  // After a write: every loaded server takes the number its section has in the file as written (another
  // writer or a delete may have moved them), with a line for each that moved. The caller holds FCS.
  void TakeSectionNumbers();
  // The registration of a loaded server as a change, judged against ini (what the host runs on), to the
  // section the mark names; the mark then holds what the section will hold. The caller holds FCS.
  TKeptChange RegistrationChange(const TFrennIniFile& ini, TOrvexServer& server, TSectionMark& mark);
  // Where the registration of a server whose section had no ID goes, judged on the file as it is now
  // (nullptr: not read): its section (found by name and ports), the one section without an ID that has its
  // ports (renamed by another writer while it registered; mark takes the file's name), or nowhere (the
  // section was removed meanwhile). The caller holds FCS.
  enum class TRegistrationPlace { rpSection, rpRenamed, rpRemoved };
  static TRegistrationPlace PlaceRegistration(const TFrennIniFile* now, TSectionMark& mark);
  // ReadConf, or nullptr when the file cannot be read now.
  std::unique_ptr<TFrennIniFile> ReadConfOrNull();
  // Deletes at the web service the registrations of servers whose sections were removed while they
  // registered; the caller does not hold FCS.
  void DeleteRemovedRegistrations(const std::vector<TOrvexServer*>& removed);
  // The end of a load: writes the load's changes to the game-server sections (collected in `changes`: the
  // removal of KEY_SERVERS_CHANGED, the migrations) and the registrations of the loaded servers, or keeps
  // them; the servers keep running either way.
  void SaveLoadChanges(const TFrennIniFile& ini, std::vector<TKeptChange> changes);
  // Takes another writer's local admin password from a dropped change (see LocalAdminPassword).
  void TakeLocalPassword(const TConfChangeResult& result);
  std::unique_ptr<TPingServerThread> FPingServerThread;
  std::unique_ptr<TAdminServer> FAdminServer;  // kept over a reload
  // The voice kit binding and its one virtual server (owned by it); made by Load, freed by Unload after
  // the game servers, which hold FAudioChatServer, have stopped.
  std::unique_ptr<TTS3Server> FACServer;
  TTS3VirtualServer* FAudioChatServer = nullptr;
  int FMaxConnections = 0;
  int FMaxAudioChatConnections = 0;
  bool FAudioChatEnabled = false;
  int FAdminPort = 0;
  int FPingPort = 0;
  std::string FLocalAddress;
  std::string FLocalAdminPassword;  // guarded by FCS once the admin server runs
  std::string FRemoteAdminPassword;
  std::string FOrvexAccessToken;
  bool FOrvexRestrictToIP = false;
  uint16_t FTotalMaxClients = 512;
  uint16_t FTotalMaxAudioChatClients = 0;
  std::string FPlayerBaseKey;
  // The process's descriptors, shared by the running game servers (each holds a reference).
  std::shared_ptr<TConnectionBudget> FConnectionBudget;
};

}  // namespace orvex
