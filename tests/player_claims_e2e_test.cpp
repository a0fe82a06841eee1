// The built orvexserver with a stranger beside honest players: a claim of a player's UserID and room
// from another address takes its place only once its link is dead, an unregistered login holds a place
// against a newcomer for 10 s at most, and one address guesses the game password only slowly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// A stranger's claim of player 2's UserID and room once the player's link is dead: player 2 stays
// connected but sends nothing on TCP or UDP. The claim, repeated every second from another address, is refused until the player has
// been silent 30 s, then answered 200 in its place.
TEST_F(PlayerClaimE2E, ClaimFromAnotherAddressReplacesThePlayerOnlyOnceItsLinkIsDead) {
  Server().Config().Set("Server1", "MaxConnections", "2");
  ASSERT_TRUE(StartServer());
  std::vector<std::unique_ptr<RelayPlayer>> players;
  ASSERT_NO_FATAL_FAILURE(JoinPlayers(players, 2));
  RelayPlayer& b = *players[1];
  uint8_t payload[4] = {'l', 'a', 's', 't'};
  ASSERT_TRUE(b.SendIpx(players[0]->Node(), payload, sizeof payload));  // the last it sends
  Bytes got;
  ASSERT_EQ(players[0]->Udp.Receive(got, 5000), ReadStatus::rsOk);
  const auto silentSince = ClaimClock::now();
  double acceptedAt = -1;
  PlayerClient stranger;
  while (SecondsSince(silentSince) < 40 && acceptedAt < 0) {
    const auto next = ClaimClock::now() + std::chrono::seconds(1);
    if (LoginAnswer(stranger, 9, User(2)) == kAccepted) acceptedAt = SecondsSince(silentSince);
    std::this_thread::sleep_until(next);
  }
  RecordProperty("acceptedAfterSilenceS", std::to_string(acceptedAt));
  EXPECT_GE(acceptedAt, 29.0) << "a live player's place was taken";
  EXPECT_LE(acceptedAt, 33.0) << "a dead link kept its place";
  EXPECT_TRUE(b.Tcp.WaitClosed());
  EXPECT_EQ(Server().CountInLog("Dropping existing client connection..."), 1u);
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
  for (int i = 0; i < 4; ++i) {
    strangers.push_back(std::make_unique<PlayerClient>());
    ASSERT_EQ(LoginAnswer(*strangers.back(), static_cast<uint8_t>(11 + i), User(101 + i)), kAccepted);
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
  EXPECT_LE(firstInAt, 12.0) << "unregistered logins held their places too long";
  EXPECT_TRUE(strangers[0]->WaitClosed()) << "the oldest stranger's login goes first";
  EXPECT_TRUE(registered);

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
