// Rise of the Triad games through the built orvexserver on loopback: scripted game clients log in
// with game-server type 1, are found by the in-process packet server, get the start-up packets,
// synchronise their clocks and then receive one server packet per tick carrying every player's
// command, while a plain room next to them keeps relaying.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/OrvexTest.h"
#include "support/RottClient.h"
#include "support/WireBytes.h"

namespace orvex::testing {
namespace {

constexpr int kGameDeadlineMs = 30000;

struct Player {
  RottClient client;
  std::unique_ptr<RottPlayerScript> script;
  int number = 0;
};

class RottRelayE2E : public OrvexServerTest {
 protected:
  void Join(Player& p, int userId, int players, const std::string& room = "rott-1") {
    LoginParams params = Params(room);
    params.userId = userId;
    params.name = "R" + std::to_string(userId);
    params.gameParam = static_cast<int16_t>(players);
    std::string error;
    ASSERT_TRUE(p.client.Join(Server().Ports().tcp, params, &error)) << error;
  }

  // Joins the first `n` clients (all by default) to a room of `n` players and runs the player
  // search: they get the numbers 1 .. n in order.
  void FindPlayers(std::vector<Player>& players, size_t count = SIZE_MAX) {
    const int n = static_cast<int>(std::min(count, players.size()));
    for (int i = 0; i < n; ++i) Join(players[static_cast<size_t>(i)], 100 + i, n);
    ASSERT_TRUE(Server().WaitForText("ROTTIPX: Attempting to find all clients for " + std::to_string(n) +
                                     " player NETROTT"));
    for (int i = 0; i < n; ++i) {
      Player& p = players[static_cast<size_t>(i)];
      p.number = p.client.Announce();
      ASSERT_EQ(p.number, i + 1);
      p.script = std::make_unique<RottPlayerScript>(p.number);
    }
    for (int i = 0; i < n; ++i) ASSERT_TRUE(players[static_cast<size_t>(i)].client.Confirm(i + 1));
    for (int i = 0; i < n; ++i) ASSERT_TRUE(players[static_cast<size_t>(i)].client.WaitSearchEnd());
    ASSERT_TRUE(Server().WaitForText("ROTTNET: Playing " + std::to_string(n) + " player ROTT"));
  }

  // Joins `n` clients, runs the player search and the preamble; player 1 starts the game.
  void StartGame(std::vector<Player>& players) {
    const int n = static_cast<int>(players.size());
    ASSERT_NO_FATAL_FAILURE(FindPlayers(players));
    // The preamble: a game description from the last player reaches player 1, the game master
    // packet of player 1 reaches everyone, and the start-game packet begins the game.
    Bytes description(20, 0);
    description[0] = 15;
    description[1] = static_cast<uint8_t>(n - 1);
    ASSERT_TRUE(players.back().client.Send(description, true));
    ExpectGamePacket(players.front(), description);
    Bytes master(296, 0);
    master[0] = 17;
    master[1] = 3;  // level
    ASSERT_TRUE(players.front().client.Send(master, true));
    for (Player& p : players) ExpectGamePacket(p, master);
    Bytes start(20, 0);
    start[0] = 16;
    ASSERT_TRUE(players.front().client.Send(start, true));
    for (Player& p : players) ExpectGamePacket(p, start);
  }

  // The next datagram of `p` other than a search round carries `want`.
  void ExpectGamePacket(Player& p, const Bytes& want) {
    for (int i = 0; i < 50; ++i) {
      auto d = p.client.Receive(5000);
      ASSERT_TRUE(d.has_value()) << "no packet of type " << int(want[0]);
      bool crcOk = false;
      const Bytes got = d->Game(&crcOk);
      if (d->Data().size() == 10) continue;  // a set-up record
      EXPECT_TRUE(crcOk);
      EXPECT_EQ(ToHexLower(got), ToHexLower(want));
      return;
    }
    FAIL() << "only set-up records came";
  }

  // Feeds the datagrams of the first `count` clients (all by default) to their scripts until `done`
  // or the deadline.
  bool Pump(std::vector<Player>& players, const std::function<bool()>& done, int timeoutMs = kGameDeadlineMs,
            size_t count = SIZE_MAX) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    count = std::min(count, players.size());
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::vector<pollfd> fds;
      for (size_t i = 0; i < count; ++i) fds.push_back({players[i].client.Udp.Fd(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = 0; i < count; ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        while (auto d = players[i].client.Receive(0)) players[i].script->Handle(players[i].client, *d);
      }
    }
    return true;
  }

  static int32_t GetI32(const Bytes& b, size_t at) { return static_cast<int32_t>(GetLe32(b, at)); }

  // The server packet of tick t carries, for each player in order, its command for t.
  static void ExpectCommandsOf(const Bytes& s, int32_t t, int players) {
    ASSERT_GE(s.size(), 9u);
    EXPECT_EQ(s[0], 12);
    EXPECT_EQ(GetI32(s, 4), t);
    ASSERT_EQ(s[8], players);
    ASSERT_EQ(s.size(), 9u + 16u * static_cast<size_t>(players)) << "tick " << t;
    for (int p = 1; p <= players; ++p) {
      const Bytes want = RottMove(t, p);
      EXPECT_EQ(Bytes(s.begin() + 9 + 16 * (p - 1), s.begin() + 9 + 16 * p), want)
          << "tick " << t << " player " << p;
    }
  }
};

TEST_F(RottRelayE2E, TwoClientsAreFoundSyncedAndGetEveryCommandEachTick) {
  ASSERT_TRUE(StartServer());
  std::vector<Player> players(2);
  ASSERT_NO_FATAL_FAILURE(StartGame(players));
  // A plain room next to the game keeps relaying.
  RelayPlayer a, b;
  ASSERT_TRUE(a.Join(Server().Ports().tcp, [&] {
    LoginParams p = Params("plain");
    p.userId = 7;
    return p;
  }()));
  ASSERT_TRUE(b.Join(Server().Ports().tcp, [&] {
    LoginParams p = Params("plain");
    p.userId = 8;
    return p;
  }()));

  // Player 2 leaves out its command for one tick: it is asked for and sent in a fixup.
  players[1].script->skip = {};
  bool skipSet = false;
  bool plainChecked = false;
  constexpr int kTicks = 70;
  ASSERT_TRUE(Pump(players,
                   [&] {
                     if (!skipSet && players[1].script->startClock != INT32_MIN) {
                       players[1].script->skip.insert(players[1].script->FirstTick() + 20);
                       skipSet = true;
                     }
                     if (!plainChecked && !players[0].script->serverTicks.empty()) {
                       const std::string marker = "plain room";
                       a.SendIpx(b.Node(), reinterpret_cast<const uint8_t*>(marker.data()), marker.size());
                       Bytes got;
                       EXPECT_EQ(b.Udp.Receive(got, 5000), ReadStatus::rsOk);
                       EXPECT_EQ(std::string(got.begin() + kIpxHeaderSize, got.end()), marker);
                       plainChecked = true;
                     }
                     for (Player& p : players)
                       if (p.script->serverTicks.size() < static_cast<size_t>(kTicks)) return false;
                     return true;
                   }))
      << "server packets: " << players[0].script->serverTicks.size() << ", "
      << players[1].script->serverTicks.size();

  for (Player& p : players) {
    const RottPlayerScript& s = *p.script;
    EXPECT_EQ(s.startPackets, 2);
    // The initial sync (6) then the phases 0 .. 4; player 2 first hears that player 1 is synced (99).
    // A phase whose answer is late on a loaded machine is sent again after 15 ticks, as the game does
    // (the exact sends per tick are the packet server's own tests'): repeats in a row count once.
    std::vector<int> want = {6, 0, 1, 2, 3, 4};
    if (p.number == 2) want.insert(want.begin(), 99);
    std::vector<int> phases = s.syncPhases;
    phases.erase(std::unique(phases.begin(), phases.end()), phases.end());
    EXPECT_EQ(phases, want) << "as received: " << ::testing::PrintToString(s.syncPhases);
    EXPECT_EQ(s.crcFailures, 0);
    // One server packet per tick from the first game tick on, in order, each with both commands.
    for (size_t i = 0; i < s.serverTicks.size(); ++i)
      EXPECT_EQ(s.serverTicks[i], s.FirstTick() + static_cast<int32_t>(i));
    for (const auto& [t, pkt] : s.serverPackets) ExpectCommandsOf(pkt, t, 2);
  }
  // The left-out command is asked for. On a loaded machine the fixup can come after the server asks
  // again (every 12 ticks), and a command that arrived late is asked for as well.
  const int32_t skipped = players[1].script->FirstTick() + 20;
  const auto& requests = players[1].script->requests;
  EXPECT_NE(std::find(requests.begin(), requests.end(), std::make_pair(skipped, 1)), requests.end())
      << "requests: " << requests.size();
  EXPECT_TRUE(players[0].script->requests.empty());

  // A client that missed server packets asks for them and gets them in a fixup.
  Bytes request = {2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0};
  const int32_t from = players[0].script->FirstTick() + 5;
  for (size_t i = 0; i < 4; ++i)
    request[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(from) >> (8 * i));
  ASSERT_TRUE(players[0].client.Send(request, true));
  ASSERT_TRUE(Pump(players, [&] { return !players[0].script->fixups.empty(); }));
  const Bytes& fixup = players[0].script->fixups[0];
  EXPECT_EQ(fixup[0], 3);
  EXPECT_EQ(GetI32(fixup, 4), from);
  ASSERT_EQ(fixup[8], 3);
  ASSERT_EQ(fixup.size(), 9u + 3 * 41u);
  for (int i = 0; i < 3; ++i) {
    const Bytes s(fixup.begin() + 9 + 41 * i, fixup.begin() + 9 + 41 * (i + 1));
    ExpectCommandsOf(s, from + i, 2);
  }

  // Everyone leaves: the network and its packet server go, threads and all.
  for (Player& p : players) p.client.Tcp.Close();
  EXPECT_TRUE(Server().WaitForText("ROTTNET: Standalone server shutdown"));
  EXPECT_TRUE(Server().WaitForText("ROTTNET: I_ShutdownTimer: Timer Stopped"));
  EXPECT_TRUE(Server().WaitForText("Network #0 has no more connections and has been removed."));
  for (const char* line :
       {"ROTTIPX: SERVER MODE:", "ROTTIPX: Found Player 1", "ROTTIPX: Found Player 2",
        "ROTTIPX: Finished Player 2", "ROTTNET: Received GameDescription from player#1",
        "ROTTNET: Received GameMasterPacket from player#0", "ROTTNET: Received StartGamePacket from player#0",
        "ROTTNET: I_StartupTimer: Timer Started", "ROTTNET: SetTime: player#1", "ROTTNET: SetTime: player#2",
        "ROTTNET: SetTime: Start packets sent", "ROTTNET: Packet Server started"})
    EXPECT_EQ(Server().CountInLog(line), 1u) << line;
}

TEST_F(RottRelayE2E, AQuittingClientLeavesTheOthersPlaying) {
  ASSERT_TRUE(StartServer());
  std::vector<Player> players(3);
  ASSERT_NO_FATAL_FAILURE(StartGame(players));
  bool quitSet = false;
  ASSERT_TRUE(Pump(players, [&] {
    if (!quitSet && players[2].script->startClock != INT32_MIN) {
      players[2].script->quitAt = players[2].script->FirstTick() + 10;
      quitSet = true;
    }
    return players[0].script->serverTicks.size() >= 40 && players[1].script->serverTicks.size() >= 40;
  }));
  const RottPlayerScript& one = *players[0].script;
  const int32_t quitAt = one.FirstTick() + 10;
  // The quit goes out once, in the server packet of its tick; afterwards the slot is a command of
  // bytes 1 and the quitter gets nothing more.
  const Bytes& withQuit = one.serverPackets.at(quitAt);
  ASSERT_EQ(withQuit.size(), 9u + 16 + 16 + 8);
  EXPECT_EQ(withQuit[9 + 32], 6);
  const Bytes& after = one.serverPackets.at(quitAt + 1);
  ASSERT_EQ(after.size(), 9u + 3 * 16);
  EXPECT_EQ(Bytes(after.begin() + 9 + 32, after.end()), Bytes(16, 1));
  ASSERT_FALSE(players[2].script->serverTicks.empty());
  EXPECT_EQ(players[2].script->serverTicks.back(), quitAt);
  for (int i = 0; i < 2; ++i)
    for (size_t k = 0; k < players[static_cast<size_t>(i)].script->serverTicks.size(); ++k)
      EXPECT_EQ(players[static_cast<size_t>(i)].script->serverTicks[k],
                one.FirstTick() + static_cast<int32_t>(k));
  // Stopping the host with a game running ends the packet server before the relay socket goes.
  CheckStop();
  EXPECT_EQ(Server().CountInLog("ROTTNET: Standalone server shutdown"), 1u);
  EXPECT_EQ(Server().CountInLog("Networks stopped."), 1u);
}

TEST_F(RottRelayE2E, ADroppedLoginLeavesTheOthersPlayingToTheEnd) {
  ASSERT_TRUE(StartServer());
  std::vector<Player> players(3);
  ASSERT_NO_FATAL_FAILURE(StartGame(players));
  ASSERT_TRUE(Pump(players, [&] {
    for (const Player& p : players)
      if (p.script->serverTicks.size() < 20) return false;
    return true;
  }));
  // Player 3's login connection ends mid-game; its relay socket just goes quiet.
  players[2].client.Tcp.Close();
  const size_t before[2] = {players[0].script->serverTicks.size(), players[1].script->serverTicks.size()};
  auto gotMore = [&](size_t more) {
    return [&, more] {
      return players[0].script->serverTicks.size() >= before[0] + more &&
             players[1].script->serverTicks.size() >= before[1] + more;
    };
  };
  EXPECT_TRUE(Pump(players, gotMore(1), 1000, 2)) << "no server packet within 1 s of the drop";
  ASSERT_TRUE(Pump(players, gotMore(60), kGameDeadlineMs, 2));
  EXPECT_TRUE(Server().WaitForText("ROTTNET: Player 3 left the network"));

  // Player 3 quits in the server packet of its first tick without a command; from the next tick on
  // its slot is a command of bytes 1. Players 1 and 2 get every tick in order, each with their commands.
  const RottPlayerScript& one = *players[0].script;
  int32_t quitAt = INT32_MIN;
  for (const auto& [t, pkt] : one.serverPackets)
    if (pkt.size() == 9u + 16 + 16 + 8 && pkt[9 + 32] == 6) quitAt = t;
  ASSERT_NE(quitAt, INT32_MIN) << "no server packet carried player 3's quit";
  for (const auto& [t, pkt] : one.serverPackets) {
    if (t < quitAt) {
      ExpectCommandsOf(pkt, t, 3);
    } else if (t > quitAt) {
      ASSERT_EQ(pkt.size(), 9u + 3 * 16) << "tick " << t;
      EXPECT_EQ(Bytes(pkt.begin() + 9 + 32, pkt.end()), Bytes(16, 1)) << "tick " << t;
    }
  }
  for (int i = 0; i < 2; ++i) {
    const RottPlayerScript& s = *players[static_cast<size_t>(i)].script;
    EXPECT_GT(s.serverTicks.back(), quitAt + 40);
    for (size_t k = 0; k < s.serverTicks.size(); ++k)
      EXPECT_EQ(s.serverTicks[k], s.FirstTick() + static_cast<int32_t>(k));
    EXPECT_TRUE(s.requests.empty());
  }
  // The game ends as usual when the others leave.
  players[0].client.Tcp.Close();
  players[1].client.Tcp.Close();
  EXPECT_TRUE(Server().WaitForText("Network #0 has no more connections and has been removed."));
  EXPECT_TRUE(Server().WaitForText("ROTTNET: Standalone server shutdown"));
}

TEST_F(RottRelayE2E, PlayerOneLeavingBeforeTheStartSendsTheRoomBackToTheSearch) {
  ASSERT_TRUE(StartServer());
  // Three players finish the search; the fourth client joins only later.
  std::vector<Player> players(4);
  ASSERT_NO_FATAL_FAILURE(FindPlayers(players, 3));
  Bytes description(20, 0);
  description[0] = 15;
  description[1] = 2;
  ASSERT_TRUE(players[2].client.Send(description, true));
  ExpectGamePacket(players[0], description);

  // Player 1 leaves before it sent the start-game packet: the others hear a search within 10 s.
  players[0].client.Tcp.Close();
  for (size_t i : {1u, 2u}) ASSERT_TRUE(players[i].client.WaitSetup(1, 10000)) << "player " << i + 1;
  EXPECT_TRUE(Server().WaitForText(
      "ROTTIPX: Player 1 left before the start, attempting to find all clients for 3 player NETROTT again"));
  // A newcomer joins the room; everyone announces itself and takes a number.
  ASSERT_NO_FATAL_FAILURE(Join(players[3], 200, 3));
  std::set<int> numbers;
  for (size_t i = 1; i < 4; ++i) {
    Player& p = players[i];
    p.number = p.client.Announce();
    numbers.insert(p.number);
    p.script = std::make_unique<RottPlayerScript>(p.number);
  }
  EXPECT_EQ(numbers, (std::set<int>{1, 2, 3}));
  EXPECT_EQ(players[1].number, 1);  // the lowest number still there takes over number 1
  for (size_t i = 1; i < 4; ++i) ASSERT_TRUE(players[i].client.Confirm(players[i].number));
  for (size_t i = 1; i < 4; ++i) ASSERT_TRUE(players[i].client.WaitSearchEnd()) << "player " << i + 1;
  ASSERT_TRUE(Server().WaitForCount("ROTTNET: Playing 3 player ROTT", 2));

  // The new player 1 gets the game description and starts the game.
  Player* master = nullptr;
  Player* other = nullptr;
  for (size_t i = 1; i < 4; ++i) (players[i].number == 1 ? master : other) = &players[i];
  ASSERT_TRUE(master != nullptr && other != nullptr);
  description[1] = static_cast<uint8_t>(other->number - 1);
  ASSERT_TRUE(other->client.Send(description, true));
  ExpectGamePacket(*master, description);
  Bytes start(20, 0);
  start[0] = 16;
  ASSERT_TRUE(master->client.Send(start, true));
  for (size_t i = 1; i < 4; ++i) ExpectGamePacket(players[i], start);
  ASSERT_TRUE(Pump(players, [&] {
    for (size_t i = 1; i < 4; ++i)
      if (players[i].script->serverTicks.size() < 40) return false;
    return true;
  }));
  // Every player gets one server packet per tick, each carrying every player's own command.
  for (size_t i = 1; i < 4; ++i) {
    const RottPlayerScript& s = *players[i].script;
    EXPECT_EQ(s.startPackets, 2);
    EXPECT_EQ(s.crcFailures, 0);
    for (size_t k = 0; k < s.serverTicks.size(); ++k)
      EXPECT_EQ(s.serverTicks[k], s.FirstTick() + static_cast<int32_t>(k));
    for (const auto& [t, pkt] : s.serverPackets) ExpectCommandsOf(pkt, t, 3);
  }
  EXPECT_TRUE(players[0].script->serverTicks.empty());
  EXPECT_EQ(Server().CountInLog("ROTTNET: Received StartGamePacket from player#0"), 1u);
}

// A client in the player search: an honest one answers every search round (it announces itself
// and confirms the number it holds), a hostile one announces itself every few milliseconds and
// never confirms.
struct Searcher {
  RottClient* client = nullptr;
  bool hostile = false;
  int number = 0;         // the number the server gave it last
  std::set<int> numbers;  // every number the server gave it
  bool finished = false;  // the search-finished record came
};

// Runs the search from the clients' side until `done` or `ms` have passed.
void RunSearch(std::vector<Searcher*>& searchers, const std::function<bool()>& done, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  auto nextFlood = std::chrono::steady_clock::now();
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (std::chrono::steady_clock::now() >= nextFlood) {
      for (Searcher* s : searchers)
        if (s->hostile) s->client->Send(RottSetup(1, 0, 2), false);
      nextFlood = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    }
    std::vector<pollfd> fds;
    for (Searcher* s : searchers) fds.push_back({s->client->Udp.Fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
    for (size_t i = 0; i < searchers.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      Searcher& s = *searchers[i];
      while (auto d = s.client->Receive(0)) {
        const Bytes rec = d->Data();
        if (rec.size() != 10 || GetLe16(rec, 0) != 0) continue;
        const int command = GetLe16(rec, 4);
        if (command == 3 && d->dest == s.client->Node()) {
          s.number = GetLe16(rec, 2);
          s.numbers.insert(s.number);
          if (!s.hostile) s.client->Confirm(s.number);
        } else if (command == 1 && !s.hostile) {
          s.client->Send(RottSetup(1, 0, 2), false);
          if (s.number > 0) s.client->Confirm(s.number);
        } else if (command == 5) {
          s.finished = true;
        }
      }
    }
  }
}

TEST_F(RottRelayE2E, AHostileNodeHoldsAtMostOneNumberAndNeitherStallsNorFloods) {
  ASSERT_TRUE(StartServer());
  // Players 1 to 3 have their numbers; the hostile node joins and floods the rest of the search.
  std::vector<Player> players(5);  // 0 .. 2 players, 3 the hostile node, 4 a newcomer
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(Join(players[static_cast<size_t>(i)], 100 + i, 3));
  ASSERT_TRUE(Server().WaitForText("ROTTIPX: Attempting to find all clients for 3 player NETROTT"));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(players[static_cast<size_t>(i)].client.Announce(), i + 1);
  ASSERT_NO_FATAL_FAILURE(Join(players[3], 666, 3));
  std::vector<Searcher> s(5);
  for (size_t i = 0; i < 5; ++i) s[i].client = &players[i].client;
  for (int i = 0; i < 3; ++i) s[static_cast<size_t>(i)].number = i + 1;
  s[3].hostile = true;
  std::vector<Searcher*> first = {&s[0], &s[1], &s[2], &s[3]};
  size_t linesBefore = Server().CountInLog("\n");
  RunSearch(
      first, [&] { return s[0].finished && s[1].finished && s[2].finished; }, kGameDeadlineMs);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(s[i].finished) << "player " << i + 1;
  EXPECT_TRUE(s[3].numbers.empty());
  ASSERT_TRUE(Server().WaitForText("ROTTNET: Playing 3 player ROTT"));
  EXPECT_LE(Server().CountInLog("\n") - linesBefore, 50u);

  // Player 1 leaves in the preamble: the room searches again. Player 2 takes number 1, player 3
  // keeps 3, and the hostile node takes the free number 2 and keeps announcing itself.
  Bytes description(20, 0);
  description[0] = 15;
  description[1] = 2;
  ASSERT_TRUE(players[2].client.Send(description, true));
  ExpectGamePacket(players[0], description);
  players[0].client.Tcp.Close();
  ASSERT_TRUE(Server().WaitForText(
      "ROTTIPX: Player 1 left before the start, attempting to find all clients for 3 player NETROTT again"));
  for (Searcher& x : s) {
    x.number = 0;
    x.numbers.clear();
    x.finished = false;
  }
  std::vector<Searcher*> again = {&s[1], &s[2], &s[3]};
  RunSearch(
      again, [&] { return s[1].number == 1 && s[2].number == 3 && s[3].number != 0; }, kGameDeadlineMs);
  ASSERT_EQ(s[1].number, 1);
  ASSERT_EQ(s[2].number, 3);
  ASSERT_EQ(s[3].numbers, (std::set<int>{2}));
  // A newcomer finds no free number. For 8 s everyone answers every round and the hostile node
  // floods: the search waits for number 2, and the log grows by a few lines a second at most.
  ASSERT_NO_FATAL_FAILURE(Join(players[4], 200, 3));
  again.push_back(&s[4]);
  linesBefore = Server().CountInLog("\n");
  RunSearch(
      again, [] { return false; }, 8000);
  EXPECT_LE(Server().CountInLog("\n") - linesBefore, 50u);
  EXPECT_EQ(s[3].numbers, (std::set<int>{2}));
  EXPECT_TRUE(s[4].numbers.empty());
  // (The hostile node may still read the first search's end, which it never waited for.)
  for (size_t i : {1u, 2u, 4u}) EXPECT_FALSE(s[i].finished) << "player " << i + 1;
  EXPECT_EQ(Server().CountInLog("Found Player 4"), 0u);

  // The hostile node leaves: the newcomer takes number 2, the search ends and the game starts.
  players[3].client.Tcp.Close();
  again = {&s[1], &s[2], &s[4]};
  RunSearch(
      again, [&] { return s[1].finished && s[2].finished && s[4].finished; }, kGameDeadlineMs);
  for (size_t i : {1u, 2u, 4u}) ASSERT_TRUE(s[i].finished) << "player " << i + 1;
  EXPECT_EQ(s[4].numbers, (std::set<int>{2}));
  ASSERT_TRUE(Server().WaitForCount("ROTTNET: Playing 3 player ROTT", 2));
  Bytes start(20, 0);
  start[0] = 16;
  ASSERT_TRUE(players[1].client.Send(start, true));
  for (size_t i : {1u, 2u, 4u}) ExpectGamePacket(players[i], start);
  for (size_t i = 0; i < 5; ++i) players[i].script = std::make_unique<RottPlayerScript>(s[i].number);
  ASSERT_TRUE(Pump(players, [&] {
    for (size_t i : {1u, 2u, 4u})
      if (players[i].script->serverTicks.size() < 20) return false;
    return true;
  }));
  for (size_t i : {1u, 2u, 4u}) {
    const RottPlayerScript& script = *players[i].script;
    EXPECT_EQ(script.startPackets, 2);
    for (const auto& [t, pkt] : script.serverPackets) ExpectCommandsOf(pkt, t, 3);
  }
}

TEST_F(RottRelayE2E, ARegistrationTakingAPlayersNodeFreesItsNumberInTheSearch) {
  ASSERT_TRUE(StartServer());
  std::vector<Player> players(2);
  ASSERT_NO_FATAL_FAILURE(Join(players[0], 100, 2));
  ASSERT_TRUE(Server().WaitForText("ROTTIPX: Attempting to find all clients for 2 player NETROTT"));
  ASSERT_EQ(players[0].client.Announce(), 1);
  // A player whose native driver names the node that the second client's endpoint will register
  // as joins the room and takes number 2.
  const IpxNode node = LoopbackNode(players[1].client.Udp.LocalPort());
  RelayPlayer native;
  LoginParams params = Params("rott-1");
  params.userId = 300;
  params.gameServerType = 1;
  params.gameParam = 2;
  std::string error;
  ASSERT_TRUE(native.Join(Server().Ports().tcp, params, ClientKind::ckNativeDos, node, &error)) << error;
  IpxHeader h;
  h.dest.node = kRottServerNode;
  h.dest.socket = 0x882A;
  h.src.node = node;
  h.src.socket = 0x882A;
  Bytes body(4, 0);
  const Bytes announce = RottSetup(1, 0, 2);
  body.insert(body.end(), announce.begin(), announce.end());
  body.insert(body.end(), 4, 0);
  ASSERT_TRUE(native.Udp.SendTo(native.RelayPort(), BuildIpx(h, body.data(), body.size())));
  ASSERT_TRUE(Server().WaitForText("ROTTIPX: Found Player 2"));
  // The second client's registration takes the node: on the relay thread, the native player leaves
  // the room and its number is freed; the client takes it, and the search ends.
  ASSERT_NO_FATAL_FAILURE(Join(players[1], 101, 2));
  ASSERT_TRUE(Server().WaitForText("Node taken by a DOSBox client registering from it."));
  ASSERT_TRUE(Server().WaitForText("ROTTIPX: Player 2 left the network"));
  ASSERT_EQ(players[1].client.Announce(), 2);
  EXPECT_EQ(Server().CountInLog("ROTTIPX: Found Player 2"), 2u);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(players[static_cast<size_t>(i)].client.Confirm(i + 1));
  for (Player& p : players) EXPECT_TRUE(p.client.WaitSearchEnd());
  EXPECT_TRUE(Server().WaitForText("ROTTNET: Playing 2 player ROTT"));
}

TEST_F(RottRelayE2E, ARegistrationSentAgainDuringAGameKeepsItRunning) {
  ASSERT_TRUE(StartServer());
  std::vector<Player> players(2);
  ASSERT_NO_FATAL_FAILURE(StartGame(players));
  // Player 1 sends its registration again and again while the packet server sends to it: every
  // game-thread send reads the members' endpoints while the relay rewrites them.
  int sent = 0;
  // One registration for each server packet received, also when they come in bunches.
  ASSERT_TRUE(Pump(players, [&] {
    while (!players[0].script->serverTicks.empty() && sent < 40 &&
           players[0].script->serverTicks.size() > static_cast<size_t>(sent)) {
      EXPECT_TRUE(players[0].client.SendRegistration());
      ++sent;
    }
    return players[0].script->serverTicks.size() >= 60 && players[1].script->serverTicks.size() >= 60;
  }));
  EXPECT_EQ(sent, 40);
  for (const Player& p : players) {
    const RottPlayerScript& s = *p.script;
    for (size_t k = 0; k < s.serverTicks.size(); ++k)
      EXPECT_EQ(s.serverTicks[k], s.FirstTick() + static_cast<int32_t>(k));
    EXPECT_EQ(s.crcFailures, 0);
  }
  EXPECT_EQ(Server().CountInLog("Network found."), 1u);
}

TEST_F(RottRelayE2E, APlayerCountTheTablesCannotHoldRelaysLikeAPlainRoom) {
  ASSERT_TRUE(StartServer());
  RelayPlayer a, b;
  for (auto [p, id] : {std::pair{&a, 1}, std::pair{&b, 2}}) {
    LoginParams params = Params("big");
    params.userId = id;
    params.gameServerType = 1;
    params.gameParam = 12;
    std::string error;
    ASSERT_TRUE(p->Join(Server().Ports().tcp, params, ClientKind::ckDosBox, {}, &error)) << error;
  }
  EXPECT_TRUE(Server().WaitForText("No Rise of the Triad packet server for 12 players (1 to 11)"));
  const std::string marker = "still relayed";
  ASSERT_TRUE(a.SendIpx(b.Node(), reinterpret_cast<const uint8_t*>(marker.data()), marker.size()));
  Bytes got;
  ASSERT_EQ(b.Udp.Receive(got, 5000), ReadStatus::rsOk);
  EXPECT_EQ(std::string(got.begin() + kIpxHeaderSize, got.end()), marker);
  EXPECT_EQ(Server().CountInLog("ROTTIPX"), 0u);
}

}  // namespace
}  // namespace orvex::testing
