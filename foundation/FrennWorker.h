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
// Work of which only the latest version matters (a count that a newer count supersedes) is posted with
// PostLatest under a key: it replaces the item of that key still waiting, and the number of keyed items
// waiting has a limit, so a stranger who causes such work at will cannot grow the queue.
// Start, Stop, SetKeyedLimit: the owner's thread. Post, PostLatest, Pending, Dropped, Overflowed: any
// thread. The work runs on the worker thread; what escapes it is caught and dropped.
class TFrennWorker {
 public:
  using TWork = std::function<void()>;
  enum class TPostResult { prQueued, prReplaced, prOverflow, prStopped };

  TFrennWorker() = default;
  ~TFrennWorker();  // Stop without last work
  TFrennWorker(const TFrennWorker&) = delete;
  TFrennWorker& operator=(const TFrennWorker&) = delete;

  void Start();
  // Queues work; false (nothing queued) when the worker is not running. Never refused for the limit.
  bool Post(TWork work);
  // Queues keyed work. While an item with the same key waits (has not begun), `work` takes its place
  // and its turn (prReplaced). Otherwise it is queued at the end (prQueued), unless KeyedLimit() keyed
  // items wait already: then it is dropped and counted in Overflowed (prOverflow).
  TPostResult PostLatest(const std::string& key, TWork work);
  // The most keyed items that may wait at once (at least 1; default 512).
  void SetKeyedLimit(std::size_t limit);
  std::size_t KeyedLimit();
  // Drops the work still queued, lets the item in progress finish, runs `last` (when given) on the
  // worker, and joins it. Safe to call twice.
  void Stop(TWork last = nullptr);
  // Items queued and not yet begun.
  std::size_t Pending();
  // Items dropped by Stop since Start.
  std::size_t Dropped();
  // Keyed items refused for the limit since Start.
  std::size_t Overflowed();

 private:
  // One turn in the queue: plain work, or the key of keyed work held in FKeyed.
  struct TItem {
    TWork work;
    std::string key;
    bool keyed = false;
  };

  void Execute();

  std::mutex FMutex;
  std::condition_variable FWake;
  std::deque<TItem> FQueue;                       // guarded by FMutex
  std::unordered_map<std::string, TWork> FKeyed;  // guarded by FMutex: the waiting keyed work
  std::size_t FKeyedLimit = 512;                  // guarded by FMutex
  bool FRunning = false;     // guarded by FMutex: Post accepts work
  bool FStopping = false;    // guarded by FMutex: the thread ends once the queue is empty
  std::size_t FDropped = 0;  // guarded by FMutex
  std::size_t FOverflowed = 0;  // guarded by FMutex
  std::thread FThread;
};

}  // namespace orvex
