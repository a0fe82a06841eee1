#pragma once
// The game rooms of a game server: the base of one room and the list that
// owns them. Lock order: the client list lock, then the network list lock,
// then a network's member lock (see host/server.h).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvex {

struct TOrvexServerClient;

// One game room. The member lock FCS comes after the client list lock and the
// network list lock.
class TOrvexNetwork {
 public:
  explicit TOrvexNetwork(std::string id);
  virtual ~TOrvexNetwork();
  TOrvexNetwork(const TOrvexNetwork&) = delete;
  TOrvexNetwork& operator=(const TOrvexNetwork&) = delete;

  const std::string& ID() const { return FID; }
  virtual int GetClientCount() = 0;
  virtual void RemoveClient(TOrvexServerClient* client) = 0;
  // Sets the player's network; subclasses add it to their members.
  virtual void AddClient(TOrvexServerClient* client);

  int idx = 0;
  std::uint64_t channelId = 0;

 protected:
  std::recursive_mutex FCS;  // the member lock: after the client list and the network list locks
  std::string FID;
};

// The game rooms of a game server; owns them. Each operation holds its lock.
class TOrvexNetworkList {
 public:
  TOrvexNetworkList() = default;
  ~TOrvexNetworkList();
  std::recursive_mutex& Mutex() { return FCS; }
  int Add(std::unique_ptr<TOrvexNetwork> network);       // the new index
  TOrvexNetwork* GetNetworkById(const std::string& id);  // exact, first match
  void Remove(TOrvexNetwork* network);                   // removes and frees
  int Count();
  TOrvexNetwork* At(int index);

 private:
  std::recursive_mutex FCS;  // the network list lock: after the client list lock, before a member lock
  std::vector<std::unique_ptr<TOrvexNetwork>> FItems;  // guarded by FCS
};

}  // namespace orvex
