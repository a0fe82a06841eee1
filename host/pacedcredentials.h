#pragma once
// Credentials of addresses whose passwords are paced wait here for their turn: each address's in the
// order they arrived (per message, not per connection), and each address when it may have a password
// checked again. Taking the next due and dropping one cost nothing per waiting credential elsewhere: a
// pass of the client thread touches only the addresses that are due.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <set>
#include <unordered_map>
#include <utility>

namespace orvex {

struct TOrvexServerClient;

// One thread (the client thread of a game server).
class TPacedCredentials {
 public:
  static constexpr std::int64_t kNeverMs = std::numeric_limits<std::int64_t>::max();

  // Whether credentials of the address wait (the next of the address must wait behind them).
  bool Waiting(std::uint32_t address) const { return FAddresses.count(address) != 0; }
  // Puts the client's whole credentials behind those of its address. `dueMs`: when the address may have
  // one checked; it counts only when the address had none waiting (else its turn is set already).
  void Push(std::uint32_t address, TOrvexServerClient* client, std::int64_t dueMs);
  // Puts the client's credentials before those of its address (they were taken by PopDue and must wait
  // again); `dueMs` as for Push.
  void PushFront(std::uint32_t address, TOrvexServerClient* client, std::int64_t dueMs);
  // Drops the client's credentials (its connection is closing); nothing when it has none waiting. Costs
  // the credentials waiting from its address at most.
  void Remove(std::uint32_t address, const TOrvexServerClient* client);
  // The earliest time an address is due; kNeverMs when nothing waits.
  std::int64_t NextDueMs() const { return FSchedule.empty() ? kNeverMs : FSchedule.begin()->first; }
  // The first credentials of the address due earliest, when it is due at nowMs (its address then has no
  // turn set until Reschedule); nullptr when none is due.
  TOrvexServerClient* PopDue(std::int64_t nowMs, std::uint32_t& address);
  // Sets the turn of an address after PopDue: when it still has credentials waiting, they are due at
  // dueMs.
  void Reschedule(std::uint32_t address, std::int64_t dueMs);
  // Credentials waiting in all.
  std::size_t Size() const { return FSize; }

 private:
  struct TAddressQueue {
    std::deque<TOrvexServerClient*> waiting;  // arrival order
    std::int64_t dueMs = 0;
    bool scheduled = false;  // has its entry in FSchedule
  };
  void Add(std::uint32_t address, TOrvexServerClient* client, std::int64_t dueMs, bool first);

  std::unordered_map<std::uint32_t, TAddressQueue> FAddresses;  // addresses with credentials waiting
  std::set<std::pair<std::int64_t, std::uint32_t>> FSchedule;   // (due, address) of each scheduled one
  std::size_t FSize = 0;
};

}  // namespace orvex
