/*
 * Bounds the connections of game servers that have not logged in yet. CurrentOpenFileLimit reads
 * the soft descriptor limit. TConnectionBudget, guarded by FCS, maps each running server to its
 * MaxConnections and divides the descriptors left over into a bound for each server.
 * ChoosePreLoginEviction is a pure function that picks the entry to close for a given per-address,
 * total and fair-share bound.
 */
#include "host/connectionlimits.h"

#include <sys/resource.h>

#include <algorithm>

namespace orvex {

std::uint64_t CurrentOpenFileLimit() {
  rlimit lim{};
  // Answers 0 when the limit cannot be read, and caps an unlimited limit at 2^30, the same cap
  // that BoundLocked applies.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  return lim.rlim_cur == RLIM_INFINITY ? (1u << 30) : static_cast<std::uint64_t>(lim.rlim_cur);
}

namespace {

// Of the entries of `address`: the oldest refused, else the oldest that sent no credentials, else the one
// last in line.
int PerAddressVictim(const std::vector<TPreLoginEntry>& entries, std::uint32_t address) {
  // -1 means that no entry of that kind was found yet.
  int refused = -1, fresh = -1, waiting = -1;
  for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
    const TPreLoginEntry& e = entries[static_cast<std::size_t>(i)];
    if (e.address != address) continue;
    // True when nothing is chosen yet, or when e was accepted before entry j.
    const auto older = [&entries, &e](int j) {
      return j < 0 || e.order < entries[static_cast<std::size_t>(j)].order;
    };
    if (e.paced == kPreLoginRefused) {
      if (older(refused)) refused = i;
    } else if (e.paced == kPreLoginWaiting) {
      // Among waiting entries the one last in line wins, chosen by waitOrder and not by age.
      if (waiting < 0 || e.waitOrder > entries[static_cast<std::size_t>(waiting)].waitOrder) waiting = i;
    } else if (older(fresh)) {
      fresh = i;
    }
  }
  // For example, an address with one refused entry and two fresh ones loses the refused one; with
  // only waiting entries it loses the one last in line.
  return refused >= 0 ? refused : fresh >= 0 ? fresh : waiting;
}

}  // namespace

int ChoosePreLoginEviction(const std::vector<TPreLoginEntry>& entries, int perAddress, int total,
                           int fairShare) {
  if (entries.empty()) return -1;
  auto order = [&entries](int i) { return entries[static_cast<std::size_t>(i)].order; };
  struct TAddressCount {
    int count = 0;
    int oldest = -1;  // index of its oldest entry
  };
  std::unordered_map<std::uint32_t, TAddressCount> byAddress;
  byAddress.reserve(entries.size());
  int oldest = 0;
  // One pass counts the entries of each address and finds the oldest entry of each address and of
  // all entries.
  for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
    TAddressCount& a = byAddress[entries[static_cast<std::size_t>(i)].address];
    ++a.count;
    if (a.oldest < 0 || order(i) < order(a.oldest)) a.oldest = i;
    if (order(i) < order(oldest)) oldest = i;
  }
  const TAddressCount* most = nullptr;
  // Picks the address holding the most entries, and on a tie the one whose oldest entry is older;
  // it is never null because entries is not empty.
  for (const auto& [address, a] : byAddress)
    if (most == nullptr || a.count > most->count ||
        (a.count == most->count && order(a.oldest) < order(most->oldest)))
      most = &a;
  // Only the address holding the most can exceed perAddress, so checking it covers every address.
  if (most->count > perAddress)
    return PerAddressVictim(entries, entries[static_cast<std::size_t>(most->oldest)].address);
  if (static_cast<int>(entries.size()) <= total) return -1;
  int paced = -1;
  // Ranks above 0 are waiting (1) and refused (2): the higher rank wins and ties go to the older
  // entry, so the oldest refused entry goes first, then the oldest waiting one.
  for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
    const int rank = entries[static_cast<std::size_t>(i)].paced;
    if (rank <= 0) continue;
    const int best = paced < 0 ? 0 : entries[static_cast<std::size_t>(paced)].paced;
    if (rank > best || (rank == best && order(i) < order(paced))) paced = i;
  }
  // Entries that are neither refused nor waiting are left to the fair-share and age rule that
  // follows.
  if (paced >= 0) return paced;
  // Over the bound in all: an address beyond its share pays first, else age decides, so a stranger
  // spread over many addresses closes a player's connection only after as many newer ones of its own
  // as the bound.
  return most->count > fairShare ? most->oldest : oldest;
}

TConnectionBudget::TConnectionBudget(std::uint64_t descriptors) : FDescriptors(descriptors) {}

std::uint64_t TConnectionBudget::Descriptors() const {
  std::lock_guard lock(FCS);
  return FDescriptors;
}

void TConnectionBudget::SetDescriptors(std::uint64_t descriptors) {
  std::lock_guard lock(FCS);
  FDescriptors = descriptors;
}

void TConnectionBudget::Join(const void* server, int maxConnections) {
  std::lock_guard lock(FCS);
  // A negative count is taken as 0, and joining again replaces the server's value.
  FServers[server] = std::max(maxConnections, 0);
}

void TConnectionBudget::Leave(const void* server) {
  std::lock_guard lock(FCS);
  FServers.erase(server);
}

int TConnectionBudget::BoundLocked() const {
  // For example, 1024 descriptors leave 1024 - 64 - 72 = 888. Two servers of 100 players each take
  // 148 apiece, leaving 592, a share of 296 per server.
  std::int64_t free = static_cast<std::int64_t>(std::min<std::uint64_t>(FDescriptors, 1u << 30)) -
                      kHostDescriptors - kAdminDescriptors;
  for (const auto& [server, maxConnections] : FServers)
    free -= maxConnections + kServerDescriptors + kAcceptSlack;
  // With no server running, the whole remainder is the share.
  const std::int64_t share = FServers.empty() ? free : free / static_cast<std::int64_t>(FServers.size());
  // The share is held within 16 to 1024, so a negative remainder still gives 16.
  return static_cast<int>(std::clamp<std::int64_t>(share, kPreLoginMinPerServer, kPreLoginMaxPerServer));
}

int TConnectionBudget::PreLoginBound() const {
  std::lock_guard lock(FCS);
  return BoundLocked();
}

std::uint64_t TConnectionBudget::Needed() const {
  std::lock_guard lock(FCS);
  std::uint64_t needed = kHostDescriptors + kAdminDescriptors;
  for (const auto& [server, maxConnections] : FServers)
    needed += static_cast<std::uint64_t>(maxConnections + kServerDescriptors + kAcceptSlack +
                                         kPreLoginWantedPerServer);
  return needed;
}

int TConnectionBudget::CountedPlayers() const {
  std::lock_guard lock(FCS);
  int n = 0;
  for (const auto& [server, maxConnections] : FServers) n += maxConnections;
  return n;
}

}  // namespace orvex
