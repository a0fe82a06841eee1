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
    : TIPXGameServer(link, maxNodes, "ROTTIPX"), FPackets(maxNodes * kQueueSlotsPerPlayer) {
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
  for (int i = 1; i <= FMaxNodes; ++i)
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
  {
    std::lock_guard lock(FSetupCS);
    const int last = std::min(FPlayerNumber - 1, kLastPlayerSlot);
    for (int i = 1; i <= last && slot < 0; ++i)
      if (!FSlotFree[static_cast<std::size_t>(i)] && FNodeAddr[static_cast<std::size_t>(i)] == node) slot = i;
    if (slot < 0) return;
    if (!FNodeSetupDone.load()) {
      // The search goes on without it: its slot waits for the next new node,
      // and slots at the end are given back.
      FNodeAddr[static_cast<std::size_t>(slot)] = TIPXNode{};
      FClientState[static_cast<std::size_t>(slot)] = 0;
      FSlotFree[static_cast<std::size_t>(slot)] = true;
      while (FPlayerNumber > 1 && FSlotFree[static_cast<std::size_t>(FPlayerNumber - 1)]) {
        FSlotFree[static_cast<std::size_t>(FPlayerNumber - 1)] = false;
        --FPlayerNumber;
      }
    } else if (slot <= FMaxNodes) {
      FLeftPlayers.fetch_or(1u << slot);
    }
  }
  DoLog(Format("Player %d left the network", slot));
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
    {
      std::lock_guard lock(FSetupCS);
      node = FNodeAddr[static_cast<std::size_t>(dest)];
    }
    const std::int32_t clock = FNodeSetupDone.load() ? FIPXLocalTime.fetch_add(1) + 1 : FIPXLocalTime.load();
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
    std::lock_guard phase(FPhaseCS);
    if (!FNodeSetupDone.load(std::memory_order_acquire))
      HandleSetupPacket(datagram, len);
    else
      HandlePreamblePacket(datagram, len);
  } catch (...) {
    DoLog("ProcessPacket(): Unhandled exception!");
  }
}

bool TROTTIPXGameServer::RunSearch() {
  while (!Terminated() && FLink.IsActive()) {
    SendSetup(kRottBroadcastSlot, 0, scSearch, 0);
    bool done = false;
    int number;
    {
      std::lock_guard lock(FSetupCS);
      number = FPlayerNumber;
      if (number > FMaxNodes) {
        done = true;
        for (int i = 0; i < number && i < kRottNodeSlots; ++i)
          if (FClientState[static_cast<std::size_t>(i)] != 2) done = false;
      }
      // Under the lock, so that a leave is either seen by this round or handed to the game.
      if (done) FNodeSetupDone.store(true, std::memory_order_release);
    }
    if (done) FSearchingAgain.store(false);
    if (number > FMaxNodes + 1) DoLog(Format("Found too many players=%d", number));
    if (done) {
      SendSetup(kRottBroadcastSlot, static_cast<std::int16_t>(number - 1), scFinished, 0);
      FIPXLocalTime.store(0);
      SetName("ROTTNET");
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
  {
    std::lock_guard phase(FPhaseCS);
    // A start-game packet that came before this point starts the game after all.
    if (FStartSignal.load()) return false;
    std::lock_guard lock(FSetupCS);
    // The players that left, also those whose leave the game thread has not taken yet.
    const std::uint32_t left = FLeftPlayers.exchange(0);
    for (int p = 1; p <= FMaxNodes; ++p) {
      const auto i = static_cast<std::size_t>(p);
      if (!FGone[i] && (left & (1u << p)) == 0) continue;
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
    FSearchingAgain.store(true);
    FIPXLocalTime.store(-1);
    FSCFPDone.store(false);
    FNodeSetupDone.store(false, std::memory_order_release);
  }
  // From here on every datagram goes to the search: nothing fills the queue or the sync reply.
  FPackets.Clear();
  {
    std::lock_guard lock(FSyncCS);
    std::memset(FSyncReply, 0, kSyncPacketSize);
    FSyncReady = false;
  }
  for (int p = 1; p <= FMaxNodes; ++p) {
    FPlayerStatus[static_cast<std::size_t>(p)].store(0);
    FGone[static_cast<std::size_t>(p)] = false;
  }
  SetName("ROTTIPX");
  DoLog(Format("Player 1 left before the start, attempting to find all clients for %d player NETROTT again",
               FMaxNodes));
  return true;
}

void TROTTIPXGameServer::HandleSetupPacket(const std::uint8_t* datagram, std::size_t len) {
  TRottDatagramData d;
  if (!RottDatagramData(datagram, len, d)) return;
  TSetupData s;
  // A record shorter than 10 bytes is no record.
  if (!ReadSetupData(d.data, static_cast<std::size_t>(d.length), s)) return;
  if (s.client != 1) return;
  if (s.command == scAnnounce) {
    int slot = -1;
    bool isNew = false;
    bool answer = false;
    {
      std::lock_guard lock(FSetupCS);
      for (int i = 1; i <= FMaxNodes; ++i)
        if (!FSlotFree[static_cast<std::size_t>(i)] && FNodeAddr[static_cast<std::size_t>(i)] == d.source)
          slot = i;
      if (slot < 0) {
        // The slot of a node that left comes first.
        for (int i = 1; i < FPlayerNumber && slot < 0; ++i)
          if (FSlotFree[static_cast<std::size_t>(i)]) slot = i;
        if (slot > 0) {
          FSlotFree[static_cast<std::size_t>(slot)] = false;
        } else {
          // No player slot left: the node table's last entries are the
          // broadcast node and nothing beyond it.
          if (FPlayerNumber > kLastPlayerSlot) return;
          slot = FPlayerNumber;
          ++FPlayerNumber;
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
      DoLog(Format("Found Player %d", slot));
      SendSetup(kRottBroadcastSlot, 0, scNewNode, extra);
    }
    if (answer) SendSetup(slot, static_cast<std::int16_t>(slot), scAssign, extra);
    return;
  }
  if (s.command == scConfirm) {
    const int sender = FindSender(d.source);
    if (sender < 0) return;
    if (s.playernumber != sender) DoLogLimited(sender, "Received Incorrect player number");
    DoLogLimited(sender, Format("Finished Player %d", sender));
    {
      std::lock_guard lock(FSetupCS);
      FClientState[static_cast<std::size_t>(sender)] = 2;
    }
    Wake();
  }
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
      std::lock_guard lock(FSyncCS);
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
      DoLogLimited(sender, Format("Received GameDescription from player#%d", playerNo));
      SendPacket(1, ROTTpacket, kGamePlayerSize, true);
      break;
    case ptStartGame:
      DoLogLimited(sender, Format("Received StartGamePacket from player#%d", playerNo));
      SendToActivePlayers(ROTTpacket, kGamePlayerSize);
      FSCFPDone.store(true);
      break;
    case ptGameMaster:
      DoLogLimited(sender, Format("Received GameMasterPacket from player#%d", playerNo));
      SendToActivePlayers(ROTTpacket, kGameMasterSize);
      break;
    case ptGameAck:
      DoLogLimited(sender, Format("Received GameAcknowledgement from player#%d", playerNo));
      SendPacket(1, ROTTpacket, kGameAckSize, true);
      break;
    case ptEndGame:
      break;
    default:
      DoLogLimited(sender, "Server received unknown packet in Game preamble");
      break;
  }
  if (FSCFPDone.load()) {
    FStartSignal.store(true);
    Wake();
  }
}

}  // namespace orvex
