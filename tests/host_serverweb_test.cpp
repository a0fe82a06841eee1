// A game server made in this process against an HTTPS stand-in of the web service: the web steps of its
// start and stop when the service stalls, with short time-outs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
  std::unique_ptr<TIPXRelayServer> MakeServer(TClockMs clock = nullptr, int responseTimeoutMs = 2000) {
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
    auto server = std::make_unique<TIPXRelayServer>(s, link);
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

}  // namespace
}  // namespace orvex
