/*
 * Runs one game server's life and its intake of TCP connections. Start resets the state, builds
 * the client and network lists, joins the connection budget, starts the web worker and then the
 * listener thread. AfterStart waits for the start-up threads to count themselves. The listener
 * binds the port, creates the client thread, then polls the listening socket together with an
 * eventfd that StopThreads writes to. It accepts nonblocking connections into the client list and
 * wakes the client thread. Stop ends the threads before it frees the players and leaves the
 * budget.
 */
#include "host/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/FrennUtils.h"
#include "host/orvexconsts.h"

namespace orvex {

namespace {

// Waits between accepts while the process has no descriptor to spare.
constexpr int kAcceptBackoffMinMs = 20;
// On repeated descriptor shortages the wait doubles from the minimum and is capped here: 20, 40,
// 80, 160, 320, then 500 ms.
constexpr int kAcceptBackoffMaxMs = 500;
// Wait for the client thread to make room for a connection.
constexpr int kAcceptFullWaitMs = 5;

}  // namespace

// ---- TOrvexServer ---------------------------------------------------------------

TOrvexServer::TOrvexServer(const TOrvexServerSettings& settings, TOrvexServerHostLink link)
    : FSettings(settings), FLink(std::move(link)) {
  // A link without a clock gets the steady clock, so Now() can always call it.
  if (!FLink.clock) FLink.clock = SteadyClockMs;
  // Out-of-range settings are pulled into range, e.g. a maxCodec of 5 becomes 2 and -1 becomes 0.
  FSettings.maxCodec = std::clamp(FSettings.maxCodec, 0, 2);
  FSettings.maxCodecQuality = std::clamp(FSettings.maxCodecQuality, 0, 10);
  // The eventfd is nonblocking so Start's drain loop ends once the counter is empty; if creation
  // fails it stays -1, the wake writes are skipped and poll ignores the negative descriptor.
  FListenerWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TOrvexServer::~TOrvexServer() {
  if (FListenerWakeFd >= 0) ::close(FListenerWakeFd);
}

void TOrvexServer::Update(const TOrvexServerSettings& s, TTS3VirtualServer* acServer) {
  TOrvexServerSettings next = s;
  std::lock_guard lock(FCS);
  FLink.audioChatServer = acServer;
  // Identity fields survive an update: index, ID, site and version are copied from the current
  // settings over the incoming ones.
  next.serverIndex = FSettings.serverIndex;
  next.id = FSettings.id;
  next.site = FSettings.site;
  next.version = FSettings.version;
  FSettings = std::move(next);
}

int TOrvexServer::ServerIndex() {
  std::lock_guard lock(FCS);
  return FSettings.serverIndex;
}

void TOrvexServer::SetServerIndex(int value) {
  std::lock_guard lock(FCS);
  FSettings.serverIndex = value;
}

int TOrvexServer::PreLoginBound() const {
  // Without a shared budget, each server keeps the fixed per-server pre-login bound.
  return FLink.connectionBudget ? FLink.connectionBudget->PreLoginBound() : kPreLoginMaxPerServer;
}

int TOrvexServer::ConnectionCount() { return clients ? clients->OrvexClientCount() : 0; }

int TOrvexServer::LoginCount() { return clients ? clients->LoginCount() : 0; }

int TOrvexServer::NetworkCount() { return networks ? networks->Count() : 0; }

int TOrvexServer::GetNetworkConnectionCount(const std::string& networkId) {
  if (!networks) return 0;
  // The network list lock is held across the lookup and the count, so the network cannot be
  // removed while it is read.
  std::lock_guard lock(networks->Mutex());
  TOrvexNetwork* n = networks->GetNetworkById(networkId);
  return n ? n->GetClientCount() : 0;
}

void TOrvexServer::Log(const std::string& msg, const std::string& component, const TOrvexServerClient* client,
                       int level) {
  const int index = ServerIndex();
  // Index 3 gives "Server 3: "; 0 or a negative index gives "Server: ".
  std::string line = index > 0 ? "Server " + std::to_string(index) + ": " : std::string("Server: ");
  line += component;
  line += ": ";
  if (client != nullptr && !client->DisplayName.empty())
    line += "User=[" + SanitizeForLog(client->DisplayName) + "], ";
  line += msg;
  // Both sinks get the same line: the test hook first, then the host logger.
  if (OnLog) OnLog(line, level);
  if (FLink.log) FLink.log(line, level);
}

bool TOrvexServer::LogAllowed(TFrennRateLimit& limit, const std::string& component) {
  std::uint64_t suppressed = 0;
  // Allow also reports how many lines it held back since the last allowed one.
  if (!limit.Allow(Now(), suppressed)) return false;
  // The count of held-back lines is logged before the line that is now allowed.
  if (suppressed > 0) LogSuppressed(suppressed, component);
  return true;
}

void TOrvexServer::LogSuppressed(std::uint64_t count, const std::string& component) {
  Log(Format("%llu similar lines were suppressed.", static_cast<unsigned long long>(count)), component,
      nullptr, 1);
}

bool TOrvexServer::Start() {
  // The server counts as stopped until AfterStart sees both threads up.
  FStopped = true;
  FThreadCount = 0;
  FStartErrorCount = 0;
  FRegistered = false;
  FAlreadyRegistered = false;
  FTerminate = false;
  if (FListenerWakeFd >= 0) {
    std::uint64_t drain;
    // A wake left by the previous StopThreads is drained. Otherwise the new listener's poll would
    // return at once on every pass and spin.
    while (::read(FListenerWakeFd, &drain, sizeof drain) > 0) {
    }
  }
  networks = std::make_unique<TOrvexNetworkList>();
  // The start event exists only for relay type 1; the listener sets it after its bind attempt.
  if (FSettings.relayType == 1) listenerStarting = std::make_unique<TEvent>();
  clients = std::make_unique<TClients>();
  // The budget is joined before any connection is accepted, so PreLoginBound reflects this
  // server's share.
  if (FLink.connectionBudget) FLink.connectionBudget->Join(this, MaxConnections());
  {
    std::lock_guard counting(FWebCountsCS);
    // Count reads are opened before the web worker starts; StopThreads closes them again.
    FWebCountsOpen = true;
  }
  FWebWorker.Start();
  Log("Logins are being accepted.", kListener, nullptr, 1);
  WebStart();
  // The listener starts last because it adds to clients, which must already exist.
  FListenerThread = std::thread([this] { ListenerThreadExecute(); });
  FReloadConfig = false;
  return true;
}

bool TOrvexServer::AfterStart() {
  // This polls every 1 ms until the thread count passes 1 or a start error is counted.
  while (FThreadCount.load() <= 1 && FStartErrorCount.load() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Success needs exactly two counted threads and no error.
  if (FStartErrorCount.load() != 0 || FThreadCount.load() != 2) return false;
  FStopped = false;
  Log(FLink.audioChatServer ? "Using audio chat server." : "NOT using audio chat server.", kListener, nullptr,
      1);
  WebAfterStart();
  return true;
}

void TOrvexServer::WakeClientThread() {
  std::lock_guard lock(FThreadsCS);
  if (tcpClientThread) tcpClientThread->Wake();
}

void TOrvexServer::StopThreads() {
  {
    // The web worker reads the players and the networks for its count updates until now (a read in
    // progress ends first); the stop frees them after this.
    std::lock_guard counting(FWebCountsCS);
    // Count reads are closed first, so the web worker no longer touches the players and networks
    // that Stop frees later.
    FWebCountsOpen = false;
  }
  FTerminate = true;
  if (FListenerWakeFd >= 0) {
    const std::uint64_t one = 1;
    // Writing 1 makes the eventfd readable, which ends the listener's poll or backoff wait
    // immediately instead of after up to a second.
    [[maybe_unused]] ssize_t r = ::write(FListenerWakeFd, &one, sizeof one);
  }
  if (FListenerThread.joinable()) FListenerThread.join();
  // The listener thread made the client thread; it has ended, so nobody else touches it now.
  if (tcpClientThread) {
    tcpClientThread->Stop();
    tcpClientThread.reset();
  }
  // The exchange to -1 makes ListenerActive false and ensures the socket is closed only once.
  const int fd = FListenerFd.exchange(-1);
  FListening = false;
  if (fd >= 0) ::close(fd);
}

void TOrvexServer::Stop() {
  // After a failed start, the stop logs nothing.
  const bool quiet = FStartErrorCount.load() != 0;
  if (!quiet) Log("Stopping server...", kListener, nullptr, 1);
  StopThreads();
  if (clients) {
    if (!quiet) Log("Disconnecting clients...", kListener, nullptr, 1);
    // Players are freed only here, after both threads have ended.
    clients.reset();
    if (!quiet) Log("Clients disconnected.", kListener, nullptr, 1);
  }
  WebStop();
  if (FLink.connectionBudget) FLink.connectionBudget->Leave(this);
  FStopped = true;
}

void TOrvexServer::ListenerThreadExecute() {
  // The thread works from one copy, so a concurrent Update cannot change the port mid-bind.
  const TOrvexServerSettings settings = Settings();
  // Open the listener: bind and listen on LocalAddress:TCPPort.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool listening = false;
  if (fd >= 0) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(settings.tcpPort);
    // An empty address listens on every interface.
    if (settings.localAddress.empty()) {
      sa.sin_addr.s_addr = htonl(INADDR_ANY);
      listening = true;
    } else {
      // A numeric address is tried first; otherwise the name is resolved and its first IPv4 result
      // is used.
      listening = ::inet_pton(AF_INET, settings.localAddress.c_str(), &sa.sin_addr) == 1;
      if (!listening) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* res = nullptr;
        if (::getaddrinfo(settings.localAddress.c_str(), nullptr, &hints, &res) == 0 && res != nullptr) {
          sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
          listening = true;
        }
        if (res) ::freeaddrinfo(res);
      }
    }
    listening =
        listening && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 128) == 0;
  }
  if (listening) {
    FListenerFd = fd;
    FListening = true;
    Log(Format("Server started on TCP port: %d, Max Connections: %d...", settings.tcpPort,
               settings.maxConnections),
        kListener, nullptr, 1);
  } else {
    if (fd >= 0) ::close(fd);
    Log(Format("Failed to start server on TCP port: %d", settings.tcpPort), kListener, nullptr, 1);
    // The counted error makes AfterStart return false and keeps Stop quiet.
    FStartErrorCount.fetch_add(1);
  }
  if (listenerStarting) listenerStarting->Set();
  // The thread counts itself whether or not the bind succeeded, so AfterStart's wait always ends.
  FThreadCount.fetch_add(1);
  if (!listening) return;

  try {
    {
      std::lock_guard lock(FThreadsCS);
      // The client thread is created under FThreadsCS, the lock WakeClientThread takes.
      tcpClientThread = std::make_unique<TTcpClientThread>(this);
      tcpClientThread->Start();
    }
    Log("Waiting for connections...", kListener, nullptr, 1);
    int backoffMs = kAcceptBackoffMinMs;
    // The loop ends on a stop or once the listening descriptor has been taken away.
    while (!FTerminate.load() && ListenerActive()) {
      pollfd pfd[2] = {{FListenerFd.load(), POLLIN, 0}, {FListenerWakeFd, POLLIN, 0}};
      // The one-second timeout only makes the loop recheck FTerminate.
      const int n = ::poll(pfd, 2, 1000);
      if (n <= 0 || FTerminate.load()) continue;
      // A wake from the eventfd alone, or an error on the socket, loops back without accepting.
      if (!(pfd[0].revents & POLLIN) || (pfd[0].revents & (POLLERR | POLLNVAL))) continue;
      // Within its share of descriptors the server always has one for a new connection: above its
      // players and connections before login it only waits for the client thread to close the ones that
      // make room.
      if (clients->Count() >= MaxConnections() + PreLoginBound() + kAcceptSlack) {
        WakeClientThread();
        pollfd wake{FListenerWakeFd, POLLIN, 0};
        ::poll(&wake, 1, kAcceptFullWaitMs);
        continue;
      }
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int cfd = ::accept4(FListenerFd.load(), reinterpret_cast<sockaddr*>(&peer), &len,
                                SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (cfd < 0) {
        const int err = errno;
        // Other accept errors are retried at once without a wait.
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // No descriptor for the connection: it stays queued and the listener stays readable, so the
          // thread waits before it tries again (a stop still wakes it at once).
          if (LogAllowed(FAcceptLogLimit, kListener))
            Log(Format("[ERROR] Cannot accept a connection: [%s]", std::strerror(err)), kListener, nullptr,
                1);
          pollfd wake{FListenerWakeFd, POLLIN, 0};
          ::poll(&wake, 1, backoffMs);
          backoffMs = std::min(backoffMs * 2, kAcceptBackoffMaxMs);
        }
        continue;
      }
      // A successful accept resets the backoff.
      backoffMs = kAcceptBackoffMinMs;
      auto client = std::make_unique<TOrvexServerClient>();
      client->id = NewClientId();
      client->tcpClient = std::make_unique<TCustomIpClient>();
      client->tcpClient->Adopt(cfd, peer);
      // A client that vanishes without a FIN is found by the transport, not by its silence.
      client->tcpClient->SetKeepAlive(kPlayerKeepAliveIdleS, kPlayerKeepAliveIntervalS,
                                      kPlayerKeepAliveProbes, kPlayerUserTimeoutMs);
      // The connect time and the last-ping time start equal.
      client->dtConnectedMs = client->lastPingMs = Now();
      client->peerAddrNet = peer.sin_addr.s_addr;
      client->peerPort = ntohs(peer.sin_port);
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      client->peerHostText = text;
      client->peerPortText = std::to_string(client->peerPort);
      // Any peer can trigger this line, so it goes through the stranger limit.
      if (LogAllowed(FStrangerLogLimit, kListener))
        Log(Format("Connect from %s:%s", client->peerHostText.c_str(), client->peerPortText.c_str()),
            kListener, nullptr, 3);
      // Ownership moves to the client list, and the client is in the list before the accept is
      // counted.
      clients->Add(std::move(client));
      FAccepted.fetch_add(1, std::memory_order_release);
      WakeClientThread();
    }
  } catch (const std::exception& e) {
    Log(Format("[ERROR] Unhandled exception in Server.TcpListenerThread.Execute(): [%s]", e.what()),
        kListener, nullptr, 3);
  } catch (...) {
    Log("[ERROR] Unhandled exception in Server.TcpListenerThread.Execute(): [unknown]", kListener, nullptr,
        3);
  }
  Log("Server stopped.", kListener, nullptr, 1);
}

void TOrvexServer::SendAudioChatInfo(TOrvexServerClient* c, std::uint64_t channelId,
                                     std::uint16_t voicePort) {
  // Nothing is sent to a player whose voice options are not enabled.
  if (!c->audioChatOptions.enabled) return;
  TFrennSocketBuffer message(c->tcpClient.get(), kFrameSizeFieldPos, kPlayerBufferSize);
  BeginMessage(message, kMsgAudioChatInfo, c->id);
  message.WriteUInt64(channelId);
  message.WriteUInt16(voicePort);
  SendWholeMessage(message, c->tcpClient.get());
}

}  // namespace orvex
