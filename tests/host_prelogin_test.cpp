// Connections that are not counted players yet: which one makes room when a bound is passed, how the
// host shares its descriptors among its game servers, and the built orvexserver against a stranger
// holding connections from one address and from many (renewing them while a LAN party logs in), against
// logins racing for the last places, slow registrars and a newcomer, a player back after its connection
// died, and credentials sent without a hello.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/connectionlimits.h"
#include "support/AdminClient.h"
#include "support/OrvexTest.h"

namespace orvex {
namespace {

std::uint32_t Ip(std::uint8_t last) { return htonl(0x7F000000u | last); }

TEST(PreLoginEvictionChoice, OldestOfAnAddressBeyondItsShareElseOldestOfAll) {
  struct Case {
    const char* what;
    std::vector<TPreLoginEntry> entries;  // {address, accept order}
    int perAddress, total, fairShare;
    int expected;  // index into entries, -1 for none
  };
  // 1024 places held by a stranger, one per address, and a LAN party of 8 behind 127.0.0.9 that came last.
  std::vector<TPreLoginEntry> spread;
  for (std::uint64_t i = 0; i < 1024; ++i)
    spread.push_back({htonl(0x7F010000u + static_cast<std::uint32_t>(i)), i});
  for (std::uint64_t i = 0; i < 8; ++i) spread.push_back({Ip(9), 2000 + i});
  const Case cases[] = {
      {"none", {}, 2, 2, 1, -1},
      {"within both bounds", {{Ip(2), 1}, {Ip(3), 2}}, 2, 2, 1, -1},
      {"one address over its bound: its oldest, wherever it sits",
       {{Ip(2), 7}, {Ip(3), 1}, {Ip(2), 5}, {Ip(2), 9}},
       2,
       10,
       10,
       2},
      {"over the total with an address beyond its share: that address's oldest, not the oldest connection",
       {{Ip(3), 1}, {Ip(2), 4}, {Ip(2), 3}, {Ip(4), 2}},
       4,
       3,
       1,
       2},
      {"over the total with no address beyond its share: the oldest connection",
       {{Ip(3), 5}, {Ip(2), 4}, {Ip(2), 3}, {Ip(4), 2}},
       4,
       3,
       2,
       3},
      {"a tie of addresses beyond their share: the one whose oldest is older",
       {{Ip(2), 5}, {Ip(3), 4}, {Ip(2), 6}, {Ip(3), 8}},
       4,
       3,
       1,
       1},
      {"a shared address within its bound keeps its connections while a stranger holds more",
       {{Ip(9), 1}, {Ip(9), 2}, {Ip(9), 3}, {Ip(2), 10}, {Ip(2), 11}, {Ip(2), 12}, {Ip(2), 13}},
       8,
       6,
       3,
       3},
      {"the newest connection is never the one closed for its own address",
       {{Ip(2), 1}, {Ip(2), 2}, {Ip(2), 3}},
       2,
       10,
       10,
       0},
      {"a LAN party within its share keeps its places against a stranger holding one on each of many "
       "addresses",
       spread, 64, 1024, 16, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChoosePreLoginEviction(c.entries, c.perAddress, c.total, c.fairShare), c.expected) << c.what;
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

// A stranger spread over many addresses: hello-only connections from 127.1.x.y, one address after the
// other over `addresses` of them, opened in a thread at `perSecond` once the first `fill` went out as fast
// as they could. It holds its newest `hold` connections and resets its older ones (the server has closed
// them by then).
class RenewingFlood {
 public:
  RenewingFlood(uint16_t port, int addresses, int fill, int hold, int perSecond)
      : FPort(port), FAddresses(addresses), FFill(fill), FHold(hold), FPerSecond(perSecond) {
    FThread = std::thread([this] { Run(); });
  }
  ~RenewingFlood() {
    FStop = true;
    FThread.join();
    for (const TConn& c : FConns) CloseWithReset(c.fd);
  }
  int Opened() const { return FOpened.load(); }

 private:
  struct TConn {
    int fd;
    bool helloSent;
  };
  void Run() {
    const Bytes hello = BuildFrame(static_cast<uint16_t>(MsgId::miHello), 0, Bytes{'$'});
    const auto start = std::chrono::steady_clock::now();
    auto renewFrom = start;
    while (!FStop) {
      const auto now = std::chrono::steady_clock::now();
      const int opened = FOpened.load();
      if (opened == FFill) renewFrom = now;
      const auto renewedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - renewFrom).count();
      const int due = opened < FFill ? opened + 50 : FFill + static_cast<int>(renewedMs * FPerSecond / 1000);
      for (int n = opened; n < due && !FStop; ++n) Open(n);
      for (TConn& c : FConns)
        if (!c.helloSent)
          c.helloSent =
              ::send(c.fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
      while (static_cast<int>(FConns.size()) > FHold) {
        CloseWithReset(FConns.front().fd);
        FConns.pop_front();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void Open(int n) {
    FOpened.fetch_add(1);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    const int a = n % FAddresses;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F010000u | static_cast<uint32_t>(a / 250) << 8 | (1 + a % 250));
    const sockaddr_in to = Loopback(FPort);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      ::close(fd);
      return;
    }
    FConns.push_back({fd, false});
  }

  const uint16_t FPort;
  const int FAddresses, FFill, FHold, FPerSecond;
  std::atomic<bool> FStop{false};
  std::atomic<int> FOpened{0};
  std::deque<TConn> FConns;  // the flood thread's
  std::thread FThread;
};

// The stranger's renewal rate against the LAN party: a connection lives until 1024 newer ones came, 5 s
// at 200 a second. Under the sanitizers the server answers a busy client thread's messages many times
// more slowly, so the stranger renews at a quarter of that; with the address holding the most closed
// first instead, the party loses its places at any rate.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define PRELOGIN_SANITIZED 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define PRELOGIN_SANITIZED 1
#endif
#endif
#if defined(PRELOGIN_SANITIZED)
constexpr int kRenewPerSecond = 50;
#else
constexpr int kRenewPerSecond = 200;
#endif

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
  EXPECT_TRUE(Server().WaitForText("closing one of 127.0.0.2"));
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

// A stranger holds every place before login from 1,024 addresses, one each, and renews them at 200
// connections a second (kRenewPerSecond). 8 players behind one address, each taking about a second from its
// connect to its registration, all get in: a connection lives until 1,024 newer ones came, and the party,
// holding no more than its share, is not the one to pay for the stranger's spread.
TEST_F(PlayerPreLoginE2E, LanPartyGetsInWhileAStrangerRenewsEveryPlaceFromManyAddresses) {
  constexpr rlim_t kSoft = 1024, kHard = 4096;
  constexpr int kAddresses = 1024, kParty = 8;
  const rlim_t own = RaiseOwnFileLimit();
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < kHard)
    GTEST_SKIP() << "the hard limit of open files (" << lim.rlim_max << ") is below " << kHard;
  if (own < 1600) GTEST_SKIP() << "this process can hold only " << own << " open files";
  Server().SetOpenFileLimit(kSoft, kHard);
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(Server().WaitForText("Connections before login: at most 1024 per game server"));

  RenewingFlood flood(Server().Ports().tcp, kAddresses, kAddresses + 64, kAddresses + 128, kRenewPerSecond);
  ASSERT_TRUE(Server().WaitForText("Too many connections before login (64 per address, 1024 in all)", 20000))
      << "the stranger holds every place";
  const int openedBefore = flood.Opened();

  // The party behind 127.0.0.202: connect, hello, credentials and registration, about a second in all.
  std::vector<std::unique_ptr<PlayerClient>> tcp;
  for (int i = 0; i < kParty; ++i) {
    tcp.push_back(std::make_unique<PlayerClient>());
    EXPECT_TRUE(tcp.back()->Connect(Server().Ports().tcp, "127.0.0.1", 5000, 202)) << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::vector<int64_t> ids(kParty, 0);
  for (int i = 0; i < kParty; ++i) {
    Frame hello;
    if (tcp[i]->SendHello() && tcp[i]->Read(hello) == ReadStatus::rsOk &&
        hello.msgId == static_cast<uint16_t>(MsgId::miHelloAccepted))
      tcp[i]->SetClientId(hello.clientId);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::vector<std::optional<LoginReply>> logins(kParty);
  for (int i = 0; i < kParty; ++i) {
    LoginParams p = Params("party");
    p.userId = 10 + i;
    Frame answer;
    if (tcp[i]->SendCredentials(p) && tcp[i]->Read(answer) == ReadStatus::rsOk)
      logins[i] = ParseLoginReply(answer);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int registered = 0;
  for (int i = 0; i < kParty; ++i) {
    if (!logins[i]) continue;
    UdpEndpoint udp(0, 202);
    IpxHeader h;
    h.dest.network = 9999;
    h.dest.node = logins[i]->node;
    h.dest.socket = 2;
    h.src.socket = 2;
    Bytes reply;
    if (udp.SendTo(logins[i]->relayPort, BuildIpx(h, nullptr, 0)) &&
        udp.Receive(reply, 5000) == ReadStatus::rsOk && reply.size() == kIpxHeaderSize)
      ++registered;
  }
  EXPECT_EQ(registered, kParty);
  EXPECT_GE(flood.Opened() - openedBefore, kRenewPerSecond / 2) << "the stranger kept renewing meanwhile";
  EXPECT_EQ(Server().CountInLog("closing one of 127.0.0.202"), 0u);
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

class PlayerLoginRoomE2E : public OrvexServerTest {
 protected:
  // Hello, then credentials whatever the hello was answered (a client answered 300 may go on): the
  // credentials' answer, or 0 when there was none.
  static uint16_t CredentialsAnswer(PlayerClient& client, const LoginParams& params) {
    Frame hello;
    if (!client.SendHello() || client.Read(hello) != ReadStatus::rsOk) return 0;
    client.SetClientId(hello.clientId);
    Frame answer;
    if (!client.SendCredentials(params) || client.Read(answer) != ReadStatus::rsOk) return 0;
    return answer.msgId;
  }
  // The players the admin status of server "s1" shows (with the local password "lpw"); -1 without an
  // answer.
  int AdminStatusCount() {
    AdminConn admin;
    if (!admin.Connect(Server().Ports().admin)) return -1;
    const Bytes status = FromHex("06 01 17 00 00000000 00000000 6C 70 77 00 73 31 00 F0 9E 61 D9");
    const Bytes reply = admin.Ask(status);
    // 276, "s1", running, MaxConnections, players, rooms.
    if (reply.size() != 26u || (reply[0] | reply[1] << 8) != 276) return -1;
    return reply[18] | reply[19] << 8;
  }
};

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
  const auto loggedIn = std::chrono::steady_clock::now();
  PlayerClient more;
  ASSERT_TRUE(more.Connect(Server().Ports().tcp, "127.0.0.1", 5000, 2));
  EXPECT_FALSE(more.Login(Params(), &error));
  EXPECT_EQ(error, "hello answered 300") << "logins of one address never close each other";
  // A login still registering keeps its place: only those unregistered for 10 s make room.
  std::this_thread::sleep_until(loggedIn + std::chrono::milliseconds(kLoginRegistrationGraceMs + 500));

  // Two new players, who stay: each takes a place of the stranger's.
  RelayPlayer first(3), second(4);
  LoginParams p = Params();
  p.userId = 3;
  EXPECT_TRUE(first.Join(Server().Ports().tcp, p, ClientKind::ckDosBox, {}, &error)) << error;
  EXPECT_TRUE(
      Server().WaitForText("Server full: closing the oldest login not registered for 10 s, of 127.0.0.2."));
  EXPECT_TRUE(stranger[0]->WaitClosed()) << "the oldest login goes first";
  p.userId = 4;
  EXPECT_TRUE(second.Join(Server().Ports().tcp, p, ClientKind::ckDosBox, {}, &error)) << error;
  EXPECT_TRUE(stranger[1]->WaitClosed());
  Frame none;
  EXPECT_EQ(stranger[2]->Read(none, 200), ReadStatus::rsTimeout) << "the others stay";
}

// Two players of one address log in to a full server and take a while to register: a newcomer of
// another address is refused and takes neither place; both register. The admin status shows the logins
// the limit counts, user ID 0 (no account) included.
TEST_F(PlayerLoginRoomE2E, TwoSlowRegistrarsOfAFullServerKeepTheirPlacesAgainstANewcomer) {
  Server().Config().Set("OrvexServer", "LocalPassword", "lpw");
  Server().Config().Set("Server1", "ID", "s1");
  Server().Config().Set("Server1", "MaxConnections", "2");
  ASSERT_TRUE(StartServer());
  std::string error;
  RelayPlayer slow1(2), slow2(2);
  LoginParams p = Params();
  p.userId = 0;
  ASSERT_TRUE(slow1.Login(Server().Ports().tcp, p, &error)) << error;
  ASSERT_TRUE(slow2.Login(Server().Ports().tcp, p, &error)) << error;
  EXPECT_EQ(AdminStatusCount(), 2) << "the count MaxConnections bounds";

  PlayerClient newcomer;
  ASSERT_TRUE(newcomer.Connect(Server().Ports().tcp, "127.0.0.1", 5000, 3));
  p.userId = 5;
  EXPECT_EQ(CredentialsAnswer(newcomer, p), static_cast<uint16_t>(MsgId::miLoginRefused));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(slow1.Register(ClientKind::ckDosBox, {}, &error)) << error;
  EXPECT_TRUE(slow2.Register(ClientKind::ckDosBox, {}, &error)) << error;
  EXPECT_EQ(Server().CountInLog("Server full: closing"), 0u);
  EXPECT_EQ(AdminStatusCount(), 2);
}

// A player whose connection died logs in again to a full server, in the same room: it needs no free
// place, its old connection is closed and it registers; a new user is still refused.
TEST_F(PlayerLoginRoomE2E, APlayerBackAfterItsConnectionDiedGetsIntoAFullServerAndANewUserDoesNot) {
  Server().Config().Set("Server1", "MaxConnections", "2");
  ASSERT_TRUE(StartServer());
  std::string error;
  RelayPlayer old(2), other(3);
  LoginParams p = Params("room-1");
  p.userId = 10;
  ASSERT_TRUE(old.Join(Server().Ports().tcp, p, ClientKind::ckDosBox, {}, &error)) << error;
  LoginParams q = Params("room-1");
  q.userId = 11;
  ASSERT_TRUE(other.Join(Server().Ports().tcp, q, ClientKind::ckDosBox, {}, &error)) << error;

  // A new user: refused at the hello and at the credentials.
  PlayerClient stranger;
  ASSERT_TRUE(stranger.Connect(Server().Ports().tcp, "127.0.0.1", 5000, 4));
  LoginParams r = Params("room-1");
  r.userId = 12;
  EXPECT_EQ(CredentialsAnswer(stranger, r), static_cast<uint16_t>(MsgId::miLoginRefused));

  // User 10 again (its old connection still held): hello 300 since the server is full, credentials 200.
  RelayPlayer back(2);
  ASSERT_TRUE(back.Tcp.Connect(Server().Ports().tcp, "127.0.0.1", 5000, 2));
  EXPECT_EQ(CredentialsAnswer(back.Tcp, p), static_cast<uint16_t>(MsgId::miLoginAccepted));
  EXPECT_TRUE(old.Tcp.WaitClosed()) << "the old connection is closed";
  EXPECT_TRUE(Server().WaitForText("Dropping existing client connection..."));
  // It registers with the relay port and the address its login was told (the new connection's).
  IpxHeader h;
  h.dest.network = 9999;
  h.dest.node = {127,
                 0,
                 0,
                 2,
                 static_cast<uint8_t>(back.Tcp.LocalPort() & 0xFF),
                 static_cast<uint8_t>(back.Tcp.LocalPort() >> 8)};
  h.dest.socket = 2;
  h.src.socket = 2;
  ASSERT_TRUE(back.Udp.SendTo(Server().Ports().relay, BuildIpx(h, nullptr, 0)));
  Bytes reply;
  EXPECT_EQ(back.Udp.Receive(reply, 5000), ReadStatus::rsOk);
  EXPECT_EQ(reply.size(), kIpxHeaderSize);

  // Still full: another new user is refused, and the other player was never touched.
  PlayerClient late;
  ASSERT_TRUE(late.Connect(Server().Ports().tcp, "127.0.0.1", 5000, 5));
  r.userId = 13;
  EXPECT_EQ(CredentialsAnswer(late, r), static_cast<uint16_t>(MsgId::miLoginRefused));
  Frame none;
  EXPECT_EQ(other.Tcp.Read(none, 200), ReadStatus::rsTimeout);
  EXPECT_EQ(Server().CountInLog("Dropping existing client connection..."), 1u);
}

// Credentials from connections that never said hello end them, with client IDs guessed from one that
// did: none of them is a login, and the server's places stay for players.
TEST_F(PlayerLoginRoomE2E, CredentialsWithoutAHelloNeverMakeALogin) {
  Server().Config().Set("Server1", "MaxConnections", "2");
  ASSERT_TRUE(StartServer());
  PlayerClient first;
  ASSERT_TRUE(first.Connect(Server().Ports().tcp));
  Frame hello;
  ASSERT_TRUE(first.SendHello());
  ASSERT_EQ(first.Read(hello), ReadStatus::rsOk);
  // Client IDs come from one counter: the next connections get the next ones.
  std::vector<std::unique_ptr<PlayerClient>> guessers;
  for (int i = 1; i <= 4; ++i) {
    guessers.push_back(std::make_unique<PlayerClient>());
    ASSERT_TRUE(guessers.back()->Connect(Server().Ports().tcp));  // accepted in the order they connect
  }
  for (int i = 0; i < 4; ++i) {
    guessers[static_cast<size_t>(i)]->SetClientId(hello.clientId + 1 + i);
    LoginParams p = Params();
    p.userId = 20 + i;
    ASSERT_TRUE(guessers[static_cast<size_t>(i)]->SendCredentials(p));
  }
  for (auto& g : guessers) {
    Frame answer;
    EXPECT_EQ(g->Read(answer), ReadStatus::rsClosed) << "answered " << answer.msgId;
  }
  EXPECT_EQ(Server().CountInLog("Client authenticated."), 0u);
  // Both places are still there for players.
  RelayPlayer a, b;
  std::string error;
  LoginParams p = Params();
  p.userId = 1;
  EXPECT_TRUE(a.Join(Server().Ports().tcp, p, ClientKind::ckDosBox, {}, &error)) << error;
  p.userId = 2;
  EXPECT_TRUE(b.Join(Server().Ports().tcp, p, ClientKind::ckDosBox, {}, &error)) << error;
}

INSTANTIATE_TEST_SUITE_P(UserIds, PlayerLoginLimitE2E, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "UserIdZero" : "AccountUserIds";
                         });

}  // namespace
}  // namespace testing
}  // namespace orvex
