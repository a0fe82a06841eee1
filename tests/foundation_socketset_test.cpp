#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/FrennSockets.h"

using namespace orvex;

namespace {

// Pipes stand in for sockets: the set only deals with descriptor numbers and poll().
struct Pipes {
  std::vector<int> readEnds, writeEnds;
  explicit Pipes(int count) {
    for (int i = 0; i < count; ++i) {
      int fds[2];
      if (::pipe(fds) != 0) break;
      readEnds.push_back(fds[0]);
      writeEnds.push_back(fds[1]);
    }
  }
  ~Pipes() {
    for (int fd : readEnds) ::close(fd);
    for (int fd : writeEnds) ::close(fd);
  }
  bool Complete(int count) const { return static_cast<int>(readEnds.size()) == count; }
  void MakeReady(int i) { ASSERT_EQ(::write(writeEnds[static_cast<size_t>(i)], "x", 1), 1); }
};

// Raises the soft descriptor limit so that `needed` descriptors fit; false when the hard limit is lower.
bool EnsureDescriptors(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= needed) return true;
  if (limit.rlim_max < needed) return false;
  limit.rlim_cur = needed;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace

TEST(SocketSet, NumberOfSets) {
  struct Case {
    uint32_t maxSockets;
    int sets;
  } cases[] = {{0, 1}, {1, 1}, {1024, 1}, {1025, 2}, {2048, 2}, {2049, 3}};
  for (const Case& c : cases) EXPECT_EQ(TSocketSet(c.maxSockets).NumSets(), c.sets) << c.maxSockets;
}

TEST(SocketSet, AddingGoesRoundRobin) {
  TSocketSet one(10);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(one.CurrentSetIndex(), 0);
    one.AddSocket(100 + i);
  }
  TSocketSet two(2000);
  std::vector<int> used;
  for (int i = 0; i < 5; ++i) {
    used.push_back(two.CurrentSetIndex());
    two.AddSocket(100 + i);
  }
  EXPECT_EQ(used, (std::vector<int>{0, 1, 0, 1, 0}));
}

TEST(SocketSet, ReportsExactlyTheReadyDescriptors) {
  Pipes pipes(6);
  ASSERT_TRUE(pipes.Complete(6));
  TSocketSet set(6);
  for (int fd : pipes.readEnds) set.AddSocket(fd);
  int ready = -5;
  EXPECT_FALSE(set.Select(0, ready, 0));
  EXPECT_EQ(ready, 0);
  for (int fd : pipes.readEnds) EXPECT_FALSE(set.SocketReady(fd, 0));

  pipes.MakeReady(1);
  pipes.MakeReady(2);
  pipes.MakeReady(4);
  set.RemoveSocket(pipes.readEnds[2], 0);  // removed from the middle: no longer polled
  set.RemoveSocket(12345, 0);              // absent: nothing changes
  ASSERT_TRUE(set.Select(1000, ready, 0));
  EXPECT_EQ(ready, 2);
  std::vector<bool> expected = {false, true, false, false, true, false};
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(set.SocketReady(pipes.readEnds[i], 0), expected[i]) << i;
  EXPECT_FALSE(set.SocketReady(12345, 0));

  // An empty set times out with nothing ready.
  TSocketSet empty(1);
  EXPECT_FALSE(empty.Select(0, ready, 0));
  EXPECT_EQ(ready, 0);
}

TEST(SocketSet, MoreThan1024DescriptorsInSeveralSets) {
  constexpr int kCount = 2500;  // three sets: 834 + 833 + 833 descriptors
  if (!EnsureDescriptors(2 * kCount + 64))
    GTEST_SKIP() << "cannot raise RLIMIT_NOFILE to " << 2 * kCount + 64;
  Pipes pipes(kCount);
  ASSERT_TRUE(pipes.Complete(kCount));
  TSocketSet set(kCount);
  ASSERT_EQ(set.NumSets(), 3);
  std::vector<int> setOf(kCount);
  for (int i = 0; i < kCount; ++i) {
    setOf[static_cast<size_t>(i)] = set.CurrentSetIndex();
    set.AddSocket(pipes.readEnds[static_cast<size_t>(i)]);
  }
  // Descriptor numbers far above 1024 work the same as low ones.
  ASSERT_GT(pipes.readEnds.back(), 4000);
  std::vector<int> readyIndexes = {0, 1, 2, 1023, 1024, 1500, 2047, 2048, 2499};
  std::vector<bool> isReady(kCount, false);
  for (int i : readyIndexes) {
    pipes.MakeReady(i);
    isReady[static_cast<size_t>(i)] = true;
  }
  for (int s = 0; s < set.NumSets(); ++s) {
    int expectedCount = 0;
    for (int i : readyIndexes) expectedCount += setOf[static_cast<size_t>(i)] == s;
    int ready = 0;
    EXPECT_EQ(set.Select(0, ready, s), expectedCount > 0) << "set " << s;
    EXPECT_EQ(ready, expectedCount) << "set " << s;
  }
  for (int i = 0; i < kCount; ++i) {
    int fd = pipes.readEnds[static_cast<size_t>(i)];
    EXPECT_EQ(set.SocketReady(fd, setOf[static_cast<size_t>(i)]), isReady[static_cast<size_t>(i)]) << i;
  }
}

TEST(SocketSet, AFullSetIgnoresFurtherDescriptors) {
  constexpr int kCount = 1025;
  if (!EnsureDescriptors(2 * kCount + 64))
    GTEST_SKIP() << "cannot raise RLIMIT_NOFILE to " << 2 * kCount + 64;
  Pipes pipes(kCount);
  ASSERT_TRUE(pipes.Complete(kCount));
  TSocketSet set(1024);
  for (int fd : pipes.readEnds) set.AddSocket(fd);
  pipes.MakeReady(1023);
  pipes.MakeReady(1024);  // the 1025th was never added
  int ready = 0;
  ASSERT_TRUE(set.Select(0, ready, 0));
  EXPECT_EQ(ready, 1);
  EXPECT_TRUE(set.SocketReady(pipes.readEnds[1023], 0));
  EXPECT_FALSE(set.SocketReady(pipes.readEnds[1024], 0));
}

TEST(SocketSet, AddAndRemoveDoNotWaitForARunningPoll) {
  Pipes pipes(3);
  ASSERT_TRUE(pipes.Complete(3));
  TSocketSet set(8);
  set.AddSocket(pipes.readEnds[0]);
  std::atomic<int> ready{-1};
  std::thread poller([&] {
    int n = 0;
    set.Select(-1, n, 0);  // waits until the wake-up pipe gets a byte
    ready = n;
  });
  // Give the poller time to enter poll(); the checks below hold either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Were the lock held during the poll, these would block and the wake-up below would never happen.
  set.AddSocket(pipes.readEnds[1]);
  set.AddSocket(pipes.readEnds[2]);
  set.RemoveSocket(pipes.readEnds[1], 0);
  pipes.MakeReady(0);
  poller.join();
  EXPECT_EQ(ready.load(), 1);
  // The next Select sees the descriptor added during the poll.
  pipes.MakeReady(2);
  int n = 0;
  ASSERT_TRUE(set.Select(0, n, 0));
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(set.SocketReady(pipes.readEnds[2], 0));
  EXPECT_FALSE(set.SocketReady(pipes.readEnds[1], 0));
}
