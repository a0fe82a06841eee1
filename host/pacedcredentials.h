#pragma once
// Credentials of addresses whose passwords are paced wait here for their turn: each address's in the
// order they arrived (per message, not per connection), and each address when it may have a password
// checked again. Addresses due at the same moment (those sharing a place beyond the record of addresses
// are all due at the place's next check) take their turns in the order they queued: an address that was
// served queues again behind those already waiting, so an address waits for at most those that queued
// before it. Taking the next due and dropping one cost nothing per waiting credential elsewhere: a pass of
// the client thread touches only the addresses that are due.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <set>
#include <tuple>
#include <unordered_map>

namespace orvex {

struct TOrvexServerClient;

// One thread (the client thread of a game server).
class TPacedCredentials {
 public:
  static constexpr std::int64_t kNeverMs = std::numeric_limits<std::int64_t>::max();

  // Whether credentials of the address wait (the next of the address must wait behind them).
  bool Waiting(std::uint32_t address) const { return FAddresses.count(address) != 0; }
  // Puts the client's whole credentials behind those of its address. `dueMs`: when the address may have
  // one checked; it counts only when the address had none waiting (else its turn is set already), and the
  // address then queues behind every address waiting.
  void Push(std::uint32_t address, TOrvexServerClient* client, std::int64_t dueMs);
  // Puts the client's credentials before those of its address (they were taken by PopDue and were not
  // served: they must wait again); `dueMs` as for Push. The address keeps its place among the addresses
  // due at the same moment.
  void PushFront(std::uint32_t address, TOrvexServerClient* client, std::int64_t dueMs);
  // Drops the client's credentials (its connection is closing); nothing when it has none waiting. Costs
  // the credentials waiting from its address at most.
  void Remove(std::uint32_t address, const TOrvexServerClient* client);
  // The earliest time an address is due; kNeverMs when nothing waits.
  std::int64_t NextDueMs() const { return FSchedule.empty() ? kNeverMs : std::get<0>(*FSchedule.begin()); }
  // The first credentials of the address due earliest (of those due at the same moment, the address that
  // queued first), when it is due at nowMs (its address then has no turn set until Reschedule); nullptr
  // when none is due.
  TOrvexServerClient* PopDue(std::int64_t nowMs, std::uint32_t& address);
  // Sets the turn of an address after PopDue: when it still has credentials waiting, they are due at
  // dueMs, the address behind those that queued before (in its place still when what PopDue took was put
  // back with PushFront).
  void Reschedule(std::uint32_t address, std::int64_t dueMs);
  // Credentials waiting in all.
  std::size_t Size() const { return FSize; }

 private:
  struct TAddressQueue {
    std::deque<TOrvexServerClient*> waiting;  // arrival order
    std::int64_t dueMs = 0;
    std::uint64_t queued = 0;  // when the address took its place among those due (FQueued)
    bool scheduled = false;    // has its entry in FSchedule
    bool putBack = false;      // what PopDue took was put back unserved (PushFront) before Reschedule
  };
  void Add(std::uint32_t address, TOrvexServerClient* client, std::int64_t dueMs, bool first);
  void Schedule(std::uint32_t address, TAddressQueue& q, std::int64_t dueMs);

  // Addresses with credentials waiting, and the one PopDue took until its Reschedule.
  std::unordered_map<std::uint32_t, TAddressQueue> FAddresses;
  // (due, place in the queue, address) of each scheduled address: due first, then the order they queued.
  std::set<std::tuple<std::int64_t, std::uint64_t, std::uint32_t>> FSchedule;
  std::uint64_t FQueued = 0;  // places given so far
  std::size_t FSize = 0;
};

}  // namespace orvex
