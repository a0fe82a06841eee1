// The worker that runs slow work for threads that must not wait, and the limit on lines a remote peer
// can cause at will.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FrennRateLimit.h"
#include "foundation/FrennUtils.h"
#include "foundation/FrennWorker.h"

namespace orvex {
namespace {

TEST(FrennWorker, RunsWorkInOrderPerPosterWithoutMakingPostersWait) {
  TFrennWorker worker;
  worker.Start();
  std::mutex m;
  std::vector<int> done;
  std::atomic<bool> release{false};
  // The first item blocks the worker; posts still return at once.
  ASSERT_TRUE(worker.Post([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i)
        worker.Post([&, t, i] {
          std::lock_guard lock(m);
          done.push_back(t * 1000 + i);
        });
    });
  for (auto& p : posters) p.join();
  EXPECT_EQ(worker.Pending(), 400u);
  release = true;
  worker.Stop([&] {
    std::lock_guard lock(m);
    done.push_back(-1);
  });
  // Stop drops what had not begun; whatever ran kept each poster's order, and the last work ran last.
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back(), -1);
  std::vector<int> lastOf(4, -1);
  for (std::size_t k = 0; k + 1 < done.size(); ++k) {
    const int t = done[k] / 1000, i = done[k] % 1000;
    EXPECT_GT(i, lastOf[static_cast<std::size_t>(t)]);
    lastOf[static_cast<std::size_t>(t)] = i;
  }
  EXPECT_EQ(done.size() - 1 + worker.Dropped(), 400u);
  EXPECT_FALSE(worker.Post([] {})) << "a stopped worker takes no work";
  worker.Stop();  // twice is fine
}

TEST(FrennWorker, AllQueuedWorkRunsWhileRunning) {
  TFrennWorker worker;
  worker.Start();
  std::atomic<int> n{0};
  for (int i = 0; i < 1000; ++i) worker.Post([&] { ++n; });
  for (int i = 0; i < 500 && n < 1000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(n.load(), 1000);
  worker.Post([] { throw 1; });  // what escapes an item is dropped; the worker goes on
  worker.Post([&] { ++n; });
  for (int i = 0; i < 500 && n < 1001; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(n.load(), 1001);
}

TEST(FrennWorker, KeyedWorkKeepsOnlyTheLatestPerKeyWithinTheLimit) {
  TFrennWorker worker;
  worker.SetKeyedLimit(3);
  worker.Start();
  using R = TFrennWorker::TPostResult;
  std::mutex m;
  std::vector<std::string> done;
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(m);
      done.push_back(what);
    };
  };
  std::atomic<bool> started{false}, release{false};
  ASSERT_TRUE(worker.Post([&] {
    started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(worker.PostLatest("a", note("a1")), R::prQueued);
  EXPECT_EQ(worker.PostLatest("b", note("b1")), R::prQueued);
  EXPECT_TRUE(worker.Post(note("plain")));
  EXPECT_EQ(worker.PostLatest("a", note("a2")), R::prReplaced);
  EXPECT_EQ(worker.PostLatest("c", note("c1")), R::prQueued);
  // Three keys wait: a new key is refused and counted, a waiting one is still replaced, and plain work
  // is never refused.
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(worker.PostLatest("d" + std::to_string(i), note("d")), R::prOverflow);
  EXPECT_EQ(worker.PostLatest("c", note("c2")), R::prReplaced);
  EXPECT_TRUE(worker.Post(note("plain2")));
  EXPECT_EQ(worker.Overflowed(), 100u);
  EXPECT_EQ(worker.Pending(), 5u);
  auto waitDone = [&](std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(m);
        if (done.size() >= n) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  release = true;
  waitDone(5);
  // A key that ran may wait again.
  EXPECT_EQ(worker.PostLatest("a", note("a3")), R::prQueued);
  waitDone(6);
  worker.Stop(note("last"));
  // Replacements keep the first one's turn.
  EXPECT_EQ(done, (std::vector<std::string>{"a2", "b1", "plain", "c2", "plain2", "a3", "last"}));
  EXPECT_EQ(worker.PostLatest("a", note("a4")), R::prStopped);
}

TEST(FrennRateLimit, BurstThenOnePerIntervalWithTheCountHeldBack) {
  TFrennRateLimit limit(3, 1000);
  struct Step {
    std::int64_t at;
    bool allowed;
    std::uint64_t suppressed;
  };
  const Step steps[] = {
      {0, true, 0},     {0, true, 0},     {0, true, 0},                      // the burst
      {0, false, 0},    {500, false, 0},  {999, false, 0}, {1000, true, 3},  // one token a second, with the
                                                                             // count of what was held back
      {1001, false, 0}, {1999, false, 0}, {2000, true, 2}, {2000, false, 0}, {9000, true, 1},
      {9000, true, 0},  {9000, true, 0},  // a quiet spell refills the bucket
      {9000, false, 0},
  };
  for (const Step& s : steps) {
    std::uint64_t suppressed = 99;
    EXPECT_EQ(limit.Allow(s.at, suppressed), s.allowed) << "at " << s.at;
    EXPECT_EQ(suppressed, s.suppressed) << "at " << s.at;
  }
}

// The lines of one event share the answer of its first line; every line held back is counted, also
// those added with Hold.
TEST(FrennRateLimit, LinesOfOneEventGoTogetherAndAreAllCounted) {
  TFrennRateLimit limit(2, 1000);
  TFrennLogGroup group(limit);
  struct Event {
    std::int64_t at;
    int lines;
    bool allowed;
    std::uint64_t suppressed;  // received by the first line
  };
  const Event events[] = {
      {0, 3, true, 0},    {0, 1, true, 0},     // one token each, whatever the number of lines
      {0, 3, false, 0},   {999, 1, false, 0},  // held back: 4 lines
      {1000, 2, true, 4}, {1000, 2, false, 0}, {2000, 1, true, 2},
  };
  for (const Event& e : events) {
    group.Begin();
    for (int line = 0; line < e.lines; ++line) {
      std::uint64_t suppressed = 99;
      EXPECT_EQ(group.Allow(e.at, suppressed), e.allowed) << "at " << e.at << ", line " << line;
      EXPECT_EQ(suppressed, line == 0 ? e.suppressed : 0u) << "at " << e.at << ", line " << line;
    }
  }
  limit.Hold(5);
  std::uint64_t suppressed = 0;
  EXPECT_TRUE(limit.Allow(9000, suppressed));
  EXPECT_EQ(suppressed, 5u);
}

TEST(FrennUtils, OpenFileLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64) GTEST_SKIP() << "no finite hard limit";
  rlimit low = before;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(RaiseOpenFileLimit(), before.rlim_max);
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
}

}  // namespace
}  // namespace orvex
