// Connections that are not counted players yet: which one makes room when a bound is passed, how the
// host shares its descriptors among its game servers, and the built orvexserver against a stranger
// holding connections from one address and from many, and against logins racing for the last places.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/connectionlimits.h"
#include "support/AdminClient.h"
#include "support/OrvexTest.h"

namespace orvex {
namespace {

std::uint32_t Ip(std::uint8_t last) { return htonl(0x7F000000u | last); }

TEST(PreLoginEvictionChoice, OldestOfTheAddressHoldingTheMost) {
  struct Case {
    const char* what;
    std::vector<TPreLoginEntry> entries;  // {address, accept order}
    int perAddress, total;
    int expected;  // index into entries, -1 for none
  };
  const Case cases[] = {
      {"none", {}, 2, 2, -1},
      {"within both bounds", {{Ip(2), 1}, {Ip(3), 2}}, 2, 2, -1},
      {"one address over its bound: its oldest, wherever it sits",
       {{Ip(2), 7}, {Ip(3), 1}, {Ip(2), 5}, {Ip(2), 9}},
       2,
       10,
       2},
      {"over the total: the address holding the most, not the oldest connection",
       {{Ip(3), 1}, {Ip(2), 4}, {Ip(2), 3}, {Ip(4), 2}},
       4,
       3,
       2},
      {"a tie of addresses: the one whose oldest is older",
       {{Ip(2), 5}, {Ip(3), 4}, {Ip(2), 6}, {Ip(3), 8}},
       4,
       3,
       1},
      {"a shared address within its bound keeps its connections while a stranger holds more",
       {{Ip(9), 1}, {Ip(9), 2}, {Ip(9), 3}, {Ip(2), 10}, {Ip(2), 11}, {Ip(2), 12}, {Ip(2), 13}},
       8,
       6,
       3},
      {"the newest connection is never the one closed for its own address",
       {{Ip(2), 1}, {Ip(2), 2}, {Ip(2), 3}},
       2,
       10,
       0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChoosePreLoginEviction(c.entries, c.perAddress, c.total), c.expected) << c.what;
}

TEST(PreLoginEvictionChoice, DescriptorsAreSharedAmongTheRunningGameServers) {
  struct Case {
    const char* what;
    std::uint64_t descriptors;
    std::vector<int> servers;  // MaxConnections of each running game server
    int bound;
    std::uint64_t needed;
  };
  // 136 for the host and its admin port, 48 for each game server besides its players, 64 wanted before
  // login for each.
  const Case cases[] = {
      {"no game server", 1024, {}, 888, 136},
      {"plenty: the cap per game server", 4096, {64}, 1024, 136 + 64 + 48 + 64},
      {"1024 and one game server", 1024, {64}, 1024 - 136 - 64 - 48, 136 + 64 + 48 + 64},
      {"1024 shared by two", 1024, {256, 256}, (1024 - 136 - 2 * (256 + 48)) / 2, 136 + 2 * (256 + 48 + 64)},
      {"too few: the least, and the host warns", 600, {512}, 16, 136 + 512 + 48 + 64},
  };
  for (const Case& c : cases) {
    TConnectionBudget budget(c.descriptors);
    std::vector<int> ids(c.servers.size());
    for (std::size_t i = 0; i < c.servers.size(); ++i) budget.Join(&ids[i], c.servers[i]);
    EXPECT_EQ(budget.PreLoginBound(), c.bound) << c.what;
    EXPECT_EQ(budget.Needed(), c.needed) << c.what;
  }
  TConnectionBudget budget(1024);
  int a = 0, b = 0;
  budget.Join(&a, 256);
  budget.Join(&b, 256);
  budget.Leave(&b);
  EXPECT_EQ(budget.PreLoginBound(), 1024 - 136 - 256 - 48) << "a stopped game server gives its share back";
}

}  // namespace

namespace testing {
namespace {

// A stranger's hello-only connections from loopback addresses; closed with a reset at the end.
class HelloFlood {
 public:
  ~HelloFlood() {
    for (int fd : FHeld) CloseWithReset(fd);
  }
  // Opens `count` connections from 127.0.0.`octet` and sends a hello on each that connects within a few
  // seconds; answers how many did. All are held.
  int Open(uint16_t port, uint8_t octet, int count) {
    const Bytes hello = BuildFrame(static_cast<uint16_t>(MsgId::miHello), 0, Bytes{'$'});
    int sent = 0;
    for (int done = 0; done < count;) {
      std::vector<pollfd> batch;
      for (int i = 0; i < 100 && done < count; ++i, ++done) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return sent;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000000u | octet);
        const sockaddr_in to = Loopback(port);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
          ::close(fd);
          continue;
        }
        batch.push_back({fd, POLLOUT, 0});
      }
      // A connection the listener's full queue dropped is tried again by the kernel after 1 s, then 3 s.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        std::vector<pollfd> waiting;
        for (const pollfd& p : batch)
          if (!(p.revents & (POLLOUT | POLLERR | POLLHUP))) waiting.push_back(p);
        if (waiting.empty() || left.count() <= 0) break;
        ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
        for (const pollfd& w : waiting)
          for (pollfd& p : batch)
            if (p.fd == w.fd) p.revents = w.revents;
      }
      for (const pollfd& p : batch) {
        int error = 0;
        socklen_t len = sizeof error;
        const bool connected = (p.revents & POLLOUT) &&
                               ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        // One still connecting stays: the kernel goes on trying it, as a stranger would.
        if (connected &&
            ::send(p.fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size()))
          ++sent;
        FHeld.push_back(p.fd);
      }
    }
    return sent;
  }

 private:
  std::vector<int> FHeld;
};

// Raises this process's soft limit of open files as far as its hard one allows; answers the soft limit.
rlim_t RaiseOwnFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

class PlayerPreLoginE2E : public OrvexServerTest {
 protected:
  // A new player from 127.0.0.`octet` logs in and registers on the relay, and the admin port answers
  // a status request with the local password.
  void PlayerAndAdminGetIn(uint8_t octet, int userId) {
    RelayPlayer player(octet);
    LoginParams p = Params("room-" + std::to_string(userId));
    p.userId = userId;
    std::string error;
    EXPECT_TRUE(player.Join(Server().Ports().tcp, p, ClientKind::ckDosBox, {}, &error)) << error;
    AdminConn admin;
    ASSERT_TRUE(admin.Connect(Server().Ports().admin));
    // Status of server "s1" with the local password "lpw" (as in the admin tests), answered 276.
    const Bytes status = FromHex("06 01 17 00 00000000 00000000 6C 70 77 00 73 31 00 F0 9E 61 D9");
    const Bytes reply = admin.Ask(status);
    ASSERT_GE(reply.size(), 2u) << "the admin port does not answer";
    EXPECT_EQ(reply[0] | reply[1] << 8, 276);
  }
};

// The process starts at 1024 open files and raises itself to 4096. A stranger holds hello-only
// connections, first from one address, then from 60: it gains no more than its share, the listener
// never runs out of descriptors, and a new player, a LAN party behind one address and the admin port
// still get in.
TEST_F(PlayerPreLoginE2E, StrangersHoldingConnectionsKeepNeitherAPlayerNorTheAdminPortOut) {
  constexpr rlim_t kSoft = 1024, kHard = 4096;
  const rlim_t own = RaiseOwnFileLimit();
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < kHard)
    GTEST_SKIP() << "the hard limit of open files (" << lim.rlim_max << ") is below " << kHard;
  // As many as the stranger opened, as far as this process can hold them.
  const int room = static_cast<int>(own) - 256;
  if (room < 1000) GTEST_SKIP() << "this process can hold only " << own << " open files";
  const int fromOne = std::min(1200, room / 5);
  const int perAddress = std::min(60, (room - fromOne) / 60);

  Server().Config().Set("OrvexServer", "LocalPassword", "lpw");
  Server().Config().Set("Server1", "ID", "s1");
  Server().SetOpenFileLimit(kSoft, kHard);
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(Server().WaitForText("Open file limit: 4096."));

  HelloFlood flood;
  EXPECT_GT(flood.Open(Server().Ports().tcp, 2, fromOne), kPreLoginPerAddress);
  EXPECT_LT(OpenDescriptors(Server().Pid()), static_cast<int>(kHard) - kAdminDescriptors);
  EXPECT_TRUE(Server().WaitForText("closing the oldest of 127.0.0.2"));
  PlayerAndAdminGetIn(200, 1);

  int sent = 0;
  for (uint8_t octet = 10; octet < 70; ++octet) sent += flood.Open(Server().Ports().tcp, octet, perAddress);
  EXPECT_GT(sent, kPreLoginMaxPerServer) << "the stranger filled the game server's connections before login";
  EXPECT_LT(OpenDescriptors(Server().Pid()), static_cast<int>(kHard) - kAdminDescriptors);
  PlayerAndAdminGetIn(201, 2);

  // A LAN party behind one address logs in together, then its drivers register.
  std::vector<std::unique_ptr<RelayPlayer>> party;
  std::string error;
  for (int i = 0; i < 8; ++i) {
    party.push_back(std::make_unique<RelayPlayer>(202));
    LoginParams p = Params("party");
    p.userId = 10 + i;
    EXPECT_TRUE(party.back()->Login(Server().Ports().tcp, p, &error)) << error;
  }
  for (auto& player : party) EXPECT_TRUE(player->Register(ClientKind::ckDosBox, {}, &error)) << error;
  EXPECT_EQ(Server().CountInLog("Cannot accept a connection"), 0u);
}

// A hard limit of open files that leaves too little room for the game server is said once at the load;
// players still get in.
TEST_F(PlayerPreLoginE2E, TooFewOpenFilesForTheGameServersAreWarnedOf) {
  Server().SetOpenFileLimit(300, 300);
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(
      Server().WaitForText("Open file limit: 300.  Connections before login: at most 52 per game server"));
  // 300 - 136 for the host and its admin port - 64 players - 48 besides them = 52; 64 are wanted.
  EXPECT_EQ(
      Server().CountInLog("WARNING: The open file limit (300) is too low for the loaded game servers: they "
                          "need 312 (64 players, 64 connections before login per game server"),
      1u);
  RelayPlayer player;
  std::string error;
  EXPECT_TRUE(player.Join(Server().Ports().tcp, Params(), ClientKind::ckDosBox, {}, &error)) << error;
}

// Whether the logins carry user ID 0 (no account) or user IDs of accounts.
class PlayerLoginLimitE2E : public OrvexServerTest, public ::testing::WithParamInterface<bool> {};

// Every connection says hello while nobody is logged in (all answered 100), then all send credentials:
// no more logins than MaxConnections are accepted, whatever user ID they carry; a place that comes free
// is taken again.
TEST_P(PlayerLoginLimitE2E, LoginsNeverNumberMoreThanMaxConnections) {
  constexpr int kMax = 4, kConnections = 12;
  const bool userIdZero = GetParam();
  int nextUserId = 1;
  auto params = [&] {
    LoginParams p = Params();
    p.userId = userIdZero ? 0 : nextUserId++;
    return p;
  };
  Server().Config().Set("Server1", "MaxConnections", std::to_string(kMax));
  ASSERT_TRUE(StartServer());
  std::vector<std::unique_ptr<PlayerClient>> players;
  for (int i = 0; i < kConnections; ++i) {
    players.push_back(std::make_unique<PlayerClient>());
    ASSERT_TRUE(players.back()->Connect(Server().Ports().tcp));
    ASSERT_TRUE(players.back()->SendHello());
  }
  for (auto& p : players) {
    Frame reply;
    ASSERT_EQ(p->Read(reply), ReadStatus::rsOk);
    EXPECT_EQ(reply.msgId, static_cast<uint16_t>(MsgId::miHelloAccepted));
    p->SetClientId(reply.clientId);
  }
  for (auto& p : players) ASSERT_TRUE(p->SendCredentials(params()));
  int accepted = 0;
  PlayerClient* first = nullptr;
  for (auto& p : players) {
    Frame reply;
    ASSERT_EQ(p->Read(reply), ReadStatus::rsOk);
    if (reply.msgId == static_cast<uint16_t>(MsgId::miLoginAccepted)) {
      ++accepted;
      if (first == nullptr) first = p.get();
    } else {
      EXPECT_EQ(reply.msgId, static_cast<uint16_t>(MsgId::miLoginRefused));
    }
  }
  EXPECT_EQ(accepted, kMax);

  PlayerClient late;
  ASSERT_TRUE(late.Connect(Server().Ports().tcp));
  ASSERT_TRUE(late.SendHello());
  Frame full;
  ASSERT_EQ(late.Read(full), ReadStatus::rsOk);
  EXPECT_EQ(full.msgId, static_cast<uint16_t>(MsgId::miServerFull));

  // One login leaves: its place is taken again, once.
  ASSERT_NE(first, nullptr);
  first->Close();
  std::string error;
  bool again = false;
  PlayerClient next;
  for (int attempt = 0; attempt < 50 && !again; ++attempt) {
    next.Close();
    ASSERT_TRUE(next.Connect(Server().Ports().tcp));
    again = next.Login(params(), &error);
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(again) << error;
  PlayerClient after;
  ASSERT_TRUE(after.Connect(Server().Ports().tcp));
  EXPECT_FALSE(after.Login(params(), &error));
  EXPECT_EQ(error, "hello answered 300");
}

class PlayerLoginRoomE2E : public OrvexServerTest {};

// Logins that have not registered on the relay fill the game server from one address: a new player of
// another address takes the place of the oldest of them, a further login of the same address does not.
TEST_F(PlayerLoginRoomE2E, ALoginOfAnotherAddressTakesThePlaceOfAStrangersOldestLogin) {
  constexpr int kMax = 4;
  Server().Config().Set("Server1", "MaxConnections", std::to_string(kMax));
  ASSERT_TRUE(StartServer());
  std::string error;
  std::vector<std::unique_ptr<PlayerClient>> stranger;
  for (int i = 0; i < kMax; ++i) {
    stranger.push_back(std::make_unique<PlayerClient>());
    ASSERT_TRUE(stranger.back()->Connect(Server().Ports().tcp, "127.0.0.1", 5000, 2));
    LoginParams p = Params();
    p.userId = 100 + i;
    ASSERT_TRUE(stranger.back()->Login(p, &error)) << error;
  }
  PlayerClient more;
  ASSERT_TRUE(more.Connect(Server().Ports().tcp, "127.0.0.1", 5000, 2));
  EXPECT_FALSE(more.Login(Params(), &error));
  EXPECT_EQ(error, "hello answered 300") << "logins of one address never close each other";

  // Two new players, who stay: each takes a place of the stranger's.
  RelayPlayer first(3), second(4);
  LoginParams p = Params();
  p.userId = 3;
  EXPECT_TRUE(first.Join(Server().Ports().tcp, p, ClientKind::ckDosBox, {}, &error)) << error;
  EXPECT_TRUE(Server().WaitForText(
      "Server full: closing the oldest login not registered of 127.0.0.2, which holds 4."));
  EXPECT_TRUE(stranger[0]->WaitClosed()) << "the oldest login goes first";
  p.userId = 4;
  EXPECT_TRUE(second.Join(Server().Ports().tcp, p, ClientKind::ckDosBox, {}, &error)) << error;
  EXPECT_TRUE(stranger[1]->WaitClosed());
  Frame none;
  EXPECT_EQ(stranger[2]->Read(none, 200), ReadStatus::rsTimeout) << "the others stay";
}

INSTANTIATE_TEST_SUITE_P(UserIds, PlayerLoginLimitE2E, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "UserIdZero" : "AccountUserIds";
                         });

}  // namespace
}  // namespace testing
}  // namespace orvex
