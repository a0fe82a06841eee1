// The game server's own rules (client IDs, the watchdog, the framing checks,
// the credentials block) and a relay server run in this process with a clock
// the test drives, so the deadlines are tested without waiting for them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/ipxrelayserver.h"
#include "host/registrationthrottle.h"
#include "host/server.h"
#include "support/LogLines.h"
#include "support/OrvexProcess.h"
#include "support/PlayerClient.h"
#include "support/WireBytes.h"

namespace orvex {
namespace {

using testing::Bytes;

TEST(PlayerProtocol, ClientIdRule) {
  struct Case {
    std::int64_t player;
    std::uint16_t msgId;
    std::int64_t header;
    bool want;
  };
  const Case cases[] = {
      {7, kMsgHello, 0, true},         // hello before the player knows its ID
      {7, kMsgHello, 7, true},         // hello with its own ID
      {7, kMsgCredentials, 7, true},   //
      {7, kMsgPing, 7, true},          //
      {7, kMsgCredentials, 0, false},  // only a hello may carry 0
      {7, kMsgPing, 0, false},         //
      {7, kMsgPing, 8, false},         // a foreign ID
      {7, kMsgHello, 8, false},        //
      {0, kMsgPing, 0, false},         // a player without an ID matches nothing but a hello with 0
      {0, kMsgHello, 0, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClientIdAccepted(c.player, c.msgId, c.header), c.want)
        << "player " << c.player << " msg " << c.msgId << " header " << c.header;
}

TEST(PlayerProtocol, WatchdogLimitsInWholeSeconds) {
  using V = TWatchdogVerdict;
  struct Case {
    std::uint8_t softwareId;
    std::uint16_t relayPort;
    std::int64_t sinceConnectMs;
    std::int64_t sinceLastPingMs;
    V want;
  };
  const Case cases[] = {
      {0, 0, 4999, 4999, V::wvKeep},               // no hello: 5 s
      {0, 0, 5000, 5000, V::wvRanOff},             //
      {'$', 0, 59999, 59999, V::wvKeep},           // hello, not registered: 60 s
      {'$', 0, 60000, 60000, V::wvRanOff},         //
      {'$', 5000, 900000, 299999, V::wvKeep},      // registered: 300 s since the last ping
      {'$', 5000, 900000, 300000, V::wvTimedOut},  //
      {'X', 0, 60000, 0, V::wvRanOff},             // any hello byte counts as a hello here
  };
  const std::int64_t now = 10'000'000;
  for (const Case& c : cases)
    EXPECT_EQ(
        WatchdogVerdict(c.softwareId, c.relayPort, now - c.sinceConnectMs, now - c.sinceLastPingMs, now),
        c.want)
        << "software " << int(c.softwareId) << " relay " << c.relayPort << " connect " << c.sinceConnectMs
        << " ping " << c.sinceLastPingMs;
}

// Unregistered connections that said hello: never run off while their credentials wait for their check,
// and a login has its whole 60 s to register from its answer 200, however late that came; credentials
// answered after a wait, whatever the answer, leave the whole 60 s from that answer.
TEST(PlayerProtocol, WatchdogCountsARegistrationFromTheLoginsAnswer) {
  using V = TWatchdogVerdict;
  struct Case {
    std::int64_t sinceConnectMs;
    std::int64_t sinceLoginMs;  // since the answer WatchdogAnsweredMs gives; -1: none
    bool waiting;
    V want;
  };
  const Case cases[] = {
      {60000, -1, false, V::wvRanOff},   // no login: 60 s from the connect
      {600000, -1, true, V::wvKeep},     // credentials waiting for their check: never
      {90000, 59999, false, V::wvKeep},  // answered 200 at 30 s: 60 s from the answer
      {90000, 60000, false, V::wvRanOff}, {0, -1, true, V::wvKeep},
      {141000, 0, false, V::wvKeep},      // answered 201 after a wait of 141 s: time to retype
      {141000, 59999, false, V::wvKeep},  //
  };
  const std::int64_t now = 10'000'000;
  for (const Case& c : cases)
    EXPECT_EQ(WatchdogVerdict('$', 0, now - c.sinceConnectMs, now - c.sinceConnectMs, now,
                              c.sinceLoginMs < 0 ? 0 : now - c.sinceLoginMs, c.waiting),
              c.want)
        << "connect " << c.sinceConnectMs << " login " << c.sinceLoginMs << " waiting " << c.waiting;
  // Without a hello the 5 s hold whatever else.
  EXPECT_EQ(WatchdogVerdict(0, 0, now - 5000, now - 5000, now, 0, true), V::wvRanOff);
  // The answer counted: a login's 200, or an answer after a wait, whichever came last.
  TOrvexServerClient c;
  c.loginMs = 5000;
  EXPECT_EQ(WatchdogAnsweredMs(&c), 0) << "not logged in";
  c.waitAnsweredMs = 3000;
  EXPECT_EQ(WatchdogAnsweredMs(&c), 3000);
  c.authenticated = true;
  EXPECT_EQ(WatchdogAnsweredMs(&c), 5000);
}

TEST(PlayerProtocol, ClientIdsArePositiveAndUnique) {
  std::set<std::int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t id = NewClientId();
    EXPECT_GT(id, 0);
    EXPECT_TRUE(seen.insert(id).second);
  }
}

// The bytes read into a framed message buffer, as the client thread holds them.
TFrameCheck CheckBytes(const Bytes& bytes, std::uint16_t sizeField) {
  TFrennSocketBuffer message(nullptr, kFrameSizeFieldPos, kPlayerBufferSize);
  message.Write(bytes.data(), static_cast<std::uint16_t>(bytes.size()));
  return CheckFrame(message, sizeField);
}

TEST(PlayerProtocol, FrameChecksOnGoldenBytes) {
  // msgId 255, clientId 0, one string "abc": worked out by hand; do not regenerate.
  const Bytes golden = testing::FromHex("ff 00 14 00 00 00 00 00 00 00 00 00 61 62 63 00 ec 3d 76 f4");
  EXPECT_TRUE(CheckBytes(golden, 20).Accepted());

  Bytes flipped = golden;
  flipped[12] ^= 0x01;
  TFrameCheck c = CheckBytes(flipped, 20);
  EXPECT_TRUE(c.crcFail);
  EXPECT_FALSE(c.sizeMismatch);

  c = CheckBytes(golden, 21);  // the size field says more than arrived
  EXPECT_TRUE(c.sizeMismatch);
  EXPECT_FALSE(c.Accepted());

  // A size field of 12 with a matching "trailer" is still refused: under 16 bytes.
  Bytes tiny = testing::FromHex("68 00 0c 00 00 00 00 00");
  const std::uint32_t crc = testing::Crc32(tiny);
  testing::PutLe32(tiny, crc);
  c = CheckBytes(tiny, 12);
  EXPECT_FALSE(c.crcFail);
  EXPECT_TRUE(c.tooShort);
  EXPECT_FALSE(c.Accepted());

  // Fewer than four bytes hold no trailer.
  c = CheckBytes(testing::FromHex("68 00 0c"), 12);
  EXPECT_TRUE(c.crcFail);
}

TEST(PlayerProtocol, RepliesAreFramedAsOnTheWire) {
  // Reply 200 to client 0x0102030405060708: relay port 0x5678, address 10.1.2.3,
  // TCP port 0x1234, welcome text "aGk="; worked out by hand; do not regenerate.
  // The size field counts the 4-byte trailer: 25 + 4 = 29.
  Bytes golden =
      testing::FromHex("c8 00 1d 00 08 07 06 05 04 03 02 01 78 56 0a 01 02 03 34 12 61 47 6b 3d 00");
  testing::PutLe32(golden, testing::Crc32(golden));

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  TCustomIpClient socket;
  socket.Adopt(pair[0], sockaddr_in{});
  TFrennSocketBuffer message(nullptr, kFrameSizeFieldPos, kPlayerBufferSize);
  BeginMessage(message, kMsgLoginAccepted, 0x0102030405060708);
  message.WriteUInt16(0x5678);
  const std::uint8_t address[4] = {10, 1, 2, 3};
  message.Write(address, 4);
  message.WriteUInt16(0x1234);
  message.WriteAnsiString("aGk=");
  ASSERT_TRUE(SendWholeMessage(message, &socket));

  Bytes got(64);
  const ssize_t n = ::recv(pair[1], got.data(), got.size(), 0);
  ASSERT_GT(n, 0);
  got.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(got, golden);
  ::close(pair[1]);
}

TEST(PlayerProtocol, CredentialsBlockDecodes) {
  const std::string baseKey = "Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z";
  testing::LoginParams p;
  p.baseKey = baseKey;
  p.networkId = "lobby-7";
  p.password = "pw";
  p.name = "Zo\xEB";  // the client encrypts one byte per character: U+00EB as EB
  p.country = "NL";
  p.userId = 4711;
  p.game = "Doom";
  p.os = 7;
  const std::string block = testing::CredentialsBlock(baseKey, p.networkId, testing::CredentialsJson(p));

  const TPlayerCredentials c = DecodePlayerCredentials(baseKey, p.networkId, block);
  EXPECT_EQ(c.user, "hopper");
  EXPECT_EQ(c.password, "pw");
  EXPECT_EQ(c.name, "Zo\xC3\xAB");
  EXPECT_EQ(c.country, "NL");
  EXPECT_EQ(c.userId, 4711);
  EXPECT_EQ(c.game, "Doom");
  EXPECT_EQ(OsName(c.os), "");  // 7 names no system
  EXPECT_EQ(OsName(2), "Linux");

  // Another network ID gives another key: the text is no JSON, every member empty.
  const TPlayerCredentials wrong = DecodePlayerCredentials(baseKey, "lobby-8", block);
  EXPECT_EQ(wrong.user, "");
  EXPECT_EQ(wrong.userId, 0);

  // A block whose decoded text is not hexadecimal cannot be decrypted.
  EXPECT_THROW(DecodePlayerCredentials(baseKey, p.networkId, testing::Base64Lines("not hex!")),
               std::exception);
}

TEST(PlayerProtocol, SanitizeForLogReplacesControlCharacters) {
  EXPECT_EQ(SanitizeForLog("Bob\r\n[2026] Server 1: fake\x7f"), "Bob??[2026] Server 1: fake?");
  EXPECT_EQ(SanitizeForLog("Zo\xC3\xAB"), "Zo\xC3\xAB");
}

TEST(PlayerProtocol, SendsNeverWaitForASlowPlayer) {
  // A TCP pair on loopback whose receiving side never reads.
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen), 0);
  const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  // Sends go on until one is refused; none of them waits (the test would hang).
  TCustomIpClient socket;
  socket.Adopt(fd, a);
  TFrennSocketBuffer msg(nullptr, kFrameSizeFieldPos, kPlayerBufferSize);
  const std::size_t msgSize = 100;  // header, 84 bytes of fields, trailer
  const Bytes fields(84, 0x5A);
  std::size_t sent = 0;
  for (;;) {
    BeginMessage(msg, kMsgPing, 7);
    msg.Write(fields.data(), static_cast<std::uint16_t>(fields.size()));
    if (!SendWholeMessage(msg, &socket)) break;
    ASSERT_LT(++sent, 1000000u);
  }
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(msg.Size(), 0) << "the buffer is cleared after every send";

  // The peer gets every accepted message whole. A message that went out only
  // in part ended the connection, so nothing can follow its fragment.
  std::size_t total = 0;
  bool ended = false;
  std::uint8_t buf[65536];
  for (int idle = 0; idle < 50 && !ended;) {
    const ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      idle = 0;
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      ended = true;
    } else {
      ++idle;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_GE(total, sent * msgSize);
  const std::size_t fragment = total - sent * msgSize;
  EXPECT_LT(fragment, msgSize);
  if (fragment > 0) {
    EXPECT_TRUE(ended);
  }
  socket.Close();
  ::close(peer);
  ::close(lfd);
}

TEST(PlayerProtocol, NodeIndexGivesANodeToOnePlayerOnly) {
  TClients list;
  auto make = [&list] {
    auto c = std::make_unique<TOrvexServerClient>();
    TOrvexServerClient* raw = c.get();
    list.Add(std::move(c));
    return raw;
  };
  const std::uint8_t bytes[6] = {0, 0, 0, 0, 0x12, 0x34};
  const TIPXNode node = TIPXNode::FromBytes(bytes);
  TOrvexServerClient* first = make();
  TOrvexServerClient* second = make();
  TOrvexServerClient* unregistered = make();
  EXPECT_EQ(list.FindByNode(TIPXNode()), nullptr);  // players without registration are not indexed
  EXPECT_TRUE(list.IndexNode(second, node));
  EXPECT_TRUE(list.IndexNode(second, node));  // its own node again
  EXPECT_FALSE(list.IndexNode(first, node));  // held by another: refused, nothing changes
  EXPECT_FALSE(first->indexed);
  EXPECT_EQ(list.FindByNode(node), second);
  list.Remove(second);
  EXPECT_EQ(list.FindByNode(node), nullptr);
  EXPECT_TRUE(list.IndexNode(first, node));  // free again
  EXPECT_EQ(list.FindByNode(node), first);
  const std::uint8_t otherBytes[6] = {0, 0, 0, 0, 0x56, 0x78};
  const TIPXNode other = TIPXNode::FromBytes(otherBytes);
  EXPECT_TRUE(list.IndexNode(first, other));  // a new node replaces the old one
  EXPECT_EQ(list.FindByNode(node), nullptr);
  EXPECT_EQ(list.FindByNode(other), first);
  EXPECT_NE(list.FindByNode(other), unregistered);
  // A node taken away leaves the index; another player may then have it.
  list.DropNode(first);
  EXPECT_EQ(list.FindByNode(other), nullptr);
  EXPECT_TRUE(first->addr == TIPXNode());
  EXPECT_TRUE(list.IndexNode(unregistered, other));
  EXPECT_EQ(list.FindByNode(other), unregistered);
  // The all-zero node belongs to nobody: any number of players have it, none is found by it, and a player
  // that had a node before loses it from the index.
  EXPECT_TRUE(list.IndexNode(first, TIPXNode()));
  EXPECT_TRUE(list.IndexNode(unregistered, TIPXNode()));
  EXPECT_TRUE(list.IndexNode(first, TIPXNode()));
  EXPECT_TRUE(unregistered->addr == TIPXNode());
  EXPECT_FALSE(first->indexed || unregistered->indexed);
  EXPECT_EQ(list.FindByNode(TIPXNode()), nullptr);
  EXPECT_EQ(list.FindByNode(other), nullptr);
}

TEST(PlayerProtocol, PeerIndexFindsTheFirstClientOfATcpPeer) {
  TClients list;
  auto make = [&list](std::uint32_t addrNet, std::uint16_t port) {
    auto c = std::make_unique<TOrvexServerClient>();
    c->peerAddrNet = addrNet;
    c->peerPort = port;
    TOrvexServerClient* raw = c.get();
    list.Add(std::move(c));
    return raw;
  };
  const std::uint32_t a = htonl(0x7F000001), b = htonl(0x7F000002);
  TOrvexServerClient* first = make(a, 4000);
  TOrvexServerClient* other = make(b, 4000);
  TOrvexServerClient* twin = make(a, 4000);  // the same peer reaching another local address
  EXPECT_EQ(list.FindByPeer(a, 4000), first);
  EXPECT_EQ(list.FindByPeer(b, 4000), other);
  EXPECT_EQ(list.FindByPeer(a, 4001), nullptr);
  EXPECT_EQ(list.FindByPeer(b, 4001), nullptr);
  list.Remove(first);
  EXPECT_EQ(list.FindByPeer(a, 4000), twin);
  list.Remove(twin);
  EXPECT_EQ(list.FindByPeer(a, 4000), nullptr);
  EXPECT_EQ(list.FindByPeer(b, 4000), other);
}

// ---- a relay server in this process, on a clock the test drives -----------

class ClockedRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    TOrvexServerSettings s;
    s.serverIndex = 1;
    s.name = "Clocked";
    s.localAddress = "127.0.0.1";
    s.tcpPort = testing::PickFreePort();
    s.relayPort = testing::PickFreePort();
    s.maxConnections = 16;  // every login counts, whatever its UserID
    s.password = "pw";
    s.welcomeMessage = "hi";
    TOrvexServerHostLink link;
    link.playerBaseKey = kKey;
    link.clock = [this] { return FNow.load(); };
    server = std::make_unique<TIPXRelayServer>(s, link);
    server->OnLog = [this](const std::string& line, int) {
      FLog.Add(line);
      if (getenv("RELAY_TEST_LOG")) fprintf(stderr, "%s\n", line.c_str());
    };
    ASSERT_TRUE(server->Start());
  }
  void TearDown() override { server.reset(); }

  void Advance(std::int64_t ms) { FNow += ms; }
  int Count(const std::string& text) { return FLog.Count(text); }
  // The listener takes connections on its own thread: wait until it has, so
  // the connect times are known before the clock moves.
  bool WaitForCount(const std::string& text, int n) {
    for (int i = 0; i < 500; ++i) {
      if (Count(text) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  testing::LoginParams Params() {
    testing::LoginParams p;
    p.baseKey = kKey;
    p.password = "pw";
    return p;
  }
  // Two DOSBox players, users 1 and 2, logged in and registered.
  void JoinTwo(testing::RelayPlayer& a, testing::RelayPlayer& b) {
    std::string error;
    testing::LoginParams pa = Params(), pb = Params();
    pb.userId = 2;
    ASSERT_TRUE(a.Join(server->TCPPort(), pa, testing::ClientKind::ckDosBox, {}, &error)) << error;
    ASSERT_TRUE(b.Join(server->TCPPort(), pb, testing::ClientKind::ckDosBox, {}, &error)) << error;
  }
  // Waits until the server answers a hello (a full pass of the client thread).
  static bool HelloAnswered(testing::PlayerClient& c) {
    testing::Frame f;
    return c.SendHello() && c.Read(f) == testing::ReadStatus::rsOk && f.msgId == kMsgHelloAccepted;
  }

  static constexpr const char* kKey = "Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z";
  std::atomic<std::int64_t> FNow{1'000'000};
  std::unique_ptr<TIPXRelayServer> server;
  testing::LogLines FLog;
};

TEST_F(ClockedRelay, PlayerWithoutHelloIsRunOffAfterFiveSeconds) {
  testing::PlayerClient early, late;
  ASSERT_TRUE(early.Connect(server->TCPPort()));
  ASSERT_TRUE(late.Connect(server->TCPPort()));
  ASSERT_TRUE(WaitForCount("Connect from", 2));
  Advance(4999);
  EXPECT_TRUE(HelloAnswered(early));  // still served at 4.999 s
  Advance(1);
  EXPECT_TRUE(late.WaitClosed());  // 5 s without hello
  EXPECT_GE(Count("Watchdog ran 'em off!"), 1);
  EXPECT_TRUE(early.IsConnected());
}

TEST_F(ClockedRelay, UnregisteredPlayerIsRunOffAfterSixtySeconds) {
  testing::PlayerClient c;
  ASSERT_TRUE(c.Connect(server->TCPPort()));
  ASSERT_TRUE(WaitForCount("Connect from", 1));
  ASSERT_TRUE(c.Login(Params()));
  Advance(59'999);
  testing::Frame f;
  ASSERT_TRUE(c.SendPing());
  ASSERT_EQ(c.Read(f), testing::ReadStatus::rsOk);  // still served
  EXPECT_EQ(f.msgId, kMsgPing);
  Advance(1);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(Count("Watchdog ran 'em off!"), 1);
}

TEST_F(ClockedRelay, RegisteredPlayerNeedsAPingEveryThreeHundredSeconds) {
  testing::RelayPlayer p;
  std::string error;
  ASSERT_TRUE(p.Join(server->TCPPort(), Params(), testing::ClientKind::ckDosBox, {}, &error)) << error;
  testing::Frame f;
  Advance(299'000);
  ASSERT_TRUE(p.Tcp.SendPing());
  ASSERT_EQ(p.Tcp.Read(f), testing::ReadStatus::rsOk);
  EXPECT_EQ(f.msgId, kMsgPing);
  Advance(299'999);  // 299.999 s after the last ping
  ASSERT_TRUE(p.Tcp.SendPing());
  ASSERT_EQ(p.Tcp.Read(f), testing::ReadStatus::rsOk);
  Advance(300'000);
  EXPECT_TRUE(p.Tcp.WaitClosed());
  EXPECT_EQ(Count("Dropping timed-out client..."), 1);
  EXPECT_EQ(Count("Network #0 has no more connections and has been removed."), 1);
}

// A datagram from `from` to `to`'s node is the next one `to` receives.
void ExpectRelayed(testing::RelayPlayer& from, testing::RelayPlayer& to, const std::string& marker) {
  ASSERT_TRUE(from.SendIpx(to.Node(), reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size()));
  Bytes got;
  ASSERT_EQ(to.Udp.Receive(got, 5000), testing::ReadStatus::rsOk) << marker;
  EXPECT_EQ(std::string(got.begin() + testing::kIpxHeaderSize, got.end()), marker);
}

constexpr int kNoReplyMs = 300;  // how long a registration reply that must not come is awaited

TEST_F(ClockedRelay, RegisteredEndpointMovesToAnotherSocketOnlyAfterItFellSilent) {
  testing::RelayPlayer a, b;
  std::string error;
  ASSERT_NO_FATAL_FAILURE(JoinTwo(a, b));
  ExpectRelayed(a, b, "a1");

  // The player's NAT gives it a new port while the old one is still heard from: refused.
  a.Udp.Reopen();
  EXPECT_FALSE(a.Register(testing::ClientKind::ckDosBox, {}, nullptr, kNoReplyMs));
  Advance(TIPXRelayServer::kEndpointSilenceMs - 1);
  EXPECT_FALSE(a.Register(testing::ClientKind::ckDosBox, {}, nullptr, kNoReplyMs));
  // A registration from the endpoint a player already has is answered as before.
  EXPECT_TRUE(b.Register());
  // Silent for the whole time: the new socket takes over and relays both ways.
  Advance(1);
  ASSERT_TRUE(a.Register(testing::ClientKind::ckDosBox, {}, &error)) << error;
  ExpectRelayed(b, a, "b2");
  ExpectRelayed(a, b, "a2");
  EXPECT_EQ(Count("Connection synchronized. TCP("), 4);  // a, b, b again, a moved
}

TEST_F(ClockedRelay, AddressWithABurstOfRefusedRegistrationsIsIgnoredForAMinute) {
  testing::RelayPlayer a, b;
  std::string error;
  ASSERT_NO_FATAL_FAILURE(JoinTwo(a, b));
  // Logged in before the block, registering only during it.
  testing::RelayPlayer c;
  testing::LoginParams pc = Params();
  pc.userId = 3;
  ASSERT_TRUE(c.Login(server->TCPPort(), pc, &error)) << error;

  // Registrations naming a TCP port nobody is logged in from, from the players' own address.
  testing::IpxHeader h;
  h.dest.network = 9999;
  h.dest.node = {127, 0, 0, 1, 1, 0};
  h.dest.socket = 2;
  h.src.socket = 2;
  const Bytes refused = testing::BuildIpx(h, nullptr, 0);
  testing::UdpEndpoint stranger;
  for (int i = 0; i < TRegistrationThrottle::kBurst + 5; ++i)
    ASSERT_TRUE(stranger.SendTo(a.RelayPort(), refused));
  const std::string blockLine =
      "IPXRelay: Too many refused registrations from 127.0.0.1: its registrations are ignored for 60 s.";
  ASSERT_TRUE(WaitForCount(blockLine, 1));

  // A player logged in from that address before the block is ignored too; the registered ones go on
  // relaying.
  EXPECT_FALSE(c.Register(testing::ClientKind::ckDosBox, {}, nullptr, kNoReplyMs));
  ExpectRelayed(a, b, "a1");
  ExpectRelayed(b, a, "b1");

  // A player that logs in after the block began is heard once: its first registration binds and
  // relays, a second one (its NAT moved it, say) is ignored like the rest of the address.
  Advance(1);
  testing::RelayPlayer e;
  testing::LoginParams pe = Params();
  pe.userId = 5;
  ASSERT_TRUE(e.Join(server->TCPPort(), pe, testing::ClientKind::ckDosBox, {}, &error)) << error;
  ExpectRelayed(e, a, "e1");
  ExpectRelayed(a, e, "a2");
  e.Udp.Reopen();
  Advance(TIPXRelayServer::kEndpointSilenceMs);  // its old endpoint fell silent: only the block refuses
  EXPECT_FALSE(e.Register(testing::ClientKind::ckDosBox, {}, nullptr, kNoReplyMs));
  EXPECT_FALSE(c.Register(testing::ClientKind::ckDosBox, {}, nullptr, kNoReplyMs));

  // A minute later the address is heard again.
  Advance(TRegistrationThrottle::kBlockMs);
  testing::RelayPlayer d;
  testing::LoginParams pd = Params();
  pd.userId = 4;
  EXPECT_TRUE(d.Join(server->TCPPort(), pd, testing::ClientKind::ckDosBox, {}, &error)) << error;
  EXPECT_EQ(Count(blockLine), 1);
}

TEST_F(ClockedRelay, SilentPlayersNodeGoesOnlyToItsUsersNewLoginOrItsOwnEndpoint) {
  std::string error;
  const auto login = [&](testing::RelayPlayer& p, int userId, const char* room) {
    testing::LoginParams params = Params();
    params.userId = userId;
    params.networkId = room;
    ASSERT_TRUE(p.Login(server->TCPPort(), params, &error)) << error;
  };
  const auto join = [&](testing::RelayPlayer& p, int userId, const char* room, testing::ClientKind kind,
                        const testing::IpxNode& node) {
    ASSERT_NO_FATAL_FAILURE(login(p, userId, room));
    ASSERT_TRUE(p.Register(kind, node, &error)) << error;
  };
  // A (user 1) and Z (user 0, no account) name their nodes; B and G register from their endpoints.
  const testing::IpxNode node = {0x00, 0x60, 0x8C, 0x12, 0x34, 0x01};
  const testing::IpxNode zeroNode = {0x00, 0x60, 0x8C, 0x12, 0x34, 0x02};
  testing::RelayPlayer a, b, z, g;
  ASSERT_NO_FATAL_FAILURE(join(a, 1, "room-1", testing::ClientKind::ckNativeDos, node));
  ASSERT_NO_FATAL_FAILURE(join(b, 2, "room-1", testing::ClientKind::ckDosBox, {}));
  ASSERT_NO_FATAL_FAILURE(join(z, 0, "room-1", testing::ClientKind::ckNativeDos, zeroNode));
  ASSERT_NO_FATAL_FAILURE(join(g, 7, "room-2", testing::ClientKind::ckDosBox, {}));
  ExpectRelayed(a, b, "a1");  // the relay hears A and Z now, and never again
  ExpectRelayed(z, b, "z1");
  // A's user comes back in room 2 from A's address (C) and in room 3 from another (D: in room 2 it would
  // be a claim of C's live login, refused); S is another user of A's address, Y a login of user 0 again.
  testing::RelayPlayer c, d(2), s, y;
  ASSERT_NO_FATAL_FAILURE(login(c, 1, "room-2"));
  ASSERT_NO_FATAL_FAILURE(login(d, 1, "room-3"));
  ASSERT_NO_FATAL_FAILURE(login(s, 3, "room-1"));
  ASSERT_NO_FATAL_FAILURE(login(y, 0, "room-2"));

  Advance(TIPXRelayServer::kEndpointSilenceMs - 1);
  EXPECT_FALSE(c.Register(testing::ClientKind::ckNativeDos, node, nullptr, kNoReplyMs)) << "A is heard";
  ExpectRelayed(b, a, "b1");
  Advance(1);
  struct Case {
    testing::RelayPlayer& player;
    testing::IpxNode node;
    const char* why;
  };
  const Case refused[] = {
      {s, node, "another user of the holder's address"},
      {d, node, "the holder's user from another address"},
      {y, zeroNode, "user 0 is nobody's account"},
  };
  for (const Case& r : refused)
    EXPECT_FALSE(r.player.Register(testing::ClientKind::ckNativeWin9x, r.node, nullptr, kNoReplyMs)) << r.why;
  // What is meant for A and Z still reaches them, and nobody else.
  ExpectRelayed(b, a, "b2");
  ExpectRelayed(b, z, "b3");
  Bytes got;
  for (const Case& r : refused)
    EXPECT_EQ(r.player.Udp.Receive(got, 0), testing::ReadStatus::rsTimeout) << r.why;

  ASSERT_TRUE(c.Register(testing::ClientKind::ckNativeDos, node, &error)) << error;
  EXPECT_EQ(Count("Node taken by a new login of its user after it was silent for 30 s."), 1);
  // The node is C's, in room 2: B's datagram to it reaches nobody, G's reach C.
  const std::string lost = "b-lost";
  ASSERT_TRUE(b.SendIpx(node, reinterpret_cast<const std::uint8_t*>(lost.data()), lost.size()));
  ExpectRelayed(g, c, "g1");
  ExpectRelayed(c, g, "c1");
  // A keeps its login and endpoint, but no node: its datagrams are not relayed, and nothing reaches it.
  const std::string alsoLost = "a-lost";
  ASSERT_TRUE(a.SendIpx(b.Node(), reinterpret_cast<const std::uint8_t*>(alsoLost.data()), alsoLost.size()));
  EXPECT_EQ(b.Udp.Receive(got, kNoReplyMs), testing::ReadStatus::rsTimeout);
  EXPECT_EQ(a.Udp.Receive(got, 0), testing::ReadStatus::rsTimeout);

  // A DOSBox login whose NAT gives it the public port of a DOSBox player that fell silent: B's endpoint
  // registers for E, as long as B is heard from in vain.
  testing::RelayPlayer e;
  ASSERT_NO_FATAL_FAILURE(login(e, 5, "room-1"));
  testing::IpxHeader h;
  h.dest.network = 9999;
  h.dest.node = e.Tcp.Reply().node;
  h.dest.socket = 2;
  h.src.socket = 2;
  const Bytes registration = testing::BuildIpx(h, nullptr, 0);
  Advance(TIPXRelayServer::kEndpointSilenceMs - 1);  // since B sent b-lost
  ASSERT_TRUE(b.Udp.SendTo(b.RelayPort(), registration));
  EXPECT_EQ(b.Udp.Receive(got, kNoReplyMs), testing::ReadStatus::rsTimeout);
  Advance(1);
  ASSERT_TRUE(b.Udp.SendTo(b.RelayPort(), registration));
  ASSERT_EQ(b.Udp.Receive(got, 5000), testing::ReadStatus::rsOk);
  EXPECT_EQ(got.size(), testing::kIpxHeaderSize);
  EXPECT_EQ(Count("Node taken by a DOSBox client registering from it."), 1);
  // The node is E's now: Z's datagrams to it arrive at the endpoint as E's, and B is out of the room.
  ExpectRelayed(z, b, "z2");
}

TEST_F(ClockedRelay, RefusedRegistrationsCostTheLoginTheyNameFromItsAddressOnly) {
  std::string error;
  testing::RelayPlayer a, b, c, early;
  ASSERT_NO_FATAL_FAILURE(JoinTwo(a, b));
  testing::LoginParams pc = Params(), pe = Params();
  pc.userId = 3;
  pe.userId = 4;
  ASSERT_TRUE(c.Join(server->TCPPort(), pc, testing::ClientKind::ckDosBox, {}, &error)) << error;
  ASSERT_TRUE(early.Login(server->TCPPort(), pe, &error)) << error;
  const std::string loginLine =
      "IPXRelay: A login from 127.0.0.1 had too many registrations refused: those beyond its budget (20, "
      "then "
      "one per 0.5 s) are dropped.";

  // From another address, registrations naming C's login are guesses: they block that address, not C.
  testing::IpxHeader h;
  h.dest.network = 9999;
  h.dest.node = c.Tcp.Reply().node;
  h.dest.socket = 2;
  h.src.socket = 2;
  testing::UdpEndpoint elsewhere(0, 2);
  for (int i = 0; i < 2 * TRegistrationThrottle::kBurst; ++i)
    ASSERT_TRUE(elsewhere.SendTo(c.RelayPort(), testing::BuildIpx(h, nullptr, 0)));
  ASSERT_TRUE(WaitForCount("Too many refused registrations from 127.0.0.2", 1));

  // C's own: refused ones (naming A's node, held and heard) and repeats share one budget of a burst.
  for (int i = 0; i < TLoginRegistrations::kBurst - 1; ++i)
    ASSERT_TRUE(c.SendRegistration(testing::ClientKind::ckNativeDos, a.Node()));
  EXPECT_TRUE(c.Register(testing::ClientKind::ckDosBox, {}, &error)) << error;
  EXPECT_FALSE(c.Register(testing::ClientKind::ckDosBox, {}, nullptr, kNoReplyMs)) << "the burst is spent";
  EXPECT_TRUE(WaitForCount(loginLine, 1));
  // C relays on; the address is not blocked, and no other login pays.
  ExpectRelayed(c, b, "c1");
  ExpectRelayed(b, c, "b1");
  EXPECT_TRUE(a.Register(testing::ClientKind::ckDosBox, {}, &error)) << error;
  ASSERT_TRUE(early.Register(testing::ClientKind::ckDosBox, {}, &error)) << error;
  EXPECT_EQ(Count("Too many refused registrations from 127.0.0.1"), 0);

  // C is heard again as its budget refills, however often it sends meanwhile: no quiet time is asked of it.
  Advance(TLoginRegistrations::kRefillMs - 1);
  EXPECT_FALSE(c.Register(testing::ClientKind::ckDosBox, {}, nullptr, kNoReplyMs)) << "not refilled yet";
  Advance(1);
  EXPECT_TRUE(c.Register(testing::ClientKind::ckDosBox, {}, &error)) << error;
  EXPECT_FALSE(c.Register(testing::ClientKind::ckDosBox, {}, nullptr, kNoReplyMs)) << "one per refill";
  Advance(TLoginRegistrations::kRefillMs);
  EXPECT_TRUE(c.Register(testing::ClientKind::ckDosBox, {}, &error)) << error;
  ExpectRelayed(c, b, "c2");
  EXPECT_EQ(Count(loginLine), 1) << "one line for the flood";
  // Quiet for a whole burst: a new budget, and a new flood is said again.
  Advance(TLoginRegistrations::kBurst * TLoginRegistrations::kRefillMs);
  for (int i = 0; i < TLoginRegistrations::kBurst; ++i)
    ASSERT_TRUE(c.Register(testing::ClientKind::ckDosBox, {}, &error)) << i << ": " << error;
  EXPECT_FALSE(c.Register(testing::ClientKind::ckDosBox, {}, nullptr, kNoReplyMs)) << "beyond the burst";
  EXPECT_TRUE(WaitForCount(loginLine, 2));
  ExpectRelayed(c, b, "c3");
  EXPECT_EQ(Count(loginLine), 2);
}

// A new connection from 127.0.0.`octet` in `c`: hello (whatever its answer), then credentials; their
// answer, 0 without one.
std::uint16_t ClockedLoginAnswer(testing::PlayerClient& c, std::uint16_t port, std::uint8_t octet,
                                 const testing::LoginParams& params) {
  c.Close();
  testing::Frame hello, answer;
  if (!c.Connect(port, "127.0.0.1", 5000, octet) || !c.SendHello() ||
      c.Read(hello) != testing::ReadStatus::rsOk)
    return 0;
  c.SetClientId(hello.clientId);
  if (!c.SendCredentials(params) || c.Read(answer) != testing::ReadStatus::rsOk) return 0;
  return answer.msgId;
}
std::uint16_t ClockedLoginAnswer(std::uint16_t port, std::uint8_t octet, const testing::LoginParams& params) {
  testing::PlayerClient c;
  return ClockedLoginAnswer(c, port, octet, params);
}

// Hello answered 100, its client ID taken for the messages that follow.
bool ClockedHello(testing::PlayerClient& c) {
  testing::Frame f;
  if (!c.SendHello() || c.Read(f) != testing::ReadStatus::rsOk || f.msgId != kMsgHelloAccepted) return false;
  c.SetClientId(f.clientId);
  return true;
}

// A full server of two registered players: a claim of B's UserID and room from another address is
// refused for as long as B's connection stands, however long B stays silent inside the watchdog's time,
// and takes B's place once B's client has closed it.
TEST_F(ClockedRelay, ClaimOnAFullServerReplacesAPlayerOnlyOnceItsConnectionIsGone) {
  TOrvexServerSettings full = server->Settings();
  full.maxConnections = 2;
  server->Update(full, nullptr);
  testing::RelayPlayer a, b;
  ASSERT_NO_FATAL_FAILURE(JoinTwo(a, b));
  testing::LoginParams claim = Params();
  claim.userId = 2;
  testing::Frame f;
  EXPECT_EQ(ClockedLoginAnswer(server->TCPPort(), 9, claim), kMsgLoginRefused);
  for (int round = 0; round < 2; ++round) {
    // Silent for 299 s on TCP and UDP, then one ping each: inside the watchdog's time, alive.
    Advance(299000);
    EXPECT_EQ(ClockedLoginAnswer(server->TCPPort(), 9, claim), kMsgLoginRefused) << round;
    for (testing::RelayPlayer* p : {&a, &b}) {
      ASSERT_TRUE(p->Tcp.SendPing());
      ASSERT_EQ(p->Tcp.Read(f), testing::ReadStatus::rsOk);
    }
  }
  EXPECT_EQ(Count("Dropping existing client connection..."), 0);
  EXPECT_TRUE(b.Tcp.IsConnected());
  ExpectRelayed(a, b, "a1");  // B never lost its node or its room
  ExpectRelayed(b, a, "b1");
  // B's client closes its connection: the claim takes its place at once.
  b.Tcp.Close();
  EXPECT_EQ(ClockedLoginAnswer(server->TCPPort(), 9, claim), kMsgLoginAccepted);
}

// Four logins of four addresses that never register fill the server: a newcomer of a fifth address is
// refused until the oldest has been unregistered for 10 s, then takes its place; a newcomer of an
// address holding one of them takes the place of the oldest of another address.
TEST_F(ClockedRelay, UnregisteredLoginGivesWayToALoginOfAnotherAddressAfterTenSeconds) {
  TOrvexServerSettings full = server->Settings();
  full.maxConnections = 4;
  server->Update(full, nullptr);
  std::vector<std::unique_ptr<testing::PlayerClient>> logins;
  for (int i = 0; i < 4; ++i) {
    logins.push_back(std::make_unique<testing::PlayerClient>());
    ASSERT_TRUE(
        logins.back()->Connect(server->TCPPort(), "127.0.0.1", 5000, static_cast<std::uint8_t>(11 + i)));
    testing::LoginParams p = Params();
    p.userId = 100 + i;
    ASSERT_TRUE(logins.back()->Login(p));
    Advance(1);  // their order
  }
  testing::LoginParams newcomer = Params();
  newcomer.userId = 200;
  Advance(kLoginRegistrationGraceMs - 5);  // the oldest unregistered for 10 s less 1 ms
  EXPECT_EQ(ClockedLoginAnswer(server->TCPPort(), 20, newcomer), kMsgLoginRefused);
  Advance(1);
  testing::PlayerClient first, second;
  EXPECT_EQ(ClockedLoginAnswer(first, server->TCPPort(), 20, newcomer), kMsgLoginAccepted);
  EXPECT_TRUE(logins[0]->WaitClosed()) << "the oldest goes";
  // From 127.0.0.12, which holds the next oldest: the oldest of another address goes.
  newcomer.userId = 201;
  Advance(3);
  EXPECT_EQ(ClockedLoginAnswer(second, server->TCPPort(), 12, newcomer), kMsgLoginAccepted);
  EXPECT_TRUE(logins[2]->WaitClosed());
  testing::Frame f;
  ASSERT_TRUE(logins[1]->SendPing());
  EXPECT_EQ(logins[1]->Read(f), testing::ReadStatus::rsOk) << "its own address's login stays";
  EXPECT_EQ(Count("Server full: closing the oldest login not registered for 10 s, of 127.0.0.11."), 1);
}

// Wrong passwords from one address: three end a connection; past a burst of five the address's
// credentials wait for one check every 2 s, while another address logs in at once; quiet for the
// burst's refill, the address is answered at once again.
TEST_F(ClockedRelay, WrongPasswordsArePacedPerAddress) {
  testing::LoginParams wrong = Params();
  wrong.password = "wrong";
  auto credentials = [&](testing::PlayerClient& c, const testing::LoginParams& p, int timeoutMs) {
    testing::Frame answer;
    if (!c.SendCredentials(p)) return testing::ReadStatus::rsClosed;
    const testing::ReadStatus st = c.Read(answer, timeoutMs);
    return st == testing::ReadStatus::rsOk && answer.msgId != kMsgLoginRefused
               ? testing::ReadStatus::rsBadFrame
               : st;
  };
  testing::PlayerClient c1, c2;
  ASSERT_TRUE(c1.Connect(server->TCPPort(), "127.0.0.1", 5000, 30));
  ASSERT_TRUE(ClockedHello(c1));
  for (int i = 0; i < kRefusedLoginsPerConnection; ++i)
    ASSERT_EQ(credentials(c1, wrong, 5000), testing::ReadStatus::rsOk) << i;
  EXPECT_TRUE(c1.WaitClosed()) << "three wrong passwords end the connection";
  ASSERT_TRUE(c2.Connect(server->TCPPort(), "127.0.0.1", 5000, 30));
  ASSERT_TRUE(ClockedHello(c2));
  for (int i = kRefusedLoginsPerConnection; i < kPasswordBurst; ++i)
    ASSERT_EQ(credentials(c2, wrong, 5000), testing::ReadStatus::rsOk) << i;
  // The burst is spent: the next waits, unanswered, for the clock.
  testing::PlayerClient c3;
  ASSERT_TRUE(c3.Connect(server->TCPPort(), "127.0.0.1", 5000, 30));
  ASSERT_TRUE(ClockedHello(c3));
  EXPECT_EQ(credentials(c3, Params(), 1500), testing::ReadStatus::rsTimeout)
      << "even the right password waits";
  EXPECT_TRUE(WaitForCount("Wrong passwords from 127.0.0.30: its logins wait for one check every 2 s.", 1));
  EXPECT_EQ(ClockedLoginAnswer(server->TCPPort(), 31, Params()), kMsgLoginAccepted) << "another address";
  Advance(kPasswordRefillMs - 1);
  testing::Frame answer;
  EXPECT_EQ(c3.Read(answer, 1500), testing::ReadStatus::rsTimeout);
  Advance(1);
  ASSERT_EQ(c3.Read(answer, 5000), testing::ReadStatus::rsOk);
  EXPECT_EQ(answer.msgId, kMsgLoginAccepted) << "a right password costs nothing";
  // A held connection whose peer leaves costs its address nothing.
  testing::PlayerClient c4;
  ASSERT_TRUE(c4.Connect(server->TCPPort(), "127.0.0.1", 5000, 30));
  ASSERT_TRUE(ClockedHello(c4));
  ASSERT_EQ(credentials(c4, wrong, 5000), testing::ReadStatus::rsOk) << "the check earned meanwhile";
  ASSERT_EQ(credentials(c4, wrong, 1500), testing::ReadStatus::rsTimeout) << "paced again";
  c4.Abort();
  EXPECT_TRUE(WaitForCount("Disconnect from 127.0.0.30:", 2));
  Advance(kPasswordBurst * kPasswordRefillMs);  // quiet long enough to refill the burst
  testing::PlayerClient c5;
  ASSERT_TRUE(c5.Connect(server->TCPPort(), "127.0.0.1", 5000, 30));
  ASSERT_TRUE(ClockedHello(c5));
  for (int i = 0; i < kRefusedLoginsPerConnection - 1; ++i)
    EXPECT_EQ(credentials(c5, wrong, 5000), testing::ReadStatus::rsOk) << "answered at once again";
}

// Credentials of a paced address are checked in the order they arrived, not by the age of their
// connection: the right password behind three waiting guesses is checked right after them (at the fourth
// check time), ahead of the guesses those connections sent after it.
TEST_F(ClockedRelay, PacedCredentialsAreCheckedInTheOrderTheyArrived) {
  testing::LoginParams wrong = Params();
  wrong.password = "wrong";
  constexpr std::uint8_t kAddress = 60;
  // Spend the address's burst.
  for (int spent = 0; spent < kPasswordBurst;) {
    testing::PlayerClient c;
    ASSERT_TRUE(c.Connect(server->TCPPort(), "127.0.0.1", 5000, kAddress));
    ASSERT_TRUE(ClockedHello(c));
    for (int i = 0; i < kRefusedLoginsPerConnection && spent < kPasswordBurst; ++i, ++spent) {
      testing::Frame f;
      ASSERT_TRUE(c.SendCredentials(wrong));
      ASSERT_EQ(c.Read(f), testing::ReadStatus::rsOk);
    }
  }
  // Three guessing connections (the oldest connected first), then the player, each send credentials.
  testing::PlayerClient g[3], player;
  testing::Frame f;
  for (auto& c : g) {
    ASSERT_TRUE(c.Connect(server->TCPPort(), "127.0.0.1", 5000, kAddress));
    ASSERT_TRUE(ClockedHello(c));
    ASSERT_TRUE(c.SendCredentials(wrong));
    EXPECT_EQ(c.Read(f, 300), testing::ReadStatus::rsTimeout) << "waits";
  }
  ASSERT_TRUE(player.Connect(server->TCPPort(), "127.0.0.1", 5000, kAddress));
  ASSERT_TRUE(ClockedHello(player));
  ASSERT_TRUE(player.SendCredentials(Params()));
  EXPECT_EQ(player.Read(f, 300), testing::ReadStatus::rsTimeout) << "waits behind the guesses";
  // One check every 2 s: each guess is answered in turn, and its connection guesses again at once, behind
  // the player. (A hello of another connection answered after the guess was sent: the server has read it
  // before the clock moves on.)
  testing::PlayerClient probe;
  ASSERT_TRUE(probe.Connect(server->TCPPort(), "127.0.0.1", 5000, kAddress + 2));
  for (auto& c : g) {
    Advance(kPasswordRefillMs);
    ASSERT_EQ(c.Read(f), testing::ReadStatus::rsOk);
    EXPECT_EQ(f.msgId, kMsgLoginRefused);
    ASSERT_TRUE(c.SendCredentials(wrong));
    ASSERT_TRUE(HelloAnswered(probe));
  }
  EXPECT_EQ(player.Read(f, 300), testing::ReadStatus::rsTimeout) << "its own check needs a check too";
  // The next check is the player's: the right password costs nothing, so the guess that came next is
  // checked at once, and the one after it waits.
  Advance(kPasswordRefillMs);
  ASSERT_EQ(player.Read(f), testing::ReadStatus::rsOk) << "answered after the three guesses ahead of it";
  EXPECT_EQ(f.msgId, kMsgLoginAccepted);
  ASSERT_EQ(g[0].Read(f), testing::ReadStatus::rsOk);
  EXPECT_EQ(f.msgId, kMsgLoginRefused);
  EXPECT_EQ(g[1].Read(f, 300), testing::ReadStatus::rsTimeout) << "the guesses sent after it wait";
  Advance(kPasswordRefillMs);
  ASSERT_EQ(g[1].Read(f), testing::ReadStatus::rsOk);
  EXPECT_EQ(g[2].Read(f, 300), testing::ReadStatus::rsTimeout);
  // Another address, meanwhile: answered at once.
  testing::LoginParams another = Params();
  another.userId = 2;
  EXPECT_EQ(ClockedLoginAnswer(server->TCPPort(), kAddress + 1, another), kMsgLoginAccepted);
}

// A player answered 201 for a typo reads the refusal and types again 30 s later, as a human does; meanwhile
// 64 connections of its address say hello (the same NAT), one more than its address may hold before login.
// The oldest of them is closed, not the player, whose retype on the same connection is answered 200.
TEST_F(ClockedRelay, APlayerRetypingAfterThirtySecondsKeepsItsConnectionPastItsAddressesBound) {
  constexpr std::uint8_t kAddress = 70;
  testing::LoginParams typo = Params();
  typo.password = "wrnog";
  testing::PlayerClient player;
  ASSERT_TRUE(player.Connect(server->TCPPort(), "127.0.0.1", 5000, kAddress));
  ASSERT_TRUE(ClockedHello(player));
  testing::Frame f;
  ASSERT_TRUE(player.SendCredentials(typo));
  ASSERT_EQ(player.Read(f), testing::ReadStatus::rsOk);
  ASSERT_EQ(f.msgId, kMsgLoginRefused);
  Advance(30000);
  std::vector<std::unique_ptr<testing::PlayerClient>> newcomers;
  for (int i = 0; i < kPreLoginPerAddress; ++i) {
    newcomers.push_back(std::make_unique<testing::PlayerClient>());
    ASSERT_TRUE(newcomers.back()->Connect(server->TCPPort(), "127.0.0.1", 5000, kAddress)) << i;
    ASSERT_TRUE(ClockedHello(*newcomers.back())) << i;
  }
  EXPECT_TRUE(WaitForCount("closing one of 127.0.0.70, which holds 65.", 1));
  EXPECT_TRUE(newcomers.front()->WaitClosed()) << "the oldest newcomer";
  ASSERT_TRUE(player.SendCredentials(Params())) << "the player's connection was closed";
  ASSERT_EQ(player.Read(f), testing::ReadStatus::rsOk) << "the player's connection was closed";
  EXPECT_EQ(f.msgId, kMsgLoginAccepted);
}

// A login answered 200 late in its connection's life (59 s after its connect) keeps its connection past
// 60 s from the connect: its time to register counts from the answer.
TEST_F(ClockedRelay, ALateLoginHasItsWholeTimeToRegister) {
  testing::PlayerClient c;
  ASSERT_TRUE(c.Connect(server->TCPPort(), "127.0.0.1", 5000, 2));
  ASSERT_TRUE(ClockedHello(c));
  Advance(59000);
  testing::Frame f;
  ASSERT_TRUE(c.SendCredentials(Params()));
  ASSERT_EQ(c.Read(f), testing::ReadStatus::rsOk);
  ASSERT_EQ(f.msgId, kMsgLoginAccepted);
  Advance(30000);  // 89 s after the connect, 30 s after the answer
  ASSERT_TRUE(c.SendPing());
  EXPECT_EQ(c.Read(f), testing::ReadStatus::rsOk) << "still connected";
  Advance(30000);  // 60 s after the answer, unregistered: run off
  EXPECT_TRUE(c.WaitClosed());
}

// With a free place: a claim of a live player's UserID and room from another address is refused, whether
// the player registered or not, and the player keeps its connection; from the player's own address it
// replaces the player at once; from elsewhere only once its connection is gone.
TEST_F(ClockedRelay, AClaimOfALivePlayerIsRefusedWhileTheServerHasRoom) {
  testing::RelayPlayer a, b;
  ASSERT_NO_FATAL_FAILURE(JoinTwo(a, b));
  testing::PlayerClient unregistered;
  testing::LoginParams five = Params();
  five.userId = 5;
  ASSERT_TRUE(unregistered.Connect(server->TCPPort(), "127.0.0.1", 5000, 3));
  ASSERT_TRUE(unregistered.Login(five));
  testing::LoginParams two = Params();
  two.userId = 2;
  EXPECT_EQ(ClockedLoginAnswer(server->TCPPort(), 9, two), kMsgLoginRefused) << "registered, live";
  EXPECT_EQ(ClockedLoginAnswer(server->TCPPort(), 9, five), kMsgLoginRefused) << "unregistered, live";
  EXPECT_TRUE(WaitForCount("Login refused: its user is logged in to this room from another address.", 2));
  EXPECT_EQ(Count("Dropping existing client connection..."), 0);
  ExpectRelayed(a, b, "a1");
  testing::Frame f;
  ASSERT_TRUE(unregistered.SendPing());
  EXPECT_EQ(unregistered.Read(f), testing::ReadStatus::rsOk);
  // The unregistered login's user back from its own address: in at once.
  testing::PlayerClient back;
  EXPECT_EQ(ClockedLoginAnswer(back, server->TCPPort(), 3, five), kMsgLoginAccepted);
  EXPECT_TRUE(unregistered.WaitClosed());
  // B silent for 299 s: alive, and the claim from elsewhere is still refused; once B's connection is
  // reset by its client, the claim takes its place.
  Advance(299000);
  EXPECT_EQ(ClockedLoginAnswer(server->TCPPort(), 9, two), kMsgLoginRefused);
  EXPECT_TRUE(b.Tcp.IsConnected());
  b.Tcp.Abort();
  testing::PlayerClient claim;
  EXPECT_EQ(ClockedLoginAnswer(claim, server->TCPPort(), 9, two), kMsgLoginAccepted);
}

// Whatever refuses a login (a wrong password, a claim of a live player, a full server), the third refusal
// on one connection ends it.
TEST_F(ClockedRelay, ThreeRefusedLoginsOfAnyKindEndTheConnection) {
  testing::RelayPlayer a, b;
  ASSERT_NO_FATAL_FAILURE(JoinTwo(a, b));
  testing::LoginParams wrong = Params(), claim = Params(), newcomer = Params();
  wrong.password = "wrong";
  wrong.userId = 10;
  claim.userId = 2;
  newcomer.userId = 11;
  struct Case {
    const char* why;
    testing::LoginParams params;
    int maxConnections;
  };
  const Case cases[] = {{"wrong password", wrong, 16}, {"claim refused", claim, 16}, {"full", newcomer, 2}};
  std::uint8_t octet = 20;
  for (const Case& k : cases) {
    TOrvexServerSettings s = server->Settings();
    s.maxConnections = k.maxConnections;
    server->Update(s, nullptr);
    testing::PlayerClient c;
    ASSERT_TRUE(c.Connect(server->TCPPort(), "127.0.0.1", 5000, octet++)) << k.why;
    ASSERT_TRUE(c.SendHello());
    testing::Frame f;
    ASSERT_EQ(c.Read(f), testing::ReadStatus::rsOk) << k.why;
    c.SetClientId(f.clientId);
    for (int i = 0; i < kRefusedLoginsPerConnection; ++i) {
      ASSERT_TRUE(c.SendCredentials(k.params)) << k.why;
      ASSERT_EQ(c.Read(f), testing::ReadStatus::rsOk) << k.why << " " << i;
      EXPECT_EQ(f.msgId, kMsgLoginRefused) << k.why << " " << i;
    }
    EXPECT_TRUE(c.WaitClosed()) << k.why;
  }
  EXPECT_EQ(Count("Too many refused logins: the connection is closed."), 3);
  ExpectRelayed(a, b, "a1");
}

TEST_F(ClockedRelay, AllZeroNodeOfUnknownDriversBelongsToNobody) {
  std::string error;
  testing::RelayPlayer a, u1, u2;
  ASSERT_TRUE(a.Join(server->TCPPort(), Params(), testing::ClientKind::ckDosBox, {}, &error)) << error;
  const auto unknownKind = static_cast<testing::ClientKind>(7);
  testing::LoginParams p1 = Params(), p2 = Params();
  p1.userId = 2;
  p2.userId = 3;
  // Both register, keeping the all-zero node they had; neither is answered "held".
  ASSERT_TRUE(u1.Join(server->TCPPort(), p1, unknownKind, {}, &error)) << error;
  ASSERT_TRUE(u2.Join(server->TCPPort(), p2, unknownKind, {}, &error)) << error;
  EXPECT_EQ(Count("Connection synchronized. TCP("), 3);
  EXPECT_EQ(Count("Driver of unknown kind (source network 7): the player has no node, so nothing it sends is "
                  "relayed."),
            2);
  // Nobody speaks for the all-zero node; the others' datagrams reach them.
  const std::string text = "zero";
  ASSERT_TRUE(u1.SendIpx(a.Node(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  Bytes got;
  EXPECT_EQ(a.Udp.Receive(got, kNoReplyMs), testing::ReadStatus::rsTimeout);
  const testing::IpxNode everyone = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(a.SendIpx(everyone, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_EQ(u1.Udp.Receive(got, 5000), testing::ReadStatus::rsOk);
  ASSERT_EQ(u2.Udp.Receive(got, 5000), testing::ReadStatus::rsOk);
}

}  // namespace
}  // namespace orvex
