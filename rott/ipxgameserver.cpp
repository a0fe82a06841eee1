/*
 * Provides the thread plumbing of a game server: a tic thread that calls a callback once per
 * interval until stopped, and a server base whose Execute runs on its own thread with wake-ups, a
 * timed wait and rate-limited logging. Wake bumps a generation counter under FWakeCS. WaitWake
 * returns when that counter differs from the one last seen, on terminate, or on timeout, and then
 * records the counter as seen, so a Wake sent while nobody waits is not lost. Stop sets the
 * terminate flag, wakes the thread, joins it and then stops the tic thread.
 */
#include "rott/ipxgameserver.h"

#include "foundation/FrennUtils.h"

namespace orvex {

namespace {
// At most this many lines pass DoLogLimited in each one-second window; the rest are counted and
// reported once the next window opens.
constexpr int kLogLinesPerSecond = 10;
}

// ---- TIPXGameServerTicThread ---------------------------------------------------------------

TIPXGameServerTicThread::~TIPXGameServerTicThread() { Stop(); }

void TIPXGameServerTicThread::Start(int intervalMs, std::function<void()> onTic) {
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
  // A negative interval is taken as zero, which runs the callback back to back.
  const auto interval = std::chrono::milliseconds(FTicInterval < 0 ? 0 : FTicInterval);
  std::unique_lock lock(FMutex);
  while (!FTerminated) {
    // wait_for returns true only when the predicate holds, that is, on Stop; a timeout falls
    // through to one tic.
    if (FTicEvent.wait_for(lock, interval, [this] { return FTerminated; })) break;
    // The mutex is released around the callback so that Stop can take it and set the flag while a
    // tic runs.
    lock.unlock();
    if (FOnTicEvent) FOnTicEvent();
    lock.lock();
  }
}

// ---- TIPXGameServer ------------------------------------------------------------------------

TIPXGameServer::TIPXGameServer(TIPXGameServerLink& link, std::int16_t maxNodes, const char* name)
    : FLink(link), FMaxNodes(maxNodes), FName(name), FTicThread(link.CreateTicSource()) {}

TIPXGameServer::~TIPXGameServer() { Stop(); }

void TIPXGameServer::Start() {
  std::lock_guard lock(FStopCS);
  // FStopCS orders Start against Stop, so no thread is started after Stop has joined.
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
  Wake();
  if (FThread.joinable()) FThread.join();
  FreeTicThread();
}

bool TIPXGameServer::Settled() {
  std::lock_guard lock(FWakeCS);
  // True only while the thread sits in WaitWake and no Wake has come since the last generation it
  // saw.
  return FWaiting && FSeenGen == FWakeGen;
}

void TIPXGameServer::DoLog(const std::string& msg) {
  FLink.GameServerLog(Format("%s: %s", FName.load(), msg.c_str()));
}

void TIPXGameServer::DoLogLimited(const std::string& msg) {
  int suppressed = 0;
  {
    std::lock_guard lock(FLogCS);
    const auto now = std::chrono::steady_clock::now();
    // The window is fixed, not sliding: it restarts at the first line at least one second after
    // its start. For example, 14 lines in one window log 10 lines, and the first line of the next
    // window is preceded by a note of 4.
    if (now - FLogWindow >= std::chrono::seconds(1)) {
      FLogWindow = now;
      FLogCount = 0;
      suppressed = FLogSuppressed;
      FLogSuppressed = 0;
    }
    if (FLogCount >= kLogLinesPerSecond) {
      ++FLogSuppressed;
      return;
    }
    ++FLogCount;
  }
  // The note is written outside FLogCS, before the line that opened the new window.
  if (suppressed > 0) DoLog(Format("(%d lines like the next left out)", suppressed));
  DoLog(msg);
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
    ++FWakeGen;
  }
  FWakeCond.notify_all();
}

void TIPXGameServer::WaitWake(int timeoutMs) {
  std::unique_lock lock(FWakeCS);
  FWaiting = true;
  // The predicate also catches a Wake sent before this call, because FSeenGen still holds the
  // older generation.
  FWakeCond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                     [this] { return FSeenGen != FWakeGen || Terminated(); });
  FSeenGen = FWakeGen;
  FWaiting = false;
}

}  // namespace orvex
