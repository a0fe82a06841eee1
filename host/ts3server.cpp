/*
 * Binds the process to the voice kit. Each constructor runs Setup, which rebuilds the process-wide
 * callback record and publishes the object in gLiveServer, so Initialize can hand that record to
 * the kit. CreateVirtualServer then builds virtual servers that this object owns. Kit log lines
 * reach OnKitLogLine, which finds the bound object and forwards each line to its handler. The
 * destructor undoes all of this in reverse: it stops the virtual servers, ends the kit and clears
 * the binding.
 */
#include "host/ts3server.h"

#include <atomic>
#include <stdexcept>

#include "foundation/FrennIniFile.h"
#include "foundation/FrennUtils.h"
#include "voicekit/voicekit.h"

namespace orvex {

namespace {

// The live kit binding: set before the kit starts, cleared after it has ended, read by the callback.
std::atomic<TTS3Server*> gLiveServer{nullptr};

// The callback record handed to the kit; it lives as long as the process. Zero-initialised: the kit
// reads every slot, and all but the logging callback must read as empty.
ServerLibFunctions gCallbacks{};

// The kit may pass null for any text, and a null becomes an empty string rather than undefined
// behaviour in std::string.
std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

extern "C" void OnKitLogLine(const char* logMessage, int logLevel, const char* logChannel,
                             std::uint64_t logID, const char* logTime, const char* completeLogString) {
  // Returns without effect before Setup has bound an object, after the destructor has cleared it,
  // or while no handler is set.
  TTS3Server* server = gLiveServer.load(std::memory_order_acquire);
  if (server == nullptr || !server->OnUserLoggingMessageEvent) return;
  try {
    server->OnUserLoggingMessageEvent(*server, Text(logMessage), logLevel, Text(logChannel), logID,
                                      Text(logTime), Text(completeLogString));
  } catch (...) {
    // Nothing may pass back into the kit.
  }
}

}  // namespace

TTS3VirtualServer* TTS3VirtualServers::GetVirtualServer(int index) const {
  // Negative indexes and indexes at or past Count give nullptr rather than reading outside the
  // vector.
  if (index < 0 || index >= Count()) return nullptr;
  return FItems[static_cast<std::size_t>(index)].get();
}

int TTS3VirtualServers::Add(std::unique_ptr<TTS3VirtualServer> server) {
  FItems.push_back(std::move(server));
  return Count() - 1;
}

// Each pop_back destroys one TTS3VirtualServer, whose destructor stops it in the kit when it was
// created.
void TTS3VirtualServers::Clear() {
  while (!FItems.empty()) FItems.pop_back();
}

TTS3Server::TTS3Server(const TFrennIniFile& serverConfig, std::optional<std::string> logPath,
                       const std::vector<int>& logTypes)
    : FServerConfig(&serverConfig) {
  Setup(std::move(logPath), logTypes);
}

TTS3Server::TTS3Server(const std::string& configFileName, std::optional<std::string> logPath,
                       const std::vector<int>& logTypes)
    : FOwnedConfig(OpenIniFile(configFileName)), FServerConfig(FOwnedConfig.get()) {
  Setup(std::move(logPath), logTypes);
}

void TTS3Server::Setup(std::optional<std::string> logPath, const std::vector<int>& logTypes) {
  // An empty path counts as no path, so the kit is given nullptr instead of an empty folder name.
  if (logPath && logPath->empty()) logPath.reset();
  FLogPath = std::move(logPath);
  gCallbacks = ServerLibFunctions{};  // every slot empty, the reserve included
  gCallbacks.onUserLoggingMessageEvent = OnKitLogLine;
  // The types are combined with OR onto the current mask; for example, {1, 4} gives 5.
  for (int t : logTypes) FUsedLogTypes |= t;
  gLiveServer.store(this, std::memory_order_release);
}

TTS3Server::~TTS3Server() {
  // The virtual servers are stopped first, while the kit that their Stop calls is still running.
  FVirtualServers.Clear();
  // The kit's own threads end here; no log line arrives after it returns.
  if (FInitialized) ts3server_destroyServerLib();
  TTS3Server* self = this;
  // The binding is cleared only if it still names this object, so an object bound later keeps its
  // binding.
  gLiveServer.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

bool TTS3Server::Initialize() {
  bool ok = true;
  const unsigned error =
      ts3server_initServerLib(&gCallbacks, FUsedLogTypes, FLogPath ? FLogPath->c_str() : nullptr);
  if (error != 0) {
    FLastError = TS3ErrorText(error);
    if (FLastError.empty()) FLastError = "Unable to initialize server.";
    ok = false;
  } else {
    FInitialized = true;
  }
  // The version is queried even after a failed start; a version error then replaces the start
  // error in FLastError.
  char* version = nullptr;
  const unsigned versionError = ts3server_getServerLibVersion(&version);
  if (versionError != 0) {
    FLastError = Format("Error querying server lib version: %d", static_cast<int>(versionError));
    ok = false;
  } else if (version != nullptr) {
    FVersion = version;
  }
  if (version != nullptr) ts3server_freeMemory(version);
  return ok;
}

TTS3VirtualServer* TTS3Server::CreateVirtualServer(unsigned serverPort, const std::string& serverIp,
                                                   const std::string& serverName,
                                                   const std::string& confKeySectionName, int maxClients) {
  // This is cleared first, so a key pair from an earlier call never appears to belong to this
  // server.
  FNewKeyPair.clear();
  const std::string keyPair =
      FServerConfig ? FServerConfig->ReadString(confKeySectionName, "KeyPair", "") : std::string();
  // If the kit refuses the server, this constructor throws before Add, and nothing is added to the
  // list.
  auto created = std::make_unique<TTS3VirtualServer>(serverPort, serverIp, serverName, maxClients, keyPair);
  TTS3VirtualServer* server = created.get();
  server->SetServerIndex(static_cast<unsigned>(FVirtualServers.Add(std::move(created))));
  if (keyPair.empty()) {
    char* newKeyPair = nullptr;
    // A server started with an empty key pair gets one from the kit, which the caller must store
    // so that the next start reuses it.
    const unsigned error = ts3server_getVirtualServerKeyPair(server->ServerID(), &newKeyPair);
    if (error == 0 && newKeyPair != nullptr) {
      FNewKeyPair = newKeyPair;
    } else if (error != 0) {
      FLastError = TS3ErrorText(error);
    }
    // The kit's string is freed whenever it was returned, including when the call reported an
    // error.
    if (newKeyPair != nullptr) ts3server_freeMemory(newKeyPair);
  }
  return server;
}

void TTS3Server::SetLogLevel(TLogLevel level) {
  FLogLevel = level;
  // The TLogLevel values are passed to the kit unchanged as its LogLevel.
  ts3server_setLogVerbosity(static_cast<::LogLevel>(level));
}

const std::vector<std::string>& TTS3Server::ServerList() {
  FServerList.clear();
  std::uint64_t* ids = nullptr;
  if (ts3server_getVirtualServerList(&ids) == 0 && ids != nullptr) {
    // The kit's list ends at a zero ID; for example, {3, 12, 0} gives "3" and "12". The returned
    // vector is rebuilt on every call.
    for (std::uint64_t* p = ids; *p != 0; ++p) FServerList.push_back(std::to_string(*p));
  }
  if (ids != nullptr) ts3server_freeMemory(ids);
  return FServerList;
}

}  // namespace orvex
