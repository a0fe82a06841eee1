// The built orvexserver against what a player's client may send: credential members of other JSON
// kinds or out of range, a welcome text whose login reply would not fit, and a size field that no
// message can reach. And a game server whose start failed never reports its ID offline.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/base64.h"
#include "standin/StandInTest.h"
#include "support/OrvexTest.h"

namespace orvex::testing {
namespace {

class PlayerInputE2E : public OrvexServerTest {};

TEST_F(PlayerInputE2E, CredentialMembersOfOtherKindsAreConverted) {
  Server().Config().Set("Server1", "Password", "1234");
  ASSERT_TRUE(StartServer());
  LoginParams p = Params();
  p.json = R"({"User":"hopper","Password":1234,"Name":"Ann","Country":"DE","UserID":"42","Game":"G","OS":"2"})";
  PlayerClient player;
  ASSERT_TRUE(player.Connect(Server().Ports().tcp));
  std::string error;
  EXPECT_TRUE(player.Login(p, &error)) << error;
  EXPECT_TRUE(Server().WaitForText("Country=[DE], OS=[Linux], Game=[G]"));
}

// Numbers far outside the integer range are read without undefined behaviour (a sanitizer build
// would end the process); the server answers and goes on.
TEST_F(PlayerInputE2E, OutOfRangeNumbersAreClamped) {
  ASSERT_TRUE(StartServer());
  LoginParams p = Params();
  p.json = std::string(R"({"User":"hopper","Password":")") + kTestServerPassword +
           R"(","UserID":1e300,"OS":-1e19,"Name":"x"})";
  PlayerClient player;
  ASSERT_TRUE(player.Connect(Server().Ports().tcp));
  std::string error;
  EXPECT_TRUE(player.Login(p, &error)) << error;
  PlayerClient second;
  ASSERT_TRUE(second.Connect(Server().Ports().tcp));
  EXPECT_TRUE(second.Login(Params(), &error)) << error;
}

TEST_F(PlayerInputE2E, LongWelcomeIsCutSoTheLoginReplyIsSent) {
  std::string euros;
  for (int i = 0; i < 300; ++i) euros += "\xE2\x82\xAC";
  Server().Config().Set("Server1", "WelcomeMessage", euros);
  ASSERT_TRUE(StartServer());
  EXPECT_EQ(Server().CountInLog("WARNING: Server #1: WelcomeMessage is too long for the login reply; it was "
                                "cut to 729 bytes."),
            1u);
  PlayerClient player;
  ASSERT_TRUE(player.Connect(Server().Ports().tcp));
  std::string error;
  ASSERT_TRUE(player.Login(Params(), &error)) << error;
  EXPECT_EQ(orvex::Base64Decode(player.Reply().welcomeBase64), euros.substr(0, 729));
}

// A header whose size field is above 1024: the message can never be whole, so the server does not wait
// for it (the watchdog would take 60 s after a hello).
TEST_F(PlayerInputE2E, SizeFieldAboveTheBufferDisconnectsAtOnce) {
  ASSERT_TRUE(StartServer());
  PlayerClient player;
  ASSERT_TRUE(player.Connect(Server().Ports().tcp));
  ASSERT_TRUE(player.SendHello());
  Frame hello;
  ASSERT_EQ(player.Read(hello), ReadStatus::rsOk);
  // Header worked out by hand: msgId 255 (FF 00), size 2000 (D0 07), the client ID from reply 100.
  Bytes header = {0xFF, 0x00, 0xD0, 0x07};
  for (int i = 0; i < 8; ++i) header.push_back(static_cast<uint8_t>(static_cast<uint64_t>(hello.clientId) >> (8 * i)));
  ASSERT_TRUE(player.SendRaw(header));
  EXPECT_TRUE(player.WaitClosed(30000));
  EXPECT_TRUE(Server().WaitForText("[ERROR] Packet size mismatch, bytes read=[12]"));
  EXPECT_EQ(Server().CountInLog("Watchdog ran"), 0u);
}

// A stranger who connects, says hello, sends credentials with a wrong game password and closes, over
// and over for 10 s at the default log level, from 100 addresses in turn (one address's wrong passwords
// are paced after a few): the log grows by a bounded amount and says how many lines it held back, and a
// player who logs in afterwards still gets its lines.
TEST_F(PlayerInputE2E, HelloAndWrongPasswordLoopGrowsTheLogByABoundedAmount) {
  Server().Config().Set("OrvexServer", "LogLevel", "1");
  ASSERT_TRUE(StartServer());
  const auto logBefore = std::filesystem::file_size(Server().LogPath());
  LoginParams wrong = Params();
  wrong.password = "not-the-password";
  int attempts = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    PlayerClient stranger;
    ASSERT_TRUE(
        stranger.Connect(Server().Ports().tcp, "127.0.0.1", 5000, static_cast<uint8_t>(10 + attempts % 100)));
    std::string error;
    ASSERT_FALSE(stranger.Login(wrong, &error));
    ASSERT_EQ(error, "credentials answered 201");
    stranger.Abort();
    ++attempts;
  }
  ASSERT_GT(attempts, 40) << "too few attempts to pass the burst";
  PlayerClient player;
  ASSERT_TRUE(player.Connect(Server().Ports().tcp));
  std::string error;
  ASSERT_TRUE(player.Login(Params(), &error)) << error;
  EXPECT_TRUE(Server().WaitForText("Client authenticated."));
  EXPECT_TRUE(Server().WaitForText("similar lines were suppressed."));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the logger writes the file each second

  EXPECT_GE(Server().CountInLog("Client authentication failed."), 1u);
  const auto grown = std::filesystem::file_size(Server().LogPath()) - logBefore;
  RecordProperty("attempts", attempts);
  RecordProperty("logBytes", static_cast<int>(grown));
  EXPECT_LT(grown, 100u * 1024) << attempts << " attempts wrote " << grown << " bytes of log";
}

// A registered game server whose port another program holds does not start; it must not report its ID
// offline (that ID may belong to an instance running elsewhere).
TEST(WebOfflineE2E, ServerWhoseStartFailedSendsNoOfflineStatus) {
  orvex::test::THttpsStandIn web_;
  OrvexProcess server;
  auto Server = [&server]() -> OrvexProcess& { return server; };
  ASSERT_TRUE(web_.Start());
  web_.SetDefault(orvex::test::ServiceOk());
  web_.SetRoute("GET /api/session", orvex::test::ServiceOk({{"id", "sess-1"}, {"RemoteAddress", "127.0.0.1"}}));
  web_.SetRoute("/checkForUpdates", {{"status", 200}, {"body_b64", "[Update]\r\nReturnCode=776\r\n"}});
  auto& c = Server().Config();
  c.Set("OrvexServer", "WebServiceURL", web_.Url() + "/");
  c.Set("OrvexServer", "UpdateHost", web_.HostPort());
  c.Set("OrvexServer", "CAFile", web_.CaFile());
  c.Set("Login", "AccessToken", "tok-abc-123");
  c.Set("Server1", "ID", "web-1");

  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(Server().Ports().tcp);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);

  std::string error;
  const bool started = server.Start(&error, "Servers loaded: 0");
  const TProcessResult end = server.WaitExit();
  ::close(holder);
  ASSERT_TRUE(started) << error << server.Describe();
  EXPECT_EQ(end.exitCode, 1) << server.Describe();  // nothing loaded
  bool sessionOpened = false;
  for (const auto& r : web_.Requests()) {
    if (r.path == "/api/session") sessionOpened = true;
    EXPECT_EQ(r.path.find("setOnlineStatus"), std::string::npos) << r.method << " " << r.path;
  }
  EXPECT_TRUE(sessionOpened);  // the web client was there: only the status was held back
}

}  // namespace
}  // namespace orvex::testing
