#include "foundation/FrennWorker.h"

#include <utility>

namespace orvex {

TFrennWorker::~TFrennWorker() { Stop(); }

void TFrennWorker::Start() {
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

TFrennWorker::TPostResult TFrennWorker::PostLatest(const std::string& key, TWork work) {
  return PostKeyed(key, std::move(work), false);
}

TFrennWorker::TPostResult TFrennWorker::PostKept(const std::string& key, TWork work) {
  return PostKeyed(key, std::move(work), true);
}

TFrennWorker::TPostResult TFrennWorker::PostKeyed(const std::string& key, TWork work, bool kept) {
  {
    std::lock_guard lock(FMutex);
    if (!FRunning || FStopping) return TPostResult::prStopped;
    auto it = FKeyed.find(key);
    if (it != FKeyed.end()) {
      TKeyQueue& q = it->second;
      // Only the key's last item may be replaced, so the key's work still runs in the order it came.
      if (!kept && !q.items.empty() && !q.items.back().kept) {
        q.items.back().work = std::move(work);
        return TPostResult::prReplaced;  // its turn is already queued and the worker is awake
      }
      if (kept && (q.kept >= FKeptLimit || FKeptTotal >= FKeptTotalLimit)) {
        ++FOverflowed;
        return TPostResult::prOverflow;
      }
    } else {
      if (kept && FKeptTotal >= FKeptTotalLimit) {
        ++FOverflowed;
        return TPostResult::prOverflow;
      }
      if (FKeyed.size() >= FKeyedLimit) {
        ++FOverflowed;
        return TPostResult::prOverflow;
      }
      it = FKeyed.emplace(key, TKeyQueue{}).first;
    }
    it->second.items.push_back(TKeyedItem{std::move(work), kept});
    if (kept) {
      ++it->second.kept;
      ++FKeptTotal;
    }
    FQueue.push_back(TItem{nullptr, key, true});
  }
  FWake.notify_one();
  return TPostResult::prQueued;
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

void TFrennWorker::Stop(TWork last) {
  {
    std::lock_guard lock(FMutex);
    if (!FRunning) return;
    FDropped += FQueue.size();
    FQueue.clear();
    FKeyed.clear();
    FKeptTotal = 0;
    if (last) FQueue.push_back(TItem{std::move(last), {}, false});
    FStopping = true;
  }
  FWake.notify_one();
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
        if (auto it = FKeyed.find(item.key); it != FKeyed.end() && !it->second.items.empty()) {
          TKeyQueue& q = it->second;
          work = std::move(q.items.front().work);
          if (q.items.front().kept) {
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
    try {
      work();
    } catch (...) {
    }
  }
}

}  // namespace orvex
