#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "foundation/FrennLogger.h"
#include "foundation/FrennRateLimit.h"
#include "host/adminprotocol.h"

namespace orvex {

class TCustomIpClient;
class TFrennBuffer;
class TFrennSocketBuffer;
class TOrvexServer;
class TOrvexServers;
class TSocketSet;
class TTcpServer;
class TUdpSocket;
template <class T>
class TFrennSyncObjectList;

// Message codes of the UDP ping protocol (framed messages with clientId 0).
inline constexpr uint16_t ADMIN_PING_REQUEST = 255;
inline constexpr uint16_t ADMIN_PING_REPLY = 256;

// The UDP ping server: answers every well-formed ping request (code 255) with code 256 and the same
// text, sent back to the request's sender. Malformed datagrams (shorter than a header, a size field that
// differs from the datagram length, a trailer that does not match, any other code) are dropped without
// a line or a reply. One thread owns the socket and both message buffers.
//
// The host creates it as the first step of every load (also a reload) and destroys it when it unloads:
//   FPingServer = std::make_unique<TPingServerThread>(FLocalAddress, pingPort, &Logger());
//   Log("Ping server started on UDP port: " + ...);
//   ...
//   FPingServer.reset();  // Stop(): the socket is shut down, the thread joined, then the socket closed
//   Log("Ping server stopped.");
class TPingServerThread {
 public:
  // Host thread. Creates the blocking UDP socket on localAddress (empty: all local addresses) and port,
  // binds it and starts the thread at once. A socket that cannot be bound is logged ("PING: ...", the
  // port and the reason) and closed; the thread then ends at once and no ping is answered.
  // logger may be null (no lines); it must outlive this object.
  TPingServerThread(const std::string& localAddress, uint16_t port, TFrennLogger* logger);
  // Host thread. Stop().
  ~TPingServerThread();
  TPingServerThread(const TPingServerThread&) = delete;
  TPingServerThread& operator=(const TPingServerThread&) = delete;

  // Host thread. Tells the thread to end, wakes it (shuts the socket down), joins it, then closes the
  // socket. Safe to call twice.
  void Stop();

  // Host thread. True when the socket was bound (until Stop).
  bool Active() const { return FBound; }
  // Host thread. The bound UDP port (the chosen one when 0 was asked for); 0 when not bound.
  uint16_t Port() const { return FPort; }

  // Any thread. One line "PING: <message>" at the given level.
  void Log(const std::string& message, TFrennLoggerLogLevel level);

  // Header {code, size 0, clientId 0} and the text as a zero-terminated string; the size and the trailer
  // are added by the send.
  static void WriteReply(TFrennBuffer& buffer, uint16_t code, const std::string& text);

 private:
  // Ping thread.
  void Execute();

  std::unique_ptr<TUdpSocket> FUDPServer;  // used by the ping thread between start and join only
  TFrennLogger* FLogger;                   // not owned
  bool FBound = false;
  uint16_t FPort = 0;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;  // last: started when everything above exists
};

// ---- Admin protocol ------------------------------------------------------------------------------
// Framed messages (12-byte header: msgId, size, clientId 0; fields; CRC-32 trailer). A request is the
// command code, the password and a server ID (zero-terminated 8-bit strings), then the command's fields;
// a reply is the reply code, a server ID, then the code's fields.

// The server-settings record of commands 260 and 261, in wire order. Texts arrive as 8-bit strings.
struct TAdminServerRecord {
  std::string name;
  std::string host;
  std::string password;
  uint16_t tcpPort = 0;
  uint16_t relayPort = 0;
  int8_t relayType = 0;
  uint16_t maxConnections = 0;
  bool noPlayerRooms = false;
  bool friendRooms = false;
  bool friendPrivateAccess = false;
  bool hidePings = false;
  std::string welcomeMessage;
  bool audioChat = false;
  uint8_t maxCodec = 0;
  uint8_t maxCodecQuality = 0;
};

// One decoded request. Fields a short request lacks read as empty or zero (the log level as 1).
struct TAdminRequest {
  uint16_t code = 0;
  uint16_t size = 0;
  int64_t clientId = 0;  // not examined
  std::string password;
  std::string serverId;
  TAdminServerRecord record;  // commands 260 and 261
  std::string logPath;        // command 264
  int logLevel = 1;           // command 264: the Int8 taken as an unsigned byte
};

// Decodes the request held in the buffer's written bytes (header first, trailer already taken off).
// Never reads outside them; any thread (the buffer is the caller's).
TAdminRequest DecodeAdminRequest(TFrennBuffer& buffer);

// Compares a secret in time that depends only on the length of the given text, not on where the two
// first differ. Any thread.
bool SameSecret(const std::string& given, const std::string& expected);

// Failed authentications counted per source address, so that guessing the password is slow and one
// address never locks out another. After `failures` failures within `windowMs` the address is locked
// out for `firstLockMs`; a lock that starts less than `maxLockMs` after the previous one ended lasts twice
// as long as that one, at most `maxLockMs`.
// At most `maxAddresses` addresses are remembered, and a running lock is never forgotten: when the table
// is full, records that have run out go first, then the one without a running lock whose count began
// longest ago (its failures in the window still count, on the shared record). When every remembered
// address is locked, a new address finds no room and its failures count on one shared record that
// locks like an address; while that lock runs, every address the table does not hold is locked out.
// So a sender with many addresses never guesses without limit.
// Times come from the caller. One thread (the admin server thread).
class TAdminLockout {
 public:
  struct TLimits {
    int failures = 5;
    int64_t windowMs = 60000;
    int64_t firstLockMs = 60000;
    int64_t maxLockMs = 3600000;
    size_t maxAddresses = 4096;
  };
  TAdminLockout() : TAdminLockout(TLimits{}) {}
  explicit TAdminLockout(const TLimits& limits) : FLimits(limits) {}

  // Milliseconds the address stays locked out after nowMs (its own lock, or the shared one when the
  // table does not hold it); 0 when it is not locked out.
  int64_t LockedMs(const std::string& address, int64_t nowMs) const;
  // Counts a failed authentication; the length of the lock it starts, 0 when it starts none.
  int64_t Failed(const std::string& address, int64_t nowMs);
  // A successful authentication forgets the address's failures (not a lock or the length of the last).
  void Succeeded(const std::string& address);
  // The table holds a record of the address (its failures count on its own, not on the shared record).
  bool Holds(const std::string& address) const { return FEntries.count(address) != 0; }
  // The length of the shared lock started since the last call, 0 when none started; clears it.
  int64_t TakeSharedLockStart();
  size_t Size() const { return FEntries.size(); }

 private:
  struct TEntry {
    int failures = 0;
    int64_t windowStartMs = 0;
    int64_t lockedUntilMs = 0;
    int64_t lockMs = 0;  // length of the latest lock; 0: never locked
  };
  bool Expired(const TEntry& entry, int64_t nowMs) const;
  // Whether a record could be made for a new address; the failures of an evicted record move to FShared.
  bool MakeRoom(int64_t nowMs);
  // Adds `count` failures to the record; the length of the lock it starts, 0 when it starts none.
  int64_t Count(TEntry& entry, int count, int64_t nowMs);
  int64_t CountShared(int count, int64_t nowMs);

  const TLimits FLimits;
  std::unordered_map<std::string, TEntry> FEntries;
  TEntry FShared;                    // the addresses that found no room
  int64_t FSharedLockStartedMs = 0;  // see TakeSharedLockStart
};

// One accepted admin connection.
class TAdminClient {
 public:
  TAdminClient(std::unique_ptr<TCustomIpClient> socket, int64_t nowMs);
  ~TAdminClient();  // closes the socket
  TAdminClient(const TAdminClient&) = delete;
  TAdminClient& operator=(const TAdminClient&) = delete;

  const int64_t FID;                              // unique among the live connections
  std::unique_ptr<TCustomIpClient> FTCPClient;  // owned
  std::atomic<int64_t> lastActivityMs;          // accept, then each request (server thread)
  bool authenticated = false;                   // a request on it was accepted (server thread)
  // The configuration file's text as it stood when this connection's next request arrived, while the
  // server thread carried out another connection's write (server thread): an update is judged against it,
  // not against the file that write left.
  std::optional<std::string> confSeen;
};

// The admin server: one listener thread that accepts connections and one server thread that reads every
// request and carries out every command, one at a time. The host creates it at its first load and
// destroys it at its final unload.
//
// Bounds that the protocol itself leaves open: a connection that sends nothing for idleTimeoutMs (60 s)
// is closed; at most kMaxConnections are open at once, and a connection arriving at that limit is
// served while the one idle the longest is closed; a reply that cannot go out at once (a peer that does
// not read) closes that connection, so no peer can hold the server thread.
//
// Lines a stranger can cause (connections, refused and malformed requests, disconnects of connections
// on which no request was accepted) go through a rate limit, the lines of one request together; the
// lines of a request that authenticates are always written. Failed authentications lock their source
// address out for a while (TAdminLockout): its requests are then answered 400 without a password check,
// except that a request from 127.0.0.1 or the local address with the local password is still served.
//
// Commands take the host's operations lock (TOrvexServers::OperationsLock) for their whole run, so they
// never overlap a load or an unload; Stop's first step (BeginStop) makes a command that is still waiting
// for that lock give up.
class TAdminServer {
 public:
  static constexpr int kMaxConnections = 64;
  static constexpr int kDefaultIdleTimeoutMs = 60000;

  // Host thread. Stores the values and starts the server thread at once; the listener opens
  // localAddress:port (empty address: all local addresses; port 0: a free port, see Port()).
  TAdminServer(const std::string& localAddress, uint16_t port, const std::string& localPassword,
               const std::string& remotePassword, TOrvexServers* servers,
               int idleTimeoutMs = kDefaultIdleTimeoutMs, const TAdminLockout::TLimits& lockoutLimits = {});
  // Host thread. Stop().
  ~TAdminServer();
  TAdminServer(const TAdminServer&) = delete;
  TAdminServer& operator=(const TAdminServer&) = delete;

  // Any thread. No further command starts; one waiting for the operations lock gives up.
  void BeginStop();
  // Host thread. Ends both threads, closes every connection and the listener. Safe to call twice.
  void Stop();

  // Any thread. True once the listener has tried to open its socket and listens.
  bool Listening() const { return FListening.load(); }
  // Any thread, after the listener started: the port it listens on.
  uint16_t Port() const { return FBoundPort.load(); }
  // Any thread. Waits until the listener has tried to open its socket (at most timeoutMs).
  bool WaitListenerStarted(int timeoutMs);

  // Any thread. "LOCAL ADMIN: ..." or "REMOTE ADMIN: ..." by the latest authentication.
  void Log(const std::string& message, TFrennLoggerLogLevel level);
  // Any thread. The password of local requests from now on: the host's, once the configuration file holds
  // another writer's in place of the one the host generated.
  void SetLocalPassword(const std::string& password);
  // Header {code, size 0, clientId 0} and the ID as a zero-terminated string.
  static void WriteReply(TFrennBuffer& buffer, uint16_t code, const std::string& id);

 private:
  void Execute();          // server thread
  void ListenerExecute();  // listener thread
  void ReceiveRequest(TAdminClient* client, TFrennSocketBuffer& readBuffer, TFrennSocketBuffer& reply);
  // After a command carried out for connection carriedOutFor: its confSeen is spent; when the command
  // wrote the configuration, every other connection with a request already waiting keeps `before` (the
  // file as it stood before that write) as its confSeen.
  void NoteRequestsWaiting(int64_t carriedOutFor, bool wrote, const std::string& before);
  void DisconnectClient(TAdminClient* client);
  void CloseIdleClients(int64_t nowMs);
  // Whether the password authenticates a request from the address; `local`: as a local request.
  bool Authenticate(const std::string& password, const std::string& address, bool& local) const;
  // Stranger lines: always for a connection on which a request was accepted, else through the limit.
  bool StrangerLineAllowed(const TAdminClient* client);
  void StrangerLog(const std::string& message, TFrennLoggerLogLevel level, const TAdminClient* client);
  // The line with the count of stranger lines the limit held back.
  void LogSuppressed(uint64_t count);
  void CarryOut(TAdminClient* client, TFrennSocketBuffer& readBuffer, TFrennSocketBuffer& reply);
  // Whether the client closed its connection (or it was reset) after its request: it gave the request up.
  static bool PeerClosed(TAdminClient& client);
  // The command proper, under the operations lock; writes the reply into `reply` and sends it.
  void RunCommand(TAdminClient* client, const TAdminRequest& request, TFrennSocketBuffer& reply);
  // Admin thread, under OperationsLock: takes an added server whose section could not be written out of
  // the host again, deletes its new registration and stops it; logs why.
  void UndoAdd(TOrvexServer* server, const std::string& why);
  uint16_t ServerSettings(TOrvexServer*& server, bool isNew, const TAdminServerRecord& record,
                          TFrennSocketBuffer& reply);
  void UpdateLogSettings(const TAdminRequest& request);
  void LogMaxConnections(int oldTotal, int newTotal, int oldAudioTotal, int newAudioTotal);
  // Sends the reply; a reply that cannot go out whole at once closes the connection.
  void SendReply(TAdminClient* client, TFrennSocketBuffer& reply);
  void Wake();

  const std::string FLocalAddress;
  const uint16_t FPort;
  mutable std::mutex FPasswordCS;  // guards FLocalPassword; taken alone, never with another lock
  std::string FLocalPassword;
  const std::string FRemotePassword;
  TOrvexServers* const FServers;  // not owned
  // The confSeen of the connection whose request is carried out (server thread).
  std::optional<std::string> FRequestConfSeen;
  const int FIdleTimeoutMs;
  std::atomic<bool> FIsLocal{false};  // written by the server thread only
  TFrennRateLimit FStrangerLogLimit{20, 1000};       // both threads
  TFrennLogGroup FStrangerLines{FStrangerLogLimit};  // server thread: begun for each receive
  TAdminLockout FLockout;                            // server thread

  std::unique_ptr<TSocketSet> FSocketSet;                     // accepted sockets and the wake-up descriptor
  std::unique_ptr<TFrennSyncObjectList<TAdminClient>> clients;  // owns the connections
  std::unique_ptr<TTcpServer> tcpListener;                    // listener thread, until both threads ended
  int FWakeFd = -1;  // eventfd: the listener and Stop write, the server thread alone reads
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FStopping{false};
  std::atomic<bool> FListening{false};
  std::atomic<uint16_t> FBoundPort{0};
  std::atomic<int> FListenerFd{-1};  // the listening descriptor while it listens (for Stop's wake-up)
  std::mutex FStartedCS;
  std::condition_variable FStartedCond;
  bool FListenerStarted = false;  // guarded by FStartedCS
  std::thread FListenerThread;
  std::thread FThread;  // last: started when everything above exists
};

}  // namespace orvex
