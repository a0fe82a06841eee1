// The built orvexserver with a stranger beside honest players: one claim rule whether the server is full
// or not (a live player's UserID is never taken from another address, and a player is back from its own
// address at once), a fair wait for the right password behind guessing connections of its own address,
// fresh addresses answered at once while thousands of addresses guess, and refused logins that end their
// connection after three, with the log bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/PlayerLoginTest.h"

namespace orvex::testing {
namespace {

using FairClock = std::chrono::steady_clock;

double FairSecondsSince(FairClock::time_point t0) {
  return std::chrono::duration<double>(FairClock::now() - t0).count();
}

constexpr uint16_t kFairAccepted = static_cast<uint16_t>(MsgId::miLoginAccepted);
constexpr uint16_t kFairRefused = static_cast<uint16_t>(MsgId::miLoginRefused);

// 127.0.0.0/8 addresses for many player addresses: 127.`b`.`c`.`d` in host order.
uint32_t FairLoopback(int b, int c, int d) {
  return (127u << 24) | (static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(c) << 8) |
         static_cast<uint32_t>(d);
}

class PlayerFairnessE2E : public PlayerLoginTest {
 protected:
  size_t LogBytes() {
    struct stat st {};
    return ::stat(Server().LogPath().c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  }
};

// ---- one claim rule ---------------------------------------------------------------------------------

// Four registered players, with a free place (MaxConnections 8) or without (4). A stranger with the game
// password claims player 2's UserID and room from another address, again and again: always refused,
// while player 2 keeps its connection and relays. Player 2 back from its own address gets in at once.
class PlayerClaimRuleE2E : public PlayerFairnessE2E, public ::testing::WithParamInterface<int> {};

TEST_P(PlayerClaimRuleE2E, ClaimOfALivePlayerFromAnotherAddressIsRefusedFullOrNot) {
  Server().Config().Set("Server1", "MaxConnections", std::to_string(GetParam()));
  ASSERT_TRUE(StartServer());
  std::vector<std::unique_ptr<RelayPlayer>> players;
  ASSERT_NO_FATAL_FAILURE(JoinPlayers(players, 4));
  RelayPlayer& b = *players[1];
  RelayFlow flow(b, *players[0]);
  flow.Start();
  for (int i = 0; i < 4; ++i) {
    const auto next = FairClock::now() + std::chrono::milliseconds(500);
    PlayerClient stranger;
    EXPECT_EQ(LoginAnswer(stranger, 9, User(2)), kFairRefused) << "claim " << i;
    std::this_thread::sleep_until(next);
  }
  flow.Stop();
  EXPECT_EQ(Server().CountInLog("Dropping existing client connection..."), 0u);
  EXPECT_GE(Server().CountInLog("Login refused: its user is logged in to this room from another address."),
            1u);
  EXPECT_LT(flow.LongestGapMs(), 1000) << "the player's relaying stalled";
  EXPECT_GE(flow.Received(), flow.Sent() - 5);
  Frame pong;
  ASSERT_TRUE(b.Tcp.SendPing());
  EXPECT_EQ(b.Tcp.Read(pong), ReadStatus::rsOk) << "the player kept its connection";

  RelayPlayer back(3);
  std::string error;
  LoginParams again = User(2);
  again.pastServerFull = true;
  EXPECT_TRUE(back.Join(Server().Ports().tcp, again, ClientKind::ckDosBox, {}, &error)) << error;
  EXPECT_TRUE(b.Tcp.WaitClosed()) << "its old login was replaced";
  EXPECT_EQ(Server().CountInLog("Dropping existing client connection..."), 1u);
  uint8_t payload[4] = {'b', 'a', 'c', 'k'};
  ASSERT_TRUE(back.SendIpx(players[0]->Node(), payload, sizeof payload));
  Bytes got;
  EXPECT_EQ(players[0]->Udp.Receive(got, 5000), ReadStatus::rsOk) << "it relays";
}

INSTANTIATE_TEST_SUITE_P(FreePlaceOrFull, PlayerClaimRuleE2E, ::testing::Values(8, 4),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return param.param == 4 ? std::string("Full") : std::string("FreePlace");
                         });

// A full server (MaxConnections 2). A player's client dies (its connection stays open, silent), before or
// after it registered; a stranger of another address claims its UserID and is refused; the player, back
// from its own address, is answered 200 at once and its old connection is closed.
class PlayerBackE2E : public PlayerFairnessE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(PlayerBackE2E, PlayerBackFromItsOwnAddressAtOnceAfterItsConnectionDied) {
  const bool registered = GetParam();
  Server().Config().Set("Server1", "MaxConnections", "2");
  ASSERT_TRUE(StartServer());
  std::string error;
  RelayPlayer other(3), dead(2);
  ASSERT_TRUE(other.Join(Server().Ports().tcp, User(11), ClientKind::ckDosBox, {}, &error)) << error;
  if (registered)
    ASSERT_TRUE(dead.Join(Server().Ports().tcp, User(10), ClientKind::ckDosBox, {}, &error)) << error;
  else
    ASSERT_TRUE(dead.Login(Server().Ports().tcp, User(10), &error)) << error;
  // The client died: from here on it sends nothing.
  PlayerClient stranger;
  EXPECT_EQ(LoginAnswer(stranger, 9, User(10)), kFairRefused) << "a claim from another address";

  RelayPlayer back(2);
  LoginParams again = User(10);
  again.pastServerFull = true;
  const auto t0 = FairClock::now();
  ASSERT_TRUE(back.Join(Server().Ports().tcp, again, ClientKind::ckDosBox, {}, &error)) << error;
  RecordProperty("backInS", std::to_string(FairSecondsSince(t0)));
  EXPECT_LT(FairSecondsSince(t0), 5.0) << "the player waited for its dead login";
  EXPECT_TRUE(dead.Tcp.WaitClosed()) << "its dead login was replaced";
  EXPECT_EQ(Server().CountInLog("Dropping existing client connection..."), 1u);
  uint8_t payload[2] = {'o', 'k'};
  ASSERT_TRUE(back.SendIpx(other.Node(), payload, sizeof payload));
  Bytes got;
  EXPECT_EQ(other.Udp.Receive(got, 5000), ReadStatus::rsOk) << "it relays";
}

INSTANTIATE_TEST_SUITE_P(RegisteredOrNot, PlayerBackE2E, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? std::string("Registered") : std::string("Unregistered");
                         });

// ---- a fair wait behind guessers of the player's address ---------------------------------------------

// Connections of one address that guess the game password without pause: each sends its next guess as
// soon as the last is answered, and connects again 100 ms after its connection was closed (three wrong
// guesses, or the bound per address). With `perConnection` guesses a connection (1: the single-guess
// guesser), a connection that made them is closed by the guesser as soon as the last is answered and
// replaced at once.
class Guessers {
 public:
  // `base`: the login parameters of the server, whose password the guessers replace.
  Guessers(uint16_t port, uint8_t octet, int count, const LoginParams& base, int perConnection = 0) {
    for (int g = 0; g < count; ++g)
      FThreads.emplace_back([this, port, octet, g, base, perConnection] {
        int guess = 0;
        while (!FStop.load()) {
          PlayerClient c;
          Frame hello;
          bool spent = false;
          if (c.Connect(port, "127.0.0.1", 5000, octet) && c.SendHello() &&
              c.Read(hello) == ReadStatus::rsOk) {
            c.SetClientId(hello.clientId);
            for (int made = 0; perConnection == 0 || made < perConnection; ++made) {
              LoginParams p = base;
              p.userId = 100 + g;
              p.password = "guess-" + std::to_string(g) + "-" + std::to_string(++guess);
              if (FStop.load() || !c.SendCredentials(p)) break;
              Frame answer;
              ReadStatus st = ReadStatus::rsTimeout;
              while (st == ReadStatus::rsTimeout && !FStop.load()) st = c.Read(answer, 200);
              if (st != ReadStatus::rsOk) break;
              ++FAnswered;
              spent = made + 1 == perConnection;
            }
          }
          c.Abort();
          if (!spent) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
  }
  ~Guessers() { Stop(); }
  Guessers(const Guessers&) = delete;
  Guessers& operator=(const Guessers&) = delete;
  void Stop() {
    FStop = true;
    for (auto& t : FThreads)
      if (t.joinable()) t.join();
  }
  int Answered() const { return FAnswered.load(); }

 private:
  std::atomic<bool> FStop{false};
  std::atomic<int> FAnswered{0};
  std::vector<std::thread> FThreads;
};

// G connections of the player's address guess the game password without pause, up to 16 of them before
// the player comes. The player sends the right password once: answered 200 after at most the checks queued
// before it (2 s each, with a margin), and still connected 10 s later. With 64 guessers the other 48 come
// after the player's credentials, so that the address goes past its bound per address again and again as
// they reconnect: the player keeps its place in line. (64 guessers there before it would hold every place of
// the address, and its new connection would be closed at its hello: PlayerGuessedAddressE2E.)
class PlayerBehindGuessersE2E : public PlayerFairnessE2E, public ::testing::WithParamInterface<int> {};

TEST_P(PlayerBehindGuessersE2E, RightPasswordBehindGuessingConnectionsIsAnsweredAndKept) {
  const int guessers = GetParam();
  const int before = std::min(guessers, 16);
  const double boundS = std::max(30.0, 2.0 * (before + 1) + 5.0);
  Server().Config().Set("Server1", "Password", "right");
  ASSERT_TRUE(StartServer());
  constexpr uint8_t kShared = 50;  // the address the player shares with the guessers (a NAT)
  Guessers guessing(Server().Ports().tcp, kShared, before, Params());
  // The address's burst is spent and every guesser waits for its turn.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  PlayerClient player;
  ASSERT_TRUE(player.Connect(Server().Ports().tcp, "127.0.0.1", 5000, kShared));
  ASSERT_TRUE(Hello(player));
  const auto sent = FairClock::now();
  ASSERT_TRUE(player.SendCredentials(User(7)));
  Guessers after(Server().Ports().tcp, kShared, guessers - before, Params());
  Frame answer;
  const ReadStatus st = player.Read(answer, static_cast<int>(boundS * 1000) + 10000);
  const double waitedS = FairSecondsSince(sent);
  RecordProperty("answeredAfterS", std::to_string(waitedS));
  ASSERT_EQ(st, ReadStatus::rsOk) << "no answer after " << waitedS << " s";
  EXPECT_EQ(answer.msgId, kFairAccepted);
  EXPECT_LE(waitedS, boundS) << "the right password waited behind more than the guesses ahead of it";
  std::this_thread::sleep_until(
      sent + std::chrono::duration_cast<FairClock::duration>(std::chrono::duration<double>(waitedS + 10.0)));
  Frame pong;
  ASSERT_TRUE(player.SendPing());
  EXPECT_EQ(player.Read(pong), ReadStatus::rsOk) << "closed before its time to register ran out";
  EXPECT_EQ(pong.msgId, static_cast<uint16_t>(MsgId::miPlayerPing));
  after.Stop();
  guessing.Stop();
  RecordProperty("guessesAnswered", guessing.Answered() + after.Answered());
  EXPECT_TRUE(
      Server().WaitForText("Wrong passwords from 127.0.0.50: its logins wait for one check every 2 s."));
  if (guessers + 1 > 64) {
    EXPECT_GE(Server().CountInLog("closing one of 127.0.0.50"), 1u) << "the address never passed its bound";
  }
}

INSTANTIATE_TEST_SUITE_P(Guessers, PlayerBehindGuessersE2E, ::testing::Values(8, 12, 64));

// 34 connections of the player's address guess without pause. The player mistypes the password: its 201
// comes after a wait of about 70 s, longer than the 60 s a connection has to log in. The guessers then
// stop (their waiting guesses go with their connections) and the player retypes on the same connection:
// the retype is answered 200, and the player is still connected 10 s later.
class PlayerRetypeE2E : public PlayerFairnessE2E {};

TEST_F(PlayerRetypeE2E, TypoAfterALongWaitLeavesTimeToRetypeOnTheSameConnection) {
  constexpr int kGuessers = 34;
  Server().Config().Set("Server1", "Password", "right");
  ASSERT_TRUE(StartServer());
  constexpr uint8_t kShared = 51;
  Guessers guessing(Server().Ports().tcp, kShared, kGuessers, Params());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  PlayerClient player;
  ASSERT_TRUE(player.Connect(Server().Ports().tcp, "127.0.0.1", 5000, kShared));
  ASSERT_TRUE(Hello(player));
  LoginParams typo = User(7);
  typo.password = "rihgt";
  auto sent = FairClock::now();
  ASSERT_TRUE(player.SendCredentials(typo));
  Frame answer;
  ASSERT_EQ(player.Read(answer, 90000), ReadStatus::rsOk) << "the typo was not answered";
  const double typoS = FairSecondsSince(sent);
  RecordProperty("typoAnsweredAfterS", std::to_string(typoS));
  EXPECT_EQ(answer.msgId, kFairRefused);
  EXPECT_GE(typoS, 55.0) << "the typo did not wait behind the guessers";
  guessing.Stop();
  sent = FairClock::now();
  ASSERT_TRUE(player.SendCredentials(User(7))) << "the connection was closed after the typo's answer";
  const ReadStatus st = player.Read(answer, 90000);
  const double retypeS = FairSecondsSince(sent);
  RecordProperty("retypeAnsweredAfterS", std::to_string(retypeS));
  ASSERT_EQ(st, ReadStatus::rsOk) << "the retype was not answered: " << ToString(st);
  EXPECT_EQ(answer.msgId, kFairAccepted);
  EXPECT_LE(retypeS, 2.0 * (kGuessers + 1) + 5.0);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  Frame pong;
  ASSERT_TRUE(player.SendPing());
  EXPECT_EQ(player.Read(pong), ReadStatus::rsOk) << "closed before its time to register ran out";
}

// A player mistypes (answered 201 at once); 8 single-guess connections of its address arrive and spend
// its checks; the player retypes on the same connection, and its retype waits behind theirs; 56 more
// single-guess connections of the address arrive, so that with the player it holds 65, past the bound per
// address, and each is replaced as soon as it is answered. The retype keeps its place in line: answered 200
// after the checks queued before it, and the player is still connected.
TEST_F(PlayerRetypeE2E, RetypeWaitingBehindSingleGuessConnectionsOfItsAddressIsAnswered) {
  constexpr int kFirst = 8, kMore = 56;
  Server().Config().Set("Server1", "Password", "right");
  ASSERT_TRUE(StartServer());
  constexpr uint8_t kShared = 52;
  PlayerClient player;
  ASSERT_TRUE(player.Connect(Server().Ports().tcp, "127.0.0.1", 5000, kShared));
  ASSERT_TRUE(Hello(player));
  LoginParams typo = User(7);
  typo.password = "rihgt";
  ASSERT_TRUE(player.SendCredentials(typo));
  Frame answer;
  ASSERT_EQ(player.Read(answer, 5000), ReadStatus::rsOk);
  ASSERT_EQ(answer.msgId, kFairRefused);
  Guessers first(Server().Ports().tcp, kShared, kFirst, Params(), 1);
  ASSERT_TRUE(
      Server().WaitForText("Wrong passwords from 127.0.0.52: its logins wait for one check every 2 s."));
  const auto sent = FairClock::now();
  ASSERT_TRUE(player.SendCredentials(User(7))) << "the connection was closed after the typo's answer";
  Guessers more(Server().Ports().tcp, kShared, kMore, Params(), 1);
  const ReadStatus st = player.Read(answer, 60000);
  const double retypeS = FairSecondsSince(sent);
  RecordProperty("retypeAnsweredAfterS", std::to_string(retypeS));
  ASSERT_EQ(st, ReadStatus::rsOk) << "the retype was not answered: " << ToString(st) << " after " << retypeS
                                  << " s";
  EXPECT_EQ(answer.msgId, kFairAccepted);
  // At most the first guessers' checks were queued before it: 2 s each, with a margin.
  EXPECT_LE(retypeS, 2.0 * (kFirst + 1) + 10.0);
  EXPECT_GE(Server().CountInLog("closing one of 127.0.0.52, which holds 65"), 1u)
      << "the address never went past its bound while the retype waited";
  more.Stop();
  first.Stop();
  Frame pong;
  ASSERT_TRUE(player.SendPing());
  EXPECT_EQ(player.Read(pong), ReadStatus::rsOk) << "the player lost its connection";
}

// 64 single-guess connections of one address, each replaced as soon as it is answered: the address holds
// all its places before login. What a stranger behind a player's own address can still do, and what it
// cannot: a newcomer of that address is closed (or, arriving just as a place freed, waits its turn in line
// and is answered); a newcomer of another address logs in at once; a player of the address that logged in
// before keeps playing; once the guesser stops, a newcomer of the address logs in within seconds.
class PlayerGuessedAddressE2E : public PlayerFairnessE2E {};

TEST_F(PlayerGuessedAddressE2E, SingleGuessConnectionsHoldTheirAddressesPlacesButNoPlayersLogin) {
  constexpr int kGuessers = 64;
  constexpr uint8_t kShared = 53;
  Server().Config().Set("Server1", "Password", "right");
  ASSERT_TRUE(StartServer());
  RelayPlayer playing(kShared), other(54);
  std::string error;
  ASSERT_TRUE(playing.Join(Server().Ports().tcp, User(11), ClientKind::ckDosBox, {}, &error)) << error;
  ASSERT_TRUE(other.Join(Server().Ports().tcp, User(12), ClientKind::ckDosBox, {}, &error)) << error;
  Guessers guessing(Server().Ports().tcp, kShared, kGuessers, Params(), 1);
  ASSERT_TRUE(
      Server().WaitForText("Wrong passwords from 127.0.0.53: its logins wait for one check every 2 s."));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // every guesser connected and in line

  PlayerClient newcomer;
  const uint16_t newcomerAnswer = LoginAnswer(newcomer, kShared, User(13), 150000);
  RecordProperty("newcomerAnswer", newcomerAnswer);
  if (newcomerAnswer == 0) {
    EXPECT_TRUE(Server().WaitForText("closing one of 127.0.0.53, which holds 65"))
        << "the newcomer was closed, but not for the bound of its address";
  } else {
    EXPECT_EQ(newcomerAnswer, kFairAccepted) << "a newcomer that found a place waits its turn and logs in";
  }
  PlayerClient elsewhere;
  const auto t0 = FairClock::now();
  EXPECT_EQ(LoginAnswer(elsewhere, 55, User(14)), kFairAccepted) << "another address";
  EXPECT_LT(FairSecondsSince(t0), 5.0) << "another address was slowed";

  Frame pong;
  ASSERT_TRUE(playing.Tcp.SendPing());
  EXPECT_EQ(playing.Tcp.Read(pong), ReadStatus::rsOk) << "the player of the address lost its connection";
  uint8_t payload[4] = {'p', 'l', 'a', 'y'};
  ASSERT_TRUE(playing.SendIpx(other.Node(), payload, sizeof payload));
  Bytes got;
  EXPECT_EQ(other.Udp.Receive(got, 5000), ReadStatus::rsOk) << "the player of the address stopped relaying";

  guessing.Stop();
  PlayerClient back;
  const auto t1 = FairClock::now();
  EXPECT_EQ(LoginAnswer(back, kShared, User(15)), kFairAccepted) << "the address once the guesser stopped";
  EXPECT_LT(FairSecondsSince(t1), 5.0);
  RecordProperty("guessesAnswered", guessing.Answered());
}

// ---- many guessing addresses -------------------------------------------------------------------------

// 2,048 addresses (127.2.x.y) guess the game password, each six times every 6 s (more than its burst),
// leaving their connections open with guesses waiting (about 650 new connections a second); fresh honest
// addresses (127.3.0.x), one every 250 ms, log in with the right password meanwhile: each is answered 200 at
// once.
TEST_F(PlayerFairnessE2E, FreshAddressesAreAnsweredAtOnceWhile2048AddressesGuess) {
  constexpr int kAddresses = 2048;
  constexpr int kThreads = 8;
  Server().Config().Set("Server1", "Password", "right");
  Server().Config().Set("OrvexServer", "LogLevel", "1");
  ASSERT_TRUE(StartServer());
  std::atomic<bool> stop{false};
  std::atomic<int> connections{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // This thread's addresses in turn, one every 25 ms: two connections each sending three guesses
      // without reading the answers (more than the address's burst), kept open until the address comes
      // round again (about 6 s later), so that guesses wait for their check meanwhile.
      const int per = kAddresses / kThreads;
      std::vector<std::unique_ptr<PlayerClient>> open(static_cast<size_t>(2 * per));
      for (int round = 0; !stop.load(); ++round)
        for (int k = 0; k < per && !stop.load(); ++k) {
          const int i = t * per + k;
          const auto next = FairClock::now() + std::chrono::milliseconds(25);
          for (int j = 0; j < 2; ++j) {
            auto& c = open[static_cast<size_t>(2 * k + j)];
            if (c) c->Abort();
            c = std::make_unique<PlayerClient>();
            if (!c->ConnectFrom(Server().Ports().tcp, FairLoopback(2, i / 250, 1 + i % 250)) ||
                !Hello(*c))
              continue;
            ++connections;
            for (int n = 0; n < 3; ++n) {
              LoginParams p = User(1000 + i);
              p.password = "guess-" + std::to_string(round) + "-" + std::to_string(j) + std::to_string(n);
              c->SendCredentials(p);
            }
          }
          std::this_thread::sleep_until(next);
        }
      for (auto& c : open)
        if (c) c->Abort();
    });
  // Every address has guessed more than its burst, twice, before the first honest login: about 13 s, longer
  // where the guessing threads run slower (a sanitizer build on few cores).
  const auto warmup = FairClock::now();
  while (connections.load() < kAddresses * 4 && FairSecondsSince(warmup) < 90)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double slowest = 0;
  int answeredAtOnce = 0;
  constexpr int kHonest = 20;
  for (int h = 1; h <= kHonest; ++h) {
    const auto next = FairClock::now() + std::chrono::milliseconds(250);
    PlayerClient honest;
    const auto t0 = FairClock::now();
    uint16_t answer = 0;
    if (honest.ConnectFrom(Server().Ports().tcp, FairLoopback(3, 0, h)) && Hello(honest)) {
      Frame f;
      if (honest.SendCredentials(User(h)) && honest.Read(f, 10000) == ReadStatus::rsOk) answer = f.msgId;
    }
    const double s = FairSecondsSince(t0);
    slowest = std::max(slowest, s);
    EXPECT_EQ(answer, kFairAccepted) << "honest address " << h << " after " << s << " s";
    if (answer == kFairAccepted && s < 2.0) ++answeredAtOnce;
    std::this_thread::sleep_until(next);
  }
  stop = true;
  for (auto& t : threads) t.join();
  RecordProperty("guessingConnections", connections.load());
  RecordProperty("slowestHonestLoginS", std::to_string(slowest));
  EXPECT_EQ(answeredAtOnce, kHonest) << "slowest honest login: " << slowest << " s";
  EXPECT_GE(connections.load(), kAddresses * 4) << "every address guessed more than its burst, twice";
  EXPECT_GE(Server().CountInLog("Wrong passwords from 127.2."), 1u) << "the guessing addresses were paced";
}

// ---- refusals end the connection, the log stays bounded ----------------------------------------------

// A full server of two registered players. A stranger with the game password claims player 2's UserID
// from another address for 4 s, resending its credentials on each connection as soon as they are
// answered: every connection is answered three refusals and closed; the log grows by a bounded amount.
TEST_F(PlayerFairnessE2E, CredentialsResentOnOneConnectionAreClosedAfterThreeRefusals) {
  Server().Config().Set("Server1", "MaxConnections", "2");
  ASSERT_TRUE(StartServer());
  std::vector<std::unique_ptr<RelayPlayer>> players;
  ASSERT_NO_FATAL_FAILURE(JoinPlayers(players, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the logger caught up
  const size_t before = LogBytes();
  const auto t0 = FairClock::now();
  int connections = 0, closedAfterThree = 0;
  LoginParams claim = User(2);
  while (FairSecondsSince(t0) < 4.0) {
    PlayerClient c;
    if (!c.Connect(Server().Ports().tcp, "127.0.0.1", 5000, 9) || !Hello(c)) continue;
    ++connections;
    int refusals = 0;
    Frame f;
    ReadStatus st = ReadStatus::rsClosed;
    for (int i = 0; i < 10 && c.SendCredentials(claim); ++i) {
      if ((st = c.Read(f, 5000)) != ReadStatus::rsOk) break;
      if (f.msgId == kFairRefused) ++refusals;
    }
    if (st == ReadStatus::rsOk) st = c.Read(f, 5000);  // a send failed: the connection was closed
    if (st == ReadStatus::rsClosed && refusals == 3) ++closedAfterThree;
  }
  EXPECT_GT(connections, 10);
  EXPECT_EQ(closedAfterThree, connections) << "each connection: three refusals, then closed";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t grown = LogBytes() - before;
  RecordProperty("connections", connections);
  RecordProperty("logGrownBytes", static_cast<int>(grown));
  // The stranger lines: a burst of 40 messages, then 4 a second, a few lines each.
  EXPECT_LT(grown, 64u * 1024u) << "the log grew by " << grown << " bytes for " << connections
                                << " connections";
  Frame pong;
  ASSERT_TRUE(players[1]->Tcp.SendPing());
  EXPECT_EQ(players[1]->Tcp.Read(pong), ReadStatus::rsOk) << "the player kept its place";
}

}  // namespace
}  // namespace orvex::testing
