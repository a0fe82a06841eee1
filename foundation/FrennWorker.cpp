#include "foundation/FrennWorker.h"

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
  {
    std::lock_guard lock(FMutex);
    if (!FRunning || FStopping) return TPostResult::prStopped;
    if (auto it = FKeyed.find(key); it != FKeyed.end()) {
      it->second = std::move(work);
      return TPostResult::prReplaced;  // its turn is already queued and the worker is awake
    }
    if (FKeyed.size() >= FKeyedLimit) {
      ++FOverflowed;
      return TPostResult::prOverflow;
    }
    FKeyed.emplace(key, std::move(work));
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

void TFrennWorker::Stop(TWork last) {
  {
    std::lock_guard lock(FMutex);
    if (!FRunning) return;
    FDropped += FQueue.size();
    FQueue.clear();
    FKeyed.clear();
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
        if (auto it = FKeyed.find(item.key); it != FKeyed.end()) {
          work = std::move(it->second);
          FKeyed.erase(it);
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
