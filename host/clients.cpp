/*
 * Keeps the server's connected clients, owned in FItems in order of arrival, with two lookups
 * beside them: FByPeer, keyed by remote address and port and filled by Add, and FByNode, keyed by
 * the client's node and filled by IndexNode. Add and Remove keep both indexes in step with FItems,
 * taking FCS and then FNodeCS, in that order. The node methods take no lock of their own. The
 * counting and eviction methods scan FItems under FCS; PreLoginEviction hands its scan to
 * ChoosePreLoginEviction and maps the chosen index back to a client.
 */
#include "host/clients.h"

#include <algorithm>

namespace orvex {

TOrvexServerClient::TOrvexServerClient() = default;
TOrvexServerClient::~TOrvexServerClient() = default;  // the socket closes with tcpClient

// The indexes are emptied before any client is freed, so neither of them ever points at a freed
// client.
TClients::~TClients() {
  std::lock_guard lock(FCS);
  {
    std::lock_guard nodes(FNodeCS);
    FByNode.clear();
    FByPeer.clear();
  }
  while (!FItems.empty()) FItems.pop_back();
}

namespace {

// The 32-bit address fills bits 16 to 47 and the port the low 16, so each pair gets its own key:
// address 0x0A000001 with port 80 gives 0x0A0000010050.
std::uint64_t PeerKey(std::uint32_t addrNet, std::uint16_t port) {
  return (static_cast<std::uint64_t>(addrNet) << 16) | port;
}

}  // namespace

void TClients::Add(std::unique_ptr<TOrvexServerClient> client) {
  std::lock_guard lock(FCS);
  // seq grows with each Add; FindByNode, FindByPeer and LoginEviction break ties by it.
  client->seq = FNextSeq++;
  {
    std::lock_guard nodes(FNodeCS);
    FByPeer.emplace(PeerKey(client->peerAddrNet, client->peerPort), client.get());
  }
  FItems.push_back(std::move(client));
}

void TClients::Remove(TOrvexServerClient* client) {
  std::lock_guard lock(FCS);
  auto it = std::find_if(FItems.begin(), FItems.end(), [client](const auto& p) { return p.get() == client; });
  // A client that is not held is left alone, so a second Remove of the same pointer does nothing.
  if (it == FItems.end()) return;
  {
    std::lock_guard nodes(FNodeCS);
    Unindex(client);
    const auto [first, last] = FByPeer.equal_range(PeerKey(client->peerAddrNet, client->peerPort));
    // Several clients can share a key, so only the entry that points at this client is erased.
    for (auto peer = first; peer != last; ++peer)
      if (peer->second == client) {
        FByPeer.erase(peer);
        break;
      }
  }
  FItems.erase(it);
}

int TClients::Count() {
  std::lock_guard lock(FCS);
  return static_cast<int>(FItems.size());
}

int TClients::OrvexClientCount() {
  std::lock_guard lock(FCS);
  int n = 0;
  for (const auto& c : FItems)
    if (c->id > 0 && c->softwareId == kPlayerClientType && c->Fd() >= 0 && c->UserID > 0 && c->authenticated) ++n;
  return n;
}

// Unlike OrvexClientCount, a relay connection counts here even before authentication, and no
// UserID is needed.
int TClients::LoginCount() {
  std::lock_guard lock(FCS);
  int n = 0;
  for (const auto& c : FItems)
    if (c->id > 0 && c->softwareId == kPlayerClientType && c->Fd() >= 0 && (c->authenticated || c->relayPort != 0))
      ++n;
  return n;
}

TOrvexServerClient* TClients::PreLoginEviction(int perAddress, int total, std::int64_t nowMs, int& holding) {
  std::lock_guard lock(FCS);
  FPreLogin.clear();
  FPreLoginClients.clear();
  for (const auto& c : FItems) {
    if (c->authenticated || c->relayPort != 0 || c->Fd() < 0) continue;
    // Its retype waiting, or about to come, it is a login in line; refused and silent since, a stranger's.
    int paced = 0;
    // With credentials held, or within kRetypeGraceMs of a refusal, the client counts as waiting;
    // after that it counts as refused. A client that was never refused keeps paced at 0.
    if (c->credentialsHeld || (c->refusals > 0 && nowMs - c->refusedMs < kRetypeGraceMs))
      paced = kPreLoginWaiting;
    else if (c->refusals > 0)
      paced = kPreLoginRefused;
    // FPreLogin and FPreLoginClients are filled in step, so the index ChoosePreLoginEviction
    // returns names the client at that same index.
    FPreLogin.push_back({c->peerAddrNet, c->seq, paced, c->lineSeq});
    FPreLoginClients.push_back(c.get());
  }
  const int victim = ChoosePreLoginEviction(FPreLogin, perAddress, total, kPreLoginFairShare);
  if (victim < 0) return nullptr;
  TOrvexServerClient* c = FPreLoginClients[static_cast<std::size_t>(victim)];
  // holding counts the pre-login connections from the victim's address, the victim included.
  holding = static_cast<int>(std::count_if(FPreLogin.begin(), FPreLogin.end(), [c](const TPreLoginEntry& e) {
    return e.address == c->peerAddrNet;
  }));
  return c;
}

TOrvexServerClient* TClients::LoginEviction(const TOrvexServerClient* newcomer, std::int64_t nowMs) {
  std::lock_guard lock(FCS);
  TOrvexServerClient* oldest = nullptr;
  for (const auto& c : FItems) {
    // Only authenticated, non-relay, open connections from an address other than the newcomer's,
    // logged in at least kLoginRegistrationGraceMs ago, can be chosen. Of these the earliest login
    // wins, and the lower seq on a tie.
    if (c.get() == newcomer || c->peerAddrNet == newcomer->peerAddrNet || !c->authenticated ||
        c->relayPort != 0 || c->Fd() < 0 || nowMs - c->loginMs < kLoginRegistrationGraceMs)
      continue;
    if (oldest == nullptr || c->loginMs < oldest->loginMs ||
        (c->loginMs == oldest->loginMs && c->seq < oldest->seq))
      oldest = c.get();
  }
  return oldest;
}

bool TClients::UserInRoom(std::int32_t userId, const std::string& networkId) {
  std::lock_guard lock(FCS);
  return userId > 0 && std::any_of(FItems.begin(), FItems.end(), [&](const auto& c) {
           return c->UserID == userId && c->networkPtr != nullptr && c->networkId == networkId;
         });
}

TOrvexServerClient* TClients::At(int index) {
  std::lock_guard lock(FCS);
  if (index < 0 || index >= static_cast<int>(FItems.size())) return nullptr;
  return FItems[static_cast<std::size_t>(index)].get();
}

bool TClients::Contains(const TOrvexServerClient* client) {
  std::lock_guard lock(FCS);
  return std::any_of(FItems.begin(), FItems.end(), [client](const auto& p) { return p.get() == client; });
}

void TClients::Unindex(TOrvexServerClient* client) {
  if (!client->indexed) return;
  auto bucket = FByNode.find(client->addr.Key());
  if (bucket != FByNode.end()) {
    auto& v = bucket->second;
    v.erase(std::remove(v.begin(), v.end(), client), v.end());
    if (v.empty()) FByNode.erase(bucket);
  }
  client->indexed = false;
}

bool TClients::IndexNode(TOrvexServerClient* client, const TIPXNode& node) {
  // Returns false, changing nothing, when another client is the newest in the node's bucket; an
  // all-default node drops the client's node instead.
  if (client->indexed && client->addr == node) return true;
  if (node == TIPXNode()) {
    DropNode(client);
    return true;
  }
  const TOrvexServerClient* holder = FindByNode(node);
  if (holder != nullptr && holder != client) return false;
  Unindex(client);
  client->addr = node;
  FByNode[node.Key()].push_back(client);
  client->indexed = true;
  return true;
}

void TClients::DropNode(TOrvexServerClient* client) {
  Unindex(client);
  client->addr = TIPXNode();
}

TOrvexServerClient* TClients::FindByNode(const TIPXNode& node) {
  auto bucket = FByNode.find(node.Key());
  if (bucket == FByNode.end()) return nullptr;
  TOrvexServerClient* best = nullptr;
  for (TOrvexServerClient* c : bucket->second)
    if (best == nullptr || c->seq > best->seq) best = c;
  return best;
}

TOrvexServerClient* TClients::FindByPeer(std::uint32_t addrNet, std::uint16_t port) {
  // Two connections share a peer only when they reached different local addresses.
  const auto [first, last] = FByPeer.equal_range(PeerKey(addrNet, port));
  TOrvexServerClient* best = nullptr;
  for (auto peer = first; peer != last; ++peer)
    if (best == nullptr || peer->second->seq < best->seq) best = peer->second;
  return best;
}

}  // namespace orvex
