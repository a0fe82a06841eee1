#pragma once
// The connected players of a game server: one record per accepted TCP
// connection, and the list that owns them.
//
// The client list lock (TClients::Mutex) comes first in the lock order of a
// game server; the node lock (TClients::NodeMutex) comes after the network
// list lock and before a network's member lock (see host/server.h).

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/FrennBuffer.h"
#include "foundation/FrennSockets.h"
#include "host/connectionlimits.h"
#include "host/ipx.h"
#include "host/orvextypes.h"
#include "host/registrationthrottle.h"

namespace orvex {

class TOrvexNetwork;

// Framed-message constants of the player protocol.
inline constexpr std::uint16_t kPlayerBufferSize = 1024;
inline constexpr std::uint16_t kFrameHeaderSize = 12;
inline constexpr std::uint16_t kFrameSizeFieldPos = 2;
inline constexpr std::uint16_t kFrameMinSize = 16;  // header and trailer
inline constexpr std::uint16_t kMsgCredentials = 103;
inline constexpr std::uint16_t kMsgHello = 104;
inline constexpr std::uint16_t kMsgPing = 65535;
inline constexpr std::uint16_t kMsgHelloAccepted = 100;
inline constexpr std::uint16_t kMsgServerFull = 300;
inline constexpr std::uint16_t kMsgLoginAccepted = 200;
inline constexpr std::uint16_t kMsgLoginRefused = 201;
inline constexpr std::uint16_t kMsgAudioChatInfo = 400;
inline constexpr std::uint8_t kPlayerClientType = '$';

// One accepted TCP connection. Fields are guarded by the client list lock
// except those only the client thread touches (marked). What the relay's
// forwarding reads (relayPort, networkPtr, addr, sockAddr) is changed only
// while both the client list lock and the node lock are held, so holding
// either is enough to read it.
struct TOrvexServerClient {
  std::int64_t id = 0;
  std::uint8_t softwareId = 0;
  std::unique_ptr<TCustomIpClient> tcpClient;  // the accepted socket; owned (closed with the client)
  std::int64_t dtConnectedMs = 0;
  std::int64_t lastPingMs = 0;
  std::string networkId;
  std::int16_t maxNodes = 0;
  std::int32_t gameServerId = 0;
  std::uint16_t relayPort = 0;  // non-zero once registered on the relay
  // When the registered endpoint last registered or sent a datagram that was
  // relayed (relay thread only; written under the node lock).
  std::int64_t relayHeardMs = 0;
  TOrvexNetwork* networkPtr = nullptr;
  TServerAudioChatOptions audioChatOptions;
  TIPXNode addr;         // the player's IPX node (change through TClients::IndexNode)
  bool indexed = false;  // in the node index of TClients (registered players only)
  // The node is the player's own registered endpoint (a DOSBox driver's),
  // not one its driver named; set with the node.
  bool endpointNode = false;
  std::string hostAddr;
  sockaddr_in sockAddr{};  // the player's registered UDP endpoint
  std::int32_t UserID = 0;
  std::string DisplayName;
  std::string Country;
  bool authenticated = false;  // answered 200
  // Its leave of its network was reported to the web service when its node
  // was taken; its disconnect reports none unless it joined again.
  bool leaveReported = false;
  std::int64_t loginMs = 0;    // when its credentials were last accepted
  // Logins of this connection that were refused (a wrong password, a claim refused, a full server;
  // client thread only); a few end it.
  int refusals = 0;
  // Its whole credentials message waits in recvBuffer, unread, for its turn among the credentials of its
  // address (client thread only; only its peer's leaving is polled meanwhile).
  bool credentialsHeld = false;
  // When credentials of it that waited for their turn were last answered, whatever the answer, 0 before
  // (client thread only): its time to register, or to send its credentials again, counts from then.
  std::int64_t waitAnsweredMs = 0;
  // When its latest login was answered with a refusal (client thread only): for kRetypeGraceMs from then
  // a connection that has sent nothing since is a player retyping, with its place in its address's line.
  std::int64_t refusedMs = 0;
  // Its place in its address's line, among all connections (client thread only): when its credentials
  // began to wait, or, after a refusal, when it was answered. Past the bound per address, the connection
  // last in line is closed first of those in line.
  std::uint64_t lineSeq = 0;
  // Its entry in the client thread's poll list of the current pass, -1 before its first (client thread
  // only): a client freed during the pass leaves a null entry there.
  int pollIndex = -1;
  // The registrations naming this login from its own address that were
  // refused or repeated (relay thread only).
  TLoginRegistrations registrations;

  // The TCP peer as seen at accept; set before the client is added to the
  // list (TClients::FindByPeer looks it up).
  std::uint32_t peerAddrNet = 0;  // network order
  std::uint16_t peerPort = 0;     // host order
  std::string peerHostText;
  std::string peerPortText;

  // Assembly of the message being received: the bytes so far (client thread only).
  TFrennSocketBuffer recvBuffer{nullptr, kFrameSizeFieldPos, kPlayerBufferSize};

  std::uint64_t seq = 0;  // position in the list's add order (last first lookups)

  TOrvexServerClient();
  ~TOrvexServerClient();
  TOrvexServerClient(const TOrvexServerClient&) = delete;
  TOrvexServerClient& operator=(const TOrvexServerClient&) = delete;

  // The socket's descriptor; -1 when it has none.
  int Fd() const { return tcpClient ? tcpClient->Handle() : -1; }
};

// The connected players; owns them. Every operation holds the list's
// re-entrant lock; callers that walk the list hold it themselves (Mutex()).
// The node index has a plain lock of its own (NodeMutex()), which the relay
// thread takes once per batch of datagrams instead of the client list lock.
class TClients {
 public:
  TClients() = default;
  ~TClients();  // closes every socket and frees every client, last first
  TClients(const TClients&) = delete;
  TClients& operator=(const TClients&) = delete;

  std::recursive_mutex& Mutex() { return FCS; }
  // The node lock: guards the node index, the players' forwarding fields and
  // the members of the networks (see TOrvexServerClient). Not re-entrant.
  std::mutex& NodeMutex() { return FNodeCS; }
  // Adds the client, indexed by its TCP peer (peerAddrNet and peerPort are set).
  void Add(std::unique_ptr<TOrvexServerClient> client);
  // Closes the client's socket and frees it; nothing when absent.
  void Remove(TOrvexServerClient* client);
  int Count();
  // Players with an ID, client type '$', a socket, a user ID above 0 and accepted credentials.
  int OrvexClientCount();
  // Logins: players with an ID, client type '$', a socket, and accepted credentials or a registration on
  // the relay, whatever their user ID. MaxConnections bounds them.
  int LoginCount();
  // The connection to close so that the connections with a socket that have not logged in (and are not
  // registered on the relay) stay within `perAddress` per IPv4 address and `total` in all
  // (ChoosePreLoginEviction, with kPreLoginFairShare); nullptr when they are within both. `holding` is then
  // set to the number its address holds. A connection whose credentials wait, or that was refused less
  // than kRetypeGraceMs before nowMs and has sent nothing since (a player retyping), is in line; one
  // refused longer ago is refused.
  TOrvexServerClient* PreLoginEviction(int perAddress, int total, std::int64_t nowMs, int& holding);
  // When logins fill a game server: the login to close for `newcomer`, the oldest of the logins of
  // another IPv4 address than the newcomer's that are not registered on the relay and whose credentials
  // were accepted kLoginRegistrationGraceMs or more before nowMs (a client registers a moment after its
  // login), however many logins its address holds; nullptr when none. Players of one address never close
  // each other's logins, and neither a login still within its grace nor a registered player is closed.
  TOrvexServerClient* LoginEviction(const TOrvexServerClient* newcomer, std::int64_t nowMs);
  // Whether a login of user `userId` (above 0) is a member of the room `networkId` (registered there on
  // the relay). The caller holds the client list lock.
  bool UserInRoom(std::int32_t userId, const std::string& networkId);
  TOrvexServerClient* At(int index);  // nullptr outside the list
  bool Contains(const TOrvexServerClient* client);
  // Sets a registered player's node and puts it into the node index. A node
  // belongs to one player: false, and nothing changed, when another player
  // holds it. The all-zero node (a driver of an unknown kind names none)
  // belongs to nobody: it is set but never indexed, so FindByNode never
  // answers it. The caller holds the client list lock and the node lock.
  bool IndexNode(TOrvexServerClient* client, const TIPXNode& node);
  // Takes the player's node away: out of the index, its node all zero. The
  // caller holds the client list lock and the node lock.
  void DropNode(TOrvexServerClient* client);
  // The registered player whose node equals `node`, the last added first;
  // nullptr when none. The caller holds the node lock or the client list
  // lock. No allocation, no walk of the list, no lock taken.
  TOrvexServerClient* FindByNode(const TIPXNode& node);
  // The first added client whose TCP peer is addrNet (network order) and
  // port (host order), logged in or not; nullptr when none. The caller holds
  // the client list lock or the node lock. No allocation, no walk of the list.
  TOrvexServerClient* FindByPeer(std::uint32_t addrNet, std::uint16_t port);

  // Logins whose credentials were accepted so far (it wraps). The client
  // thread counts one after it has marked the player under the client list
  // lock, so a walk of the list under that lock that began after a count was
  // read sees every login up to that count. Any thread.
  void CountLogin() { FLogins.fetch_add(1, std::memory_order_release); }
  std::uint32_t Logins() const { return FLogins.load(std::memory_order_acquire); }

 private:
  void Unindex(TOrvexServerClient* client);  // caller holds FCS and FNodeCS

  std::recursive_mutex FCS;                                 // the client list lock: first in the lock order
  std::vector<std::unique_ptr<TOrvexServerClient>> FItems;  // guarded by FCS
  std::mutex FNodeCS;  // the node lock: after the network list lock, before a member lock
  // node key -> registered players with that node; changed under FCS and FNodeCS
  std::unordered_map<std::uint64_t, std::vector<TOrvexServerClient*>> FByNode;
  // TCP peer (address, port) -> client; changed under FCS and FNodeCS. One
  // entry per client, so it grows with the list only.
  std::unordered_multimap<std::uint64_t, TOrvexServerClient*> FByPeer;
  std::uint64_t FNextSeq = 1;
  std::atomic<std::uint32_t> FLogins{0};
  // Scratch of PreLoginEviction, guarded by FCS.
  std::vector<TPreLoginEntry> FPreLogin;
  std::vector<TOrvexServerClient*> FPreLoginClients;
};

}  // namespace orvex
