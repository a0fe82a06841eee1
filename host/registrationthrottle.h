#pragma once
// Refused relay registrations, counted per source IPv4 address. An address
// whose registrations are refused in a burst is ignored for a while: its
// registrations are dropped before any player is looked up. The table has a
// fixed number of slots, so strangers with many addresses cannot grow it.
//
// A block must not shut out the players behind the address (a shared NAT, or
// a stranger forging it): the first registration of a player that logged in
// after the block began is still handled. So that a blocked address cannot
// make the relay look for such a player with every datagram, the block keeps
// the game server's login count at which the address was last found to have
// none; until that count moves, its registrations are dropped unseen.
//
// Threads: the relay thread only (not thread safe).

#include <array>
#include <cstdint>
#include <optional>

#include "foundation/FrennRateLimit.h"

namespace orvex {

class TRegistrationThrottle {
 public:
  // A burst of kBurst refusals passes, then one more every kRefillMs (20 in
  // 10 s); the refusal beyond that blocks the address for kBlockMs.
  static constexpr int kBurst = 20;
  static constexpr std::int64_t kRefillMs = 500;
  static constexpr std::int64_t kBlockMs = 60000;
  // Addresses tracked at once: kSets sets of kWays slots each.
  static constexpr std::size_t kSets = 128;
  static constexpr std::size_t kWays = 8;

  enum class TBlockVerdict {
    bvOpen,          // not blocked: handle the registration
    bvIgnore,        // blocked, and no player can have logged in since it was last looked at
    bvNewLoginOnly,  // blocked: handle it only for a player that logged in after the block began
  };

  // Whether registrations from `addrNet` (network order) are ignored at nowMs.
  bool Blocked(std::uint32_t addrNet, std::int64_t nowMs) const;
  // How a registration from `addrNet` is treated at nowMs, given the game
  // server's login count `logins`; for bvNewLoginOnly `blockedSinceMs`
  // receives when the block began.
  TBlockVerdict Judge(std::uint32_t addrNet, std::int64_t nowMs, std::uint32_t logins,
                      std::int64_t& blockedSinceMs) const;
  // The blocked address has, at login count `logins`, no player that logged
  // in after its block began and has not registered yet: its registrations
  // are ignored unseen until the count moves. Nothing for an unknown address.
  void NoNewLogins(std::uint32_t addrNet, std::uint32_t logins);
  // Counts a refused registration from `addrNet`; true when this refusal
  // starts a block (once per block).
  bool Refused(std::uint32_t addrNet, std::int64_t nowMs);

  // The set whose slots an address may take (tests pick addresses that share one).
  static std::size_t SetOf(std::uint32_t addrNet);

 private:
  struct TSlot {
    bool used = false;
    std::uint32_t addrNet = 0;
    std::int64_t lastMs = 0;          // the last refusal counted
    std::int64_t blockedSinceMs = 0;  // when the current (or last) block began
    std::int64_t blockedUntilMs = 0;  // ignored before this time
    // The login count at which the block was last found without a new
    // player; none at the start of a block (the first registration looks).
    std::optional<std::uint32_t> quietLogins;
    std::optional<TFrennRateLimit> refusals;
  };
  static constexpr std::size_t kSlots = kSets * kWays;
  // The address's slot index, or kSlots when it has none.
  std::size_t IndexOf(std::uint32_t addrNet) const;
  // The address's slot; a new one takes a free slot, else the least recently
  // refused unblocked slot of its set, else the block that ends first.
  TSlot& Claim(std::uint32_t addrNet, std::int64_t nowMs);

  std::array<TSlot, kSlots> FSlots{};
};

}  // namespace orvex
