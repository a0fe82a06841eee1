// A game server made in this process against an HTTPS stand-in of the web service: the web steps of its
// start and stop when the service stalls, with short time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "host/ipxrelayserver.h"
#include "standin/StandInTest.h"
#include "support/LogLines.h"
#include "support/OrvexProcess.h"
#include "support/RelayFlow.h"

namespace orvex {
namespace {

using nlohmann::json;
using orvex::test::ServiceOk;

class ServerWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(web_.Start());
    web_.SetDefault(ServiceOk());
    web_.SetRoute("GET /api/session", ServiceOk({{"id", "sess"}}));
  }
  template <class TServer = TIPXRelayServer>
  std::unique_ptr<TServer> MakeServer(TClockMs clock = nullptr, int responseTimeoutMs = 2000) {
    TOrvexServerSettings s;
    s.serverIndex = 1;
    s.name = "Web";
    s.localAddress = "127.0.0.1";
    s.tcpPort = testing::PickFreePort();
    s.relayPort = testing::PickFreePort();
    s.maxConnections = 8;
    s.password = "pw";
    s.version = "4.1.4.0";
    TOrvexServerHostLink link;
    link.playerBaseKey = "Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z";
    link.webService.url = web_.Url();
    link.webService.caFile = web_.CaFile();
    link.webConnectTimeoutMs = 2000;
    link.webResponseTimeoutMs = responseTimeoutMs;
    link.accessToken = "tok";
    link.clock = std::move(clock);
    auto server = std::make_unique<TServer>(s, link);
    server->OnLog = [this](const std::string& line, int) { log_.Add(line); };
    key_ = link.playerBaseKey;
    return server;
  }
  int Count(const std::string& text) { return log_.Count(text); }
  bool WaitForCount(const std::string& text, int n) {
    for (int i = 0; i < 1000 && Count(text) < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Count(text) >= n;
  }
  testing::LoginParams Params(int userId) {
    testing::LoginParams p;
    p.baseKey = key_;
    p.password = "pw";
    p.userId = userId;
    return p;
  }
  std::string key_;
  orvex::test::THttpsStandIn web_;
  testing::LogLines log_;
};

TEST_F(ServerWebTest, StalledServiceIsBoundedByTheTimeOutAndTheServerRuns) {
  web_.SetRoute("POST /api/orvex/user/server", {{"stall", true}});
  auto server = MakeServer();
  EXPECT_TRUE(server->Start());
  EXPECT_EQ(Count("Server 1: Listener: Login successful."), 1);
  EXPECT_EQ(
      Count("Server 1: Listener: Registration failed! Reason=[Operation timed out after 2000 milliseconds"),
      1);
  EXPECT_EQ(Count("Updating online status to [ONLINE]..."), 0);
  EXPECT_FALSE(server->Registered());
  EXPECT_EQ(server->ID(), "");
  server->Stop();
  // It never went online, so it does not report itself offline either.
  EXPECT_EQ(Count("Updating online status to [OFFLINE]..."), 0);
  EXPECT_EQ(Count("Online status updated."), 0);
  // After the stop there is no web session left to delete the registration with.
  EXPECT_FALSE(server->OrvexDelete());
  EXPECT_EQ(Count("Failed to delete server from Orvex!  Reason=[The server is not running.]"), 1);
}

// The relay and client threads of a game server with a hanging web service: the watchdog drops a
// logged-in player (its count update waits on the web worker) while two players keep relaying.
using RelayWebWorkerTest = ServerWebTest;

TEST_F(RelayWebWorkerTest, WatchdogDropWhileAWebCallHangsKeepsTheRelayFlowing) {
  web_.SetRoute("PUT /api/orvex/user/server/updateConnectionCount", {{"stall", true}});
  std::atomic<std::int64_t> now{1'000'000};
  auto server = MakeServer([&now] { return now.load(); }, 60000);
  ASSERT_TRUE(server->Start());
  testing::RelayPlayer a, b;
  std::string error;
  ASSERT_TRUE(a.Join(server->TCPPort(), Params(1), testing::ClientKind::ckDosBox, {}, &error)) << error;
  ASSERT_TRUE(b.Join(server->TCPPort(), Params(2), testing::ClientKind::ckDosBox, {}, &error)) << error;
  testing::PlayerClient idle;  // logged in, never registers
  ASSERT_TRUE(idle.Connect(server->TCPPort()));
  ASSERT_TRUE(idle.Login(Params(3)));

  testing::RelayFlow flow(a, b);
  flow.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  now += 60'000;  // the idle player's registration deadline passes
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_EQ(Count("Watchdog ran 'em off!"), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  flow.Stop();
  EXPECT_LT(flow.LongestGapMs(), 1000) << "the relay stalled";
  EXPECT_GE(flow.Received(), flow.Sent() - 5);
  EXPECT_EQ(Count("Updating server connection count"), 1) << "the first update still hangs";

  // The stop cuts the hanging call short; OFFLINE follows.
  server->Stop();
  EXPECT_EQ(
      Count("Server 1: Listener: Failed to update connection count!  Reason=[The request was cancelled.]"),
      1);
  EXPECT_EQ(Count("Server 1: Listener: Updating online status to [OFFLINE]..."), 1);
  EXPECT_EQ(Count("Server 1: Listener: Online status updated."), 2);
}

// A relay whose web worker takes few rooms, and which remembers few rooms that the service counts
// players in.
class TSmallWebQueueRelay : public TIPXRelayServer {
 public:
  using TIPXRelayServer::TIPXRelayServer;
  void SetWebLimits(std::size_t waitingRooms, std::size_t countedRooms) {
    FWebWorker.SetKeyedLimit(waitingRooms);
    std::lock_guard lock(FWebRoomsCS);
    FWebCountedRoomsLimit = countedRooms;
  }
};

// A player that is not reported (user ID 0) is counted in its room while it is there: when it is the last
// to leave a room that the service counts players in, the room's counts go out, naming no one, so the
// room ends empty at the service. More such rooms than are remembered leave a room with players still
// remembered: while a stranger fills the web worker's queue with rooms, the last leaver of that room is
// never dropped.
TEST_F(RelayWebWorkerTest, UnreportedLastLeaverEmptiesItsRoomAndACountedRoomKeepsItsLastLeaver) {
  const std::string countPath = "PUT /api/orvex/user/server/updateConnectionCount";
  auto server = MakeServer<TSmallWebQueueRelay>();
  server->SetWebLimits(3, 4);
  ASSERT_TRUE(server->Start());
  const uint16_t tcp = server->TCPPort();
  auto join = [&](testing::RelayPlayer& player, int userId, const std::string& room) {
    testing::LoginParams p = Params(userId);
    p.networkId = room;
    std::string error;
    const bool ok = player.Join(tcp, p, testing::ClientKind::ckDosBox, {}, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  };
  auto leave = [&](testing::RelayPlayer& player) {
    const std::string line =
        "Disconnect from 127.0.0.1:" + std::to_string(player.Tcp.LocalPort()) + " RelayPort(";
    const int before = Count(line);
    player.Tcp.Close();
    return WaitForCount(line, before + 1);
  };
  // The updates of a room, in the order the service got them.
  auto updatesOf = [&](const std::string& room) {
    std::vector<json> out;
    for (const auto& q : web_.Requests())
      if (q.method + " " + q.path == countPath && q.Json().value("NetworkID", "") == room)
        out.push_back(q.Json());
    return out;
  };
  int updated = 0;
  // More such rooms than are remembered, each update answered before the next step.
  for (int i = 0; i < 6; ++i) {
    const std::string room = "left-" + std::to_string(i);
    testing::RelayPlayer reported, unreported;
    ASSERT_TRUE(join(reported, 100 + i, room));
    ASSERT_TRUE(WaitForCount("Connection count updated.", ++updated));
    ASSERT_TRUE(join(unreported, 0, room));  // no update
    ASSERT_TRUE(leave(reported));
    ASSERT_TRUE(WaitForCount("Connection count updated.", ++updated));
    EXPECT_EQ(updatesOf(room).back().value("networkConnectionCount", -1), 1) << room;
    ASSERT_TRUE(leave(unreported));
    ASSERT_TRUE(WaitForCount("Connection count updated.", ++updated));
    const auto updates = updatesOf(room);
    ASSERT_EQ(updates.size(), 3u) << room;
    EXPECT_EQ(updates.back(), (json{{"ID", ""},
                                    {"ConnectionCount", 0},
                                    {"IsDisconnect", false},
                                    {"networkConnectionCount", 0},
                                    {"NetworkID", room}}))
        << room;
  }
  testing::RelayPlayer home;
  ASSERT_TRUE(join(home, 7, "home"));
  ASSERT_TRUE(WaitForCount("Connection count updated.", ++updated));

  // The service holds every update from now on; a stranger's rooms fill the queue.
  const std::string release = web_.Dir() + "/release-counts";
  json held = ServiceOk();
  held["hold_file"] = release;
  web_.SetRoute(countPath, held);
  for (int i = 0; i < 8; ++i) {
    testing::RelayPlayer stranger;
    ASSERT_TRUE(join(stranger, 1000 + i, "flood-" + std::to_string(i)));
    ASSERT_TRUE(leave(stranger));
  }
  ASSERT_TRUE(WaitForCount("connection count updates were dropped.", 1)) << "the queue is full";
  ASSERT_TRUE(leave(home));
  std::ofstream(release) << "go\n";

  auto homeUpdates = [&] { return updatesOf("home"); };
  auto homeLeft = [&] {
    const auto updates = homeUpdates();
    return !updates.empty() && updates.back().value("IsDisconnect", false);
  };
  for (int i = 0; i < 3000 && !homeLeft(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(homeLeft()) << "the last leaver of the counted room was dropped";
  server->Stop();
  const auto updates = homeUpdates();
  ASSERT_FALSE(updates.empty());
  const json& last = updates.back();
  EXPECT_EQ(last.value("IsDisconnect", false), true);
  EXPECT_EQ(last.value("networkConnectionCount", -1), 0);
  EXPECT_EQ(last.value("ClientUserID", 0), 7);
}

}  // namespace
}  // namespace orvex
