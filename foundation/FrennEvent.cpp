/*
 * Manual-reset event: Set and Reset change the flag under the mutex, and WaitFor returns the flag
 * when its wait ends.
 */
#include "foundation/FrennEvent.h"

#include <chrono>

namespace orvex {

void TEvent::Set() {
  std::lock_guard lock(FMutex);
  FSet = true;
  FCond.notify_all();
}

void TEvent::Reset() {
  std::lock_guard lock(FMutex);
  FSet = false;
}

bool TEvent::WaitFor(int timeoutMs) {
  std::unique_lock lock(FMutex);
  return FCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return FSet; });
}

}  // namespace orvex
