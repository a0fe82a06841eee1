#pragma once
// The Rise of the Triad packet server: plays the game's stand-alone network
// packet server for one relay network. It finds the game's clients among the
// network's nodes and numbers them (the player search), passes the preamble
// packets of a game between them, then runs each game: time sync with every
// player, one server packet per tick carrying all players' commands, requests
// for missing commands and resends of server packets.
//
// Threads and what they share:
// - the relay thread: Init, ProcessPacket (search replies and preamble
//   forwarding are sent from there); it never waits on the game thread;
// - MemberLeft, under the relay's client list, network list and node locks:
//   the client thread when a player's connection ends, the relay thread when
//   a registration takes a player's node. During the search it frees the
//   player's number; afterwards it hands the leave to the game thread, which
//   carries on as if the player had quit;
// - the game thread: the search rounds, then the games (every game table is
//   its own). While it waits for a start-game packet and player 1 (the only
//   one who sends it) has left, it goes back to the search: the numbers of
//   the players that left are freed and a player still there takes number 1;
// - the tick source: increments the tick count and wakes the game thread
//   (not during a search that started again).
// Shared: the search and the start of a game (node table, numbers, search
// states, whether the search has ended, whether a game started, the latest
// sync reply: FSetupCS), the packet queue (single producer, single consumer,
// no lock), the players that left, the flags and counters (atomics).
// FSetupCS is a leaf: no other lock is taken, nothing is sent or logged and
// no link call is made while it is held, so the relay thread waits on it only
// for a few loads and stores, never for the game thread's work; the relay's
// node lock may be held when it is taken.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/ipx.h"
#include "host/ipxgameserver.h"
#include "rott/rottpackets.h"

namespace orvex {

// One received game packet waiting for the game thread.
struct TPacket {
  bool bad = false;       // the CRC did not match
  std::int32_t time = 0;  // the sender's packet clock
  int remotenode = -1;    // the sender's node slot
  int length = 0;         // bytes of pkt that were received; the rest is zero
  std::uint8_t pkt[kRottDataSize] = {};
};

// Received game packets in arrival order, a fixed number of slots. The relay
// thread is the only producer and the game thread the only consumer; neither
// waits. A packet that finds no free slot is dropped.
class TIPXPacketQueue {
 public:
  explicit TIPXPacketQueue(int slots);
  // Producer: the slot to fill, or nullptr when the queue is full; Push makes
  // it visible.
  TPacket* Reserve();
  void Push();
  // Consumer: packets queued now; Front is the oldest; Pop frees it; Clear
  // frees every queued packet.
  int Count() const;
  TPacket& Front();
  void Pop();
  void Clear();
  int Capacity() const { return static_cast<int>(FSlots.size()); }

 private:
  std::vector<TPacket> FSlots;
  std::atomic<std::uint64_t> FHead{0};  // next to take; written by the consumer
  std::atomic<std::uint64_t> FTail{0};  // next to fill; written by the producer
};

// The game-server type whose networks carry a Rise of the Triad packet server.
inline constexpr std::int32_t kRottGameServerType = 1;

// The factory of that type (see RegisterIPXGameServerFactory): a packet server
// for 1 .. kRottMaxPlayers players; for any other count it logs why there is
// none and gives nullptr, and the network relays like any other.
std::unique_ptr<TIPXGameServer> CreateRottGameServer(TIPXGameServerLink& link, std::int16_t maxNodes);

class TROTTIPXGameServer : public TIPXGameServer {
 public:
  // maxNodes: the number of players, 1 .. kRottMaxPlayers (the creator checks).
  TROTTIPXGameServer(TIPXGameServerLink& link, std::int16_t maxNodes);
  ~TROTTIPXGameServer() override;

  static bool PlayerCountAllowed(int maxNodes) { return maxNodes >= 1 && maxNodes <= kRottMaxPlayers; }

  void Init() override;
  void ProcessPacket(const std::uint8_t* datagram, std::size_t len) override;
  void MemberLeft(const TIPXNode& node) override;

  // The tick clock (any thread; tests read it).
  std::int32_t TicCount() const { return FTicCount.load(); }

 protected:
  void Execute() override;

 private:
  // ---- search and preamble (rott/rottipx.cpp) ----
  // False when the search has ended: the datagram belongs to the preamble.
  bool HandleSetupPacket(const std::uint8_t* datagram, std::size_t len);
  void HandlePreamblePacket(const std::uint8_t* datagram, std::size_t len);
  bool RunSearch();
  // Game thread, waiting for a start-game packet: takes the leaves; when
  // player 1 has left and no start-game packet came, turns the preamble back
  // into the player search (the numbers of the players that left are freed,
  // number 1 goes to the lowest-numbered player still there, every player
  // still there announces itself and confirms again). False when the game
  // may still start.
  bool SearchAgain();
  // The number 1 .. players whose node is `node`, else -1; FindSenderLocked
  // with FSetupCS held.
  int FindSender(const TIPXNode& node);
  int FindSenderLocked(const TIPXNode& node) const;
  void SendSetup(int dest, std::int16_t playernumber, std::int16_t command, std::int16_t extra);
  void SendPacket(int dest, const std::uint8_t* data, std::size_t size, bool withCRC);
  void SendToActivePlayers(const std::uint8_t* data, std::size_t size);
  bool IsAborted(const char* msg);
  // Size of a game packet by its type; logs a type without a size (counted
  // against the sender's slot).
  int GetPacketSize(const std::uint8_t* pkt, int sender);

  // ---- the games (rott/rottgame.cpp) ----
  void RunGames();
  void I_StartupTimer();
  void I_ShutdownTimer();
  enum class TGameStart { gsStart, gsSearchAgain, gsAborted };
  // Waits for the start-game packet of the next game.
  TGameStart SetupGameServer();
  void SetTime();
  void SyncTime(int player);
  void StartPacketServer();
  void ServerLoop();
  void SendServerPacket();
  bool AllPlayersReady();
  bool ProcessQueuedPackets();
  void HandleGamePacket(std::uint8_t* pkt, int length, int player);
  void StoreClientCommand(std::uint8_t* pkt, int player);
  void StoreCommand(const std::uint8_t* pkt, int player);
  void RequestPacket(std::int32_t time, int player, std::int64_t count);
  void HandleFixup(const std::uint8_t* pkt, int length, int player);
  void ResendServerPackets(std::int32_t time, int player, int count);
  void ResetPlayerCommands(int player);
  // Takes the players whose node left since the last call: each is gone for
  // good, and in a running game it quits at its first tick without a command.
  void TakeLeaves();
  bool Gone(int player);
  void QuitFor(int player);
  // Waits until the tick count reaches `tic` or the server is stopped.
  void WaitForTic(std::int32_t tic);
  int TimeIndex(std::int32_t time) const;
  std::uint8_t* ClientCmd(int player, int slot);
  std::uint8_t* ServerCmd(int slot);
  std::uint8_t& CommandState(int player, int slot);
  std::size_t ServerCmdSize() const;

  struct TSyncType {
    std::int32_t sendtime = 0;
    std::int32_t deltatime = 0;
    std::uint8_t pkt[kSyncPacketSize] = {};
  };
  void SendSyncPacket(int player, TSyncType& sync);
  // Takes the latest sync reply (48 bytes) once; false when none came since.
  bool ReceiveSyncPacket(std::uint8_t* pkt);
  bool AdvanceSyncPhase(TSyncType& sync);

  // The search, shared by the relay thread and the game thread. A node holds
  // at most one number, and numbers go from 1 to the number of players.
  std::mutex FSetupCS;
  std::array<TIPXNode, kRottNodeSlots> FNodeAddr{};  // guarded by FSetupCS
  int FPlayerNumber = 1;                             // guarded by FSetupCS
  std::array<int, kRottNodeSlots> FClientState{};    // guarded by FSetupCS
  // Numbers below FPlayerNumber whose node left during the search; the next
  // new node takes the lowest. Guarded by FSetupCS.
  std::array<bool, kRottNodeSlots> FSlotFree{};
  // The search has ended: datagrams are game packets. Guarded by FSetupCS.
  bool FNodeSetupDone = false;
  // Nodes that announced themselves since the last search round while no
  // number was free (at most this many are told apart). Guarded by FSetupCS.
  std::array<TIPXNode, kRottNodeSlots> FRefused{};
  int FRefusedCount = 0;
  // A start-game packet was passed on; taken by the game thread.
  std::atomic<bool> FStartSignal{false};
  // Players (bit p) whose node left after the search, for the game thread.
  std::atomic<std::uint32_t> FLeftPlayers{0};

  std::atomic<std::int32_t> FIPXLocalTime{-1};
  // The start-game packet of the current game has been seen: received game
  // packets go to the queue. The preamble sets it under FSetupCS, so that a
  // start and the return to the search exclude each other; the game thread
  // clears it.
  std::atomic<bool> FSCFPDone{false};
  // The search runs again while the tick source runs: ticks do not wake the
  // game thread (each wake is a search round).
  std::atomic<bool> FSearchingAgain{false};

  // Relay thread only: the last game packet read.
  std::uint8_t ROTTpacket[kRottDataSize] = {};
  TIPXPacketQueue FPackets;

  // The latest sync reply (type 7) of any player, taken once.
  bool FSyncReady = false;                        // guarded by FSetupCS
  std::uint8_t FSyncReply[kSyncPacketSize] = {};  // guarded by FSetupCS

  // Game state: the tick clock is written by the tick source only; player
  // statuses are read by the relay thread (preamble sends); the rest belongs
  // to the game thread.
  std::atomic<std::int32_t> FTicCount{0};
  std::array<std::atomic<int>, kRottMaxPlayers + 1> FPlayerStatus{};
  std::int32_t FControlSyncTime = 0;
  const std::int32_t FControlDivisor = 1;
  std::int32_t FControlUpdateStartedTime = -1;
  std::int32_t FServerUpdateTime = -1;
  std::array<std::int32_t, kRottMaxPlayers + 1> FLastCommandTime{};
  std::vector<std::uint8_t> FCommandState;  // players x 256
  std::vector<std::uint8_t> FClientCmds;    // players x 256 x 273
  std::vector<std::uint8_t> FServerCmds;    // 256 x (284 + 44 x players)
  bool FRestartGame = false;
  std::array<bool, kRottMaxPlayers + 1> FGone{};  // players whose node left, for good
  bool FInGame = false;                           // a game's tick relay runs
};

}  // namespace orvex
