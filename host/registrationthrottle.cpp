/*
 * Implements a per-address refusal counter in a fixed table split into sets, and a registration
 * budget for each login. Each address hashes to one set of kWays slots. IndexOf only looks up an
 * address, while Claim finds or evicts a slot. Only Refused calls Claim, so only refusals add
 * addresses. When a slot's rate limiter runs dry, Refused starts a block, and Judge, NoNewLogins,
 * GuessWhileWaiting and SameGuess then read or update that block's state. TLoginRegistrations
 * pairs a token bucket with a flag, so that each flood of drops is reported once.
 */
#include "host/registrationthrottle.h"

namespace orvex {

std::size_t TRegistrationThrottle::SetOf(std::uint32_t addrNet) {
  // Fibonacci hashing: neighbouring addresses land in different sets.
  return static_cast<std::size_t>((addrNet * 2654435761u) >> 25) % kSets;
}

std::size_t TRegistrationThrottle::IndexOf(std::uint32_t addrNet) const {
  // Set 3, for example, owns slots 24 to 31.
  const std::size_t first = SetOf(addrNet) * kWays;
  for (std::size_t i = first; i < first + kWays; ++i)
    if (FSlots[i].used && FSlots[i].addrNet == addrNet) return i;
  // kSlots is one past the last index and serves as the not-found value.
  return kSlots;
}

bool TRegistrationThrottle::Blocked(std::uint32_t addrNet, std::int64_t nowMs) const {
  const std::size_t i = IndexOf(addrNet);
  return i < kSlots && nowMs < FSlots[i].blockedUntilMs;
}

TRegistrationThrottle::TBlockVerdict TRegistrationThrottle::Judge(std::uint32_t addrNet, std::int64_t nowMs,
                                                                  std::uint32_t logins,
                                                                  std::int64_t& blockedSinceMs) const {
  const std::size_t i = IndexOf(addrNet);
  // A block that has expired reads as open even though its fields remain; the next block Refused
  // starts resets them.
  if (i == kSlots || nowMs >= FSlots[i].blockedUntilMs) return TBlockVerdict::bvOpen;
  const TSlot& s = FSlots[i];
  // Registrations are dropped unseen after enough guesses, or while the login count equals the one
  // last found without a new player.
  if (s.closed || (s.quietLogins && *s.quietLogins == logins)) return TBlockVerdict::bvIgnore;
  blockedSinceMs = s.blockedSinceMs;
  return TBlockVerdict::bvNewLoginOnly;
}

void TRegistrationThrottle::NoNewLogins(std::uint32_t addrNet, std::uint32_t logins) {
  if (const std::size_t i = IndexOf(addrNet); i < kSlots) FSlots[i].quietLogins = logins;
}

bool TRegistrationThrottle::GuessWhileWaiting(std::uint32_t addrNet, std::int64_t nowMs,
                                              std::uint64_t nodeKey, std::uint32_t logins) {
  const std::size_t i = IndexOf(addrNet);
  if (i == kSlots || nowMs >= FSlots[i].blockedUntilMs || FSlots[i].closed) return false;
  TSlot& s = FSlots[i];
  // The count is stored even for a repeated node, so SameGuess matches at this count.
  s.lastGuessLogins = logins;
  // Naming the same node again is not a new guess.
  if (s.guesses > 0 && s.lastGuess == nodeKey) return false;
  s.lastGuess = nodeKey;
  // With kBlockedGuesses at 20, the twentieth distinct node sets closed and answers true; later
  // calls stop at the check above, so true comes once per block.
  s.closed = ++s.guesses >= kBlockedGuesses;
  return s.closed;
}

bool TRegistrationThrottle::SameGuess(std::uint32_t addrNet, std::uint64_t nodeKey,
                                      std::uint32_t logins) const {
  const std::size_t i = IndexOf(addrNet);
  if (i == kSlots) return false;
  const TSlot& s = FSlots[i];
  // guesses is reset per block but lastGuess is not, so guesses > 0 keeps a node guessed in an
  // earlier block from matching.
  return s.guesses > 0 && s.lastGuess == nodeKey && s.lastGuessLogins == logins;
}

TRegistrationThrottle::TSlot& TRegistrationThrottle::Claim(std::uint32_t addrNet, std::int64_t nowMs) {
  if (const std::size_t found = IndexOf(addrNet); found < kSlots) return FSlots[found];
  const std::size_t first = SetOf(addrNet) * kWays;
  TSlot* victim = nullptr;
  // A free slot is taken before any eviction.
  for (std::size_t i = first; i < first + kWays && victim == nullptr; ++i)
    if (!FSlots[i].used) victim = &FSlots[i];
  // No free slot: the least recently refused unblocked address makes room.
  if (victim == nullptr) {
    for (std::size_t i = first; i < first + kWays; ++i) {
      TSlot& s = FSlots[i];
      // Only unblocked slots may be evicted here, the one refused longest ago first.
      if (nowMs >= s.blockedUntilMs && (victim == nullptr || s.lastMs < victim->lastMs)) victim = &s;
    }
  }
  // Every slot of the set is blocked: the block that ends first makes room.
  if (victim == nullptr) {
    // When every slot in the set is blocked, the block that ends first is lost.
    victim = &FSlots[first];
    for (std::size_t i = first + 1; i < first + kWays; ++i)
      if (FSlots[i].blockedUntilMs < victim->blockedUntilMs) victim = &FSlots[i];
  }
  victim->used = true;
  victim->addrNet = addrNet;
  victim->lastMs = nowMs;
  victim->blockedSinceMs = 0;
  victim->blockedUntilMs = 0;
  victim->quietLogins.reset();
  victim->guesses = 0;
  victim->closed = false;
  // emplace replaces the evicted address's limiter with a full burst.
  victim->refusals.emplace(kBurst, kRefillMs);
  return *victim;
}

bool TRegistrationThrottle::Refused(std::uint32_t addrNet, std::int64_t nowMs) {
  TSlot& slot = Claim(addrNet, nowMs);
  // lastMs is updated for an existing slot as well, which is what eviction compares.
  slot.lastMs = nowMs;
  // Refusals during a block are neither counted nor extend it.
  if (nowMs < slot.blockedUntilMs) return false;
  std::uint64_t held = 0;
  if (slot.refusals->Allow(nowMs, held)) return false;
  slot.blockedSinceMs = nowMs;
  // A block that starts at 1000 ms ends at 61000 ms.
  slot.blockedUntilMs = nowMs + kBlockMs;
  slot.quietLogins.reset();
  slot.guesses = 0;
  slot.closed = false;
  // The count starts afresh when the block ends.
  slot.refusals.emplace(kBurst, kRefillMs);
  return true;
}

bool TLoginRegistrations::Dropped() {
  const bool first = !FReported;
  FReported = true;
  return first;
}

bool TLoginRegistrations::Ignored(std::int64_t nowMs, bool& report) {
  report = false;
  const int available = FBudget.Available(nowMs);
  // A full budget means the flood is over, so the next drop is reported again.
  if (available == kBurst) FReported = false;  // quiet long enough for a whole burst: a new flood
  // Ignored only reads the budget; Spend is what takes from it.
  if (available > 0) return false;
  report = Dropped();
  return true;
}

bool TLoginRegistrations::Spend(std::int64_t nowMs, bool& report) {
  report = false;
  if (FBudget.Take(nowMs)) return false;
  report = Dropped();
  return true;
}

}  // namespace orvex
