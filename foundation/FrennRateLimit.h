#pragma once

#include <cstdint>
#include <mutex>

namespace orvex {

// Limits how often something a remote peer can cause at will is logged: a burst of `burst` events goes
// through, then one per interval (a bucket of `burst` tokens that refills one token per interval); the
// events held back are counted and handed to the next one let through. Any thread.
class TFrennRateLimit {
 public:
  TFrennRateLimit(int burst, std::int64_t intervalMs);

  // Whether the event at nowMs may be logged; `suppressed` receives the number of events held back since
  // the last one let through (0 when none, or when the event is held back itself).
  bool Allow(std::int64_t nowMs, std::uint64_t& suppressed);

 private:
  std::mutex FMutex;
  const int FBurst;
  const std::int64_t FIntervalMs;
  int FTokens;                 // guarded by FMutex
  std::int64_t FRefillMs = 0;  // guarded by FMutex: when the next token comes
  bool FStarted = false;       // guarded by FMutex
  std::uint64_t FHeld = 0;     // guarded by FMutex
};

}  // namespace orvex
