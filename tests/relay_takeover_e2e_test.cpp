// The built orvexserver against someone who shares the players' IPv4 address and never logs in: it
// sends relay registrations naming every TCP port to take a player's relay endpoint over. The players
// keep their endpoints, nothing reaches the stranger, and its address is soon ignored.
#include <gtest/gtest.h>

#include <string>

#include "support/OrvexTest.h"

namespace orvex::testing {
namespace {

constexpr int kNoReplyMs = 300;  // how long a datagram that must not come is awaited

// A registration as a DOSBox driver sends it, naming the login from 127.0.0.1:tcpPort.
Bytes RegistrationFor(uint16_t tcpPort) {
  IpxHeader h;
  h.dest.network = 9999;
  h.dest.node = {127, 0, 0, 1, static_cast<uint8_t>(tcpPort & 0xFF), static_cast<uint8_t>(tcpPort >> 8)};
  h.dest.socket = 2;
  h.src.socket = 2;
  return BuildIpx(h, nullptr, 0);
}

// Every datagram waiting at `socket`.
int Drain(UdpEndpoint& socket) {
  int n = 0;
  Bytes got;
  while (socket.Receive(got, 0) == ReadStatus::rsOk) ++n;
  return n;
}

class RelayTakeoverE2E : public OrvexServerTest {
 protected:
  void Join(RelayPlayer& player, int userId) {
    LoginParams p = Params("room-1");
    p.userId = userId;
    p.name = "P" + std::to_string(userId);
    std::string error;
    ASSERT_TRUE(player.Join(Server().Ports().tcp, p, ClientKind::ckDosBox, {}, &error)) << error;
  }
  // A datagram from `from` to `to`'s node is the next one `to` receives.
  static void ExpectRelayed(RelayPlayer& from, RelayPlayer& to, const std::string& marker) {
    ASSERT_TRUE(from.SendIpx(to.Node(), reinterpret_cast<const uint8_t*>(marker.data()), marker.size()));
    Bytes got;
    ASSERT_EQ(to.Udp.Receive(got, 5000), ReadStatus::rsOk) << marker << " did not arrive";
    ASSERT_GE(got.size(), kIpxHeaderSize);
    ASSERT_EQ(std::string(got.begin() + kIpxHeaderSize, got.end()), marker);
  }
};

TEST_F(RelayTakeoverE2E, RegistrationSweepFromThePlayersAddressMovesNoEndpointAndIsThrottled) {
  ASSERT_TRUE(StartServer());
  RelayPlayer a, b;
  Join(a, 1);
  Join(b, 2);
  UdpEndpoint stranger;
  const uint16_t relay = Server().Ports().relay;

  // The right guesses first: the players' own logins.
  ASSERT_TRUE(stranger.SendTo(relay, RegistrationFor(a.Tcp.LocalPort())));
  ASSERT_TRUE(stranger.SendTo(relay, RegistrationFor(b.Tcp.LocalPort())));
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(a, b, "a-0"));
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(b, a, "b-0"));

  // Then every TCP port, in chunks the relay's socket queue holds, with the players talking in between.
  int answered = 0;
  constexpr unsigned kChunk = 512;
  for (unsigned first = 1; first <= 65535; first += kChunk) {
    for (unsigned port = first; port < first + kChunk && port <= 65535; ++port)
      ASSERT_TRUE(stranger.SendTo(relay, RegistrationFor(static_cast<uint16_t>(port))));
    const std::string n = std::to_string(first);
    ASSERT_NO_FATAL_FAILURE(ExpectRelayed(a, b, "a-" + n));
    ASSERT_NO_FATAL_FAILURE(ExpectRelayed(b, a, "b-" + n));
    answered += Drain(stranger);
  }
  Bytes got;
  EXPECT_EQ(stranger.Receive(got, kNoReplyMs), ReadStatus::rsTimeout);
  EXPECT_EQ(answered, 0) << "the stranger got replies or the players' datagrams";
  EXPECT_TRUE(Server().WaitForCount("Connection synchronized. TCP(", 2));
  EXPECT_EQ(Server().CountInLog("Connection synchronized. TCP("), 2u) << "an endpoint moved";

  // The address is ignored now, with one line: even a player that logs in from it gets no reply,
  // while the registered players go on.
  ASSERT_TRUE(Server().WaitForText(
      "IPXRelay: Too many refused registrations from 127.0.0.1: its registrations are ignored for 60 s."));
  RelayPlayer late;
  LoginParams p = Params("room-1");
  p.userId = 3;
  std::string error;
  EXPECT_FALSE(late.Join(Server().Ports().tcp, p, ClientKind::ckDosBox, {}, &error, kNoReplyMs));
  EXPECT_NE(error.find("no registration reply"), std::string::npos) << error;
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(a, b, "a-end"));
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(b, a, "b-end"));
  EXPECT_EQ(Server().CountInLog("Too many refused registrations from"), 1u);
}

}  // namespace
}  // namespace orvex::testing
