/*
 * Implements the game-server base: a registry of factories keyed by game-server id, the default
 * tick thread, and the base's thread lifecycle, logging and wake handling. A network makes its
 * server through CreateIPXGameServer, and the owner calls Start to run the subclass's Execute on a
 * new thread. Stop sets the terminate flag, wakes WaitWake, joins the thread and only then stops
 * the tick source. Wake and WaitWake share a generation counter under FWakeCS, so a wake sent
 * before the game thread waits is not lost; Settled reads that same state.
 */
#include "host/ipxgameserver.h"

#include <map>

#include "foundation/FrennRateLimit.h"
#include "foundation/FrennUtils.h"

namespace orvex {

namespace {
// Per peer: a start-up's few lines pass at once; a flood is held to four a second.
constexpr int kLogBurst = 10;
constexpr std::int64_t kLogIntervalMs = 250;

std::mutex& FactoryMutex() {
  static std::mutex m;
  return m;
}
std::map<std::int32_t, TIPXGameServerFactory>& Factories() {
  static std::map<std::int32_t, TIPXGameServerFactory> f;  // guarded by FactoryMutex()
  return f;
}
}  // namespace

void RegisterIPXGameServerFactory(std::int32_t gameServerId, TIPXGameServerFactory factory) {
  std::lock_guard lock(FactoryMutex());
  if (factory)
    Factories()[gameServerId] = std::move(factory);
  else
    Factories().erase(gameServerId);
}

std::unique_ptr<TIPXGameServer> CreateIPXGameServer(std::int32_t gameServerId, TIPXGameServerLink& link,
                                                    std::int16_t maxNodes) {
  TIPXGameServerFactory factory;
  {
    std::lock_guard lock(FactoryMutex());
    const auto it = Factories().find(gameServerId);
    if (it == Factories().end()) return nullptr;
    // The factory is copied out and called after the lock is released, so a factory that registers
    // another kind does not deadlock on FactoryMutex.
    factory = it->second;
  }
  return factory(link, maxNodes);
}

// ---- TIPXGameServerTicThread ---------------------------------------------------------------

TIPXGameServerTicThread::~TIPXGameServerTicThread() { Stop(); }

void TIPXGameServerTicThread::Start(int intervalMs, std::function<void()> onTic) {
  // A second Start while the thread exists is ignored and keeps the first interval and handler.
  if (FThread.joinable()) return;
  FTicInterval = intervalMs;
  FOnTicEvent = std::move(onTic);
  FThread = std::thread([this] { Execute(); });
}

void TIPXGameServerTicThread::Stop() {
  {
    std::lock_guard lock(FMutex);
    FTerminated = true;
  }
  FTicEvent.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TIPXGameServerTicThread::Execute() {
  // A negative interval becomes 0, so the handler runs back to back.
  const auto interval = std::chrono::milliseconds(FTicInterval < 0 ? 0 : FTicInterval);
  std::unique_lock lock(FMutex);
  while (!FTerminated) {
    // With a predicate, wait_for returns true only once FTerminated is set; a timeout returns
    // false and runs the handler.
    if (FTicEvent.wait_for(lock, interval, [this] { return FTerminated; })) break;
    // The handler runs without FMutex, so Stop can set the flag meanwhile; the loop test sees it
    // afterwards.
    lock.unlock();
    if (FOnTicEvent) FOnTicEvent();
    lock.lock();
  }
}

// ---- TIPXGameServer ------------------------------------------------------------------------

TIPXGameServer::TIPXGameServer(TIPXGameServerLink& link, std::int16_t maxNodes, const char* name)
    : FLink(link), FMaxNodes(maxNodes), FName(name), FTicThread(link.CreateTicSource()) {
  // The vector keeps kLogSources entries from here on, so DoLogLimited indexes it without a lock.
  for (int i = 0; i < kLogSources; ++i)
    FLogLimits.push_back(std::make_unique<TFrennRateLimit>(kLogBurst, kLogIntervalMs));
}

TIPXGameServer::~TIPXGameServer() { Stop(); }

void TIPXGameServer::Start() {
  std::lock_guard lock(FStopCS);
  // Terminated stays true after Stop, so a Start after Stop does nothing, just like a second
  // Start.
  if (FThread.joinable() || Terminated()) return;
  FThread = std::thread([this] {
    try {
      Execute();
    } catch (...) {
      // The subclass's body logs its own failures; nothing may leave the thread.
    }
  });
}

void TIPXGameServer::Stop() {
  std::lock_guard lock(FStopCS);
  FTerminate.store(true, std::memory_order_release);
  // Without the wake, a game thread inside WaitWake would sleep out its timeout before the join
  // could return.
  Wake();
  if (FThread.joinable()) FThread.join();
  FreeTicThread();
}

bool TIPXGameServer::Settled() {
  std::lock_guard lock(FWakeCS);
  // True only inside WaitWake with no Wake since the generation was taken. For example, FWakeGen 5
  // and FSeenGen 5 while waiting gives true.
  return FWaiting && FSeenGen == FWakeGen;
}

void TIPXGameServer::DoLog(const std::string& msg, const char* name) {
  FLink.GameServerLog(Format("%s: %s", name ? name : FName.load(), msg.c_str()));
}

void TIPXGameServer::DoLogLimited(int source, const std::string& msg, const char* name) {
  // An out-of-range source, such as -1 or 16, shares the last slot, 15.
  const std::size_t at =
      source >= 0 && source < kLogSources ? static_cast<std::size_t>(source) : kLogSources - 1;
  const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
  std::uint64_t suppressed = 0;
  // When a line passes after others were held back, the count of held-back lines is logged first.
  if (!FLogLimits[at]->Allow(nowMs, suppressed)) return;
  if (suppressed > 0)
    DoLog(Format("(%llu lines like the next left out)", static_cast<unsigned long long>(suppressed)), name);
  DoLog(msg, name);
}

void TIPXGameServer::StartTicThread(int intervalMs) {
  if (FTicThread)
    FTicThread->Start(intervalMs, [this] {
      if (FOnTic) FOnTic();
    });
}

void TIPXGameServer::FreeTicThread() {
  if (FTicThread) FTicThread->Stop();
}

void TIPXGameServer::Wake() {
  {
    std::lock_guard lock(FWakeCS);
    // A Wake that comes while the game thread is busy still counts: its next WaitWake finds
    // FSeenGen behind and returns at once.
    ++FWakeGen;
  }
  FWakeCond.notify_all();
}

void TIPXGameServer::WaitWake(int timeoutMs) {
  std::unique_lock lock(FWakeCS);
  FWaiting = true;
  // The predicate also checks Terminated, so the notify from Stop's Wake ends the wait even though
  // the generation check alone would too.
  FWakeCond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                     [this] { return FSeenGen != FWakeGen || Terminated(); });
  // Each return, whether from a wake or a timeout, marks the current generation as seen, so
  // several Wakes before it count as one.
  FSeenGen = FWakeGen;
  FWaiting = false;
}

}  // namespace orvex
