// The Rise of the Triad packet server driven through a stand-in for its relay
// network: the test delivers the game clients' datagrams as the relay thread
// would, makes every tick itself and looks at the datagrams the server sends.
// Between steps it waits until the game thread has nothing left to do (no
// sleeping for time to pass).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rott/rottipx.h"
#include "support/LogLines.h"

namespace orvex {
namespace {

using Bytes = std::vector<std::uint8_t>;

void PutI32(Bytes& b, std::size_t at, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u >> (8 * i));
}
std::int32_t GetI32(const Bytes& b, std::size_t at) {
  std::uint32_t u = 0;
  for (int i = 3; i >= 0; --i) u = (u << 8) | b[at + static_cast<std::size_t>(i)];
  return static_cast<std::int32_t>(u);
}
// CRC-16/ARC bit by bit, apart from the server's table.
std::uint16_t Crc16Bitwise(const Bytes& b) {
  unsigned c = 0;
  for (std::uint8_t x : b) {
    c ^= x;
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
  }
  return static_cast<std::uint16_t>(c);
}

// Ticks made by the test on its own thread.
class ManualTics : public TIPXGameServerTicSource {
 public:
  void Start(int intervalMs, std::function<void()> onTic) override {
    std::lock_guard lock(FMutex);
    interval = intervalMs;
    FHandler = std::move(onTic);
  }
  void Stop() override {
    std::lock_guard lock(FMutex);
    FHandler = nullptr;
  }
  bool Tick() {
    std::lock_guard lock(FMutex);
    if (!FHandler) return false;
    FHandler();
    return true;
  }
  std::atomic<int> interval{-1};

 private:
  std::mutex FMutex;
  std::function<void()> FHandler;
};

// A datagram the server sent, taken apart.
struct Sent {
  std::array<std::uint8_t, 6> dest{};
  std::int32_t clock = 0;
  Bytes data;  // the packet or set-up record, without CRC
  bool crcOk = false;
  Bytes raw;
  std::uint8_t Type() const { return data.empty() ? 0 : data[0]; }
};

// Where the game thread can be held in the middle of its work: the link calls it makes.
enum class GateAt { gaNone, gaCount, gaSend, gaLog };

class FakeLink : public TIPXGameServerLink {
 public:
  bool IsActive() override { return active.load(); }
  int GetClientCount() override {
    Hold(GateAt::gaCount);
    return members.load();
  }
  void SendIPXPacket(const std::uint8_t* data, std::size_t len) override {
    Hold(GateAt::gaSend);
    std::lock_guard lock(FMutex);
    FSent.emplace_back(data, data + len);
  }
  void GameServerLog(const std::string& text) override {
    Hold(GateAt::gaLog);
    lines.Add(text);
  }

  // The next call of that kind from a thread other than the one arming the
  // gate (the game thread; the test thread plays the relay thread) waits
  // inside the link until Release.
  void Arm(GateAt at) {
    std::lock_guard lock(FGateMutex);
    FGateAt = at;
    FGateOwner = std::this_thread::get_id();
    FHeld = false;
    FReleased = false;
  }
  // Waits until a call is held there.
  bool WaitHeld() {
    std::unique_lock lock(FGateMutex);
    return FGateCond.wait_for(lock, std::chrono::seconds(20), [this] { return FHeld; });
  }
  void Release() {
    {
      std::lock_guard lock(FGateMutex);
      FReleased = true;
    }
    FGateCond.notify_all();
  }
  std::unique_ptr<TIPXGameServerTicSource> CreateTicSource() override {
    auto t = std::make_unique<ManualTics>();
    tics = t.get();
    return t;
  }
  std::vector<Bytes> Take() {
    std::lock_guard lock(FMutex);
    return std::exchange(FSent, {});
  }

  std::atomic<bool> active{true};
  std::atomic<int> members{1};
  ManualTics* tics = nullptr;
  testing::LogLines lines;

 private:
  void Hold(GateAt at) {
    std::unique_lock lock(FGateMutex);
    if (FGateAt != at || std::this_thread::get_id() == FGateOwner) return;
    FGateAt = GateAt::gaNone;
    FHeld = true;
    FGateCond.notify_all();
    FGateCond.wait(lock, [this] { return FReleased; });
  }

  std::mutex FMutex;
  std::vector<Bytes> FSent;
  std::mutex FGateMutex;
  std::condition_variable FGateCond;
  GateAt FGateAt = GateAt::gaNone;  // guarded by FGateMutex, and the rest as well
  std::thread::id FGateOwner;
  bool FHeld = false;
  bool FReleased = false;
};

std::array<std::uint8_t, 6> NodeOf(int player) {
  return {0x7F, 0x00, 0x00, 0x01, 0x10, static_cast<std::uint8_t>(player)};
}
const std::array<std::uint8_t, 6> kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

class RottServer : public ::testing::Test {
 protected:
  void TearDown() override {
    link.Release();  // a game thread held in the link goes on, so the server can end
    server.reset();
  }

  void Make(int players) {
    server = std::make_unique<TROTTIPXGameServer>(link, static_cast<std::int16_t>(players));
    link.members = players;
    server->Init();
    server->Start();
  }

  // Waits until the game thread has handled everything it was given.
  void Settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!server->Settled()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "game thread never settled";
      std::this_thread::yield();
    }
  }
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(link.tics->Tick());
      Settle();
    }
  }

  // Sends `payload` from the player's node as the client would (to the
  // server's node, clock `clock`, with the CRC-16 when `crc`).
  void From(int player, const Bytes& payload, bool crc, std::int32_t clock = 0,
            const std::array<std::uint8_t, 6>* node = nullptr) {
    const std::array<std::uint8_t, 6> src = node ? *node : NodeOf(player);
    Bytes d(34, 0);
    const std::size_t len = 34 + payload.size() + (crc ? 2 : 0) + 4;
    d[0] = d[1] = 0xFF;
    d[2] = static_cast<std::uint8_t>(len >> 8);
    d[3] = static_cast<std::uint8_t>(len);
    std::memset(d.data() + 10, 0x01, 6);
    d[16] = 0x88;
    d[17] = 0x2A;
    std::memcpy(d.data() + 22, src.data(), 6);
    d[28] = 0x88;
    d[29] = 0x2A;
    PutI32(d, 30, clock);
    d.insert(d.end(), payload.begin(), payload.end());
    if (crc) {
      const std::uint16_t c = Crc16Bitwise(payload);
      d.push_back(static_cast<std::uint8_t>(c));
      d.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    d.insert(d.end(), 4, 0);
    server->ProcessPacket(d.data(), d.size());
  }
  static Bytes Setup(int client, int number, int command, int extra = 0, int players = 0) {
    Bytes b(10, 0);
    const int v[5] = {client, number, command, extra, players};
    for (int i = 0; i < 5; ++i) {
      b[static_cast<std::size_t>(2 * i)] = static_cast<std::uint8_t>(v[i]);
      b[static_cast<std::size_t>(2 * i + 1)] = static_cast<std::uint8_t>(v[i] >> 8);
    }
    return b;
  }
  static Bytes Move(std::int32_t time, int tag) {
    Bytes b(16, 0);
    b[0] = 1;
    PutI32(b, 4, time);
    b[8] = static_cast<std::uint8_t>(tag);
    return b;
  }
  static Bytes Typed(std::uint8_t type, std::size_t size, std::int32_t time = 0) {
    Bytes b(size, 0);
    b[0] = type;
    if (size >= 8) PutI32(b, 4, time);
    return b;
  }

  // Everything sent since the last call; `crc`: the datagrams carry game packets.
  std::vector<Sent> Take(bool crc = true) {
    std::vector<Sent> out;
    for (Bytes& raw : link.Take()) {
      Sent s;
      std::memcpy(s.dest.data(), raw.data() + 10, 6);
      s.clock = GetI32(raw, 30);
      const int l = ((raw[2] << 8) | raw[3]) - 38;
      if (crc && raw[34] != 0 && l >= 2) {
        s.data.assign(raw.begin() + 34, raw.begin() + 34 + l - 2);
        const std::uint16_t c = static_cast<std::uint16_t>(raw[34 + static_cast<std::size_t>(l) - 2] |
                                                           (raw[34 + static_cast<std::size_t>(l) - 1] << 8));
        s.crcOk = c == Crc16Bitwise(s.data);
      } else {
        s.data.assign(raw.begin() + 34, raw.begin() + 34 + l);
      }
      s.raw = std::move(raw);
      out.push_back(std::move(s));
    }
    return out;
  }
  static std::vector<Sent> Only(const std::vector<Sent>& all, std::function<bool(const Sent&)> keep) {
    std::vector<Sent> out;
    for (const Sent& s : all)
      if (keep(s)) out.push_back(s);
    return out;
  }
  static bool IsSearch(const Sent& s) { return s.data.size() == 10 && s.data[4] == 1 && s.data[0] == 0; }

  // Every player announces itself and confirms; the search ends.
  void FindPlayers(int players) {
    Settle();
    for (int p = 1; p <= players; ++p) From(p, Setup(1, 0, 2), false);
    for (int p = 1; p <= players; ++p) From(p, Setup(1, p, 4), false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (link.lines.Count("NETWORK GAME") == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::yield();
    }
    Settle();
    Take(false);
  }

  // Player 1 starts the game; every sync packet is answered by echoing it
  // (phases 0 .. 3 and 6), ticking while the server waits, until both start
  // packets reached every player. Returns the first game tick.
  std::int32_t StartGame(int players) {
    From(1, Typed(16, 20), true);
    int startsSeen = 0;
    std::int32_t startClock = 0;
    sync.clear();
    for (int guard = 0; guard < 2000 && startsSeen < 2 * players; ++guard) {
      Settle();
      bool answered = false;
      for (const Sent& s : Take()) {
        if (s.Type() == 13) {
          ++startsSeen;
          startClock = GetI32(s.data, 8);
          starts.push_back(s);
        }
        if (s.Type() != 7) continue;
        sync.push_back(s);
        const std::int32_t phase = GetI32(s.data, 4);
        if (phase == 99 || phase == 4) continue;
        for (int p = 1; p <= players; ++p) {
          if (s.dest != NodeOf(p)) continue;
          if (p == leaveAtSync) {
            Leave(p);
            leaveAtSync = 0;
            continue;
          }
          From(p, s.data, true);
          // A late second answer to the initial sync must not derail the exchange after it.
          if (phase == 6 && doubleSix) From(p, s.data, true);
        }
        answered = true;
      }
      if (!answered && startsSeen < 2 * players) Tick();
    }
    EXPECT_EQ(startsSeen, 2 * players);
    // The server waits until 35 ticks after the start packet before it relays.
    while (server->TicCount() < startClock + 35) Tick();
    Settle();
    return startClock + 70;
  }

  // Commands of every listed player for tick t, then ticks up to t.
  void Commands(std::int32_t t, std::initializer_list<int> players) {
    for (int p : players) From(p, Move(t, p * 16 + (t & 15)), true);
    Settle();
    while (server->TicCount() < t) Tick();
  }

  // The relay removed the player's node from the network.
  void Leave(int player) {
    Settle();
    server->MemberLeft(TIPXNode::FromBytes(NodeOf(player).data()));
    Settle();
  }

  FakeLink link;
  std::unique_ptr<TROTTIPXGameServer> server;
  int leaveAtSync = 0;  // StartGame: this player leaves instead of answering its first sync packet
  std::vector<Sent> sync, starts;
  bool doubleSix = false;
};

TEST_F(RottServer, SearchNumbersTheClientsThatAnnounceThemselves) {
  Make(2);
  Settle();
  auto first = Take(false);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(IsSearch(first[0]));
  EXPECT_EQ(first[0].dest, kBroadcast);
  EXPECT_EQ(first[0].clock, -1);

  From(1, Setup(1, 0, 2), false);
  auto sent = Only(Take(false), [](const Sent& s) { return !IsSearch(s); });
  ASSERT_EQ(sent.size(), 2u);
  // A new node: command 6 to everyone, then command 3 with its number to it.
  EXPECT_EQ(sent[0].dest, kBroadcast);
  EXPECT_EQ(sent[0].data, Setup(0, 0, 6, 0x6401, 2));
  EXPECT_EQ(sent[1].dest, NodeOf(1));
  // Golden number assignment to player 1, worked out by hand: client 0,
  // player 1, command 3, extra 0x6401, 2 players; clock -1 during the search.
  const Bytes assignGolden = {0xFF, 0xFF, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7F, 0x00,
                              0x00, 0x01, 0x10, 0x01, 0x88, 0x2A, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01,
                              0x01, 0x01, 0x01, 0x01, 0x88, 0x2A, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                              0x01, 0x00, 0x03, 0x00, 0x01, 0x64, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(sent[1].raw, assignGolden);

  // Announcing again before confirming: the same number again, no command 6.
  From(1, Setup(1, 0, 2), false);
  sent = Only(Take(false), [](const Sent& s) { return !IsSearch(s); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, Setup(0, 1, 3, 0x6401, 2));

  // The next new node gets the next number.
  From(2, Setup(1, 0, 2), false);
  sent = Only(Take(false), [](const Sent& s) { return !IsSearch(s); });
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data, Setup(0, 0, 6, 0x6402, 2));
  EXPECT_EQ(sent[1].data, Setup(0, 2, 3, 0x6402, 2));
  EXPECT_EQ(sent[1].dest, NodeOf(2));

  // A record not from a client (client 0) and a short record are ignored.
  From(2, Setup(0, 0, 2), false);
  From(2, Bytes{1, 0, 0, 0, 2, 0, 0, 0, 0}, false);
  EXPECT_TRUE(Only(Take(false), [](const Sent& s) { return !IsSearch(s); }).empty());

  From(1, Setup(1, 1, 4), false);
  EXPECT_EQ(link.lines.Count("ROTTIPX: Finished Player 1"), 1);
  // A wrong number is logged and still finishes the sender's slot.
  From(2, Setup(1, 5, 4), false);
  EXPECT_EQ(link.lines.Count("ROTTIPX: Received Incorrect player number"), 1);
  EXPECT_EQ(link.lines.Count("ROTTIPX: Finished Player 2"), 1);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (link.lines.Count("ROTTNET: NETWORK GAME") == 0)
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  Settle();
  sent = Only(Take(false), [](const Sent& s) { return !IsSearch(s); });
  ASSERT_EQ(sent.size(), 1u);
  // Search finished: 2 nodes found, packet clock 0, to everyone.
  EXPECT_EQ(sent[0].dest, kBroadcast);
  EXPECT_EQ(sent[0].data, Setup(0, 2, 5, 0, 2));
  EXPECT_EQ(sent[0].clock, 0);
  for (const char* line :
       {"ROTTIPX: SERVER MODE:", "ROTTIPX: Attempting to find all clients for 2 player NETROTT",
        "ROTTIPX: Found Player 1", "ROTTIPX: Found Player 2", "ROTTNET: Communicating on vector 0x69",
        "ROTTNET: consoleplayer=0", "ROTTNET: Playing 2 player ROTT"})
    EXPECT_EQ(link.lines.Count(line), 1) << line;
}

// The last confirmation is handled on the relay thread; the search round that ends the search runs on
// the game thread. The confirmation (with a wrong number: two lines) is held in the log at its first
// line until the game has begun, and its second line still carries the search's name.
TEST_F(RottServer, TheLastConfirmationsLinesKeepTheSearchsNameWhenTheGameBeginsBesideThem) {
  Make(2);
  Settle();
  From(1, Setup(1, 0, 2), false);
  From(2, Setup(1, 0, 2), false);
  From(1, Setup(1, 1, 4), false);
  Settle();
  link.Arm(GateAt::gaLog);  // the relay thread below is held at its first line
  std::thread relay([this] { From(2, Setup(1, 5, 4), false); });
  ASSERT_TRUE(link.WaitHeld());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (link.lines.Count("ROTTNET: NETWORK GAME") == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  link.Release();
  relay.join();
  EXPECT_EQ(link.lines.Count("ROTTIPX: Received Incorrect player number"), 1);
  EXPECT_EQ(link.lines.Count("ROTTIPX: Finished Player 2"), 1);
  EXPECT_EQ(link.lines.Count("ROTTNET: Finished Player"), 0);
}

TEST_F(RottServer, ANodeBeyondThePlayerCountGetsNoNumberAndNeverHoldsTheSearch) {
  const auto numbersTo = [](const std::vector<Sent>& sent, const std::array<std::uint8_t, 6>& node) {
    std::vector<int> out;
    for (const Sent& s : sent)
      if (s.dest == node && s.data.size() == 10 && s.data[4] == 3) out.push_back(s.data[2]);
    return out;
  };
  const auto foundBroadcasts = [](const std::vector<Sent>& sent) {
    return Only(sent, [](const Sent& s) { return s.data.size() == 10 && s.data[4] == 6; }).size();
  };
  const std::array<std::uint8_t, 6> hostile = {0x0A, 0, 0, 0x66, 0, 1};
  Make(2);
  Settle();
  From(1, Setup(1, 0, 2), false);
  // A node announcing itself again and again holds one number.
  for (int i = 0; i < 3; ++i) From(0, Setup(1, 0, 2), false, 0, &hostile);
  auto sent = Take(false);
  EXPECT_EQ(numbersTo(sent, hostile), (std::vector<int>{2, 2, 2}));
  EXPECT_EQ(foundBroadcasts(sent), 2u);
  // The room is full: further nodes get nothing at all, however often they announce or confirm.
  for (int round = 0; round < 3; ++round)
    for (int p = 3; p <= 7; ++p) {
      From(p, Setup(1, 0, 2), false);
      From(p, Setup(1, p, 4), false);
    }
  sent = Only(Take(false), [](const Sent& s) { return !IsSearch(s); });
  EXPECT_TRUE(sent.empty()) << sent.size() << " datagrams";
  EXPECT_EQ(link.lines.Count("Found Player 3"), 0);
  EXPECT_EQ(link.lines.Count("Finished Player"), 0);
  // A search round counts the 5 nodes it turned away as the numbers they would have taken.
  From(1, Setup(1, 1, 4), false);  // a new confirmation wakes a round
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (link.lines.Count("ROTTIPX: Found too many players=8") == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    for (int p = 3; p <= 7; ++p) From(p, Setup(1, 0, 2), false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  Settle();
  Take(false);
  // A confirmation repeated changes nothing and wakes no round: no broadcast, no line per datagram.
  const int roundLines = link.lines.Count("Found too many players");
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    From(3, Setup(1, 0, 2), false);
    From(1, Setup(1, 1, 4), false);
  }
  Settle();
  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  // One round a second at most (and one more around the edges), each with its line; player 1's
  // line from before, then its burst of 10 lines and 4 a second.
  const auto rounds = static_cast<int>(elapsedMs / 1000) + 2;
  EXPECT_LE(Only(Take(false), IsSearch).size(), static_cast<std::size_t>(rounds));
  EXPECT_LE(link.lines.Count("Found too many players"), roundLines + rounds);
  EXPECT_LE(link.lines.Count("Finished Player 1"), 1 + 10 + static_cast<int>(elapsedMs / 250) + 1);
  EXPECT_EQ(link.lines.Count("NETWORK GAME"), 0);

  // The node that holds number 2 leaves: a node that was turned away takes it, and once both
  // numbers are confirmed the search ends while the others still announce themselves.
  server->MemberLeft(TIPXNode::FromBytes(hostile.data()));
  Settle();
  From(3, Setup(1, 0, 2), false);
  EXPECT_EQ(numbersTo(Take(false), NodeOf(3)), (std::vector<int>{2}));
  From(4, Setup(1, 0, 2), false);
  From(3, Setup(1, 2, 4), false);
  From(5, Setup(1, 0, 2), false);
  while (link.lines.Count("ROTTNET: Playing 2 player ROTT") == 0)
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  Settle();
  sent = Only(Take(false), [](const Sent& s) { return s.data.size() == 10 && s.data[4] == 5; });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, Setup(0, 2, 5, 0, 2));
}

TEST_F(RottServer, PreambleRoutesEachTypeToItsPlayers) {
  Make(3);
  FindPlayers(3);
  struct Case {
    int from;
    std::uint8_t type;
    std::size_t size;
    std::vector<int> to;
    const char* line;
  };
  const Case cases[] = {
      {2, 15, 20, {1}, "ROTTNET: Received GameDescription from player#1"},
      {1, 17, 296, {1, 2, 3}, "ROTTNET: Received GameMasterPacket from player#0"},
      {3, 18, 2, {1}, "ROTTNET: Received GameAcknowledgement from player#2"},
      {2, 24, 8, {}, nullptr},
      {2, 19, 8, {}, "ROTTNET: Server received unknown packet in Game preamble"},
  };
  for (const Case& c : cases) {
    Bytes pkt = Typed(c.type, c.size, 0);
    for (std::size_t i = 1; i < pkt.size(); ++i) pkt[i] = static_cast<std::uint8_t>(i);
    From(c.from, pkt, true);
    const auto sent = Take();
    ASSERT_EQ(sent.size(), c.to.size()) << int(c.type);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].dest, NodeOf(c.to[i]));
      EXPECT_EQ(sent[i].data, pkt);
      EXPECT_TRUE(sent[i].crcOk);
    }
    if (c.line) {
      EXPECT_EQ(link.lines.Count(c.line), 1) << c.line;
    }
  }
  EXPECT_EQ(link.lines.Count("unknown packet"), 1);  // none for type 24
  // Unknown senders' game packets are ignored.
  const std::array<std::uint8_t, 6> stranger = {9, 9, 9, 9, 9, 9};
  From(0, Typed(15, 20), true, 0, &stranger);
  EXPECT_TRUE(Take().empty());
  // The packet clock counts the datagrams sent since the search ended.
  From(2, Typed(15, 20), true);
  const auto sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].clock, 1 + 3 + 1 + 1);  // after 15, 17 (to three) and 18
}

TEST_F(RottServer, TimeSyncRunsThePhasesWithEveryPlayerThenSendsTheStartPacket) {
  Make(2);
  FindPlayers(2);
  doubleSix = true;
  const std::int32_t t0 = StartGame(2);
  EXPECT_EQ(link.tics->interval.load(), 28);
  EXPECT_EQ(link.lines.Count("ROTTNET: I_StartupTimer: Timer Started"), 1);
  EXPECT_EQ(link.lines.Count("ROTTNET: Received StartGamePacket from player#0"), 1);
  // Phases as each player sees them: the initial sync (6), then 0 .. 4; the
  // second player learns first that player 1 is being synced (99, clock 0).
  std::vector<int> phases[3];
  for (const Sent& s : sync)
    for (int p = 1; p <= 2; ++p)
      if (s.dest == NodeOf(p)) phases[p].push_back(GetI32(s.data, 4));
  EXPECT_EQ(phases[1], (std::vector<int>{6, 0, 1, 2, 3, 4}));
  EXPECT_EQ(phases[2], (std::vector<int>{99, 6, 0, 1, 2, 3, 4}));
  for (const Sent& s : sync) {
    EXPECT_TRUE(s.crcOk);
    EXPECT_EQ(s.data.size(), 48u);
    if (GetI32(s.data, 4) == 99) {
      EXPECT_EQ(GetI32(s.data, 8), 0);
    }
  }
  EXPECT_EQ(link.lines.Count("ROTTNET: SetTime: player#1"), 1);
  EXPECT_EQ(link.lines.Count("ROTTNET: SetTime: player#2"), 1);
  // The start packet: type 13, the clock time, every other byte 0; twice to
  // each player, the second 8 ticks later.
  ASSERT_EQ(starts.size(), 4u);
  Bytes want(48, 0);
  want[0] = 13;
  PutI32(want, 8, t0 - 70);
  for (const Sent& s : starts) {
    EXPECT_EQ(s.data, want);
    EXPECT_TRUE(s.crcOk);
  }
  EXPECT_EQ(link.lines.Count("ROTTNET: SetTime: Start packets sent"), 1);
  EXPECT_EQ(link.lines.Count("ROTTNET: Packet Server started"), 1);
}

TEST_F(RottServer, EachTickRelaysOneServerPacketWithEveryCommand) {
  Make(2);
  FindPlayers(2);
  const std::int32_t t0 = StartGame(2);
  Take();
  for (std::int32_t t = t0; t < t0 + 5; ++t) {
    Commands(t, {1, 2});
    const auto sent = Take();
    ASSERT_EQ(sent.size(), 2u) << t;
    EXPECT_EQ(sent[0].dest, NodeOf(1));
    EXPECT_EQ(sent[1].dest, NodeOf(2));
    // Golden server packet: type 12, the three fill bytes 25, the tick, 2
    // players, then each player's 16-byte command.
    Bytes want = {12, 25, 25, 25, 0, 0, 0, 0, 2};
    PutI32(want, 4, t);
    const Bytes m1 = Move(t, 16 + (t & 15)), m2 = Move(t, 32 + (t & 15));
    want.insert(want.end(), m1.begin(), m1.end());
    want.insert(want.end(), m2.begin(), m2.end());
    EXPECT_EQ(sent[0].data, want);
    EXPECT_EQ(sent[1].data, want);
    EXPECT_TRUE(sent[0].crcOk);
    EXPECT_EQ(sent[0].raw.size(), 41u + 40u);
  }
  // A command sent ahead of its tick waits for the tick.
  From(1, Move(t0 + 5, 1), true);
  From(2, Move(t0 + 5, 2), true);
  Settle();
  EXPECT_TRUE(Take().empty());
  Tick();
  EXPECT_EQ(Take().size(), 2u);
}

TEST_F(RottServer, AMissingCommandIsRequestedEveryTwelveTicksUntilAFixupBringsIt) {
  Make(2);
  FindPlayers(2);
  const std::int32_t t0 = StartGame(2);
  Take();
  Commands(t0, {1});  // player 2 stays silent
  EXPECT_TRUE(Take().empty());
  for (int round = 0; round < 2; ++round) {
    Tick(11);
    EXPECT_TRUE(Take().empty()) << round;
    Tick();
    const auto sent = Take();
    ASSERT_EQ(sent.size(), 1u) << round;
    EXPECT_EQ(sent[0].dest, NodeOf(2));
    Bytes want = {2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    PutI32(want, 4, t0);
    EXPECT_EQ(sent[0].data, want);
  }
  // The fixup: type 3, the tick of its first command, one command.
  Bytes fixup = {3, 0, 0, 0, 0, 0, 0, 0, 1};
  PutI32(fixup, 4, t0);
  const Bytes m = Move(t0, 0x55);
  fixup.insert(fixup.end(), m.begin(), m.end());
  From(2, fixup, true);
  Settle();
  const auto sent = Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Bytes(sent[0].data.begin() + 25, sent[0].data.end()), m);
}

TEST_F(RottServer, ACommandAheadOfTheExpectedTickRequestsTheGap) {
  Make(2);
  FindPlayers(2);
  const std::int32_t t0 = StartGame(2);
  Take();
  From(2, Move(t0 + 2, 7), true);
  Settle();
  auto sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  Bytes want = {2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0};
  PutI32(want, 4, t0);
  EXPECT_EQ(sent[0].data, want);
  // A fixup with the two missing commands fills the gap; the one that came early is kept.
  Bytes fixup = {3, 0, 0, 0, 0, 0, 0, 0, 2};
  PutI32(fixup, 4, t0);
  for (int i = 0; i < 2; ++i) {
    const Bytes m = Move(t0 + i, 0x40 + i);
    fixup.insert(fixup.end(), m.begin(), m.end());
  }
  From(2, fixup, true);
  for (std::int32_t t = t0; t <= t0 + 2; ++t) Commands(t, {1});
  const auto got = Only(Take(), [](const Sent& s) { return s.dest == NodeOf(2); });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data[25 + 8], 0x40);
  EXPECT_EQ(got[1].data[25 + 8], 0x41);
  EXPECT_EQ(got[2].data[25 + 8], 7);
}

TEST_F(RottServer, ResendRequestsAreAnsweredWithFixups) {
  Make(2);
  FindPlayers(2);
  const std::int32_t t0 = StartGame(2);
  for (std::int32_t t = t0; t < t0 + 4; ++t) Commands(t, {1, 2});
  Take();
  Bytes req = {2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0};
  PutI32(req, 4, t0);
  From(1, req, true);
  Settle();
  auto sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dest, NodeOf(1));
  ASSERT_EQ(sent[0].data.size(), 9u + 3 * 41u);
  EXPECT_EQ(sent[0].data[0], 3);
  EXPECT_EQ(GetI32(sent[0].data, 4), t0);
  EXPECT_EQ(sent[0].data[8], 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[0].data[9 + 41 * i], 12);
    EXPECT_EQ(GetI32(sent[0].data, 9 + 41 * static_cast<std::size_t>(i) + 4), t0 + i);
  }
  // No packets asked for: one fixup without any.
  req[8] = 0;
  From(1, req, true);
  Settle();
  sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  Bytes empty = {3, 0, 0, 0, 0, 0, 0, 0, 0};
  PutI32(empty, 4, t0);
  EXPECT_EQ(sent[0].data, empty);
  // A tick not sent yet: nothing.
  PutI32(req, 4, t0 + 10);
  From(1, req, true);
  Settle();
  EXPECT_TRUE(Take().empty());
}

TEST_F(RottServer, QuitAndOutOfGameChangeWhatThePlayerGets) {
  Make(3);
  FindPlayers(3);
  const std::int32_t t0 = StartGame(3);
  Take();
  // Player 3 quits at t0, player 2 is out at t0 + 1.
  From(1, Move(t0, 1), true);
  From(2, Move(t0, 2), true);
  From(3, Typed(6, 8, t0), true);
  Settle();
  while (server->TicCount() < t0) Tick();
  auto sent = Take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].data.size(), 9u + 16 + 16 + 8);
  Commands(t0 + 1, {1});
  From(2, Typed(19, 8, t0 + 1), true);
  Settle();
  sent = Take();
  ASSERT_EQ(sent.size(), 2u);  // player 3 gets nothing more
  EXPECT_EQ(sent[0].dest, NodeOf(1));
  EXPECT_EQ(sent[1].dest, NodeOf(2));
  // Afterwards both slots carry a 16-byte command of bytes 1, and only player 1 gets packets.
  Commands(t0 + 2, {1});
  sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dest, NodeOf(1));
  ASSERT_EQ(sent[0].data.size(), 9u + 16 * 3);
  EXPECT_EQ(Bytes(sent[0].data.begin() + 25, sent[0].data.end()), Bytes(32, 1));
}

TEST_F(RottServer, APlayerWhoseNodeLeavesQuitsAtItsFirstTickWithoutACommand) {
  Make(3);
  FindPlayers(3);
  const std::int32_t t0 = StartGame(3);
  Take();
  // Player 3 sent its commands for t0 and t0 + 1, then its connection ended.
  From(3, Move(t0, 3), true);
  From(3, Move(t0 + 1, 3), true);
  Leave(3);
  EXPECT_EQ(link.lines.Count("ROTTNET: Player 3 left the network"), 1);
  // What it sent is played; the server packet of t0 + 2 carries its quit, sent as the others' packets
  // are (a send to its node reaches no one).
  Commands(t0, {1, 2});
  Commands(t0 + 1, {1, 2});
  auto sent = Take();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(Bytes(sent[3].data.begin() + 9 + 32, sent[3].data.end()), Move(t0 + 1, 3));
  Commands(t0 + 2, {1, 2});
  sent = Take();
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_EQ(sent[0].data.size(), 9u + 16 + 16 + 8);
  EXPECT_EQ(Bytes(sent[0].data.begin() + 9 + 32, sent[0].data.end()), Typed(6, 8, t0 + 2));
  // Then only players 1 and 2 get packets, with a slot of bytes 1 for player 3.
  Commands(t0 + 3, {1, 2});
  sent = Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].dest, NodeOf(1));
  EXPECT_EQ(sent[1].dest, NodeOf(2));
  EXPECT_EQ(Bytes(sent[0].data.begin() + 9 + 32, sent[0].data.end()), Bytes(16, 1));
}

TEST_F(RottServer, APlayerWhoseNodeLeavesDuringTimeSyncIsNotWaitedFor) {
  Make(3);
  FindPlayers(3);
  leaveAtSync = 2;
  const std::int32_t t0 = StartGame(3);
  EXPECT_EQ(link.lines.Count("ROTTNET: SetTime: player#1"), 1);
  EXPECT_EQ(link.lines.Count("ROTTNET: SetTime: player#2"), 0);
  EXPECT_EQ(link.lines.Count("ROTTNET: SetTime: player#3"), 1);
  Take();
  // The first tick carries its quit.
  Commands(t0, {1, 3});
  auto sent = Take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(Bytes(sent[0].data.begin() + 9 + 16, sent[0].data.begin() + 9 + 24), Typed(6, 8, t0));
  Commands(t0 + 1, {1, 3});
  EXPECT_EQ(Take().size(), 2u);
}

TEST_F(RottServer, ANodeThatLeavesDuringTheSearchGivesItsSlotToTheNextNewNode) {
  Make(2);
  Settle();
  From(1, Setup(1, 0, 2), false);
  From(2, Setup(1, 0, 2), false);
  From(1, Setup(1, 1, 4), false);
  Leave(1);
  From(2, Setup(1, 2, 4), false);
  Settle();
  Take(false);
  EXPECT_EQ(link.lines.Count("NETWORK GAME"), 0);
  // The old node is not known any more; a new node takes slot 1.
  From(1, Setup(1, 1, 4), false);
  EXPECT_EQ(link.lines.Count("Finished Player 1"), 1);
  const std::array<std::uint8_t, 6> newcomer = {0x0A, 0, 0, 9, 0, 1};
  From(0, Setup(1, 0, 2), false, 0, &newcomer);
  const auto sent = Only(Take(false), [](const Sent& s) { return !IsSearch(s); });
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].dest, newcomer);
  EXPECT_EQ(sent[1].data, Setup(0, 1, 3, 0x6401, 2));
  From(0, Setup(1, 1, 4), false, 0, &newcomer);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (link.lines.Count("ROTTNET: Playing 2 player ROTT") == 0)
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);

  // A node beyond the player count that leaves gives its slot back, so the search can end.
  server.reset();
  Make(1);
  Settle();
  From(1, Setup(1, 0, 2), false);
  From(2, Setup(1, 0, 2), false);
  From(1, Setup(1, 1, 4), false);
  Leave(2);
  while (link.lines.Count("ROTTNET: Playing 1 player ROTT") == 0)
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
}

TEST_F(RottServer, TheMasterLeavingBeforeTheStartSendsTheRoomBackToTheSearch) {
  // The first master is a node of its own, so that after it left the players keep the nodes of
  // the numbers they end up with: NodeOf(1) becomes number 1, a newcomer NodeOf(2) takes number 2.
  const std::array<std::uint8_t, 6> master = {0x0A, 0, 0, 0x51, 0, 1};
  Make(3);
  Settle();
  From(0, Setup(1, 0, 2), false, 0, &master);
  From(1, Setup(1, 0, 2), false);
  From(3, Setup(1, 0, 2), false);
  From(0, Setup(1, 1, 4), false, 0, &master);
  From(1, Setup(1, 2, 4), false);
  From(3, Setup(1, 3, 4), false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (link.lines.Count("ROTTNET: NETWORK GAME") == 0)
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  Settle();
  From(3, Typed(15, 20), true);  // the preamble has begun
  Take();

  server->MemberLeft(TIPXNode::FromBytes(master.data()));
  Settle();
  EXPECT_EQ(link.lines.CountExact("ROTTIPX: Player 1 left before the start, attempting to find all clients "
                                  "for 3 player NETROTT again"),
            1);
  auto sent = Take(false);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(IsSearch(sent[0]));
  EXPECT_EQ(sent[0].dest, kBroadcast);
  EXPECT_EQ(sent[0].clock, -1);
  // Ticks go on, but a search round is not a tick's work.
  Tick(20);
  EXPECT_LE(Only(Take(false), IsSearch).size(), 2u);
  // Every datagram now belongs to the search: a start-game packet starts nothing.
  From(1, Typed(16, 20), true);
  Settle();
  EXPECT_TRUE(Only(Take(false), [](const Sent& s) { return !IsSearch(s); }).empty());
  EXPECT_EQ(link.lines.Count("StartGamePacket"), 0);

  struct Step {
    int player;  // NodeOf(player) announces itself
    Bytes answers;
    bool found;  // a new node: command 6 to everyone first
  };
  const Step steps[] = {
      {1, Setup(0, 1, 3, 0x6401, 3), false},  // player 2 so far, still here: number 1
      {3, Setup(0, 3, 3, 0x6403, 3), false},  // keeps its number
      {2, Setup(0, 2, 3, 0x6402, 3), true},   // a newcomer takes the number that was freed
  };
  for (const Step& step : steps) {
    From(step.player, Setup(1, 0, 2), false);
    sent = Only(Take(false), [](const Sent& s) { return !IsSearch(s); });
    ASSERT_EQ(sent.size(), step.found ? 2u : 1u) << step.player;
    if (step.found) {
      EXPECT_EQ(sent[0].dest, kBroadcast);
      EXPECT_EQ(sent[0].data, Setup(0, 0, 6, 0x6402, 3));
    }
    EXPECT_EQ(sent.back().dest, NodeOf(step.player));
    EXPECT_EQ(sent.back().data, step.answers);
    EXPECT_EQ(sent.back().clock, -1);
  }
  // The node that left is not known any more.
  From(0, Setup(1, 1, 4), false, 0, &master);
  for (int p = 1; p <= 3; ++p) From(p, Setup(1, p, 4), false);
  while (link.lines.Count("ROTTNET: Playing 3 player ROTT") < 2)
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  Settle();
  sent = Only(Take(false), [](const Sent& s) { return !IsSearch(s); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dest, kBroadcast);
  EXPECT_EQ(sent[0].data, Setup(0, 3, 5, 0, 3));
  EXPECT_EQ(sent[0].clock, 0);
  EXPECT_EQ(link.lines.Count("Finished Player 1"), 2);

  // The new master starts the game; every player gets every player's command.
  const std::int32_t t0 = StartGame(3);
  Take();
  Commands(t0, {1, 2, 3});
  sent = Take();
  ASSERT_EQ(sent.size(), 3u);
  Bytes want = {12, 25, 25, 25, 0, 0, 0, 0, 3};
  PutI32(want, 4, t0);
  for (int p = 1; p <= 3; ++p) {
    const Bytes m = Move(t0, p * 16 + (t0 & 15));
    want.insert(want.end(), m.begin(), m.end());
  }
  for (int p = 1; p <= 3; ++p) {
    EXPECT_EQ(sent[static_cast<std::size_t>(p - 1)].dest, NodeOf(p));
    EXPECT_EQ(sent[static_cast<std::size_t>(p - 1)].data, want);
  }
  for (const char* line : {"ROTTNET: SetTime: player#1", "ROTTNET: SetTime: player#2",
                           "ROTTNET: SetTime: player#3", "ROTTNET: I_StartupTimer: Timer Started"})
    EXPECT_EQ(link.lines.CountExact(line), 1) << line;
}

TEST_F(RottServer, AStartGameThatCameBeforeTheMasterLeftStartsTheGame) {
  Make(3);
  FindPlayers(3);
  // The game thread wakes and is held while it looks whether the room is still there; meanwhile
  // player 1's start-game packet comes, and then player 1 leaves.
  link.Arm(GateAt::gaCount);
  ASSERT_TRUE(link.tics->Tick());
  ASSERT_TRUE(link.WaitHeld());
  From(1, Typed(16, 20), true);
  server->MemberLeft(TIPXNode::FromBytes(NodeOf(1).data()));
  link.Release();
  Settle();
  EXPECT_EQ(link.lines.Count("attempting to find all clients"), 0);
  // The game starts without player 1: the time sync begins with player 2.
  const auto sent = Take();
  EXPECT_TRUE(Only(sent, IsSearch).empty());
  const auto syncs = Only(sent, [](const Sent& s) { return s.Type() == 7 && s.data.size() == 48; });
  ASSERT_FALSE(syncs.empty());
  EXPECT_EQ(syncs.back().dest, NodeOf(2));
  EXPECT_EQ(link.lines.Count("ROTTNET: Received StartGamePacket from player#0"), 1);
}

TEST_F(RottServer, LeavesTheGameThreadHasNotTakenYetAreFreedWhenTheSearchStartsAgain) {
  Make(3);
  FindPlayers(3);
  // Players 1 and 3 leave while the game thread is held: it meets both leaves at once.
  link.Arm(GateAt::gaCount);
  ASSERT_TRUE(link.tics->Tick());
  ASSERT_TRUE(link.WaitHeld());
  server->MemberLeft(TIPXNode::FromBytes(NodeOf(1).data()));
  server->MemberLeft(TIPXNode::FromBytes(NodeOf(3).data()));
  link.Release();
  Settle();
  EXPECT_EQ(link.lines.Count("attempting to find all clients for 3 player NETROTT again"), 1);
  Take(false);
  // Player 2 takes number 1; numbers 2 and 3 go to newcomers.
  const std::array<std::uint8_t, 6> newcomers[] = {{0x0A, 0, 0, 0x71, 0, 1}, {0x0A, 0, 0, 0x72, 0, 1}};
  From(2, Setup(1, 0, 2), false);
  for (const auto& node : newcomers) From(0, Setup(1, 0, 2), false, 0, &node);
  const auto numbers = Only(Take(false), [](const Sent& s) { return s.data.size() == 10 && s.data[4] == 3; });
  ASSERT_EQ(numbers.size(), 3u);
  EXPECT_EQ(numbers[0].dest, NodeOf(2));
  EXPECT_EQ(numbers[0].data, Setup(0, 1, 3, 0x6401, 3));
  EXPECT_EQ(numbers[1].dest, newcomers[0]);
  EXPECT_EQ(numbers[1].data, Setup(0, 2, 3, 0x6402, 3));
  EXPECT_EQ(numbers[2].dest, newcomers[1]);
  EXPECT_EQ(numbers[2].data, Setup(0, 3, 3, 0x6403, 3));
  From(2, Setup(1, 1, 4), false);
  From(0, Setup(1, 2, 4), false, 0, &newcomers[0]);
  From(0, Setup(1, 3, 4), false, 0, &newcomers[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (link.lines.Count("ROTTNET: Playing 3 player ROTT") < 2)
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
}

TEST_F(RottServer, InASearchStartedAgainAHostileNodeHoldsOneNumberAndLeavingEndsTheSearch) {
  const std::array<std::uint8_t, 6> hostile = {0x0A, 0, 0, 0x66, 0, 1};
  const std::array<std::uint8_t, 6> newcomer = {0x0A, 0, 0, 0x73, 0, 1};
  Make(3);
  FindPlayers(3);
  Leave(1);
  ASSERT_EQ(link.lines.Count("attempting to find all clients for 3 player NETROTT again"), 1);
  Take(false);
  // Player 2 takes number 1, player 3 keeps 3; a hostile node takes the free number 2 and keeps
  // announcing itself without confirming; a newcomer after it gets nothing.
  From(2, Setup(1, 0, 2), false);
  From(3, Setup(1, 0, 2), false);
  for (int i = 0; i < 3; ++i) From(0, Setup(1, 0, 2), false, 0, &hostile);
  From(0, Setup(1, 0, 2), false, 0, &newcomer);
  const auto numbers = Only(Take(false), [](const Sent& s) { return s.data.size() == 10 && s.data[4] == 3; });
  ASSERT_EQ(numbers.size(), 5u);
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(numbers[i].dest, hostile);
    EXPECT_EQ(numbers[i].data[2], 2);
  }
  From(2, Setup(1, 1, 4), false);
  From(3, Setup(1, 3, 4), false);
  Settle();
  EXPECT_EQ(link.lines.Count("ROTTNET: Playing 3 player ROTT"), 1);
  // Once it leaves, the newcomer takes number 2 and the search ends.
  server->MemberLeft(TIPXNode::FromBytes(hostile.data()));
  Settle();
  From(0, Setup(1, 0, 2), false, 0, &newcomer);
  const auto sent = Only(Take(false), [](const Sent& s) { return s.data.size() == 10 && s.data[4] == 3; });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dest, newcomer);
  EXPECT_EQ(sent[0].data[2], 2);
  From(0, Setup(1, 2, 4), false, 0, &newcomer);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (link.lines.Count("ROTTNET: Playing 3 player ROTT") < 2)
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
}

TEST_F(RottServer, TheRelayThreadGoesOnWhileTheGameThreadIsHeldInTheLink) {
  // The game thread is held inside a send, a log line or a look at the room; what the relay
  // thread and a leaving player's thread do meanwhile returns, and the game goes on afterwards.
  struct Case {
    const char* name;
    GateAt at;
    bool searchDone;  // the search has ended before the game thread is held
  };
  const Case cases[] = {
      {"search round broadcast", GateAt::gaSend, false},
      {"search end lines", GateAt::gaLog, false},
      {"waiting for the start", GateAt::gaCount, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    Make(2);
    Settle();
    if (c.searchDone) {
      FindPlayers(2);
      link.Arm(c.at);
      ASSERT_TRUE(link.tics->Tick());
    } else {
      From(1, Setup(1, 0, 2), false);
      From(2, Setup(1, 0, 2), false);
      From(1, Setup(1, 1, 4), false);
      Settle();
      link.Arm(c.at);
      From(2, Setup(1, 2, 4), false);  // wakes the round that ends the search
    }
    ASSERT_TRUE(link.WaitHeld());
    // Run on a thread of their own, so that a wait on the held game thread shows as a timeout.
    auto relay = std::async(std::launch::async, [&] {
      for (int i = 0; i < 20; ++i) {
        From(1, Setup(1, 0, 2), false);
        From(2, Typed(15, 20), true);
        From(1, Typed(18, 2), true);
      }
      server->MemberLeft(TIPXNode::FromBytes(NodeOf(2).data()));
    });
    const bool returned = relay.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    link.Release();
    relay.wait();
    EXPECT_TRUE(returned);
    Settle();
  }
}

TEST_F(RottServer, APlayerLeavingBeforeTheStartNeverHoldsTheRoom) {
  // Another player leaves: no new search; the master's start begins the game without it.
  Make(3);
  FindPlayers(3);
  Leave(3);
  EXPECT_TRUE(Only(Take(false), IsSearch).empty());
  const std::int32_t t0 = StartGame(3);
  EXPECT_EQ(link.lines.Count("SetTime: player#3"), 0);
  Take();
  Commands(t0, {1, 2});
  auto sent = Take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(Bytes(sent[0].data.begin() + 9 + 32, sent[0].data.end()), Typed(6, 8, t0));
  Commands(t0 + 1, {1, 2});
  EXPECT_EQ(Take().size(), 2u);
  EXPECT_EQ(link.lines.Count("attempting to find all clients"), 0);
}

TEST_F(RottServer, AGameWhoseMasterLeftGoesBackToTheSearchWhenItEnds) {
  // The master leaves during a game: its quit is played, and once that game ends nobody could
  // start the next one, so the room searches again; the two that left free their numbers.
  Make(3);
  FindPlayers(3);
  const std::int32_t t0 = StartGame(3);
  Commands(t0, {1, 2, 3});
  Leave(3);
  Leave(1);
  Commands(t0 + 1, {2});
  Take();
  EXPECT_EQ(link.lines.Count("attempting to find all clients"), 0);
  From(2, Typed(15, 20), true);  // a new game's description ends this one
  Settle();
  EXPECT_EQ(link.lines.CountExact("ROTTNET: Packet Server stopped"), 1);
  EXPECT_EQ(link.lines.CountExact("ROTTIPX: Player 1 left before the start, attempting to find all clients "
                                  "for 3 player NETROTT again"),
            1);
  From(2, Setup(1, 0, 2), false);
  const std::array<std::uint8_t, 6> newcomers[] = {{0x0A, 0, 0, 0x61, 0, 1}, {0x0A, 0, 0, 0x62, 0, 1}};
  for (const auto& node : newcomers) From(0, Setup(1, 0, 2), false, 0, &node);
  const auto numbers = Only(Take(false), [](const Sent& s) { return s.data.size() == 10 && s.data[4] == 3; });
  ASSERT_EQ(numbers.size(), 3u);
  EXPECT_EQ(numbers[0].dest, NodeOf(2));
  EXPECT_EQ(numbers[0].data, Setup(0, 1, 3, 0x6401, 3));
  EXPECT_EQ(numbers[1].dest, newcomers[0]);
  EXPECT_EQ(numbers[1].data, Setup(0, 2, 3, 0x6402, 3));
  EXPECT_EQ(numbers[2].dest, newcomers[1]);
  EXPECT_EQ(numbers[2].data, Setup(0, 3, 3, 0x6403, 3));
  From(2, Setup(1, 1, 4), false);
  From(0, Setup(1, 2, 4), false, 0, &newcomers[0]);
  From(0, Setup(1, 3, 4), false, 0, &newcomers[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (link.lines.Count("ROTTNET: Playing 3 player ROTT") < 2)
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
}

TEST_F(RottServer, AnElevenPlayerStartLogsEveryLineAndAFloodFromOneNodeIsHeld) {
  Make(11);
  FindPlayers(11);
  From(11, Typed(15, 20), true);
  From(1, Typed(17, 296), true);
  for (int p = 1; p <= 11; ++p) From(p, Typed(18, 2), true);
  for (int p = 1; p <= 11; ++p) {
    EXPECT_EQ(link.lines.CountExact("ROTTIPX: Finished Player " + std::to_string(p)), 1) << p;
    EXPECT_EQ(
        link.lines.CountExact("ROTTNET: Received GameAcknowledgement from player#" + std::to_string(p - 1)),
        1)
        << p;
  }
  EXPECT_EQ(link.lines.Count("Received GameDescription from player#10"), 1);
  EXPECT_EQ(link.lines.Count("Received GameMasterPacket from player#0"), 1);
  EXPECT_EQ(link.lines.Count("left out"), 0);

  // Player 5 floods: a burst of its lines, then a few a second; the others still get theirs through.
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i) From(5, Typed(19, 8), true);
  From(6, Typed(19, 8), true);
  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  const int flood = link.lines.Count("unknown packet in Game preamble");
  // Player 5's burst of 10 (2 used at the start, and refilled again if the start took longer than
  // 250 ms), its refills of one per 250 ms (one more for the rounding), and player 6's line.
  EXPECT_GE(flood, 2);
  EXPECT_LE(flood, 10 + static_cast<int>(elapsedMs / 250) + 1 + 1);
  From(6, Typed(18, 2), true);
  EXPECT_EQ(link.lines.CountExact("ROTTNET: Received GameAcknowledgement from player#5"), 2);
}

TEST_F(RottServer, APreamblePacketDuringAGameStopsItAndANewStartBeginsTheNext) {
  Make(2);
  FindPlayers(2);
  const std::int32_t t0 = StartGame(2);
  Commands(t0, {1, 2});
  From(2, Typed(15, 20), true);
  Settle();
  EXPECT_EQ(link.lines.Count("ROTTNET: Packet Server stopped"), 1);
  Take();
  // Back in the preamble: packets are routed again, and a start game syncs anew.
  From(2, Typed(15, 20), true);
  auto sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dest, NodeOf(1));
  const std::int32_t t1 = StartGame(2);
  EXPECT_GT(t1, t0);
  EXPECT_EQ(link.lines.Count("ROTTNET: Packet Server started"), 2);
  Commands(t1, {1, 2});
  EXPECT_EQ(Take().size(), 2u);
}

TEST_F(RottServer, HostilePacketsStayWithinBoundsAndNeverStall) {
  Make(2);
  FindPlayers(2);
  const std::int32_t t0 = StartGame(2);
  Take();
  // Fixups whose sub-packets claim more than the fixup holds, or have no size.
  Bytes fixup = {3, 0, 0, 0, 0, 0, 0, 0, 200, 17};
  PutI32(fixup, 4, t0);
  From(2, fixup, true);
  fixup[9] = 0;
  From(2, fixup, true);
  // A command billions of ticks ahead: one request, its count's low byte.
  From(2, Move(t0 + 0x7FFFFF00, 3), true);
  // Unknown types are logged; a sync reply with a phase outside 0..4 is harmless.
  From(1, Typed(9, 8, t0), true);
  From(1, Typed(200, 8, t0), true);
  Bytes odd(48, 0);
  odd[0] = 7;
  PutI32(odd, 4, 77);
  From(1, odd, true);
  // A packet with a bad CRC asks its sender for the next command it expects.
  Bytes d = Move(t0, 1);
  From(1, Bytes{d.begin(), d.end()}, false);  // no CRC: the last two bytes do not match
  Settle();
  EXPECT_GE(link.lines.Count("ROTTNET: ProcessPacket: Unknown packet type=9"), 1);
  EXPECT_GE(link.lines.Count("ROTTNET: ProcessPacket: Unknown packet type=200"), 1);
  const auto sent = Take();
  auto requests = Only(sent, [](const Sent& s) { return s.Type() == 2; });
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].dest, NodeOf(2));
  EXPECT_EQ(GetI32(requests[0].data, 4), t0);
  EXPECT_EQ(requests[0].data[8], 0x00);  // low byte of 0x7FFFFF00
  EXPECT_EQ(requests.back().dest, NodeOf(1));
  EXPECT_EQ(GetI32(requests.back().data, 4), t0);
  // The game goes on.
  From(1, Move(t0, 1), true);
  Settle();
  Tick();
}

TEST_F(RottServer, FreedAtOnceOrWhileWaitingItReturnsWithoutThreads) {
  {
    TROTTIPXGameServer never(link, 2);  // never started
  }
  {
    TROTTIPXGameServer searching(link, 2);
    searching.Init();
    searching.Start();
  }
  // Freed in the middle of a time sync, waiting for ticks that never come.
  Make(2);
  FindPlayers(2);
  From(1, Typed(16, 20), true);
  Settle();
  server.reset();
  EXPECT_EQ(link.lines.Count("ROTTNET: Standalone server shutdown"), 1);
  EXPECT_EQ(link.lines.Count("ROTTNET: I_ShutdownTimer: Timer Stopped"), 1);
}

TEST_F(RottServer, TheSearchEndsWhenTheRelayStops) {
  Make(2);
  Settle();
  link.active = false;
  From(1, Setup(1, 0, 2), false);
  From(1, Setup(1, 1, 4), false);  // wakes the search, which finds the relay gone
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (link.lines.Count("ROTTIPX: Standalone server shutdown") == 0)
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  EXPECT_EQ(link.lines.Count("NETWORK GAME"), 0);
}

TEST(RottPlayerCount, OnlyCountsTheTablesHold) {
  for (int n : {-1, 0, 12, 13, 32767}) EXPECT_FALSE(TROTTIPXGameServer::PlayerCountAllowed(n)) << n;
  for (int n : {1, 2, 11}) EXPECT_TRUE(TROTTIPXGameServer::PlayerCountAllowed(n)) << n;
}

TEST(IPXGameServerTicThread, StopEndsARunningWaitAndNoHandlerFollows) {
  std::atomic<int> calls{0};
  TIPXGameServerTicThread t;
  t.Start(60000, [&] { calls.fetch_add(1); });
  t.Stop();  // returns although the first wait has a minute to go
  t.Stop();
  EXPECT_EQ(calls.load(), 0);
  TIPXGameServerTicThread never;
  never.Stop();
}

}  // namespace
}  // namespace orvex
