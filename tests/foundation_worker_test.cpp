// The worker that runs slow work for threads that must not wait, and the limit on lines a remote peer
// can cause at will.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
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

// BeginStop returns at once, while the item in progress still runs: the owner of several workers lets
// their last work run side by side and joins each later. Its last work runs once, after the item in
// progress; work queued behind it is dropped, and a later Stop only joins.
TEST(FrennWorker, BeginStopQueuesTheLastWorkWithoutWaitingAndStopThenJoins) {
  TFrennWorker worker;
  worker.Start();
  std::mutex gate;
  std::unique_lock held(gate);
  std::atomic<bool> busy{false};
  std::vector<std::string> ran;
  std::mutex ranMutex;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(ranMutex);
    ran.push_back(what);
  };
  worker.Post([&] {
    busy = true;
    std::lock_guard wait(gate);
    note("busy");
  });
  for (int i = 0; i < 500 && !busy; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(busy.load());
  worker.Post([&] { note("dropped"); });
  EXPECT_TRUE(worker.BeginStop([&] { note("last"); }));  // returns although the item in progress waits
  EXPECT_FALSE(worker.BeginStop([&] { note("second last"); }));
  EXPECT_FALSE(worker.Post([&] { note("too late"); }));
  EXPECT_EQ(worker.Dropped(), 1u);
  held.unlock();
  worker.Stop([&] { note("ignored"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"busy", "last"}));
  worker.Stop();  // twice: nothing
  TFrennWorker idle;
  EXPECT_FALSE(idle.BeginStop([] {}));  // never started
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
  // Work whose key the poster lets past the limit is taken all the same, kept or not.
  EXPECT_EQ(worker.PostKept("e", note("e1"), true), R::prQueued);
  EXPECT_EQ(worker.PostLatest("e", note("e2"), true), R::prQueued);
  EXPECT_EQ(worker.PostLatest("f", note("f1"), true), R::prQueued);
  EXPECT_EQ(worker.PostLatest("d0", note("d")), R::prOverflow) << "the others are still refused";
  EXPECT_EQ(worker.Overflowed(), 101u);
  EXPECT_EQ(worker.Pending(), 8u);
  hold.Release();
  journal.WaitFor(8);
  // A key that ran may wait again.
  EXPECT_EQ(worker.PostLatest("a", note("a3")), R::prQueued);
  journal.WaitFor(9);
  worker.Stop(note("last"));
  // Replacements keep the first one's turn.
  EXPECT_EQ(journal.Done(),
            (std::vector<std::string>{"a2", "b1", "plain", "c2", "plain2", "e1", "e2", "f1", "a3", "last"}));
  EXPECT_EQ(worker.PostLatest("a", note("a4")), R::prStopped);
}

// Room updates: a registration's count ("r") may replace the room's last waiting update when that one is
// replaceable; a disconnect ("d", who left) supersedes it too but is kept: never replaced, and later
// updates of its room wait behind it. Beyond the kept limit a disconnect becomes the room's replaceable
// last update, so the room's newest update still runs last; one that newer work replaces is counted.
// Rooms with waiting work are limited too.
TEST(FrennWorker, KeptWorkIsNeverReplacedAndEachKeyEndsWithItsNewestWork) {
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
      {false, "room", "r1", R::prQueued},     {false, "room", "r2", R::prReplaced},  // counts only
      {true, "room", "d101", R::prReplaced},                                         // newer counts
      {true, "room", "d102", R::prQueued},                                           // kept: 2 of 2
      {true, "room", "d103", R::prQueued},     // the limit is full: replaceable, at the end
      {true, "room", "d104", R::prDisplaced},  // d103 is replaced and counted
      {false, "room", "r3", R::prDisplaced},   // d104 too
      {false, "room", "r4", R::prReplaced},   {true, "room", "d105", R::prReplaced},
      {true, "other", "o1", R::prQueued},     {false, "third", "t1", R::prOverflow},
      {true, "third", "t2", R::prOverflow},  // two rooms wait
      {false, "other", "o2", R::prQueued},
  };
  for (const Step& s : steps) {
    const R got = s.kept ? worker.PostKept(s.key, note(s.what)) : worker.PostLatest(s.key, note(s.what));
    EXPECT_EQ(got, s.expected) << s.what;
  }
  EXPECT_EQ(worker.Overflowed(), 4u);
  EXPECT_EQ(worker.Pending(), 5u);  // d101, d102, d105, o1, o2
  hold.Release();
  journal.WaitFor(5);
  // A room whose work ran takes kept disconnects again.
  EXPECT_EQ(worker.PostKept("room", note("d106")), R::prQueued);
  journal.WaitFor(6);
  worker.Stop(note("last"));
  const std::vector<std::string> expected = {"d101", "d102", "d105", "o1", "o2", "d106", "last"};
  EXPECT_EQ(journal.Done(), expected);
}

// A kept item that found the kept limit full waits as its key's replaceable last item; once the worker
// has taken a kept item of the key out, the next post keeps it before anything may take its place.
TEST(FrennWorker, KeptItemThatFoundTheLimitFullIsKeptOnceThereIsRoom) {
  TFrennWorker worker;
  worker.SetKeptLimit(1);
  worker.Start();
  using R = TFrennWorker::TPostResult;
  WorkerJournal journal;
  auto note = [&](const std::string& what) { return journal.Note(what); };
  WorkerHold hold(worker);
  ASSERT_TRUE(hold.Held());
  WorkerHold d1(
      [&](TFrennWorker::TWork work) { return worker.PostKept("room", std::move(work)) == R::prQueued; });
  ASSERT_TRUE(d1.Held());
  EXPECT_EQ(worker.PostKept("room", note("d2")), R::prQueued);  // replaceable: d1 fills the limit
  hold.Release();
  ASSERT_TRUE(d1.WaitStarted());  // d1 left the queue
  EXPECT_EQ(worker.PostLatest("room", note("r3")), R::prQueued) << "d2 is kept now, r3 waits behind it";
  EXPECT_EQ(worker.PostLatest("room", note("r4")), R::prReplaced);
  d1.Release();
  journal.WaitFor(2);
  worker.Stop();
  EXPECT_EQ(journal.Done(), (std::vector<std::string>{"d2", "r4"}));
  EXPECT_EQ(worker.Overflowed(), 0u);
}

// Kept items of all keys together have a limit too, so many rooms cannot each fill their own share: a
// kept item beyond it waits as its room's replaceable last item. A kept item that ran frees its place.
TEST(FrennWorker, KeptItemsOfAllKeysShareOneLimit) {
  TFrennWorker worker;
  worker.SetKeptTotalLimit(3);
  worker.Start();
  using R = TFrennWorker::TPostResult;
  WorkerJournal journal;
  auto note = [&](const std::string& what) { return journal.Note(what); };
  WorkerHold hold(worker);
  ASSERT_TRUE(hold.Held());
  EXPECT_EQ(worker.PostKept("a", note("a1")), R::prQueued);
  EXPECT_EQ(worker.PostKept("b", note("b1")), R::prQueued);
  EXPECT_EQ(worker.PostKept("b", note("b2")), R::prQueued);
  EXPECT_EQ(worker.PostKept("c", note("c1")), R::prQueued);       // a new room: replaceable
  EXPECT_EQ(worker.PostKept("a", note("a2")), R::prQueued);       // a room that waits already: the same
  EXPECT_EQ(worker.PostLatest("c", note("c2")), R::prDisplaced);  // c1 was replaceable
  EXPECT_EQ(worker.PostKept("a", note("a3")), R::prDisplaced);
  EXPECT_EQ(worker.Overflowed(), 2u);
  EXPECT_EQ(worker.Pending(), 5u);
  hold.Release();
  journal.WaitFor(5);
  EXPECT_EQ(journal.Done(), (std::vector<std::string>{"a1", "b1", "b2", "c2", "a3"}));
  EXPECT_EQ(worker.PostKept("c", note("c3")), R::prQueued);
  journal.WaitFor(6);
  worker.Stop();
  EXPECT_EQ(journal.Done().back(), "c3");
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

// What a stranger who causes keyed work at will (logging in and leaving, in any rooms) gains: random
// posts to more keys than may wait, first while the worker is held and then while it runs with posters
// on several threads. The keyed items waiting never pass KeyedLimit() + KeptTotalLimit(), every key's work
// runs in the order posted, at most KeptLimit() + 1 items of a key run after a hold, and the last item
// that runs for a key whose last post was taken is that post. What was refused or replaced while kept is
// counted.
TEST(FrennWorker, RandomChurnStaysBoundedAndEachKeyEndsWithItsNewestWork) {
  const char* env = std::getenv("ORVEX_TEST_SEED");
  const unsigned seed = env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : std::random_device{}();
  std::cout << "FrennWorker random seed: " << seed << " (set ORVEX_TEST_SEED to replay)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr std::size_t kKeyedLimit = 8, kKeptLimit = 3, kKeptTotalLimit = 12;
  constexpr int kThreads = 4, kKeysPerThread = 5, kPosts = 4000;
  TFrennWorker worker;
  worker.SetKeyedLimit(kKeyedLimit);
  worker.SetKeptLimit(kKeptLimit);
  worker.SetKeptTotalLimit(kKeptTotalLimit);
  worker.Start();
  using R = TFrennWorker::TPostResult;
  std::mutex m;
  std::map<std::string, std::vector<int>> ran;  // key -> the numbers that ran
  auto work = [&](const std::string& key, int n) {
    return [&, key, n] {
      std::lock_guard lock(m);
      ran[key].push_back(n);
    };
  };
  // Each poster thread posts to keys of its own; `last` notes the last post taken per key.
  struct Poster {
    std::map<std::string, int> last;
    std::size_t refused = 0;
  };
  std::vector<Poster> posters(kThreads);
  auto post = [&](int t, unsigned rngSeed, int from, bool checkBound) {
    std::mt19937 rng(rngSeed);
    Poster& poster = posters[static_cast<std::size_t>(t)];
    for (int n = from; n < from + kPosts; ++n) {
      const std::string key = std::to_string(t) + "/" + std::to_string(rng() % kKeysPerThread);
      const R got =
          rng() % 3 == 0 ? worker.PostLatest(key, work(key, n)) : worker.PostKept(key, work(key, n));
      if (got == R::prOverflow || got == R::prDisplaced) ++poster.refused;
      // A refused post found nothing of its key waiting: what ran of the key last is not known here.
      if (got == R::prOverflow)
        poster.last.erase(key);
      else
        poster.last[key] = n;
      if (checkBound) {
        ASSERT_LE(worker.Pending(), kKeyedLimit + kKeptTotalLimit) << "post " << n;
      }
    }
  };
  auto checkLastRan = [&] {
    std::lock_guard lock(m);
    for (const Poster& p : posters)
      for (const auto& [key, n] : p.last) {
        ASSERT_FALSE(ran[key].empty()) << key;
        EXPECT_EQ(ran[key].back(), n) << key;
      }
    for (const auto& [key, numbers] : ran)
      for (std::size_t k = 1; k < numbers.size(); ++k) EXPECT_LT(numbers[k - 1], numbers[k]) << key;
  };
  auto waitIdle = [&] {
    for (int i = 0; i < 1000 && worker.Pending() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The last item taken out may still be running: one more round of plain work behind it.
    std::atomic<bool> done{false};
    worker.Post([&] { done = true; });
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done.load();
  };
  {
    // Held: all 20 keys of the posters are posted to; only 8 may wait, each with at most 3 kept and one
    // replaceable item.
    WorkerHold hold(worker);
    ASSERT_TRUE(hold.Held());
    for (int t = 0; t < kThreads; ++t)
      ASSERT_NO_FATAL_FAILURE(post(t, seed + static_cast<unsigned>(t), 0, true));
    hold.Release();
  }
  ASSERT_TRUE(waitIdle());
  {
    std::lock_guard lock(m);
    EXPECT_LE(ran.size(), kKeyedLimit);
    for (const auto& [key, numbers] : ran) EXPECT_LE(numbers.size(), kKeptLimit + 1) << key;
  }
  checkLastRan();
  // Running: the posters race the worker.
  for (Poster& p : posters) p.last.clear();
  {
    std::lock_guard lock(m);
    ran.clear();
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { post(t, seed + 100 + static_cast<unsigned>(t), kPosts, false); });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(waitIdle());
  checkLastRan();
  std::size_t refused = 0;
  for (const Poster& p : posters) refused += p.refused;
  EXPECT_EQ(worker.Overflowed(), refused);
  worker.Stop();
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

// One source spends its burst, then one token per interval; other sources are never slowed; a source
// quiet long enough to refill holds no record; the record and its overflow never hold more sources than
// their places, and the sources beyond the record share one bucket.
TEST(FrennSourceBuckets, EachSourceHasItsOwnBurstAndTheTableStaysBounded) {
  constexpr int kBurst = 3;
  constexpr std::int64_t kInterval = 1000;
  TFrennSourceBuckets buckets(kBurst, kInterval, 2, 2);  // a record of two, two places in the overflow
  std::int64_t now = 5000;
  const std::uint32_t a = 0x0100007F;
  for (int i = 0; i < kBurst; ++i) EXPECT_TRUE(buckets.Take(a, now)) << i;
  EXPECT_EQ(buckets.Available(a, now), 0);
  EXPECT_FALSE(buckets.Take(a, now));
  EXPECT_EQ(buckets.NextTokenMs(a, now), now + kInterval);
  EXPECT_EQ(buckets.Available(0x0200007F, now), kBurst) << "another source is not slowed";
  EXPECT_EQ(buckets.NextTokenMs(0x0200007F, now), now);
  EXPECT_EQ(buckets.Available(a, now + kInterval - 1), 0);
  EXPECT_EQ(buckets.Available(a, now + kInterval), 1);
  EXPECT_EQ(buckets.Held(now), 1u);
  EXPECT_EQ(buckets.Held(now + kBurst * kInterval), 0u) << "refilled: the slot is free again";

  // Many sources spending at once: at most four hold a slot, the others share one bucket.
  std::uint32_t source = 0x0A000001;
  int ownBursts = 0;
  for (int n = 0; n < 64; ++n, ++source) {
    int taken = 0;
    while (buckets.Take(source, now)) ++taken;
    if (taken == kBurst) ++ownBursts;
  }
  EXPECT_LE(buckets.Held(now), 4u);
  EXPECT_LE(ownBursts, 4 + 1) << "sources beyond the slots spend one shared burst";
  EXPECT_EQ(buckets.Available(source + 1000, now), buckets.Available(source + 2000, now));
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
