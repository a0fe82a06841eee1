#pragma once
// Base of the in-process game servers a relay network can carry: an object that
// receives every IPX datagram of its network instead of the relay forwarding
// it, runs the game's server side on a thread of its own, counts game ticks on
// a tick source, and sends its answers back into the network through the
// relay.
//
// The relay is reached only through TIPXGameServerLink (the network implements
// it; tests give a stand-in), so a game server can be driven without sockets
// and with ticks the test makes. The relay knows the kinds of game server only
// through this base and the factories the program registers at start-up
// (RegisterIPXGameServerFactory).
//
// Threads: the relay thread calls Init (under the relay's client list and
// network list locks) and ProcessPacket (under the node lock, which every
// room's relaying needs: it may not wait); MemberLeft comes under the client
// list, network list and node locks from the client thread when a player
// leaves, and from the relay thread when a registration takes a player's
// node and the holder leaves its room; the owner (the network, on the relay
// or client thread) creates, starts and destroys it; the game thread runs
// Execute; the tick source calls the tick handler on its own thread. None of
// Init, ProcessPacket and MemberLeft waits for the game thread's work: a lock
// a subclass shares between them and the game thread is held there only for
// a few loads and stores, never across a send, a log line or a wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/ipx.h"

namespace orvex {

class TFrennRateLimit;

// Calls a handler once per interval on a thread of its own.
class TIPXGameServerTicSource {
 public:
  virtual ~TIPXGameServerTicSource() = default;
  // Starts the ticks; called once.
  virtual void Start(int intervalMs, std::function<void()> onTic) = 0;
  // Ends the ticks: no handler call is running or follows when this returns.
  // Safe to call twice and without Start.
  virtual void Stop() = 0;
};

// The tick thread: one full wait of the interval after each handler call, so
// ticks do not catch up when a handler is slow. Stop ends a running wait at
// once.
class TIPXGameServerTicThread : public TIPXGameServerTicSource {
 public:
  TIPXGameServerTicThread() = default;
  ~TIPXGameServerTicThread() override;
  void Start(int intervalMs, std::function<void()> onTic) override;
  void Stop() override;

 private:
  void Execute();

  std::mutex FMutex;
  std::condition_variable FTicEvent;
  bool FTerminated = false;  // guarded by FMutex
  int FTicInterval = -1;
  std::function<void()> FOnTicEvent;
  std::thread FThread;
};

// What a game server needs of its relay network. Any thread.
class TIPXGameServerLink {
 public:
  virtual ~TIPXGameServerLink() = default;
  // True while the relay runs (its TCP listener and relay socket are open).
  virtual bool IsActive() = 0;
  // Members of the network.
  virtual int GetClientCount() = 0;
  // Delivers a datagram built by the game server to the member whose node is
  // its destination node, or to every member but the source for a broadcast.
  virtual void SendIPXPacket(const std::uint8_t* data, std::size_t len) = 0;
  // One line of the game server (already prefixed with its game name).
  virtual void GameServerLog(const std::string& text) = 0;
  // The tick source of a new game server.
  virtual std::unique_ptr<TIPXGameServerTicSource> CreateTicSource() {
    return std::make_unique<TIPXGameServerTicThread>();
  }
};

class TIPXGameServer {
 public:
  // name: the game name that prefixes every log line; a string literal (it is
  // kept by address). The thread starts with Start, not here.
  TIPXGameServer(TIPXGameServerLink& link, std::int16_t maxNodes, const char* name);
  virtual ~TIPXGameServer();
  TIPXGameServer(const TIPXGameServer&) = delete;
  TIPXGameServer& operator=(const TIPXGameServer&) = delete;

  // Once, on the relay thread, after the network was created and its first
  // member added; then the owner calls Start.
  virtual void Init() = 0;
  // Every accepted datagram of the network, on the relay thread: `datagram`
  // holds the IPX header and its data, `len` bytes in all. Never waits.
  virtual void ProcessPacket(const std::uint8_t* datagram, std::size_t len) = 0;
  // A member with this node has left the network: on the client thread when
  // its connection ended, on the relay thread when a registration took its
  // node. Under the relay's client list, network list and node locks (and the
  // network's member lock): hands the leave to the game thread, never waits
  // on it and never sends (a send takes the node lock). Nothing in the base.
  virtual void MemberLeft(const TIPXNode& node) { (void)node; }

  // Starts the game thread (the owner, once, after Init).
  void Start();
  // Asks the game thread to end, wakes its waits, joins it and ends the tick
  // source. A subclass calls it first in its destructor, so the thread is gone
  // before any member it uses. Safe to call twice.
  void Stop();

  std::int16_t MaxNodes() const { return FMaxNodes; }
  const char* Name() const { return FName.load(); }

  // True while the game thread sits in a wait with nothing new to look at
  // since it began waiting: what it does next depends on a tick, a packet or
  // the end. Tests use it to step the game; any thread.
  bool Settled();

 protected:
  // The game thread's body.
  virtual void Execute() = 0;

  // "%s: %s" with the game name (or `name` when given) and msg, through the
  // link. Any thread.
  void DoLog(const std::string& msg, const char* name = nullptr);
  // DoLog for lines a remote peer can cause at will, counted per peer
  // (`source`, 0 .. kLogSources - 1; anything else shares the last count): a
  // short burst, then a few per second, then one line with the number left
  // out. One noisy peer never silences the others.
  void DoLogLimited(int source, const std::string& msg, const char* name = nullptr);
  static constexpr int kLogSources = 16;
  void SetName(const char* name) { FName.store(name); }

  void SetTicEvent(std::function<void()> handler) { FOnTic = std::move(handler); }
  void StartTicThread(int intervalMs);
  void FreeTicThread();

  bool Terminated() const { return FTerminate.load(std::memory_order_acquire); }

  // Wakes the game thread from WaitWake (any thread).
  void Wake();
  // Game thread: waits until Wake was called since the last return of this
  // (returns at once when it was) or the time passed or Stop began.
  void WaitWake(int timeoutMs);

  TIPXGameServerLink& FLink;
  const std::int16_t FMaxNodes;

 private:
  std::atomic<const char*> FName;
  std::function<void()> FOnTic;
  std::unique_ptr<TIPXGameServerTicSource> FTicThread;
  std::atomic<bool> FTerminate{false};
  std::thread FThread;
  std::mutex FStopCS;  // serialises Start and Stop

  std::mutex FWakeCS;
  std::condition_variable FWakeCond;
  std::uint64_t FWakeGen = 0;  // guarded by FWakeCS
  std::uint64_t FSeenGen = 0;  // guarded by FWakeCS
  bool FWaiting = false;       // guarded by FWakeCS

  std::vector<std::unique_ptr<TFrennRateLimit>> FLogLimits;  // one per source; fixed at creation
};

// Makes the in-process game server of a new network with `maxNodes` players,
// or nullptr when this kind has none for that count (it may say why through
// the link's log).
using TIPXGameServerFactory =
    std::function<std::unique_ptr<TIPXGameServer>(TIPXGameServerLink& link, std::int16_t maxNodes)>;

// Registers the kind of in-process game server for a game-server type (an
// empty factory removes it). The program registers its kinds at start-up,
// before any game server starts; any thread.
void RegisterIPXGameServerFactory(std::int32_t gameServerId, TIPXGameServerFactory factory);
// The in-process game server for a new network of that game-server type:
// nullptr when no kind is registered for it or the kind refuses. Any thread.
std::unique_ptr<TIPXGameServer> CreateIPXGameServer(std::int32_t gameServerId, TIPXGameServerLink& link,
                                                    std::int16_t maxNodes);

}  // namespace orvex
