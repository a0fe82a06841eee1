/*
 * Implements the room base and the list that owns the rooms. Each list operation holds the list's
 * recursive lock FCS for its whole body. Add, GetNetworkById and At hand out raw pointers that
 * stay valid until Remove frees that network or the list is destroyed.
 */
#include "host/networks.h"

#include <algorithm>

#include "host/clients.h"

namespace orvex {

TOrvexNetwork::TOrvexNetwork(std::string id) : FID(std::move(id)) {}
TOrvexNetwork::~TOrvexNetwork() = default;
void TOrvexNetwork::AddClient(TOrvexServerClient* client) { client->networkPtr = this; }

TOrvexNetworkList::~TOrvexNetworkList() {
  std::lock_guard lock(FCS);
  FItems.clear();
}

int TOrvexNetworkList::Add(std::unique_ptr<TOrvexNetwork> network) {
  std::lock_guard lock(FCS);
  FItems.push_back(std::move(network));
  // The index is the position at insertion; Remove erases and shifts later entries down, so an
  // index handed out earlier can later name another network.
  return static_cast<int>(FItems.size()) - 1;
}

TOrvexNetwork* TOrvexNetworkList::GetNetworkById(const std::string& id) {
  std::lock_guard lock(FCS);
  for (const auto& n : FItems)
    if (n->ID() == id) return n.get();
  return nullptr;
}

void TOrvexNetworkList::Remove(TOrvexNetwork* network) {
  // Declared outside the locked block, so the network's destructor runs only after FCS is
  // released.
  std::unique_ptr<TOrvexNetwork> doomed;
  {
    std::lock_guard lock(FCS);
    auto it =
        std::find_if(FItems.begin(), FItems.end(), [network](const auto& p) { return p.get() == network; });
    if (it == FItems.end()) return;
    doomed = std::move(*it);
    FItems.erase(it);
  }
}

int TOrvexNetworkList::Count() {
  std::lock_guard lock(FCS);
  return static_cast<int>(FItems.size());
}

TOrvexNetwork* TOrvexNetworkList::At(int index) {
  std::lock_guard lock(FCS);
  if (index < 0 || index >= static_cast<int>(FItems.size())) return nullptr;
  return FItems[static_cast<std::size_t>(index)].get();
}

}  // namespace orvex
