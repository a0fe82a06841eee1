// The built orvexserver with a stranger beside honest players: a claim of a player's UserID and room
// from another address takes its place only once its connection is gone (an idle player keeps it, a
// vanished one is found by the transport), an unregistered login holds a place
// against a newcomer for 10 s at most, and one address guesses the game password only slowly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/PlayerLoginTest.h"

namespace orvex::testing {
namespace {

using ClaimClock = std::chrono::steady_clock;

double SecondsSince(ClaimClock::time_point t0) {
  return std::chrono::duration<double>(ClaimClock::now() - t0).count();
}

class PlayerClaimE2E : public PlayerLoginTest {
 protected:
  static constexpr uint16_t kAccepted = static_cast<uint16_t>(MsgId::miLoginAccepted);
  static constexpr uint16_t kRefused = static_cast<uint16_t>(MsgId::miLoginRefused);
};

// A registered player that sends nothing on TCP or UDP for 120 s (its client may ping as rarely as once
// in 299 s) keeps its place: a stranger claims its UserID and room from another address every 10 s
// meanwhile, and every claim is refused. The player then relays, both ways, and pings.
TEST_F(PlayerClaimE2E, IdlePlayerKeepsItsPlaceAgainstClaimsFromAnotherAddressForTwoMinutes) {
  Server().Config().Set("Server1", "MaxConnections", "2");
  ASSERT_TRUE(StartServer());
  std::vector<std::unique_ptr<RelayPlayer>> players;
  ASSERT_NO_FATAL_FAILURE(JoinPlayers(players, 2));
  RelayPlayer& a = *players[0];
  RelayPlayer& b = *players[1];
  uint8_t payload[4] = {'l', 'a', 's', 't'};
  ASSERT_TRUE(b.SendIpx(a.Node(), payload, sizeof payload));  // the last it sends for two minutes
  Bytes got;
  ASSERT_EQ(a.Udp.Receive(got, 5000), ReadStatus::rsOk);
  const auto silentSince = ClaimClock::now();
  int claims = 0, refused = 0;
  for (int k = 0; SecondsSince(silentSince) < 120; ++k) {
    PlayerClient stranger;
    ++claims;
    if (LoginAnswer(stranger, 9, User(2)) == kRefused) ++refused;
    std::this_thread::sleep_until(silentSince + std::chrono::seconds(10 * (k + 1)));
  }
  RecordProperty("claimsRefused", std::to_string(refused) + "/" + std::to_string(claims));
  EXPECT_GE(claims, 12);
  EXPECT_EQ(refused, claims) << "an idle player's place was taken";
  EXPECT_EQ(Server().CountInLog("Dropping existing client connection..."), 0u);
  uint8_t back[2] = {'b', '1'};
  ASSERT_TRUE(b.SendIpx(a.Node(), back, sizeof back));
  EXPECT_EQ(a.Udp.Receive(got, 5000), ReadStatus::rsOk) << "the idle player relays";
  uint8_t to[2] = {'a', '1'};
  ASSERT_TRUE(a.SendIpx(b.Node(), to, sizeof to));
  EXPECT_EQ(b.Udp.Receive(got, 5000), ReadStatus::rsOk) << "the idle player is relayed to";
  Frame pong;
  ASSERT_TRUE(b.Tcp.SendPing());
  EXPECT_EQ(b.Tcp.Read(pong), ReadStatus::rsOk) << "the idle player kept its connection";
}

// A network namespace of the test's own, joined to this one by a veth pair: the player's machine. Its
// end of the pair set down, the player vanishes without a FIN. Needs root and `ip`; Why() says what is
// missing when it cannot be made.
class PlayerLink {
 public:
  PlayerLink() {
    const int tag = static_cast<int>(::getpid() % 200) + 20;
    FNs = "orvexlink" + std::to_string(::getpid());
    FHostEnd = "ovxh" + std::to_string(::getpid() % 100000);
    FPlayerEnd = "ovxp" + std::to_string(::getpid() % 100000);
    FHost = "10.251." + std::to_string(tag) + ".1";
    FPlayer = "10.251." + std::to_string(tag) + ".2";
    if (::geteuid() != 0) {
      FWhy = "not root: the test cannot make a network namespace";
      return;
    }
    if (!Run("ip -V")) {
      FWhy = "no `ip` command";
      return;
    }
    if (!Run("ip netns add " + FNs)) {
      FWhy = "`ip netns add` failed: no network namespaces here";
      return;
    }
    FMade = true;
    FReady = Run("ip link add " + FHostEnd + " type veth peer name " + FPlayerEnd) &&
             Run("ip link set " + FPlayerEnd + " netns " + FNs) &&
             Run("ip addr add " + FHost + "/30 dev " + FHostEnd) && Run("ip link set " + FHostEnd + " up") &&
             Run("ip -n " + FNs + " addr add " + FPlayer + "/30 dev " + FPlayerEnd) &&
             Run("ip -n " + FNs + " link set " + FPlayerEnd + " up") &&
             Run("ip -n " + FNs + " link set lo up");
    if (!FReady) FWhy = "the veth pair could not be made";
  }
  ~PlayerLink() {
    if (!FMade) return;
    Run("ip link del " + FHostEnd);
    Run("ip netns del " + FNs);
  }
  PlayerLink(const PlayerLink&) = delete;
  PlayerLink& operator=(const PlayerLink&) = delete;

  bool Ready() const { return FReady; }
  const std::string& Why() const { return FWhy; }
  const std::string& HostAddress() const { return FHost; }
  // Runs `work` on a thread inside the player's namespace: the sockets it makes are the player's.
  bool RunInside(const std::function<void()>& work) {
    bool entered = false;
    std::thread t([&] {
      const int fd = ::open(("/var/run/netns/" + FNs).c_str(), O_RDONLY | O_CLOEXEC);
      entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (entered) work();
    });
    t.join();
    return entered;
  }
  bool SetPlayerEndDown() { return Run("ip -n " + FNs + " link set " + FPlayerEnd + " down"); }

 private:
  static bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

  std::string FNs, FHostEnd, FPlayerEnd, FHost, FPlayer, FWhy;
  bool FMade = false, FReady = false;
};

// A full server (MaxConnections 2) with a player on loopback and a registered player on a machine of its
// own behind a veth pair. The player's link goes down: no FIN, no reset, nothing. A stranger's claim of its
// UserID from another address is refused at once; the player, back from another address and trying every
// 2 s, is in within 60 s (the transport finds the dead connection about 45 s after its last traffic), and
// relays.
TEST_F(PlayerClaimE2E, PlayerWhoseLinkDiesWithoutAFinIsBackFromAnotherAddressWithinAMinute) {
  PlayerLink link;
  if (!link.Ready()) GTEST_SKIP() << link.Why();
  Server().Config().Set("OrvexServer", "LocalAddress", "0.0.0.0");
  Server().Config().Set("Server1", "MaxConnections", "2");
  ASSERT_TRUE(StartServer());
  std::string error;
  RelayPlayer other(3);
  ASSERT_TRUE(other.Join(Server().Ports().tcp, User(11), ClientKind::ckDosBox, {}, &error)) << error;

  PlayerClient player;
  int udp = -1;
  bool joined = false;
  ASSERT_TRUE(link.RunInside([&] {
    if (!player.Connect(Server().Ports().tcp, link.HostAddress(), 5000)) {
      error = "TCP connect from the namespace failed";
      return;
    }
    if (!player.Login(User(10), &error)) return;
    udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(player.Reply().relayPort);
    ::inet_pton(AF_INET, link.HostAddress().c_str(), &to.sin_addr);
    IpxHeader h;
    h.dest.network = 9999;
    h.dest.node = player.Reply().node;
    h.dest.socket = 2;
    h.src.network = static_cast<uint32_t>(ClientKind::ckDosBox);
    h.src.socket = 2;
    const Bytes registration = BuildIpx(h, nullptr, 0);
    uint8_t reply[64];
    pollfd p{udp, POLLIN, 0};
    joined = udp >= 0 &&
             ::sendto(udp, registration.data(), registration.size(), 0, reinterpret_cast<sockaddr*>(&to),
                      sizeof to) == static_cast<ssize_t>(registration.size()) &&
             ::poll(&p, 1, 5000) == 1 &&
             ::recv(udp, reply, sizeof reply, 0) == static_cast<ssize_t>(kIpxHeaderSize);
    if (!joined && error.empty()) error = "no registration reply in the namespace";
  })) << "cannot enter the namespace";
  ASSERT_TRUE(joined) << error;
  ASSERT_TRUE(link.SetPlayerEndDown());
  const auto downAt = ClaimClock::now();

  PlayerClient stranger;
  EXPECT_EQ(LoginAnswer(stranger, 9, User(10)), kRefused) << "the player's connection still stands";
  double backAt = -1;
  std::unique_ptr<RelayPlayer> back;
  while (SecondsSince(downAt) < 75 && backAt < 0) {
    const auto next = ClaimClock::now() + std::chrono::seconds(2);
    auto attempt = std::make_unique<RelayPlayer>(4);
    LoginParams again = User(10);
    again.pastServerFull = true;
    if (attempt->Join(Server().Ports().tcp, again, ClientKind::ckDosBox, {}, nullptr)) {
      backAt = SecondsSince(downAt);
      back = std::move(attempt);
    }
    std::this_thread::sleep_until(next);
  }
  RecordProperty("backAfterLinkDownS", std::to_string(backAt));
  ASSERT_GT(backAt, 0.0) << "the dead connection was never found";
  EXPECT_LE(backAt, 60.0) << "the dead connection was found late";
  EXPECT_GE(backAt, 10.0) << "the player's place went before its connection was found dead";
  uint8_t payload[2] = {'o', 'k'};
  ASSERT_TRUE(back->SendIpx(other.Node(), payload, sizeof payload));
  Bytes got;
  EXPECT_EQ(other.Udp.Receive(got, 5000), ReadStatus::rsOk) << "it relays";
  if (udp >= 0) ::close(udp);
}

// MaxConnections 6: four strangers' logins from four addresses that never register, and two honest
// logins of one address that register 9.5 s after their login. A newcomer of a fifth address, trying every
// second, gets in within about 11 s, in place of the oldest stranger; three more newcomers take the other
// strangers' places; the honest players keep theirs and relay.
TEST_F(PlayerClaimE2E, UnregisteredLoginsOfManyAddressesGiveWayWhileSlowRegistrarsKeepTheirPlaces) {
  Server().Config().Set("Server1", "MaxConnections", "6");
  ASSERT_TRUE(StartServer());
  std::string error;
  std::vector<std::unique_ptr<PlayerClient>> strangers;
  const auto t0 = ClaimClock::now();
  double oldestStrangerInAt = -1;  // its 10 s are counted from its login, however long the start took
  double newestStrangerInAt = -1;
  for (int i = 0; i < 4; ++i) {
    strangers.push_back(std::make_unique<PlayerClient>());
    ASSERT_EQ(LoginAnswer(*strangers.back(), static_cast<uint8_t>(11 + i), User(101 + i)), kAccepted);
    if (i == 0) oldestStrangerInAt = SecondsSince(t0);
    newestStrangerInAt = SecondsSince(t0);
  }
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(500));
  RelayPlayer honest1(20), honest2(20);
  const auto honestAt = ClaimClock::now();
  ASSERT_TRUE(honest1.Login(Server().Ports().tcp, User(201), &error)) << error;
  ASSERT_TRUE(honest2.Login(Server().Ports().tcp, User(202), &error)) << error;

  bool registered = false;
  double firstInAt = -1;
  PlayerClient newcomer;
  for (int k = 1; k <= 14 && firstInAt < 0; ++k) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(k));
    if (!registered && ClaimClock::now() >= honestAt + std::chrono::milliseconds(9500)) {
      EXPECT_TRUE(honest1.Register(ClientKind::ckDosBox, {}, &error)) << error;
      EXPECT_TRUE(honest2.Register(ClientKind::ckDosBox, {}, &error)) << error;
      registered = true;
    }
    if (LoginAnswer(newcomer, 30, User(300)) == kAccepted) firstInAt = SecondsSince(t0);
  }
  RecordProperty("firstNewcomerInS", std::to_string(firstInAt));
  EXPECT_GE(firstInAt, 9.9) << "a login still within its 10 s lost its place";
  // The newcomer tries every second: the first try after the oldest stranger's 10 s, and its answer.
  EXPECT_LE(firstInAt - oldestStrangerInAt, 12.0) << "unregistered logins held their places too long";
  EXPECT_TRUE(strangers[0]->WaitClosed()) << "the oldest stranger's login goes first";
  EXPECT_TRUE(registered);

  // The other strangers logged in a moment after the oldest: the newcomers come once each has had its 10 s.
  std::this_thread::sleep_until(
      t0 + std::chrono::milliseconds(static_cast<int>(newestStrangerInAt * 1000) + 10200));
  std::vector<std::unique_ptr<PlayerClient>> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(std::make_unique<PlayerClient>());
    EXPECT_EQ(LoginAnswer(*more.back(), static_cast<uint8_t>(31 + i), User(301 + i)), kAccepted) << i;
  }
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(strangers[static_cast<size_t>(i)]->WaitClosed()) << i;
  // Full now of registered players and logins within their first 10 s: the next newcomer is refused.
  PlayerClient late;
  EXPECT_EQ(LoginAnswer(late, 35, User(305)), kRefused);
  uint8_t payload[2] = {'h', 'i'};
  ASSERT_TRUE(honest1.SendIpx(honest2.Node(), payload, sizeof payload));
  Bytes got;
  EXPECT_EQ(honest2.Udp.Receive(got, 5000), ReadStatus::rsOk) << "the honest players relay";
  Frame pong;
  ASSERT_TRUE(honest1.Tcp.SendPing());
  EXPECT_EQ(honest1.Tcp.Read(pong), ReadStatus::rsOk);
}

// Four connections of one address guess the game password for 10 s: the address is answered a bounded
// number of times, and a connection that sent three wrong passwords is closed. A player of another address
// logs in at once meanwhile; the guessing address logs in at once 10 s after it stopped.
TEST_F(PlayerClaimE2E, GuessingAddressIsPacedAndNoOtherAddressIsSlowed) {
  Server().Config().Set("Server1", "Password", "right");
  ASSERT_TRUE(StartServer());
  constexpr uint8_t kGuesser = 40;
  std::atomic<int> answered{0}, closedAfterThird{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> guessers;
  for (int g = 0; g < 4; ++g)
    guessers.emplace_back([&, g] {
      int guess = 0;
      while (!stop.load()) {
        PlayerClient c;
        Frame hello;
        if (!c.Connect(Server().Ports().tcp, "127.0.0.1", 5000, kGuesser) || !c.SendHello() ||
            c.Read(hello) != ReadStatus::rsOk)
          continue;
        c.SetClientId(hello.clientId);
        for (int onConnection = 1; !stop.load(); ++onConnection) {
          LoginParams p = Params();
          p.password = "guess-" + std::to_string(g) + "-" + std::to_string(++guess);
          Frame answer;
          if (!c.SendCredentials(p)) break;
          ReadStatus st = ReadStatus::rsTimeout;
          while (st == ReadStatus::rsTimeout && !stop.load()) st = c.Read(answer, 200);  // paced: waits
          if (st != ReadStatus::rsOk) break;
          ++answered;
          if (onConnection == 3 && c.WaitClosed(2000)) ++closedAfterThird;
          if (onConnection == 3) break;
        }
        c.Abort();
      }
    });
  const auto t0 = ClaimClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // Another address, meanwhile: logged in at once.
  PlayerClient player;
  const auto loginStart = ClaimClock::now();
  EXPECT_EQ(LoginAnswer(player, 41, User(7)), kAccepted);
  const double loginS = SecondsSince(loginStart);
  std::this_thread::sleep_until(t0 + std::chrono::seconds(10));
  stop = true;
  for (auto& t : guessers) t.join();
  const auto stoppedAt = ClaimClock::now();
  RecordProperty("guessesAnswered", answered.load());
  RecordProperty("otherAddressLoginS", std::to_string(loginS));
  EXPECT_LT(loginS, 1.0) << "another address was slowed";
  // A burst of 5, then one every 2 s: at most 5 + 10 / 2 (+1 for the edges) in 10 s.
  EXPECT_GE(answered.load(), 5);
  EXPECT_LE(answered.load(), 11) << "the guessing address was not paced";
  EXPECT_GE(closedAfterThird.load(), 1) << "three wrong passwords end a connection";
  EXPECT_TRUE(
      Server().WaitForText("Wrong passwords from 127.0.0.40: its logins wait for one check every 2 s."));

  std::this_thread::sleep_until(stoppedAt + std::chrono::seconds(10));
  PlayerClient again;
  const auto againStart = ClaimClock::now();
  EXPECT_EQ(LoginAnswer(again, kGuesser, User(8)), kAccepted);
  EXPECT_LT(SecondsSince(againStart), 1.0) << "the guessing address is still paced 10 s after it stopped";
}

}  // namespace
}  // namespace orvex::testing
