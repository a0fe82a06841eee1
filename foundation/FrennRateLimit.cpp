/*
 * Token buckets driven by millisecond times the caller passes in. TFrennTokenBucket holds up to
 * burst tokens and regains one per interval, with its clock starting at the first Take.
 * TFrennSourceBuckets keeps one bucket per source up to capacity and sweeps out buckets that have
 * refilled. When the record is still full, further sources share fixed place buckets chosen by a
 * hash keyed per table. TFrennRateLimit guards one bucket with a mutex and counts refused calls
 * for the next allowed one. TFrennLogGroup decides once whether it is open or held.
 */
#include "foundation/FrennRateLimit.h"

#include <algorithm>
#include <random>

namespace orvex {

TFrennTokenBucket::TFrennTokenBucket(int burst, std::int64_t intervalMs)
    : FBurst(std::max(burst, 1)), FIntervalMs(std::max<std::int64_t>(intervalMs, 1)), FTokens(FBurst) {}

bool TFrennTokenBucket::Take(std::int64_t nowMs) {
  if (!FStarted) {
    FStarted = true;
    FRefillMs = nowMs + FIntervalMs;
  }
  if (nowMs >= FRefillMs) {
    // Example: interval 1000, FRefillMs 5000, now 7500 gives 2500 / 1000 + 1 = 3 tokens, capped at
    // FBurst, and FRefillMs moves to 8000.
    const std::int64_t earned = (nowMs - FRefillMs) / FIntervalMs + 1;
    FTokens = static_cast<int>(std::min<std::int64_t>(FBurst, FTokens + earned));
    FRefillMs += earned * FIntervalMs;
  }
  if (FTokens == 0) return false;
  --FTokens;
  return true;
}

int TFrennTokenBucket::Available(std::int64_t nowMs) const {
  // The same refill arithmetic as Take, without changing state.
  if (!FStarted || nowMs < FRefillMs) return FTokens;
  const std::int64_t earned = (nowMs - FRefillMs) / FIntervalMs + 1;
  return static_cast<int>(std::min<std::int64_t>(FBurst, FTokens + earned));
}

std::int64_t TFrennTokenBucket::NextTokenMs(std::int64_t nowMs) const {
  return Available(nowMs) > 0 ? nowMs : FRefillMs;
}

void TFrennTokenBucket::Reset() {
  FTokens = FBurst;
  // Back to the unstarted, full state, so the next Take restarts the refill clock.
  FRefillMs = 0;
  FStarted = false;
}

namespace {

std::uint64_t RandomTableKey() {
  std::random_device device;
  // Two 32-bit draws form the key, so each table places sources differently.
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace

TFrennSourceBuckets::TFrennSourceBuckets(int burst, std::int64_t intervalMs, std::size_t capacity,
                                         std::size_t places)
    : FBurst(std::max(burst, 1)),
      FIntervalMs(std::max<std::int64_t>(intervalMs, 1)),
      FCapacity(std::max<std::size_t>(capacity, 1)),
      FKey(RandomTableKey()),
      FPlaces(std::max<std::size_t>(places, 1), TFrennTokenBucket(FBurst, FIntervalMs)) {}

bool TFrennSourceBuckets::Refilled(const TFrennTokenBucket& bucket, std::int64_t nowMs) const {
  // A bucket that would be full now holds nothing a fresh bucket lacks, so it can be dropped or
  // reset without changing any result.
  return bucket.Available(nowMs) >= FBurst;
}

std::size_t TFrennSourceBuckets::Place(std::uint32_t source) const {
  std::uint64_t x = (source ^ FKey) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<std::size_t>(x % FPlaces.size());
}

const TFrennTokenBucket* TFrennSourceBuckets::OwnBucket(std::uint32_t source, std::int64_t nowMs) const {
  const auto own = FRecord.find(source);
  // nullptr means no record or a refilled one. Callers then treat the source as having the full
  // burst.
  return own == FRecord.end() || Refilled(own->second, nowMs) ? nullptr : &own->second;
}

void TFrennSourceBuckets::Sweep(std::int64_t nowMs) {
  FSwept = true;
  // The sweep time lets Take sweep at most once per interval while the record stays full.
  FSweptMs = nowMs;
  for (auto it = FRecord.begin(); it != FRecord.end();)
    it = Refilled(it->second, nowMs) ? FRecord.erase(it) : std::next(it);
}

int TFrennSourceBuckets::Available(std::uint32_t source, std::int64_t nowMs) const {
  const TFrennTokenBucket* bucket = OwnBucket(source, nowMs);
  return bucket == nullptr ? FBurst : bucket->Available(nowMs);
}

bool TFrennSourceBuckets::Take(std::uint32_t source, std::int64_t nowMs) {
  auto own = FRecord.find(source);
  if (own != FRecord.end()) {
    // A refilled record restarts like a new source, with its clock from now.
    if (Refilled(own->second, nowMs)) own->second.Reset();
    return own->second.Take(nowMs);
  }
  // Example: capacity 2, both sources still spending, last sweep within the interval. A third
  // source skips the sweep and falls through to its place bucket.
  if (FRecord.size() >= FCapacity && (!FSwept || nowMs - FSweptMs >= FIntervalMs)) Sweep(nowMs);
  if (FRecord.size() < FCapacity) {
    own = FRecord.emplace(source, TFrennTokenBucket(FBurst, FIntervalMs)).first;
    return own->second.Take(nowMs);
  }
  // The record is full of sources still spending: the source spends its place's tokens, with every other
  // source there.
  return FPlaces[Place(source)].Take(nowMs);
}

std::int64_t TFrennSourceBuckets::NextTokenMs(std::uint32_t source, std::int64_t nowMs) const {
  if (const TFrennTokenBucket* bucket = OwnBucket(source, nowMs)) return bucket->NextTokenMs(nowMs);
  if (FRecord.count(source) == 0 && FRecord.size() >= FCapacity)
    return FPlaces[Place(source)].NextTokenMs(nowMs);
  // A recorded source whose bucket refilled, or a new source while there is room, would get a full
  // bucket.
  return nowMs;
}

std::size_t TFrennSourceBuckets::Held(std::int64_t nowMs) const {
  std::size_t n = 0;
  for (const auto& [source, bucket] : FRecord)
    if (!Refilled(bucket, nowMs)) ++n;
  for (const TFrennTokenBucket& place : FPlaces)
    if (!Refilled(place, nowMs)) ++n;
  return n;
}

TFrennRateLimit::TFrennRateLimit(int burst, std::int64_t intervalMs) : FTokens(burst, intervalMs) {}

bool TFrennRateLimit::Allow(std::int64_t nowMs, std::uint64_t& suppressed) {
  std::lock_guard lock(FMutex);
  // Refusals accumulate in FHeld. The next allowed call reports them through suppressed and clears
  // the count.
  suppressed = 0;
  if (!FTokens.Take(nowMs)) {
    ++FHeld;
    return false;
  }
  suppressed = FHeld;
  FHeld = 0;
  return true;
}

void TFrennRateLimit::Hold(std::uint64_t count) {
  std::lock_guard lock(FMutex);
  FHeld += count;
}

bool TFrennLogGroup::Allow(std::int64_t nowMs, std::uint64_t& suppressed) {
  suppressed = 0;
  switch (FState) {
    case TState::stOpen:
      return true;
    case TState::stHeld:
      // A held group spends no tokens; each later call is only added to the limit's count of
      // suppressed calls.
      FLimit.Hold(1);
      return false;
    case TState::stUndecided:
      break;
  }
  FState = FLimit.Allow(nowMs, suppressed) ? TState::stOpen : TState::stHeld;
  return FState == TState::stOpen;
}

}  // namespace orvex
