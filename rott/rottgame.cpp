// The games of the packet server, on its game thread: the tick clock, time
// sync with every player, the tick relay of the players' commands, requests for
// missing commands and resends of server packets.
#include <algorithm>
#include <cstring>

#include "foundation/FrennUtils.h"
#include "rott/rottipx.h"

namespace orvex {

namespace {

// The wait between looks for an abort, a search-again or the start signal while a game has not
// started.
constexpr int kStartWaitMs = 1000;
// Longest wait between two looks at the clock or the queue; every tick and
// every packet wakes the game thread before that.
constexpr int kIdleWaitMs = 1000;
// Ticks between resends of an unanswered sync packet; also the lead given to the start time
// written in phase 4.
constexpr int kSyncResendTics = 15;
// Ticks the relay waits on an incomplete server tick before it asks the missing players again.
constexpr int kRequestAgainTics = 11;
// Every client and server command slot starts filled with this byte.
constexpr std::uint8_t kFillByte = 25;
// A player's command slots are overwritten with this byte once its quit or exit has been relayed.
constexpr std::uint8_t kResetByte = 1;

// Tick arithmetic wraps like the game's 32-bit counters instead of overflowing.
inline std::int32_t AddTics(std::int32_t a, std::int64_t b) {
  // Adding through uint32 keeps the wrap defined: 0x7FFFFFFF + 1 gives INT32_MIN. The value b is
  // cut to 32 bits first, so a negative b subtracts.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
// a - b on the same wrapping counters.
inline std::int32_t TicDiff(std::int32_t a, std::int32_t b) {
  // A negative result means a comes before b even across a wrap, as long as the two are less than
  // 2^31 ticks apart.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

}  // namespace

// A fixed part plus room for one text-sized command per player, since SendServerPacket appends one
// command per player.
std::size_t TROTTIPXGameServer::ServerCmdSize() const {
  return 284 + kTextSize * static_cast<std::size_t>(FMaxNodes);
}

// Gives a tick's slot in the ring, counted from the game's first tick; the mask needs kRottRing to
// be a power of two. For example, with a start of 1000 and a ring of 256, tick 1260 maps to slot
// 4.
int TROTTIPXGameServer::TimeIndex(std::int32_t time) const {
  return static_cast<int>(
      (static_cast<std::uint32_t>(time) - static_cast<std::uint32_t>(FControlUpdateStartedTime)) &
      (kRottRing - 1));
}

// Players are numbered from 1; each has kRottRing slots of kMoveSoundSize bytes, laid out player
// by player.
std::uint8_t* TROTTIPXGameServer::ClientCmd(int player, int slot) {
  return FClientCmds.data() +
         (static_cast<std::size_t>(player - 1) * kRottRing + static_cast<std::size_t>(slot)) * kMoveSoundSize;
}

std::uint8_t* TROTTIPXGameServer::ServerCmd(int slot) {
  return FServerCmds.data() + static_cast<std::size_t>(slot) * ServerCmdSize();
}

// State per player and slot: 0 means a command is stored, 1 means empty (the initial state, and
// set again after the slot is relayed), and 2 means the command was requested from the player.
std::uint8_t& TROTTIPXGameServer::CommandState(int player, int slot) {
  return FCommandState[static_cast<std::size_t>(player - 1) * kRottRing + static_cast<std::size_t>(slot)];
}

// Waits until the tick counter reaches tic, waking at each tick or packet; it returns early on
// terminate.
void TROTTIPXGameServer::WaitForTic(std::int32_t tic) {
  while (!Terminated() && TicDiff(FTicCount.load(), tic) < 0) WaitWake(kIdleWaitMs);
}

// ---- the game phase ------------------------------------------------------------------------------

void TROTTIPXGameServer::RunGames() {
  const auto players = static_cast<std::size_t>(FMaxNodes);
  // The rings are sized once per run for FMaxNodes players.
  FClientCmds.assign(players * kRottRing * kMoveSoundSize, kFillByte);
  FServerCmds.assign(kRottRing * ServerCmdSize(), kFillByte);
  FCommandState.assign(players * kRottRing, 1);
  I_StartupTimer();
  while (!Terminated() && FLink.IsActive()) {
    for (int p = 1; p <= FMaxNodes; ++p) {
      int out = 2;
      // Players marked 2 (exited) take part in the next game again; players marked 1 (quit) stay
      // out.
      FPlayerStatus[static_cast<std::size_t>(p)].compare_exchange_strong(out, 0);
    }
    FRestartGame = false;
    const TGameStart start = SetupGameServer();
    if (start == TGameStart::gsAborted) break;
    if (start == TGameStart::gsSearchAgain) {
      // A failed search ends the run; a successful one loops back to wait for a new start signal.
      if (!RunSearch()) break;
      continue;
    }
    SetTime();
    if (Terminated()) break;
    StartPacketServer();
    while (!Terminated() && FLink.IsActive()) {
      ServerLoop();
      if (FRestartGame) break;
    }
    FInGame = false;
    // The next game's packets are queued only after a new start-game packet.
    FSCFPDone.store(false);
    // Packets of the game that ended are not handed to the next one.
    FPackets.Clear();
    DoLog("Packet Server stopped");
  }
  I_ShutdownTimer();
}

void TROTTIPXGameServer::I_StartupTimer() {
  FTicCount.store(0);
  SetTicEvent([this] {
    FTicCount.fetch_add(1);
    // While the search runs again, ticks are still counted but do not wake the game thread.
    if (!FSearchingAgain.load()) Wake();
  });
  StartTicThread(kRottTicIntervalMs);
  DoLog("I_StartupTimer: Timer Started");
}

void TROTTIPXGameServer::I_ShutdownTimer() {
  FreeTicThread();
  DoLog("I_ShutdownTimer: Timer Stopped");
}

TROTTIPXGameServer::TGameStart TROTTIPXGameServer::SetupGameServer() {
  for (;;) {
    // An abort wins over a search-again, and both win over a start signal that arrives at the same
    // time.
    if (IsAborted("SetupGameServer aborted")) return TGameStart::gsAborted;
    if (SearchAgain()) return TGameStart::gsSearchAgain;
    // exchange clears the signal, so one start-game packet starts one game.
    if (FStartSignal.exchange(false)) return TGameStart::gsStart;
    WaitWake(kStartWaitMs);
  }
}

void TROTTIPXGameServer::SetTime() {
  for (int p = 1; p <= FMaxNodes; ++p) {
    // A player whose node left is not waited for.
    if (FPlayerStatus[static_cast<std::size_t>(p)].load() != 0 || Gone(p)) continue;
    SyncTime(p);
    if (Terminated()) return;
    if (Gone(p)) continue;
    DoLog(Format("SetTime: player#%d", p));
  }
  std::uint8_t start[kSyncPacketSize] = {};
  start[rottoff::kType] = ptStart;
  // For example, with clock 500 the second send waits for tick 508, SetTime returns at 535, and
  // StartPacketServer puts the first relayed tick at 570.
  const std::int32_t clock = FTicCount.load();
  RottWriteI32(clock, start + rottoff::kSyncClockTime);
  FControlSyncTime = clock;
  for (int p = 1; p <= FMaxNodes; ++p) SendPacket(p, start, sizeof start, true);
  WaitForTic(AddTics(clock, 8));
  if (Terminated()) return;
  for (int p = 1; p <= FMaxNodes; ++p) SendPacket(p, start, sizeof start, true);
  DoLog("SetTime: Start packets sent");
  WaitForTic(AddTics(FControlSyncTime, 35));
}

void TROTTIPXGameServer::SendSyncPacket(int player, TSyncType& sync) {
  sync.pkt[rottoff::kType] = ptSync;
  // sendtime records when this packet left; it drives the resend timer and the round trip of the
  // reply.
  sync.sendtime = FTicCount.load();
  SendPacket(player, sync.pkt, kSyncPacketSize, true);
}

bool TROTTIPXGameServer::ReceiveSyncPacket(std::uint8_t* pkt) {
  std::lock_guard lock(FSetupCS);
  // Only one reply is kept at a time, and taking it clears it, so each reply is read once.
  if (!FSyncReady) return false;
  std::memcpy(pkt, FSyncReply, kSyncPacketSize);
  std::memset(FSyncReply, 0, kSyncPacketSize);
  FSyncReady = false;
  return true;
}

bool TROTTIPXGameServer::AdvanceSyncPhase(TSyncType& sync) {
  // h is half of deltatime, the averaged round trip so far.
  const auto h = static_cast<std::int32_t>(static_cast<std::uint32_t>(sync.deltatime) >> 1);
  std::uint8_t* pkt = sync.pkt;
  const std::int32_t tic = FTicCount.load();
  const std::int32_t clocktime = RottReadI32(pkt + rottoff::kSyncClockTime);
  // Each reply moves the exchange on one phase. Phase 0 sends the server tick plus h. Phases 2 and
  // 3 write h plus the clock from the reply minus the server tick; for example, h 2, clock 40 and
  // tick 100 give -58. Phase 3 also sets a time kSyncResendTics ahead and ends the exchange.
  switch (RottReadI32(pkt + rottoff::kSyncPhase)) {
    case 0:
      RottWriteI32(1, pkt + rottoff::kSyncPhase);
      RottWriteI32(AddTics(h, tic), pkt + rottoff::kSyncClockTime);
      return false;
    case 1:
      RottWriteI32(2, pkt + rottoff::kSyncPhase);
      return false;
    case 2:
      RottWriteI32(3, pkt + rottoff::kSyncPhase);
      RottWriteI32(AddTics(AddTics(h, clocktime), -static_cast<std::int64_t>(tic)),
                   pkt + rottoff::kSyncDelta);
      return false;
    case 3:
      RottWriteI32(4, pkt + rottoff::kSyncPhase);
      RottWriteI32(AddTics(AddTics(h, clocktime), -static_cast<std::int64_t>(tic)),
                   pkt + rottoff::kSyncDelta);
      sync.sendtime = AddTics(tic, kSyncResendTics);
      RottWriteI32(sync.sendtime, pkt + rottoff::kSyncClockTime);
      // Returning true ends SyncTime's loop; the caller still sends the phase-4 packet once.
      return true;
    default:
      return false;
  }
}

void TROTTIPXGameServer::SyncTime(int player) {
  TSyncType sync;
  std::int32_t roundTrip[5] = {};

  // Initial sync: the players after this one learn who the master syncs now.
  std::uint8_t other[kSyncPacketSize] = {};
  other[rottoff::kType] = ptSync;
  RottWriteI32(99, other + rottoff::kSyncPhase);
  RottWriteI32(player - 1, other + rottoff::kSyncClockTime);
  for (int i = player + 1; i <= FMaxNodes; ++i) SendPacket(i, other, sizeof other, true);
  // Setting sendtime one resend interval back makes the first check send at once.
  sync.sendtime = AddTics(FTicCount.load(), -kSyncResendTics);
  for (;;) {
    RottWriteI32(6, sync.pkt + rottoff::kSyncPhase);
    if (IsAborted("Initial sync aborted as master") || Gone(player)) return;
    if (TicDiff(FTicCount.load(), AddTics(sync.sendtime, kSyncResendTics)) >= 0) SendSyncPacket(player, sync);
    // Only a reply with phase 6 ends the first exchange; the two waits then allow two resend
    // intervals before the timed exchange begins.
    if (ReceiveSyncPacket(sync.pkt) && RottReadI32(sync.pkt + rottoff::kSyncPhase) == 6) {
      WaitForTic(AddTics(FTicCount.load(), kSyncResendTics));
      WaitForTic(AddTics(FTicCount.load(), kSyncResendTics));
      break;
    }
    WaitWake(kIdleWaitMs);
  }

  RottWriteI32(0, sync.pkt + rottoff::kSyncPhase);
  sync.sendtime = AddTics(FTicCount.load(), -kSyncResendTics);
  // A reply that came while the initial sync was waiting belongs to it.
  std::uint8_t reply[kSyncPacketSize];
  (void)ReceiveSyncPacket(reply);
  bool done = false;
  while (!done) {
    if (IsAborted("SyncTime aborted as master") || Gone(player)) return;
    if (TicDiff(FTicCount.load(), AddTics(sync.sendtime, kSyncResendTics)) >= 0) SendSyncPacket(player, sync);
    bool any = false;
    // Every queued reply is handled before the next wait, and each one is answered at once with
    // its next phase.
    while (!done && ReceiveSyncPacket(reply)) {
      any = true;
      // This exchange sends the phases 0 .. 4 only: a reply with a higher phase is a late answer of
      // the initial sync (6) or none of this exchange's, and is passed over instead of taking the
      // exchange to that phase for good.
      if (RottReadI32(reply + rottoff::kSyncPhase) > 4) continue;
      std::memcpy(sync.pkt, reply, kSyncPacketSize);
      sync.deltatime = 0;
      const std::int32_t phase = RottReadI32(sync.pkt + rottoff::kSyncPhase);
      if (phase >= 0 && phase <= 4) {
        // roundTrip keeps the round trip of each phase's reply, and deltatime is their running
        // mean. For example, trips of 4, 6 and 5 after phase 2 give (4+6+5)/3 = 5.
        roundTrip[phase] = AddTics(FTicCount.load(), -static_cast<std::int64_t>(sync.sendtime));
        std::int64_t sum = 0;
        for (int i = 0; i <= phase; ++i) sum += roundTrip[i];
        sync.deltatime = static_cast<std::int32_t>(sum / (phase + 1));
      } else if (phase < 0) {
        DoLogLimited(player, "ERROR: SyncTime: this should not happen");
      }
      done = AdvanceSyncPhase(sync);
      SendSyncPacket(player, sync);
    }
    if (!done && !any) WaitWake(kIdleWaitMs);
  }
  // The server waits until the start time written in phase 4, and kSyncResendTics beyond it,
  // before the next player.
  WaitForTic(sync.sendtime);
  WaitForTic(AddTics(sync.sendtime, kSyncResendTics));
}

void TROTTIPXGameServer::StartPacketServer() {
  // The first relayed tick is 70 ticks after the start packets' clock.
  const std::int32_t t0 = AddTics(FControlSyncTime, 70);
  FServerUpdateTime = t0;
  FControlUpdateStartedTime = t0;
  std::fill(FCommandState.begin(), FCommandState.end(), 1);
  for (int p = 1; p <= FMaxNodes; ++p)
    FLastCommandTime[static_cast<std::size_t>(p)] = AddTics(t0, -FControlDivisor);
  // Server slots are refilled, so nothing from an earlier game is resent.
  std::fill(FServerCmds.begin(), FServerCmds.end(), kFillByte);
  DoLog("Packet Server started");
  // Set before TakeLeaves, so every leave taken from here on quits the player at once.
  FInGame = true;
  // Players that left before this game quit at its first tick.
  TakeLeaves();
  for (int p = 1; p <= FMaxNodes; ++p)
    if (FGone[static_cast<std::size_t>(p)]) QuitFor(p);
}

void TROTTIPXGameServer::TakeLeaves() {
  // Bit p of FLeftPlayers marks player p, and exchange takes every leave posted so far in one
  // step. For example, left = 0b1010 marks players 1 and 3.
  const std::uint32_t left = FLeftPlayers.exchange(0);
  if (left == 0) return;
  for (int p = 1; p <= FMaxNodes; ++p) {
    const auto i = static_cast<std::size_t>(p);
    // A player already marked gone is not quit twice.
    if ((left & (1u << p)) == 0 || FGone[i]) continue;
    FGone[i] = true;
    // Outside a game the leave is only recorded; StartPacketServer quits the player at the first
    // tick.
    if (FInGame) QuitFor(p);
  }
}

bool TROTTIPXGameServer::Gone(int player) {
  TakeLeaves();
  return FGone[static_cast<std::size_t>(player)];
}

void TROTTIPXGameServer::QuitFor(int player) {
  const auto p = static_cast<std::size_t>(player);
  // A player that already quit or exited gets no second quit.
  if (FPlayerStatus[p].load() != 0) return;
  // The player's commands that came are played; it quits at its first tick
  // without one, as if it had sent a quit for that tick, and the others learn
  // of it from that tick's server packet.
  std::int32_t t = FServerUpdateTime;
  // Steps over the consecutive ticks that already hold a command for that tick, at most kRottRing
  // - 1 of them. For example, with commands stored for t and t+d, the quit goes at t+2d.
  for (int i = 0; i < kRottRing - 1; ++i) {
    const int slot = TimeIndex(t);
    if (CommandState(player, slot) != 0 || RottReadI32(ClientCmd(player, slot) + rottoff::kTime) != t) break;
    t = AddTics(t, FControlDivisor);
  }
  std::uint8_t quit[kTextSize] = {};
  quit[rottoff::kType] = ptQuit;
  RottWriteI32(t, quit + rottoff::kTime);
  // StoreCommand sets the slot's state to 0, so AllPlayersReady accepts the quit in place of a
  // command.
  StoreCommand(quit, player);
  // Any later command from this player is measured from the quit's tick.
  FLastCommandTime[p] = t;
}

// ---- the tick relay --------------------------------------------------------------------------------

void TROTTIPXGameServer::ServerLoop() {
  TakeLeaves();
  // Until the next tick is due, only packets are taken.
  if (TicDiff(FTicCount.load(), FServerUpdateTime) < 0) {
    // Packets that arrive before their tick are taken as they come.
    if (!ProcessQueuedPackets()) WaitWake(kIdleWaitMs);
    return;
  }
  while (TicDiff(FTicCount.load(), FServerUpdateTime) >= 0 && !Terminated() && FLink.IsActive()) {
    std::int32_t resendAt = AddTics(FTicCount.load(), kRequestAgainTics);
    for (;;) {
      TakeLeaves();
      const bool ready = AllPlayersReady();
      const bool processed = ProcessQueuedPackets();
      // A restart packet ends the loop at once; RunGames then starts over without sending this
      // tick.
      if (FRestartGame) return;
      // Each time resendAt has passed, every active player without a command for this tick is
      // asked for it again.
      if (TicDiff(FTicCount.load(), resendAt) > 0) {
        const int slot = TimeIndex(FServerUpdateTime);
        for (int p = 1; p <= FMaxNodes; ++p)
          if (FPlayerStatus[static_cast<std::size_t>(p)].load() == 0 && CommandState(p, slot) != 0)
            RequestPacket(FServerUpdateTime, p, FControlDivisor);
        resendAt = AddTics(FTicCount.load(), kRequestAgainTics);
      }
      // ready is read before the packets are taken, so packets just processed make the tick ready
      // on the next pass without a wait.
      if (ready) break;
      if (Terminated() || !FLink.IsActive()) return;
      if (!processed) WaitWake(kIdleWaitMs);
    }
    // The outer loop runs again while the clock is still past the next tick, so a late relay
    // catches up with packets sent back to back.
    SendServerPacket();
  }
}

bool TROTTIPXGameServer::AllPlayersReady() {
  const int slot = TimeIndex(FServerUpdateTime);
  for (int p = 1; p <= FMaxNodes; ++p) {
    // Players that quit or exited are not waited for.
    if (FPlayerStatus[static_cast<std::size_t>(p)].load() != 0) continue;
    if (CommandState(p, slot) != 0) return false;
    // A command stored for a tick one ring length away shares the slot, so its time must match as
    // well.
    if (RottReadI32(ClientCmd(p, slot) + rottoff::kTime) != FServerUpdateTime) return false;
  }
  return true;
}

bool TROTTIPXGameServer::ProcessQueuedPackets() {
  // Only the packets counted on entry are handled; any pushed meanwhile wait for the next call.
  const int count = FPackets.Count();
  for (int i = 0; i < count; ++i) {
    TPacket& packet = FPackets.Front();
    const int player = packet.remotenode;
    // What a player sent before its node left is not played after its quit.
    if (player >= 1 && player <= FMaxNodes && !FGone[static_cast<std::size_t>(player)]) {
      // A damaged packet is not played; instead the player's next expected command is requested.
      if (packet.bad)
        RequestPacket(AddTics(FLastCommandTime[static_cast<std::size_t>(player)], FControlDivisor), player,
                      FControlDivisor);
      else
        HandleGamePacket(packet.pkt, packet.length, player);
    }
    FPackets.Pop();
  }
  return count > 0;
}

void TROTTIPXGameServer::HandleGamePacket(std::uint8_t* pkt, int length, int player) {
  const std::uint8_t type = pkt[rottoff::kType];
  // Command types are stored, the restart types end the game, and the other listed types are
  // ignored.
  switch (type) {
    case 1:
    case 4:
    case 5:
    case 6:
    case 8:
    case 10:
    case 11:
    case 19:
    case 21:
    case 23:
    case 25:
      StoreClientCommand(pkt, player);
      break;
    case ptMoveWithSound:
      pkt[rottoff::kType] = ptMove;
      StoreClientCommand(pkt, player);
      break;
    case ptRequest: {
      const std::int32_t time = RottReadI32(pkt + rottoff::kTime);
      // A resend happens only while the requested server slot still holds that tick.
      if (RottReadI32(ServerCmd(TimeIndex(time)) + rottoff::kTime) == time)
        ResendServerPackets(time, player, pkt[rottoff::kNumPackets]);
      break;
    }
    case ptFixup:
      HandleFixup(pkt, length, player);
      break;
    case 15:
    case 17:
    case 18:
    case 24:
      FRestartGame = true;
      break;
    case 7:
    case 12:
    case 13:
    case 16:
    case 20:
      break;
    default:
      DoLogLimited(player, Format("ProcessPacket: Unknown packet type=%d", type));
      break;
  }
}

void TROTTIPXGameServer::StoreClientCommand(std::uint8_t* pkt, int player) {
  const auto p = static_cast<std::size_t>(player);
  // Commands from a player that quit or exited are dropped.
  if (FPlayerStatus[p].load() != 0) return;
  const std::int32_t expected = AddTics(FLastCommandTime[p], FControlDivisor);
  FLastCommandTime[p] = expected;
  const std::int32_t time = RottReadI32(pkt + rottoff::kTime);
  // A gap requests the missing commands from expected on, unless they are already requested, and
  // moves the expected time to the command that came. For example, with last 100, divisor 1 and a
  // command at 103: expected is 101, the request asks for 2 from 101, and last becomes 103.
  if (time != expected) {
    const std::int64_t gap = static_cast<std::int64_t>(time) - expected;
    if (CommandState(player, TimeIndex(expected)) != 2) RequestPacket(expected, player, gap);
    FLastCommandTime[p] = time;
  }
  StoreCommand(pkt, player);
}

void TROTTIPXGameServer::StoreCommand(const std::uint8_t* pkt, int player) {
  const int size = GetPacketSize(pkt, player);
  // A player's slot keeps commands up to the size of a text command (what a
  // server packet makes room for per player); anything larger is not a
  // command and is not kept.
  if (size <= 0 || static_cast<std::size_t>(size) > kTextSize) return;
  const int slot = TimeIndex(RottReadI32(pkt + rottoff::kTime));
  CommandState(player, slot) = 0;
  std::uint8_t* cmd = ClientCmd(player, slot);
  // The slot is zeroed up to kTextSize first, so no byte of a longer earlier command follows a
  // shorter one.
  std::memset(cmd, 0, kTextSize);
  std::memcpy(cmd, pkt, static_cast<std::size_t>(size));
}

void TROTTIPXGameServer::RequestPacket(std::int32_t time, int player, std::int64_t count) {
  std::uint8_t request[kRequestSize] = {};
  request[rottoff::kType] = ptRequest;
  RottWriteI32(time, request + rottoff::kTime);
  // count is in ticks, and the request asks for count / divisor commands. For example, a gap of 6
  // with divisor 2 asks for 3.
  request[rottoff::kNumPackets] = static_cast<std::uint8_t>(count / FControlDivisor);
  if (FPlayerStatus[static_cast<std::size_t>(player)].load() != 0) return;
  // The ring remembers 256 ticks: a longer gap marks each slot once.
  const std::int64_t marks = std::min<std::int64_t>(count, kRottRing);
  // Each requested tick is marked 2, so a later gap over the same ticks is not requested again,
  // and HandleFixup fills these slots.
  for (std::int64_t i = 0; i < marks; i += FControlDivisor)
    CommandState(player, TimeIndex(AddTics(time, i))) = 2;
  SendPacket(player, request, sizeof request, true);
}

void TROTTIPXGameServer::HandleFixup(const std::uint8_t* pkt, int length, int player) {
  const auto p = static_cast<std::size_t>(player);
  std::int32_t t = RottReadI32(pkt + rottoff::kTime);
  const int count = pkt[rottoff::kNumPackets];
  int at = static_cast<int>(rottoff::kSubPackets);
  // Sub-packets hold consecutive ticks from t, one divisor apart.
  for (int i = 0; i < count; ++i) {
    // Sub-packets are read only within what was received.
    if (at >= length) break;
    const int size = GetPacketSize(pkt + at, player);
    if (size <= 0 || at + size > length) break;
    // The expected time moves only when this sub-packet is the next one expected.
    if (t == AddTics(FLastCommandTime[p], FControlDivisor)) FLastCommandTime[p] = t;
    // Only requested slots are filled; a resent command for a slot that is not marked as requested
    // is passed over.
    if (CommandState(player, TimeIndex(t)) == 2) {
      std::uint8_t sub[kMoveSize];
      if (pkt[at] == ptMoveWithSound) {
        std::memcpy(sub, pkt + at, kMoveSize);
        sub[rottoff::kType] = ptMove;
        StoreCommand(sub, player);
      } else {
        StoreCommand(pkt + at, player);
      }
    }
    t = AddTics(t, FControlDivisor);
    at += size;
  }
}

void TROTTIPXGameServer::ResendServerPackets(std::int32_t time, int player, int count) {
  // Only ticks before FServerUpdateTime have been built, so a request for the current or a later
  // tick gets nothing.
  if (TicDiff(FServerUpdateTime, time) <= 0) return;  // not sent yet
  std::uint8_t fixup[kRottDataSize];
  std::int32_t t = time;
  int sent = 0;
  do {
    std::memset(fixup, 0, sizeof fixup);
    fixup[rottoff::kType] = ptFixup;
    RottWriteI32(t, fixup + rottoff::kTime);
    std::size_t at = kFixupHeaderSize;
    int inThis = 0;
    while (sent < count) {
      const std::uint8_t* s = ServerCmd(TimeIndex(t));
      const int size = RottServerPacketSize(s, ServerCmdSize());
      if (size <= 0) {
        sent = count;  // not a packet this server built: nothing more to resend
        break;
      }
      // A packet that would overflow this datagram goes at the start of the next fixup, from t.
      if (at + static_cast<std::size_t>(size) > sizeof fixup) break;
      std::memcpy(fixup + at, s, static_cast<std::size_t>(size));
      at += static_cast<std::size_t>(size);
      ++inThis;
      ++sent;
      t = AddTics(t, FControlDivisor);
    }
    fixup[rottoff::kNumPackets] = static_cast<std::uint8_t>(inThis);
    SendPacket(player, fixup, at, true);
    // An empty fixup is still sent, and then the resend ends.
    if (inThis == 0) break;
  } while (sent < count);
}

void TROTTIPXGameServer::SendServerPacket() {
  const int slot = TimeIndex(FServerUpdateTime);
  std::uint8_t* s = ServerCmd(slot);
  const std::size_t cap = ServerCmdSize();
  // The packet is built in the ring so that ResendServerPackets can send it again later.
  s[rottoff::kType] = ptServer;
  RottWriteI32(FServerUpdateTime, s + rottoff::kTime);
  s[rottoff::kNumPackets] = static_cast<std::uint8_t>(FMaxNodes);
  std::size_t at = rottoff::kSubPackets;
  int changeTo[kRottMaxPlayers + 1] = {};
  for (int p = 1; p <= FMaxNodes; ++p) {
    const std::uint8_t* cmd = ClientCmd(p, slot);
    // Every kept command has a size of 1 .. 44 bytes, so the packet fits.
    const int size = RottPacketSizeOfType(cmd[rottoff::kType]);
    // A slot without a known command type adds nothing to the packet.
    if (size > 0 && at + static_cast<std::size_t>(size) <= cap) {
      std::memcpy(s + at, cmd, static_cast<std::size_t>(size));
      at += static_cast<std::size_t>(size);
    }
    if (cmd[rottoff::kType] == ptQuit) changeTo[p] = 1;
    if (cmd[rottoff::kType] == ptExit) changeTo[p] = 2;
    // Each slot goes back to empty once relayed.
    CommandState(p, slot) = 1;
  }
  SendToActivePlayers(s, at);
  FServerUpdateTime = AddTics(FServerUpdateTime, FControlDivisor);
  // Status changes come after the send, so a player that quits or exits still receives the packet
  // that carries it.
  for (int p = 1; p <= FMaxNodes; ++p) {
    if (changeTo[p] == 0) continue;
    ResetPlayerCommands(p);
    FPlayerStatus[static_cast<std::size_t>(p)].store(changeTo[p]);
  }
}

void TROTTIPXGameServer::ResetPlayerCommands(int player) {
  for (int slot = 0; slot < kRottRing; ++slot) std::memset(ClientCmd(player, slot), kResetByte, kTextSize);
}

}  // namespace orvex
