#include "host/adminserver.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "foundation/FrennBuffer.h"
#include "foundation/FrennLists.h"
#include "foundation/FrennSockets.h"
#include "foundation/FrennUtils.h"
#include "host/orvexconfig.h"
#include "host/orvexservers.h"
#include "host/server.h"

namespace orvex {

namespace {

constexpr uint16_t kPingBufferSize = 1024;
constexpr int kHeaderSize = 12;
constexpr int kSizeFieldPos = 2;
constexpr int kIdleWaitMs = 1000;
// The reason a 406 or 500 reply of a failed save carries stays well within the reply's buffer.
constexpr size_t kReplyReasonMaxBytes = 900;
constexpr const char* kSectionChanged =
    "The configuration file no longer holds this server's section as it was loaded.  Reload the servers.";

}  // namespace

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
    FPort = static_cast<uint16_t>(std::stoi(FUDPServer->LocalPort()));
  } else {
    Log("Unable to bind UDP port " + std::to_string(port) + ": " + std::strerror(bindError),
        TFrennLoggerLogLevel::llMinimal);
    FUDPServer->Close();
  }
  FThread = std::thread([this] { Execute(); });
}

TPingServerThread::~TPingServerThread() { Stop(); }

void TPingServerThread::Stop() {
  if (!FThread.joinable()) return;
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
    TFrennSocketBuffer readBuffer(nullptr, kSizeFieldPos, kPingBufferSize);
    TFrennSocketBuffer sendBuffer(FUDPServer.get(), kSizeFieldPos, kPingBufferSize);
    while (!FTerminated.load() && FUDPServer->Active()) {
      bool readReady = false;
      bool exceptFlag = false;
      if (!FUDPServer->Select(&readReady, nullptr, &exceptFlag, kIdleWaitMs) || !readReady || exceptFlag)
        continue;
      if (FTerminated.load()) break;
      TSockAddrIn sender{};
      const int n = readBuffer.ReadFromSocket(FUDPServer.get(), sender, -1, true);
      if (n < kHeaderSize || n > kPingBufferSize || !readBuffer.CRCPassed()) continue;
      const uint16_t msgId = readBuffer.ReadUInt16();
      const uint16_t size = readBuffer.ReadUInt16();
      if (size != n || msgId != ADMIN_PING_REQUEST) continue;
      try {
        readBuffer.ReadInt64();  // clientId, not examined
        // The text ends at the first 0 byte within the datagram, or at its end (a bare header and
        // trailer gives the trailer's bytes); nothing beyond the datagram is read.
        const uint8_t* begin = readBuffer.Buffer() + kHeaderSize;
        const void* zero = std::memchr(begin, 0, static_cast<size_t>(n - kHeaderSize));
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
    Log(std::string("[ERROR] Unhandled exception: [") + e.what() + "]", TFrennLoggerLogLevel::llDebug);
  } catch (...) {
    Log("[ERROR] Unhandled exception: [unknown]", TFrennLoggerLogLevel::llDebug);
  }
}

// ---- Admin server --------------------------------------------------------------------------------

namespace {

constexpr uint16_t kAdminBufferSize = 1024;
constexpr int kTrailerSize = 4;
constexpr int kAcceptBackoffMs = 100;
constexpr TFrennLoggerLogLevel kAdminMinimal = TFrennLoggerLogLevel::llMinimal;
constexpr TFrennLoggerLogLevel kAdminError = TFrennLoggerLogLevel::llError;
constexpr TFrennLoggerLogLevel kAdminDebug = TFrennLoggerLogLevel::llDebug;

std::atomic<int64_t> gNextAdminClientId{1};

bool FolderExists(const std::string& folder) {
  std::error_code ec;
  return !folder.empty() && std::filesystem::is_directory(folder, ec);
}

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
    r.logLevel = buffer.Remaining() >= 1 ? buffer.ReadUInt8() : 1;
  }
  return r;
}

bool SameSecret(const std::string& given, const std::string& expected) {
  // Every byte of the given text is compared (against the expected text repeated), and a length
  // difference counts as a difference, so the time says nothing about the expected text's content.
  unsigned diff = given.size() == expected.size() ? 0u : 1u;
  if (expected.empty()) return given.empty();
  for (size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i % expected.size()]);
  return diff == 0;
}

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
  if (FEntries.size() < FLimits.maxAddresses) return true;
  // A running lock stays; of the others, the record whose count began longest ago makes room.
  auto oldest = FEntries.end();
  for (auto it = FEntries.begin(); it != FEntries.end(); ++it) {
    if (nowMs < it->second.lockedUntilMs) continue;
    if (oldest == FEntries.end() || it->second.windowStartMs < oldest->second.windowStartMs) oldest = it;
  }
  if (oldest == FEntries.end()) return false;
  // Its failures still count, or a sender could reset them by failing from enough other addresses.
  const TEntry evicted = oldest->second;
  FEntries.erase(oldest);
  if (evicted.failures > 0 && nowMs - evicted.windowStartMs < FLimits.windowMs)
    CountShared(evicted.failures, nowMs);
  return FEntries.size() < FLimits.maxAddresses;
}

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
  if (lockMs > 0) FSharedLockStartedMs = lockMs;
  return lockMs;
}

int64_t TAdminLockout::TakeSharedLockStart() { return std::exchange(FSharedLockStartedMs, 0); }

int64_t TAdminLockout::Count(TEntry& e, int count, int64_t nowMs) {
  if (nowMs - e.windowStartMs >= FLimits.windowMs) {
    e.failures = 0;
    e.windowStartMs = nowMs;
  }
  e.failures += count;
  if (e.failures < FLimits.failures) return 0;
  const bool again = e.lockMs > 0 && nowMs - e.lockedUntilMs < FLimits.maxLockMs;
  e.lockMs = again ? std::min(e.lockMs * 2, FLimits.maxLockMs) : FLimits.firstLockMs;
  e.lockedUntilMs = nowMs + e.lockMs;
  e.failures = 0;
  e.windowStartMs = nowMs;
  return e.lockMs;
}

void TAdminLockout::Succeeded(const std::string& address) {
  const auto it = FEntries.find(address);
  if (it != FEntries.end()) it->second.failures = 0;
}

TAdminClient::TAdminClient(std::unique_ptr<TCustomIpClient> socket, int64_t nowMs)
    : FID(gNextAdminClientId.fetch_add(1)), FTCPClient(std::move(socket)), lastActivityMs(nowMs) {}

TAdminClient::~TAdminClient() {
  if (FTCPClient) FTCPClient->Close();
}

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
  FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FWakeFd >= 0) FSocketSet->AddSocket(FWakeFd);
  FThread = std::thread([this] { Execute(); });
}

TAdminServer::~TAdminServer() { Stop(); }

void TAdminServer::BeginStop() { FStopping.store(true); }

void TAdminServer::Wake() {
  if (FWakeFd < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t r = ::write(FWakeFd, &one, sizeof one);
}

void TAdminServer::Stop() {
  BeginStop();
  if (!FThread.joinable()) return;
  FTerminated.store(true);
  // Shutting the listening socket down wakes the listener's wait; it is closed after both threads ended.
  const int listenerFd = FListenerFd.load();
  if (listenerFd >= 0) ::shutdown(listenerFd, SHUT_RDWR);
  Wake();
  FThread.join();  // the server thread joins the listener thread before it ends
  tcpListener.reset();
  Log("Disconnecting clients...", kAdminMinimal);
  clients->Clear();
  Log("Clients disconnected.", kAdminMinimal);
  if (FWakeFd >= 0) ::close(FWakeFd);
  FWakeFd = -1;
}

bool TAdminServer::WaitListenerStarted(int timeoutMs) {
  std::unique_lock lock(FStartedCS);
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
    FListenerStarted = true;
  }
  FStartedCond.notify_all();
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
    while (!WaitListenerStarted(1000)) {
    }
    // A port that could not be opened was logged by the listener; nothing here says it listens.
    if (FListening.load()) Log(Format("Listening for connections on port: [%d]...", FPort), kAdminMinimal);
    TFrennSocketBuffer readBuffer(nullptr, kSizeFieldPos, kAdminBufferSize);
    TFrennSocketBuffer reply(nullptr, kSizeFieldPos, kAdminBufferSize);
    while (FListening.load() && !FTerminated.load()) {
      CloseIdleClients(SteadyClockMs());
      int ready = 0;
      if (!FSocketSet->Select(kIdleWaitMs, ready, 0)) continue;
      int handled = 0;
      if (FWakeFd >= 0 && FSocketSet->SocketReady(FWakeFd, 0)) {
        uint64_t drain;
        while (::read(FWakeFd, &drain, sizeof drain) > 0) {
        }
        ++handled;
      }
      for (int i = clients->Count() - 1; i >= 0 && handled < ready && !FTerminated.load(); --i) {
        TAdminClient* client = nullptr;
        {
          auto guard = clients->Guard();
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
      FStrangerLines.Begin();
      DisconnectClient(client);
    }
  }
  while (clients->Count() > kMaxConnections) {
    TAdminClient* oldest = nullptr;
    {
      auto guard = clients->Guard();
      const int count = clients->Count();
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
  FStrangerLines.Begin();
  uint8_t header[kHeaderSize];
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
  const uint16_t size = static_cast<uint16_t>(header[kSizeFieldPos] | (header[kSizeFieldPos + 1] << 8));
  // One receive of at most the buffer's capacity: a size field above it can never match. The peek saw
  // the header, so the receive does not wait.
  const int g = readBuffer.ReadFromSocket(socket, size, true);
  const bool crcOk = readBuffer.CRCPassed();
  if (g > 0 && g == size && crcOk) {
    client->lastActivityMs.store(SteadyClockMs());
    // The fields end where the trailer begins.
    readBuffer.SetSize(static_cast<uint16_t>(g >= kTrailerSize ? g - kTrailerSize : 0));
    CarryOut(client, readBuffer, reply);  // may disconnect the client
    readBuffer.Clear();
    return;
  }
  if (g != size) StrangerLog(Format("[ERROR] Packet size mismatch, bytes read=[%d]", g), kAdminError, client);
  if (!crcOk) StrangerLog(Format("[ERROR] Packet CRC fail, bytes read=[%d]", g), kAdminError, client);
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
    localPassword = FLocalPassword;
  }
  local = (address == "127.0.0.1" || address == FLocalAddress) && !localPassword.empty() &&
          SameSecret(password, localPassword);
  const bool remote = !FRemotePassword.empty() && SameSecret(password, FRemotePassword);
  return remote || local;
}

bool TAdminServer::StrangerLineAllowed(const TAdminClient* client) {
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
  const int length = reply.Size() + kTrailerSize;
  const int sent = reply.SendNoWait(client->FTCPClient.get(), true, true);
  reply.Clear();
  // A peer that does not take its reply at once would leave the stream out of step: it is closed.
  if (sent != length) DisconnectClient(client);
}

void TAdminServer::CarryOut(TAdminClient* client, TFrennSocketBuffer& readBuffer, TFrennSocketBuffer& reply) {
  const std::string address = client->FTCPClient->RemoteHost();
  try {
    const TAdminRequest request = DecodeAdminRequest(readBuffer);
    const int64_t nowMs = SteadyClockMs();
    bool local = false;
    bool accepted = false;
    const bool lockedOut = FLockout.LockedMs(address, nowMs) > 0;
    if (lockedOut) {
      // No password check for a locked-out address, and no line (its lock had one). The local password
      // still serves a local request, so no program on this machine can lock out the Server Manager.
      Authenticate(request.password, address, local);
      accepted = local;
    } else {
      accepted = Authenticate(request.password, address, local);
    }
    if (!accepted) {
      FIsLocal.store(false);
      if (!lockedOut) {
        StrangerLog(Format("Admin user connected from [%s]", address.c_str()), kAdminMinimal, client);
        StrangerLog("Authenticating...", kAdminMinimal, client);
        StrangerLog("Authentication failed!", kAdminMinimal, client);
        const int64_t lockMs = FLockout.Failed(address, nowMs);
        if (lockMs > 0 && FLockout.Holds(address))
          StrangerLog(
              Format("Too many failed authentications from [%s]: its requests are refused for %lld s.",
                     address.c_str(), static_cast<long long>(lockMs / 1000)),
              kAdminMinimal, client);
        // The shared lock shuts out every address the table has no room for, so its one line per lock is
        // written even when the flood that started it has used up the rate limit of strangers' lines.
        if (const int64_t sharedMs = FLockout.TakeSharedLockStart(); sharedMs > 0)
          Log(Format("Too many failed authentications from addresses the lockout table has no room "
                     "for: their requests are refused for %lld s.",
                     static_cast<long long>(sharedMs / 1000)),
              kAdminMinimal);
      }
      reply.Clear();
      WriteReply(reply, ADMIN_AUTH_FAILED, "");
      SendReply(client, reply);
      return;
    }
    client->authenticated = true;
    FLockout.Succeeded(address);
    Log(Format("Admin user connected from [%s]", address.c_str()), kAdminMinimal);
    Log("Authenticating...", kAdminMinimal);
    FIsLocal.store(local);
    Log("Authenticated.", kAdminMinimal);
    // Commands never overlap a load or an unload of the host; a stop in progress makes this one give up.
    std::unique_lock lock(FServers->OperationsLock(), std::defer_lock);
    while (!lock.try_lock()) {
      if (FStopping.load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (FStopping.load()) return;
    // A client that closed its connection before the command was taken up (the Server Manager stops
    // waiting after its time-out and tells the operator so) gave the request up: it is not carried out.
    if (PeerClosed(*client)) {
      Log(Format("Request %d was not carried out: its connection was closed before the daemon took it up.",
                 request.code),
          kAdminMinimal);
      DisconnectClient(client);
      return;
    }
    RunCommand(client, request, reply);
  } catch (const std::exception& e) {
    // The reply says why, as the log does: a 500 never goes out without its reason.
    Log(std::string("[ERROR] Unhandled exception: [") + e.what() + "]", kAdminMinimal);
    reply.Clear();
    WriteReply(reply, ADMIN_UNHANDLED_EXCEPTION, "");
    reply.WriteAnsiString(std::string(e.what()).substr(0, kReplyReasonMaxBytes));
    SendReply(client, reply);
  }
}

bool TAdminServer::PeerClosed(TAdminClient& client) {
  if (!client.FTCPClient) return true;
  // One request per connection: after it, the peer sends nothing more. A read of 0 bytes is its FIN; a
  // reset connection is gone as well.
  char byte = 0;
  const ssize_t n = ::recv(client.FTCPClient->Handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void TAdminServer::LogMaxConnections(int oldTotal, int newTotal, int oldAudioTotal, int newAudioTotal) {
  Log(Format("Max connections updated: Server [%d => %d], Audio Chat [%d => %d]", oldTotal, newTotal,
             oldAudioTotal, newAudioTotal),
      kAdminMinimal);
}

void TAdminServer::RunCommand(TAdminClient* client, const TAdminRequest& request, TFrennSocketBuffer& reply) {
  reply.Clear();
  TOrvexServer* server = nullptr;
  const uint16_t code = request.code;
  const bool looksUp = code == ADMIN_START_SERVER || code == ADMIN_STOP_SERVER || code == ADMIN_DELETE_SERVER ||
                       code == ADMIN_UPDATE_SERVER || code == ADMIN_GET_SERVER_STATUS;
  if (looksUp) server = FServers->GetServer(request.serverId);
  const bool known = code == ADMIN_ADD_SERVER || code == ADMIN_RELOAD_SERVERS || code == ADMIN_UPDATE_LOG_SETTINGS;
  if (!known && server == nullptr) {
    Log("Server not found!", kAdminMinimal);
    WriteReply(reply, ADMIN_SERVER_NOT_FOUND, "");
    SendReply(client, reply);
    return;
  }

  if (code == ADMIN_START_SERVER || code == ADMIN_STOP_SERVER) {
    // The ID names the server the daemon runs under it; a client that took the ID from a file whose IDs were
    // swapped by hand means another server.
    const char* outcome = code == ADMIN_START_SERVER ? "nothing was started" : "nothing was stopped";
    if (std::string other = FServers->OtherServerNamedBy(server, outcome); !other.empty()) {
      Log(Format("Server #%d: %s", server->ServerIndex(), other.c_str()), kAdminMinimal);
      WriteReply(reply, ADMIN_SERVER_SECTION_CHANGED, request.serverId);
      reply.WriteAnsiString(other.substr(0, kReplyReasonMaxBytes));
      SendReply(client, reply);
      return;
    }
  }

  switch (code) {
    case ADMIN_START_SERVER: {
      int n = server->ServerIndex();
      Log(Format("Requesting to start server #%d...", n), kAdminMinimal);
      if (server->Stopped()) {
        server->Stop();  // what a failed start left behind (quiet); nothing after a clean stop
        if (server->ReloadConfig()) FServers->ReloadServer(server);
        n = server->ServerIndex();
        const bool started = server->Start();
        Log(Format(started ? "Server #%d started." : "Server #%d failed to start!", n), kAdminMinimal);
        if (started) FServers->SaveRegistration(*server);
      } else {
        Log(Format("Server #%d is already started.", n), kAdminMinimal);
      }
      WriteReply(reply, ADMIN_SERVER_STARTED, request.serverId);
      break;
    }
    case ADMIN_STOP_SERVER: {
      const int n = server->ServerIndex();
      Log(Format("Requesting to stop server #%d...", n), kAdminMinimal);
      if (server->Stopped()) {
        Log(Format("Server #%d is already stopped.", n), kAdminMinimal);
      } else {
        server->Stop();
        Log(Format(server->Stopped() ? "Server #%d stopped." : "Server #%d failed to stop!", n), kAdminMinimal);
      }
      WriteReply(reply, ADMIN_SERVER_STOPPED, request.serverId);
      break;
    }
    case ADMIN_DELETE_SERVER: {
      const int n = server->ServerIndex();
      Log(Format("Requesting to delete server #%d...", n), kAdminMinimal);
      const int oldTotal = FServers->MaxConnections();
      const int oldAudioTotal = FServers->MaxAudioChatConnections();
      // The section goes first, checked and deleted under one hold of the locks; only a server whose section
      // is gone loses its registration and stops. One whose section the file no longer holds as loaded, or
      // whose file lost what the daemon knew, is left running and registered.
      TOrvexServers::TSaveResult deleted;
      std::unique_ptr<TOrvexServer> removed = FServers->DeleteServer(server, deleted);
      if (!removed) {
        Log(Format("Server #%d was not deleted!  %s", n, deleted.reason.c_str()), kAdminMinimal);
        WriteReply(reply,
                   deleted.outcome == TOrvexServers::TSaveOutcome::soFailed ? ADMIN_UNHANDLED_EXCEPTION
                                                                            : ADMIN_SERVER_SECTION_CHANGED,
                   request.serverId);
        reply.WriteAnsiString(deleted.reason.substr(0, kReplyReasonMaxBytes));
        break;
      }
      if (FIsLocal.load()) removed->OrvexDelete();
      if (!removed->Stopped()) removed->Stop();
      removed.reset();
      Log(Format("Server #%d has been deleted successfully!", n), kAdminMinimal);
      LogMaxConnections(oldTotal, FServers->MaxConnections(), oldAudioTotal,
                        FServers->MaxAudioChatConnections());
      WriteReply(reply, ADMIN_SERVER_DELETED, request.serverId);
      break;
    }
    case ADMIN_UPDATE_SERVER: {
      const int n = server->ServerIndex();
      Log(Format("Requesting to update server #%d...", n), kAdminMinimal);
      const int oldTotal = FServers->MaxConnections();
      const int oldAudioTotal = FServers->MaxAudioChatConnections();
      const uint16_t result = ServerSettings(server, false, request.record, reply);
      if (result == ADMIN_SERVER_UPDATED) {
        Log(Format("Server #%d has been updated successfully!", n), kAdminMinimal);
        if (oldTotal != FServers->MaxConnections() || oldAudioTotal != FServers->MaxAudioChatConnections())
          LogMaxConnections(oldTotal, FServers->MaxConnections(), oldAudioTotal,
                            FServers->MaxAudioChatConnections());
      } else {
        Log(Format("Server #%d has not been updated!", n), kAdminMinimal);
      }
      break;
    }
    case ADMIN_ADD_SERVER: {
      Log("Requesting to add a new server...", kAdminMinimal);
      const int oldTotal = FServers->MaxConnections();
      const int oldAudioTotal = FServers->MaxAudioChatConnections();
      const uint16_t result = ServerSettings(server, true, request.record, reply);
      if (result == ADMIN_SERVER_ADDED) {
        Log(Format("Server #%d has been added successfully!", server->ServerIndex()), kAdminMinimal);
        LogMaxConnections(oldTotal, FServers->MaxConnections(), oldAudioTotal, FServers->MaxAudioChatConnections());
      } else {
        Log("Server was not added!", kAdminMinimal);
      }
      break;
    }
    case ADMIN_GET_SERVER_STATUS: {
      Log(Format("Requesting status of server #%d...", server->ServerIndex()), kAdminMinimal);
      WriteReply(reply, ADMIN_SERVER_STATUS, request.serverId);
      reply.WriteBool(!server->Stopped());
      reply.WriteUInt16(static_cast<uint16_t>(server->MaxConnections() & 0xFFFF));
      reply.WriteUInt16(static_cast<uint16_t>(server->LoginCount()));  // the count the limit uses
      reply.WriteUInt16(static_cast<uint16_t>(server->NetworkCount()));
      break;
    }
    case ADMIN_RELOAD_SERVERS: {
      Log("Requesting to reload all servers...", kAdminMinimal);
      // A reload needs a file it can read: without one, every running server keeps running.
      std::string why;
      if (!FServers->Reload(why)) {
        Log("[ERROR] Reload failed: " + why, kAdminMinimal);
        WriteReply(reply, ADMIN_UNHANDLED_EXCEPTION, "");
        reply.WriteAnsiString(why.substr(0, kReplyReasonMaxBytes));
        SendReply(client, reply);
        return;
      }
      WriteReply(reply, ADMIN_SERVERS_RELOADED, "");
      SendReply(client, reply);
      Log("Reload complete.", kAdminMinimal);
      return;
    }
    case ADMIN_UPDATE_LOG_SETTINGS: {
      Log("Requesting to update log settings...", kAdminMinimal);
      UpdateLogSettings(request);
      WriteReply(reply, ADMIN_LOG_SETTINGS_UPDATED, "");
      SendReply(client, reply);
      Log("Log settings updated.", kAdminMinimal);
      return;
    }
    default:
      break;
  }
  SendReply(client, reply);
}

uint16_t TAdminServer::ServerSettings(TOrvexServer*& server, bool isNew, const TAdminServerRecord& sent,
                                      TFrennSocketBuffer& reply) {
  // Texts that go into the configuration file stay on one line: no request can add keys or sections.
  TAdminServerRecord r = sent;
  r.name = StripControlChars(r.name);
  r.host = StripControlChars(r.host);
  r.password = StripControlChars(r.password);
  r.welcomeMessage = CutToChars(TrimText(StripControlChars(r.welcomeMessage)), WELCOME_MESSAGE_MAX_CHARS);
  // A section with a port of 0 is skipped by every load: refused like a relay type no server can be
  // made for (reply 500), before anything is counted or written.
  if (r.tcpPort == 0 || r.relayPort == 0)
    throw std::invalid_argument(Format("Invalid ports: TCP port %d, relay port %d.", r.tcpPort, r.relayPort));

  // An update counts from what the totals hold for the server (its saved settings when an earlier update
  // waits for its next start).
  const TOrvexServers::TCountedLimits counted =
      isNew ? TOrvexServers::TCountedLimits{} : FServers->CountedLimits(*server);
  const int old = counted.maxConnections & 0xFFFF;
  const bool audioBound = counted.voice;
  uint16_t code = 0;
  int number = 0;
  const TOrvexServerPortError clash =
      FServers->CheckPorts(r.tcpPort, r.relayPort, r.relayType, isNew ? std::string() : server->ID());
  const int audioTotal = audioBound ? FServers->MaxAudioChatConnections() - old + r.maxConnections
                                    : FServers->MaxAudioChatConnections() + r.maxConnections;
  if (clash._type == TOrvexServerPortErrorType::peTCP) {
    code = ADMIN_TCP_PORT_IN_USE;
  } else if (clash._type == TOrvexServerPortErrorType::peRelay) {
    code = ADMIN_RELAY_PORT_IN_USE;
  } else if (FServers->MaxConnections() - old + r.maxConnections > FServers->TotalMaxClients()) {
    code = ADMIN_MAX_CONNECTIONS_EXCEEDED;
  } else if (r.maxConnections < 2) {
    code = ADMIN_MAX_CONNECTIONS_TOO_LOW;
  } else if (r.audioChat && FServers->AudioChatEnabled() && audioTotal > FServers->TotalMaxAudioChatClients()) {
    code = ADMIN_AUDIO_CHAT_MAX_EXCEEDED;
  }

  std::string why;  // what was not saved and why, after the ID of a 406 or 500 reply
  if (code == 0 && !isNew) {
    // Saved first: the totals change only when the server's own section took the new settings.
    const TOrvexServers::TSaveResult saved = FServers->SaveServerConfig(
        *server, r.name, r.host, r.password, r.tcpPort, r.relayPort, r.relayType, r.maxConnections,
        r.noPlayerRooms, r.friendRooms, r.friendPrivateAccess, r.hidePings, r.welcomeMessage, r.audioChat,
        r.maxCodec, r.maxCodecQuality, false);
    if (saved.outcome == TOrvexServers::TSaveOutcome::soSaved) {
      FServers->UpdateMaxConnections(*server, r.maxConnections, r.audioChat);
      code = ADMIN_SERVER_UPDATED;
    } else {
      code = saved.outcome == TOrvexServers::TSaveOutcome::soFailed ? ADMIN_UNHANDLED_EXCEPTION
                                                                    : ADMIN_SERVER_SECTION_CHANGED;
      why = saved.reason;
    }
  } else if (code == 0) {
    const bool voice = FServers->AudioChatEnabled() && FServers->AudioChatServer() != nullptr && r.audioChat;
    number = ReadNumServers(*FServers->GetIniFile()) + 1;
    std::unique_ptr<TOrvexServer> created = FServers->CreateServer(
        "", number, r.relayType, r.name, r.host, FServers->LocalAddress(), r.tcpPort, r.relayPort, r.maxConnections,
        r.password, r.noPlayerRooms, r.friendPrivateAccess, r.friendRooms, r.welcomeMessage, r.hidePings,
        voice ? FServers->AudioChatServer() : nullptr, r.maxCodec, r.maxCodecQuality);
    if (!created) throw std::runtime_error(Format("No server of relay type %d can be created.", r.relayType));
    if (created->Start()) {
      server = created.get();
      FServers->AddServer(std::move(created));
      const TOrvexServers::TSaveResult saved = FServers->SaveServerConfig(
          *server, r.name, r.host, r.password, r.tcpPort, r.relayPort, r.relayType, r.maxConnections,
          r.noPlayerRooms, r.friendRooms, r.friendPrivateAccess, r.hidePings, r.welcomeMessage, voice,
          r.maxCodec, r.maxCodecQuality, true);
      if (saved.outcome == TOrvexServers::TSaveOutcome::soSaved) {
        number = server->ServerIndex();  // the file's next number when it was written
        code = ADMIN_SERVER_ADDED;
      } else {
        // A server that is not in the file does not run: its start is undone, registration included, so
        // the same add succeeds once the file can be written.
        UndoAdd(server, saved.reason);
        server = nullptr;
        code = saved.outcome == TOrvexServers::TSaveOutcome::soFailed ? ADMIN_UNHANDLED_EXCEPTION
                                                                      : ADMIN_SERVER_SECTION_CHANGED;
        why = "Server was not added: its configuration could not be saved (" + saved.reason + ").";
      }
    } else {
      Log(Format("Server #%d will not be added because one or more of its ports are in use by another running "
                 "process.",
                 number),
          kAdminMinimal);
      created.reset();  // stops what the failed start left and frees it
      code = ADMIN_SERVER_NOT_STARTED;
    }
  }

  WriteReply(reply, code, server != nullptr ? server->ID() : std::string());
  if (code == ADMIN_MAX_CONNECTIONS_EXCEEDED) reply.WriteUInt16(static_cast<uint16_t>(FServers->TotalMaxClients()));
  if (code == ADMIN_AUDIO_CHAT_MAX_EXCEEDED)
    reply.WriteUInt16(static_cast<uint16_t>(FServers->TotalMaxAudioChatClients()));
  if (code == ADMIN_SERVER_ADDED) reply.WriteUInt16(static_cast<uint16_t>(number));
  if (!why.empty()) reply.WriteAnsiString(why.substr(0, kReplyReasonMaxBytes));

  switch (code) {
    case ADMIN_SERVER_NOT_STARTED:
      Log("Server not added as it failed to start.\\nMake sure ports are not in use by another process.",
          kAdminMinimal);
      break;
    case ADMIN_MAX_CONNECTIONS_EXCEEDED:
      Log(Format("Max connections exceeds server maximum (%d).", FServers->TotalMaxClients()), kAdminMinimal);
      break;
    case ADMIN_MAX_CONNECTIONS_TOO_LOW:
      Log("Max connections must be set to at least 2.", kAdminMinimal);
      break;
    case ADMIN_TCP_PORT_IN_USE:
      Log("TCP Port is in use by another server.", kAdminMinimal);
      break;
    case ADMIN_RELAY_PORT_IN_USE:
      Log("Relay port is in use by another server.", kAdminMinimal);
      break;
    case ADMIN_AUDIO_CHAT_MAX_EXCEEDED:
      Log(Format("Max connections exceeds server audio chat maximum (%d).", FServers->TotalMaxAudioChatClients()),
          kAdminMinimal);
      break;
    case ADMIN_SERVER_SECTION_CHANGED:
      Log(why.empty() ? std::string(kSectionChanged) : why, kAdminMinimal);
      break;
    default:
      break;
  }
  return code;
}

void TAdminServer::UndoAdd(TOrvexServer* server, const std::string& why) {
  std::unique_ptr<TOrvexServer> taken = FServers->TakeServer(server);
  if (!taken) return;
  const bool registered = taken->Registered();
  const bool deleted = registered && taken->OrvexDelete();
  if (!taken->Stopped()) taken->Stop();
  taken.reset();
  Log(Format("Server was not added: its configuration could not be saved (%s).  It was stopped%s.",
             why.c_str(),
             !registered ? ""
             : deleted   ? " and its registration deleted"
                         : ", but its registration could not be deleted"),
      kAdminMinimal);
}

void TAdminServer::UpdateLogSettings(const TAdminRequest& request) {
  TFrennLogger& logger = FServers->Logger();
  // The folder stays on one line in the log and in the logger's file name.
  std::string path = TrimText(StripControlChars(request.logPath));
  if (path.empty()) {
    path = FServers->AppPath() + "log/";
    if (!FolderExists(path)) path = "/var/log/";
  }
  path = NormalizePath(path, true);
  if (path != logger.GetFilePath()) {
    Log("New log path: " + path, kAdminMinimal);
    logger.SetFilePath(path);
  }
  const int level = request.logLevel;
  if (level != static_cast<int>(logger.GetLogLevel())) {
    Log(Format("New log level: %d", level), TFrennLoggerLogLevel::llNone);
    logger.SetLogLevel(static_cast<TFrennLoggerLogLevel>(level));
  }
}

}  // namespace orvex
