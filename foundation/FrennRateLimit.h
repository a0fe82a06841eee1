#pragma once

#include <cstdint>
#include <mutex>

namespace orvex {

// A bucket of `burst` tokens that refills one token per interval, starting with the first take. One
// thread (the caller guards it).
class TFrennTokenBucket {
 public:
  TFrennTokenBucket(int burst, std::int64_t intervalMs);
  // Takes a token at nowMs; false when none is left.
  bool Take(std::int64_t nowMs);
  // The tokens there are at nowMs, without taking one.
  int Available(std::int64_t nowMs) const;
  // Full again, as new.
  void Reset();

 private:
  int FBurst;
  std::int64_t FIntervalMs;
  int FTokens;
  std::int64_t FRefillMs = 0;  // when the next token comes, once started
  bool FStarted = false;
};

// Limits how often something a remote peer can cause at will is logged: a burst of `burst` events goes
// through, then one per interval (a bucket of `burst` tokens that refills one token per interval); the
// events held back are counted and handed to the next one let through. Any thread.
class TFrennRateLimit {
 public:
  TFrennRateLimit(int burst, std::int64_t intervalMs);

  // Whether the event at nowMs may be logged; `suppressed` receives the number of events held back since
  // the last one let through (0 when none, or when the event is held back itself).
  bool Allow(std::int64_t nowMs, std::uint64_t& suppressed);
  // Counts `count` more events held back without asking for a token (the further lines of something
  // already held back).
  void Hold(std::uint64_t count);

 private:
  std::mutex FMutex;
  TFrennTokenBucket FTokens;  // guarded by FMutex
  std::uint64_t FHeld = 0;    // guarded by FMutex
};

// The lines of one event (a message, a request) go through a limit together, so a line is never logged
// without its neighbours: the first line asks the limit, the others follow its answer, and every line
// held back is counted. Begin starts the next event. One thread.
class TFrennLogGroup {
 public:
  explicit TFrennLogGroup(TFrennRateLimit& limit) : FLimit(limit) {}

  void Begin() { FState = TState::stUndecided; }
  // Whether the next line of the event may be logged; `suppressed` as for TFrennRateLimit::Allow (only the
  // first line of an event can receive a count).
  bool Allow(std::int64_t nowMs, std::uint64_t& suppressed);

 private:
  enum class TState { stUndecided, stOpen, stHeld };
  TFrennRateLimit& FLimit;
  TState FState = TState::stUndecided;
};

}  // namespace orvex
