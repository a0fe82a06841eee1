/*
 * Runs posted closures one at a time on its own thread, in FQueue order. Plain work sits in FQueue
 * itself. Keyed work sits in its key's deque in FKeyed, and FQueue holds one turn per waiting
 * keyed item, which the worker redeems by running that key's front item. Replacing a key's last
 * item therefore swaps the closure without adding a turn. Queues, limits, counters and flags
 * change only under FMutex, and FWake is notified after the lock is released.
 */
#include "foundation/FrennWorker.h"

#include <utility>

namespace orvex {

// Stopping first leaves FThread unjoinable, since destroying a joinable std::thread calls
// std::terminate.
TFrennWorker::~TFrennWorker() { Stop(); }

void TFrennWorker::Start() {
  // Stop joins any earlier thread so that FThread can be assigned again.
  Stop();
  {
    std::lock_guard lock(FMutex);
    FQueue.clear();
    FKeyed.clear();
    FRunning = true;
    FStopping = false;
    FDropped = 0;
    FOverflowed = 0;
  }
  FThread = std::thread([this] { Execute(); });
}

bool TFrennWorker::Post(TWork work) {
  {
    std::lock_guard lock(FMutex);
    if (!FRunning || FStopping) return false;
    FQueue.push_back(TItem{std::move(work), {}, false});
  }
  FWake.notify_one();
  return true;
}

TFrennWorker::TPostResult TFrennWorker::PostLatest(const std::string& key, TWork work, bool pastKeyedLimit) {
  return PostKeyed(key, std::move(work), false, pastKeyedLimit);
}

TFrennWorker::TPostResult TFrennWorker::PostKept(const std::string& key, TWork work, bool pastKeyedLimit) {
  return PostKeyed(key, std::move(work), true, pastKeyedLimit);
}

bool TFrennWorker::KeptRoom(const TKeyQueue& q) const {
  return q.kept < FKeptLimit && FKeptTotal < FKeptTotalLimit;
}

TFrennWorker::TPostResult TFrennWorker::PostKeyed(const std::string& key, TWork work, bool kept,
                                                  bool pastKeyedLimit) {
  TPostResult result = TPostResult::prQueued;
  {
    std::lock_guard lock(FMutex);
    if (!FRunning || FStopping) return TPostResult::prStopped;
    auto it = FKeyed.find(key);
    if (it == FKeyed.end()) {
      if (FKeyed.size() >= FKeyedLimit && !pastKeyedLimit) {
        ++FOverflowed;
        return TPostResult::prOverflow;
      }
      // pastKeyedLimit lets a new key exceed FKeyedLimit by its own entry.
      it = FKeyed.emplace(key, TKeyQueue{}).first;
    }
    TKeyQueue& q = it->second;
    // A kept item that found the limits full is kept as soon as there is room, before anything may
    // take its place.
    if (!q.items.empty() && q.items.back().keepWanted && !q.items.back().kept && KeptRoom(q)) {
      q.items.back().kept = true;
      ++q.kept;
      ++FKeptTotal;
    }
    const bool keep = kept && KeptRoom(q);
    // Only the key's last item may be replaced, so the key's work still runs in the order it came; the
    // newer work supersedes it and takes its turn, which is already queued with the worker awake.
    if (!q.items.empty() && !q.items.back().kept) {
      TKeyedItem& last = q.items.back();
      if (last.keepWanted) {
        ++FOverflowed;
        result = TPostResult::prDisplaced;
      } else {
        result = TPostResult::prReplaced;
      }
      // Example: while A, posted with PostLatest, still waits, PostLatest B overwrites A and
      // answers prReplaced; the turn already queued for A runs B.
      last = TKeyedItem{std::move(work), keep, kept};
      if (keep) {
        ++q.kept;
        ++FKeptTotal;
      }
      return result;
    }
    q.items.push_back(TKeyedItem{std::move(work), keep, kept});
    if (keep) {
      ++q.kept;
      ++FKeptTotal;
    }
    // Only an appended item gets a turn of its own; the turn carries the key and no closure.
    FQueue.push_back(TItem{nullptr, key, true});
  }
  FWake.notify_one();
  return result;
}

void TFrennWorker::SetKeyedLimit(std::size_t limit) {
  std::lock_guard lock(FMutex);
  FKeyedLimit = limit > 0 ? limit : 1;
}

std::size_t TFrennWorker::KeyedLimit() {
  std::lock_guard lock(FMutex);
  return FKeyedLimit;
}

void TFrennWorker::SetKeptLimit(std::size_t limit) {
  std::lock_guard lock(FMutex);
  FKeptLimit = limit > 0 ? limit : 1;
}

void TFrennWorker::SetKeptTotalLimit(std::size_t limit) {
  std::lock_guard lock(FMutex);
  FKeptTotalLimit = limit > 0 ? limit : 1;
}

std::size_t TFrennWorker::KeptLimit() {
  std::lock_guard lock(FMutex);
  return FKeptLimit;
}

bool TFrennWorker::BeginStop(TWork last) {
  {
    std::lock_guard lock(FMutex);
    if (!FRunning || FStopping) return false;
    FDropped += FQueue.size();
    FQueue.clear();
    FKeyed.clear();
    FKeptTotal = 0;
    if (last) FQueue.push_back(TItem{std::move(last), {}, false});
    FStopping = true;
  }
  FWake.notify_one();
  return true;
}

void TFrennWorker::Stop(TWork last) {
  BeginStop(std::move(last));
  {
    std::lock_guard lock(FMutex);
    if (!FRunning) return;
  }
  // The join happens outside the lock because the worker needs FMutex to take its remaining items.
  if (FThread.joinable()) FThread.join();
  std::lock_guard lock(FMutex);
  FRunning = false;
}

std::size_t TFrennWorker::Pending() {
  std::lock_guard lock(FMutex);
  return FQueue.size();
}

std::size_t TFrennWorker::Dropped() {
  std::lock_guard lock(FMutex);
  return FDropped;
}

std::size_t TFrennWorker::Overflowed() {
  std::lock_guard lock(FMutex);
  return FOverflowed;
}

void TFrennWorker::Execute() {
  for (;;) {
    TWork work;
    {
      std::unique_lock lock(FMutex);
      FWake.wait(lock, [this] { return !FQueue.empty() || FStopping; });
      if (FQueue.empty()) return;  // stopping and nothing left
      TItem& item = FQueue.front();
      if (item.keyed) {
        // When the key has no entry or no items, work stays empty and the turn is skipped; an
        // emptied key is erased so that it no longer counts against FKeyedLimit.
        if (auto it = FKeyed.find(item.key); it != FKeyed.end() && !it->second.items.empty()) {
          TKeyQueue& q = it->second;
          work = std::move(q.items.front().work);
          if (q.items.front().kept) {
            // A kept item leaves the per-key and total counts as it starts, making room for later
            // kept posts.
            --q.kept;
            --FKeptTotal;
          }
          q.items.pop_front();
          if (q.items.empty()) FKeyed.erase(it);
        }
      } else {
        work = std::move(item.work);
      }
      FQueue.pop_front();
    }
    if (!work) continue;
    // Exceptions are swallowed so that one failing closure does not end the thread and leave the
    // queue unserved.
    try {
      work();
    } catch (...) {
    }
  }
}

}  // namespace orvex
