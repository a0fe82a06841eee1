/*
 * Runs two network services: a UDP responder that echoes the text of framed ping requests, and a
 * TCP admin server. In the admin server, a listener thread accepts connections into a shared
 * client list and socket set. A server thread waits on that set, reads one framed request per
 * ready connection and hands it to CarryOut. The listener and Stop wake the server thread's wait
 * by writing an eventfd. Failed authentications are counted per address by TAdminLockout, which
 * falls back to one shared record when its table is full. DecodeAdminRequest and SameSecret are
 * free helpers for request decoding and password comparison.
 */
#include "host/adminserver.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "foundation/FrennBuffer.h"
#include "foundation/FrennLists.h"
#include "foundation/FrennSockets.h"
#include "foundation/FrennUtils.h"
#include "host/adminserver_internal.h"
#include "host/orvexconfig.h"
#include "host/orvexservers.h"
#include "host/server.h"

namespace orvex {

namespace {

// A received datagram longer than this is dropped, and each ping buffer is created with this
// capacity.
constexpr uint16_t kPingBufferSize = 1024;
// Code (2 bytes), size (2 bytes) and clientId (8 bytes) make the 12-byte header.
constexpr int kHeaderSize = 12;
// The size field starts at byte 2 of the header, as the little-endian read in ReceiveRequest also
// assumes.
constexpr int kSizeFieldPos = 2;
// Select timeout: a wait that sees nothing returns after this long, so each loop rechecks its
// terminate flag about once a second.
constexpr int kIdleWaitMs = 1000;

}  // namespace

// The error hook is installed only around SetActive, so a bind failure's errno lands in the local
// bindError. The hook is removed right after, before the lambda's reference to that stack variable
// can dangle.
TPingServerThread::TPingServerThread(const std::string& localAddress, uint16_t port, TFrennLogger* logger)
    : FUDPServer(std::make_unique<TUdpSocket>()), FLogger(logger) {
  FUDPServer->SetBlockMode(TSocketBlockMode::bmBlocking);
  FUDPServer->SetLocalHost(localAddress);
  FUDPServer->SetLocalPort(std::to_string(port));
  int bindError = 0;
  FUDPServer->SetOnError([&bindError](TBaseSocket&, int socketError) { bindError = socketError; });
  FUDPServer->SetActive(true);
  FUDPServer->SetOnError(nullptr);
  if (FUDPServer->Active() && bindError == 0) {
    FBound = true;
    // Reading the port back from the socket gives the port the system chose when 0 was asked for.
    FPort = static_cast<uint16_t>(std::stoi(FUDPServer->LocalPort()));
  } else {
    Log("Unable to bind UDP port " + std::to_string(port) + ": " + std::strerror(bindError),
        TFrennLoggerLogLevel::llMinimal);
    FUDPServer->Close();
  }
  // The thread starts even when binding failed: Execute then finds the socket inactive and returns
  // at once.
  FThread = std::thread([this] { Execute(); });
}

TPingServerThread::~TPingServerThread() { Stop(); }

// A second call finds the thread already joined and returns, so Stop runs its steps once.
void TPingServerThread::Stop() {
  if (!FThread.joinable()) return;
  // Set before the shutdown, so the woken thread sees it at its loop test or at the check after
  // the select.
  FTerminated.store(true);
  // Wakes the thread's wait at once (also on an unconnected datagram socket); the descriptor itself is
  // closed only after the thread has ended.
  if (FUDPServer->Active()) ::shutdown(FUDPServer->Handle(), SHUT_RDWR);
  FThread.join();
  FUDPServer->Close();
  FBound = false;
}

void TPingServerThread::Log(const std::string& message, TFrennLoggerLogLevel level) {
  if (FLogger) FLogger->Log("PING: " + message, level);
}

void TPingServerThread::WriteReply(TFrennBuffer& buffer, uint16_t code, const std::string& text) {
  buffer.WriteUInt16(code);
  buffer.WriteUInt16(0);
  buffer.WriteInt64(0);
  buffer.WriteAnsiString(text);
}

void TPingServerThread::Execute() {
  try {
    // The read buffer is not tied to a socket; each read names the socket and fills in the
    // sender's address. The send buffer is tied to the UDP socket for SendTo.
    TFrennSocketBuffer readBuffer(nullptr, kSizeFieldPos, kPingBufferSize);
    TFrennSocketBuffer sendBuffer(FUDPServer.get(), kSizeFieldPos, kPingBufferSize);
    while (!FTerminated.load() && FUDPServer->Active()) {
      bool readReady = false;
      bool exceptFlag = false;
      // A timeout, a failed select or an exceptional condition just loops again, which is where
      // termination is noticed.
      if (!FUDPServer->Select(&readReady, nullptr, &exceptFlag, kIdleWaitMs) || !readReady || exceptFlag)
        continue;
      if (FTerminated.load()) break;
      TSockAddrIn sender{};
      const int n = readBuffer.ReadFromSocket(FUDPServer.get(), sender, -1, true);
      // n counts the whole datagram, trailer included. Anything shorter than the header, longer
      // than the buffer, or with a failed trailer check gets no reply.
      if (n < kHeaderSize || n > kPingBufferSize || !readBuffer.CRCPassed()) continue;
      const uint16_t msgId = readBuffer.ReadUInt16();
      const uint16_t size = readBuffer.ReadUInt16();
      // Example: text "hi" with its 0 byte and the 4-byte trailer gives 12 + 3 + 4 = 19, so the
      // size field must read 19.
      if (size != n || msgId != ADMIN_PING_REQUEST) continue;
      try {
        readBuffer.ReadInt64();  // clientId, not examined
        // The text ends at the first 0 byte within the datagram, or at its end (a bare header and
        // trailer gives the trailer's bytes); nothing beyond the datagram is read.
        const uint8_t* begin = readBuffer.Buffer() + kHeaderSize;
        const void* zero = std::memchr(begin, 0, static_cast<size_t>(n - kHeaderSize));
        // For "hi\0" followed by the trailer, the 0 byte sits at offset 2, so the reply text is
        // "hi".
        const size_t length = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - begin)
                                   : static_cast<size_t>(n - kHeaderSize);
        const std::string text(reinterpret_cast<const char*>(begin), length);
        sendBuffer.Clear();
        WriteReply(sendBuffer, ADMIN_PING_REPLY, text);
        sendBuffer.SendTo(sender, true, true);  // a failed send is not retried
      } catch (const std::exception& e) {
        Log(std::string("[ERROR] Unhandled exception: [") + e.what() + "]", TFrennLoggerLogLevel::llDebug);
      }
    }
  } catch (const std::exception& e) {
    // An exception escaping the loop ends the thread, and no further ping is answered.
    Log(std::string("[ERROR] Unhandled exception: [") + e.what() + "]", TFrennLoggerLogLevel::llDebug);
  } catch (...) {
    Log("[ERROR] Unhandled exception: [unknown]", TFrennLoggerLogLevel::llDebug);
  }
}

// ---- Admin server --------------------------------------------------------------------------------

namespace {

constexpr uint16_t kAdminBufferSize = 1024;
// Length of the CRC-32 trailer that ends every framed message.
constexpr int kTrailerSize = 4;
constexpr int kAcceptBackoffMs = 100;
constexpr TFrennLoggerLogLevel kAdminError = TFrennLoggerLogLevel::llError;
constexpr TFrennLoggerLogLevel kAdminDebug = TFrennLoggerLogLevel::llDebug;

// Starts at 1 and is taken atomically, so each connection the listener creates gets its own ID.
std::atomic<int64_t> gNextAdminClientId{1};

// Fields are read strictly in wire order; any change in order or width shifts every later field.
TAdminServerRecord ReadServerRecord(TFrennBuffer& b) {
  TAdminServerRecord r;
  r.name = b.ReadAnsiString();
  r.host = b.ReadAnsiString();
  r.password = b.ReadAnsiString();
  r.tcpPort = b.ReadUInt16();
  r.relayPort = b.ReadUInt16();
  r.relayType = b.ReadInt8();
  r.maxConnections = b.ReadUInt16();
  r.noPlayerRooms = b.ReadBool();
  r.friendRooms = b.ReadBool();
  r.friendPrivateAccess = b.ReadBool();
  r.hidePings = b.ReadBool();
  r.welcomeMessage = b.ReadAnsiString();
  r.audioChat = b.ReadBool();
  r.maxCodec = b.ReadUInt8();
  r.maxCodecQuality = b.ReadUInt8();
  return r;
}

}  // namespace

TAdminRequest DecodeAdminRequest(TFrennBuffer& buffer) {
  TAdminRequest r;
  // Rewinding to 0 makes the header decode from the start, whatever the buffer's read position
  // was.
  buffer.SetPosition(0);
  r.code = buffer.ReadUInt16();
  r.size = buffer.ReadUInt16();
  r.clientId = buffer.ReadInt64();
  r.password = buffer.ReadAnsiString();
  r.serverId = buffer.ReadAnsiString();
  if (r.code == ADMIN_UPDATE_SERVER || r.code == ADMIN_ADD_SERVER) {
    r.record = ReadServerRecord(buffer);
  } else if (r.code == ADMIN_UPDATE_LOG_SETTINGS) {
    r.logPath = buffer.ReadAnsiString();
    // The level byte is optional; a request that ends after the path gets level 1.
    r.logLevel = buffer.Remaining() >= 1 ? buffer.ReadUInt8() : 1;
  }
  return r;
}

bool SameSecret(const std::string& given, const std::string& expected) {
  // Every byte of the given text is compared (against the expected text repeated), and a length
  // difference counts as a difference, so the time says nothing about the expected text's content.
  unsigned diff = given.size() == expected.size() ? 0u : 1u;
  // An empty expected secret matches only an empty given text. This early return also keeps the
  // modulo below from dividing by zero.
  if (expected.empty()) return given.empty();
  for (size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i % expected.size()]);
  return diff == 0;
}

// A record is forgotten only once its lock has ended and its window is over. A record that was
// ever locked must also have been unlocked for maxLockMs, so forgetting it cannot reset the
// doubling of its next lock.
bool TAdminLockout::Expired(const TEntry& entry, int64_t nowMs) const {
  return nowMs >= entry.lockedUntilMs && nowMs - entry.windowStartMs >= FLimits.windowMs &&
         (entry.lockMs == 0 || nowMs - entry.lockedUntilMs >= FLimits.maxLockMs);
}

bool TAdminLockout::MakeRoom(int64_t nowMs) {
  for (auto it = FEntries.begin(); it != FEntries.end();) {
    if (Expired(it->second, nowMs))
      it = FEntries.erase(it);
    else
      ++it;
  }
  // Room may already exist after dropping expired records alone.
  if (FEntries.size() < FLimits.maxAddresses) return true;
  // A running lock stays; of the others, the record whose count began longest ago makes room.
  auto oldest = FEntries.end();
  for (auto it = FEntries.begin(); it != FEntries.end(); ++it) {
    if (nowMs < it->second.lockedUntilMs) continue;
    if (oldest == FEntries.end() || it->second.windowStartMs < oldest->second.windowStartMs) oldest = it;
  }
  // Every remaining record holds a running lock: no room, so the caller counts on the shared
  // record.
  if (oldest == FEntries.end()) return false;
  // Its failures still count, or a sender could reset them by failing from enough other addresses.
  const TEntry evicted = oldest->second;
  FEntries.erase(oldest);
  if (evicted.failures > 0 && nowMs - evicted.windowStartMs < FLimits.windowMs)
    CountShared(evicted.failures, nowMs);
  return FEntries.size() < FLimits.maxAddresses;
}

// An address the table does not hold is judged by the shared record's lock.
int64_t TAdminLockout::LockedMs(const std::string& address, int64_t nowMs) const {
  const auto it = FEntries.find(address);
  const TEntry& e = it != FEntries.end() ? it->second : FShared;
  if (nowMs >= e.lockedUntilMs) return 0;
  return e.lockedUntilMs - nowMs;
}

int64_t TAdminLockout::Failed(const std::string& address, int64_t nowMs) {
  auto it = FEntries.find(address);
  if (it == FEntries.end()) {
    // While the shared lock runs, no new record is made: the address counts on the shared one.
    const bool room = nowMs >= FShared.lockedUntilMs && FLimits.maxAddresses > 0 &&
                      (FEntries.size() < FLimits.maxAddresses || MakeRoom(nowMs));
    // A record evicted to make room may have started the shared lock: then this address counts there too.
    if (!room || nowMs < FShared.lockedUntilMs) return CountShared(1, nowMs);
    it = FEntries.emplace(address, TEntry{0, nowMs, 0, 0}).first;
  }
  return Count(it->second, 1, nowMs);
}

int64_t TAdminLockout::CountShared(int count, int64_t nowMs) {
  const int64_t lockMs = Count(FShared, count, nowMs);
  // Keeps the length for TakeSharedLockStart, which hands it out once and clears it.
  if (lockMs > 0) FSharedLockStartedMs = lockMs;
  return lockMs;
}

int64_t TAdminLockout::TakeSharedLockStart() { return std::exchange(FSharedLockStartedMs, 0); }

// Example with the default limits: a fifth failure at t=10000 within the window locks for 60000
// ms, until 70000. A fifth failure at t=100000 is within 3600000 of that end, so the lock doubles
// to 120000. Further repeats double again, up to 3600000.
int64_t TAdminLockout::Count(TEntry& e, int count, int64_t nowMs) {
  // A window older than windowMs starts over at nowMs with no failures.
  if (nowMs - e.windowStartMs >= FLimits.windowMs) {
    e.failures = 0;
    e.windowStartMs = nowMs;
  }
  e.failures += count;
  if (e.failures < FLimits.failures) return 0;
  const bool again = e.lockMs > 0 && nowMs - e.lockedUntilMs < FLimits.maxLockMs;
  e.lockMs = again ? std::min(e.lockMs * 2, FLimits.maxLockMs) : FLimits.firstLockMs;
  e.lockedUntilMs = nowMs + e.lockMs;
  // After a lock starts, counting begins anew, so the next lock needs `failures` more failures.
  e.failures = 0;
  e.windowStartMs = nowMs;
  return e.lockMs;
}

void TAdminLockout::Succeeded(const std::string& address) {
  const auto it = FEntries.find(address);
  // Only the failure count is reset. lockedUntilMs and lockMs stay, so a running lock continues
  // and a later lock can still double.
  if (it != FEntries.end()) it->second.failures = 0;
}

TAdminClient::TAdminClient(std::unique_ptr<TCustomIpClient> socket, int64_t nowMs)
    : FID(gNextAdminClientId.fetch_add(1)), FTCPClient(std::move(socket)), lastActivityMs(nowMs) {}

TAdminClient::~TAdminClient() {
  if (FTCPClient) FTCPClient->Close();
}

// The listening socket is not opened here: the server thread starts the listener thread, which
// opens it.
TAdminServer::TAdminServer(const std::string& localAddress, uint16_t port, const std::string& localPassword,
                           const std::string& remotePassword, TOrvexServers* servers, int idleTimeoutMs,
                           const TAdminLockout::TLimits& lockoutLimits)
    : FLocalAddress(localAddress),
      FPort(port),
      FLocalPassword(localPassword),
      FRemotePassword(remotePassword),
      FServers(servers),
      FIdleTimeoutMs(idleTimeoutMs),
      FLockout(lockoutLimits),
      FSocketSet(std::make_unique<TSocketSet>(kMaxConnections)),
      clients(std::make_unique<TFrennSyncObjectList<TAdminClient>>()),
      tcpListener(std::make_unique<TTcpServer>()) {
  tcpListener->SetBlockMode(TSocketBlockMode::bmBlocking);
  tcpListener->SetLocalHost(FLocalAddress);
  tcpListener->SetLocalPort(std::to_string(FPort));
  // Non-blocking, so the drain loop in Execute stops once the counter is empty. If eventfd fails,
  // FWakeFd stays negative and the server thread wakes only on its select timeout.
  FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FWakeFd >= 0) FSocketSet->AddSocket(FWakeFd);
  FThread = std::thread([this] { Execute(); });
}

TAdminServer::~TAdminServer() { Stop(); }

void TAdminServer::BeginStop() { FStopping.store(true); }

// Each write adds 1 to the eventfd counter and makes it readable. Several wakes before a drain
// accumulate and cost one drain.
void TAdminServer::Wake() {
  if (FWakeFd < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t r = ::write(FWakeFd, &one, sizeof one);
}

void TAdminServer::Stop() {
  // Called first so that a command waiting for the operations lock gives up before the threads are
  // joined.
  BeginStop();
  if (!FThread.joinable()) return;
  FTerminated.store(true);
  // Shutting the listening socket down wakes the listener's wait; it is closed after both threads ended.
  const int listenerFd = FListenerFd.load();
  if (listenerFd >= 0) ::shutdown(listenerFd, SHUT_RDWR);
  Wake();
  FThread.join();  // the server thread joins the listener thread before it ends
  // Released only after both threads ended, since the listener thread uses it until then.
  tcpListener.reset();
  Log("Disconnecting clients...", kAdminMinimal);
  // Clearing the list destroys each connection, and each destructor closes its socket.
  clients->Clear();
  Log("Clients disconnected.", kAdminMinimal);
  if (FWakeFd >= 0) ::close(FWakeFd);
  FWakeFd = -1;
}

bool TAdminServer::WaitListenerStarted(int timeoutMs) {
  std::unique_lock lock(FStartedCS);
  // The predicate covers a notify that came before this wait, and spurious wake-ups.
  return FStartedCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return FListenerStarted; });
}

void TAdminServer::Log(const std::string& message, TFrennLoggerLogLevel level) {
  if (FServers) FServers->Log((FIsLocal.load() ? "LOCAL ADMIN: " : "REMOTE ADMIN: ") + message, level);
}

void TAdminServer::WriteReply(TFrennBuffer& buffer, uint16_t code, const std::string& id) {
  buffer.WriteUInt16(code);
  buffer.WriteUInt16(0);
  buffer.WriteInt64(0);
  buffer.WriteAnsiString(id);
}

void TAdminServer::ListenerExecute() {
  tcpListener->SetActive(true);
  if (tcpListener->Listening()) {
    FListenerFd.store(tcpListener->Handle());
    try {
      // If the returned port text does not parse, the requested port is reported instead.
      FBoundPort.store(static_cast<uint16_t>(std::stoi(tcpListener->LocalPort())));
    } catch (const std::exception&) {
      FBoundPort.store(FPort);
    }
    FListening.store(true);
    Log(Format("Server started on TCP port: %d, Max Connections: %d...", FPort, kMaxConnections), kAdminMinimal);
  } else {
    tcpListener->SetActive(false);
    Log(Format("[ERROR] Failed to start server on TCP port: %d", FPort), kAdminMinimal);
  }
  {
    std::lock_guard lock(FStartedCS);
    // Set under the mutex before notify_all, so a waiter can never check the flag, miss the notify
    // and sleep out its timeout.
    FListenerStarted = true;
  }
  FStartedCond.notify_all();
  // A listener that failed to open ends here. Execute then sees FListening false and leaves its
  // loop.
  if (!FListening.load()) return;

  Log("Waiting for connections...", kAdminMinimal);
  try {
    while (!FTerminated.load() && FListening.load()) {
      bool readable = false;
      bool exceptional = false;
      if (!tcpListener->Select(&readable, nullptr, &exceptional, 1000) || !readable || exceptional) continue;
      if (FTerminated.load()) break;
      std::unique_ptr<TCustomIpClient> socket;
      if (!tcpListener->Accept(socket)) {
        // Out of descriptors or a connection gone before it was taken: wait a little instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptBackoffMs));
        continue;
      }
      uint64_t suppressed = 0;
      // Connect lines go through the same rate limit as other stranger lines; the count of
      // held-back lines is logged before the next allowed line.
      if (FStrangerLogLimit.Allow(SteadyClockMs(), suppressed)) {
        if (suppressed > 0) LogSuppressed(suppressed);
        Log(Format("Connect from %s:%s", socket->RemoteHost().c_str(), socket->RemotePort().c_str()),
            kAdminMinimal);
      }
      const int fd = socket->Handle();
      auto client = std::make_unique<TAdminClient>(std::move(socket), SteadyClockMs());
      // In the set before it is in the list: a connection is never closed before its socket is added.
      FSocketSet->AddSocket(fd);
      clients->Add(std::move(client));
      // Wakes the server thread's select, so the new socket is waited on from the next round.
      Wake();
    }
  } catch (const std::exception& e) {
    Log(std::string("[ERROR] Unhandled exception in Server.TcpListenerThread.Execute(): [") + e.what() + "]",
        kAdminDebug);
  }
  Log("Server stopped.", kAdminMinimal);
}

void TAdminServer::Execute() {
  try {
    Log(Format("Starting listening server on [%s:%d]...", FLocalAddress.c_str(), FPort), kAdminMinimal);
    std::thread listenerThread([this] { ListenerExecute(); });
    // Waits for as long as the listener takes to report, one second per try.
    while (!WaitListenerStarted(1000)) {
    }
    // A port that could not be opened was logged by the listener; nothing here says it listens.
    if (FListening.load()) Log(Format("Listening for connections on port: [%d]...", FPort), kAdminMinimal);
    TFrennSocketBuffer readBuffer(nullptr, kSizeFieldPos, kAdminBufferSize);
    TFrennSocketBuffer reply(nullptr, kSizeFieldPos, kAdminBufferSize);
    while (FListening.load() && !FTerminated.load()) {
      // Idle and surplus connections are closed before each wait, so the set waited on holds only
      // live ones.
      CloseIdleClients(SteadyClockMs());
      int ready = 0;
      // ready counts the ready descriptors; it lets the scan below stop once all of them are
      // handled.
      if (!FSocketSet->Select(kIdleWaitMs, ready, 0)) continue;
      int handled = 0;
      if (FWakeFd >= 0 && FSocketSet->SocketReady(FWakeFd, 0)) {
        uint64_t drain;
        // Reads until the non-blocking eventfd reports empty, so the counter is zero before the
        // next wait.
        while (::read(FWakeFd, &drain, sizeof drain) > 0) {
        }
        ++handled;
      }
      for (int i = clients->Count() - 1; i >= 0 && handled < ready && !FTerminated.load(); --i) {
        TAdminClient* client = nullptr;
        {
          auto guard = clients->Guard();
          // The index is rechecked under the list's guard, because the list may have shrunk during
          // this scan.
          if (i < clients->Count()) client = clients->Items(i);
        }
        if (client == nullptr || !client->FTCPClient) continue;
        if (!FSocketSet->SocketReady(client->FTCPClient->Handle(), 0)) continue;
        ++handled;
        try {
          ReceiveRequest(client, readBuffer, reply);
        } catch (const std::exception& e) {
          Log(std::string("[ERROR] Unhandled exception in Server.ClientThread.Execute(): [") + e.what() + "]",
              kAdminDebug);
          // Clearing drops any partial request, so its bytes never mix with the next connection's
          // read.
          readBuffer.Clear();
          DisconnectClient(client);
        }
      }
    }
    listenerThread.join();
  } catch (const std::exception& e) {
    Log(std::string("[ERROR] Unhandled exception: [") + e.what() + "]", kAdminDebug);
  }
}

void TAdminServer::CloseIdleClients(int64_t nowMs) {
  // Connections silent for the idle time are closed; above the limit, the one idle the longest goes
  // (never the newest, which has just arrived and is to be served).
  for (int i = clients->Count() - 1; i >= 0; --i) {
    TAdminClient* client = nullptr;
    {
      auto guard = clients->Guard();
      if (i < clients->Count()) client = clients->Items(i);
    }
    if (client && nowMs - client->lastActivityMs.load() >= FIdleTimeoutMs) {
      // Starts a new group of stranger lines, so each disconnect passes the rate limit on its own.
      FStrangerLines.Begin();
      DisconnectClient(client);
    }
  }
  while (clients->Count() > kMaxConnections) {
    TAdminClient* oldest = nullptr;
    {
      auto guard = clients->Guard();
      const int count = clients->Count();
      // The scan stops before the last index, so the newest connection is never picked. Example:
      // with 65 entries, only indices 0 to 63 are compared.
      for (int i = 0; i < count - 1; ++i) {
        TAdminClient* c = clients->Items(i);
        if (!oldest || c->lastActivityMs.load() < oldest->lastActivityMs.load()) oldest = c;
      }
    }
    if (!oldest) break;
    FStrangerLines.Begin();
    DisconnectClient(oldest);
  }
}

void TAdminServer::DisconnectClient(TAdminClient* client) {
  try {
    StrangerLog(Format("Disconnect from %s:%s", client->FTCPClient->RemoteHost().c_str(),
                       client->FTCPClient->RemotePort().c_str()),
                kAdminMinimal, client);
    // Leaves the socket set before the list removal destroys the connection, so the set never
    // holds a closed descriptor.
    FSocketSet->RemoveSocket(client->FTCPClient->Handle(), 0);
    clients->Remove(client);
  } catch (const std::exception& e) {
    Log(std::string("[ERROR] Unhandled exception in Server.TcpClientThread.DisconnectClient(): [") + e.what() +
            "]",
        kAdminDebug);
  }
}

void TAdminServer::ReceiveRequest(TAdminClient* client, TFrennSocketBuffer& readBuffer,
                                  TFrennSocketBuffer& reply) {
  TCustomIpClient* socket = client->FTCPClient.get();
  // Each request's lines form one group against the stranger rate limit.
  FStrangerLines.Begin();
  uint8_t header[kHeaderSize];
  // The peek leaves the header in the socket for the full read below. 0 or less means the peer
  // closed or the read failed.
  const int n = socket->PeekBuf(header, kHeaderSize);
  if (n <= 0) {
    DisconnectClient(client);
    return;
  }
  if (n < kHeaderSize) {
    readBuffer.ReadFromSocket(socket, n, true);
    StrangerLog(Format("[ERROR] Packet size < header size, bytes read=[%d]", n), kAdminError, client);
    readBuffer.Clear();
    DisconnectClient(client);
    return;
  }
  // The size is little-endian: bytes 0x20 0x00 give 32.
  const uint16_t size = static_cast<uint16_t>(header[kSizeFieldPos] | (header[kSizeFieldPos + 1] << 8));
  // One receive of at most the buffer's capacity: a size field above it can never match. The peek saw
  // the header, so the receive does not wait.
  const int g = readBuffer.ReadFromSocket(socket, size, true);
  const bool crcOk = readBuffer.CRCPassed();
  if (g > 0 && g == size && crcOk) {
    client->lastActivityMs.store(SteadyClockMs());
    // The fields end where the trailer begins.
    readBuffer.SetSize(static_cast<uint16_t>(g >= kTrailerSize ? g - kTrailerSize : 0));
    // After this, client may already be gone, so it is not touched again here.
    CarryOut(client, readBuffer, reply);  // may disconnect the client
    readBuffer.Clear();
    return;
  }
  if (g != size) StrangerLog(Format("[ERROR] Packet size mismatch, bytes read=[%d]", g), kAdminError, client);
  if (!crcOk) StrangerLog(Format("[ERROR] Packet CRC fail, bytes read=[%d]", g), kAdminError, client);
  // Any size mismatch or CRC failure closes the connection, because its stream can no longer be
  // framed.
  DisconnectClient(client);
  readBuffer.Clear();
}

void TAdminServer::SetLocalPassword(const std::string& password) {
  std::lock_guard lock(FPasswordCS);
  FLocalPassword = password;
}

bool TAdminServer::Authenticate(const std::string& password, const std::string& address, bool& local) const {
  std::string localPassword;
  {
    std::lock_guard lock(FPasswordCS);
    // Copied under the mutex, because SetLocalPassword may run on another thread.
    localPassword = FLocalPassword;
  }
  // Local access needs both the loopback or configured address and a non-empty local password.
  // Both comparisons run before the result is built.
  local = (address == "127.0.0.1" || address == FLocalAddress) && !localPassword.empty() &&
          SameSecret(password, localPassword);
  const bool remote = !FRemotePassword.empty() && SameSecret(password, FRemotePassword);
  return remote || local;
}

bool TAdminServer::StrangerLineAllowed(const TAdminClient* client) {
  // Lines for a connection that already passed authentication are never held back.
  if (client != nullptr && client->authenticated) return true;
  uint64_t suppressed = 0;
  const bool allowed = FStrangerLines.Allow(SteadyClockMs(), suppressed);
  if (suppressed > 0) LogSuppressed(suppressed);
  return allowed;
}

void TAdminServer::StrangerLog(const std::string& message, TFrennLoggerLogLevel level,
                               const TAdminClient* client) {
  if (StrangerLineAllowed(client)) Log(message, level);
}

void TAdminServer::LogSuppressed(uint64_t count) {
  Log(Format("%llu similar lines were suppressed.", static_cast<unsigned long long>(count)), kAdminMinimal);
}

void TAdminServer::SendReply(TAdminClient* client, TFrennSocketBuffer& reply) {
  // The send appends the trailer, so a complete send is the payload plus 4 bytes.
  const int length = reply.Size() + kTrailerSize;
  const int sent = reply.SendNoWait(client->FTCPClient.get(), true, true);
  // Cleared before the possible disconnect, so the shared reply buffer starts empty for the next
  // command.
  reply.Clear();
  // A peer that does not take its reply at once would leave the stream out of step: it is closed.
  if (sent != length) DisconnectClient(client);
}

}  // namespace orvex
