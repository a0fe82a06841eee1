#pragma once
// A game server: one configured section brought to life. It accepts players on
// its TCP port, serves the player protocol for all of them on one client
// thread, keeps them in a client list and groups them into networks (game
// rooms). TIPXRelayServer (host/ipxrelayserver.h) adds the UDP relay.
//
// Threads of one game server: the thread that calls Start/Stop (main or admin
// thread), the listener thread (accepts, adds players), the client thread
// (host/tcpclientthread.h: reads, answers, disconnects and frees players) and
// the relay thread (looks players up and changes their registration fields).
// The players live in TClients (host/clients.h), the rooms in
// TOrvexNetworkList (host/networks.h).
//
// Lock order: the client list lock (TClients::Mutex), then the network list
// lock (TOrvexNetworkList), then the node lock (TClients::NodeMutex), then a
// network's member lock (TOrvexNetwork::FCS). A thread holding a later lock
// never takes an earlier one. The relay thread forwards under the node lock
// alone, taken once per batch of datagrams; it lets go of it before it takes
// the client list lock for a registration. Players are freed
// only by the client thread inside DisconnectClient (under the client list
// lock) and by Stop after every thread has ended.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "foundation/FrennEvent.h"
#include "foundation/FrennRateLimit.h"
#include "foundation/FrennWorker.h"
#include "host/clients.h"
#include "host/networks.h"
#include "host/orvextypes.h"
#include "host/tcpclientthread.h"
#include "webclient/orvexhoviserverclient.h"

namespace orvex {

// The thread name of a game server's log lines from its listener and its client thread.
inline constexpr const char* kListener = "Listener";

class TTS3VirtualServer;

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
  // The host's virtual voice server when this game server gives rooms voice channels, else nullptr.
  // Owned by the host, which stops every game server before it frees it.
  TTS3VirtualServer* audioChatServer = nullptr;
  // The host's share of descriptors among its game servers; none: kPreLoginMaxPerServer connections
  // before login.
  std::shared_ptr<TConnectionBudget> connectionBudget;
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

  // Overwrites the settings and the voice server of a live server under FCS (ID, number, site and version
  // stay); ports take effect at the next start.
  void Update(const TOrvexServerSettings& settings, TTS3VirtualServer* acServer);

  // One log line: "Server %d: %s: User=[%s], %s" with a named player, else
  // "Server %d: %s: %s"; without the number when the index is 0 or less.
  void Log(const std::string& msg, const std::string& component, const TOrvexServerClient* client, int level);

  // Message 400 to a player that asked for voice; called by the relay thread
  // while it holds the client list lock.
  void SendAudioChatInfo(TOrvexServerClient* client, std::uint64_t channelId, std::uint16_t voicePort);

  // The settings, each read under FCS (Update and the web registration change them while the client and
  // relay threads read them). Not to be called while FCS is held.
  std::string ID() const { return Guarded(FSettings.id); }
  std::string Name() const { return Guarded(FSettings.name); }
  std::string Host() const { return Guarded(FSettings.host); }
  std::uint16_t TCPPort() const { return Guarded(FSettings.tcpPort); }
  std::uint16_t RelayPort() const { return Guarded(FSettings.relayPort); }
  int RelayType() const { return Guarded(FSettings.relayType); }
  int MaxConnections() const { return Guarded(FSettings.maxConnections); }
  int MaxCodec() const { return Guarded(FSettings.maxCodec); }
  int MaxCodecQuality() const { return Guarded(FSettings.maxCodecQuality); }
  bool HidePings() const { return Guarded(FSettings.hidePings); }
  bool NoPlayerRooms() const { return Guarded(FSettings.noPlayerRooms); }
  // The host's virtual voice server when rooms of this game server get voice channels, else nullptr.
  TTS3VirtualServer* AudioChatServer() const { return Guarded(FLink.audioChatServer); }
  // Connections that have not logged in that this game server keeps now (host/connectionlimits.h).
  int PreLoginBound() const;
  // A copy of every setting, taken under FCS.
  TOrvexServerSettings Settings() const { return Guarded(FSettings); }
  bool Registered() const { return FRegistered; }
  bool AlreadyRegistered() const { return FAlreadyRegistered; }
  bool Stopped() const { return FStopped; }
  bool ReloadConfig() const { return FReloadConfig; }
  void SetReloadConfig(bool value) { FReloadConfig = value; }
  int ServerIndex();
  void SetServerIndex(int value);
  // The counted players the web service is told of (TClients::OrvexClientCount).
  int ConnectionCount();
  // The logins MaxConnections bounds (TClients::LoginCount), which the admin status shows.
  int LoginCount();
  int NetworkCount();
  bool Active() { return IsActive(); }
  // The ConnectionCount of the first network with this ID; 0 when none.
  int GetNetworkConnectionCount(const std::string& networkId);

  // Web registration at the Orvex web service; each answers whether the web call succeeded and logs its
  // lines (component "Listener", level 1). Each waits for the web service: the game server's own threads
  // never call them directly but queue them on the web worker. Callable between Start and Stop from the
  // web worker, the thread that starts the game server and the admin thread; the web client serialises
  // them.
  bool WebLogin(const std::string& accessToken, bool restrictToIP);
  bool RegisterServer();
  bool UpdateServer();
  bool UpdateServerHost();
  bool UpdateOnlineStatus(bool online);
  // Counts the players now (SendConnectionCount), then reports them; false without a call when the server
  // stopped meanwhile.
  bool UpdateConnectionCount(bool disconnect, const std::string& networkId, std::int32_t userId);
  bool OrvexDelete();

  // The host's stop of all its game servers at once: after SetWebStopDeferred(true), Stop leaves the last
  // web calls (the OFFLINE status and the logout) running on the web worker instead of waiting for them;
  // FinishWebStop waits for them until the deadline, cuts them short past it (logging what did not go
  // out, with limitSeconds as the limit's length) and frees the web session. True when they ended in
  // time (or there were none). The thread that starts and stops the game server.
  void SetWebStopDeferred(bool value);
  bool FinishWebStop(std::chrono::steady_clock::time_point deadline, int limitSeconds);

  // Why the last start's web session or login failed, with the reason; "" when it did not (or the server
  // has no web service). The thread that starts the game server, after Start.
  std::string WebFailure() const;

  // Receives every line written by Log (tests use it).
  std::function<void(const std::string& line, int level)> OnLog;

 protected:
  std::int64_t Now() const { return FLink.clock(); }
  bool ListenerActive() const { return FListenerFd.load() >= 0 && FListening.load(); }
  // Waits until both start-up threads counted themselves or one failed.
  bool AfterStart();
  // Closes the web worker's count reads, then ends the listener and client threads (the first steps of
  // Stop; the players and networks are freed only after it).
  void StopThreads();
  // Web service steps of Start, AfterStart, Stop, the idle host refresh and the count updates.
  void WebStart();
  void WebAfterStart();
  void WebStop();
  // Joins the web worker and frees the web session: the end of WebStop, or of FinishWebStop.
  void EndWebStop();
  // Lines a remote peer can cause at will go through a limit: whether such a line may be logged now. When
  // it may and lines were held back before it, a line with their count comes first.
  bool LogAllowed(TFrennRateLimit& limit, const std::string& component);
  // The line with the count of lines a limit held back.
  void LogSuppressed(std::uint64_t count, const std::string& component);

  // Queue the idle host refresh and a connection count update on the web worker; they never wait.
  // QueueConnectionCount: the caller holds the client list lock; only players whose credentials were
  // accepted are reported. The update names its network and player; its counts are read by the web
  // worker when it sends it, so every update carries the counts of its time, and the last one sent those
  // of the end. A network's updates go out in order, its newest one last. A registration's update replaces
  // the network's last waiting update when that one is replaceable; a disconnect's update does too, and is
  // kept (never replaced) while at most FWebWorker.KeptLimit() disconnects of the network and 1024 in all
  // are kept, else it is the network's replaceable last update. A player without an account (user ID 0
  // or less) is not reported; when it leaves a network in FWebCountedRooms, the network's counts are
  // queued as its replaceable update, naming no one. At most FWebWorker.KeyedLimit() networks
  // wait, besides those in FWebCountedRooms; an update of another network, and a disconnect that a newer
  // update replaced, are dropped, counted and logged at most once per interval (FWebDropLogLimit) and at
  // Stop.
  void WebUpdateServerHost();
  // `named` false: the update names no one (QueueLeave).
  void QueueConnectionCount(bool disconnect, const std::string& networkId, std::int32_t userId,
                            bool named = true);
  // A login of `userId` whose credentials were accepted left the room `networkId` (its connection ended,
  // or its node was taken); `member`: it was a member of the room, reported there by its registration.
  // The update names the user only when the user left the room: it was reported there and no other login
  // of the user is a member of it now. Otherwise it names no one and carries the counts all the same,
  // like the leave of a player without an account (an account's login is in the game server's count
  // even when it never registered). The caller holds the client list lock.
  void QueueLeave(const std::string& networkId, std::int32_t userId, bool member);
  void LogDroppedCounts();
  // Forgets the networks of FWebCountedRooms that have no players now; the caller holds FWebRoomsCS.
  void ForgetEmptyCountedRooms();
  // The counted players of the server and the members of the network, read together under the client list
  // lock (a walk of the list, never a wait on the service); notes in FWebCountedRooms whether the
  // service will count players in the network. False once the server is stopping (StopThreads). Web
  // worker, or a thread that holds none of the game server's locks.
  bool ReadConnectionCounts(const std::string& networkId, int& count, int& networkCount);
  // The web worker's count update: reads the counts (ReadConnectionCounts), then reports them with their
  // log lines. A user ID of 0 or less goes only with `disconnect` false, which names no one: the counts of
  // a network that a player without an account left.
  bool SendConnectionCount(bool disconnect, const std::string& networkId, std::int32_t userId);

  template <class T>
  T Guarded(const T& field) const {
    std::lock_guard lock(FCS);
    return field;
  }

  TOrvexServerSettings FSettings;  // guarded by FCS wherever another thread may read or write it
  TOrvexServerHostLink FLink;
  mutable std::mutex FCS;  // guards FSettings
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
  // Runs the web calls of the running game server in order (online status, connection counts, host
  // refresh, logout); started by Start, stopped by Stop before FClient is freed.
  TFrennWorker FWebWorker;
  bool FWentOnline = false;  // this start queued its ONLINE status; Start/Stop thread only
  std::string FWebFailure;   // Start/Stop thread only: see WebFailure
  bool FWebStopDeferred = false;  // Start/Stop thread only: Stop leaves the last web calls to FinishWebStop
  bool FWebStopBegun = false;     // Start/Stop thread only: the last web calls are queued, not yet joined
  // The last web calls of a stop: the web worker sets FWebOfflineSent and FWebLastFinished when they end,
  // FinishWebStop sets FWebLastCut when it cuts them short. All guarded by FWebLastCS, under which only
  // AbortRequests of the web client is called (it takes no lock).
  std::mutex FWebLastCS;
  std::condition_variable FWebLastDone;
  bool FWebLastFinished = true;
  bool FWebLastCut = false;
  bool FWebLastOnline = false;
  bool FWebOfflineSent = false;
  // Limits of the lines anyone can cause: refused UDP registrations (relay thread), the lines of players
  // that have not logged in (their connection on the listener thread; their messages, time-outs and
  // disconnects on the client thread, one event per message) and failed accepts (listener thread).
  TFrennRateLimit FRegistrationLogLimit{20, 1000};
  TFrennRateLimit FStrangerLogLimit{40, 250};
  TFrennRateLimit FAcceptLogLimit{1, 10000};
  TFrennRateLimit FEvictionLogLimit{1, 10000};  // client thread: connections closed to make room
  TFrennRateLimit FWebDropLogLimit{1, 10000};
  std::atomic<std::uint64_t> FWebCountsDropped{0};  // count updates dropped and not yet logged
  // The networks whose last count update read by the web worker counted players: the service counts them
  // until an update without players follows, so their updates are never dropped for the number of
  // networks waiting. The worker notes them when it reads the counts, under the client list lock that
  // every change of the counts and every QueueConnectionCount holds, so an update queued after a read sees
  // what that read counted; an update queued before the read of a network's update in progress is counted
  // by that read. An update dropped for a network noted empty loses at most players the service never
  // heard of in it. They are networks that have players (at most MaxConnections), or ones whose last
  // update is still to come; the empty ones are forgotten when the set is full.
  // Lock order: FWebCountsCS, then the client list lock, then FWebRoomsCS, then the network list lock or
  // FWebWorker's.
  std::mutex FWebRoomsCS;
  std::unordered_set<std::string> FWebCountedRooms;  // guarded by FWebRoomsCS
  // The most networks in FWebCountedRooms: above the players a host may have, so that only networks
  // without players are forgotten. Guarded by FWebRoomsCS.
  std::size_t FWebCountedRoomsLimit = 1024;
  // Held by the web worker while it reads the counts and by StopThreads while it closes the reads: the
  // stop frees the players and the networks only after that.
  std::mutex FWebCountsCS;
  bool FWebCountsOpen = false;  // guarded by FWebCountsCS: set by Start, cleared by StopThreads

 private:
  friend class TTcpClientThread;

  void ListenerThreadExecute();
  void WakeClientThread();

  std::atomic<int> FListenerFd{-1};
  std::atomic<bool> FListening{false};
  int FListenerWakeFd = -1;  // eventfd: set once by StopThreads, read only by the listener thread
  std::atomic<bool> FTerminate{false};
  // Connections accepted: counted by the listener thread, read by the client thread.
  std::atomic<std::uint64_t> FAccepted{0};
  std::thread FListenerThread;
  std::mutex FThreadsCS;  // guards tcpClientThread while the listener creates it
  std::unique_ptr<TTcpClientThread> tcpClientThread;
};

}  // namespace orvex
