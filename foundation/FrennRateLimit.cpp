#include "foundation/FrennRateLimit.h"

#include <algorithm>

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

void TFrennTokenBucket::Reset() {
  FTokens = FBurst;
  FRefillMs = 0;
  FStarted = false;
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
