// A game server made in this process against an HTTPS stand-in of the web service: the web steps of its
// start and stop when the service stalls, with short time-outs.
#include <gtest/gtest.h>

#include <string>

#include "host/ipxrelayserver.h"
#include "standin/StandInTest.h"
#include "support/LogLines.h"
#include "support/OrvexProcess.h"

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
  std::unique_ptr<TIPXRelayServer> MakeServer() {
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
    link.webResponseTimeoutMs = 2000;
    link.accessToken = "tok";
    auto server = std::make_unique<TIPXRelayServer>(s, link);
    server->OnLog = [this](const std::string& line, int) { log_.Add(line); };
    return server;
  }
  int Count(const std::string& text) { return log_.Count(text); }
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

}  // namespace
}  // namespace orvex
