// The worker that runs slow work for threads that must not wait, and the limit on lines a remote peer
// can cause at will.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FrennRateLimit.h"
#include "foundation/FrennUtils.h"
#include "foundation/FrennWorker.h"

namespace orvex {
namespace {

// Keeps a started worker busy with one item until Release, so that what is posted meanwhile waits.
class WorkerHold {
 public:
  // Holds it with plain work, begun before the constructor returns.
  explicit WorkerHold(TFrennWorker& worker)
      : WorkerHold([&worker](TFrennWorker::TWork work) { return worker.Post(std::move(work)); }) {
    while (FHeld && !FStarted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Holds it with work that `post` queues (under a key, say), begun in its turn: see WaitStarted.
  explicit WorkerHold(const std::function<bool(TFrennWorker::TWork)>& post) {
    FHeld = post([this] {
      FStarted = true;
      while (!FRelease) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      FFinished = true;
    });
  }
  // The held item refers to this object: it must have ended before the object goes.
  ~WorkerHold() {
    Release();
    while (FHeld && !FFinished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool Held() const { return FHeld; }
  // Waits (up to 10 s) until the held item has begun.
  bool WaitStarted() {
    for (int i = 0; i < 10000 && FHeld && !FStarted; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return FStarted;
  }
  void Release() { FRelease = true; }

 private:
  bool FHeld = false;
  std::atomic<bool> FStarted{false}, FRelease{false}, FFinished{false};
};

// Work that notes its name when it runs, in the order it ran.
class WorkerJournal {
 public:
  TFrennWorker::TWork Note(const std::string& what) {
    return [this, what] {
      std::lock_guard lock(FMutex);
      FDone.push_back(what);
    };
  }
  // Waits (up to 5 s) until n items have run.
  void WaitFor(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(FMutex);
        if (FDone.size() >= n) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<std::string> Done() {
    std::lock_guard lock(FMutex);
    return FDone;
  }

 private:
  std::mutex FMutex;
  std::vector<std::string> FDone;
};

TEST(FrennWorker, RunsWorkInOrderPerPosterWithoutMakingPostersWait) {
  TFrennWorker worker;
  worker.Start();
  std::mutex m;
  std::vector<int> done;
  // The first item has begun and blocks the worker; posts still return at once.
  WorkerHold hold(worker);
  ASSERT_TRUE(hold.Held());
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
  hold.Release();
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
  WorkerJournal journal;
  auto note = [&](const std::string& what) { return journal.Note(what); };
  WorkerHold hold(worker);
  ASSERT_TRUE(hold.Held());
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
  hold.Release();
  journal.WaitFor(5);
  // A key that ran may wait again.
  EXPECT_EQ(worker.PostLatest("a", note("a3")), R::prQueued);
  journal.WaitFor(6);
  worker.Stop(note("last"));
  // Replacements keep the first one's turn.
  EXPECT_EQ(journal.Done(), (std::vector<std::string>{"a2", "b1", "plain", "c2", "plain2", "a3", "last"}));
  EXPECT_EQ(worker.PostLatest("a", note("a4")), R::prStopped);
}

// Room updates: a registration's count ("r") may replace the room's last waiting registration, a
// disconnect ("d", who left) is never replaced and later updates of its room wait behind it; rooms and
// disconnects per room are limited.
TEST(FrennWorker, KeptWorkIsNeverReplacedAndEachKeyRunsInOrder) {
  TFrennWorker worker;
  worker.SetKeyedLimit(2);
  worker.SetKeptLimit(2);
  worker.Start();
  using R = TFrennWorker::TPostResult;
  WorkerJournal journal;
  auto note = [&](const std::string& what) { return journal.Note(what); };
  WorkerHold hold(worker);
  ASSERT_TRUE(hold.Held());
  struct Step {
    bool kept;
    const char* key;
    const char* what;
    R expected;
  };
  const Step steps[] = {
      {false, "room", "r1", R::prQueued},    {false, "room", "r2", R::prReplaced},  // counts only
      {true, "room", "d101", R::prQueued},   {true, "room", "d102", R::prQueued},   // never replaced
      {true, "room", "d103", R::prOverflow},                                        // two wait already
      {false, "room", "r3", R::prQueued},  // behind the disconnects, not in r2's place
      {false, "room", "r4", R::prReplaced},  {true, "other", "o1", R::prQueued},
      {false, "third", "t1", R::prOverflow}, {true, "third", "t2", R::prOverflow},  // two rooms wait
      {false, "other", "o2", R::prQueued},
  };
  for (const Step& s : steps) {
    const R got = s.kept ? worker.PostKept(s.key, note(s.what)) : worker.PostLatest(s.key, note(s.what));
    EXPECT_EQ(got, s.expected) << s.what;
  }
  EXPECT_EQ(worker.Overflowed(), 3u);
  EXPECT_EQ(worker.Pending(), 6u);  // r2, d101, d102, r4, o1, o2
  hold.Release();
  journal.WaitFor(6);
  // A room whose work ran takes disconnects again.
  EXPECT_EQ(worker.PostKept("room", note("d104")), R::prQueued);
  journal.WaitFor(7);
  worker.Stop(note("last"));
  const std::vector<std::string> expected = {"r2", "d101", "d102", "r4", "o1", "o2", "d104", "last"};
  EXPECT_EQ(journal.Done(), expected);
}

// Kept items of all keys together have a limit too, so many rooms cannot each fill their own share; a
// kept item that ran frees its place.
TEST(FrennWorker, KeptItemsOfAllKeysShareOneLimit) {
  TFrennWorker worker;
  worker.SetKeptTotalLimit(3);
  worker.Start();
  using R = TFrennWorker::TPostResult;
  std::atomic<int> ran{0};
  WorkerHold hold(worker);
  ASSERT_TRUE(hold.Held());
  auto count = [&] { ran.fetch_add(1); };
  EXPECT_EQ(worker.PostKept("a", count), R::prQueued);
  EXPECT_EQ(worker.PostKept("b", count), R::prQueued);
  EXPECT_EQ(worker.PostKept("b", count), R::prQueued);
  EXPECT_EQ(worker.PostKept("c", count), R::prOverflow);  // a new room
  EXPECT_EQ(worker.PostKept("a", count), R::prOverflow);  // a room that waits already
  EXPECT_EQ(worker.PostLatest("c", count), R::prQueued);  // counts alone are not kept items
  EXPECT_EQ(worker.Overflowed(), 2u);
  hold.Release();
  for (int i = 0; i < 500 && ran.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(ran.load(), 4);
  EXPECT_EQ(worker.PostKept("c", count), R::prQueued);
  worker.Stop();
}

// Posters on several threads, each with rooms of its own, while the worker runs: every kept item of a
// room runs, in the order posted, and the last item that runs for a room is the last one posted for it.
TEST(FrennWorker, ConcurrentPostersKeepEveryKeptItemInOrder) {
  TFrennWorker worker;
  worker.SetKeptLimit(100000);
  worker.Start();
  constexpr int kThreads = 4, kRooms = 3, kPosts = 300;
  std::mutex m;
  std::map<std::string, std::vector<int>> ran;  // room -> the numbers that ran
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        const std::string room = std::to_string(t) + "/" + std::to_string(i % kRooms);
        auto work = [&, room, i] {
          std::lock_guard lock(m);
          ran[room].push_back(i);
        };
        // Every fifth post of a room is kept; the last post of each room is a registration.
        if ((i / kRooms) % 5 == 0)
          worker.PostKept(room, work);
        else
          worker.PostLatest(room, work);
      }
    });
  for (auto& p : posters) p.join();
  for (int i = 0; i < 1000 && worker.Pending() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  worker.Stop();
  EXPECT_EQ(worker.Dropped(), 0u);
  EXPECT_EQ(worker.Overflowed(), 0u);
  for (int t = 0; t < kThreads; ++t)
    for (int r = 0; r < kRooms; ++r) {
      const std::string room = std::to_string(t) + "/" + std::to_string(r);
      const std::vector<int>& got = ran[room];
      ASSERT_FALSE(got.empty()) << room;
      std::vector<int> kept;
      for (std::size_t k = 0; k < got.size(); ++k) {
        if (k > 0) {
          EXPECT_LT(got[k - 1], got[k]) << room;
        }
        if ((got[k] / kRooms) % 5 == 0) kept.push_back(got[k]);
      }
      std::vector<int> posted;
      for (int i = r; i < kPosts; i += kRooms)
        if ((i / kRooms) % 5 == 0) posted.push_back(i);
      EXPECT_EQ(kept, posted) << room;
      EXPECT_EQ(got.back(), kPosts - kRooms + r) << room;
    }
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
