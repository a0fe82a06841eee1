#pragma once
// The program's one instance of the voice chat server kit (libts3server_linux_amd64, linked at load
// time): it starts and ends the kit, makes the host's virtual voice server with the key pair kept in
// the configuration, and passes the kit's log lines to OnUserLoggingMessageEvent. It only reads the
// configuration: a new key pair the kit made is handed to the caller (NewKeyPair), which stores it.
//
// Threads: created, initialised and destroyed on the host's loading and unloading thread; at most one
// object lives at a time (the kit calls back without context and finds it through a process-wide
// reference). OnUserLoggingMessageEvent is set before Initialize and not changed afterwards; it is
// called on any thread: the thread of a kit call, or a thread of the kit's own. It must not take a lock
// that a kit caller may hold (a game server's client list lock, the host lock).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/ts3virtualserver.h"

namespace orvex {

class TFrennIniFile;
class TTS3Server;

// The kit's log levels.
enum class TLogLevel {
  LogLevel_CRITICAL = 0,
  LogLevel_ERROR,
  LogLevel_WARNING,
  LogLevel_DEBUG,
  LogLevel_INFO,
  LogLevel_DEVEL
};

// One log line of the kit: the message, its level, channel, ID, time and the complete line.
using TTS3ServerUserLoggingMessageEvent = std::function<void(
    TTS3Server& sender, const std::string& logMessage, int logLevel, const std::string& logChannel,
    std::uint64_t logID, const std::string& logTime, const std::string& completeLogString)>;

// The virtual servers made by CreateVirtualServer; owned by TTS3Server.
class TTS3VirtualServers {
 public:
  // The item, or nullptr for an index outside the list.
  TTS3VirtualServer* GetVirtualServer(int index) const;
  int Count() const { return static_cast<int>(FItems.size()); }
  int Add(std::unique_ptr<TTS3VirtualServer> server);  // its index
  // Frees the items from the last to the first.
  void Clear();

 private:
  std::vector<std::unique_ptr<TTS3VirtualServer>> FItems;
};

class TTS3Server {
 public:
  // Keeps the configuration object (not owned; read only inside CreateVirtualServer), the kit's log
  // folder (none: no log folder) and the log types combined bit by bit; sets the process-wide reference.
  TTS3Server(const TFrennIniFile& serverConfig, std::optional<std::string> logPath,
             const std::vector<int>& logTypes);
  // The same over a configuration file that this object opens and owns.
  TTS3Server(const std::string& configFileName, std::optional<std::string> logPath,
             const std::vector<int>& logTypes);
  // Frees the virtual servers (last first), ends the kit, clears the process-wide reference.
  ~TTS3Server();
  TTS3Server(const TTS3Server&) = delete;
  TTS3Server& operator=(const TTS3Server&) = delete;

  // Starts the kit and reads its version. False with LastError set when either fails.
  bool Initialize();
  // Starts a virtual server with the key pair stored under KeyPair in confKeySectionName. For a server
  // started without one, the kit's new key pair is then in NewKeyPair, for the caller to store there (a
  // key pair the kit cannot give leaves NewKeyPair empty and its reason in LastError). Throws
  // std::runtime_error when the kit refuses the server. The object stays owned by this one.
  TTS3VirtualServer* CreateVirtualServer(unsigned serverPort, const std::string& serverIp,
                                         const std::string& serverName, const std::string& confKeySectionName,
                                         int maxClients);
  TTS3VirtualServer* GetVirtualServer(int index) const { return FVirtualServers.GetVirtualServer(index); }

  const std::string& LastError() const { return FLastError; }
  // The key pair the kit made in the last CreateVirtualServer for a server started without one; "" when
  // it was given one or the kit gave none.
  const std::string& NewKeyPair() const { return FNewKeyPair; }
  const std::string& Version() const { return FVersion; }
  TLogLevel LogLevel() const { return FLogLevel; }
  void SetLogLevel(TLogLevel level);
  // The IDs of the kit's virtual servers, as decimal texts.
  const std::vector<std::string>& ServerList();
  const TTS3VirtualServers& VirtualServers() const { return FVirtualServers; }

  TTS3ServerUserLoggingMessageEvent OnUserLoggingMessageEvent;

 private:
  void Setup(std::optional<std::string> logPath, const std::vector<int>& logTypes);

  std::string FVersion;
  std::unique_ptr<TFrennIniFile> FOwnedConfig;
  const TFrennIniFile* FServerConfig = nullptr;
  std::string FNewKeyPair;
  TTS3VirtualServers FVirtualServers;
  TLogLevel FLogLevel = TLogLevel::LogLevel_INFO;
  std::vector<std::string> FServerList;
  int FUsedLogTypes = 0;
  std::optional<std::string> FLogPath;
  std::string FLastError;
  bool FInitialized = false;
};

}  // namespace orvex
