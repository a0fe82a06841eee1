// Waiting credentials and the record of guessing addresses: credentials of a paced address are taken in
// the order they arrived and an address when it is due; a connection that goes drops its credentials;
// an address that never spent holds no record whatever other addresses do; connections of guessing
// addresses are the first closed past the bound before login.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "foundation/FrennRateLimit.h"
#include "host/clients.h"
#include "host/connectionlimits.h"
#include "host/pacedcredentials.h"

namespace orvex {
namespace {

TEST(PacedCredentials, EachAddressInArrivalOrderEachAddressWhenItIsDue) {
  TOrvexServerClient c[5];
  TPacedCredentials q;
  const std::uint32_t a = 1, b = 2;
  q.Push(a, &c[0], 2000);
  q.Push(b, &c[1], 1000);
  q.Push(a, &c[2], 500);  // its address has a turn already: the time given counts for nothing
  q.Push(a, &c[3], 0);
  EXPECT_TRUE(q.Waiting(a));
  EXPECT_EQ(q.Size(), 4u);
  EXPECT_EQ(q.NextDueMs(), 1000);
  std::uint32_t address = 0;
  EXPECT_EQ(q.PopDue(999, address), nullptr);
  EXPECT_EQ(q.PopDue(1000, address), &c[1]);
  EXPECT_EQ(address, b);
  q.Reschedule(b, 3000);  // nothing more of b: no turn
  EXPECT_FALSE(q.Waiting(b));
  EXPECT_EQ(q.PopDue(1999, address), nullptr);
  EXPECT_EQ(q.PopDue(2000, address), &c[0]);
  EXPECT_EQ(address, a);
  // While a's first is being read, another of a arrives: it goes behind the others.
  q.Push(a, &c[4], 0);
  q.Reschedule(a, 4000);
  EXPECT_EQ(q.NextDueMs(), 4000);
  q.Remove(a, &c[2]);  // its connection closed
  EXPECT_EQ(q.PopDue(4000, address), &c[3]);
  q.Reschedule(a, 4000);  // a right password: the next at once
  EXPECT_EQ(q.PopDue(4000, address), &c[4]);
  q.Reschedule(a, 6000);
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_FALSE(q.Waiting(a));
  EXPECT_EQ(q.NextDueMs(), TPacedCredentials::kNeverMs);
  q.Remove(a, &c[0]);  // not waiting: nothing
}

TEST(PacedCredentials, RemovingTheLastOfAnAddressDropsItsTurn) {
  TOrvexServerClient c[2];
  TPacedCredentials q;
  q.Push(7, &c[0], 100);
  q.Push(8, &c[1], 200);
  q.Remove(7, &c[0]);
  EXPECT_EQ(q.NextDueMs(), 200);
  std::uint32_t address = 0;
  EXPECT_EQ(q.PopDue(1000, address), &c[1]);
  EXPECT_EQ(address, 8u);
}

// 65,536 addresses spending at once each keep their own bucket; an address that never spent has a full
// burst and is due at once, however many others spend.
TEST(FrennSourceBuckets, EveryGuessingAddressUpToTheCapacityKeepsItsOwnBucket) {
  constexpr int kBurst = 5;
  constexpr std::int64_t kInterval = 2000;
  TFrennSourceBuckets record(kBurst, kInterval);
  const std::int64_t now = 100000;
  for (std::uint32_t s = 0; s < 65536; ++s)
    for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(record.Take(0x0A000000u + s, now)) << s;
  EXPECT_EQ(record.Held(now), 65536u);
  for (std::uint32_t s = 0; s < 65536; s += 4099) EXPECT_EQ(record.Available(0x0A000000u + s, now), 0) << s;
  const std::uint32_t honest = 0x0B000001u;
  EXPECT_EQ(record.Available(honest, now), kBurst);
  EXPECT_EQ(record.NextTokenMs(honest, now), now);
  // Beyond the capacity the further spending sources are paced through their shared places: none takes
  // more than a burst; the honest one still holds none.
  for (std::uint32_t s = 0; s < 100; ++s) {
    int taken = 0;
    while (record.Take(0x0C000000u + s, now)) ++taken;
    EXPECT_LE(taken, kBurst) << s;
  }
  EXPECT_EQ(record.Available(honest, now), kBurst);
  // Quiet long enough to refill: the record makes room for new sources again.
  const std::int64_t later = now + kBurst * kInterval;
  EXPECT_EQ(record.Held(later), 0u);
  EXPECT_TRUE(record.Take(0x0D000001u, later));
  EXPECT_EQ(record.Available(0x0D000001u, later), kBurst - 1);
}

// A record of R addresses kept full by addresses that guess without pause, and 20·R + 100 further
// addresses guessing every 250 ms for a minute through 16 shared places: none of them takes more than
// its place allows in a minute (5, then 30 a minute), all of them together no more than the 16 places
// allow; one that found no token learns when its place has one again, and an address that never guessed
// is not slowed.
class SharedPlaces : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SharedPlaces, NoAddressBeyondTheRecordTakesMoreThanItsPlaceAllows) {
  constexpr int kBurst = 5;
  constexpr std::int64_t kInterval = 2000, kMinuteMs = 60000, kStepMs = 250;
  constexpr std::size_t kPlaces = 16;
  constexpr int kPerPlace = kBurst + static_cast<int>(kMinuteMs / kInterval);  // 35
  const std::size_t recordSize = GetParam();
  TFrennSourceBuckets buckets(kBurst, kInterval, recordSize, kPlaces);
  std::int64_t now = 1000;
  for (std::uint32_t r = 0; r < recordSize; ++r) buckets.Take(0x0A000000u + r, now);
  const std::size_t further = 20 * recordSize + 100;
  std::vector<int> taken(further, 0);
  int total = 0;
  for (std::int64_t t = 0; t < kMinuteMs; t += kStepMs, now += kStepMs) {
    if (t % kInterval == 0)  // the record's addresses keep spending, so the record stays full
      for (std::uint32_t r = 0; r < recordSize; ++r) buckets.Take(0x0A000000u + r, now);
    for (std::size_t s = 0; s < further; ++s) {
      const auto source = static_cast<std::uint32_t>(0x0C000000u + s);
      if (buckets.Take(source, now)) {
        ++taken[s];
        ++total;
      } else {
        ASSERT_GT(buckets.NextTokenMs(source, now), now) << "a source without a token is due again at once";
      }
    }
  }
  for (std::size_t s = 0; s < further; ++s) EXPECT_LE(taken[s], kPerPlace) << "address " << s;
  EXPECT_LE(total, static_cast<int>(kPlaces) * kPerPlace) << "the places were not shared";
  EXPECT_GT(total, 0);
  EXPECT_EQ(buckets.Available(0x0B000001u, now), kBurst) << "an address that never guessed";
}

INSTANTIATE_TEST_SUITE_P(RecordSize, SharedPlaces, ::testing::Values(1, 16, 256));

// Past the bound in all, refused connections go first, then waiting ones, each the oldest first; a
// fresh connection goes only when neither is left.
TEST(PreLoginEvictionChoice, ConnectionsOfGuessingAddressesGoFirst) {
  const auto ip = [](std::uint8_t last) { return htonl(0x7F000000u | last); };
  std::vector<TPreLoginEntry> entries = {{ip(1), 1, 0},
                                         {ip(2), 2, kPreLoginWaiting},
                                         {ip(3), 3, kPreLoginRefused},
                                         {ip(4), 4, kPreLoginRefused},
                                         {ip(5), 5, 0}};
  EXPECT_EQ(ChoosePreLoginEviction(entries, 64, 5, 16), -1) << "within the bounds";
  EXPECT_EQ(ChoosePreLoginEviction(entries, 64, 4, 16), 2) << "the oldest refused";
  entries.erase(entries.begin() + 2, entries.begin() + 4);
  EXPECT_EQ(ChoosePreLoginEviction(entries, 64, 2, 16), 1) << "then the oldest waiting";
  entries.erase(entries.begin() + 1);
  EXPECT_EQ(ChoosePreLoginEviction(entries, 64, 1, 16), 0) << "then the oldest of all";
  // The bound per address still comes first.
  std::vector<TPreLoginEntry> oneAddress = {{ip(9), 1, 0}, {ip(9), 2, 0}, {ip(8), 3, kPreLoginRefused}};
  EXPECT_EQ(ChoosePreLoginEviction(oneAddress, 1, 10, 16), 0);
}

// Past the bound per address, the address keeps the connection that waits longest: its oldest refused
// connection goes first, then its oldest that sent no credentials, then the one whose credentials began to
// wait last, whatever the accept order (a player waiting behind guessers that reconnect).
TEST(PreLoginEvictionChoice, PastTheBoundPerAddressTheWaitingPlayerIsKept) {
  const auto ip = [](std::uint8_t last) { return htonl(0x7F000000u | last); };
  const std::uint32_t shared = ip(50);
  // {address, accept order, pacing, wait order}: the player (first) was accepted first and waits since
  // wait order 3; the guessers reconnected after it, and two of them began to wait after it.
  std::vector<TPreLoginEntry> entries = {{shared, 1, kPreLoginWaiting, 3},
                                         {shared, 5, kPreLoginWaiting, 5},
                                         {shared, 6, kPreLoginRefused, 0},
                                         {shared, 7, 0, 0},
                                         {shared, 8, kPreLoginRefused, 0},
                                         {shared, 9, kPreLoginWaiting, 6},
                                         {shared, 3, 0, 0},
                                         {ip(7), 2, kPreLoginRefused, 0}};
  // Each expected index is into the list as it stands after the entries chosen before were closed.
  const struct {
    const char* what;
    int expected;
  } steps[] = {{"the address's oldest refused, not another address's", 2},
               {"its next refused", 3},
               {"then its oldest that sent no credentials", 4},
               {"its next", 2},
               {"then the one that began to wait last", 2},
               {"then the next to last", 1}};
  for (const auto& step : steps) {
    ASSERT_EQ(ChoosePreLoginEviction(entries, 1, 100, 16), step.expected) << step.what;
    entries.erase(entries.begin() + step.expected);
  }
  EXPECT_EQ(ChoosePreLoginEviction(entries, 1, 100, 16), -1) << "the player keeps its place";
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].order, 1u);
}

}  // namespace
}  // namespace orvex
