/*
 * Checks that the built program runs with "-v" and exits with status zero.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(Smoke, BinaryExists) {
  std::string cmd = std::string(ORVEX_BINARY) + " -v > /dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}
