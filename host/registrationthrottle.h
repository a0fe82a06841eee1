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
// none; until that count moves, its registrations are dropped unseen. While
// such a player waits, a registration from the address that names no player
// logged in from it is a guess at the waiting player's TCP port: after
// kBlockedGuesses guesses in one block the address is ignored until the block
// ends, whatever logs in meanwhile, so a block gives a stranger sweeping from
// the address no more guesses than no block would (and shuts the waiting
// player out with it). The same node named again is no new guess; at the same
// login count it is dropped unseen.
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
  // Guesses at a waiting player's TCP port that one block hears.
  static constexpr int kBlockedGuesses = 20;
  // Addresses tracked at once: kSets sets of kWays slots each.
  static constexpr std::size_t kSets = 128;
  static constexpr std::size_t kWays = 8;

  enum class TBlockVerdict {
    bvOpen,          // not blocked: handle the registration
    bvIgnore,        // blocked, and no new player can be heard (none logged in since, or too many guesses)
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
  // The blocked address guessed, at login count `logins`, the node `nodeKey`
  // (TIPXNode::Key of the registration's destination node) while one of its
  // players waited. A node other than the last one guessed is a new guess;
  // the kBlockedGuesses-th new guess of a block makes every later
  // registration of the block ignored unseen, and answers true (once per
  // block). Nothing for an unknown or unblocked address.
  bool GuessWhileWaiting(std::uint32_t addrNet, std::int64_t nowMs, std::uint64_t nodeKey,
                         std::uint32_t logins);
  // For a registration Judge answered bvNewLoginOnly: whether it names the
  // node last guessed at the same login count, so that it is dropped unseen.
  bool SameGuess(std::uint32_t addrNet, std::uint64_t nodeKey, std::uint32_t logins) const;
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
    int guesses = 0;                    // new guesses of the current block
    bool closed = false;                // the current block hears no new player any more
    std::uint64_t lastGuess = 0;        // the node last guessed (when guesses > 0)
    std::uint32_t lastGuessLogins = 0;  // the login count it was last judged at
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

// The registrations one login pays for: those naming it from its own address
// that were refused (its endpoint still heard from, a node another player
// holds) or that repeat the endpoint it has registered. A burst of kBurst
// passes, then one more every kRefillMs, like the address's refusals; those
// beyond the budget are dropped unseen, and nothing more: the budget refills
// while they come, so a client that keeps retrying is heard again every
// kRefillMs, and its first registration after its old endpoint went silent is
// answered within kRefillMs. Its relaying goes on. Only the sender's address
// can spend a login's budget (a registration from elsewhere is a guess at its
// address, counted by TRegistrationThrottle).
//
// Threads: the relay thread only (not thread safe).
class TLoginRegistrations {
 public:
  static constexpr int kBurst = 20;
  static constexpr std::int64_t kRefillMs = 500;

  // Whether a registration naming the login at nowMs is dropped unseen: its
  // budget is empty. Takes nothing. `report` is set when this is the login's
  // first drop since its budget was last full (one line per flood). Cheap: no
  // lock, no line.
  bool Ignored(std::int64_t nowMs, bool& report);
  // Spends from the budget for a refused or repeated registration at nowMs;
  // true when the budget was empty: this registration is dropped (`report` as
  // for Ignored).
  bool Spend(std::int64_t nowMs, bool& report);

 private:
  // A registration dropped: whether it is the first since the budget was last full.
  bool Dropped();

  TFrennTokenBucket FBudget{kBurst, kRefillMs};
  bool FReported = false;  // a drop was reported and the budget has not been full since
};

}  // namespace orvex
