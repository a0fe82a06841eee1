// The admin port of the built orvexserver over real TCP on loopback. Request and reply frames were worked
// out by hand from the admin message layout (header: code, size, clientId 0; zero-terminated strings;
// little-endian integers; CRC-32 trailer) and must not be regenerated from our own encoder.
// Configuration of every test: local password "lpw", remote password "rpw", Server1 registered as "s1"
// with 64 connections.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/FrennIniFile.h"
#include "standin/StandInTest.h"
#include "support/AdminClient.h"
#include "support/OrvexTest.h"
#include "support/TempDir.h"

namespace orvex::testing {
namespace {

// ---- Golden frames (hand-worked; do not regenerate) ---------------------------------------------
// 262 status, password "lpw", ID "s1".
const Bytes kStatusS1 = FromHex("06 01 17 00 00000000 00000000 6C 70 77 00 73 31 00 F0 9E 61 D9");
// 262 status, remote password "rpw", ID "s1".
const Bytes kStatusS1Remote = FromHex("06 01 17 00 00000000 00000000 72 70 77 00 73 31 00 63 79 80 EE");
// 262 status, wrong password "nope", ID "s1".
const Bytes kStatusBadPassword = FromHex("06 01 18 00 00000000 00000000 6E 6F 70 65 00 73 31 00 5B 45 B6 18");
// 262 status, "lpw", ID "zz" (no such server).
const Bytes kStatusUnknown = FromHex("06 01 17 00 00000000 00000000 6C 70 77 00 7A 7A 00 B1 33 3D C5");
// Code 299 (no such command), "lpw", empty ID.
const Bytes kCode299 = FromHex("2B 01 15 00 00000000 00000000 6C 70 77 00 00 B0 D2 E7 24");
// 258 stop and 257 start, "lpw", ID "s1".
const Bytes kStopS1 = FromHex("02 01 17 00 00000000 00000000 6C 70 77 00 73 31 00 12 93 09 30");
const Bytes kStartS1 = FromHex("01 01 17 00 00000000 00000000 6C 70 77 00 73 31 00 BB 15 5F 93");
// 263 reload all, "lpw", empty ID.
const Bytes kReload = FromHex("07 01 15 00 00000000 00000000 6C 70 77 00 00 1B 88 5C 9F");
// 259 delete, ID "s2", local ("lpw") and remote ("rpw").
const Bytes kDeleteS2 = FromHex("03 01 17 00 00000000 00000000 6C 70 77 00 73 32 00 89 40 C6 CC");
const Bytes kDeleteS2Remote = FromHex("03 01 17 00 00000000 00000000 72 70 77 00 73 32 00 1A A7 27 FB");
// 264 log settings, "lpw", empty ID, path "/tmp/x", level 2.
const Bytes kLogSettings =
    FromHex("08 01 1D 00 00000000 00000000 6C 70 77 00 00 2F 74 6D 70 2F 78 00 02 B9 42 A4 69");
// 261 add, "lpw", empty ID, record: Name "Added", Host "h", Password "pw", TCPPort 0x1234,
// RelayPort 0x2345, RelayType 1, MaxConnections 8, NoPlayerRooms 0, FriendRooms 1,
// FriendPrivateAccess 0, HidePings 1, WelcomeMessage "Hi", AudioChat 0, MaxCodec 2, MaxCodecQuality 7.
const Bytes kAdd = FromHex(
    "05 01 31 00 00000000 00000000 6C 70 77 00 00"
    " 41 64 64 65 64 00 68 00 70 77 00 34 12 45 23 01 08 00 00 01 00 01 48 69 00 00 02 07"
    " 66 F4 C3 D8");
constexpr size_t kAddTcpPortAt = 28;  // offset of TCPPort in kAdd; RelayPort follows, RelayType at 32
constexpr size_t kAddMaxAt = 33;

const Bytes kReply400 = FromHex("90 01 11 00 00000000 00000000 00 A9 D4 B0 E0");
const Bytes kReply300 = FromHex("2C 01 11 00 00000000 00000000 00 6A A5 19 DD");
// 276: running, max 64, players, networks.
const Bytes kStatusRun64_0_0 = FromHex("14 01 1A 00 00000000 00000000 73 31 00 01 40 00 00 00 00 00 16 BA 44 50");
const Bytes kStatusRun64_1_0 = FromHex("14 01 1A 00 00000000 00000000 73 31 00 01 40 00 01 00 00 00 73 DD F8 E8");
const Bytes kStatusRun64_2_1 = FromHex("14 01 1A 00 00000000 00000000 73 31 00 01 40 00 02 00 01 00 DC 43 56 E3");
const Bytes kStatusStopped64 = FromHex("14 01 1A 00 00000000 00000000 73 31 00 00 40 00 00 00 00 00 A2 B1 33 F6");
const Bytes kReply270 = FromHex("0E 01 13 00 00000000 00000000 73 31 00 AC E2 5B E9");
const Bytes kReply271 = FromHex("0F 01 13 00 00000000 00000000 73 31 00 44 39 A0 50");
const Bytes kReply272S2 = FromHex("10 01 13 00 00000000 00000000 73 32 00 55 36 67 6B");
const Bytes kReply273S1 = FromHex("11 01 13 00 00000000 00000000 73 31 00 7E BE B1 F9");
const Bytes kReply274Number2 = FromHex("12 01 13 00 00000000 00000000 00 02 00 3E 67 10 4A");
const Bytes kReply275 = FromHex("13 01 11 00 00000000 00000000 00 70 9D 10 FD");
const Bytes kReply277 = FromHex("15 01 11 00 00000000 00000000 00 AD 42 F5 5D");
const Bytes kReply278 = FromHex("16 01 11 00 00000000 00000000 00 63 2E 3F E0");
const Bytes kReply401 = FromHex("91 01 13 00 00000000 00000000 00 00 02 52 FE D2 C9");
const Bytes kReply401S1 = FromHex("91 01 15 00 00000000 00000000 73 31 00 00 02 74 4D 1D EB");
const Bytes kReply402 = FromHex("92 01 11 00 00000000 00000000 00 E2 61 EC 80");
const Bytes kReply403 = FromHex("93 01 11 00 00000000 00000000 00 67 B8 7A 5D");
const Bytes kReply404 = FromHex("94 01 11 00 00000000 00000000 00 3F BE 09 20");

// Puts the CRC of everything before the trailer into the trailer (after a test changed a field).
Bytes WithTrailer(Bytes frame) {
  frame.resize(frame.size() - 4);
  PutLe32(frame, Crc32(frame));
  return frame;
}

// The add request with other ports, maximum and relay type.
Bytes AddRequest(uint16_t tcpPort, uint16_t relayPort, uint16_t maxConnections = 8, int8_t relayType = 1) {
  Bytes b = kAdd;
  b[kAddTcpPortAt] = static_cast<uint8_t>(tcpPort);
  b[kAddTcpPortAt + 1] = static_cast<uint8_t>(tcpPort >> 8);
  b[kAddTcpPortAt + 2] = static_cast<uint8_t>(relayPort);
  b[kAddTcpPortAt + 3] = static_cast<uint8_t>(relayPort >> 8);
  b[kAddTcpPortAt + 4] = static_cast<uint8_t>(relayType);
  b[kAddMaxAt] = static_cast<uint8_t>(maxConnections);
  b[kAddMaxAt + 1] = static_cast<uint8_t>(maxConnections >> 8);
  return WithTrailer(b);
}

// A server-settings request (260 update or 261 add) built field by field.
struct Record {
  std::string name = "Edited", host = "host.example", password = "pw2";
  uint16_t tcpPort = 0, relayPort = 0;
  int8_t relayType = 1;
  uint16_t maxConnections = 32;
  bool noPlayerRooms = true, friendRooms = false, friendPrivateAccess = true, hidePings = false;
  std::string welcome = "Welcome back";
  bool audioChat = false;
  uint8_t maxCodec = 1, maxCodecQuality = 5;
};
Bytes SettingsRequest(uint16_t code, const std::string& password, const std::string& id, const Record& r) {
  Bytes f;
  PutCString(f, password);
  PutCString(f, id);
  PutCString(f, r.name);
  PutCString(f, r.host);
  PutCString(f, r.password);
  PutLe16(f, r.tcpPort);
  PutLe16(f, r.relayPort);
  f.push_back(static_cast<uint8_t>(r.relayType));
  PutLe16(f, r.maxConnections);
  for (bool flag : {r.noPlayerRooms, r.friendRooms, r.friendPrivateAccess, r.hidePings})
    f.push_back(flag ? 1 : 0);
  PutCString(f, r.welcome);
  f.push_back(r.audioChat ? 1 : 0);
  f.push_back(r.maxCodec);
  f.push_back(r.maxCodecQuality);
  return AdminFrame(code, f);
}

Bytes Request(uint16_t code, const std::string& password, const std::string& id) {
  Bytes f;
  PutCString(f, password);
  PutCString(f, id);
  return AdminFrame(code, f);
}

// A listening socket on the loopback port, as another process would hold it; -1 on failure.
int Squat(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class AdminE2E : public OrvexServerTest {
 protected:
  void SetUp() override {
    OrvexServerTest::SetUp();
    auto& c = Server().Config();
    c.Set("OrvexServer", "LocalPassword", "lpw");
    c.Set("OrvexServer", "Password", "rpw");
    c.Set("Server1", "ID", "s1");
  }
  uint16_t AdminPort() { return Server().Ports().admin; }
  bool Connect(AdminConn& conn, const std::string& source = {}) {
    bool ok = conn.Connect(AdminPort(), source);
    EXPECT_TRUE(ok) << "admin port " << AdminPort();
    return ok;
  }
  TestIni SavedConfig() { return TestIni(TempDir::ReadFile(Server().ConfigPath())); }
  // A second game server section on fresh ports.
  void AddSection(int n, const std::string& id, uint16_t tcp, uint16_t relay, int maxConnections = 16) {
    auto& c = Server().Config();
    const std::string s = "Server" + std::to_string(n);
    c.Set("OrvexServer", "NumServers", std::to_string(n));
    if (!id.empty()) c.Set(s, "ID", id);
    c.Set(s, "Name", "S" + std::to_string(n));
    c.Set(s, "TCPPort", std::to_string(tcp));
    c.Set(s, "RelayPort", std::to_string(relay));
    c.Set(s, "MaxConnections", std::to_string(maxConnections));
    c.Set(s, "AudioChat", "0");
    c.Set(s, "Password", kTestServerPassword);
  }
};

TEST_F(AdminE2E, AuthenticationStatusAndUnknownRequests) {
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(Server().WaitForText("Admin server started on TCP port: " + std::to_string(AdminPort())));
  EXPECT_TRUE(Server().WaitForText("Server can be remote administered."));

  AdminConn conn;
  ASSERT_TRUE(Connect(conn));
  // Several requests on one connection are answered in order.
  EXPECT_EQ(conn.Ask(kStatusS1), kStatusRun64_0_0);
  EXPECT_TRUE(Server().WaitForText("LOCAL ADMIN: Authenticated."));
  EXPECT_EQ(conn.Ask(kStatusBadPassword), kReply400);
  EXPECT_TRUE(Server().WaitForText("REMOTE ADMIN: Authentication failed!"));
  EXPECT_EQ(conn.Ask(kStatusUnknown), kReply300);
  EXPECT_EQ(conn.Ask(kCode299), kReply300);
  EXPECT_EQ(Server().CountInLog("LOCAL ADMIN: Server not found!"), 2u);
  // Two requests in one write: each is received on its own and answered in turn.
  Bytes both = kStatusS1Remote;
  both.insert(both.end(), kStatusBadPassword.begin(), kStatusBadPassword.end());
  ASSERT_TRUE(conn.Send(both));
  EXPECT_EQ(conn.ReadReply(), kStatusRun64_0_0);
  EXPECT_EQ(conn.ReadReply(), kReply400);
  EXPECT_TRUE(Server().WaitForText("REMOTE ADMIN: Requesting status of server #1..."));
  EXPECT_TRUE(Server().WaitForText("Admin user connected from [127.0.0.1]"));

  // The local password from another address than the local ones is refused; the remote one is not.
  AdminConn other;
  ASSERT_TRUE(Connect(other, "127.0.0.2"));
  EXPECT_EQ(other.Ask(kStatusS1), kReply400);
  EXPECT_EQ(other.Ask(kStatusS1Remote), kStatusRun64_0_0);
  EXPECT_TRUE(Server().WaitForText("Admin user connected from [127.0.0.2]"));

  // A logged-in player counts; one registered on the relay also makes a network.
  PlayerClient b;
  std::string error;
  ASSERT_TRUE(b.Connect(Server().Ports().tcp));
  ASSERT_TRUE(b.Login(Params("room-b"), &error)) << error;
  EXPECT_EQ(conn.Ask(kStatusS1), kStatusRun64_1_0);
  RelayPlayer a;
  LoginParams second = Params("room-a");
  second.userId = 2;
  second.name = "Second";
  ASSERT_TRUE(a.Join(Server().Ports().tcp, second, ClientKind::ckDosBox, {}, &error)) << error;
  EXPECT_EQ(conn.Ask(kStatusS1), kStatusRun64_2_1);

  // No secret reaches the log.
  const std::string log = Server().LogText();
  EXPECT_EQ(log.find("lpw"), std::string::npos);
  EXPECT_EQ(log.find("rpw"), std::string::npos);
  EXPECT_EQ(log.find("nope"), std::string::npos);
}

// Password guessing from 127.0.0.2 for 10 s, on new connections and on one kept connection, at the
// default log level. The address is locked out after a few failures (then even the right password is
// refused unchecked), the log grows by a bounded amount and says how many lines it held back, and the
// local requests from 127.0.0.1 are served throughout. 127.0.0.1 failing itself is locked out like any
// other address, but its local password still serves it.
TEST_F(AdminE2E, PasswordGuessingIsLockedOutPerAddressAndTheLogStaysBounded) {
  Server().Config().Set("OrvexServer", "LogLevel", "1");
  ASSERT_TRUE(StartServer());
  const auto logBefore = std::filesystem::file_size(Server().LogPath());
  AdminConn kept, local;
  ASSERT_TRUE(Connect(kept, "127.0.0.2"));
  ASSERT_TRUE(Connect(local));
  int guesses = 0;
  const auto start = std::chrono::steady_clock::now();
  auto nextLocal = start;
  while (std::chrono::steady_clock::now() < start + std::chrono::seconds(10)) {
    AdminConn fresh;
    ASSERT_TRUE(Connect(fresh, "127.0.0.2"));
    ASSERT_EQ(fresh.Ask(kStatusBadPassword), kReply400);
    fresh.Abort();
    ASSERT_EQ(kept.Ask(kStatusBadPassword), kReply400);
    guesses += 2;
    if (std::chrono::steady_clock::now() >= nextLocal) {
      ASSERT_EQ(local.Ask(kStatusS1), kStatusRun64_0_0) << "after " << guesses << " guesses";
      nextLocal += std::chrono::milliseconds(500);
    }
  }
  EXPECT_EQ(kept.Ask(kStatusS1Remote), kReply400);
  AdminConn other;
  ASSERT_TRUE(Connect(other, "127.0.0.3"));
  EXPECT_EQ(other.Ask(kStatusS1Remote), kStatusRun64_0_0) << "only the guessing address is locked out";

  for (int i = 0; i < 5; ++i) EXPECT_EQ(local.Ask(kStatusBadPassword), kReply400);
  EXPECT_EQ(local.Ask(kStatusS1Remote), kReply400);
  EXPECT_EQ(local.Ask(kStatusS1), kStatusRun64_0_0);

  EXPECT_TRUE(Server().WaitForText("similar lines were suppressed."));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the logger writes the file each second
  EXPECT_EQ(Server().CountInLog("Too many failed authentications from [127.0.0.2]: its requests are refused "
                                "for 60 s."),
            1u);
  const auto grown = std::filesystem::file_size(Server().LogPath()) - logBefore;
  RecordProperty("guesses", guesses);
  RecordProperty("logBytes", static_cast<int>(grown));
  EXPECT_LT(grown, 100u * 1024) << guesses << " guesses wrote " << grown << " bytes of log";
}

TEST_F(AdminE2E, WithoutRemotePasswordOnlyLocalRequestsPass) {
  Server().Config().Set("OrvexServer", "Password", "");
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(Server().WaitForText("Server can NOT be remote administered."));
  AdminConn conn;
  ASSERT_TRUE(Connect(conn));
  EXPECT_EQ(conn.Ask(kStatusS1Remote), kReply400);
  EXPECT_EQ(conn.Ask(WithTrailer(FromHex("06 01 14 00 00000000 00000000 00 73 31 00 00000000"))), kReply400);
  EXPECT_EQ(conn.Ask(kStatusS1), kStatusRun64_0_0);
}

TEST_F(AdminE2E, StopAndStartCloseAndReopenTheGameServer) {
  ASSERT_TRUE(StartServer());
  const uint16_t tcp = Server().Ports().tcp;
  AdminConn conn;
  ASSERT_TRUE(Connect(conn));
  ASSERT_TRUE(PortListens(tcp));

  EXPECT_EQ(conn.Ask(kStopS1), kReply270);
  EXPECT_TRUE(Server().WaitForText("LOCAL ADMIN: Server #1 stopped."));
  EXPECT_FALSE(PortListens(tcp));
  EXPECT_EQ(conn.Ask(kStatusS1), kStatusStopped64);
  EXPECT_EQ(conn.Ask(kStopS1), kReply270);
  EXPECT_TRUE(Server().WaitForText("LOCAL ADMIN: Server #1 is already stopped."));

  EXPECT_EQ(conn.Ask(kStartS1), kReply271);
  EXPECT_TRUE(Server().WaitForText("LOCAL ADMIN: Server #1 started."));
  EXPECT_TRUE(PortListens(tcp));
  EXPECT_EQ(conn.Ask(kStartS1), kReply271);
  EXPECT_TRUE(Server().WaitForText("LOCAL ADMIN: Server #1 is already started."));
  EXPECT_EQ(conn.Ask(kStatusS1), kStatusRun64_0_0);

  // A player logs in on the restarted server.
  PlayerClient p;
  std::string error;
  ASSERT_TRUE(p.Connect(tcp));
  EXPECT_TRUE(p.Login(Params(), &error)) << error;

  // A start that fails (its port taken by another process meanwhile) still answers 271 and says so.
  EXPECT_EQ(conn.Ask(kStopS1), kReply270);
  const int squatter = Squat(tcp);
  ASSERT_GE(squatter, 0);
  EXPECT_EQ(conn.Ask(kStartS1), kReply271);
  EXPECT_TRUE(Server().WaitForText("LOCAL ADMIN: Server #1 failed to start!"));
  EXPECT_EQ(conn.Ask(kStatusS1), kStatusStopped64);
  ::close(squatter);
  EXPECT_EQ(conn.Ask(kStartS1), kReply271);
  EXPECT_EQ(Server().CountInLog("LOCAL ADMIN: Server #1 started."), 2u);
}

TEST_F(AdminE2E, AddWritesTheSectionAndStartsTheServer) {
  ASSERT_TRUE(StartServer());
  // The golden add request carries the trailer the hand-worked CRC gives.
  ASSERT_EQ(WithTrailer(kAdd), kAdd);
  const ServerPorts& p = Server().Ports();
  const uint16_t tcp = PickFreePort();
  const uint16_t relay = PickFreePort();
  AdminConn conn;
  ASSERT_TRUE(Connect(conn));

  // Refusals, in the order the checks run.
  EXPECT_EQ(conn.Ask(AddRequest(p.tcp, relay)), kReply403);
  EXPECT_TRUE(Server().WaitForText("TCP Port is in use by another server."));
  EXPECT_EQ(conn.Ask(AddRequest(tcp, p.relay)), kReply404);
  EXPECT_TRUE(Server().WaitForText("Relay port is in use by another server."));
  EXPECT_EQ(conn.Ask(AddRequest(tcp, relay, 512 - 64 + 1)), kReply401);
  EXPECT_TRUE(Server().WaitForText("Max connections exceeds server maximum (512)."));
  EXPECT_EQ(conn.Ask(AddRequest(tcp, relay, 1)), kReply402);
  EXPECT_TRUE(Server().WaitForText("Max connections must be set to at least 2."));
  EXPECT_EQ(Server().CountInLog("Server was not added!"), 4u);
  // A relay type no server can be made for fails inside: 500 with the reason after the empty ID (its
  // trailer computed by WithTrailer), and the connection goes on.
  const Bytes reply500RelayType3 = WithTrailer(FromHex(
      "F4 01 3B 00 00000000 00000000 00"
      " 4E 6F 20 73 65 72 76 65 72 20 6F 66 20 72 65 6C 61 79 20 74 79 70 65 20 33 20 63 61 6E 20 62 65 20 63"
      " 72 65 61 74 65 64 2E 00 00000000"));
  EXPECT_EQ(AdminReplyReason(reply500RelayType3), "No server of relay type 3 can be created.");
  EXPECT_EQ(conn.Ask(AddRequest(tcp, relay, 8, 3)), reply500RelayType3);
  EXPECT_TRUE(Server().WaitForText("LOCAL ADMIN: [ERROR] Unhandled exception: ["));
  // Ports held by another process: the new server does not start and is not kept.
  {
    const int squatter = Squat(tcp);
    ASSERT_GE(squatter, 0);
    EXPECT_EQ(conn.Ask(AddRequest(tcp, relay)), kReply275);
    ::close(squatter);
  }
  EXPECT_TRUE(Server().WaitForText(
      "Server #2 will not be added because one or more of its ports are in use by another running process."));
  EXPECT_TRUE(
      Server().WaitForText("Server not added as it failed to start.\\nMake sure ports are not in use by another "
                           "process."));
  EXPECT_FALSE(SavedConfig().Get("Server2", "Name").has_value());

  EXPECT_EQ(conn.Ask(AddRequest(tcp, relay)), kReply274Number2);
  EXPECT_TRUE(Server().WaitForText("LOCAL ADMIN: Server #2 has been added successfully!"));
  EXPECT_TRUE(Server().WaitForText("Max connections updated: Server [64 => 72], Audio Chat [0 => 0]"));
  EXPECT_TRUE(PortListens(tcp));
  const TestIni saved = SavedConfig();
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"ID", ""},
      {"Name", "Added"},
      {"Host", "h"},
      {"TCPPort", std::to_string(tcp)},
      {"RelayPort", std::to_string(relay)},
      {"RelayType", "ipx"},
      {"MaxConnections", "8"},
      {"Password", "pw"},
      {"HidePings", "1"},
      {"NoPlayerRooms", "0"},
      {"FriendPrivateAccess", "0"},
      {"FriendRooms", "1"},
      {"WelcomeMessage", "Hi"},
      {"AudioChat", "0"},
      {"MaxCodec", "2"},
      {"MaxCodecQuality", "7"}};
  for (const auto& [key, value] : keys) EXPECT_EQ(saved.Get("Server2", key).value_or("<absent>"), value) << key;
  EXPECT_EQ(saved.Get("OrvexServer", "NumServers").value_or(""), "2");

  // A player logs in on the new server with its password.
  LoginParams params = Params();
  params.password = "pw";
  PlayerClient player;
  std::string error;
  ASSERT_TRUE(player.Connect(tcp));
  EXPECT_TRUE(player.Login(params, &error)) << error;
  // Its ports are now taken for a further add.
  EXPECT_EQ(conn.Ask(AddRequest(tcp, PickFreePort())), kReply275);
}

TEST_F(AdminE2E, AddOrUpdateWithAPortOfZeroIsRefusedAndNothingIsWritten) {
  ASSERT_TRUE(StartServer());
  const std::string file = TempDir::ReadFile(Server().ConfigPath());
  AdminConn conn;
  ASSERT_TRUE(Connect(conn));
  const uint16_t tcp = PickFreePort();
  const uint16_t relay = PickFreePort();
  // Ports of 0 in the add request (hand-worked frame with its trailer fixed after the change).
  // Each 500 says why after the empty ID.
  auto invalid = [](uint16_t tcpPort, uint16_t relayPort) {
    return "Invalid ports: TCP port " + std::to_string(tcpPort) + ", relay port " +
           std::to_string(relayPort) + ".";
  };
  for (const auto& [tcpPort, relayPort] : {std::pair<uint16_t, uint16_t>{0, relay}, {tcp, 0}, {0, 0}}) {
    const Bytes reply = conn.Ask(AddRequest(tcpPort, relayPort));
    EXPECT_EQ(AdminReplyCode(reply), 500);
    EXPECT_EQ(AdminReplyReason(reply), invalid(tcpPort, relayPort));
  }
  for (const auto& [tcpPort, relayPort] : {std::pair<uint16_t, uint16_t>{0, relay}, {tcp, 0}}) {
    Record r;
    r.tcpPort = tcpPort;
    r.relayPort = relayPort;
    const Bytes reply = conn.Ask(SettingsRequest(260, "lpw", "s1", r));
    EXPECT_EQ(AdminReplyCode(reply), 500) << tcpPort << "/" << relayPort;
    EXPECT_EQ(AdminReplyReason(reply), invalid(tcpPort, relayPort));
  }
  EXPECT_TRUE(Server().WaitForCount("LOCAL ADMIN: [ERROR] Unhandled exception: [Invalid ports:", 5));
  EXPECT_EQ(TempDir::ReadFile(Server().ConfigPath()), file);
  EXPECT_EQ(Server().CountInLog("has been added successfully!"), 0u);
  EXPECT_EQ(Server().CountInLog("Max connections updated:"), 0u);
  // The server runs on with its settings, and a valid add still works.
  EXPECT_EQ(conn.Ask(kStatusS1), kStatusRun64_0_0);
  EXPECT_EQ(conn.Ask(AddRequest(tcp, relay)), kReply274Number2);
}

TEST_F(AdminE2E, AddWithVoiceBeyondTheAudioChatLimitIsRefused) {
  auto& c = Server().Config();
  c.Set("AudioChat", "Enabled", "1");
  c.Set("AudioChat", "Port", std::to_string(PickFreePort()));
  c.Set("AudioChat", "MaxConnections", "10");
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(Server().WaitForText("Audio chat server max connections: 10."));
  AdminConn conn;
  ASSERT_TRUE(Connect(conn));
  Record r;
  r.tcpPort = PickFreePort();
  r.relayPort = PickFreePort();
  r.maxConnections = 16;
  r.audioChat = true;
  // 405 with the host's audio chat connection limit, 10 (hand-worked; do not regenerate).
  EXPECT_EQ(conn.Ask(SettingsRequest(261, "lpw", "", r)),
            FromHex("95 01 13 00 00000000 00000000 00 0A 00 97 12 4F 57"));
  EXPECT_TRUE(Server().WaitForText("Max connections exceeds server audio chat maximum (10)."));
  // Without voice the same server is added.
  r.audioChat = false;
  EXPECT_EQ(conn.Ask(SettingsRequest(261, "lpw", "", r)), kReply274Number2);
}

TEST_F(AdminE2E, UpdateSavesTheSectionAndTakesEffectAtTheNextStart) {
  ASSERT_TRUE(StartServer());
  const uint16_t newTcp = PickFreePort();
  const uint16_t newRelay = PickFreePort();
  AdminConn conn;
  ASSERT_TRUE(Connect(conn));

  Record r;
  r.tcpPort = newTcp;
  r.relayPort = newRelay;
  // Line breaks and other control characters never reach the file.
  r.name = "Edited\r\n[Server9]\nTCPPort=1";
  r.welcome = "  Welcome\x01 back  ";
  r.maxConnections = 1;
  EXPECT_EQ(conn.Ask(SettingsRequest(260, "lpw", "s1", r)), FromHex("92 01 13 00 00000000 00000000 73 31 00 BC 24 4B A6"));
  r.maxConnections = 600;
  EXPECT_EQ(conn.Ask(SettingsRequest(260, "lpw", "s1", r)), kReply401S1);
  EXPECT_EQ(Server().CountInLog("Server #1 has not been updated!"), 2u);
  r.maxConnections = 32;
  EXPECT_EQ(conn.Ask(SettingsRequest(260, "lpw", "s1", r)), kReply273S1);
  EXPECT_TRUE(Server().WaitForText("LOCAL ADMIN: Server #1 has been updated successfully!"));
  EXPECT_TRUE(Server().WaitForText("Max connections updated: Server [64 => 32], Audio Chat [0 => 0]"));
  EXPECT_TRUE(Server().WaitForText("Server 1: WARNING - Server will need to be restarted for changes to take effect!"));
  // The same update again before the restart: the totals already hold 32 for this server and stay.
  EXPECT_EQ(conn.Ask(SettingsRequest(260, "lpw", "s1", r)), kReply273S1);
  EXPECT_TRUE(Server().WaitForCount("Server #1 has been updated successfully!", 2));
  EXPECT_EQ(Server().CountInLog("Max connections updated:"), 1u);

  TestIni saved = SavedConfig();
  EXPECT_EQ(saved.Get("Server1", "Name").value_or(""), "Edited[Server9]TCPPort=1");
  EXPECT_FALSE(saved.Get("Server9", "TCPPort").has_value());
  EXPECT_EQ(saved.Get("Server1", "WelcomeMessage").value_or(""), "Welcome back");
  EXPECT_EQ(saved.Get("Server1", "TCPPort").value_or(""), std::to_string(newTcp));
  EXPECT_EQ(saved.Get("Server1", "MaxConnections").value_or(""), "32");
  EXPECT_EQ(saved.Get("Server1", "ID").value_or(""), "s1");

  // The running server keeps its port until it is started again.
  EXPECT_TRUE(PortListens(Server().Ports().tcp));
  EXPECT_FALSE(PortListens(newTcp));
  EXPECT_EQ(conn.Ask(kStopS1), kReply270);
  EXPECT_EQ(conn.Ask(kStartS1), kReply271);
  EXPECT_TRUE(Server().WaitForText("Server 1: Configuration reloaded."));
  EXPECT_TRUE(PortListens(newTcp));
  EXPECT_FALSE(PortListens(Server().Ports().tcp));
  // The status shows the new maximum (32).
  EXPECT_EQ(conn.Ask(kStatusS1),
            FromHex("14 01 1A 00 00000000 00000000 73 31 00 01 20 00 00 00 00 00 4C B5 B0 58"));
  // Its own ports pass the port check of a further update.
  EXPECT_EQ(conn.Ask(SettingsRequest(260, "lpw", "s1", r)), kReply273S1);
}

TEST_F(AdminE2E, ReloadAppliesChangedSettingsAndKeepsTheAdminConnection) {
  ASSERT_TRUE(StartServer());
  AdminConn conn;
  ASSERT_TRUE(Connect(conn));
  PlayerClient player;
  std::string error;
  ASSERT_TRUE(player.Connect(Server().Ports().tcp));
  ASSERT_TRUE(player.Login(Params(), &error)) << error;

  // The operator edits the file: the maximum becomes 40 (0x28).
  TestIni edited = SavedConfig();
  edited.Set("Server1", "MaxConnections", "40");
  {
    std::ofstream out(Server().ConfigPath(), std::ios::trunc);
    out << edited.Text();
  }
  EXPECT_EQ(conn.Ask(kReload, 30000), kReply277);
  EXPECT_TRUE(Server().WaitForText("LOCAL ADMIN: Reload complete."));
  EXPECT_TRUE(Server().WaitForText("Orvex Server Daemon is reloading servers..."));
  EXPECT_EQ(Server().CountInLog("Admin server stopped."), 0u);
  EXPECT_EQ(Server().CountInLog("is starting..."), 1u);
  EXPECT_TRUE(player.WaitClosed());  // the game servers were made anew
  EXPECT_EQ(conn.Ask(kStatusS1),
            FromHex("14 01 1A 00 00000000 00000000 73 31 00 01 28 00 00 00 00 00 21 37 E3 B4"));
  PlayerClient again;
  ASSERT_TRUE(again.Connect(Server().Ports().tcp));
  EXPECT_TRUE(again.Login(Params(), &error)) << error;
}

TEST_F(AdminE2E, LogSettingsMoveTheLog) {
  ASSERT_TRUE(StartServer());
  AdminConn conn;
  ASSERT_TRUE(Connect(conn));
  const std::string folder = Server().Dir() + "/newlog";
  Bytes f;
  PutCString(f, "lpw");
  PutCString(f, "");
  PutCString(f, "  " + folder + "\n");
  f.push_back(2);
  EXPECT_EQ(conn.Ask(AdminFrame(264, f)), kReply278);
  EXPECT_TRUE(Server().WaitForText("LOCAL ADMIN: New log path: " + folder + "/"));
  EXPECT_TRUE(Server().WaitForText("LOCAL ADMIN: New log level: 2"));
  EXPECT_TRUE(Server().WaitForText("LOCAL ADMIN: Log settings updated."));
  // Lines of level 3 are no longer written; level 1 lines go to the new folder.
  EXPECT_EQ(conn.Ask(kStatusS1), kStatusRun64_0_0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string moved;
  while (std::chrono::steady_clock::now() < deadline &&
         moved.find("Requesting status of server #1...") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    moved = TempDir::ReadFile(folder + "/orvexserver.log");
  }
  EXPECT_NE(moved.find("LOCAL ADMIN: Requesting status of server #1..."), std::string::npos) << moved;
  // The golden request (path "/tmp/x", level 2): the level is unchanged now, the path changes.
  ASSERT_EQ(WithTrailer(kLogSettings), kLogSettings);
}

TEST_F(AdminE2E, MalformedRequestsCloseOnlyTheirConnection) {
  ASSERT_TRUE(StartServer());
  AdminConn good;
  ASSERT_TRUE(Connect(good));

  struct Case {
    const char* name;
    Bytes bytes;
    std::string line;
  };
  Bytes badCrc = kStatusS1;
  badCrc[13] ^= 0x01;
  Bytes longer = kStatusS1;
  longer[2] = 40;  // the size field says more than arrives
  Bytes huge = kStatusS1;
  huge[2] = 0xD0;  // 2000
  huge[3] = 0x07;
  const std::vector<Case> cases = {
      {"short header", FromHex("06 01 17 00 00"), "[ERROR] Packet size < header size, bytes read=[5]"},
      {"size mismatch", longer, "[ERROR] Packet size mismatch, bytes read=[23]"},
      {"size above 1024", huge, "[ERROR] Packet size mismatch, bytes read=[23]"},
      {"bad CRC", badCrc, "[ERROR] Packet CRC fail, bytes read=[23]"},
  };
  for (const Case& c : cases) {
    AdminConn bad;
    ASSERT_TRUE(Connect(bad));
    ASSERT_TRUE(bad.Send(c.bytes));
    EXPECT_TRUE(bad.WaitClosed()) << c.name;
    EXPECT_TRUE(Server().WaitForText(c.line)) << c.name;
    EXPECT_EQ(good.Ask(kStatusS1), kStatusRun64_0_0) << c.name;
  }
  EXPECT_GE(Server().CountInLog("Disconnect from 127.0.0.1:"), cases.size());
}

TEST_F(AdminE2E, ConcurrentConnectionsAreServed) {
  ASSERT_TRUE(StartServer());
  constexpr int kClients = 8;
  std::vector<std::thread> threads;
  std::vector<int> ok(kClients, 0);
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      AdminConn c;
      if (!c.Connect(AdminPort())) return;
      for (int k = 0; k < 5; ++k) ok[static_cast<size_t>(i)] += c.Ask(kStatusS1) == kStatusRun64_0_0 ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(ok[static_cast<size_t>(i)], 5) << i;
}

TEST_F(AdminE2E, DeleteBeyondNumServersKeepsTheCount) {
  AddSection(2, "s2", PickFreePort(), PickFreePort());
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(Server().WaitForCount("Loaded!", 2));
  // The operator lowered NumServers while the host runs: section 2 is no longer counted.
  TestIni edited = SavedConfig();
  edited.Set("OrvexServer", "NumServers", "1");
  {
    std::ofstream out(Server().ConfigPath(), std::ios::trunc);
    out << edited.Text();
  }
  AdminConn conn;
  ASSERT_TRUE(Connect(conn));
  EXPECT_EQ(conn.Ask(kDeleteS2), kReply272S2);
  EXPECT_TRUE(Server().WaitForText("Server #2 has been deleted successfully!"));
  const TestIni saved = SavedConfig();
  EXPECT_EQ(saved.Get("OrvexServer", "NumServers").value_or(""), "1");
  EXPECT_FALSE(saved.Get("Server2", "TCPPort").has_value());
  EXPECT_EQ(saved.Get("Server1", "ID").value_or(""), "s1");
  EXPECT_EQ(conn.Ask(kStatusS1), kStatusRun64_0_0);
}

// Another writer (the Server Manager writing the file alone, an editor) deletes section `gone` and moves
// the sections above it down, while the host keeps its servers' old numbers.
void DeleteSectionBehindTheHost(const std::string& confPath, int gone) {
  TFrennIniFile ini(confPath);
  const int count = ini.ReadInteger("OrvexServer", "NumServers", 0);
  for (int k = gone + 1; k <= count; ++k) {
    const std::string upper = "Server" + std::to_string(k);
    const std::string lower = "Server" + std::to_string(k - 1);
    ini.EraseSection(lower);
    for (const std::string& key : ini.ReadSection(upper))
      ini.WriteString(lower, key, ini.ReadString(upper, key, ""));
  }
  ini.EraseSection("Server" + std::to_string(count));
  ini.WriteInteger("OrvexServer", "NumServers", count - 1);
  ini.UpdateFile();
}

// Swaps two game-server sections by hand: every section is still there, at another number.
void SwapSectionsBehindTheHost(const std::string& confPath, int a, int b) {
  TFrennIniFile ini(confPath);
  const std::string first = "Server" + std::to_string(a), second = "Server" + std::to_string(b);
  std::vector<std::pair<std::string, std::string>> keys;
  for (const std::string& key : ini.ReadSection(first))
    keys.emplace_back(key, ini.ReadString(first, key, ""));
  ini.EraseSection(first);
  for (const std::string& key : ini.ReadSection(second))
    ini.WriteString(first, key, ini.ReadString(second, key, ""));
  ini.EraseSection(second);
  for (const auto& [key, value] : keys) ini.WriteString(second, key, value);
  ini.UpdateFile();
}

// After the sections moved behind the host's back, the host writes a server's section only where the file
// holds it: by its ID, or for one without by its name and ports, never by a number that now holds another
// server. A section deleted behind its back is the operator's edit: kept, and the next write lands in the
// section that holds its server now. (Before the configuration store, a server without ID was written only
// at its number.)
TEST_F(AdminE2E, SectionsMovedBehindTheHostAreNeverTakenForAnotherServers) {
  const uint16_t tcp2 = PickFreePort(), relay2 = PickFreePort();
  const uint16_t tcp3 = PickFreePort(), relay3 = PickFreePort();
  AddSection(2, "", tcp2, relay2);
  AddSection(3, "s3", tcp3, relay3);
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(Server().WaitForCount("Loaded!", 3));
  AdminConn conn;
  ASSERT_TRUE(Connect(conn));
  auto code = [](const Bytes& reply) { return reply.size() >= 2 ? GetLe16(reply, 0) : 0; };

  // Unchanged sections: an update of the server without ID writes its own.
  Record unnamed;
  unnamed.name = "S2 saved";
  unnamed.tcpPort = tcp2;
  unnamed.relayPort = relay2;
  EXPECT_EQ(code(conn.Ask(SettingsRequest(260, "lpw", "", unnamed))), 273);
  EXPECT_EQ(SavedConfig().Get("Server2", "Name").value_or(""), "S2 saved");

  // Sections 2 and 3 swapped: each update finds its own server's section at its new number.
  SwapSectionsBehindTheHost(Server().ConfigPath(), 2, 3);
  Record registered;
  registered.name = "S3 saved";
  registered.tcpPort = tcp3;
  registered.relayPort = relay3;
  EXPECT_EQ(code(conn.Ask(SettingsRequest(260, "lpw", "s3", registered))), 273);
  unnamed.welcome = "moved";
  EXPECT_EQ(code(conn.Ask(SettingsRequest(260, "lpw", "", unnamed))), 273);
  TestIni saved = SavedConfig();
  EXPECT_EQ(saved.Get("Server2", "ID").value_or(""), "s3");
  EXPECT_EQ(saved.Get("Server2", "Name").value_or(""), "S3 saved");
  EXPECT_EQ(saved.Get("Server2", "WelcomeMessage").value_or(""), "Welcome back");
  EXPECT_EQ(saved.Get("Server3", "Name").value_or(""), "S2 saved");
  EXPECT_EQ(saved.Get("Server3", "WelcomeMessage").value_or(""), "moved");
  EXPECT_FALSE(saved.Get("Server3", "ID").has_value());

  // Section 1 deleted by hand (those above moved down): the operator's edit, kept. The same update is
  // written at once to the section that holds s3 now, without a reload, and nothing else changes.
  DeleteSectionBehindTheHost(Server().ConfigPath(), 1);
  const std::string afterHand = TempDir::ReadFile(Server().ConfigPath());
  registered.name = "S3 after the hand deletion";
  EXPECT_EQ(code(conn.Ask(SettingsRequest(260, "lpw", "s3", registered))), 273);
  saved = SavedConfig();
  EXPECT_EQ(saved.Get("OrvexServer", "NumServers").value_or(""), "2");
  EXPECT_EQ(saved.Get("Server1", "Name").value_or(""), "S3 after the hand deletion");
  EXPECT_EQ(saved.Get("Server1", "ID").value_or(""), "s3");
  EXPECT_EQ(saved.Get("Server2", "Name").value_or(""), "S2 saved");
  std::string expected = afterHand;
  expected.replace(expected.find("Name=S3 saved"), 13, "Name=S3 after the hand deletion");
  EXPECT_EQ(TempDir::ReadFile(Server().ConfigPath()), expected);
  EXPECT_TRUE(PortListens(tcp3));
}

// Deleting shifts the sections above down; a local delete also deletes the web registration, a remote
// one does not.
class AdminWebE2E : public AdminE2E {
 protected:
  void SetUp() override {
    AdminE2E::SetUp();
    ASSERT_TRUE(web_.Start());
    web_.SetDefault(orvex::test::ServiceOk());
    web_.SetRoute("GET /api/session", orvex::test::ServiceOk({{"id", "sess-1"}}));
    web_.SetRoute("/checkForUpdates", {{"status", 200}, {"body_b64", "[Update]\r\nReturnCode=776\r\n"}});
    auto& c = Server().Config();
    c.Set("OrvexServer", "WebServiceURL", web_.Url() + "/");
    c.Set("OrvexServer", "UpdateHost", web_.HostPort());
    c.Set("OrvexServer", "CAFile", web_.CaFile());
    c.Set("Login", "AccessToken", "tok");
  }
  size_t Deletes(const std::string& id) {
    size_t n = 0;
    for (auto& r : web_.Requests())
      if (r.method == "DELETE" && r.path == "/api/orvex/user/server?id=" + id) ++n;
    return n;
  }
  orvex::test::THttpsStandIn web_;
};

TEST_F(AdminWebE2E, DeleteShiftsSectionsAndDeletesTheRegistration) {
  const uint16_t tcp2 = PickFreePort(), relay2 = PickFreePort();
  const uint16_t tcp3 = PickFreePort(), relay3 = PickFreePort();
  const uint16_t tcp4 = PickFreePort(), relay4 = PickFreePort();
  AddSection(2, "s2", tcp2, relay2);
  AddSection(3, "s3", tcp3, relay3);
  AddSection(4, "", tcp4, relay4);  // added to the file directly: no ID yet
  auto& c = Server().Config();
  c.Set("Server4", "Name", "Fourth");
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(Server().WaitForCount("Loaded!", 4));
  AdminConn conn;
  ASSERT_TRUE(Connect(conn));

  // Remote: the web registration stays.
  EXPECT_EQ(conn.Ask(kDeleteS2Remote), kReply272S2);
  EXPECT_TRUE(Server().WaitForText("REMOTE ADMIN: Server #2 has been deleted successfully!"));
  EXPECT_EQ(Deletes("s2"), 0u);
  EXPECT_FALSE(PortListens(tcp2));
  TestIni saved = SavedConfig();
  EXPECT_EQ(saved.Get("OrvexServer", "NumServers").value_or(""), "3");
  EXPECT_EQ(saved.Get("Server2", "ID").value_or(""), "s3");
  EXPECT_EQ(saved.Get("Server2", "TCPPort").value_or(""), std::to_string(tcp3));
  // The server without an ID moved down to 3 and does not inherit the ID of the one that was there.
  EXPECT_EQ(saved.Get("Server3", "Name").value_or(""), "Fourth");
  EXPECT_EQ(saved.Get("Server3", "ID").value_or(""), "");
  EXPECT_FALSE(saved.Get("Server4", "Name").has_value());
  EXPECT_TRUE(Server().WaitForText("Server #3 is now Server #2"));
  EXPECT_TRUE(Server().WaitForText("Server #4 is now Server #3"));
  EXPECT_TRUE(Server().WaitForText("Max connections updated: Server [112 => 96], Audio Chat [0 => 0]"));
  // A deleted server is gone.
  EXPECT_EQ(conn.Ask(kDeleteS2Remote), kReply300);

  // Local: renumbered server "s3" (now #2) is deleted at the web service first.
  const Bytes deleteS3 = Request(259, "lpw", "s3");
  EXPECT_EQ(conn.Ask(deleteS3), FromHex("10 01 13 00 00000000 00000000 73 33 00 14 07 7C 72"));
  EXPECT_TRUE(Server().WaitForText("LOCAL ADMIN: Requesting to delete server #2..."));
  EXPECT_TRUE(Server().WaitForText("Server 2: Listener: Deleted server from Orvex."));
  EXPECT_EQ(Deletes("s3"), 1u);
  saved = SavedConfig();
  EXPECT_EQ(saved.Get("OrvexServer", "NumServers").value_or(""), "2");
  EXPECT_EQ(saved.Get("Server2", "Name").value_or(""), "Fourth");
  EXPECT_EQ(saved.Get("Server2", "ID").value_or(""), "");
  EXPECT_FALSE(saved.Get("Server3", "Name").has_value());
  // The remaining servers still serve players.
  PlayerClient p;
  std::string error;
  ASSERT_TRUE(p.Connect(tcp4));
  EXPECT_TRUE(p.Login(Params(), &error)) << error;
}

// A server without ID whose registration failed at the load registers at a later start: its ID goes to
// its own section, as a load writes it, so that it is known by that ID from then on (also after the
// daemon restarts). When its section moved behind the host's back meanwhile, no section gets it.
TEST_F(AdminWebE2E, AnIdGainedAtALaterStartIsSavedToTheServersOwnSection) {
  const uint16_t tcp2 = PickFreePort(), relay2 = PickFreePort();
  const uint16_t tcp3 = PickFreePort(), relay3 = PickFreePort();
  AddSection(2, "", tcp2, relay2);
  AddSection(3, "", tcp3, relay3);
  web_.SetRoute("POST /api/orvex/user/server", {{"status", 500}, {"body", "down"}});
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(Server().WaitForCount("Loaded!", 3));
  EXPECT_FALSE(SavedConfig().Get("Server2", "ID").has_value());
  AdminConn conn;
  ASSERT_TRUE(Connect(conn));
  auto code = [](const Bytes& reply) { return reply.size() >= 2 ? GetLe16(reply, 0) : 0; };

  // The service takes registrations again; the first server without ID (section 2) restarts.
  web_.SetRoute("POST /api/orvex/user/server", orvex::test::ServiceOk({{"ID", "late-2"}}));
  EXPECT_EQ(code(conn.Ask(Request(258, "lpw", ""))), 270);
  EXPECT_EQ(code(conn.Ask(Request(257, "lpw", ""))), 271);
  EXPECT_TRUE(Server().WaitForText("Registration successful. ID=[late-2]"));
  TestIni saved = SavedConfig();
  EXPECT_EQ(saved.Get("Server2", "ID").value_or(""), "late-2");
  EXPECT_FALSE(saved.Get("Server3", "ID").has_value());
  EXPECT_EQ(code(conn.Ask(Request(262, "lpw", "late-2"))), 276);

  // Section 2 is deleted behind the host (the operator's edit, section 3 moved down to 2): section 3's
  // server's registration at a restart goes at once to the section that holds it now, found by its name
  // and ports; the deletion stays, and no other byte of the file changes.
  DeleteSectionBehindTheHost(Server().ConfigPath(), 2);
  const std::string moved = TempDir::ReadFile(Server().ConfigPath());
  web_.SetRoute("POST /api/orvex/user/server", orvex::test::ServiceOk({{"ID", "late-3"}}));
  EXPECT_EQ(code(conn.Ask(Request(258, "lpw", ""))), 270);
  EXPECT_EQ(code(conn.Ask(Request(257, "lpw", ""))), 271);
  EXPECT_TRUE(Server().WaitForText("Registration successful. ID=[late-3]"));
  for (int i = 0; i < 100 && !SavedConfig().Get("Server2", "ID").has_value(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  saved = SavedConfig();
  EXPECT_EQ(saved.Get("Server1", "ID").value_or(""), "s1");
  EXPECT_EQ(saved.Get("Server2", "ID").value_or(""), "late-3");
  EXPECT_EQ(TempDir::ReadFile(Server().ConfigPath()), moved + "ID=late-3\n");
  EXPECT_EQ(Server().CountInLog("Not written"), 0u);
}

// Admin commands while players relay (also run under ThreadSanitizer in CI).
class AdminRelayE2E : public AdminE2E {};

TEST_F(AdminRelayE2E, CommandsWhilePlayersRelay) {
  const uint16_t tcp2 = PickFreePort(), relay2 = PickFreePort();
  AddSection(2, "s2", tcp2, relay2);
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(Server().WaitForCount("Loaded!", 2));

  // Two players relay on server 2 while server 1 is stopped, started, updated and all are reloaded.
  RelayPlayer a, b;
  std::string error;
  LoginParams params = Params("room-x");
  ASSERT_TRUE(a.Join(tcp2, params, ClientKind::ckDosBox, {}, &error)) << error;
  params.userId = 2;
  params.name = "Second";
  ASSERT_TRUE(b.Join(tcp2, params, ClientKind::ckDosBox, {}, &error)) << error;
  std::atomic<bool> done{false};
  std::atomic<int> delivered{0};
  std::thread traffic([&] {
    const uint8_t data[16] = {1, 2, 3};
    while (!done.load()) {
      a.SendIpx(b.Node(), data, sizeof data);
      Bytes got;
      if (b.Udp.Receive(got, 50) == ReadStatus::rsOk) delivered.fetch_add(1);
    }
  });
  AdminConn conn;
  ASSERT_TRUE(Connect(conn));
  const Bytes statusS2 = Request(262, "lpw", "s2");
  EXPECT_EQ(conn.Ask(kStopS1), kReply270);
  EXPECT_EQ(conn.Ask(kStartS1), kReply271);
  Record r;
  r.tcpPort = Server().Ports().tcp;
  r.relayPort = Server().Ports().relay;
  EXPECT_EQ(conn.Ask(SettingsRequest(260, "lpw", "s1", r)), kReply273S1);
  EXPECT_EQ(conn.Ask(kStopS1), kReply270);
  EXPECT_EQ(conn.Ask(kStartS1), kReply271);
  // Server 2's session was untouched: both players are still counted in one room.
  Bytes status = conn.Ask(statusS2);
  ASSERT_EQ(status.size(), 26u);
  EXPECT_EQ(GetLe16(status, 0), 276);
  EXPECT_EQ(status[15], 1);            // running
  EXPECT_EQ(GetLe16(status, 18), 2);  // players
  EXPECT_EQ(GetLe16(status, 20), 1);  // networks
  const int before = delivered.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (delivered.load() < before + 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(delivered.load(), before + 5);
  // A reload makes every game server anew: the relaying players are dropped, admin connections stay.
  EXPECT_EQ(conn.Ask(kReload, 30000), kReply277);
  done = true;
  traffic.join();
  EXPECT_TRUE(a.Tcp.WaitClosed());
  status = conn.Ask(statusS2);
  ASSERT_EQ(status.size(), 26u);
  EXPECT_EQ(GetLe16(status, 18), 0);
}

}  // namespace
}  // namespace orvex::testing
