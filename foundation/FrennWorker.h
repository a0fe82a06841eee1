#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orvex {

// A thread that runs queued work one item after another, in the order it was queued. Threads on a hot
// path hand slow work (calls to a remote service) to it with Post and never wait for it: Post copies
// the closure into a mutex-guarded queue and wakes the worker, which alone takes work out.
// Start, Stop: the owner's thread. Post, Pending: any thread. The work runs on the worker thread; what
// escapes it is caught and dropped.
class TFrennWorker {
 public:
  using TWork = std::function<void()>;

  TFrennWorker() = default;
  ~TFrennWorker();  // Stop without last work
  TFrennWorker(const TFrennWorker&) = delete;
  TFrennWorker& operator=(const TFrennWorker&) = delete;

  void Start();
  // Queues work; false (nothing queued) when the worker is not running.
  bool Post(TWork work);
  // Drops the work still queued, lets the item in progress finish, runs `last` (when given) on the
  // worker, and joins it. Safe to call twice.
  void Stop(TWork last = nullptr);
  // Items queued and not yet begun.
  std::size_t Pending();
  // Items dropped by Stop since Start.
  std::size_t Dropped();

 private:
  void Execute();

  std::mutex FMutex;
  std::condition_variable FWake;
  std::deque<TWork> FQueue;  // guarded by FMutex
  bool FRunning = false;     // guarded by FMutex: Post accepts work
  bool FStopping = false;    // guarded by FMutex: the thread ends once the queue is empty
  std::size_t FDropped = 0;  // guarded by FMutex
  std::thread FThread;
};

}  // namespace orvex
