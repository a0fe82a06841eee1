// The built orvexserver against someone who shares the players' IPv4 address and never logs in: it
// sends relay registrations naming every TCP port to take a player's relay endpoint over. The players
// keep their endpoints, nothing reaches the stranger, and its address is soon ignored, though not for
// a player that logs in from it afterwards, unless the stranger sweeps while that player waits. And
// against a logged-in player whose native driver names another player's node: it is refused, a DOSBox
// player takes its own node back from it, and only a new login of the holder's user takes the node of a
// holder that fell silent, while a stranger of its address gains nothing and pays for its tries.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
  // Logged in before the sweep, registering only after it.
  RelayPlayer early;
  LoginParams pe = Params("room-1");
  pe.userId = 4;
  std::string error;
  ASSERT_TRUE(early.Login(Server().Ports().tcp, pe, &error)) << error;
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

  // The address is ignored now, with one line: a player logged in from it before the block gets no
  // reply, while the registered players go on. A player that logs in afterwards registers and relays.
  ASSERT_TRUE(Server().WaitForText(
      "IPXRelay: Too many refused registrations from 127.0.0.1: its registrations are ignored for 60 s."));
  EXPECT_FALSE(early.Register(ClientKind::ckDosBox, {}, &error, kNoReplyMs));
  EXPECT_NE(error.find("no registration reply"), std::string::npos) << error;
  RelayPlayer late;
  LoginParams p = Params("room-1");
  p.userId = 3;
  ASSERT_TRUE(late.Join(Server().Ports().tcp, p, ClientKind::ckDosBox, {}, &error)) << error;
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(late, a, "late-0"));
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(a, late, "a-late"));
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(a, b, "a-end"));
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(b, a, "b-end"));
  EXPECT_EQ(Server().CountInLog("Too many refused registrations from"), 1u);
}

TEST_F(RelayTakeoverE2E, BlockedAddressStillRegistersAPlayerThatLogsInAfterwardsAndNoOneElse) {
  ASSERT_TRUE(StartServer());
  RelayPlayer a;
  Join(a, 1);
  RelayPlayer early;
  LoginParams pe = Params("room-1");
  pe.userId = 2;
  std::string error;
  ASSERT_TRUE(early.Login(Server().Ports().tcp, pe, &error)) << error;

  // A stranger on the players' address blocks it with registrations naming a port nobody logged in from.
  UdpEndpoint stranger;
  const uint16_t relay = Server().Ports().relay;
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(stranger.SendTo(relay, RegistrationFor(1)));
  ASSERT_TRUE(Server().WaitForText("Too many refused registrations from 127.0.0.1"));
  EXPECT_FALSE(early.Register(ClientKind::ckDosBox, {}, &error, kNoReplyMs)) << "logged in before the block";

  // A player that logs in now registers and relays both ways.
  RelayPlayer late;
  LoginParams pl = Params("room-1");
  pl.userId = 3;
  ASSERT_TRUE(late.Join(Server().Ports().tcp, pl, ClientKind::ckDosBox, {}, &error)) << error;
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(late, a, "late-1"));
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(a, late, "a-1"));

  // The stranger goes on, naming the new player, the early one and nobody, while another player logs
  // in: nothing is answered, nothing moves and nothing more is logged about it.
  ASSERT_TRUE(Server().WaitForCount("Connection synchronized. TCP(", 2));  // the log has caught up
  const size_t refusedLines = Server().CountInLog("Unable to synchronize connection for");
  RelayPlayer other;
  LoginParams po = Params("room-1");
  po.userId = 5;
  for (int i = 0; i < 3000; ++i) {
    const uint16_t port = i % 3 == 0 ? late.Tcp.LocalPort() : i % 3 == 1 ? early.Tcp.LocalPort() : 1;
    ASSERT_TRUE(stranger.SendTo(relay, RegistrationFor(port)));
    if (i == 1500) {
      ASSERT_TRUE(other.Login(Server().Ports().tcp, po, &error)) << error;
    }
  }
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(late, a, "late-2"));
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(a, late, "a-2"));
  Bytes got;
  EXPECT_EQ(stranger.Receive(got, kNoReplyMs), ReadStatus::rsTimeout);
  // The player that logged in during the flood registers after it; its line comes after any of the
  // flood's.
  ASSERT_TRUE(other.Register(ClientKind::ckDosBox, {}, &error)) << error;
  ASSERT_TRUE(Server().WaitForCount("Connection synchronized. TCP(", 3));
  EXPECT_EQ(Server().CountInLog("Unable to synchronize connection for"), refusedLines);
  EXPECT_EQ(Server().CountInLog("Connection synchronized. TCP("), 3u);  // a, late and other
}

TEST_F(RelayTakeoverE2E, SweepFromABlockedAddressWhileAPlayerWaitsWinsNothing) {
  ASSERT_TRUE(StartServer());
  RelayPlayer a, b;
  Join(a, 1);
  Join(b, 2);
  UdpEndpoint stranger;
  const uint16_t relay = Server().Ports().relay;
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(stranger.SendTo(relay, RegistrationFor(1)));
  ASSERT_TRUE(Server().WaitForText("Too many refused registrations from 127.0.0.1"));
  // V logs in from the blocked address; its game is still starting, so it has not registered yet.
  RelayPlayer v;
  LoginParams pv = Params("room-1");
  pv.userId = 3;
  std::string error;
  ASSERT_TRUE(v.Login(Server().Ports().tcp, pv, &error)) << error;

  // The stranger names every TCP port, V's among them, while A and B talk.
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
  EXPECT_EQ(answered, 0) << "the stranger got a reply or A's datagrams";

  // The node V would have had from the stranger's registration is nobody's: A's datagrams to it reach
  // no one, and the stranger's datagrams under it do not reach A.
  const IpxNode strangerNode = LoopbackNode(stranger.LocalPort());
  const std::string toV = "a-v";
  ASSERT_TRUE(a.SendIpx(strangerNode, reinterpret_cast<const uint8_t*>(toV.data()), toV.size()));
  IpxHeader h;
  h.dest.node = a.Node();
  h.dest.socket = 0x4000;
  h.src.node = strangerNode;
  h.src.socket = 0x4000;
  const std::string asV = "stranger-as-v";
  ASSERT_TRUE(stranger.SendTo(relay, BuildIpx(h, reinterpret_cast<const uint8_t*>(asV.data()), asV.size())));
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(b, a, "b-end"));  // the next datagram A gets is B's
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(a, b, "a-end"));
  EXPECT_EQ(stranger.Receive(got, kNoReplyMs), ReadStatus::rsTimeout);

  // The price: the block heard the sweep's guesses, then closed to V as well until it ends; one line.
  ASSERT_TRUE(Server().WaitForText(
      "IPXRelay: Too many registrations from 127.0.0.1 while a player waits: its registrations are ignored "
      "until its block ends."));
  EXPECT_FALSE(v.Register(ClientKind::ckDosBox, {}, &error, kNoReplyMs));
  EXPECT_TRUE(Server().WaitForCount("Connection synchronized. TCP(", 2));
  EXPECT_EQ(Server().CountInLog("Connection synchronized. TCP("), 2u) << "only A and B are bound";
  EXPECT_EQ(Server().CountInLog("while a player waits"), 1u);
}

// The node of a registration as a native driver names it.
IpxNode TakeoverNativeNode(uint8_t last) { return {0x00, 0x60, 0x8C, 0x12, 0x34, last}; }

// The only test that waits out the relay's 30 s of silence on the real clock (the in-process relay
// tests drive the clock through the boundary); it waits once.
TEST_F(RelayTakeoverE2E, SilentNativePlayersNodeGoesOnlyToItsUsersNewLogin) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::seconds;
  ASSERT_TRUE(StartServer());
  std::string error;
  const auto login = [&](RelayPlayer& p, int userId, const char* room) {
    LoginParams params = Params(room);
    params.userId = userId;
    params.name = "P" + std::to_string(userId);
    ASSERT_TRUE(p.Login(Server().Ports().tcp, params, &error)) << error;
  };
  RelayPlayer a, b, g;
  Join(b, 2);
  // G waits in room 2, where A's user comes back.
  ASSERT_NO_FATAL_FAILURE(login(g, 7, "room-2"));
  ASSERT_TRUE(g.Register(ClientKind::ckDosBox, {}, &error)) << error;
  const IpxNode node = TakeoverNativeNode(7);
  ASSERT_NO_FATAL_FAILURE(login(a, 1, "room-1"));
  ASSERT_TRUE(a.Register(ClientKind::ckNativeDos, node, &error)) << error;
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(b, a, "b-0"));
  // A's last datagram: the relay heard A between these two instants, and never again.
  const Clock::time_point sentAt = Clock::now();
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(a, b, "a-last"));
  const Clock::time_point heardBy = Clock::now();

  // From A's address: S and F, other users; E, who registers later; C, A's user back in room 2. D logs
  // in from another address.
  RelayPlayer s, f, e, c, d(2);
  ASSERT_NO_FATAL_FAILURE(login(s, 3, "room-1"));
  ASSERT_NO_FATAL_FAILURE(login(f, 6, "room-1"));
  ASSERT_NO_FATAL_FAILURE(login(e, 5, "room-1"));
  ASSERT_NO_FATAL_FAILURE(login(c, 1, "room-2"));
  ASSERT_NO_FATAL_FAILURE(login(d, 4, "room-1"));

  // While A may still be heard from, S's burst of 30 registrations naming A's node is refused; S's login
  // pays for it, with one line, and not their address: E, logged in before it, registers afterwards.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(s.SendRegistration(ClientKind::ckNativeDos, node));
  EXPECT_FALSE(d.Register(ClientKind::ckNativeWin9x, node, &error, kNoReplyMs));
  ASSERT_TRUE(e.Register(ClientKind::ckDosBox, {}, &error)) << error;
  Bytes got;
  EXPECT_EQ(s.Udp.Receive(got, 0), ReadStatus::rsTimeout);
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(b, a, "b-1"));
  EXPECT_TRUE(
      Server().WaitForText("IPXRelay: A login from 127.0.0.1 had too many registrations refused: those "
                           "beyond its budget (20, then one per 0.5 s) are dropped."));
  EXPECT_EQ(Server().CountInLog("Too many refused registrations"), 0u);
  // C retries about once a second while less than 25 s have passed since A's last datagram left: A keeps
  // the node, and the retries stay within C's budget.
  int retries = 0;
  while (Clock::now() - sentAt < seconds(25)) {
    EXPECT_FALSE(c.Register(ClientKind::ckNativeDos, node, nullptr, kNoReplyMs)) << "retry " << retries;
    ++retries;
    ASSERT_NO_FATAL_FAILURE(ExpectRelayed(b, a, "b-r" + std::to_string(retries)));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }

  // More than 30 s after the relay last heard A: F, another user of A's address, and D, from another
  // address, are refused, and what B sends A still reaches A alone.
  std::this_thread::sleep_until(heardBy + seconds(31));
  EXPECT_FALSE(f.Register(ClientKind::ckNativeDos, node, &error, kNoReplyMs)) << "another user";
  EXPECT_FALSE(d.Register(ClientKind::ckNativeWin9x, node, &error, kNoReplyMs)) << "another address";
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(b, a, "b-2"));
  EXPECT_EQ(Drain(f.Udp) + Drain(d.Udp) + Drain(s.Udp), 0);
  // C, A's user, gets the node in room 2, and A leaves room 1.
  ASSERT_TRUE(c.Register(ClientKind::ckNativeDos, node, &error)) << error;
  EXPECT_TRUE(Server().WaitForText("Node taken by a new login of its user after it was silent for 30 s."));
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(g, c, "g-c"));
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(c, g, "c-g"));
  // B's datagrams to the node reach nobody now, and A's are not relayed any more.
  const std::string lostToNode = "b-lost";
  ASSERT_TRUE(b.SendIpx(node, reinterpret_cast<const uint8_t*>(lostToNode.data()), lostToNode.size()));
  const std::string lostFromA = "a-lost";
  ASSERT_TRUE(a.SendIpx(b.Node(), reinterpret_cast<const uint8_t*>(lostFromA.data()), lostFromA.size()));
  EXPECT_EQ(b.Udp.Receive(got, kNoReplyMs), ReadStatus::rsTimeout);
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(g, c, "g-c2"));  // the next datagram C gets is G's
  EXPECT_EQ(Drain(a.Udp) + Drain(d.Udp) + Drain(f.Udp) + Drain(s.Udp), 0);
  EXPECT_EQ(Server().CountInLog("Too many refused registrations"), 0u);
}

// Players whose game restarted: each driver retries its registration from a new endpoint, at 1, 5 or 20
// a second, while the old endpoint, silent from then on, still holds the player for 30 s. For half of
// them a stranger behind the same address first spent the login's budget with 25 registrations naming
// it. Every one is answered once the old endpoint has been silent for 30 s, none before, and its address
// is not blocked for the retries.
TEST_F(RelayTakeoverE2E, RegistrationRetriedFromANewEndpointIsAnsweredOnceTheOldOneFellSilent) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kSilence = std::chrono::seconds(30);
  constexpr auto kDeadline = std::chrono::seconds(8);  // a generous wait past the 30 s
  ASSERT_TRUE(StartServer());
  struct Retrier {
    int perSecond;
    bool budgetSpent;
    std::unique_ptr<RelayPlayer> player;
    Clock::time_point registeredFrom, registeredBy, next, answered;
    bool done = false;
  };
  std::vector<Retrier> retriers;
  for (const int perSecond : {1, 5, 20})
    for (const bool spent : {false, true}) retriers.push_back({perSecond, spent, nullptr, {}, {}, {}, {}});
  std::string error;
  for (std::size_t i = 0; i < retriers.size(); ++i) {
    Retrier& r = retriers[i];
    r.player = std::make_unique<RelayPlayer>(static_cast<uint8_t>(10 + i));  // an address of its own
    LoginParams p = Params("room-1");
    p.userId = 100 + static_cast<int>(i);
    ASSERT_TRUE(r.player->Login(Server().Ports().tcp, p, &error)) << error;
    r.registeredFrom = Clock::now();
    ASSERT_TRUE(r.player->Register(ClientKind::ckDosBox, {}, &error)) << error;
    r.registeredBy = Clock::now();  // the relay last heard the old endpoint in between
    if (r.budgetSpent) {
      IpxHeader h;
      h.dest.network = 9999;
      h.dest.node = r.player->Tcp.Reply().node;
      h.dest.socket = 2;
      h.src.socket = 2;
      UdpEndpoint stranger(0, static_cast<uint8_t>(10 + i));
      for (int k = 0; k < 25; ++k)
        ASSERT_TRUE(stranger.SendTo(Server().Ports().relay, BuildIpx(h, nullptr, 0)));
    }
    r.player->Udp.Reopen();  // the game restarted: a new endpoint, the old one silent
    r.next = Clock::now();
  }
  const Clock::time_point giveUp = retriers.back().registeredBy + kSilence + kDeadline;
  for (bool waiting = true; waiting && Clock::now() < giveUp;) {
    waiting = false;
    for (Retrier& r : retriers) {
      if (r.done) continue;
      waiting = true;
      Bytes got;
      if (r.player->Udp.Receive(got, 0) == ReadStatus::rsOk && got.size() == kIpxHeaderSize) {
        r.answered = Clock::now();
        r.done = true;
        continue;
      }
      if (Clock::now() >= r.next) {
        ASSERT_TRUE(r.player->SendRegistration(ClientKind::ckDosBox, {}));
        r.next += std::chrono::milliseconds(1000 / r.perSecond);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (const Retrier& r : retriers) {
    const std::string what =
        std::to_string(r.perSecond) + "/s" + (r.budgetSpent ? " after a stranger spent the budget" : "");
    EXPECT_TRUE(r.done) << what << ": never answered";
    if (!r.done) continue;
    EXPECT_GE(r.answered, r.registeredFrom + kSilence) << what << ": answered while the old endpoint held it";
    std::cout << what << ": answered "
              << std::chrono::duration_cast<std::chrono::milliseconds>(r.answered - r.registeredBy - kSilence)
                     .count()
              << " ms after the 30 s\n";
  }
  EXPECT_TRUE(Server().WaitForText("had too many registrations refused: those beyond its budget"));
  EXPECT_EQ(Server().CountInLog("Too many refused registrations"), 0u);
}

TEST_F(RelayTakeoverE2E, NativeRegistrationNamingAnotherPlayersNodeIsRefused) {
  ASSERT_TRUE(StartServer());
  RelayPlayer a, b, c, d;
  Join(a, 1);
  Join(b, 2);
  Join(c, 3);
  std::string error;
  const size_t refusedBefore = Server().CountInLog("Unable to synchronize connection for");

  // C, registered, registers again as a native driver naming A's node; D's first registration does so.
  EXPECT_FALSE(c.Register(ClientKind::ckNativeDos, a.Node(), &error, kNoReplyMs)) << "re-registration";
  LoginParams pd = Params("room-1");
  pd.userId = 4;
  ASSERT_TRUE(d.Login(Server().Ports().tcp, pd, &error)) << error;
  EXPECT_FALSE(d.Register(ClientKind::ckNativeWin9x, a.Node(), &error, kNoReplyMs)) << "first registration";
  EXPECT_TRUE(Server().WaitForCount("Unable to synchronize connection for", refusedBefore + 2));

  // B's datagrams to A's node all reach A, none C or D; A's reach B.
  constexpr int kRounds = 50;
  for (int i = 0; i < kRounds; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(ExpectRelayed(b, a, "b-" + n));
    ASSERT_NO_FATAL_FAILURE(ExpectRelayed(a, b, "a-" + n));
  }
  Bytes got;
  EXPECT_EQ(c.Udp.Receive(got, kNoReplyMs), ReadStatus::rsTimeout);
  EXPECT_EQ(Drain(c.Udp) + Drain(d.Udp), 0);

  // C keeps the node it had; D registers as a native driver with a node nobody holds.
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(c, a, "c-1"));
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(a, c, "a-c"));
  ASSERT_TRUE(d.Register(ClientKind::ckNativeDos, TakeoverNativeNode(1), &error)) << error;
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(d, a, "d-1"));
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(a, d, "a-d"));
  EXPECT_EQ(Drain(b.Udp) + Drain(c.Udp), 0);
}

TEST_F(RelayTakeoverE2E, DosBoxRegistrationTakesItsNodeFromANativePlayerThatNamedIt) {
  ASSERT_TRUE(StartServer());
  RelayPlayer a, native, dosbox;
  Join(a, 1);
  std::string error;
  // The native player names the node that the DOSBox player's endpoint registers as later.
  const IpxNode node = LoopbackNode(dosbox.Udp.LocalPort());
  LoginParams pn = Params("room-1");
  pn.userId = 2;
  ASSERT_TRUE(native.Join(Server().Ports().tcp, pn, ClientKind::ckNativeDos, node, &error)) << error;
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(a, native, "a-n"));

  LoginParams pd = Params("room-1");
  pd.userId = 3;
  ASSERT_TRUE(dosbox.Join(Server().Ports().tcp, pd, ClientKind::ckDosBox, {}, &error)) << error;
  ASSERT_TRUE(dosbox.Node() == node);
  EXPECT_TRUE(Server().WaitForText("Node taken by a DOSBox client registering from it."));
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(a, dosbox, "a-x"));
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(dosbox, a, "x-a"));
  // The native player's datagrams under the node are no longer relayed.
  const std::string lost = "n-lost";
  ASSERT_TRUE(native.SendIpx(a.Node(), reinterpret_cast<const uint8_t*>(lost.data()), lost.size()));
  Bytes got;
  EXPECT_EQ(a.Udp.Receive(got, kNoReplyMs), ReadStatus::rsTimeout);
  EXPECT_EQ(Drain(native.Udp), 0);

  // It stays logged in with its endpoint: a registration naming a free node brings it back.
  ASSERT_TRUE(native.Register(ClientKind::ckNativeDos, TakeoverNativeNode(2), &error)) << error;
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(a, native, "a-n2"));
  ASSERT_NO_FATAL_FAILURE(ExpectRelayed(native, a, "n2-a"));
  EXPECT_EQ(Drain(dosbox.Udp), 0);
}

}  // namespace
}  // namespace orvex::testing
