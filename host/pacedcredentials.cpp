/*
 * Keeps a deque of waiting clients for each IPv4 address, plus one FSchedule entry (due time,
 * queue place, address) for each address that has a turn. Add creates an address and gives it a
 * turn only with its first credentials. PopDue takes the head of the earliest due address and
 * clears its turn, and Reschedule then either drops an emptied address or gives it a new entry.
 * FSize counts clients across all deques.
 */
#include "host/pacedcredentials.h"

#include <algorithm>

namespace orvex {

void TPacedCredentials::Push(std::uint32_t address, TOrvexServerClient* client, std::int64_t dueMs) {
  Add(address, client, dueMs, false);
}

void TPacedCredentials::PushFront(std::uint32_t address, TOrvexServerClient* client, std::int64_t dueMs) {
  Add(address, client, dueMs, true);
}

void TPacedCredentials::Add(std::uint32_t address, TOrvexServerClient* client, std::int64_t dueMs,
                            bool first) {
  auto [it, added] = FAddresses.try_emplace(address);
  TAddressQueue& q = it->second;
  if (first) {
    q.waiting.push_front(client);
    // An existing address with no turn is between PopDue and Reschedule, so this client is the one
    // just taken; putBack makes Reschedule keep its old place.
    if (!added && !q.scheduled) q.putBack = true;  // taken by PopDue: it keeps its place
  } else {
    q.waiting.push_back(client);
  }
  ++FSize;
  if (added) {
    // Places count up from 1, so addresses due at the same moment leave in the order they queued.
    q.queued = ++FQueued;
    Schedule(address, q, dueMs);
  }
}

void TPacedCredentials::Schedule(std::uint32_t address, TAddressQueue& q, std::int64_t dueMs) {
  q.dueMs = dueMs;
  q.scheduled = true;
  // Schedule never erases an old entry; callers reach it only for a new address or after erasing
  // one.
  FSchedule.emplace(dueMs, q.queued, address);
}

void TPacedCredentials::Remove(std::uint32_t address, const TOrvexServerClient* client) {
  const auto it = FAddresses.find(address);
  if (it == FAddresses.end()) return;
  TAddressQueue& q = it->second;
  const auto pos = std::find(q.waiting.begin(), q.waiting.end(), client);
  if (pos == q.waiting.end()) return;
  q.waiting.erase(pos);
  --FSize;
  if (!q.waiting.empty()) return;
  // The set is keyed by the whole tuple, so the stored dueMs and queued are needed to find the
  // entry.
  if (q.scheduled) FSchedule.erase({q.dueMs, q.queued, address});
  FAddresses.erase(it);
}

TOrvexServerClient* TPacedCredentials::PopDue(std::int64_t nowMs, std::uint32_t& address) {
  if (FSchedule.empty() || std::get<0>(*FSchedule.begin()) > nowMs) return nullptr;
  address = std::get<2>(*FSchedule.begin());
  FSchedule.erase(FSchedule.begin());
  const auto it = FAddresses.find(address);
  if (it == FAddresses.end()) return nullptr;  // cannot happen: a scheduled address has credentials
  TAddressQueue& q = it->second;
  q.scheduled = false;
  q.putBack = false;
  // A scheduled address is never empty, because Remove and Reschedule drop an address once its
  // deque empties.
  TOrvexServerClient* client = q.waiting.front();
  q.waiting.pop_front();
  --FSize;
  return client;  // the address stays until Reschedule, which knows whether it was served
}

void TPacedCredentials::Reschedule(std::uint32_t address, std::int64_t dueMs) {
  const auto it = FAddresses.find(address);
  if (it == FAddresses.end()) return;
  TAddressQueue& q = it->second;
  if (q.waiting.empty()) {
    if (q.scheduled) FSchedule.erase({q.dueMs, q.queued, address});
    FAddresses.erase(it);
    return;
  }
  if (q.scheduled) {
    FSchedule.erase({q.dueMs, q.queued, address});
  } else if (!q.putBack) {
    // For example, if A is served from place 3 while B queued at place 5, A now takes place 6 and
    // B goes first at the same due time.
    q.queued = ++FQueued;  // served: behind every address that queued meanwhile
  }
  q.putBack = false;
  Schedule(address, q, dueMs);
}

}  // namespace orvex
