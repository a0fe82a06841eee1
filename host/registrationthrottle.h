#pragma once
// Refused relay registrations, counted per source IPv4 address. An address
// whose registrations are refused in a burst is ignored for a while: its
// registrations are dropped before any player is looked up. The table has a
// fixed number of slots, so strangers with many addresses cannot grow it.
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

  // Whether registrations from `addrNet` (network order) are ignored at nowMs.
  bool Blocked(std::uint32_t addrNet, std::int64_t nowMs) const;
  // Counts a refused registration from `addrNet`; true when this refusal
  // starts a block (once per block).
  bool Refused(std::uint32_t addrNet, std::int64_t nowMs);

 private:
  struct TSlot {
    bool used = false;
    std::uint32_t addrNet = 0;
    std::int64_t lastMs = 0;          // the last refusal counted
    std::int64_t blockedUntilMs = 0;  // ignored before this time
    std::optional<TFrennRateLimit> refusals;
  };
  static constexpr std::size_t kSlots = kSets * kWays;
  static std::size_t SetOf(std::uint32_t addrNet);
  // The address's slot index, or kSlots when it has none.
  std::size_t IndexOf(std::uint32_t addrNet) const;
  // The address's slot; a new one takes a free slot, else the least recently
  // refused unblocked slot of its set, else the block that ends first.
  TSlot& Claim(std::uint32_t addrNet, std::int64_t nowMs);

  std::array<TSlot, kSlots> FSlots{};
};

}  // namespace orvex
