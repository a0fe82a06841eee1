// The ping port of the real orvexserver process. Golden byte strings were worked out by hand from the
// framed-message layout; they must not be regenerated from our own encoder.
#include <gtest/gtest.h>

#include "support/OrvexTest.h"
#include "support/PingFrames.h"
#include "support/PlayerClient.h"
#include "support/WireBytes.h"

namespace orvex::testing {
namespace {

using PingServerProcess = OrvexServerTest;

TEST_F(PingServerProcess, AnswersPingsAndDropsMalformedDatagrams) {
  ASSERT_TRUE(StartServer());
  const uint16_t port = Server().Ports().ping;
  EXPECT_TRUE(Server().WaitForCount("Ping server started on UDP port: " + std::to_string(port), 1));

  UdpEndpoint client;
  ASSERT_TRUE(client.SendTo(port, kRequestAbc));
  Bytes reply;
  ASSERT_EQ(client.Receive(reply, 5000), ReadStatus::rsOk);
  EXPECT_EQ(reply, kReplyAbc);

  Bytes code256 = kRequestAbc;
  code256[0] = 0x00;
  code256[1] = 0x01;
  Bytes damaged = kRequestAbc;
  damaged[12] = 0x41;
  for (const Bytes& bad : {FromHex("FF 00 14 00"), code256, damaged}) {
    ASSERT_TRUE(client.SendTo(port, bad));
    auto frame = PingOnce(client, port, "still there", 5000);
    ASSERT_TRUE(frame);  // the next reply belongs to the valid request: the bad one got none
    EXPECT_EQ(ToText(frame->payload), std::string("still there") + '\0');
  }
  EXPECT_EQ(Server().CountInLog("PING:"), 0u);

  CheckStop();
  EXPECT_EQ(Server().CountInLog("Ping server stopped."), 1u);
  UdpEndpoint late;
  EXPECT_FALSE(PingOnce(late, port, "gone", 300));
}

TEST_F(PingServerProcess, TakenPingPortIsLoggedAndTheHostStillLoads) {
  UdpEndpoint squatter(Server().Ports().ping);
  ASSERT_TRUE(squatter.IsOpen());
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(
      Server().WaitForCount("PING: Unable to bind UDP port " + std::to_string(Server().Ports().ping), 1));
  EXPECT_EQ(Server().CountInLog("Ping server started on UDP port"), 0u);  // only the failure is told
}

}  // namespace
}  // namespace orvex::testing
