// Refused relay registrations counted per source address: a burst blocks the address for a while, a
// slow trickle never does, and a crowd of other addresses neither blocks nor frees it. A full set makes
// room with the least recently refused unblocked address; a blocked address is looked at again only
// after a login, and not at all once it has guessed too often while a new player waited. A login's own
// budget drops what goes beyond it and nothing more: a client that keeps retrying is heard again as it
// refills.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "host/registrationthrottle.h"

namespace orvex {
namespace {

using T = TRegistrationThrottle;

TEST(RegistrationThrottle, BurstBlocksOnlyThatAddressForAWhile) {
  T throttle;
  const std::uint32_t noisy = htonl(0x0A000005), quiet = htonl(0x0A000006);
  std::int64_t now = 1'000'000;
  for (int i = 0; i < T::kBurst; ++i) EXPECT_FALSE(throttle.Refused(noisy, now)) << i;
  EXPECT_FALSE(throttle.Blocked(noisy, now));
  EXPECT_TRUE(throttle.Refused(noisy, now));       // the one beyond the burst starts the block
  EXPECT_FALSE(throttle.Refused(noisy, now + 1));  // once per block
  EXPECT_TRUE(throttle.Blocked(noisy, now + T::kBlockMs - 1));
  EXPECT_FALSE(throttle.Blocked(quiet, now));
  EXPECT_FALSE(throttle.Blocked(noisy, now + T::kBlockMs));
  // Afterwards a whole burst passes again.
  now += T::kBlockMs;
  for (int i = 0; i < T::kBurst; ++i) EXPECT_FALSE(throttle.Refused(noisy, now)) << i;
  EXPECT_TRUE(throttle.Refused(noisy, now));
}

TEST(RegistrationThrottle, SlowRefusalsNeverBlock) {
  T throttle;
  const std::uint32_t addr = htonl(0xC0A80001);
  for (std::int64_t now = 0; now < 10 * T::kBlockMs; now += T::kRefillMs)
    ASSERT_FALSE(throttle.Refused(addr, now)) << now;
  EXPECT_FALSE(throttle.Blocked(addr, 10 * T::kBlockMs));
}

TEST(RegistrationThrottle, ManyOtherAddressesDoNotFreeABlockedOne) {
  T throttle;
  const std::uint32_t noisy = htonl(0x0A000005);
  for (int i = 0; i <= T::kBurst; ++i) throttle.Refused(noisy, 0);
  ASSERT_TRUE(throttle.Blocked(noisy, 0));
  // Far more addresses than the table has slots, one refusal each.
  for (std::uint32_t i = 1; i <= 200'000; ++i) {
    const std::uint32_t other = htonl(0x0B000000u + i);
    EXPECT_FALSE(throttle.Refused(other, 1)) << i;
    EXPECT_FALSE(throttle.Blocked(other, 1));
  }
  EXPECT_TRUE(throttle.Blocked(noisy, 1));
}

// `count` addresses (network order) whose slots are looked for in one set.
std::vector<std::uint32_t> ThrottleSetMates(std::size_t count) {
  std::vector<std::uint32_t> out{htonl(0x0A000001)};
  const std::size_t set = T::SetOf(out.front());
  for (std::uint32_t host = 0x0A000002; out.size() < count; ++host)
    if (T::SetOf(htonl(host)) == set) out.push_back(htonl(host));
  return out;
}

struct ThrottleEvictionCase {
  const char* name;
  std::int64_t lastRefusalMs[T::kWays];  // after the first refusal at 0, slot by slot
  std::set<std::size_t> blocked;         // slots whose address is blocked
  std::size_t victim;                    // the slot a new address takes
};

TEST(RegistrationThrottle, NewAddressInAFullSetEvictsTheLeastRecentlyRefusedUnblockedOne) {
  const ThrottleEvictionCase cases[] = {
      {"oldest first in the set", {10, 20, 30, 40, 50, 60, 70, 80}, {}, 0},
      {"oldest further on", {50, 60, 70, 80, 90, 20, 30, 40}, {}, 5},
      {"blocked ones stay, however old", {50, 60, 70, 80, 90, 20, 30, 40}, {5, 6}, 7},
      {"all blocked: the block that ends first",
       {50, 60, 70, 80, 90, 20, 30, 40},
       {0, 1, 2, 3, 4, 5, 6, 7},
       5},
  };
  for (const ThrottleEvictionCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    T throttle;
    const std::vector<std::uint32_t> addr = ThrottleSetMates(T::kWays + 1);
    // The set fills slot by slot; then each address uses up its burst (within one refill interval), and
    // the blocked ones go one refusal further.
    for (std::size_t i = 0; i < T::kWays; ++i) throttle.Refused(addr[i], 0);
    for (std::size_t i = 0; i < T::kWays; ++i) {
      const int more = T::kBurst - 1 + (tc.blocked.count(i) ? 1 : 0);
      for (int k = 0; k < more; ++k) throttle.Refused(addr[i], tc.lastRefusalMs[i]);
      ASSERT_EQ(throttle.Blocked(addr[i], tc.lastRefusalMs[i]), tc.blocked.count(i) == 1) << i;
    }
    const std::int64_t now = 200;
    EXPECT_FALSE(throttle.Refused(addr[T::kWays], now));
    // A kept address's next refusal blocks it (or it stays blocked); the victim's count starts afresh.
    for (std::size_t i = 0; i < T::kWays; ++i) {
      if (i == tc.victim) continue;
      if (tc.blocked.count(i))
        EXPECT_TRUE(throttle.Blocked(addr[i], now)) << i;
      else
        EXPECT_TRUE(throttle.Refused(addr[i], now)) << i << " lost its count";
    }
    EXPECT_FALSE(throttle.Blocked(addr[tc.victim], now));
    EXPECT_FALSE(throttle.Refused(addr[tc.victim], now))
        << "slot " << tc.victim << " was not the one evicted";
  }
}

TEST(RegistrationThrottle, BlockedAddressIsLookedAtAgainOnlyAfterALogin) {
  T throttle;
  const std::uint32_t addr = htonl(0x0A000009);
  std::int64_t since = -1;
  EXPECT_EQ(throttle.Judge(addr, 5, 0, since), T::TBlockVerdict::bvOpen);
  for (int i = 0; i <= T::kBurst; ++i) throttle.Refused(addr, 100);
  ASSERT_TRUE(throttle.Blocked(addr, 100));
  // A new block is looked at once; found without a new player, it is ignored until the login count moves.
  EXPECT_EQ(throttle.Judge(addr, 200, 7, since), T::TBlockVerdict::bvNewLoginOnly);
  EXPECT_EQ(since, 100);
  throttle.NoNewLogins(addr, 7);
  EXPECT_EQ(throttle.Judge(addr, 300, 7, since), T::TBlockVerdict::bvIgnore);
  EXPECT_EQ(throttle.Judge(addr, 300, 8, since), T::TBlockVerdict::bvNewLoginOnly);
  EXPECT_EQ(throttle.Judge(addr, 100 + T::kBlockMs, 7, since), T::TBlockVerdict::bvOpen);
  // The next block starts looked at again, at the same login count too.
  const std::int64_t later = 100 + T::kBlockMs;
  for (int i = 0; i <= T::kBurst; ++i) throttle.Refused(addr, later);
  ASSERT_TRUE(throttle.Blocked(addr, later));
  EXPECT_EQ(throttle.Judge(addr, later, 7, since), T::TBlockVerdict::bvNewLoginOnly);
  EXPECT_EQ(since, later);
}

TEST(RegistrationThrottle, GuessesWhileAPlayerWaitsCloseTheBlockToEveryLoginUntilItEnds) {
  T throttle;
  const std::uint32_t addr = htonl(0x0A00000A), other = htonl(0x0A00000B);
  std::int64_t since = -1;
  EXPECT_FALSE(throttle.GuessWhileWaiting(addr, 0, 1, 7)) << "an unknown address has no block to close";
  for (int i = 0; i <= T::kBurst; ++i) throttle.Refused(addr, 100);
  for (int i = 0; i <= T::kBurst; ++i) throttle.Refused(other, 100);
  ASSERT_TRUE(throttle.Blocked(addr, 100));
  EXPECT_FALSE(throttle.SameGuess(addr, 1, 7)) << "nothing guessed yet";
  for (std::uint64_t node = 1; node < T::kBlockedGuesses; ++node) {
    ASSERT_FALSE(throttle.GuessWhileWaiting(addr, 200, node, 7)) << node;
    ASSERT_EQ(throttle.Judge(addr, 200, 7, since), T::TBlockVerdict::bvNewLoginOnly) << node;
    // The same node again is no new guess, and is dropped unseen until the login count moves.
    ASSERT_FALSE(throttle.GuessWhileWaiting(addr, 200, node, 7)) << node;
    ASSERT_TRUE(throttle.SameGuess(addr, node, 7)) << node;
    ASSERT_FALSE(throttle.SameGuess(addr, node, 8)) << node;
    ASSERT_FALSE(throttle.SameGuess(addr, node + 1, 7)) << node;
  }
  EXPECT_FALSE(throttle.SameGuess(other, T::kBlockedGuesses - 1, 7)) << "guesses count per address";
  // Judged again after a login, the last node guessed still counts once.
  EXPECT_FALSE(throttle.GuessWhileWaiting(addr, 200, T::kBlockedGuesses - 1, 8));
  EXPECT_TRUE(throttle.SameGuess(addr, T::kBlockedGuesses - 1, 8));
  EXPECT_EQ(throttle.Judge(addr, 200, 8, since), T::TBlockVerdict::bvNewLoginOnly);
  EXPECT_TRUE(throttle.GuessWhileWaiting(addr, 200, 1, 8)) << "a node guessed before, but not last";
  EXPECT_FALSE(throttle.GuessWhileWaiting(addr, 201, 500, 8)) << "once per block";
  // Closed: no login count, looked at or not, opens it again; the other blocked address is still heard.
  for (std::uint32_t logins : {7u, 8u, 1000u})
    EXPECT_EQ(throttle.Judge(addr, 300, logins, since), T::TBlockVerdict::bvIgnore) << logins;
  throttle.NoNewLogins(addr, 7);
  EXPECT_EQ(throttle.Judge(addr, 300, 9, since), T::TBlockVerdict::bvIgnore);
  EXPECT_EQ(throttle.Judge(other, 300, 9, since), T::TBlockVerdict::bvNewLoginOnly);
  EXPECT_EQ(throttle.Judge(addr, 100 + T::kBlockMs, 9, since), T::TBlockVerdict::bvOpen);
  EXPECT_FALSE(throttle.GuessWhileWaiting(addr, 100 + T::kBlockMs, 600, 9)) << "no block, nothing to close";
  // The next block starts open to new logins, with its own count of guesses.
  const std::int64_t later = 100 + T::kBlockMs;
  for (int i = 0; i <= T::kBurst; ++i) throttle.Refused(addr, later);
  ASSERT_TRUE(throttle.Blocked(addr, later));
  EXPECT_EQ(throttle.Judge(addr, later, 9, since), T::TBlockVerdict::bvNewLoginOnly);
  EXPECT_FALSE(throttle.SameGuess(addr, 1, 8));
  for (std::uint64_t node = 1; node < T::kBlockedGuesses; ++node)
    ASSERT_FALSE(throttle.GuessWhileWaiting(addr, later, node, 9)) << node;
  EXPECT_TRUE(throttle.GuessWhileWaiting(addr, later, T::kBlockedGuesses, 9));
}

// A player's game restarted: its driver retries the registration from a new endpoint at `perSecond`
// while the old endpoint, silent from 0 on, keeps the player for kSilenceMs; before it starts, a
// stranger behind the same address may have sent `spentBefore` registrations naming the login. Each
// registration the budget lets through is refused before kSilenceMs and answered from then on.
TEST(LoginRegistrations, ARetryingClientIsAnsweredWithinARefillOfItsOldEndpointFallingSilent) {
  constexpr std::int64_t kSilenceMs = 30000;
  using L = TLoginRegistrations;
  for (const int perSecond : {1, 5, 20, 100}) {
    for (const int spentBefore : {0, 25}) {
      L login;
      int reports = 0;
      // One registration at nowMs: dropped, refused (spends) or answered.
      const auto send = [&](std::int64_t nowMs, bool answer) {
        bool report = false;
        if (login.Ignored(nowMs, report)) {
          reports += report;
          return false;
        }
        if (answer) return true;
        reports += login.Spend(nowMs, report) && report;
        return false;
      };
      for (int i = 0; i < spentBefore; ++i) send(0, false);
      const std::int64_t periodMs = 1000 / perSecond;
      std::int64_t answeredMs = -1;
      for (std::int64_t t = 0; t < 2 * kSilenceMs && answeredMs < 0; t += periodMs)
        if (send(t, t >= kSilenceMs)) answeredMs = t;
      const std::string what = std::to_string(perSecond) + "/s after " + std::to_string(spentBefore);
      ASSERT_GE(answeredMs, kSilenceMs) << what;
      EXPECT_LE(answeredMs, kSilenceMs + std::max<std::int64_t>(periodMs, L::kRefillMs)) << what;
      EXPECT_LE(reports, 1) << what << ": one line for the flood";
      EXPECT_EQ(reports, perSecond > 2 || spentBefore > 0 ? 1 : 0) << what;
    }
  }
}

// A stranger's flood naming a login costs it what it spends: a burst, then one registration per refill
// is looked at, every other one is dropped unseen; once the flood ends and the budget is full again, a
// new flood is said again.
TEST(LoginRegistrations, AFloodIsLookedAtOncePerRefillAndSaidOnce) {
  using L = TLoginRegistrations;
  L login;
  int handled = 0, reports = 0;
  for (std::int64_t t = 0; t < 10000; ++t) {  // 1000 a second for 10 s
    bool report = false;
    if (login.Ignored(t, report)) {
      reports += report;
      continue;
    }
    ++handled;
    EXPECT_FALSE(login.Spend(t, report)) << t << ": what was let through has a token";
  }
  EXPECT_EQ(handled, L::kBurst + 10000 / L::kRefillMs - 1);
  EXPECT_EQ(reports, 1);
  bool report = false;
  EXPECT_FALSE(login.Ignored(10000 + L::kBurst * L::kRefillMs, report)) << "full again";
  for (int i = 0; i < L::kBurst; ++i) ASSERT_FALSE(login.Spend(20000, report));
  EXPECT_TRUE(login.Spend(20000, report));
  EXPECT_TRUE(report) << "a new flood";
}

}  // namespace
}  // namespace orvex
