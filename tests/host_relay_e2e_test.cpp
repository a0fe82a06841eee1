// Players against the built orvexserver in console mode on loopback: login over
// TCP, registration and forwarding over UDP, and the checks that guard both.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/ipxrelayserver.h"
#include "host/orvexconsts.h"
#include "support/OrvexTest.h"
#include "support/TempDir.h"
#include "support/WireBytes.h"

namespace orvex::testing {
namespace {

constexpr int kQuietMs = 300;  // how long a datagram that must not come is awaited

// Sends `marker` from `from` to `to`'s node, then expects it to be the first
// datagram `to` receives: whatever should have been dropped before it was.
void ExpectNextIs(RelayPlayer& from, RelayPlayer& to, const std::string& marker) {
  ASSERT_TRUE(from.SendIpx(to.Node(), reinterpret_cast<const uint8_t*>(marker.data()), marker.size()));
  Bytes got;
  ASSERT_EQ(to.Udp.Receive(got, 5000), ReadStatus::rsOk);
  ASSERT_GE(got.size(), kIpxHeaderSize);
  EXPECT_EQ(std::string(got.begin() + kIpxHeaderSize, got.end()), marker);
}

// The log file is written by the logger's own thread: wait until `n` lines hold
// the text, then expect exactly `n`.
void ExpectCount(OrvexProcess& server, const std::string& text, size_t n) {
  WaitUntil([&] { return server.CountInLog(text) >= n; }, 5000);
  EXPECT_EQ(server.CountInLog(text), n) << text;
}

class RelayE2E : public OrvexServerTest {
 protected:
  uint16_t Tcp() { return Server().Ports().tcp; }
  uint16_t RelayPortNo() { return Server().Ports().relay; }
  void Join(RelayPlayer& p, const LoginParams& params, ClientKind kind = ClientKind::ckDosBox,
            IpxNode node = {}) {
    std::string error;
    ASSERT_TRUE(p.Join(Tcp(), params, kind, node, &error)) << error;
  }
  LoginParams User(int userId, const std::string& room = "room-1") {
    LoginParams p = Params(room);
    p.userId = userId;
    p.name = std::string("P").append(std::to_string(userId));
    return p;
  }
};

TEST_F(RelayE2E, HelloAndCredentialsAreAnsweredWithTheExactPayload) {
  ASSERT_TRUE(StartServer());
  PlayerClient c;
  ASSERT_TRUE(c.Connect(Tcp()));
  ASSERT_TRUE(c.SendHello());
  Frame f;
  ASSERT_EQ(c.Read(f), ReadStatus::rsOk);
  EXPECT_EQ(f.msgId, 100);
  EXPECT_GT(f.clientId, 0);
  EXPECT_TRUE(f.payload.empty());
  c.SetClientId(f.clientId);

  ASSERT_TRUE(c.SendCredentials(Params()));
  ASSERT_EQ(c.Read(f), ReadStatus::rsOk);
  ASSERT_EQ(f.msgId, 200);
  EXPECT_EQ(f.clientId, c.ClientId());
  // relay port (LE), the address seen on TCP (first octet first), the TCP port
  // (low byte first), Base64 of the welcome text with its line ends, NUL.
  Bytes want;
  PutLe16(want, RelayPortNo());
  for (uint8_t b : {127, 0, 0, 1}) want.push_back(b);
  PutLe16(want, c.LocalPort());
  PutCString(want, Base64Lines("Welcome to the test server"));
  EXPECT_EQ(ToHexLower(f.payload), ToHexLower(want));

  // The ping keeps the player alive and is answered with a bare header.
  ASSERT_TRUE(c.SendPing());
  ASSERT_EQ(c.Read(f), ReadStatus::rsOk);
  EXPECT_EQ(f.msgId, 65535);
  EXPECT_EQ(f.clientId, c.ClientId());
  EXPECT_TRUE(f.payload.empty());
}

TEST_F(RelayE2E, RefusedCredentialsGet201AndThePlayerStays) {
  Server().Config().Set("Server1", "HidePings", "0");
  ASSERT_TRUE(StartServer());
  struct Case {
    const char* what;
    std::string user, password;
  };
  const Case cases[] = {{"wrong password", "hopper", "nope"}, {"wrong user", "Hopper", kTestServerPassword}};
  for (const Case& k : cases) {
    PlayerClient c;
    ASSERT_TRUE(c.Connect(Tcp()));
    ASSERT_TRUE(c.SendHello());
    Frame f;
    ASSERT_EQ(c.Read(f), ReadStatus::rsOk);
    c.SetClientId(f.clientId);
    LoginParams p = Params();
    p.user = k.user;
    p.password = k.password;
    ASSERT_TRUE(c.SendCredentials(p));
    ASSERT_EQ(c.Read(f), ReadStatus::rsOk) << k.what;
    EXPECT_EQ(f.msgId, 201) << k.what;
    EXPECT_TRUE(f.payload.empty());
    ASSERT_TRUE(c.SendPing());
    ASSERT_EQ(c.Read(f), ReadStatus::rsOk) << k.what;
    EXPECT_EQ(f.msgId, 65535) << k.what;
  }
  EXPECT_TRUE(Server().WaitForText("Sending PING response back to 127.0.0.1:"));
  ExpectCount(Server(), "Client authentication failed.", 2);
}

TEST_F(RelayE2E, HelloBeyondTheLimitGets300) {
  Server().Config().Set("Server1", "MaxConnections", "2");
  ASSERT_TRUE(StartServer());
  PlayerClient a, b, c;
  ASSERT_TRUE(a.Connect(Tcp()) && a.Login(Params()));
  LoginParams second = Params();
  second.userId = 2;
  ASSERT_TRUE(b.Connect(Tcp()) && b.Login(second));
  ASSERT_TRUE(c.Connect(Tcp()));
  ASSERT_TRUE(c.SendHello());
  Frame f;
  ASSERT_EQ(c.Read(f), ReadStatus::rsOk);
  EXPECT_EQ(f.msgId, 300);
  EXPECT_GT(f.clientId, 0);
  EXPECT_TRUE(Server().WaitForText("Server full"));
}

TEST_F(RelayE2E, RegistrationReplyForEachClientKind) {
  ASSERT_TRUE(StartServer());
  const uint16_t rp = RelayPortNo();
  struct Case {
    ClientKind kind;
    IpxNode nativeNode;
    const char* line;
  };
  const Case cases[] = {
      {ClientKind::ckDosBox, {}, "DOSBox Client"},
      {ClientKind::ckNativeDos, {0x00, 0x00, 0x00, 0x00, 0x12, 0x34}, "Native DOS Client"},
      {ClientKind::ckNativeWin9x, {0x02, 0x00, 0x5E, 0x00, 0x00, 0x07}, "Native Win9x/ME Client"},
  };
  int userId = 10;
  for (const Case& k : cases) {
    RelayPlayer p;
    Join(p, User(++userId), k.kind, k.nativeNode);
    const IpxNode node = k.kind == ClientKind::ckDosBox ? LoopbackNode(p.Udp.LocalPort()) : k.nativeNode;
    // Worked out by hand from the header layout; not produced by the server's encoder.
    Bytes want = FromHex("ffff 001e 00 00 00000000");
    want.insert(want.end(), node.begin(), node.end());
    for (uint8_t b : {0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 127, 0, 0, 1}) want.push_back(b);
    want.push_back(static_cast<uint8_t>(rp >> 8));
    want.push_back(static_cast<uint8_t>(rp));
    want.push_back(0x00);
    want.push_back(0x02);
    EXPECT_EQ(ToHexLower(p.RegistrationReply()), ToHexLower(want)) << k.line;
    EXPECT_TRUE(Server().WaitForText(std::string("User=[P") + std::to_string(userId) + "], " + k.line));
  }
  EXPECT_TRUE(Server().WaitForText("Connection synchronized. TCP("));
}

TEST_F(RelayE2E, DirectedAndBroadcastForwardingAndDrops) {
  ASSERT_TRUE(StartServer());
  RelayPlayer a, b, c;
  Join(a, User(1));
  Join(b, User(2));
  Join(c, User(3));
  ExpectCount(Server(), "Network found.  Using network #0.", 2);

  // Directed: only B gets it, unchanged.
  const std::string hello = "to-b";
  ASSERT_TRUE(a.SendIpx(b.Node(), reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
  Bytes got;
  ASSERT_EQ(b.Udp.Receive(got, 5000), ReadStatus::rsOk);
  EXPECT_EQ(std::string(got.begin() + kIpxHeaderSize, got.end()), hello);
  auto h = ParseIpxHeader(got);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->src.node, a.Node());
  EXPECT_EQ(h->length, got.size());
  ExpectNextIs(a, c, "c-marker");  // C saw nothing before its marker

  // Broadcast: B and C, not A.
  const IpxNode all = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const std::string bc = "everyone";
  ASSERT_TRUE(a.SendIpx(all, reinterpret_cast<const uint8_t*>(bc.data()), bc.size()));
  for (RelayPlayer* r : {&b, &c}) {
    ASSERT_EQ(r->Udp.Receive(got, 5000), ReadStatus::rsOk);
    EXPECT_EQ(std::string(got.begin() + kIpxHeaderSize, got.end()), bc);
  }
  ExpectNextIs(b, a, "a-marker");

  // The largest datagram goes through whole; 29 bytes, 1425 bytes and a wrong
  // length field are dropped.
  Bytes big(1424 - kIpxHeaderSize, 0xA5);
  ASSERT_TRUE(a.SendIpx(b.Node(), big.data(), big.size()));
  ASSERT_EQ(b.Udp.Receive(got, 5000), ReadStatus::rsOk);
  EXPECT_EQ(got.size(), 1424u);
  IpxHeader hdr;
  hdr.dest.node = b.Node();
  hdr.src.node = a.Node();
  Bytes tooShort = BuildIpx(hdr, nullptr, 0);
  tooShort.pop_back();
  tooShort[3] = 29;
  Bytes payload(1425 - kIpxHeaderSize, 0x11);
  Bytes tooLong = BuildIpx(hdr, payload.data(), payload.size());
  Bytes badLength = BuildIpx(hdr, payload.data(), 10, static_cast<uint16_t>(kIpxHeaderSize + 11));
  for (const Bytes* d : {&tooShort, &tooLong, &badLength}) ASSERT_TRUE(a.Udp.SendTo(a.RelayPort(), *d));
  ExpectNextIs(a, b, "b-marker");
}

// The relay takes queued datagrams in batches and hands a broadcast to the
// kernel in batches: a burst mixing good and oversized datagrams is judged
// datagram by datagram, and a room larger than one send batch gets every copy.
TEST_F(RelayE2E, BurstsAndLargeRoomsAreRelayedDatagramByDatagram) {
  Server().Config().Set("Server1", "MaxConnections", "100");
  ASSERT_TRUE(StartServer());
  constexpr size_t kPlayers = 70;
  std::vector<std::unique_ptr<RelayPlayer>> room;
  for (size_t i = 0; i < kPlayers; ++i) {
    room.push_back(std::make_unique<RelayPlayer>());
    Join(*room.back(), User(static_cast<int>(i + 1)));
  }
  RelayPlayer& a = *room[0];
  RelayPlayer& b = *room[1];

  // 80 datagrams back to back, every other one a byte too long.
  IpxHeader hdr;
  hdr.dest.node = b.Node();
  hdr.src.node = a.Node();
  Bytes tooLong(1425 - kIpxHeaderSize, 0x11);
  tooLong = BuildIpx(hdr, tooLong.data(), tooLong.size());
  for (int i = 0; i < 40; ++i) {
    const std::string seq = "seq-" + std::to_string(i);
    ASSERT_TRUE(a.SendIpx(b.Node(), reinterpret_cast<const uint8_t*>(seq.data()), seq.size()));
    ASSERT_TRUE(a.Udp.SendTo(a.RelayPort(), tooLong));
  }
  for (int i = 0; i < 40; ++i) {
    Bytes got;
    ASSERT_EQ(b.Udp.Receive(got, 5000), ReadStatus::rsOk) << i;
    ASSERT_GE(got.size(), kIpxHeaderSize);
    EXPECT_EQ(std::string(got.begin() + kIpxHeaderSize, got.end()), "seq-" + std::to_string(i));
  }
  ExpectNextIs(a, b, "after-burst");

  const IpxNode all = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const std::string bc = "to-the-room";
  ASSERT_TRUE(a.SendIpx(all, reinterpret_cast<const uint8_t*>(bc.data()), bc.size()));
  for (size_t i = 1; i < kPlayers; ++i) {
    Bytes got;
    ASSERT_EQ(room[i]->Udp.Receive(got, 5000), ReadStatus::rsOk) << i;
    EXPECT_EQ(std::string(got.begin() + kIpxHeaderSize, got.end()), bc) << i;
  }
  ExpectNextIs(b, a, "not-to-the-sender");
}

// Receives the next datagrams of `p` and expects their data to be `payloads`,
// in this order.
void ExpectPayloads(RelayPlayer& p, const std::vector<std::string>& payloads, const char* who) {
  for (const std::string& want : payloads) {
    Bytes got;
    ASSERT_EQ(p.Udp.Receive(got, 5000), ReadStatus::rsOk) << who << " waits for " << want;
    ASSERT_GE(got.size(), kIpxHeaderSize) << who;
    EXPECT_EQ(std::string(got.begin() + kIpxHeaderSize, got.end()), want) << who;
  }
}

// The relay judges a whole receive batch under one lock and sends the
// deliveries of the batch together. A burst sent back to back, so that it
// arrives in few batches, mixes two rooms, a registration in the middle,
// datagrams to drop (too long, wrong length field, unknown sender, a forged
// sender) and a broadcast to more players than one send call carries: every
// player gets exactly its datagrams, in the order they were sent.
TEST_F(RelayE2E, ABurstOfMixedDatagramsIsJudgedDatagramByDatagramInOrder) {
  Server().Config().Set("Server1", "MaxConnections", "100");
  ASSERT_TRUE(StartServer());
  const size_t bigRoom = TIPXRelayServer::kSendBatch + 6;
  std::vector<std::unique_ptr<RelayPlayer>> big;
  for (size_t i = 0; i < bigRoom; ++i) {
    big.push_back(std::make_unique<RelayPlayer>());
    Join(*big.back(), User(static_cast<int>(i + 1), "big"));
  }
  RelayPlayer& a = *big[0];
  RelayPlayer& b = *big[1];
  RelayPlayer s1, s2, s3;
  Join(s1, User(201, "small"));
  Join(s2, User(202, "small"));
  Join(s3, User(203, "small"));
  // Logged in to the small room; its registration comes with the burst.
  RelayPlayer late;
  ASSERT_TRUE(late.Tcp.Connect(Tcp()));
  ASSERT_TRUE(late.Tcp.Login(User(204, "small")));
  const IpxNode lateNode = LoopbackNode(late.Udp.LocalPort());

  auto datagram = [](const IpxNode& src, const IpxNode& dest, const std::string& text) {
    IpxHeader h;
    h.dest.node = dest;
    h.dest.socket = 0x4000;
    h.src.node = src;
    h.src.socket = 0x4000;
    return BuildIpx(h, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  };
  const IpxNode all = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  IpxHeader reg;
  reg.dest.network = 9999;
  reg.dest.node = late.Tcp.Reply().node;
  reg.dest.socket = 2;
  reg.src.socket = 2;
  Bytes tooLong = datagram(a.Node(), b.Node(), std::string(1425 - kIpxHeaderSize, 'x'));
  Bytes badLength = datagram(s3.Node(), s1.Node(), "bad-length");
  badLength[3] = static_cast<uint8_t>(badLength[3] + 1);
  UdpEndpoint intruder;
  const uint16_t relay = RelayPortNo();

  ASSERT_TRUE(a.Udp.SendTo(relay, datagram(a.Node(), b.Node(), "a-to-b")));
  ASSERT_TRUE(s1.Udp.SendTo(relay, datagram(s1.Node(), all, "s1-to-all")));
  ASSERT_TRUE(late.Udp.SendTo(relay, BuildIpx(reg, nullptr, 0)));
  ASSERT_TRUE(s2.Udp.SendTo(relay, datagram(s2.Node(), all, "s2-to-all")));
  ASSERT_TRUE(intruder.SendTo(relay, datagram(s1.Node(), s2.Node(), "forged")));
  ASSERT_TRUE(a.Udp.SendTo(relay, tooLong));
  ASSERT_TRUE(s3.Udp.SendTo(relay, badLength));
  ASSERT_TRUE(a.Udp.SendTo(relay, datagram(a.Node(), all, "a-to-all")));
  ASSERT_TRUE(b.Udp.SendTo(relay, datagram(b.Node(), a.Node(), "b-to-a")));
  ASSERT_TRUE(s3.Udp.SendTo(relay, datagram(s3.Node(), lateNode, "s3-to-late")));
  ASSERT_TRUE(intruder.SendTo(relay, datagram(LoopbackNode(intruder.LocalPort()), s1.Node(), "stranger")));
  ASSERT_TRUE(late.Udp.SendTo(relay, datagram(lateNode, s1.Node(), "late-to-s1")));
  ASSERT_TRUE(b.Udp.SendTo(relay, datagram(b.Node(), s1.Node(), "other-room")));  // no such node in its room

  Bytes reply;
  ASSERT_EQ(late.Udp.Receive(reply, 5000), ReadStatus::rsOk);
  ASSERT_EQ(reply.size(), kIpxHeaderSize);
  ASSERT_EQ(ParseIpxHeader(reply)->dest.node, lateNode);
  ExpectPayloads(late, {"s2-to-all", "s3-to-late"}, "late");
  ExpectPayloads(s1, {"s2-to-all", "late-to-s1"}, "s1");
  ExpectPayloads(s2, {"s1-to-all"}, "s2");
  ExpectPayloads(s3, {"s1-to-all", "s2-to-all"}, "s3");
  ExpectPayloads(a, {"b-to-a"}, "a");
  ExpectPayloads(b, {"a-to-b", "a-to-all"}, "b");
  for (size_t i = 2; i < bigRoom; ++i) ExpectPayloads(*big[i], {"a-to-all"}, "big room");

  // Nothing else came before the next datagram of each.
  ASSERT_TRUE(b.Udp.SendTo(relay, datagram(b.Node(), all, "end")));
  for (size_t i = 0; i < bigRoom; ++i)
    if (i != 1) ExpectPayloads(*big[i], {"end"}, "big room");
  ExpectNextIs(a, b, "b-end");
  ASSERT_TRUE(s3.Udp.SendTo(relay, datagram(s3.Node(), all, "small-end")));
  ExpectPayloads(s1, {"small-end"}, "s1");
  ExpectPayloads(s2, {"small-end"}, "s2");
  ExpectPayloads(late, {"small-end"}, "late");
  ExpectNextIs(s1, s3, "s3-end");
  Bytes nothing;
  EXPECT_EQ(intruder.Receive(nothing, kQuietMs), ReadStatus::rsTimeout);
}

TEST_F(RelayE2E, LeavingPlayersAndTheRemovalOfTheNetwork) {
  ASSERT_TRUE(StartServer());
  RelayPlayer a, b;
  Join(a, User(1));
  Join(b, User(2));
  a.Tcp.Close();
  ASSERT_TRUE(Server().WaitForText("User=[P1], Disconnect from 127.0.0.1:"));
  EXPECT_EQ(Server().CountInLog("has no more connections"), 0u);
  b.Tcp.Close();
  EXPECT_TRUE(Server().WaitForText("Network #0 has no more connections and has been removed."));
  // A new room after that starts over at number 0.
  RelayPlayer c;
  Join(c, User(3, "room-2"));
  ExpectCount(Server(), "Network not found.  Creating new network #0.", 2);
}

TEST_F(RelayE2E, ASecondLoginOfTheSameUserInTheSameRoomDropsTheFirst) {
  ASSERT_TRUE(StartServer());
  RelayPlayer first, other, second;
  Join(first, User(7));
  Join(other, User(7, "room-2"));  // the same user elsewhere stays
  Join(second, User(7));
  EXPECT_TRUE(first.Tcp.WaitClosed());
  ExpectCount(Server(), "Dropping existing client connection...", 1);
  Frame f;
  ASSERT_TRUE(other.Tcp.SendPing());
  EXPECT_EQ(other.Tcp.Read(f), ReadStatus::rsOk);
  // Players without an account (UserID 0) are nobody's duplicate: both stay.
  RelayPlayer guest1, guest2;
  Join(guest1, User(0, "room-3"));
  Join(guest2, User(0, "room-3"));
  ASSERT_TRUE(guest1.Tcp.SendPing());
  EXPECT_EQ(guest1.Tcp.Read(f), ReadStatus::rsOk);
  ExpectCount(Server(), "Dropping existing client connection...", 1);
}

// A UDP socket bound to another loopback address than the player's TCP one.
class ForeignUdp {
 public:
  explicit ForeignUdp(const char* address) {
    FFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    FOk = FFd >= 0 && ::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~ForeignUdp() {
    if (FFd >= 0) ::close(FFd);
  }
  bool SendTo(uint16_t port, const Bytes& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return FOk && ::sendto(FFd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                      static_cast<ssize_t>(d.size());
  }

 private:
  int FFd = -1;
  bool FOk = false;
};

TEST_F(RelayE2E, RegistrationNeedsALoggedInPlayerAtItsOwnAddress) {
  ASSERT_TRUE(StartServer());
  IpxHeader reg;
  reg.dest.network = 9999;
  reg.dest.socket = 2;
  reg.src.socket = 2;

  // Hello only: not authenticated.
  RelayPlayer p;
  ASSERT_TRUE(p.Tcp.Connect(Tcp()));
  ASSERT_TRUE(p.Tcp.SendHello());
  Frame f;
  ASSERT_EQ(p.Tcp.Read(f), ReadStatus::rsOk);
  const uint16_t port = p.Tcp.LocalPort();
  reg.dest.node = {127, 0, 0, 1, static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8)};
  ASSERT_TRUE(p.Udp.SendTo(RelayPortNo(), BuildIpx(reg, nullptr, 0)));
  const std::string refused =
      "Unable to synchronize connection for 127.0.0.1:" + std::to_string(p.Udp.LocalPort());
  EXPECT_TRUE(Server().WaitForText(refused));

  // Logged in, but the datagram comes from another address than the TCP connection. (A TCP port whose two
  // bytes are equal reads the same either way round: the player connects again for the swapped case below.)
  std::unique_ptr<PlayerClient> player;
  for (int tries = 0; tries < 8; ++tries) {
    player = std::make_unique<PlayerClient>();
    ASSERT_TRUE(player->Connect(Tcp()) && player->Login(Params()));
    if (player->Reply().node[4] != player->Reply().node[5]) break;
  }
  PlayerClient& q = *player;
  reg.dest.node = q.Reply().node;
  ForeignUdp foreign("127.0.0.2");
  ASSERT_TRUE(foreign.SendTo(RelayPortNo(), BuildIpx(reg, nullptr, 0)));
  EXPECT_TRUE(Server().WaitForText("Unable to synchronize connection for 127.0.0.2:"));

  // The TCP port bytes high byte first match no player either.
  reg.dest.node = q.Reply().node;
  std::swap(reg.dest.node[4], reg.dest.node[5]);
  UdpEndpoint u;
  ASSERT_TRUE(u.SendTo(RelayPortNo(), BuildIpx(reg, nullptr, 0)));
  EXPECT_TRUE(Server().WaitForText("Unable to synchronize connection for 127.0.0.1:" +
                                   std::to_string(u.LocalPort())));

  Bytes got;
  EXPECT_EQ(p.Udp.Receive(got, kQuietMs), ReadStatus::rsTimeout);
  EXPECT_EQ(u.Receive(got, kQuietMs), ReadStatus::rsTimeout);
  EXPECT_EQ(Server().CountInLog("Connection synchronized."), 0u);
}

TEST_F(RelayE2E, ADatagramIsRelayedOnlyFromTheSendersRegisteredEndpoint) {
  ASSERT_TRUE(StartServer());
  RelayPlayer a, b;
  Join(a, User(1));
  Join(b, User(2));
  // Someone else sends with A's node as its source.
  IpxHeader h;
  h.dest.node = b.Node();
  h.src.node = a.Node();
  const std::string forged = "forged";
  UdpEndpoint intruder;
  ASSERT_TRUE(intruder.SendTo(a.RelayPort(),
                              BuildIpx(h, reinterpret_cast<const uint8_t*>(forged.data()), forged.size())));
  ExpectNextIs(a, b, "genuine");
}

TEST_F(RelayE2E, FramedMessagesAreAssembledAndCheckedWhole) {
  ASSERT_TRUE(StartServer());
  // A hello in three pieces is one message.
  PlayerClient split;
  ASSERT_TRUE(split.Connect(Tcp()));
  const Bytes hello = BuildFrame(104, 0, Bytes{'$'});
  ASSERT_TRUE(split.SendRaw(Bytes(hello.begin(), hello.begin() + 5)));
  ::usleep(50000);
  ASSERT_TRUE(split.SendRaw(Bytes(hello.begin() + 5, hello.begin() + 14)));
  ::usleep(50000);
  ASSERT_TRUE(split.SendRaw(Bytes(hello.begin() + 14, hello.end())));
  Frame f;
  ASSERT_EQ(split.Read(f), ReadStatus::rsOk);
  EXPECT_EQ(f.msgId, 100);

  struct Case {
    const char* what;
    std::function<Bytes(int64_t clientId)> make;
    const char* line;  // nullptr: disconnected without an error line
  };
  const LoginParams params = Params();
  const Case cases[] = {
      {"credentials with client ID 0",
       [&](int64_t) { return BuildFrame(103, 0, CredentialsPayload(params)); }, nullptr},
      {"foreign client ID", [](int64_t) { return BuildFrame(65535, 987654321, {}); },
       "[ERROR] Packet client id mismatch, id=[987654321]"},
      {"size field 2000",
       [](int64_t id) {
         Bytes m = BuildFrame(65535, id, Bytes(1100, 0x24));
         m[2] = 0xD0;  // 2000, little-endian
         m[3] = 0x07;
         return m;
       },
       "[ERROR] Packet size mismatch, bytes read=[1024]"},
      {"broken trailer",
       [](int64_t id) {
         Bytes m = BuildFrame(65535, id, {});
         m.back() ^= 0x40;
         return m;
       },
       "[ERROR] Packet CRC fail, bytes read=[16]"},
      {"unknown message", [](int64_t id) { return BuildFrame(4242, id, {}); }, nullptr},
  };
  for (const Case& k : cases) {
    PlayerClient c;
    ASSERT_TRUE(c.Connect(Tcp()));
    ASSERT_TRUE(c.SendHello());
    ASSERT_EQ(c.Read(f), ReadStatus::rsOk);
    ASSERT_TRUE(c.SendRaw(k.make(f.clientId))) << k.what;
    EXPECT_TRUE(c.WaitClosed()) << k.what;
    if (k.line) {
      EXPECT_TRUE(Server().WaitForText(k.line)) << k.what;
    }
  }
  ExpectCount(Server(), "client id mismatch", 1);

  // Four bytes and the end of the stream: a short header.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(Tcp());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const uint8_t four[4] = {0x68, 0x00, 0x10, 0x00};
  ASSERT_EQ(::send(fd, four, sizeof four, MSG_NOSIGNAL), 4);
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(Server().WaitForText("[ERROR] Packet size < header size, bytes read=[4]"));
  uint8_t rest;
  EXPECT_EQ(::recv(fd, &rest, 1, 0), 0);  // then the server closes
  ::close(fd);
}

TEST_F(RelayE2E, PlayerTextsCannotBreakLogLines) {
  Server().Config().Set("Server1", "HidePings", "0");
  ASSERT_TRUE(StartServer());
  LoginParams p = Params();
  p.name = "Evil\nServer 1: Listener: forged";
  p.country = "X\rY";
  PlayerClient c;
  ASSERT_TRUE(c.Connect(Tcp()) && c.Login(p));
  EXPECT_TRUE(Server().WaitForText("User=[Evil?Server 1: Listener: forged], Client authenticated."));
  EXPECT_TRUE(Server().WaitForText("Country=[X?Y]"));
  const std::string log = Server().LogText();
  EXPECT_EQ(log.find("\nServer 1: Listener: forged"), std::string::npos);
}

TEST(SampleConfiguration, APlayerCanLogInWithTheBuiltInBaseKey) {
  // The sample configuration as `make run` uses it, on free ports; it names no
  // PlayerBaseKey, so the built-in one applies.
  OrvexProcess server;
  server.Config() =
      TestIni(TempDir::ReadFile(std::string(ORVEX_SOURCE_DIR) + "/config/orvexserver_default.conf"));
  ASSERT_FALSE(server.Config().Get("OrvexServer", "PlayerBaseKey"));
  const ServerPorts& ports = server.Ports();
  server.Config().Set("OrvexServer", "PingPort", std::to_string(ports.ping));
  server.Config().Set("OrvexServer", "AdminPort", std::to_string(ports.admin));
  server.Config().Set("Server1", "TCPPort", std::to_string(ports.tcp));
  server.Config().Set("Server1", "RelayPort", std::to_string(ports.relay));
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error << server.Describe();
  LoginParams p;
  p.baseKey = BASE_KEY;
  p.password = server.Config().Get("Server1", "Password").value_or("");
  RelayPlayer player;
  EXPECT_TRUE(player.Join(ports.tcp, p, ClientKind::ckDosBox, {}, &error)) << error << server.Describe();
  EXPECT_TRUE(CleanExit(server.Stop()));
}

}  // namespace
}  // namespace orvex::testing
