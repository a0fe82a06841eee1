#include "foundation/FrennWorker.h"

namespace orvex {

TFrennWorker::~TFrennWorker() { Stop(); }

void TFrennWorker::Start() {
  Stop();
  {
    std::lock_guard lock(FMutex);
    FQueue.clear();
    FRunning = true;
    FStopping = false;
    FDropped = 0;
  }
  FThread = std::thread([this] { Execute(); });
}

bool TFrennWorker::Post(TWork work) {
  {
    std::lock_guard lock(FMutex);
    if (!FRunning || FStopping) return false;
    FQueue.push_back(std::move(work));
  }
  FWake.notify_one();
  return true;
}

void TFrennWorker::Stop(TWork last) {
  {
    std::lock_guard lock(FMutex);
    if (!FRunning) return;
    FDropped += FQueue.size();
    FQueue.clear();
    if (last) FQueue.push_back(std::move(last));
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

void TFrennWorker::Execute() {
  for (;;) {
    TWork work;
    {
      std::unique_lock lock(FMutex);
      FWake.wait(lock, [this] { return !FQueue.empty() || FStopping; });
      if (FQueue.empty()) return;  // stopping and nothing left
      work = std::move(FQueue.front());
      FQueue.pop_front();
    }
    try {
      work();
    } catch (...) {
    }
  }
}

}  // namespace orvex
