#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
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
// spends never slows another. A source that has taken nothing, or whose bucket is full again, holds no
// record and has a full burst: only a source that spends is ever slowed. The record keeps every spending
// source up to `capacity` of them (records whose bucket is full again are swept out, at most once per
// interval, when a new source finds the record full). While the record is full, every further source is
// paced through one of `places` shared buckets (`burst` tokens, one more per interval each), chosen by a
// hash keyed at random per table so nobody can pick sources that share a place: a source there is not
// remembered, and every take of it spends its place's tokens, so all the sources of a place together take
// at most what one source may, and one that finds its place spent gets nothing until its place refills.
// So memory is bounded, no source beyond the record takes more than its place allows, and a source that
// never spends is never slowed. Times come from the caller. One thread.
class TFrennSourceBuckets {
 public:
  TFrennSourceBuckets(int burst, std::int64_t intervalMs, std::size_t capacity = 65536,
                      std::size_t places = 4096);

  // The tokens the source has at nowMs as far as the record knows: its own bucket's, else a full burst
  // (a source beyond the record learns from its Take whether its place has one).
  int Available(std::uint32_t source, std::int64_t nowMs) const;
  // Takes one of the source's tokens at nowMs (its own, or its place's beyond the record); false when
  // none is left.
  bool Take(std::uint32_t source, std::int64_t nowMs);
  // When a take of the source may succeed again: its own bucket's next token, its place's while the
  // record is full and holds none of it, else nowMs.
  std::int64_t NextTokenMs(std::uint32_t source, std::int64_t nowMs) const;
  // Buckets that are spent now, in the record and among the shared places (tests).
  std::size_t Held(std::int64_t nowMs) const;

 private:
  // Whether a bucket holds nothing any more at nowMs (its burst is full again).
  bool Refilled(const TFrennTokenBucket& bucket, std::int64_t nowMs) const;
  std::size_t Place(std::uint32_t source) const;
  // The source's own bucket while it is not full again, else nullptr.
  const TFrennTokenBucket* OwnBucket(std::uint32_t source, std::int64_t nowMs) const;
  // Erases the records whose bucket is full again.
  void Sweep(std::int64_t nowMs);

  const int FBurst;
  const std::int64_t FIntervalMs;
  const std::size_t FCapacity;
  const std::uint64_t FKey;
  std::unordered_map<std::uint32_t, TFrennTokenBucket> FRecord;  // at most FCapacity entries
  std::int64_t FSweptMs = 0;
  bool FSwept = false;
  std::vector<TFrennTokenBucket> FPlaces;  // fixed at construction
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
