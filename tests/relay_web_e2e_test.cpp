// The built orvexserver relaying while its web service is slow or hangs: the web calls of a game server
// wait on its web worker, never on the relay or client thread, and only players whose credentials were
// accepted are reported to the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "standin/StandInTest.h"
#include "support/OrvexTest.h"
#include "support/RelayFlow.h"

namespace orvex::testing {
namespace {

using nlohmann::json;
using orvex::test::ServiceOk;
using orvex::test::THttpsStandIn;
using orvex::test::TRecordedRequest;

constexpr const char* kCountPath = "/api/orvex/user/server/updateConnectionCount";

// Resident memory of a process in KiB; -1 when it cannot be read.
long ResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

#if defined(__SANITIZE_THREAD__)
#define RELAY_WEB_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define RELAY_WEB_ASAN 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RELAY_WEB_TSAN 1
#endif
#if __has_feature(address_sanitizer)
#define RELAY_WEB_ASAN 1
#endif
#endif

// Player cycles of the memory test; fewer under the sanitizers, which make each one much slower.
#if defined(RELAY_WEB_TSAN) || defined(RELAY_WEB_ASAN)
constexpr int kPlayerCycles = 5000;
#else
constexpr int kPlayerCycles = 30000;
#endif

class RelayWebE2E : public OrvexServerTest {
 protected:
  void SetUp() override {
    OrvexServerTest::SetUp();
    ASSERT_TRUE(web_.Start());
    web_.SetDefault(ServiceOk());
    web_.SetRoute("GET /api/session", ServiceOk({{"id", "sess-1"}, {"RemoteAddress", "127.0.0.1"}}));
    web_.SetRoute("POST /api/orvex/user/server", ServiceOk({{"ID", "web-r"}}));
    web_.SetRoute("/checkForUpdates", {{"status", 200}, {"body_b64", "[Update]\r\nReturnCode=776\r\n"}});
    auto& c = Server().Config();
    c.Set("OrvexServer", "WebServiceURL", web_.Url() + "/");
    c.Set("OrvexServer", "UpdateHost", web_.HostPort());
    c.Set("OrvexServer", "CAFile", web_.CaFile());
    c.Set("Login", "AccessToken", "tok");
  }
  bool Start() { return StartServer() && Server().WaitForText("Online status updated."); }
  // After the stop: the last two web requests (update checks aside) are OFFLINE and the logout.
  void ExpectOfflineThenLogoutLast() {
  std::vector<TRecordedRequest> r;
  for (auto& q : web_.Requests())
    if (q.path.rfind("/checkForUpdates", 0) != 0) r.push_back(q);
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[r.size() - 2].path, "/api/orvex/user/server/setOnlineStatus");
  EXPECT_EQ(r[r.size() - 2].Json(), (json{{"ID", "web-r"}, {"Online", false}}));
  EXPECT_EQ(r.back().method + " " + r.back().path, "DELETE /api/session");
  }
  bool Join(RelayPlayer& player, int userId, const std::string& room) {
    LoginParams p = Params(room);
    p.userId = userId;
    p.name = "P" + std::to_string(userId);
    std::string error;
    const bool ok = player.Join(Server().Ports().tcp, p, ClientKind::ckDosBox, {}, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  // The service holds its answer to count update `held` (0: the first) until ReleaseCounts, and answers
  // the others at once.
  void HoldCountUpdate(int held = 0) {
    json replies = json::array();
    for (int i = 0; i < held; ++i) replies.push_back(ServiceOk());
    json hold = ServiceOk();
    hold["hold_file"] = ReleaseFile();
    replies.push_back(hold);
    replies.push_back(ServiceOk());
    web_.SetRoute("PUT " + std::string(kCountPath), replies);
  }
  void ReleaseCounts() { std::ofstream(ReleaseFile()) << "go\n"; }
  std::string ReleaseFile() const { return web_.Dir() + "/release-counts"; }
  // Closes the player's TCP connection and waits until the server has taken its leave in (counted, as an
  // earlier player may have had the same port).
  bool Leave(RelayPlayer& player) {
    const std::string line =
        "Disconnect from 127.0.0.1:" + std::to_string(player.Tcp.LocalPort()) + " RelayPort(";
    const size_t before = Server().CountInLog(line);
    player.Tcp.Close();
    return Server().WaitForCount(line, before + 1, 20000);
  }
  // The sum of the counts in the lines about dropped count updates.
  long DroppedInLog() {
    const std::string text = Server().LogText();
    const std::string tail = " connection count updates were dropped.";
    const std::string head = "The web service is slow: ";
    long sum = 0;
    for (size_t at = text.find(tail); at != std::string::npos; at = text.find(tail, at + 1)) {
      const size_t from = text.rfind(head, at);
      if (from != std::string::npos) sum += std::strtol(text.c_str() + from + head.size(), nullptr, 10);
    }
    return sum;
  }
  std::vector<TRecordedRequest> CountRequests() {
    std::vector<TRecordedRequest> out;
    for (auto& r : web_.Requests())
      if (r.path == kCountPath) out.push_back(r);
    return out;
  }
  // The count updates once the web worker has sent all it had: every one answered, and none more for a
  // second.
  std::vector<TRecordedRequest> SettledCountRequests() {
    size_t seen = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
          const size_t now = CountRequests().size();
          const bool settled = now == seen && Server().CountInLog("Connection count updated.") == now;
          seen = now;
          if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
          return settled;
        },
        60000))
        << "the count updates did not settle";
    return CountRequests();
  }
  THttpsStandIn web_;
};

TEST_F(RelayWebE2E, RelayKeepsFlowingWhileAWebCallHangsAndStopIsNotHeldByIt) {
  // The third connection count update never gets an answer.
  web_.SetRoute("PUT " + std::string(kCountPath), json::array({ServiceOk(), ServiceOk(), {{"stall", true}}}));
  ASSERT_TRUE(Start());
  RelayPlayer a, b;
  ASSERT_TRUE(Join(a, 11, "room-1"));
  // Each registration's update is sent before the next player registers: an update still waiting for the
  // room would be replaced by the next one.
  ASSERT_TRUE(Server().WaitForCount("Connection count updated.", 1));
  ASSERT_TRUE(Join(b, 12, "room-1"));
  ASSERT_TRUE(Server().WaitForCount("Connection count updated.", 2));

  RelayFlow flow(a, b);
  flow.Start();
  // Another player registers: its count update hangs.
  RelayPlayer c;
  ASSERT_TRUE(Join(c, 13, "room-2"));
  ASSERT_TRUE(WaitUntil([&] { return CountRequests().size() >= 3; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The same user logs in again in the same room: the registered connection is dropped, and the new one
  // registers; both updates queue behind the hanging one.
  RelayPlayer c2;
  ASSERT_TRUE(Join(c2, 13, "room-2"));
  EXPECT_TRUE(Server().WaitForText("Dropping existing client connection..."));
  EXPECT_TRUE(c.Tcp.WaitClosed());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  flow.Stop();

  EXPECT_LT(flow.LongestGapMs(), 1000) << "the relay stalled";
  EXPECT_GT(flow.Sent(), 50);
  EXPECT_GE(flow.Received(), flow.Sent() - 5);
  EXPECT_EQ(CountRequests().size(), 3u) << "later updates wait on the web worker";

  // ENTER: the hanging call is cut short; OFFLINE and the logout still go last.
  const auto t0 = std::chrono::steady_clock::now();
  CheckStop();
  const auto stopMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(stopMs, 60000) << "the stop waited for the hanging call";
  ExpectOfflineThenLogoutLast();
}

TEST_F(RelayWebE2E, OnlyAcceptedPlayersAreCountedAndARepeatedRegistrationIsNoUpdate) {
  ASSERT_TRUE(Start());
  // Players with a wrong password that idle and leave: no web call at all.
  for (int i = 0; i < 5; ++i) {
    PlayerClient p;
    ASSERT_TRUE(p.Connect(Server().Ports().tcp));
    LoginParams params = Params("room-1");
    params.userId = 100 + i;
    params.password = "wrong";
    Frame f;
    ASSERT_TRUE(p.SendHello());
    ASSERT_EQ(p.Read(f), ReadStatus::rsOk);
    p.SetClientId(f.clientId);
    ASSERT_TRUE(p.SendCredentials(params));
    ASSERT_EQ(p.Read(f), ReadStatus::rsOk);
    EXPECT_EQ(f.msgId, static_cast<uint16_t>(MsgId::miLoginRefused));
  }
  ASSERT_TRUE(Server().WaitForCount("Client authentication failed.", 5));
  ASSERT_TRUE(Server().WaitForCount("Disconnect from", 5));

  // An accepted player counts once, however often it registers the same endpoint.
  RelayPlayer good;
  ASSERT_TRUE(Join(good, 7, "room-1"));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(good.SendRegistration(ClientKind::ckDosBox, {}));
    Bytes reply;
    ASSERT_EQ(good.Udp.Receive(reply, 5000), ReadStatus::rsOk);
  }
  ASSERT_TRUE(Server().WaitForCount("Connection count updated.", 1));
  good.Tcp.Close();
  ASSERT_TRUE(Server().WaitForCount("Connection count updated.", 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto counts = CountRequests();
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].Json().value("ConnectionCount", -1), 1);
  EXPECT_EQ(counts[0].Json().value("IsDisconnect", true), false);
  EXPECT_EQ(counts[1].Json().value("ConnectionCount", -1), 0);
  EXPECT_EQ(counts[1].Json().value("ClientUserID", 0), 7);
  EXPECT_EQ(Server().CountInLog("Updating server connection count"), 2u);
}

// A native player loses its node to a DOSBox player registering from it, then leaves: the service hears
// of its leave once, when it left the room, and not again with its TCP disconnect.
TEST_F(RelayWebE2E, PlayerWhoseNodeWasTakenIsReportedGoneOnce) {
  ASSERT_TRUE(Start());
  RelayPlayer a, native, dosbox;
  ASSERT_TRUE(Join(a, 21, "room-1"));
  ASSERT_TRUE(Server().WaitForCount("Connection count updated.", 1));
  LoginParams pn = Params("room-1");
  pn.userId = 22;
  std::string error;
  ASSERT_TRUE(native.Join(Server().Ports().tcp, pn, ClientKind::ckNativeDos,
                          LoopbackNode(dosbox.Udp.LocalPort()), &error))
      << error;
  ASSERT_TRUE(Server().WaitForCount("Connection count updated.", 2));
  ASSERT_TRUE(Join(dosbox, 23, "room-1"));
  ASSERT_TRUE(Server().WaitForText("Node taken by a DOSBox client registering from it."));
  ASSERT_TRUE(Server().WaitForCount("Connection count updated.",
                                    4));  // the native player left, the DOSBox one joined
  // The native player leaves, then A: the room's updates go out in order, so once A's is there, any
  // second one of the native player's would be too.
  native.Tcp.Close();
  ASSERT_TRUE(Server().WaitForCount("RelayPort(", 1));
  a.Tcp.Close();
  const auto disconnectsOf = [&](int userId) {
    int n = 0;
    for (const auto& r : CountRequests())
      if (r.Json().value("IsDisconnect", false) && r.Json().value("ClientUserID", 0) == userId) ++n;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return disconnectsOf(21) == 1; }, 10000));
  EXPECT_EQ(disconnectsOf(22), 1);
  EXPECT_EQ(disconnectsOf(23), 0);
  EXPECT_EQ(CountRequests().size(), 5u);  // A, the native player, its leave, the DOSBox player, A's leave
}

// A count update of the room, as the service receives it.
json RoomUpdate(int count, bool disconnect, int roomCount, int userId, const std::string& room = "room-1") {
  json j = {{"ID", "web-r"},
            {"ConnectionCount", count},
            {"IsDisconnect", disconnect},
            {"networkConnectionCount", roomCount},
            {"NetworkID", room}};
  if (disconnect) j["ClientUserID"] = userId;
  return j;
}

// User 30's first login never registers; its second login, from the same address, replaces it and plays
// in r1. User 31 plays in r1 too. The service never hears a disconnect naming a user that still plays in
// the room: the leave of the login that was never in the room carries the counts and names no one; each
// user's login in the room is named when it leaves. (Two logins of one user in one room no longer exist
// side by side: the newer replaces the older, registered or not.)
TEST_F(RelayWebE2E, ServiceNeverHearsThatAUserLeftARoomItStillPlaysIn) {
  ASSERT_TRUE(Start());
  std::string error;
  PlayerClient first;
  LoginParams p30 = Params("r1");
  p30.userId = 30;
  ASSERT_TRUE(first.Connect(Server().Ports().tcp));
  ASSERT_TRUE(first.Login(p30, &error)) << error;
  // The second login replaces the first; its registration waits until the first's leave was sent, which
  // a later update of the room would otherwise take the place of while it waits.
  RelayPlayer playing;
  LoginParams again = Params("r1");
  again.userId = 30;
  again.name = "P30";
  ASSERT_TRUE(playing.Login(Server().Ports().tcp, again, &error)) << error;
  EXPECT_TRUE(first.WaitClosed()) << "the first login was replaced";
  ASSERT_TRUE(Server().WaitForCount("Connection count updated.", 1));
  ASSERT_TRUE(playing.Register(ClientKind::ckDosBox, {}, &error)) << error;
  ASSERT_TRUE(Server().WaitForCount("Connection count updated.", 2));

  RelayPlayer other;
  ASSERT_TRUE(Join(other, 31, "r1"));
  ASSERT_TRUE(Server().WaitForCount("Connection count updated.", 3));
  ASSERT_TRUE(Leave(other));
  ASSERT_TRUE(Server().WaitForCount("Connection count updated.", 4));
  ASSERT_TRUE(Leave(playing));

  const auto counts = SettledCountRequests();
  ASSERT_EQ(counts.size(), 5u);
  EXPECT_FALSE(counts[0].Json().value("IsDisconnect", true)) << "the first login of 30 left: counts only";
  EXPECT_FALSE(counts[1].Json().value("IsDisconnect", true)) << "30 registered";
  EXPECT_EQ(counts[1].Json(), RoomUpdate(1, false, 1, 0, "r1"));
  EXPECT_EQ(counts[2].Json(), RoomUpdate(2, false, 2, 0, "r1")) << "31 registered";
  EXPECT_EQ(counts[3].Json(), RoomUpdate(1, true, 1, 31, "r1")) << "the login of 31 in r1 left";
  EXPECT_EQ(counts[4].Json(), RoomUpdate(0, true, 0, 30, "r1")) << "the login of 30 that played left";
}

// The service holds the first count update (A registered) while B registers, A leaves, B leaves and C
// joins the same room: each disconnect reaches the service, in order, naming its player, and every update
// sent once the service answers counts the room as it is then (C alone). B's registration carried only
// counts, which A's disconnect supersedes: it takes that update's place.
TEST_F(RelayWebE2E, DisconnectsQueuedBehindASlowServiceAreNeverCoalescedAway) {
  HoldCountUpdate();
  ASSERT_TRUE(Start());
  RelayPlayer a, b, c;
  ASSERT_TRUE(Join(a, 101, "room-1"));
  ASSERT_TRUE(WaitUntil([&] { return CountRequests().size() >= 1; }, 10000));
  ASSERT_TRUE(Join(b, 102, "room-1"));
  // Each leave is taken in before the next step, so the counts of each update are known.
  ASSERT_TRUE(Leave(a));
  ASSERT_TRUE(Leave(b));
  ASSERT_TRUE(Join(c, 103, "room-1"));
  EXPECT_EQ(CountRequests().size(), 1u) << "the service holds the first update";
  ReleaseCounts();

  const json expected[] = {
      RoomUpdate(1, false, 1, 101),                              // A registered
      RoomUpdate(1, true, 1, 101), RoomUpdate(1, true, 1, 102),  // A left, then B; C is in the room
      RoomUpdate(1, false, 1, 103),                              // C joined
  };
  ASSERT_TRUE(Server().WaitForCount("Connection count updated.", std::size(expected), 30000));
  CheckStop();
  const auto counts = CountRequests();
  ASSERT_EQ(counts.size(), std::size(expected));
  for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i].Json(), expected[i]) << "update " << i;
  EXPECT_EQ(Server().CountInLog("connection count updates were dropped."), 0u);
  ExpectOfflineThenLogoutLast();
}

// The service holds the first count update while 24 players register in one room and then all leave:
// more disconnects than a room keeps waiting. Once it answers, the kept disconnects go out in order, each
// counting the room as it is when sent (empty), and the room's last update names the last leaver. The
// disconnects that newer ones replaced are logged as dropped.
TEST_F(RelayWebE2E, RoomEmptiedBehindAHeldServiceEndsWithItsLastLeaver) {
  HoldCountUpdate();
  ASSERT_TRUE(Start());
  constexpr int kPlayers = 24, kKept = 16;
  std::vector<std::unique_ptr<RelayPlayer>> players;
  for (int i = 0; i < kPlayers; ++i) {
    players.push_back(std::make_unique<RelayPlayer>());
    ASSERT_TRUE(Join(*players.back(), 201 + i, "room-1"));
    if (i == 0) {
      ASSERT_TRUE(WaitUntil([&] { return CountRequests().size() >= 1; }, 10000));
    }
  }
  for (auto& p : players) ASSERT_TRUE(Leave(*p));
  EXPECT_EQ(CountRequests().size(), 1u) << "the service holds the first update";
  ReleaseCounts();

  // The first leaver's update took the place of the waiting registration update.
  std::vector<json> expected = {RoomUpdate(1, false, 1, 201)};
  for (int i = 0; i < kKept; ++i) expected.push_back(RoomUpdate(0, true, 0, 201 + i));
  expected.push_back(RoomUpdate(0, true, 0, 200 + kPlayers));
  ASSERT_TRUE(Server().WaitForCount("Connection count updated.", expected.size(), 30000));
  CheckStop();
  const auto counts = CountRequests();
  ASSERT_EQ(counts.size(), expected.size());
  for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i].Json(), expected[i]) << "update " << i;
  EXPECT_EQ(DroppedInLog(), kPlayers - kKept - 1);
  ExpectOfflineThenLogoutLast();
}

// Login and leave churn in 20 rooms behind a held service, each room seeing more leaves than it keeps:
// once the service answers, every room's last update names its last leaver with the room empty, and the
// service gets at most the kept disconnects and one newest update per room.
TEST_F(RelayWebE2E, ChurnInManyRoomsBehindAHeldServiceEndsEveryRoomWithItsLastLeaver) {
  HoldCountUpdate();
  ASSERT_TRUE(Start());
  constexpr int kRooms = 20, kRounds = 18, kKept = 16;
  auto room = [](int r) { return "churn-" + std::to_string(r); };
  auto user = [](int round, int r) { return 1000 * (round + 1) + r; };
  // In each round one player per room joins (the rooms side by side, so that a slow machine still ends
  // the churn well inside the web client's limit for a held answer); then all of them leave, and the
  // next round waits until the server has taken every leave in, so each room's leaves come in the
  // order of the rounds.
  const std::string leaveLine = "Disconnect from 127.0.0.1:";
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<RelayPlayer>> players;
    for (int r = 0; r < kRooms; ++r) players.push_back(std::make_unique<RelayPlayer>());
    int first = 0;
    if (round == 0) {  // the first registration is the update the service holds
      ASSERT_TRUE(Join(*players[0], user(0, 0), room(0)));
      ASSERT_TRUE(WaitUntil([&] { return CountRequests().size() >= 1; }, 10000));
      first = 1;
    }
    std::atomic<int> joined{0};
    std::vector<std::thread> joins;
    for (int r = first; r < kRooms; ++r)
      joins.emplace_back([&, r] {
        if (Join(*players[r], user(round, r), room(r))) joined.fetch_add(1);
      });
    for (auto& t : joins) t.join();
    ASSERT_EQ(joined.load(), kRooms - first) << "round " << round;
    const size_t before = Server().CountInLog(leaveLine);
    for (auto& p : players) p->Tcp.Close();
    ASSERT_TRUE(Server().WaitForCount(leaveLine, before + kRooms, 20000)) << "round " << round;
  }
  EXPECT_EQ(CountRequests().size(), 1u) << "the service holds the first update";
  ReleaseCounts();

  // A room's last update waits behind all others of its room, so once every room's last leaver arrived,
  // nothing of that room follows.
  auto lastOf = [&](const std::vector<TRecordedRequest>& counts, int r) {
    json last;
    for (const auto& q : counts)
      if (q.Json().value("NetworkID", "") == room(r)) last = q.Json();
    return last;
  };
  auto allArrived = [&] {
    const auto counts = CountRequests();
    for (int r = 0; r < kRooms; ++r)
      if (lastOf(counts, r).value("ClientUserID", 0) != user(kRounds - 1, r)) return false;
    return true;
  };
  EXPECT_TRUE(WaitUntil(allArrived, 60000));
  CheckStop();
  const auto counts = CountRequests();
  for (int r = 0; r < kRooms; ++r) {
    const json last = lastOf(counts, r);
    EXPECT_EQ(last.value("IsDisconnect", false), true) << room(r);
    EXPECT_EQ(last.value("networkConnectionCount", -1), 0) << room(r);
    EXPECT_EQ(last.value("ClientUserID", 0), user(kRounds - 1, r)) << room(r);
  }
  EXPECT_LE(counts.size(), 1u + kRooms * (kKept + 1u));
  EXPECT_GT(DroppedInLog(), 0);
  ExpectOfflineThenLogoutLast();
}

// A stranger who logs in and leaves at will fills the web worker's queue with more rooms than may wait
// while the service holds an update. A room that the service counts players in is not left so: when its
// last player leaves then, that update still goes out once the service answers.
TEST_F(RelayWebE2E, StrangerFillingTheQueueWithRoomsCannotHideTheLastLeaverOfACountedRoom) {
  HoldCountUpdate(1);  // the honest player's registration is answered, the next update held
  ASSERT_TRUE(Start());
  RelayPlayer honest;
  ASSERT_TRUE(Join(honest, 7, "home"));
  ASSERT_TRUE(Server().WaitForCount("Connection count updated.", 1));
  // The stranger: login, registration and leave, in more rooms than may wait.
  constexpr int kThreads = 8, kRooms = 700;
  const uint16_t tcp = Server().Ports().tcp;
  const LoginParams base = Params();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; i < kRooms; i += kThreads) {
        RelayPlayer player;
        LoginParams p = base;
        p.userId = 1000 + i;
        p.networkId = "flood-" + std::to_string(i);
        if (!player.Join(tcp, p) && failures.fetch_add(1) < 5) ADD_FAILURE() << "room " << i;
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_TRUE(Server().WaitForText("connection count updates were dropped.")) << "the queue is full";
  ASSERT_TRUE(Leave(honest));
  ReleaseCounts();

  auto homeLeft = [&] {
    for (const auto& q : CountRequests())
      if (q.Json().value("NetworkID", "") == "home" && q.Json().value("IsDisconnect", false)) return true;
    return false;
  };
  EXPECT_TRUE(WaitUntil(homeLeft, 120000));
  CheckStop();
  std::vector<json> home;
  for (const auto& q : CountRequests())
    if (q.Json().value("NetworkID", "") == "home") home.push_back(q.Json());
  ASSERT_EQ(home.size(), 2u);
  EXPECT_EQ(home[0], RoomUpdate(1, false, 1, 7, "home"));
  EXPECT_EQ(home[1].value("IsDisconnect", false), true);
  EXPECT_EQ(home[1].value("networkConnectionCount", -1), 0);
  EXPECT_EQ(home[1].value("ClientUserID", 0), 7);
  ExpectOfflineThenLogoutLast();
}

// The service holds the first count update while players join and leave behind it: once it answers,
// the last update counts the players online, the last update of each room its members, and every leave
// reached the service naming its player. An update that took the turn of an older one counts the players
// of the time it is sent, not of the time it was queued.
TEST_F(RelayWebE2E, LastCountUpdatesCarryTheCountsOfTheirTime) {
  struct TStep {
    bool join;
    int player;  // 1 to 3
    const char* room;
  };
  struct TCase {
    const char* name;
    std::vector<TStep> steps;  // the first joins, and its update is held
  };
  const TCase cases[] = {
      {"a leave takes the turn of its own join, queued before another room's join",
       {{true, 1, "held"}, {true, 2, "a"}, {true, 3, "b"}, {false, 2, ""}}},
      {"a leave takes the turn of a join in its room",
       {{true, 1, "held"}, {true, 2, "a"}, {true, 3, "a"}, {false, 2, ""}}},
      {"the held player leaves", {{true, 1, "held"}, {true, 2, "held"}, {true, 3, "a"}, {false, 1, ""}}},
  };
  ASSERT_TRUE(Start());
  for (size_t n = 0; n < std::size(cases); ++n) {
    const TCase& tc = cases[n];
    SCOPED_TRACE(tc.name);
    // Each case has rooms and players of its own, and the service holds its first update.
    auto room = [n](const char* name) { return std::string(name) + "-" + std::to_string(n); };
    auto user = [n](int player) { return static_cast<int>(100 * (n + 1)) + player; };
    const size_t before = CountRequests().size();
    std::remove(ReleaseFile().c_str());
    HoldCountUpdate(static_cast<int>(before));
    std::map<int, std::unique_ptr<RelayPlayer>> online;  // by user ID
    std::map<int, std::string> roomOf;                   // every player of the case, by user ID
    for (const TStep& step : tc.steps) {
      const int userId = user(step.player);
      if (step.join) {
        online[userId] = std::make_unique<RelayPlayer>();
        ASSERT_TRUE(Join(*online[userId], userId, room(step.room)));
        roomOf[userId] = room(step.room);
        if (&step == &tc.steps.front()) {
          ASSERT_TRUE(WaitUntil([&] { return CountRequests().size() > before; }, 10000));
        }
      } else {
        ASSERT_TRUE(Leave(*online[userId]));
        online.erase(userId);
      }
    }
    EXPECT_EQ(CountRequests().size(), before + 1) << "the service holds the first update";
    ReleaseCounts();
    auto all = SettledCountRequests();
    const std::vector<TRecordedRequest> counts(all.begin() + static_cast<long>(before), all.end());
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back().Json().value("ConnectionCount", -1), static_cast<int>(online.size()));
    for (const auto& played : roomOf) {
      const int userId = played.first;
      const std::string& its = played.second;
      int members = 0;
      for (const auto& entry : online) members += roomOf.at(entry.first) == its ? 1 : 0;
      json last;
      for (const auto& q : counts)
        if (q.Json().value("NetworkID", "") == its) last = q.Json();
      EXPECT_EQ(last.value("networkConnectionCount", -1), members) << its;
      const bool reported = std::any_of(counts.begin(), counts.end(), [&](const TRecordedRequest& q) {
        return q.Json().value("IsDisconnect", false) && q.Json().value("ClientUserID", 0) == userId &&
               q.Json().value("NetworkID", "") == its;
      });
      EXPECT_EQ(reported, online.count(userId) == 0) << "the leave of user " << userId;
    }
    // The rest leave, each leave answered at once.
    for (auto& entry : online) ASSERT_TRUE(Leave(*entry.second));
    SettledCountRequests();
  }
  EXPECT_EQ(Server().CountInLog("connection count updates were dropped."), 0u);
}

// A registered player sends its credentials again on its connection, with a wrong game password or with
// another room's ID: the server ends that connection, and the service hears it leave the room it logged in
// to, which ends at 0. The other room is never reported.
TEST_F(RelayWebE2E, CredentialsSentAgainEndTheConnectionAndTheRoomHearsTheLeave) {
  ASSERT_TRUE(Start());
  struct TCase {
    const char* name;
    const char* password;  // nullptr: the right one
    bool otherRoom;
  };
  const TCase cases[] = {
      {"wrong game password", "wrong", false},
      {"another room", nullptr, true},
      {"another room, wrong game password", "wrong", true},
  };
  int userId = 300;
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ++userId;
    const std::string home = "home-" + std::to_string(userId);
    const std::string other = "other-" + std::to_string(userId);
    RelayPlayer player;
    ASSERT_TRUE(Join(player, userId, home));
    auto updatesOf = [&](const std::string& room) {
      std::vector<json> out;
      for (const auto& q : CountRequests())
        if (q.Json().value("NetworkID", "") == room) out.push_back(q.Json());
      return out;
    };
    ASSERT_TRUE(WaitUntil([&] { return updatesOf(home).size() == 1; }, 10000));
    LoginParams again = Params(tc.otherRoom ? other : home);
    again.userId = userId;
    again.name = "P" + std::to_string(userId);
    if (tc.password != nullptr) again.password = tc.password;
    ASSERT_TRUE(player.Tcp.SendCredentials(again));
    EXPECT_TRUE(player.Tcp.WaitClosed()) << "the connection was kept";
    player.Tcp.Close();
    EXPECT_TRUE(WaitUntil([&] { return updatesOf(home).size() >= 2; }, 10000))
        << "the room never heard the leave";
    SettledCountRequests();
    const auto updates = updatesOf(home);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1], RoomUpdate(0, true, 0, userId, home));
    EXPECT_TRUE(updatesOf(other).empty());
  }
  EXPECT_EQ(Server().CountInLog("Client authentication failed."), 0u);
}

TEST_F(RelayWebE2E, PlayerCyclesAgainstATricklingServiceKeepMemoryBounded) {
  // Every count update gets a reply that trickles one byte every 5 s: the first one holds the web
  // worker, and everything after it waits.
  web_.SetRoute("PUT " + std::string(kCountPath), {{"status", 200}, {"trickle_ms", 5000}});
#if defined(RELAY_WEB_ASAN)
  // The address sanitizer holds freed blocks back (256 MB by default): with little held back, resident
  // memory shows what the server keeps.
  const char* asanOptions = std::getenv("ASAN_OPTIONS");
  Server().SetEnv("ASAN_OPTIONS", std::string(asanOptions ? asanOptions : "") + ":quarantine_size_mb=1");
#endif
  ASSERT_TRUE(Start());
  const int pid = Server().Pid();
  const uint16_t tcp = Server().Ports().tcp;
  const LoginParams base = Params();
  constexpr int kThreads = 8;
  constexpr int kNetworks = 2000;  // more than may wait at once
  std::atomic<int> failures{0};
  // Each player logs in, registers on the relay and leaves; the networks rotate.
  auto cycles = [&](int from, int to) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = from + t; i < to; i += kThreads) {
          RelayPlayer player;
          LoginParams p = base;
          p.userId = i + 1;
          p.networkId = "net-" + std::to_string(i % kNetworks);
          if (!player.Join(tcp, p) && failures.fetch_add(1) < 5) ADD_FAILURE() << "cycle " << i;
        }
      });
    for (auto& th : threads) th.join();
  };
  // The first cycles fill the queue's networks to their limit and warm the allocator up; later cycles add
  // at most the waiting disconnects that each of those networks may hold, and a registration after each.
  constexpr int kWarmUp = kNetworks;
  cycles(0, kWarmUp);
  const long before = ResidentKiB(pid);
  cycles(kWarmUp, kPlayerCycles);
  const long after = ResidentKiB(pid);
  ASSERT_EQ(failures.load(), 0);
  ASSERT_GT(before, 0);
  std::cout << "resident memory: " << before << " KiB after " << kWarmUp << " cycles, " << after
            << " KiB after " << kPlayerCycles << "\n";
  EXPECT_LT(after - before, 4 * 1024) << "memory grew with the cycles";
  EXPECT_TRUE(Server().WaitForText("connection count updates were dropped."));
  EXPECT_EQ(CountRequests().size(), 1u) << "the worker still waits on the first update";

  // OFFLINE and the logout are never dropped: they go last.
  CheckStop();
  ExpectOfflineThenLogoutLast();
}

}  // namespace
}  // namespace orvex::testing
