#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace orvex {

// A thread that runs queued work one item after another, in the order it was queued. Threads on a hot
// path hand slow work (calls to a remote service) to it with Post and never wait for it: Post copies
// the closure into a mutex-guarded queue and wakes the worker, which alone takes work out.
// Keyed work (the updates of one subject) runs in the order it was posted under its key. A key's last
// waiting item may be replaceable: work of which only the latest version matters (a count that a newer
// count supersedes) is posted with PostLatest and takes the place of a replaceable last item. Work that
// should not be lost to a newer version (an event that names who it was about) is posted with PostKept:
// it is kept, never replaced, and later work of its key waits behind it. The number of keys with waiting
// work, and the number of kept items waiting per key and in all, have limits, so a stranger who causes
// such work at will cannot grow the queue: a kept item that finds its limits full becomes its key's
// replaceable last item, so the newest work of a key still runs last; it is kept after all when there is
// room again before newer work takes its place. Only a key's last waiting item may be replaceable, so at
// most KeyedLimit() + KeptTotalLimit() keyed items wait. Keyed work of a key with no waiting work while
// KeyedLimit() keys have some is dropped and counted, and so is a kept item that newer work replaced;
// work posted with pastKeyedLimit (for the few keys whose newest work must not be lost, a set that the
// poster bounds) is taken all the same, each such key adding at most one replaceable item.
// Start, Stop, BeginStop, SetKeyedLimit, SetKeptLimit, SetKeptTotalLimit: the owner's thread. Post,
// PostLatest, PostKept, Pending, Dropped, Overflowed: any thread. The work runs on the worker thread; what
// escapes it is caught and dropped.
class TFrennWorker {
 public:
  using TWork = std::function<void()>;
  enum class TPostResult { prQueued, prReplaced, prDisplaced, prOverflow, prStopped };

  TFrennWorker() = default;
  ~TFrennWorker();  // Stop without last work
  TFrennWorker(const TFrennWorker&) = delete;
  TFrennWorker& operator=(const TFrennWorker&) = delete;

  void Start();
  // Queues work; false (nothing queued) when the worker is not running. Never refused for the limit.
  bool Post(TWork work);
  // Queues keyed work. When the key's last waiting item (not yet begun) is replaceable, `work` takes its
  // place and its turn: prReplaced, or prDisplaced when that item was a kept one that its limits had
  // made replaceable (it is counted in Overflowed). Otherwise `work` is queued at the end as the key's
  // replaceable item (prQueued), unless its key has no waiting work and KeyedLimit() keys have: then it
  // is dropped and counted in Overflowed (prOverflow); with pastKeyedLimit it is taken then too.
  TPostResult PostLatest(const std::string& key, TWork work, bool pastKeyedLimit = false);
  // Queues keyed work that nothing replaces while fewer than KeptLimit() kept items of its key and fewer
  // than KeptTotalLimit() kept items in all wait; otherwise it becomes the key's replaceable item. It takes
  // the place and the turn of the key's replaceable last item as PostLatest does (its work is newer),
  // else it is queued at the end (prQueued); dropped and counted in Overflowed (prOverflow) when its key
  // has no waiting work and KeyedLimit() keys have, unless pastKeyedLimit.
  TPostResult PostKept(const std::string& key, TWork work, bool pastKeyedLimit = false);
  // The most keys whose work may wait at once (at least 1; default 512).
  void SetKeyedLimit(std::size_t limit);
  std::size_t KeyedLimit();
  // The most kept items of one key that may wait at once (at least 1; default 16).
  void SetKeptLimit(std::size_t limit);
  std::size_t KeptLimit();
  // The most kept items of all keys together that may wait at once (at least 1; default 1024).
  void SetKeptTotalLimit(std::size_t limit);
  // Drops the work still queued, lets the item in progress finish, runs `last` (when given) on the
  // worker, and joins it. Safe to call twice; after BeginStop it only joins (its `last` is ignored).
  void Stop(TWork last = nullptr);
  // Stop without the join: drops the work still queued and queues `last`; the worker ends after it.
  // Stop joins it later. Nothing is queued after this. False (and `last` dropped) when the worker was not
  // running or already stopping.
  bool BeginStop(TWork last = nullptr);
  // Items queued and not yet begun.
  std::size_t Pending();
  // Items dropped by Stop since Start.
  std::size_t Dropped();
  // Keyed items refused for the limits, or kept items that the limits let newer work replace, since
  // Start.
  std::size_t Overflowed();

 private:
  // One turn in the queue: plain work, or a turn of a key, which runs the key's first waiting item.
  struct TItem {
    TWork work;
    std::string key;
    bool keyed = false;
  };
  // The waiting work of one key, in order; each item has one turn in FQueue.
  struct TKeyedItem {
    TWork work;
    bool kept = false;        // counted in the kept limits; never replaced
    bool keepWanted = false;  // posted with PostKept, replaceable while the kept limits are full
  };
  struct TKeyQueue {
    std::deque<TKeyedItem> items;
    std::size_t kept = 0;  // items with kept set
  };

  TPostResult PostKeyed(const std::string& key, TWork work, bool kept, bool pastKeyedLimit);
  bool KeptRoom(const TKeyQueue& q) const;  // caller holds FMutex
  void Execute();

  std::mutex FMutex;
  std::condition_variable FWake;
  std::deque<TItem> FQueue;                           // guarded by FMutex
  std::unordered_map<std::string, TKeyQueue> FKeyed;  // guarded by FMutex: keys with waiting work
  std::size_t FKeyedLimit = 512;                      // guarded by FMutex
  std::size_t FKeptLimit = 16;                        // guarded by FMutex
  std::size_t FKeptTotalLimit = 1024;                 // guarded by FMutex
  std::size_t FKeptTotal = 0;                         // guarded by FMutex: kept items waiting
  bool FRunning = false;                              // guarded by FMutex: Post accepts work
  bool FStopping = false;       // guarded by FMutex: the thread ends once the queue is empty
  std::size_t FDropped = 0;     // guarded by FMutex
  std::size_t FOverflowed = 0;  // guarded by FMutex
  std::thread FThread;
};

}  // namespace orvex
