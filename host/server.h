#pragma once
// A game server: one configured section brought to life. It accepts players on
// its TCP port, serves the player protocol for all of them on one client
// thread, keeps them in a client list and groups them into networks (game
// rooms). TIPXRelayServer (host/ipxrelayserver.h) adds the UDP relay.
//
// Threads of one game server: the thread that calls Start/Stop (main or admin
// thread), the listener thread (accepts, adds players), the client thread
// (reads, answers, disconnects and frees players) and the relay thread (looks
// players up and changes their registration fields).
//
// Lock order: the client list lock (TClients::Mutex), then the network list
// lock (TOrvexNetworkList), then a network's member lock (TOrvexNetwork::FCS).
// A thread holding a later lock never takes an earlier one. Players are freed
// only by the client thread inside DisconnectClient (under the client list
// lock) and by Stop after every thread has ended.

#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/ipx.h"
#include "host/orvextypes.h"
#include "webclient/orvexhoviserverclient.h"

namespace orvex {

class TOrvexNetwork;
class TOrvexServer;

// Milliseconds of a monotonic clock; injected so tests can drive deadlines.
using TClockMs = std::function<std::int64_t()>;
std::int64_t SteadyClockMs();

// Framed-message constants of the player protocol.
inline constexpr std::size_t kPlayerBufferSize = 1024;
inline constexpr std::size_t kFrameHeaderSize = 12;
inline constexpr std::size_t kFrameMinSize = 16;  // header and trailer
inline constexpr std::uint16_t kMsgCredentials = 103;
inline constexpr std::uint16_t kMsgHello = 104;
inline constexpr std::uint16_t kMsgPing = 65535;
inline constexpr std::uint16_t kMsgHelloAccepted = 100;
inline constexpr std::uint16_t kMsgServerFull = 300;
inline constexpr std::uint16_t kMsgLoginAccepted = 200;
inline constexpr std::uint16_t kMsgLoginRefused = 201;
inline constexpr std::uint16_t kMsgAudioChatInfo = 400;
inline constexpr std::uint8_t kPlayerClientType = '$';

// The fixed user name of the players' client program and the IV text of the
// credentials block (its first 16 characters form the CBC vector).
inline constexpr const char* kPlayerUserName = "hopper";
inline constexpr const char* kCredentialsIvText = "9a4c1e7b3f0d6a2e8c5f1b9d4a7e0c3f";

// Whether a message belongs to a player: its client ID is non-zero and equals
// the header's, or the message is a hello (104) with client ID 0.
bool ClientIdAccepted(std::int64_t playerId, std::uint16_t msgId, std::int64_t headerClientId);

// What the watchdog does with a player at `nowMs` (whole seconds elapsed):
// no hello after 5 s or no registration 60 s after connecting -> wvRanOff;
// registered and 300 s since the last ping -> wvTimedOut.
enum class TWatchdogVerdict { wvKeep, wvRanOff, wvTimedOut };
TWatchdogVerdict WatchdogVerdict(std::uint8_t softwareId, std::uint16_t relayPort, std::int64_t connectedMs,
                                 std::int64_t lastPingMs, std::int64_t nowMs);

// A new client ID: positive and unique among the live clients of the process
// (a process-wide counter, not an address). Thread safe.
std::int64_t NewClientId();

// Replaces control characters of a player-supplied text by '?', so it cannot
// break or forge a log line. Thread safe.
std::string SanitizeForLog(const std::string& text);

// The outcome of the framing checks of one assembled message.
struct TFrameCheck {
  bool sizeMismatch = false;  // bytes read differ from the size field
  bool crcFail = false;       // the trailer is not the CRC of the bytes before it
  bool tooShort = false;      // the size field is below 16
  bool Accepted() const { return !sizeMismatch && !crcFail && !tooShort; }
};
TFrameCheck CheckFrame(const std::uint8_t* data, std::size_t bytesRead, std::uint16_t sizeField);

// Writes one whole framed message to a player's non-blocking socket without
// waiting. A message that does not fit into the socket's send buffer is
// dropped (false); one that went out only in part leaves the stream unusable,
// so the connection is shut down, and the next read finds it closed. Any thread.
bool SendWholeMessage(int fd, const std::uint8_t* data, std::size_t len);

// Decrypted player credentials (the members of the JSON object; a member that
// is absent reads as empty text or 0).
struct TPlayerCredentials {
  std::string user, password, name, country, game;
  std::int32_t userId = 0;
  std::int64_t os = 0;
};
// Base64 -> hexadecimal AES-256-CBC cipher text -> JSON. The key is the MD5 hex
// (lowercase) of baseKey + networkId. Throws std::runtime_error when the
// decoded text is not hexadecimal pairs; text that is not JSON gives empty
// members.
TPlayerCredentials DecodePlayerCredentials(const std::string& baseKey, const std::string& networkId,
                                           const std::string& block);
// "Windows", "Linux", "MacOS" for 1..3, else empty.
std::string OsName(std::int64_t os);

// One accepted TCP connection. Fields are guarded by the client list lock
// except those only the client thread touches (marked).
struct TOrvexServerClient {
  std::int64_t id = 0;
  std::uint8_t softwareId = 0;
  int fd = -1;  // the accepted socket; owned (closed by TClients)
  std::int64_t dtConnectedMs = 0;
  std::int64_t lastPingMs = 0;
  std::string networkId;
  std::int16_t maxNodes = 0;
  std::int32_t gameServerId = 0;
  std::uint16_t relayPort = 0;  // non-zero once registered on the relay
  TOrvexNetwork* networkPtr = nullptr;
  TServerAudioChatOptions audioChatOptions;
  TIPXNode addr;         // the player's IPX node (change through TClients::IndexNode)
  bool indexed = false;  // in the node index of TClients (registered players only)
  std::string hostAddr;
  sockaddr_in sockAddr{};  // the player's registered UDP endpoint
  std::int32_t UserID = 0;
  std::string DisplayName;
  std::string Country;
  bool authenticated = false;  // answered 200

  // The TCP peer as seen at accept.
  std::uint32_t peerAddrNet = 0;  // network order
  std::uint16_t peerPort = 0;     // host order
  std::string peerHostText;
  std::string peerPortText;

  // Assembly of the message being received (client thread only).
  std::uint8_t recvBuf[kPlayerBufferSize] = {};
  std::size_t recvLen = 0;

  std::uint64_t seq = 0;  // position in the list's add order (last first lookups)

  TOrvexServerClient();
  ~TOrvexServerClient();
  TOrvexServerClient(const TOrvexServerClient&) = delete;
  TOrvexServerClient& operator=(const TOrvexServerClient&) = delete;
};

// The connected players; owns them. Every operation holds the list's
// re-entrant lock; callers that walk the list hold it themselves (Mutex()).
class TClients {
 public:
  TClients() = default;
  ~TClients();  // closes every socket and frees every client, last first
  TClients(const TClients&) = delete;
  TClients& operator=(const TClients&) = delete;

  std::recursive_mutex& Mutex() { return FCS; }
  void Add(std::unique_ptr<TOrvexServerClient> client);
  // Closes the client's socket and frees it; nothing when absent.
  void Remove(TOrvexServerClient* client);
  int Count();
  // Players with an ID, client type '$', a socket and a user ID above 0.
  int OrvexClientCount();
  TOrvexServerClient* At(int index);  // nullptr outside the list
  bool Contains(const TOrvexServerClient* client);
  // Sets a registered player's node and puts it into the node index.
  void IndexNode(TOrvexServerClient* client, const TIPXNode& node);
  // The registered player whose node equals `node`, the last added first;
  // nullptr when none. No allocation, no walk of the list.
  TOrvexServerClient* FindByNode(const TIPXNode& node);

 private:
  void Unindex(TOrvexServerClient* client);  // caller holds FCS

  std::recursive_mutex FCS;                                 // the client list lock: first in the lock order
  std::vector<std::unique_ptr<TOrvexServerClient>> FItems;  // guarded by FCS
  // node key -> registered players with that node; guarded by FCS
  std::unordered_map<std::uint64_t, std::vector<TOrvexServerClient*>> FByNode;
  std::uint64_t FNextSeq = 1;
};

// One game room. The member lock FCS comes after the client list lock and the
// network list lock.
class TOrvexNetwork {
 public:
  explicit TOrvexNetwork(std::string id);
  virtual ~TOrvexNetwork();
  TOrvexNetwork(const TOrvexNetwork&) = delete;
  TOrvexNetwork& operator=(const TOrvexNetwork&) = delete;

  const std::string& ID() const { return FID; }
  virtual int GetClientCount() = 0;
  virtual void RemoveClient(TOrvexServerClient* client) = 0;
  // Sets the player's network; subclasses add it to their members.
  virtual void AddClient(TOrvexServerClient* client);

  int idx = 0;
  std::uint64_t channelId = 0;

 protected:
  std::recursive_mutex FCS;  // the member lock: after the client list and the network list locks
  std::string FID;
};

// The game rooms of a game server; owns them. Each operation holds its lock.
class TOrvexNetworkList {
 public:
  TOrvexNetworkList() = default;
  ~TOrvexNetworkList();
  std::recursive_mutex& Mutex() { return FCS; }
  int Add(std::unique_ptr<TOrvexNetwork> network);       // the new index
  TOrvexNetwork* GetNetworkById(const std::string& id);  // exact, first match
  void Remove(TOrvexNetwork* network);                   // removes and frees
  int Count();
  TOrvexNetwork* At(int index);

 private:
  std::recursive_mutex FCS;  // the network list lock: after the client list lock, before a member lock
  std::vector<std::unique_ptr<TOrvexNetwork>> FItems;  // guarded by FCS
};

// A manual-reset event.
class TEvent {
 public:
  void Set();
  void Reset();
  bool WaitFor(int timeoutMs);  // true when set

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FSet = false;
};

// Settings of a game server, as the host reads them from its section.
struct TOrvexServerSettings {
  std::string site;  // base address of the web service
  std::string id;
  int serverIndex = 0;
  int relayType = 1;
  std::string name;
  std::string host;
  std::string localAddress;
  std::uint16_t tcpPort = 0;
  std::uint16_t relayPort = 0;
  int maxConnections = 0;
  std::string password;
  bool noPlayerRooms = true;
  bool friendPrivateAccess = false;
  bool friendRooms = false;
  std::string version;
  std::string welcomeMessage;
  bool hidePings = true;
  int maxCodec = 2;
  int maxCodecQuality = 7;
};

inline TWebServiceSettings NoWebService() {
  TWebServiceSettings s;
  s.url.clear();
  return s;
}

// What a game server takes from its host.
struct TOrvexServerHostLink {
  std::function<void(const std::string& line, int level)> log;  // the host's logger
  std::string playerBaseKey;                                    // setting PlayerBaseKey
  TClockMs clock;                                               // SteadyClockMs when empty
  // Web registration: the service, the host's access token, and what the registration tells the
  // service about the host.
  // An empty URL means no web service at all (game servers made in tests); the host always sets one.
  TWebServiceSettings webService = NoWebService();
  int webConnectTimeoutMs = 60000;
  int webResponseTimeoutMs = 60000;
  std::string accessToken;
  bool restrictToIP = false;
  int adminPort = 0;
  int pingPort = 0;
  std::string adminPassword;  // the remote admin password
  bool audioChatEnabled = false;
};

// Base of the game servers. Start/Stop/Update: the caller's thread (main or
// admin); the other public methods are safe from any thread.
class TOrvexServer {
 public:
  TOrvexServer(const TOrvexServerSettings& settings, TOrvexServerHostLink link);
  virtual ~TOrvexServer();
  TOrvexServer(const TOrvexServer&) = delete;
  TOrvexServer& operator=(const TOrvexServer&) = delete;

  virtual bool IsActive() { return false; }
  // A registered player leaves its network; the caller holds the client list lock.
  virtual void RemoveGameClient(TOrvexServerClient* client) = 0;
  virtual bool Start();
  virtual void Stop();

  // Overwrites the settings of a live server; ports take effect at the next start.
  void Update(const TOrvexServerSettings& settings);

  // One log line: "Server %d: %s: User=[%s], %s" with a named player, else
  // "Server %d: %s: %s"; without the number when the index is 0 or less.
  void Log(const std::string& msg, const std::string& component, const TOrvexServerClient* client, int level);

  // Message 400 to a player that asked for voice; called by the relay thread
  // while it holds the client list lock.
  void SendAudioChatInfo(TOrvexServerClient* client, std::uint64_t channelId, std::uint16_t voicePort);

  const std::string& ID() const { return FSettings.id; }
  const std::string& Name() const { return FSettings.name; }
  const std::string& Host() const { return FSettings.host; }
  std::uint16_t TCPPort() const { return FSettings.tcpPort; }
  std::uint16_t RelayPort() const { return FSettings.relayPort; }
  int RelayType() const { return FSettings.relayType; }
  int MaxConnections() const { return FSettings.maxConnections; }
  int MaxCodec() const { return FSettings.maxCodec; }
  int MaxCodecQuality() const { return FSettings.maxCodecQuality; }
  bool HidePings() const { return FSettings.hidePings; }
  bool NoPlayerRooms() const { return FSettings.noPlayerRooms; }
  bool Registered() const { return FRegistered; }
  bool AlreadyRegistered() const { return FAlreadyRegistered; }
  bool Stopped() const { return FStopped; }
  bool ReloadConfig() const { return FReloadConfig; }
  void SetReloadConfig(bool value) { FReloadConfig = value; }
  int ServerIndex();
  void SetServerIndex(int value);
  int ConnectionCount();
  int NetworkCount();
  bool Active() { return IsActive(); }
  // The ConnectionCount of the first network with this ID; 0 when none.
  int GetNetworkConnectionCount(const std::string& networkId);

  // Web registration at the Orvex web service; each answers whether the web call succeeded and logs its
  // lines (component "Listener", level 1). Callable between Start and Stop from the game server's threads
  // and the admin thread; the web client serialises them.
  bool WebLogin(const std::string& accessToken, bool restrictToIP);
  bool RegisterServer();
  bool UpdateServer();
  bool UpdateServerHost();
  bool UpdateOnlineStatus(bool online);
  bool UpdateConnectionCount(bool disconnect, const std::string& networkId, std::int32_t userId);
  bool OrvexDelete();

  // Receives every line written by Log (tests use it).
  std::function<void(const std::string& line, int level)> OnLog;

 protected:
  std::int64_t Now() const { return FLink.clock(); }
  bool ListenerActive() const { return FListenerFd.load() >= 0 && FListening.load(); }
  // Waits until both start-up threads counted themselves or one failed.
  bool AfterStart();
  // Ends the listener and client threads (the first steps of Stop).
  void StopThreads();
  // Web service steps of Start, AfterStart, Stop, the idle host refresh and the count updates.
  void WebStart();
  void WebAfterStart();
  void WebStop();
  void WebUpdateServerHost() { UpdateServerHost(); }
  void WebUpdateConnectionCount(bool disconnect, const std::string& networkId, std::int32_t userId) {
    UpdateConnectionCount(disconnect, networkId, userId);
  }

  // SendWholeMessage on the player's socket.
  static void SendWhole(TOrvexServerClient* client, const std::uint8_t* data, std::size_t len);

  TOrvexServerSettings FSettings;
  TOrvexServerHostLink FLink;
  std::mutex FCS;  // guards FSettings.serverIndex
  std::atomic<bool> FStopped{true};
  bool FRegistered = false;
  bool FAlreadyRegistered = false;
  bool FReloadConfig = false;
  std::atomic<int> FThreadCount{0};
  std::atomic<int> FStartErrorCount{0};

  std::unique_ptr<TOrvexNetworkList> networks;
  std::unique_ptr<TEvent> listenerStarting;
  std::unique_ptr<TClients> clients;
  std::unique_ptr<TOrvexHoviServerClient> FClient;  // made by Start, freed by Stop

 private:
  void ListenerThreadExecute();
  void ClientThreadExecute();
  void ClientPass();
  void ReadClientMessage(TOrvexServerClient* client);
  void ProcessClientType(TOrvexServerClient* client, const std::uint8_t* msg, std::size_t len);
  void ProcessCredentials(TOrvexServerClient* client, const std::uint8_t* msg, std::size_t len);
  void ProcessPing(TOrvexServerClient* client);
  void DropDuplicateClients(TOrvexServerClient* client);
  void Watchdog();
  void DisconnectClient(TOrvexServerClient* client);
  void SendBare(TOrvexServerClient* client, std::uint16_t msgId);
  int PacketErrorLevel(const TOrvexServerClient* client) const { return client->UserID > 0 ? 1 : 2; }
  void WakeClientThread();

  std::atomic<int> FListenerFd{-1};
  std::atomic<bool> FListening{false};
  int FWakeFd = -1;  // eventfd waking the listener and client threads
  std::atomic<bool> FTerminate{false};
  std::thread FListenerThread;
  std::thread FClientThread;
  std::mutex FThreadsCS;  // guards FClientThread while the listener creates it
  TEvent FNoClientIdleEvent;
  std::int64_t FIdleMs = 0;
  // Per-pass poll set of the client thread (client thread only).
  std::vector<::pollfd> FPollFds;
  std::vector<std::int64_t> FPollIds;
};

}  // namespace orvex
