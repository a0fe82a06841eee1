// The packet server's object, its packet entry and send operations, the
// player search and the preamble. The games themselves: rott/rottgame.cpp.
#include "rott/rottipx.h"

#include <algorithm>
#include <cstring>

#include "foundation/FrennUtils.h"

namespace orvex {

namespace {
constexpr int kSearchRoundMs = 1000;
constexpr int kQueueSlotsPerPlayer = 9;
constexpr int kLastPlayerSlot = kRottBroadcastSlot - 1;  // 13
// The log source of the search rounds' own lines: slot 0, the server's, never sends.
constexpr int kSearchLogSource = 0;
// The names the lines carry while the clients are searched for and once the game runs. The search's
// replies, the game's preamble and a node's leave are handled on the relay thread and carry their own
// stage's name even when the game thread has just ended the search (or started it again) beside them.
constexpr const char* kSearchName = "ROTTIPX";
constexpr const char* kGameName = "ROTTNET";
}  // namespace

// ---- TIPXPacketQueue ---------------------------------------------------------------------------

TIPXPacketQueue::TIPXPacketQueue(int slots) : FSlots(static_cast<std::size_t>(slots < 1 ? 1 : slots)) {}

TPacket* TIPXPacketQueue::Reserve() {
  const std::uint64_t tail = FTail.load(std::memory_order_relaxed);
  if (tail - FHead.load(std::memory_order_acquire) >= FSlots.size()) return nullptr;
  return &FSlots[tail % FSlots.size()];
}

void TIPXPacketQueue::Push() {
  FTail.store(FTail.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

int TIPXPacketQueue::Count() const {
  return static_cast<int>(FTail.load(std::memory_order_acquire) - FHead.load(std::memory_order_relaxed));
}

TPacket& TIPXPacketQueue::Front() { return FSlots[FHead.load(std::memory_order_relaxed) % FSlots.size()]; }

void TIPXPacketQueue::Pop() {
  FHead.store(FHead.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void TIPXPacketQueue::Clear() {
  FHead.store(FTail.load(std::memory_order_acquire), std::memory_order_release);
}

// ---- TROTTIPXGameServer ------------------------------------------------------------------------

std::unique_ptr<TIPXGameServer> CreateRottGameServer(TIPXGameServerLink& link, std::int16_t maxNodes) {
  // The player count comes from the player: one the game's tables cannot
  // hold gets no packet server.
  if (!TROTTIPXGameServer::PlayerCountAllowed(maxNodes)) {
    link.GameServerLog(
        Format("No Rise of the Triad packet server for %d players (1 to %d): the network "
               "relays like any other.",
               maxNodes, kRottMaxPlayers));
    return nullptr;
  }
  return std::make_unique<TROTTIPXGameServer>(link, maxNodes);
}

TROTTIPXGameServer::TROTTIPXGameServer(TIPXGameServerLink& link, std::int16_t maxNodes)
    : TIPXGameServer(link, maxNodes, kSearchName), FPackets(maxNodes * kQueueSlotsPerPlayer) {
  for (auto& s : FPlayerStatus) s.store(0);
}

TROTTIPXGameServer::~TROTTIPXGameServer() {
  // The thread and the tick source end before any member they use goes.
  Stop();
}

void TROTTIPXGameServer::Init() {
  DoLog("SERVER MODE:");
  DoLog("============");
  DoLog(Format("Attempting to find all clients for %d player NETROTT", FMaxNodes));
  std::lock_guard lock(FSetupCS);
  FNodeAddr.fill(TIPXNode{});
  FNodeAddr[0] = RottServerNode();
  FNodeAddr[kRottBroadcastSlot] = RottBroadcastNode();
  FPlayerNumber = 1;
  FClientState.fill(0);
  FClientState[0] = 2;
}

void TROTTIPXGameServer::Execute() {
  try {
    if (RunSearch()) RunGames();
  } catch (...) {
    DoLog("RunGameServer(): Unhandled exception!");
  }
  DoLog("Standalone server shutdown");
}

int TROTTIPXGameServer::FindSender(const TIPXNode& node) {
  std::lock_guard lock(FSetupCS);
  return FindSenderLocked(node);
}

int TROTTIPXGameServer::FindSenderLocked(const TIPXNode& node) const {
  // No number above the number of players is ever given, so this finds every number a node holds.
  for (int i = 1; i <= FMaxNodes && i <= kLastPlayerSlot; ++i)
    if (!FSlotFree[static_cast<std::size_t>(i)] && FNodeAddr[static_cast<std::size_t>(i)] == node) return i;
  return -1;
}

int TROTTIPXGameServer::GetPacketSize(const std::uint8_t* pkt, int sender) {
  const int size = RottPacketSizeOfType(pkt[rottoff::kType]);
  if (size == 0)
    DoLogLimited(sender, Format("Unhandled packet type in GetPacketSize type=%d", pkt[rottoff::kType]));
  return size;
}

void TROTTIPXGameServer::MemberLeft(const TIPXNode& node) {
  int slot = -1;
  const char* stage = kSearchName;
  {
    std::lock_guard lock(FSetupCS);
    slot = FindSenderLocked(node);
    if (slot < 0) return;
    if (!FNodeSetupDone) {
      // The search goes on without it: its slot waits for the next new node,
      // and slots at the end are given back.
      FNodeAddr[static_cast<std::size_t>(slot)] = TIPXNode{};
      FClientState[static_cast<std::size_t>(slot)] = 0;
      FSlotFree[static_cast<std::size_t>(slot)] = true;
      while (FPlayerNumber > 1 && FSlotFree[static_cast<std::size_t>(FPlayerNumber - 1)]) {
        FSlotFree[static_cast<std::size_t>(FPlayerNumber - 1)] = false;
        --FPlayerNumber;
      }
    } else {
      FLeftPlayers.fetch_or(1u << slot);
      stage = kGameName;
    }
  }
  DoLog(Format("Player %d left the network", slot), stage);
  Wake();
}

bool TROTTIPXGameServer::IsAborted(const char* msg) {
  if (Terminated() || !FLink.IsActive() || FLink.GetClientCount() == 0) {
    DoLog(msg);
    return true;
  }
  return false;
}

void TROTTIPXGameServer::SendPacket(int dest, const std::uint8_t* data, std::size_t size, bool withCRC) {
  try {
    if (dest < 0 || dest >= kRottNodeSlots) return;
    TIPXNode node;
    std::int32_t clock;
    {
      std::lock_guard lock(FSetupCS);
      node = FNodeAddr[static_cast<std::size_t>(dest)];
      clock = FNodeSetupDone ? FIPXLocalTime.fetch_add(1) + 1 : FIPXLocalTime.load();
    }
    // Built whole on this thread's stack: nothing of an earlier datagram remains.
    std::uint8_t datagram[kIpxMaxDatagram];
    const std::size_t n = RottBuildDatagram(node, clock, data, size, withCRC, datagram, sizeof datagram);
    if (n != 0) FLink.SendIPXPacket(datagram, n);
  } catch (...) {
    DoLog("SendPacket(): Unhandled exception!");
  }
}

void TROTTIPXGameServer::SendToActivePlayers(const std::uint8_t* data, std::size_t size) {
  for (int p = 1; p <= FMaxNodes; ++p)
    if (FPlayerStatus[static_cast<std::size_t>(p)].load() == 0) SendPacket(p, data, size, true);
}

void TROTTIPXGameServer::SendSetup(int dest, std::int16_t playernumber, std::int16_t command,
                                   std::int16_t extra) {
  TSetupData s;
  s.client = 0;
  s.playernumber = playernumber;
  s.command = command;
  s.extra = extra;
  s.numplayers = FMaxNodes;
  std::uint8_t rec[kSetupDataSize];
  WriteSetupData(s, rec);
  SendPacket(dest, rec, sizeof rec, false);
}

void TROTTIPXGameServer::ProcessPacket(const std::uint8_t* datagram, std::size_t len) {
  try {
    if (!HandleSetupPacket(datagram, len)) HandlePreamblePacket(datagram, len);
  } catch (...) {
    DoLog("ProcessPacket(): Unhandled exception!");
  }
}

bool TROTTIPXGameServer::RunSearch() {
  while (!Terminated() && FLink.IsActive()) {
    SendSetup(kRottBroadcastSlot, 0, scSearch, 0);
    bool done = false;
    int number;
    int refused;
    {
      std::lock_guard lock(FSetupCS);
      number = FPlayerNumber;
      if (number > FMaxNodes) {
        done = true;
        for (int i = 0; i < number && i < kRottNodeSlots; ++i)
          if (FClientState[static_cast<std::size_t>(i)] != 2) done = false;
      }
      // Under the lock, so that a leave or an announcement is either seen by
      // the search or handed to what follows it.
      if (done) FNodeSetupDone = true;
      refused = FRefusedCount;
      FRefusedCount = 0;
    }
    if (done) FSearchingAgain.store(false);
    // Nodes beyond the number of players get no number: they are counted as
    // the numbers they would have taken.
    if (refused > 0) DoLogLimited(kSearchLogSource, Format("Found too many players=%d", number + refused));
    if (done) {
      SendSetup(kRottBroadcastSlot, static_cast<std::int16_t>(number - 1), scFinished, 0);
      FIPXLocalTime.store(0);
      SetName(kGameName);
      DoLog("Communicating on vector 0x69");
      DoLog("consoleplayer=0");
      DoLog(Format("Playing %d player ROTT", FMaxNodes));
      DoLog("NETWORK GAME");
      return true;
    }
    // A confirmation wakes the wait, so the search ends without waiting out the round.
    WaitWake(kSearchRoundMs);
  }
  return false;
}

bool TROTTIPXGameServer::SearchAgain() {
  // Nothing has left since the last look, and player 1 is still there.
  if (!FGone[1] && FLeftPlayers.load() == 0) return false;
  {
    std::lock_guard lock(FSetupCS);
    // The leaves are taken under the lock: a later one finds the search
    // running again and frees its number itself.
    TakeLeaves();
    // Only player 1 sends the start-game packet: without it no game can
    // start, unless its start-game packet came first (the preamble marks it
    // under this lock).
    if (!FGone[1] || FSCFPDone.load()) return false;
    for (int p = 1; p <= FMaxNodes; ++p) {
      const auto i = static_cast<std::size_t>(p);
      if (!FGone[i]) continue;
      FNodeAddr[i] = TIPXNode{};
      FSlotFree[i] = true;
    }
    // Number 1 goes to the lowest-numbered player still there, whose own
    // number is freed; with nobody left it goes to the first new node.
    if (FSlotFree[1]) {
      for (int p = 2; p < FPlayerNumber && p <= kLastPlayerSlot; ++p) {
        const auto i = static_cast<std::size_t>(p);
        if (FSlotFree[i]) continue;
        FNodeAddr[1] = FNodeAddr[i];
        FSlotFree[1] = false;
        FNodeAddr[i] = TIPXNode{};
        FSlotFree[i] = true;
        break;
      }
    }
    while (FPlayerNumber > 1 && FSlotFree[static_cast<std::size_t>(FPlayerNumber - 1)]) {
      FSlotFree[static_cast<std::size_t>(FPlayerNumber - 1)] = false;
      --FPlayerNumber;
    }
    // Every player still there announces itself again, hears its number and confirms it.
    for (int i = 1; i <= kLastPlayerSlot; ++i) FClientState[static_cast<std::size_t>(i)] = 0;
    FRefusedCount = 0;
    FSearchingAgain.store(true);
    FIPXLocalTime.store(-1);
    FSCFPDone.store(false);
    FNodeSetupDone = false;
    // A sync reply is taken only while the search has ended.
    std::memset(FSyncReply, 0, kSyncPacketSize);
    FSyncReady = false;
  }
  // Nothing fills the queue before the next start-game packet.
  FPackets.Clear();
  for (int p = 1; p <= FMaxNodes; ++p) {
    FPlayerStatus[static_cast<std::size_t>(p)].store(0);
    FGone[static_cast<std::size_t>(p)] = false;
  }
  SetName(kSearchName);
  DoLog(Format("Player 1 left before the start, attempting to find all clients for %d player NETROTT again",
               FMaxNodes));
  return true;
}

bool TROTTIPXGameServer::HandleSetupPacket(const std::uint8_t* datagram, std::size_t len) {
  {
    std::lock_guard lock(FSetupCS);
    if (FNodeSetupDone) return false;
  }
  // Each step below looks again: the search may end in between.
  TRottDatagramData d;
  TSetupData s;
  // A record shorter than 10 bytes is no record.
  const bool record = RottDatagramData(datagram, len, d) &&
                      ReadSetupData(d.data, static_cast<std::size_t>(d.length), s) && s.client == 1;
  if (record && s.command == scAnnounce) {
    int slot = -1;
    bool isNew = false;
    bool answer = false;
    {
      std::lock_guard lock(FSetupCS);
      if (FNodeSetupDone) return false;
      slot = FindSenderLocked(d.source);
      if (slot < 0) {
        // The number of a node that left comes first, then the next one; a
        // node beyond the number of players gets none and is counted once.
        for (int i = 1; i < FPlayerNumber && slot < 0; ++i)
          if (FSlotFree[static_cast<std::size_t>(i)]) slot = i;
        if (slot > 0) {
          FSlotFree[static_cast<std::size_t>(slot)] = false;
        } else if (FPlayerNumber <= FMaxNodes && FPlayerNumber <= kLastPlayerSlot) {
          slot = FPlayerNumber;
          ++FPlayerNumber;
        } else {
          const auto end = FRefused.begin() + FRefusedCount;
          if (FRefusedCount < static_cast<int>(FRefused.size()) &&
              std::find(FRefused.begin(), end, d.source) == end)
            FRefused[static_cast<std::size_t>(FRefusedCount++)] = d.source;
          return true;
        }
        isNew = true;
        FNodeAddr[static_cast<std::size_t>(slot)] = d.source;
      }
      int& state = FClientState[static_cast<std::size_t>(slot)];
      if (state == 0 || state == 1) {
        state = 1;
        answer = true;
      }
    }
    const auto extra = static_cast<std::int16_t>(0x6400 | slot);
    if (isNew) {
      DoLog(Format("Found Player %d", slot), kSearchName);
      SendSetup(kRottBroadcastSlot, 0, scNewNode, extra);
    }
    if (answer) SendSetup(slot, static_cast<std::int16_t>(slot), scAssign, extra);
    return true;
  }
  if (record && s.command == scConfirm) {
    int sender;
    bool finished = false;
    {
      std::lock_guard lock(FSetupCS);
      if (FNodeSetupDone) return false;
      sender = FindSenderLocked(d.source);
      if (sender < 0) return true;
      int& state = FClientState[static_cast<std::size_t>(sender)];
      finished = state != 2;
      state = 2;
    }
    if (s.playernumber != sender) DoLogLimited(sender, "Received Incorrect player number", kSearchName);
    DoLogLimited(sender, Format("Finished Player %d", sender), kSearchName);
    // Only a new confirmation wakes a search round: a repeated one changes nothing.
    if (finished) Wake();
    return true;
  }
  std::lock_guard lock(FSetupCS);
  return !FNodeSetupDone;
}

void TROTTIPXGameServer::HandlePreamblePacket(const std::uint8_t* datagram, std::size_t len) {
  TRottDatagramData d;
  if (!RottDatagramData(datagram, len, d)) return;
  TRottGamePacket g;
  if (!RottGamePacket(d, g)) return;
  const int sender = FindSender(d.source);
  if (sender < 0) return;
  // Cleared beyond what arrived, so no byte of an earlier packet is read again.
  std::memcpy(ROTTpacket, g.data, static_cast<std::size_t>(g.length));
  std::memset(ROTTpacket + g.length, 0, kRottDataSize - static_cast<std::size_t>(g.length));
  const std::uint8_t type = ROTTpacket[rottoff::kType];
  if (type == ptSync) {
    {
      std::lock_guard lock(FSetupCS);
      // The room went back to the search since this datagram was looked at.
      if (!FNodeSetupDone) return;
      std::memcpy(FSyncReply, ROTTpacket, kSyncPacketSize);
      FSyncReady = true;
    }
    Wake();
  }
  if (FSCFPDone.load()) {
    if (type == 0) return;
    TPacket* slot = FPackets.Reserve();
    if (slot == nullptr) return;  // full: dropped
    slot->bad = g.bad;
    slot->time = d.clock;
    slot->remotenode = sender;
    slot->length = g.length;
    std::memcpy(slot->pkt, ROTTpacket, kRottDataSize);
    FPackets.Push();
    Wake();
    return;
  }
  const int playerNo = sender - 1;
  switch (type) {
    case ptGameDescription:
      DoLogLimited(sender, Format("Received GameDescription from player#%d", playerNo), kGameName);
      SendPacket(1, ROTTpacket, kGamePlayerSize, true);
      break;
    case ptStartGame: {
      // Decided under the search's lock: either the game starts or the room went back to the search.
      {
        std::lock_guard lock(FSetupCS);
        if (!FNodeSetupDone) return;
        FSCFPDone.store(true);
      }
      DoLogLimited(sender, Format("Received StartGamePacket from player#%d", playerNo), kGameName);
      SendToActivePlayers(ROTTpacket, kGamePlayerSize);
      // The game thread starts the game once the players have the packet.
      FStartSignal.store(true);
      Wake();
      break;
    }
    case ptGameMaster:
      DoLogLimited(sender, Format("Received GameMasterPacket from player#%d", playerNo), kGameName);
      SendToActivePlayers(ROTTpacket, kGameMasterSize);
      break;
    case ptGameAck:
      DoLogLimited(sender, Format("Received GameAcknowledgement from player#%d", playerNo), kGameName);
      SendPacket(1, ROTTpacket, kGameAckSize, true);
      break;
    case ptEndGame:
      break;
    default:
      DoLogLimited(sender, "Server received unknown packet in Game preamble", kGameName);
      break;
  }
}

}  // namespace orvex
