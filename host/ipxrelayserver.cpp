#include "host/ipxrelayserver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/FrennUtils.h"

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

inline void SendDatagram(int fd, const std::uint8_t* data, std::size_t len, const sockaddr_in& to) {
  ::sendto(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace

// ---- TIPXNetwork -----------------------------------------------------------------

TIPXNetwork::TIPXNetwork(TIPXRelayServer* srvObj, std::string id, std::int32_t /*gameServerId*/,
                         std::int16_t /*maxNodes*/)
    : TOrvexNetwork(std::move(id)), FSrvObj(srvObj) {
  // Networks of game-server type 1 get an in-process game server in a later
  // build; until then they relay like any other.
}

TIPXNetwork::~TIPXNetwork() = default;

int TIPXNetwork::GetClientCount() {
  std::lock_guard lock(FCS);
  return static_cast<int>(FConnections.size());
}

void TIPXNetwork::RemoveClient(TOrvexServerClient* client) {
  std::lock_guard lock(FCS);
  FConnections.erase(std::remove(FConnections.begin(), FConnections.end(), client), FConnections.end());
}

void TIPXNetwork::AddClient(TOrvexServerClient* client) {
  std::lock_guard lock(FCS);
  if (std::find(FConnections.begin(), FConnections.end(), client) == FConnections.end())
    FConnections.push_back(client);
  TOrvexNetwork::AddClient(client);
}

void TIPXNetwork::Deliver(int udpFd, const std::uint8_t* data, std::size_t len) {
  const std::uint8_t* dest = data + ipxoff::kDestNode;
  const std::uint8_t* src = data + ipxoff::kSrcNode;
  const bool broadcast = dest[0] == 0xFF && dest[1] == 0xFF && dest[2] == 0xFF && dest[3] == 0xFF;
  std::lock_guard lock(FCS);
  for (std::size_t i = FConnections.size(); i-- > 0;) {
    const TOrvexServerClient* m = FConnections[i];
    if (!broadcast) {
      if (std::memcmp(m->addr.bytes, dest, 6) == 0) {
        SendDatagram(udpFd, data, len, m->sockAddr);
        return;
      }
    } else if (std::memcmp(m->addr.bytes, src, 6) != 0) {
      SendDatagram(udpFd, data, len, m->sockAddr);
    }
  }
}

// ---- TIPXRelayServer ---------------------------------------------------------------

TIPXRelayServer::TIPXRelayServer(const TOrvexServerSettings& settings, TOrvexServerHostLink link)
    : TOrvexServer(settings, std::move(link)) {
  FRelayWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TIPXRelayServer::~TIPXRelayServer() {
  Stop();
  if (FRelayWakeFd >= 0) ::close(FRelayWakeFd);
}

bool TIPXRelayServer::IsActive() { return ListenerActive() && FUDPServer.load() >= 0; }

bool TIPXRelayServer::Start() {
  TOrvexServer::Start();
  serverAddr = {};
  serverAddr.sin_family = AF_INET;
  serverAddr.sin_port = htons(FSettings.relayPort);
  ResolveLocalAddress(FSettings.localAddress, serverAddr.sin_addr);
  FUDPServerIP = IpxNodeFromSockAddr(serverAddr.sin_addr.s_addr, serverAddr.sin_port);
  FRelayTerminate = false;
  if (FRelayWakeFd >= 0) {
    std::uint64_t drain;
    while (::read(FRelayWakeFd, &drain, sizeof drain) > 0) {
    }
  }
  FRelayServerThread = std::thread([this] { RelayThreadExecute(); });
  return AfterStart();
}

void TIPXRelayServer::StopRelayThread() {
  FRelayTerminate = true;
  if (FRelayWakeFd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(FRelayWakeFd, &one, sizeof one);
  }
  if (FRelayServerThread.joinable()) FRelayServerThread.join();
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
  TOrvexServer::Stop();
}

void TIPXRelayServer::RelayThreadExecute() {
  bool startError = false;
  try {
    Log("Starting server...", kRelay, nullptr, 1);
    while (listenerStarting && !listenerStarting->WaitFor(1000) && !FRelayTerminate.load()) {
    }
    if (ListenerActive()) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&serverAddr), sizeof serverAddr) == 0) {
        FUDPServer = fd;
        Log(Format("Server started on UDP port: %d", FSettings.relayPort), kRelay, nullptr, 1);
      } else {
        // A relay port that cannot be bound fails the start like a TCP port in use.
        if (fd >= 0) ::close(fd);
        Log(Format("Failed to start server on UDP port: %d", FSettings.relayPort), kRelay, nullptr, 1);
        FStartErrorCount.fetch_add(1);
      }
    } else {
      Log(Format("Not starting server on UDP port: %d because its listener server failed to start.",
                 FSettings.relayPort),
          kRelay, nullptr, 1);
    }
    startError = FStartErrorCount.load() != 0;
    FThreadCount.fetch_add(1);

    const int fd = FUDPServer.load();
    while (fd >= 0 && !FRelayTerminate.load()) {
      pollfd pfd[2] = {{fd, POLLIN, 0}, {FRelayWakeFd, POLLIN, 0}};
      if (::poll(pfd, 2, 1000) <= 0) continue;
      if (FRelayTerminate.load()) break;
      if (!(pfd[0].revents & POLLIN) || (pfd[0].revents & (POLLERR | POLLNVAL))) continue;
      // Drain what is queued before polling again.
      for (;;) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(fd, FRecvBuf, sizeof FRecvBuf, MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
          if (errno == EINTR) continue;
          break;  // EAGAIN: the queue is empty
        }
        HandleDatagram(static_cast<std::size_t>(n), from);
        if (FRelayTerminate.load()) break;
      }
    }
  } catch (...) {
    // An unexpected failure ends the relay thread without a line; the TCP side goes on.
    return;
  }
  if (!startError) Log("Server stopped.", kRelay, nullptr, 1);
}

void TIPXRelayServer::HandleDatagram(std::size_t len, const sockaddr_in& from) {
  // With MSG_TRUNC a datagram longer than the buffer reports its full length,
  // so it is dropped here instead of being relayed cut short.
  if (len > kIpxMaxDatagram) return;
  switch (IpxClassify(FRecvBuf, len)) {
    case TIPXDatagramKind::dkDrop:
      return;
    case TIPXDatagramKind::dkRegistration: {
      std::string networkId;
      std::int32_t userId = 0;
      bool registered;
      {
        std::lock_guard lock(clients->Mutex());
        registered = Register(len, from, networkId, userId);
      }
      if (registered) WebUpdateConnectionCount(false, networkId, userId);
      return;
    }
    case TIPXDatagramKind::dkRelay: {
      std::lock_guard lock(clients->Mutex());
      RelayPacket(len, from);
      return;
    }
  }
}

TOrvexServerClient* TIPXRelayServer::FindClientByAddress(const std::uint8_t* destNode) {
  std::uint32_t addr;
  std::memcpy(&addr, destNode, 4);
  const auto port = static_cast<std::uint16_t>(destNode[4] | (destNode[5] << 8));
  const int count = clients->Count();
  for (int i = 0; i < count; ++i) {
    TOrvexServerClient* c = clients->At(i);
    if (c->peerAddrNet == addr && c->peerPort == port) return c;
  }
  return nullptr;
}

bool TIPXRelayServer::Register(std::size_t /*len*/, const sockaddr_in& from, std::string& networkId,
                               std::int32_t& userId) {
  const std::string sender = DottedAddress(from.sin_addr);
  const int senderPort = ntohs(from.sin_port);
  Log(Format("Connect from %s:%d", sender.c_str(), senderPort), kRelay, nullptr, 3);
  TOrvexServerClient* c = FindClientByAddress(FRecvBuf + ipxoff::kDestNode);
  // Only a logged-in player may bind an endpoint, and only from its own address.
  if (c == nullptr || !c->authenticated || c->peerAddrNet != from.sin_addr.s_addr) {
    Log(Format("Unable to synchronize connection for %s:%d", sender.c_str(), senderPort), kRelay, nullptr, 1);
    return false;
  }
  c->relayPort = static_cast<std::uint16_t>(senderPort);
  const TIPXClientKind kind = IpxClientKindFromNetwork(IpxReadBE32(FRecvBuf + ipxoff::kSrcNetwork));
  switch (kind) {
    case TIPXClientKind::ckDOSBox:
      clients->IndexNode(c, IpxNodeFromSockAddr(from.sin_addr.s_addr, from.sin_port));
      break;
    case TIPXClientKind::ckNativeDOS:
    case TIPXClientKind::ckNativeWin9x:
      clients->IndexNode(c, TIPXNode::FromBytes(FRecvBuf + ipxoff::kSrcNode));
      break;
    case TIPXClientKind::ckUnknown:
      clients->IndexNode(c, c->addr);  // keeps the node it had
      break;
  }
  if (kind != TIPXClientKind::ckUnknown) Log(IpxClientKindText(kind), kRelay, c, 1);
  c->hostAddr = sender;
  c->sockAddr = from;
  Log(Format("Connection synchronized. TCP(%s)->UDP(%d) for %s.", c->peerPortText.c_str(), c->relayPort,
             c->hostAddr.c_str()),
      kRelay, c, 1);
  JoinNetwork(c);
  std::uint8_t reply[kIpxHeaderSize];
  IpxBuildRegistrationReply(c->addr, FUDPServerIP, reply);
  SendDatagram(FUDPServer.load(), reply, sizeof reply, from);
  // No voice server in this build, so no message 400.
  networkId = c->networkId;
  userId = c->UserID;
  return true;
}

void TIPXRelayServer::JoinNetwork(TOrvexServerClient* c) {
  if (c->networkPtr != nullptr) return;
  std::lock_guard lock(networks->Mutex());
  TOrvexNetwork* net = networks->GetNetworkById(c->networkId);
  if (net != nullptr) {
    Log(Format("Network found.  Using network #%d.", net->idx), kRelay, c, 1);
    net->AddClient(c);
    return;
  }
  Log(Format("Network not found.  Creating new network #%d.", networks->Count()), kRelay, c, 1);
  auto created = std::make_unique<TIPXNetwork>(this, c->networkId, c->gameServerId, c->maxNodes);
  created->AddClient(c);
  TOrvexNetwork* raw = created.get();
  raw->idx = networks->Add(std::move(created));
  raw->channelId = 0;
}

void TIPXRelayServer::RelayPacket(std::size_t len, const sockaddr_in& from) {
  const TIPXNode src = TIPXNode::FromBytes(FRecvBuf + ipxoff::kSrcNode);
  TOrvexServerClient* sender = clients->FindByNode(src);
  if (sender == nullptr || sender->networkPtr == nullptr) return;
  // Only the endpoint the player registered may speak for its node.
  if (sender->relayPort == 0 || sender->sockAddr.sin_addr.s_addr != from.sin_addr.s_addr ||
      sender->sockAddr.sin_port != from.sin_port)
    return;
  static_cast<TIPXNetwork*>(sender->networkPtr)->Deliver(FUDPServer.load(), FRecvBuf, len);
}

void TIPXRelayServer::RemoveGameClient(TOrvexServerClient* c) {
  Log(Format("Disconnect from %s:%d", c->hostAddr.c_str(), c->relayPort), kRelay, c, 1);
  TOrvexNetwork* net = c->networkPtr;
  if (net == nullptr || !networks) return;
  std::lock_guard lock(networks->Mutex());
  net->RemoveClient(c);
  c->networkPtr = nullptr;
  if (net->GetClientCount() == 0) {
    const int idx = net->idx;
    networks->Remove(net);
    Log(Format("Network #%d has no more connections and has been removed.", idx), kRelay, c, 1);
  }
}

}  // namespace orvex
