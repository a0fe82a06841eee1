// Refused relay registrations counted per source address: a burst blocks the address for a while, a
// slow trickle never does, and a crowd of other addresses neither blocks nor frees it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvex
