// The admin server in-process, on a host that is not loaded: the bounds that keep idle or half-open
// peers from exhausting it, the request decoder and the secret comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FrennBuffer.h"
#include "foundation/FrennLogger.h"
#include "foundation/FrennTypes.h"
#include "host/adminserver.h"
#include "host/orvexservers.h"
#include "support/AdminClient.h"
#include "support/TempDir.h"

namespace orvex {
namespace {

using testing::AdminConn;
using testing::Bytes;
using testing::FromHex;
using testing::TempDir;
namespace fs = std::filesystem;

// 262 status, password "lpw", ID "s1" (hand-worked; do not regenerate).
const Bytes kStatusS1 = FromHex("06 01 17 00 00000000 00000000 6C 70 77 00 73 31 00 F0 9E 61 D9");
// 300 with an empty ID: no server is loaded.
const Bytes kReply300 = FromHex("2C 01 11 00 00000000 00000000 00 6A A5 19 DD");
// 262 status with the wrong password "nope", ID "s1", and its answer 400 with an empty ID (hand-worked).
const Bytes kLockoutBadPassword =
    FromHex("06 01 18 00 00000000 00000000 6E 6F 70 65 00 73 31 00 5B 45 B6 18");
const Bytes kLockoutReply400 = FromHex("90 01 11 00 00000000 00000000 00 A9 D4 B0 E0");

class AdminServerLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "app");
    fs::create_directories(dir / "etc");
    options.appPath = dir / "app";
    options.defaultConfPath = dir / "etc/";
    options.defaultPidFilename = dir / "orvexserver.pid";
    options.fallbackLogPath = dir / "log";
    host = std::make_unique<TOrvexServers>(options);
  }
  void TearDown() override {
    admin.reset();
    host.reset();
    fs::current_path(savedCwd);
  }
  void StartAdmin(int idleTimeoutMs, const TAdminLockout::TLimits& lockout = {}) {
    admin = std::make_unique<TAdminServer>("127.0.0.1", 0, "lpw", "", host.get(), idleTimeoutMs, lockout);
    ASSERT_TRUE(admin->WaitListenerStarted(5000));
    ASSERT_TRUE(admin->Listening());
  }
  // A lockout table of two addresses, each locked by two failures.
  void StartAdminWithSmallLockout() {
    TAdminLockout::TLimits limits;
    limits.failures = 2;
    limits.maxAddresses = 2;
    StartAdmin(TAdminServer::kDefaultIdleTimeoutMs, limits);
  }
  // One request on a new connection from `source`, and its reply.
  Bytes Ask(const std::string& source, const Bytes& request) {
    AdminConn conn;
    EXPECT_TRUE(conn.Connect(admin->Port(), source)) << source;
    return conn.Ask(request);
  }

  fs::path savedCwd = fs::current_path();
  TempDir dir;
  TOrvexServersOptions options;
  std::unique_ptr<TOrvexServers> host;
  std::unique_ptr<TAdminServer> admin;
};

TEST_F(AdminServerLimits, SilentConnectionIsClosedAfterTheIdleTime) {
  StartAdmin(300);
  AdminConn silent;
  AdminConn busy;
  ASSERT_TRUE(silent.Connect(admin->Port()));
  ASSERT_TRUE(busy.Connect(admin->Port()));
  EXPECT_EQ(busy.Ask(kStatusS1), kReply300);  // not loaded: no server is found
  EXPECT_TRUE(silent.WaitClosed(5000));
}

TEST_F(AdminServerLimits, ConnectionAtTheLimitIsServedAndTheLongestIdleGoes) {
  StartAdmin(TAdminServer::kDefaultIdleTimeoutMs);
  std::vector<std::unique_ptr<AdminConn>> open;
  for (int i = 0; i < TAdminServer::kMaxConnections; ++i) {
    open.push_back(std::make_unique<AdminConn>());
    ASSERT_TRUE(open.back()->Connect(admin->Port())) << i;
  }
  // Every open connection but the first has just been used, so the first is the one idle the longest.
  for (size_t i = 1; i < open.size(); ++i) ASSERT_EQ(open[i]->Ask(kStatusS1), kReply300) << i;
  AdminConn fresh;
  ASSERT_TRUE(fresh.Connect(admin->Port()));
  EXPECT_EQ(fresh.Ask(kStatusS1), kReply300);
  EXPECT_TRUE(open[0]->WaitClosed(5000));
  EXPECT_EQ(open[1]->Ask(kStatusS1), kReply300);
}

TEST_F(AdminServerLimits, StopClosesConnectionsAndIsSafeTwice) {
  StartAdmin(TAdminServer::kDefaultIdleTimeoutMs);
  AdminConn conn;
  ASSERT_TRUE(conn.Connect(admin->Port()));
  EXPECT_EQ(conn.Ask(kStatusS1), kReply300);
  admin->Stop();
  EXPECT_TRUE(conn.WaitClosed(5000));
  admin->Stop();
}

// A lockout table of two addresses, both locked: the addresses that find no room share one lock, which
// refuses every address the table does not hold; the local password from 127.0.0.1 is served all along.
TEST_F(AdminServerLimits, AddressesWithoutRoomInTheLockoutShareOneLock) {
  StartAdminWithSmallLockout();
  for (const char* source : {"127.0.0.2", "127.0.0.3"})
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Ask(source, kLockoutBadPassword), kLockoutReply400) << source;
  // Each failure from a new address now counts on the shared record; two lock it.
  ASSERT_EQ(Ask("127.0.0.4", kLockoutBadPassword), kLockoutReply400);
  ASSERT_EQ(Ask("127.0.0.5", kLockoutBadPassword), kLockoutReply400);
  // The right local password from 127.0.0.1, which the table does not hold either, still passes (300:
  // the host has no server loaded); from a locked address or another one it is refused unchecked.
  EXPECT_EQ(Ask("127.0.0.1", kStatusS1), kReply300);
  for (const char* source : {"127.0.0.2", "127.0.0.6", "127.0.0.7"})
    EXPECT_EQ(Ask(source, kStatusS1), kLockoutReply400) << source;
  EXPECT_EQ(Ask("127.0.0.1", kStatusS1), kReply300);
}

// A flood from many addresses uses up the rate limit of strangers' lines before the shared lock begins:
// the line that says every address outside the table is now shut out is written all the same, once.
TEST_F(AdminServerLimits, SharedLockLineIsWrittenWhenTheFloodHasUsedUpTheLineLimit) {
  std::mutex linesLock;
  std::vector<std::string> lines;
  host->Logger().SetOnLog([&](TFrennLogger&, const std::string& line) {
    std::lock_guard guard(linesLock);
    lines.push_back(line);
  });
  auto count = [&](const std::string& text) {
    std::lock_guard guard(linesLock);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  StartAdminWithSmallLockout();
  // The table fills with two locked addresses, then a burst of requests from them spends the line limit.
  for (const char* source : {"127.0.0.2", "127.0.0.3"})
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Ask(source, kLockoutBadPassword), kLockoutReply400) << source;
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Ask("127.0.0.2", kLockoutBadPassword), kLockoutReply400);
  ASSERT_EQ(Ask("127.0.0.4", kLockoutBadPassword), kLockoutReply400);
  ASSERT_EQ(Ask("127.0.0.5", kLockoutBadPassword), kLockoutReply400);
  ASSERT_EQ(Ask("127.0.0.6", kStatusS1), kLockoutReply400) << "the shared lock runs";
  const std::string sharedLine =
      "Too many failed authentications from addresses the lockout table has no room for: their requests "
      "are refused for 60 s.";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count(sharedLine) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(count(sharedLine), 1);
  EXPECT_GT(count("similar lines were suppressed") + count("Connect from"), 0);
  host->Logger().SetOnLog(nullptr);
}

TEST(AdminRequest, DecodesTheRecordAndReadsShortFieldsAsEmpty) {
  // 261 add, "lpw", empty ID, the settings record (see the whole-program test), trailer taken off.
  const Bytes add = FromHex(
      "05 01 31 00 00000000 00000000 6C 70 77 00 00"
      " 41 64 64 65 64 00 68 00 70 77 00 34 12 45 23 01 08 00 00 01 00 01 48 69 00 00 02 07");
  TFrennBuffer buffer(1024);
  buffer.Write(add.data(), static_cast<uint16_t>(add.size()));
  TAdminRequest r = DecodeAdminRequest(buffer);
  EXPECT_EQ(r.code, ADMIN_ADD_SERVER);
  EXPECT_EQ(r.size, 0x31);
  EXPECT_EQ(r.password, "lpw");
  EXPECT_EQ(r.serverId, "");
  EXPECT_EQ(r.record.name, "Added");
  EXPECT_EQ(r.record.host, "h");
  EXPECT_EQ(r.record.password, "pw");
  EXPECT_EQ(r.record.tcpPort, 0x1234);
  EXPECT_EQ(r.record.relayPort, 0x2345);
  EXPECT_EQ(r.record.relayType, 1);
  EXPECT_EQ(r.record.maxConnections, 8);
  EXPECT_FALSE(r.record.noPlayerRooms);
  EXPECT_TRUE(r.record.friendRooms);
  EXPECT_FALSE(r.record.friendPrivateAccess);
  EXPECT_TRUE(r.record.hidePings);
  EXPECT_EQ(r.record.welcomeMessage, "Hi");
  EXPECT_FALSE(r.record.audioChat);
  EXPECT_EQ(r.record.maxCodec, 2);
  EXPECT_EQ(r.record.maxCodecQuality, 7);

  // Log settings: path and level; without the level byte the level is 1.
  const Bytes log = FromHex("08 01 1D 00 00000000 00000000 6C 70 77 00 00 2F 74 6D 70 2F 78 00 FE");
  TFrennBuffer b2(1024);
  b2.Write(log.data(), static_cast<uint16_t>(log.size()));
  r = DecodeAdminRequest(b2);
  EXPECT_EQ(r.logPath, "/tmp/x");
  EXPECT_EQ(r.logLevel, 254);
  b2.SetSize(static_cast<uint16_t>(log.size() - 1));
  EXPECT_EQ(DecodeAdminRequest(b2).logLevel, 1);

  // A request cut inside the password reads as empty fields, never beyond the bytes.
  TFrennBuffer b3(1024);
  b3.Write(add.data(), 14);
  r = DecodeAdminRequest(b3);
  EXPECT_EQ(r.password, "");
  EXPECT_EQ(r.record.name, "");
  EXPECT_EQ(r.record.tcpPort, 0);
}

TEST(AdminRequest, SecretsCompareExactly) {
  struct Case {
    const char* given;
    const char* expected;
    bool same;
  };
  const Case cases[] = {{"lpw", "lpw", true},   {"lpw", "LPW", false}, {"lp", "lpw", false},
                        {"lpwx", "lpw", false}, {"", "lpw", false},    {"", "", true},
                        {"lpwlpw", "lpw", false}};
  for (const Case& c : cases) EXPECT_EQ(SameSecret(c.given, c.expected), c.same) << c.given << "|" << c.expected;
}

// Failures lock out only their own address; a lock that follows the last one within the longest lock
// doubles, up to it; failures spread wider than the window, or forgotten by a success, lock nothing.
TEST(AdminLockout, LocksPerAddressAndDoublesUpToTheLongest) {
  TAdminLockout::TLimits limits;
  limits.failures = 3;
  limits.windowMs = 1000;
  limits.firstLockMs = 100;
  limits.maxLockMs = 400;
  TAdminLockout lockout(limits);
  enum Action { aFail, aSucceed, aLocked };
  struct Step {
    const char* address;
    int64_t at;
    Action action;
    int64_t expected;  // aFail: the lock started; aLocked: ms still locked
  };
  const Step steps[] = {
      {"a", 0, aFail, 0},      {"a", 10, aFail, 0},      {"a", 20, aFail, 100},   {"a", 20, aLocked, 100},
      {"b", 20, aLocked, 0},   {"a", 119, aLocked, 1},   {"a", 120, aLocked, 0},   // the lock ends
      {"a", 120, aFail, 0},    {"a", 121, aFail, 0},     {"a", 122, aFail, 200},   // again: twice as long
      {"a", 322, aFail, 0},    {"a", 322, aFail, 0},     {"a", 322, aFail, 400},   // and again
      {"a", 722, aFail, 0},    {"a", 722, aFail, 0},     {"a", 722, aFail, 400},   // the longest
      {"a", 1522, aFail, 0},   {"a", 1522, aFail, 0},    {"a", 1522, aFail, 100},  // long quiet: first length
      {"b", 0, aFail, 0},      {"b", 1000, aFail, 0},    {"b", 2000, aFail, 0},    // each in a new window
      {"b", 2000, aFail, 0},   {"b", 2000, aSucceed, 0}, {"b", 2000, aFail, 0},   {"b", 2000, aFail, 0},
      {"b", 2000, aFail, 100},
  };
  for (const Step& s : steps) {
    if (s.action == aFail) {
      EXPECT_EQ(lockout.Failed(s.address, s.at), s.expected) << s.address << " fails at " << s.at;
    } else if (s.action == aSucceed) {
      lockout.Succeeded(s.address);
    } else {
      EXPECT_EQ(lockout.LockedMs(s.address, s.at), s.expected) << s.address << " at " << s.at;
    }
  }
}

// A full table makes room from the records that ran out, then from the records without a running lock;
// a lock outlives addresses that only failed once.
TEST(AdminLockout, TableStaysWithinItsSize) {
  TAdminLockout::TLimits limits;
  limits.failures = 2;
  limits.maxAddresses = 3;
  TAdminLockout lockout(limits);
  ASSERT_EQ(lockout.Failed("locked", 0), 0);
  ASSERT_EQ(lockout.Failed("locked", 0), limits.firstLockMs);
  for (int i = 0; i < 100; ++i) {
    lockout.Failed("10.0.0." + std::to_string(i), i);
    EXPECT_LE(lockout.Size(), 3u);
  }
  EXPECT_EQ(lockout.LockedMs("locked", 100), limits.firstLockMs - 100);
}

// A table full of running locks: a flood of new addresses neither evicts a lock nor goes unlimited.
// Their failures count on one shared record, whose lock then refuses every address the table does not
// hold; the locked addresses keep their own locks, and when the locks end a new address has its own
// record again.
TEST(AdminLockout, RunningLocksSurviveAFullTableAndTheRestShareOneLock) {
  TAdminLockout::TLimits limits;
  limits.failures = 3;
  limits.windowMs = 1000;
  limits.firstLockMs = 500;
  limits.maxLockMs = 2000;
  limits.maxAddresses = 4;
  TAdminLockout lockout(limits);
  const std::vector<std::string> held = {"victim", "h1", "h2", "h3"};
  for (const std::string& a : held) {
    ASSERT_EQ(lockout.Failed(a, 0), 0);
    ASSERT_EQ(lockout.Failed(a, 0), 0);
    ASSERT_EQ(lockout.Failed(a, 0), 500) << a;
  }
  // The first new address finds no room: its failures lock the shared record after three.
  EXPECT_EQ(lockout.Failed("f0", 10), 0);
  EXPECT_EQ(lockout.Failed("f1", 10), 0);
  EXPECT_FALSE(lockout.Holds("f0"));
  EXPECT_EQ(lockout.TakeSharedLockStart(), 0);
  EXPECT_EQ(lockout.Failed("f2", 10), 500);
  EXPECT_EQ(lockout.TakeSharedLockStart(), 500);
  EXPECT_EQ(lockout.TakeSharedLockStart(), 0) << "one line per lock";
  EXPECT_EQ(lockout.Size(), 4u);
  struct Probe {
    const char* address;
    int64_t at;
    int64_t lockedMs;
  };
  const Probe probes[] = {
      {"victim", 20, 480}, {"h3", 499, 1},                                   // every running lock kept
      {"f0", 20, 490},     {"f2", 20, 490},        {"never-seen", 20, 490},  // the shared lock
      {"victim", 500, 0},  {"never-seen", 510, 0},                           // both end
  };
  for (const Probe& p : probes)
    EXPECT_EQ(lockout.LockedMs(p.address, p.at), p.lockedMs) << p.address << " at " << p.at;
  // With the locks over, a failing new address takes the place of a record without a running lock.
  EXPECT_EQ(lockout.Failed("late", 600), 0);
  EXPECT_TRUE(lockout.Holds("late"));
  EXPECT_EQ(lockout.Size(), 4u);
}

// A sender that spreads its failures over more addresses than the table holds, never enough on one
// address to lock it, still ends up locked out: an evicted record's failures count on the shared one.
TEST(AdminLockout, FailuresOfEvictedAddressesStillCount) {
  TAdminLockout::TLimits limits;
  limits.failures = 3;
  limits.windowMs = 1000;
  limits.firstLockMs = 500;
  limits.maxAddresses = 4;
  TAdminLockout lockout(limits);
  int admitted = 0;
  int i = 0;
  for (; i < 1000; ++i) {
    const std::string address = "r" + std::to_string(i);
    if (lockout.LockedMs(address, 0) > 0) break;
    for (int k = 0; k < limits.failures - 1; ++k) {
      lockout.Failed(address, 0);
      ++admitted;
    }
  }
  ASSERT_LT(i, 1000) << "a new address is locked out once enough failures were spread";
  EXPECT_LE(admitted, static_cast<int>(limits.maxAddresses + 2) * limits.failures);
  EXPECT_LE(lockout.Size(), limits.maxAddresses);
}

}  // namespace
}  // namespace orvex
