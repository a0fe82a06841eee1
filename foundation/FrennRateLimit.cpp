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
    const std::int64_t earned = (nowMs - FRefillMs) / FIntervalMs + 1;
    FTokens = static_cast<int>(std::min<std::int64_t>(FBurst, FTokens + earned));
    FRefillMs += earned * FIntervalMs;
  }
  if (FTokens == 0) return false;
  --FTokens;
  return true;
}

int TFrennTokenBucket::Available(std::int64_t nowMs) const {
  if (!FStarted || nowMs < FRefillMs) return FTokens;
  const std::int64_t earned = (nowMs - FRefillMs) / FIntervalMs + 1;
  return static_cast<int>(std::min<std::int64_t>(FBurst, FTokens + earned));
}

std::int64_t TFrennTokenBucket::NextTokenMs(std::int64_t nowMs) const {
  return Available(nowMs) > 0 ? nowMs : FRefillMs;
}

void TFrennTokenBucket::Reset() {
  FTokens = FBurst;
  FRefillMs = 0;
  FStarted = false;
}

namespace {

std::uint64_t RandomTableKey() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace

TFrennSourceBuckets::TFrennSourceBuckets(int burst, std::int64_t intervalMs, std::size_t sets,
                                         std::size_t ways)
    : FBurst(std::max(burst, 1)),
      FIntervalMs(std::max<std::int64_t>(intervalMs, 1)),
      FSets(std::max<std::size_t>(sets, 1)),
      FWays(std::max<std::size_t>(ways, 1)),
      FKey(RandomTableKey()),
      FSlots(FSets * FWays, TSlot{false, 0, TFrennTokenBucket(FBurst, FIntervalMs)}),
      FShared(FBurst, FIntervalMs) {}

std::size_t TFrennSourceBuckets::SetOf(std::uint32_t source) const {
  std::uint64_t x = (source ^ FKey) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<std::size_t>(x % FSets);
}

bool TFrennSourceBuckets::Free(const TSlot& slot, std::int64_t nowMs) const {
  return !slot.used || slot.bucket.Available(nowMs) >= FBurst;
}

const TFrennSourceBuckets::TSlot* TFrennSourceBuckets::Find(std::uint32_t source, std::int64_t nowMs) const {
  const std::size_t first = SetOf(source) * FWays;
  for (std::size_t i = first; i < first + FWays; ++i)
    if (FSlots[i].used && FSlots[i].source == source && !Free(FSlots[i], nowMs)) return &FSlots[i];
  return nullptr;
}

const TFrennTokenBucket* TFrennSourceBuckets::ReadBucket(std::uint32_t source, std::int64_t nowMs) const {
  if (const TSlot* own = Find(source, nowMs)) return &own->bucket;
  const std::size_t first = SetOf(source) * FWays;
  for (std::size_t i = first; i < first + FWays; ++i)
    if (Free(FSlots[i], nowMs)) return nullptr;
  return &FShared;
}

TFrennTokenBucket& TFrennSourceBuckets::BucketFor(std::uint32_t source, std::int64_t nowMs) {
  if (const TSlot* own = Find(source, nowMs)) return const_cast<TSlot*>(own)->bucket;
  const std::size_t first = SetOf(source) * FWays;
  for (std::size_t i = first; i < first + FWays; ++i) {
    TSlot& slot = FSlots[i];
    if (!Free(slot, nowMs)) continue;
    slot.used = true;
    slot.source = source;
    slot.bucket.Reset();
    return slot.bucket;
  }
  return FShared;
}

int TFrennSourceBuckets::Available(std::uint32_t source, std::int64_t nowMs) const {
  const TFrennTokenBucket* bucket = ReadBucket(source, nowMs);
  return bucket == nullptr ? FBurst : bucket->Available(nowMs);
}

bool TFrennSourceBuckets::Take(std::uint32_t source, std::int64_t nowMs) {
  return BucketFor(source, nowMs).Take(nowMs);
}

std::int64_t TFrennSourceBuckets::NextTokenMs(std::uint32_t source, std::int64_t nowMs) const {
  const TFrennTokenBucket* bucket = ReadBucket(source, nowMs);
  return bucket == nullptr ? nowMs : bucket->NextTokenMs(nowMs);
}

std::size_t TFrennSourceBuckets::Held(std::int64_t nowMs) const {
  return static_cast<std::size_t>(
      std::count_if(FSlots.begin(), FSlots.end(), [&](const TSlot& s) { return !Free(s, nowMs); }));
}

TFrennRateLimit::TFrennRateLimit(int burst, std::int64_t intervalMs) : FTokens(burst, intervalMs) {}

bool TFrennRateLimit::Allow(std::int64_t nowMs, std::uint64_t& suppressed) {
  std::lock_guard lock(FMutex);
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
      FLimit.Hold(1);
      return false;
    case TState::stUndecided:
      break;
  }
  FState = FLimit.Allow(nowMs, suppressed) ? TState::stOpen : TState::stHeld;
  return FState == TState::stOpen;
}

}  // namespace orvex
