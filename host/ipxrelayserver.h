#pragma once
// The IPX relay game server: players register their UDP endpoint with a first
// datagram to socket 2 of network 9999, join the network (game room) their
// credentials named, and from then on every datagram they send is forwarded
// unchanged to the addressed member or, for a broadcast, to every other
// member.
//
// Threads: the relay thread receives datagrams in batches and forwards each
// batch while holding the node lock once (TClients::NodeMutex); the
// deliveries of the whole batch leave in sendmmsg calls after it lets go. A
// registration is handled under the client list lock instead (lock order:
// client list, network list, node lock, a network's member lock; see
// host/server.h). Start/Stop run on the caller's thread (main or admin).

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/ipxgameserver.h"
#include "host/ipxsendqueue.h"
#include "host/registrationthrottle.h"
#include "host/server.h"

namespace orvex {

class TIPXRelayServer;

// One game room of the relay. Its members are references; the client list
// owns the players. Members change under the network's lock FCS and the node
// lock, so a walk holds either.
// A network whose game-server type has a registered kind of in-process game
// server (type 1: the Rise of the Triad packet server) carries one: the relay
// hands it every datagram of the network instead of forwarding it, and the
// game server reaches the relay through the network (TIPXGameServerLink).
class TIPXNetwork : public TOrvexNetwork, public TIPXGameServerLink {
 public:
  TIPXNetwork(TIPXRelayServer* srvObj, std::string id, std::int32_t gameServerId, std::int16_t maxNodes);
  // Ends the in-process game server first (its threads are joined), then the members.
  ~TIPXNetwork() override;

  // The in-process game server, or nullptr; fixed for the network's life.
  TIPXGameServer* GameServer() const { return FGameServer.get(); }

  // TIPXGameServerLink, for the game server's threads.
  bool IsActive() override;
  void SendIPXPacket(const std::uint8_t* data, std::size_t len) override;
  void GameServerLog(const std::string& text) override;

  int GetClientCount() override;
  // Also tells the in-process game server that the member's node left.
  void RemoveClient(TOrvexServerClient* client) override;
  void AddClient(TOrvexServerClient* client) override;

  // Sends the datagram to the member with the destination node, or to every
  // member but the sender for a broadcast; members are walked last first.
  // Any thread that holds the node lock (the relay thread for an in-process
  // game server's replies, a game thread through sendIPXPacket): it takes the
  // member lock, which comes after the node lock. No allocation; the
  // datagrams leave before it returns.
  void Deliver(int udpFd, const std::uint8_t* data, std::size_t len);
  // The same deliveries, added to the relay thread's queue; the caller holds
  // the node lock. No allocation.
  void QueueDeliveries(int udpFd, const std::uint8_t* data, std::size_t len, TIPXSendQueue& queue);

 private:
  // Calls `receiver` with each member that gets the datagram, in delivery
  // order; the caller holds FCS or the node lock.
  template <typename Receiver>
  void ForEachReceiver(const std::uint8_t* data, Receiver&& receiver);

  TIPXRelayServer* FSrvObj;
  std::vector<TOrvexServerClient*> FConnections;  // changed under FCS and the node lock
  TIPXSendQueue FSendQueue;                       // Deliver's; guarded by FCS
  std::unique_ptr<TIPXGameServer> FGameServer;    // owned; set at creation
};

class TIPXRelayServer : public TOrvexServer {
 public:
  TIPXRelayServer(const TOrvexServerSettings& settings, TOrvexServerHostLink link);
  ~TIPXRelayServer() override;

  // True while the TCP listener and the relay socket are both open.
  bool IsActive() override;
  void RemoveGameClient(TOrvexServerClient* client) override;
  bool Start() override;
  void Stop() override;

  // The server's node: the IPv4 address of LocalAddress (0.0.0.0 when empty)
  // and the relay port, both in network order; fixed at start.
  const TIPXNode& ServerNode() const { return FUDPServerIP; }

  // Delivers a datagram an in-process game server built to the members of its
  // network (the addressed one, or all for a broadcast). Any thread that holds
  // no lock of the game server, or the relay thread inside ProcessPacket; it
  // holds the node lock for the walk. The relay socket stays open until every
  // in-process game server has ended.
  void sendIPXPacket(const std::uint8_t* data, std::size_t len, TIPXNetwork* network);

  // Datagrams taken per receive call, and messages handed to the kernel per
  // send call (a broadcast to a larger room takes several).
  static constexpr unsigned kRecvBatch = 64;
  static constexpr unsigned kSendBatch = 64;
  // A registered endpoint keeps its player until it has sent nothing for this
  // long: only then may a registration from another UDP endpoint (a NAT that
  // moved the player to a new port) take its place, or the first
  // registration of a new login of the same user (UserID above 0) from the
  // same IPv4 address take its node. The first registration after a login is
  // always free.
  static constexpr std::int64_t kEndpointSilenceMs = 30000;

 private:
  void RelayThreadExecute();
  // Handles the first `count` datagrams of the receive batch in order.
  void ForwardBatch(int fd, int count);
  // Whether a registration from `from` is looked at: false while its address
  // is blocked and no new player can be heard from it, or it repeats the
  // address's last guess, since the login count last moved. Cheap: no lock,
  // no walk, no line.
  bool RegistrationHeard(const std::uint8_t* data, const sockaddr_in& from);
  // Whether a registration names a login, from that login's address, whose
  // budget of refused registrations is spent (TLoginRegistrations): it is
  // dropped unseen; `report` when the drop is the first of its flood. The
  // caller holds the node lock; no walk, no line.
  bool LoginIgnored(const std::uint8_t* data, const sockaddr_in& from, bool& report);
  // A registration datagram, under the client list lock. From a blocked
  // address only the first registration of a player that logged in after the
  // block began is handled, and none once the address has made
  // TRegistrationThrottle::kBlockedGuesses guesses (registrations naming no
  // player logged in from it) while such a player waited.
  void HandleRegistration(const std::uint8_t* data, const sockaddr_in& from);
  // Registration of player `c` (the one the datagram names, or nullptr);
  // answers whether a connection count update is due (not for a repeated
  // registration of the same endpoint) and gives its values.
  bool Register(TOrvexServerClient* c, const std::uint8_t* data, const sockaddr_in& from,
                std::string& networkId, std::int32_t& userId);
  // A player loses its node (to a DOSBox registration from that node's
  // endpoint, or to its user's new login after it fell silent), with `line`:
  // it leaves its network (an in-process game server hears MemberLeft on
  // this thread) and keeps its login and endpoint. Under the client list lock.
  void TakeNode(TOrvexServerClient* holder, const char* line);
  // A registration that binds nothing: its rate-limited lines and its cost,
  // to the `login` it names from that login's own address, else (a guess: it
  // names no logged-in player of the sender's address) to the sender's address.
  void RefuseRegistration(const sockaddr_in& from, TOrvexServerClient* login);
  // The rate-limited line of a login whose registrations beyond its budget are dropped.
  void LogLoginIgnored(const sockaddr_in& from);
  // A datagram to relay; the caller holds the node lock.
  void RelayPacket(int fd, const std::uint8_t* data, std::size_t len, const sockaddr_in& from);
  // The client whose TCP peer the destination node of a registration names
  // (TClients::FindByPeer); the caller holds the client list lock or the node lock.
  TOrvexServerClient* FindClientByAddress(const std::uint8_t* destNode);
  void JoinNetwork(TOrvexServerClient* client);
  // The voice channel of a new network whose first player asked for voice; under the client list lock.
  void CreateAudioChatChannel(TOrvexServerClient* client, TOrvexNetwork* network);
  void StopRelayThread();
  void CloseRelaySocket();

  std::atomic<int> FUDPServer{-1};      // the relay socket; closed after the networks are freed
  std::atomic<bool> FRelayOpen{false};  // the relay thread serves the socket
  TIPXNode FUDPServerIP;
  sockaddr_in serverAddr{};
  std::atomic<bool> FRelayTerminate{false};
  std::thread FRelayServerThread;
  // The receive batch, reused for every drain: one recvmmsg fills up to
  // kRecvBatch datagrams. Each buffer holds one byte more than the largest
  // datagram, so a longer one shows as too long. Relay thread only.
  struct TRecvSlot {
    std::uint8_t data[kIpxMaxDatagram + 1];
    sockaddr_in from;
    iovec iov;
  };
  TRecvSlot FRecvSlots[kRecvBatch] = {};
  mmsghdr FRecvMsgs[kRecvBatch] = {};
  // The deliveries of the batch being forwarded; they point into the receive
  // buffers. Relay thread only.
  TIPXSendQueue FSendQueue{kSendBatch};
  // The clock, read once per receive batch: the time its datagrams count as
  // heard. Relay thread only.
  std::int64_t FBatchMs = 0;
  // Refused registrations per source address. Relay thread only.
  TRegistrationThrottle FRegistrationThrottle;
  // The lines saying an address is now ignored (anyone with many addresses can cause them).
  TFrennRateLimit FThrottleLogLimit{5, 10000};
  // The line saying a player of an unknown driver kind has no node.
  TFrennRateLimit FUnknownKindLogLimit{5, 10000};
};

}  // namespace orvex
