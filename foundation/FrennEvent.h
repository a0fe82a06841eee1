#pragma once

#include <condition_variable>
#include <mutex>

namespace orvex {

// A manual-reset event: Set wakes every waiter and stays set until Reset. Any thread.
class TEvent {
 public:
  void Set();
  void Reset();
  bool WaitFor(int timeoutMs);  // true when set

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FSet = false;  // guarded by FMutex
};

}  // namespace orvex
