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
  // Beyond the capacity the further spending sources share one bucket; the honest one still holds none.
  int shared = 0;
  for (std::uint32_t s = 0; s < 100; ++s)
    while (record.Take(0x0C000000u + s, now)) ++shared;
  EXPECT_LE(shared, kBurst) << "sources beyond the capacity spend one shared burst";
  EXPECT_EQ(record.Available(honest, now), kBurst);
  // Quiet long enough to refill: the record makes room for new sources again.
  const std::int64_t later = now + kBurst * kInterval;
  EXPECT_EQ(record.Held(later), 0u);
  EXPECT_TRUE(record.Take(0x0D000001u, later));
  EXPECT_EQ(record.Available(0x0D000001u, later), kBurst - 1);
}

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

}  // namespace
}  // namespace orvex
