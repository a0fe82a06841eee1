#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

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
  // When the next token is there: nowMs when one is.
  std::int64_t NextTokenMs(std::int64_t nowMs) const;
  // Full again, as new.
  void Reset();

 private:
  int FBurst;
  std::int64_t FIntervalMs;
  int FTokens;
  std::int64_t FRefillMs = 0;  // when the next token comes, once started
  bool FStarted = false;
};

// A token bucket per IPv4 source address (`burst` tokens, one more per interval), so that what one source
// spends never slows another. The table never grows: `sets` x `ways` slots, a source's set chosen by a
// hash keyed at random per table (so nobody can pick addresses that share a set). A source whose bucket
// is full again holds nothing, and its slot is free for another. A source that finds every slot of its
// set spending shares one bucket with every other such source, so many sources gain no more than the
// table's slots and one shared bucket. Times come from the caller. One thread.
class TFrennSourceBuckets {
 public:
  TFrennSourceBuckets(int burst, std::int64_t intervalMs, std::size_t sets = 256, std::size_t ways = 4);

  // The tokens the source has at nowMs (its own bucket's, a full burst for a source that can have one,
  // else the shared bucket's).
  int Available(std::uint32_t source, std::int64_t nowMs) const;
  // Takes one of the source's tokens at nowMs; false when none is left.
  bool Take(std::uint32_t source, std::int64_t nowMs);
  // When the source has a token again: nowMs when it has one.
  std::int64_t NextTokenMs(std::uint32_t source, std::int64_t nowMs) const;
  // Sources that hold a slot now (tests).
  std::size_t Held(std::int64_t nowMs) const;

 private:
  struct TSlot {
    bool used = false;
    std::uint32_t source = 0;
    TFrennTokenBucket bucket;
  };
  std::size_t SetOf(std::uint32_t source) const;
  // Whether the slot holds nothing any more at nowMs (never used, or its bucket is full again).
  bool Free(const TSlot& slot, std::int64_t nowMs) const;
  // The source's slot, nullptr when it holds none.
  const TSlot* Find(std::uint32_t source, std::int64_t nowMs) const;
  // The bucket the source spends from: its own, a free slot of its set made its own, else the shared one.
  TFrennTokenBucket& BucketFor(std::uint32_t source, std::int64_t nowMs);
  // The bucket Available and NextTokenMs read: the source's own, nullptr for a source that can have one
  // (a full burst), else the shared one.
  const TFrennTokenBucket* ReadBucket(std::uint32_t source, std::int64_t nowMs) const;

  const int FBurst;
  const std::int64_t FIntervalMs;
  const std::size_t FSets;
  const std::size_t FWays;
  const std::uint64_t FKey;
  std::vector<TSlot> FSlots;  // FSets x FWays, fixed at construction
  TFrennTokenBucket FShared;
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
