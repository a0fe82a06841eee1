#include "host/ipxrelayserver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/FrennUtils.h"
#include "host/ts3virtualserver.h"

namespace orvex {

namespace {

constexpr const char* kRelay = "IPXRelay";

std::string DottedAddress(const in_addr& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// The IPv4 address of a local address text: empty gives 0.0.0.0, a dotted
// address itself, anything else is resolved. False when it does not resolve.
bool ResolveLocalAddress(const std::string& text, in_addr& out) {
  if (text.empty()) {
    out.s_addr = htonl(INADDR_ANY);
    return true;
  }
  if (::inet_pton(AF_INET, text.c_str(), &out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  bool ok = false;
  if (::getaddrinfo(text.c_str(), nullptr, &hints, &res) == 0 && res != nullptr) {
    out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    ok = true;
  }
  if (res) ::freeaddrinfo(res);
  return ok;
}

// The receive buffer of the relay socket. Rooms tick in step, so datagrams
// arrive in bursts; a deep queue carries a burst over a moment when the relay
// thread is not scheduled instead of dropping it. The kernel caps the request
// at net.core.rmem_max (raise that sysctl to get the full size).
constexpr int kRelayRecvBufferBytes = 4 << 20;
// How long one wait for datagrams lasts before the stop flag is looked at
// again; Stop wakes the wait at once by shutting the socket for reading.
constexpr int kRelayWaitMs = 1000;

// The node lock the relay thread holds while it forwards a batch: an in-process
// game server's reply sent from inside ProcessPacket must not take it again.
thread_local const std::mutex* tHeldNodeLock = nullptr;

inline void SendDatagram(int fd, const std::uint8_t* data, std::size_t len, const sockaddr_in& to) {
  ::sendto(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace

// ---- TIPXNetwork -----------------------------------------------------------------

TIPXNetwork::TIPXNetwork(TIPXRelayServer* srvObj, std::string id, std::int32_t gameServerId,
                         std::int16_t maxNodes)
    : TOrvexNetwork(std::move(id)), FSrvObj(srvObj), FSendQueue(TIPXRelayServer::kSendBatch) {
  FGameServer = CreateIPXGameServer(gameServerId, *this, maxNodes);
}

TIPXNetwork::~TIPXNetwork() { FGameServer.reset(); }

bool TIPXNetwork::IsActive() { return FSrvObj->IsActive(); }

void TIPXNetwork::SendIPXPacket(const std::uint8_t* data, std::size_t len) {
  FSrvObj->sendIPXPacket(data, len, this);
}

void TIPXNetwork::GameServerLog(const std::string& text) { FSrvObj->Log(text, kRelay, nullptr, 1); }

int TIPXNetwork::GetClientCount() {
  std::lock_guard lock(FCS);
  return static_cast<int>(FConnections.size());
}

void TIPXNetwork::RemoveClient(TOrvexServerClient* client) {
  std::lock_guard lock(FCS);
  const auto it = std::find(FConnections.begin(), FConnections.end(), client);
  if (it == FConnections.end()) return;
  FConnections.erase(it);
  // The game server carries on without the player's node.
  if (FGameServer) FGameServer->MemberLeft(client->addr);
}

void TIPXNetwork::AddClient(TOrvexServerClient* client) {
  std::lock_guard lock(FCS);
  if (std::find(FConnections.begin(), FConnections.end(), client) == FConnections.end())
    FConnections.push_back(client);
  TOrvexNetwork::AddClient(client);
}

template <typename Receiver>
void TIPXNetwork::ForEachReceiver(const std::uint8_t* data, Receiver&& receiver) {
  const std::uint8_t* dest = data + ipxoff::kDestNode;
  const std::uint8_t* src = data + ipxoff::kSrcNode;
  const bool broadcast = dest[0] == 0xFF && dest[1] == 0xFF && dest[2] == 0xFF && dest[3] == 0xFF;
  for (std::size_t i = FConnections.size(); i-- > 0;) {
    const TOrvexServerClient* m = FConnections[i];
    if (!broadcast) {
      if (std::memcmp(m->addr.bytes, dest, 6) == 0) {
        receiver(*m);
        return;
      }
    } else if (std::memcmp(m->addr.bytes, src, 6) != 0) {
      receiver(*m);
    }
  }
}

void TIPXNetwork::Deliver(int udpFd, const std::uint8_t* data, std::size_t len) {
  std::lock_guard lock(FCS);
  ForEachReceiver(data, [&](const TOrvexServerClient& m) { FSendQueue.Add(udpFd, data, len, m.sockAddr); });
  FSendQueue.Flush(udpFd);
}

void TIPXNetwork::QueueDeliveries(int udpFd, const std::uint8_t* data, std::size_t len,
                                  TIPXSendQueue& queue) {
  ForEachReceiver(data, [&](const TOrvexServerClient& m) { queue.Add(udpFd, data, len, m.sockAddr); });
}

// ---- TIPXRelayServer ---------------------------------------------------------------

TIPXRelayServer::TIPXRelayServer(const TOrvexServerSettings& settings, TOrvexServerHostLink link)
    : TOrvexServer(settings, std::move(link)) {
  for (unsigned i = 0; i < kRecvBatch; ++i) {
    TRecvSlot& slot = FRecvSlots[i];
    slot.iov = iovec{slot.data, sizeof slot.data};
    msghdr& h = FRecvMsgs[i].msg_hdr;
    h.msg_name = &slot.from;
    h.msg_iov = &slot.iov;
    h.msg_iovlen = 1;
  }
}

TIPXRelayServer::~TIPXRelayServer() { Stop(); }

bool TIPXRelayServer::IsActive() { return ListenerActive() && FRelayOpen.load(); }

void TIPXRelayServer::sendIPXPacket(const std::uint8_t* data, std::size_t len, TIPXNetwork* network) {
  const int fd = FUDPServer.load();
  if (fd < 0 || network == nullptr) return;
  // The members' nodes and endpoints change under the node lock (a player may
  // register again at any time), so the walk holds it: the relay thread
  // already does, a game thread takes it here.
  std::mutex& nodeLock = clients->NodeMutex();
  if (tHeldNodeLock == &nodeLock) {
    network->Deliver(fd, data, len);
    return;
  }
  std::lock_guard nodes(nodeLock);
  network->Deliver(fd, data, len);
}

bool TIPXRelayServer::Start() {
  TOrvexServer::Start();
  serverAddr = {};
  serverAddr.sin_family = AF_INET;
  serverAddr.sin_port = htons(FSettings.relayPort);
  ResolveLocalAddress(FSettings.localAddress, serverAddr.sin_addr);
  FUDPServerIP = IpxNodeFromSockAddr(serverAddr.sin_addr.s_addr, serverAddr.sin_port);
  FRelayTerminate = false;
  FRelayServerThread = std::thread([this] { RelayThreadExecute(); });
  return AfterStart();
}

void TIPXRelayServer::StopRelayThread() {
  FRelayTerminate = true;
  // Shutting the socket for reading wakes a relay thread waiting in recvmmsg
  // (it returns at once from then on); the descriptor stays open until the
  // thread has been joined. The flag and the descriptor are both sequentially
  // consistent atomics, so either this sees the descriptor or the thread sees
  // the flag before it waits.
  const int relayFd = FUDPServer.load();
  if (relayFd >= 0) ::shutdown(relayFd, SHUT_RD);
  if (FRelayServerThread.joinable()) FRelayServerThread.join();
  // From here on IsActive answers false; in-process game servers still send
  // through the socket until they have ended with their networks.
  FRelayOpen = false;
}

void TIPXRelayServer::CloseRelaySocket() {
  const int fd = FUDPServer.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void TIPXRelayServer::Stop() {
  const bool quiet = FStartErrorCount.load() != 0;
  if (FStopped.load() && !quiet && !FRelayServerThread.joinable()) return;
  if (!quiet) Log("Stopping server...", kRelay, nullptr, 1);
  StopRelayThread();
  StopThreads();
  if (networks) {
    if (!quiet) Log("Stopping all networks...", kRelay, nullptr, 1);
    networks.reset();
    if (!quiet) Log("Networks stopped.", kRelay, nullptr, 1);
  }
  CloseRelaySocket();
  TOrvexServer::Stop();
}

void TIPXRelayServer::RelayThreadExecute() {
  bool startError = false;
  try {
    Log("Starting server...", kRelay, nullptr, 1);
    while (listenerStarting && !listenerStarting->WaitFor(1000) && !FRelayTerminate.load()) {
    }
    if (ListenerActive()) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd >= 0) {
        const int rcvBuf = kRelayRecvBufferBytes;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
        const timeval wait{kRelayWaitMs / 1000, (kRelayWaitMs % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      }
      if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&serverAddr), sizeof serverAddr) == 0) {
        FUDPServer = fd;
        FRelayOpen = true;
        Log(Format("Server started on UDP port: %d", RelayPort()), kRelay, nullptr, 1);
      } else {
        // A relay port that cannot be bound fails the start like a TCP port in use.
        if (fd >= 0) ::close(fd);
        Log(Format("Failed to start server on UDP port: %d", RelayPort()), kRelay, nullptr, 1);
        FStartErrorCount.fetch_add(1);
      }
    } else {
      Log(Format("Not starting server on UDP port: %d because its listener server failed to start.",
                 RelayPort()),
          kRelay, nullptr, 1);
    }
    startError = FStartErrorCount.load() != 0;
    FThreadCount.fetch_add(1);

    // One blocking recvmmsg per pass: it waits for the first datagram and
    // takes what else is queued (up to a batch) without waiting again, so a
    // busy relay makes one call per batch and an idle one sleeps in the kernel.
    const int fd = FUDPServer.load();
    while (fd >= 0 && !FRelayTerminate.load()) {
      for (unsigned i = 0; i < kRecvBatch; ++i) {
        FRecvMsgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        FRecvMsgs[i].msg_hdr.msg_flags = 0;
      }
      // MSG_TRUNC: a datagram longer than its buffer reports its full length.
      const int n = ::recvmmsg(fd, FRecvMsgs, kRecvBatch, MSG_WAITFORONE | MSG_TRUNC, nullptr);
      if (n <= 0) continue;  // the wait timed out, a signal, or the socket was shut
      ForwardBatch(fd, n);
    }
  } catch (...) {
    // An unexpected failure ends the relay thread without a line; the TCP side goes on.
    return;
  }
  if (!startError) Log("Server stopped.", kRelay, nullptr, 1);
}

void TIPXRelayServer::ForwardBatch(int fd, int count) {
  // The datagrams are judged in the order they came, under one hold of the
  // node lock; their deliveries queue up in that order and leave together.
  std::unique_lock nodes(clients->NodeMutex());
  FBatchMs = Now();
  tHeldNodeLock = nodes.mutex();
  for (int i = 0; i < count && !FRelayTerminate.load(std::memory_order_relaxed); ++i) {
    if (FRecvMsgs[i].msg_hdr.msg_namelen != sizeof(sockaddr_in)) continue;
    const std::uint8_t* data = FRecvSlots[i].data;
    const std::size_t len = FRecvMsgs[i].msg_len;
    // With MSG_TRUNC a datagram longer than the buffer reports its full
    // length, so it is dropped here instead of being relayed cut short.
    if (len > kIpxMaxDatagram) continue;
    switch (IpxClassify(data, len)) {
      case TIPXDatagramKind::dkDrop:
        break;
      case TIPXDatagramKind::dkRelay:
        RelayPacket(fd, data, len, FRecvSlots[i].from);
        break;
      case TIPXDatagramKind::dkRegistration:
        // An address whose registrations were refused too often is ignored
        // for a while; its registered players keep relaying.
        if (!RegistrationHeard(data, FRecvSlots[i].from)) break;
        // So is a login that spent its budget of refused registrations; its
        // first drop of a flood is said once, outside the node lock.
        if (bool report = false; LoginIgnored(data, FRecvSlots[i].from, report)) {
          if (report) {
            tHeldNodeLock = nullptr;
            nodes.unlock();
            LogLoginIgnored(FRecvSlots[i].from);
            nodes.lock();
            tHeldNodeLock = nodes.mutex();
          }
          break;
        }
        // The client list lock comes before the node lock. What the batch
        // queued so far leaves first, so the reply keeps its place.
        tHeldNodeLock = nullptr;
        nodes.unlock();
        FSendQueue.Flush(fd);
        HandleRegistration(data, FRecvSlots[i].from);
        nodes.lock();
        tHeldNodeLock = nodes.mutex();
        break;
    }
  }
  tHeldNodeLock = nullptr;
  nodes.unlock();
  FSendQueue.Flush(fd);
}

bool TIPXRelayServer::RegistrationHeard(const std::uint8_t* data, const sockaddr_in& from) {
  std::int64_t blockedSinceMs = 0;
  const std::uint32_t logins = clients->Logins();
  switch (FRegistrationThrottle.Judge(from.sin_addr.s_addr, FBatchMs, logins, blockedSinceMs)) {
    case TRegistrationThrottle::TBlockVerdict::bvOpen:
      return true;
    case TRegistrationThrottle::TBlockVerdict::bvIgnore:
      return false;
    case TRegistrationThrottle::TBlockVerdict::bvNewLoginOnly:
      break;
  }
  return !FRegistrationThrottle.SameGuess(from.sin_addr.s_addr,
                                          TIPXNode::FromBytes(data + ipxoff::kDestNode).Key(), logins);
}

bool TIPXRelayServer::LoginIgnored(const std::uint8_t* data, const sockaddr_in& from, bool& report) {
  // Only a registration from the login's own address spends its budget.
  std::uint32_t addr;
  std::memcpy(&addr, data + ipxoff::kDestNode, 4);
  if (addr != from.sin_addr.s_addr) return false;
  TOrvexServerClient* c = FindClientByAddress(data + ipxoff::kDestNode);  // the node lock is held
  return c != nullptr && c->registrations.Ignored(FBatchMs, report);
}

void TIPXRelayServer::HandleRegistration(const std::uint8_t* data, const sockaddr_in& from) {
  std::string networkId;
  std::int32_t userId = 0;
  std::lock_guard lock(clients->Mutex());
  TOrvexServerClient* c = FindClientByAddress(data + ipxoff::kDestNode);
  std::int64_t blockedSinceMs = 0;
  const std::uint32_t logins = clients->Logins();  // read before the walk below
  if (FRegistrationThrottle.Judge(from.sin_addr.s_addr, FBatchMs, logins, blockedSinceMs) !=
      TRegistrationThrottle::TBlockVerdict::bvOpen) {
    // A blocked address: only the first registration of a player that logged
    // in after the block began is handled; the rest go without a line. While
    // such a player waits, one naming no player logged in from the address is
    // a guess at its TCP port, and enough of them close the block to new
    // players too.
    const std::uint32_t addr = from.sin_addr.s_addr;
    const auto newLogin = [&](const TOrvexServerClient* p) {
      return p != nullptr && p->authenticated && p->relayPort == 0 && p->peerAddrNet == addr &&
             p->loginMs > blockedSinceMs;
    };
    if (!newLogin(c)) {
      bool waiting = false;
      for (int i = 0, n = clients->Count(); i < n && !waiting; ++i) waiting = newLogin(clients->At(i));
      const bool guess = c == nullptr || !c->authenticated || c->peerAddrNet != addr;
      if (!waiting)
        FRegistrationThrottle.NoNewLogins(addr, logins);
      else if (guess &&
               FRegistrationThrottle.GuessWhileWaiting(
                   addr, FBatchMs, TIPXNode::FromBytes(data + ipxoff::kDestNode).Key(), logins) &&
               LogAllowed(FThrottleLogLimit, kRelay))
        Log(Format("Too many registrations from %s while a player waits: its registrations are ignored until "
                   "its block ends.",
                   DottedAddress(from.sin_addr).c_str()),
            kRelay, nullptr, 1);
      return;
    }
  }
  if (Register(c, data, from, networkId, userId)) QueueConnectionCount(false, networkId, userId);
}

TOrvexServerClient* TIPXRelayServer::FindClientByAddress(const std::uint8_t* destNode) {
  std::uint32_t addr;
  std::memcpy(&addr, destNode, 4);
  const auto port = static_cast<std::uint16_t>(destNode[4] | (destNode[5] << 8));
  return clients->FindByPeer(addr, port);
}

bool TIPXRelayServer::Register(TOrvexServerClient* c, const std::uint8_t* data, const sockaddr_in& from,
                               std::string& networkId, std::int32_t& userId) {
  // Only a logged-in player may bind an endpoint, and only from its own address.
  if (c == nullptr || !c->authenticated || c->peerAddrNet != from.sin_addr.s_addr) {
    RefuseRegistration(from, nullptr);
    return false;
  }
  // From here on the registration names a logged-in player's TCP port from
  // its own address: a refusal is no guess and does not count toward blocking
  // the address (a player retrying must not shut out the others behind it);
  // it costs that login instead.
  // Anyone behind the player's address can name its TCP port, so a registered
  // endpoint that is still heard from is not moved to another one.
  const bool sameEndpoint = c->relayPort != 0 && c->sockAddr.sin_addr.s_addr == from.sin_addr.s_addr &&
                            c->sockAddr.sin_port == from.sin_port;
  if (c->relayPort != 0 && !sameEndpoint && FBatchMs - c->relayHeardMs < kEndpointSilenceMs) {
    RefuseRegistration(from, c);
    return false;
  }
  const TIPXClientKind kind = IpxClientKindFromNetwork(IpxReadBE32(data + ipxoff::kSrcNetwork));
  TIPXNode node = c->addr;  // an unknown kind keeps the node it had
  bool endpointNode = c->endpointNode;
  switch (kind) {
    case TIPXClientKind::ckDOSBox:
      node = IpxNodeFromSockAddr(from.sin_addr.s_addr, from.sin_port);
      endpointNode = true;
      break;
    case TIPXClientKind::ckNativeDOS:
    case TIPXClientKind::ckNativeWin9x:
      node = TIPXNode::FromBytes(data + ipxoff::kSrcNode);
      endpointNode = false;
      break;
    case TIPXClientKind::ckUnknown:
      break;
  }
  // A node belongs to one player (the all-zero node to nobody: it is never
  // held). The endpoint a DOSBox driver registers from is the player's own,
  // so it takes its node from a player that only named it, and from a DOSBox
  // player silent for kEndpointSilenceMs (a NAT gave its port to someone
  // else). A node a driver names never takes one that another player holds,
  // but from a holder silent that long whose user comes back: the first
  // registration of a new login from the holder's address with the holder's
  // UserID (its connection died, and it logged in again, in another room).
  // A UserID of 0 or less is no account and matches nobody; anyone else on
  // the address gains nothing from a player's silence.
  TOrvexServerClient* holder = clients->FindByNode(node);
  if (holder != nullptr && holder != c) {
    const bool silent = FBatchMs - holder->relayHeardMs >= kEndpointSilenceMs;
    if (endpointNode && (!holder->endpointNode || (silent && c->relayPort == 0))) {
      TakeNode(holder, "Node taken by a DOSBox client registering from it.");
    } else if (!endpointNode && silent && c->relayPort == 0 && c->UserID > 0 && c->UserID == holder->UserID &&
               holder->peerAddrNet == from.sin_addr.s_addr) {
      TakeNode(holder, "Node taken by a new login of its user after it was silent for 30 s.");
    } else {
      RefuseRegistration(from, c);
      return false;
    }
  }
  // The same endpoint registering again changes nothing the web service
  // counts; it is answered again, from the login's budget.
  const bool repeated = sameEndpoint && c->networkPtr != nullptr;
  bool report = false;
  if (repeated && c->registrations.Spend(FBatchMs, report)) {
    if (report) LogLoginIgnored(from);
    return false;
  }
  const std::string sender = DottedAddress(from.sin_addr);
  const int senderPort = ntohs(from.sin_port);
  Log(Format("Connect from %s:%d", sender.c_str(), senderPort), kRelay, nullptr, 3);
  c->leaveReported = false;  // it joins its network (again) below
  {
    std::lock_guard nodes(clients->NodeMutex());
    c->relayPort = static_cast<std::uint16_t>(senderPort);
    clients->IndexNode(c, node);  // free now: checked above under the client list lock
    c->endpointNode = endpointNode;
    c->sockAddr = from;
    c->relayHeardMs = FBatchMs;
  }
  if (kind != TIPXClientKind::ckUnknown)
    Log(IpxClientKindText(kind), kRelay, c, 1);
  else if (node == TIPXNode() && LogAllowed(FUnknownKindLogLimit, kRelay))
    Log(Format("Driver of unknown kind (source network %u): the player has no node, so nothing it sends is "
               "relayed.",
               static_cast<unsigned>(IpxReadBE32(data + ipxoff::kSrcNetwork))),
        kRelay, c, 1);
  c->hostAddr = sender;
  Log(Format("Connection synchronized. TCP(%s)->UDP(%d) for %s.", c->peerPortText.c_str(), c->relayPort,
             c->hostAddr.c_str()),
      kRelay, c, 1);
  JoinNetwork(c);
  std::uint8_t reply[kIpxHeaderSize];
  IpxBuildRegistrationReply(c->addr, FUDPServerIP, reply);
  SendDatagram(FUDPServer.load(), reply, sizeof reply, from);
  TTS3VirtualServer* voice = AudioChatServer();
  if (voice != nullptr && c->audioChatOptions.enabled && c->networkPtr != nullptr)
    SendAudioChatInfo(c, c->networkPtr->channelId, static_cast<std::uint16_t>(voice->ServerPort()));
  networkId = c->networkId;
  userId = c->UserID;
  return !repeated;
}

void TIPXRelayServer::TakeNode(TOrvexServerClient* holder, const char* line) {
  Log(line, kRelay, holder, 1);
  // The player leaves its network like a disconnect, but stays logged in
  // with its endpoint: its next registration names another node. Its leave
  // is reported now, so its TCP disconnect reports none unless it joins again.
  const std::string networkId = holder->networkId;
  const bool hadNetwork = holder->networkPtr != nullptr;
  RemoveGameClient(holder);
  {
    std::lock_guard nodes(clients->NodeMutex());
    clients->DropNode(holder);
    holder->endpointNode = false;
  }
  if (hadNetwork) {
    holder->leaveReported = true;
    QueueLeave(networkId, holder->UserID, true);
  }
}

void TIPXRelayServer::LogLoginIgnored(const sockaddr_in& from) {
  if (LogAllowed(FThrottleLogLimit, kRelay))
    Log(Format("A login from %s had too many registrations refused: those beyond its budget (%d, then one "
               "per %.1f s) are dropped.",
               DottedAddress(from.sin_addr).c_str(), TLoginRegistrations::kBurst,
               static_cast<double>(TLoginRegistrations::kRefillMs) / 1000.0),
        kRelay, nullptr, 1);
}

void TIPXRelayServer::RefuseRegistration(const sockaddr_in& from, TOrvexServerClient* login) {
  // Anyone can send a refused registration, so its lines are rate-limited.
  const std::string sender = DottedAddress(from.sin_addr);
  const int senderPort = ntohs(from.sin_port);
  if (LogAllowed(FRegistrationLogLimit, kRelay)) {
    Log(Format("Connect from %s:%d", sender.c_str(), senderPort), kRelay, nullptr, 3);
    Log(Format("Unable to synchronize connection for %s:%d", sender.c_str(), senderPort), kRelay, nullptr, 1);
  }
  // A refusal for a logged-in player from its own address costs that login;
  // any other is a guess, and costs the sender's address.
  if (login != nullptr) {
    bool report = false;
    if (login->registrations.Spend(FBatchMs, report) && report) LogLoginIgnored(from);
    return;
  }
  if (FRegistrationThrottle.Refused(from.sin_addr.s_addr, FBatchMs) && LogAllowed(FThrottleLogLimit, kRelay))
    Log(Format("Too many refused registrations from %s: its registrations are ignored for %d s.",
               sender.c_str(), static_cast<int>(TRegistrationThrottle::kBlockMs / 1000)),
        kRelay, nullptr, 1);
}

void TIPXRelayServer::JoinNetwork(TOrvexServerClient* c) {
  if (c->networkPtr != nullptr) return;
  std::lock_guard lock(networks->Mutex());
  TOrvexNetwork* net = networks->GetNetworkById(c->networkId);
  if (net != nullptr) {
    Log(Format("Network found.  Using network #%d.", net->idx), kRelay, c, 1);
    {
      std::lock_guard nodes(clients->NodeMutex());
      net->AddClient(c);
    }
    if (AudioChatServer() != nullptr && c->audioChatOptions.enabled)
      Log(Format("Using audio chat channel #%llu.", static_cast<unsigned long long>(net->channelId)), kRelay,
          c, 1);
    return;
  }
  Log(Format("Network not found.  Creating new network #%d.", networks->Count()), kRelay, c, 1);
  auto created = std::make_unique<TIPXNetwork>(this, c->networkId, c->gameServerId, c->maxNodes);
  {
    std::lock_guard nodes(clients->NodeMutex());
    created->AddClient(c);
  }
  TIPXNetwork* raw = created.get();
  raw->idx = networks->Add(std::move(created));
  raw->channelId = 0;
  if (AudioChatServer() != nullptr && c->audioChatOptions.enabled) CreateAudioChatChannel(c, raw);
  if (TIPXGameServer* game = raw->GameServer()) {
    game->Init();
    game->Start();
  }
}

void TIPXRelayServer::CreateAudioChatChannel(TOrvexServerClient* c, TOrvexNetwork* net) {
  TTS3VirtualServer* voice = AudioChatServer();
  Log("Creating audio chat channel...", kRelay, c, 1);
  std::uint64_t channelId = 0;
  if (!voice->CreateSemiPermanentChannel(1, channelId, c->networkId, "")) {
    Log("Audio chat channel was not created.", kRelay, c, 1);
    return;
  }
  net->channelId = channelId;
  // The player's request, kept within 0 and the game server's maxima (a negative request is 0, never
  // a wrapped byte that the kit would read as the highest codec).
  const std::int32_t codec = c->audioChatOptions.codec;
  const std::int32_t quality = c->audioChatOptions.codecQuality;
  const int maxCodec = std::clamp(MaxCodec(), 0, 2);
  const int maxQuality = std::clamp(MaxCodecQuality(), 0, 10);
  c->audioChatOptions.codec = std::clamp<std::int32_t>(codec, 0, maxCodec);
  c->audioChatOptions.codecQuality = std::clamp<std::int32_t>(quality, 0, maxQuality);
  voice->SetChannelCodec(channelId, static_cast<std::uint8_t>(c->audioChatOptions.codec),
                         c->audioChatOptions.codecQuality);
  Log(Format("Audio chat channel #%llu created.", static_cast<unsigned long long>(channelId)), kRelay, c, 1);
}

void TIPXRelayServer::RelayPacket(int fd, const std::uint8_t* data, std::size_t len,
                                  const sockaddr_in& from) {
  const TIPXNode src = TIPXNode::FromBytes(data + ipxoff::kSrcNode);
  TOrvexServerClient* sender = clients->FindByNode(src);
  if (sender == nullptr || sender->networkPtr == nullptr) return;
  // Only the endpoint the player registered may speak for its node.
  if (sender->relayPort == 0 || sender->sockAddr.sin_addr.s_addr != from.sin_addr.s_addr ||
      sender->sockAddr.sin_port != from.sin_port)
    return;
  sender->relayHeardMs = FBatchMs;
  auto* net = static_cast<TIPXNetwork*>(sender->networkPtr);
  // A network with an in-process game server hands it every datagram.
  if (TIPXGameServer* game = net->GameServer()) {
    game->ProcessPacket(data, len);
    return;
  }
  net->QueueDeliveries(fd, data, len, FSendQueue);
}

void TIPXRelayServer::RemoveGameClient(TOrvexServerClient* c) {
  // A player whose node was taken has left its network already, with this line.
  TOrvexNetwork* net = c->networkPtr;
  if (net == nullptr) return;
  Log(Format("Disconnect from %s:%d", c->hostAddr.c_str(), c->relayPort), kRelay, c, 1);
  if (!networks) return;
  std::lock_guard lock(networks->Mutex());
  bool empty;
  {
    // The relay thread no longer reaches the player through the network, nor
    // the network once it is empty: no member points to it any more.
    std::lock_guard nodes(clients->NodeMutex());
    net->RemoveClient(c);
    c->networkPtr = nullptr;
    empty = net->GetClientCount() == 0;
  }
  if (empty) {
    const int idx = net->idx;
    TTS3VirtualServer* voice = AudioChatServer();
    if (net->channelId != 0 && voice != nullptr) {
      const auto channel = static_cast<unsigned long long>(net->channelId);
      Log(Format(voice->DeleteChannel(net->channelId, true)
                     ? "Audio chat channel #%llu removed."
                     : "Audio chat channel #%llu could not be removed.",
                 channel),
          kRelay, c, 1);
    }
    networks->Remove(net);
    Log(Format("Network #%d has no more connections and has been removed.", idx), kRelay, c, 1);
  }
}

}  // namespace orvex
