// The built orvexserver against an HTTPS stand-in of the web service and the update service: the host's
// login, a game server's registration, update, online status and connection counts, the failure
// lines, and the update mode of the command line.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "standin/StandInTest.h"
#include "support/OrvexTest.h"
#include "support/TempDir.h"

namespace orvex::testing {
namespace {

using nlohmann::json;
using orvex::test::ServiceOk;
using orvex::test::THttpsStandIn;
using orvex::test::TRecordedRequest;

// The host's access token, preset in SetUp; ExpectNoSecretsInLog checks that it never appears in
// the log.
constexpr const char* kToken = "tok-abc-123";
// Written to the configuration as the remote password and expected in the registration record as
// AdminPassword, never in the log.
constexpr const char* kRemotePassword = "remote-pw-9";
// Base64 of the default consumer key, worked out by hand (do not regenerate with our encoder).
constexpr const char* kConsumerKeyB64 = "NWUwZjdjMWQ5YjJhNmU0ZjhjM2QwYjdhMWY2ZTJjOWQ=";

class WebE2E : public OrvexServerTest {
 protected:
  // The routes must be set before the server starts, since it opens a session as soon as it runs.
  void SetUp() override {
    OrvexServerTest::SetUp();
    ASSERT_TRUE(web_.Start());
    // Any request without its own route gets a plain success reply.
    web_.SetDefault(ServiceOk());
    web_.SetRoute("GET /api/session", ServiceOk({{"id", "sess-1"}, {"RemoteAddress", "127.0.0.1"}}));
    web_.SetRoute("PUT /api/session", ServiceOk({{"accessToken", "ignored"}, {"account", {{"id", 5}}}}));
    // Update checks answer ReturnCode 776, which update mode reports as no update available, so an
    // update check never interferes with the web tests.
    web_.SetRoute("/checkForUpdates", {{"status", 200}, {"body_b64", "[Update]\r\nReturnCode=776\r\n"}});
    auto& c = Server().Config();
    // The trailing slash matters because the server appends paths such as "api/session" to this
    // address.
    c.Set("OrvexServer", "WebServiceURL", web_.Url() + "/");
    c.Set("OrvexServer", "UpdateHost", web_.HostPort());
    c.Set("OrvexServer", "CAFile", web_.CaFile());
    c.Set("OrvexServer", "Password", kRemotePassword);
    // A preset token makes the session login send accessToken rather than a username and password.
    c.Set("Login", "AccessToken", kToken);
  }
  // The web service requests, without the update checks.
  std::vector<TRecordedRequest> WebRequests() {
    // The update checks are filtered out because they can happen at any time and would shift the
    // indexes of the web requests.
    std::vector<TRecordedRequest> out;
    for (auto& r : web_.Requests())
      if (r.path.rfind("/checkForUpdates", 0) != 0) out.push_back(r);
    return out;
  }
  // Reads back the configuration file the server rewrote, not the fixture's in-memory copy.
  TestIni SavedConfig() { return TestIni(TempDir::ReadFile(Server().ConfigPath())); }
  // No token, password or request header reaches the log.
  void ExpectNoSecretsInLog(const std::vector<std::string>& extra = {}) {
    // The log is searched for each secret as plain text, so a secret that shows up anywhere in it
    // fails the test.
    std::string log = Server().LogText();
    for (const std::string& secret :
         {std::string(kToken), std::string(kRemotePassword), std::string(kConsumerKeyB64),
          std::string("5e0f7c1d9b2a6e4f8c3d0b7a1f6e2c9d"), std::string("Authorization"),
          std::string("sess-1"), std::string(kTestServerPassword)})
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    // Tests add their own secrets, such as a password or a token from a reply.
    for (const auto& secret : extra) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  // Must outlive the server process for the requests sent during shutdown to be recorded.
  THttpsStandIn web_;
};

// Without an ID in the configuration the server registers with POST and saves the returned ID.
TEST_F(WebE2E, FirstStartRegistersAndGoesOnlineThenOfflineAtStop) {
  web_.SetRoute("POST /api/orvex/user/server", ServiceOk({{"ID", "web-1"}, {"AlreadyRegistered", false}}));
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(Server().WaitForText("Registration successful. ID=[web-1]"));
  EXPECT_EQ(SavedConfig().Get("Server1", "ID").value_or(""), "web-1");
  // The online status goes out from the web worker; a stop before it is sent drops it.
  ASSERT_TRUE(Server().WaitForText("Online status updated."));
  CheckStop();

  auto r = WebRequests();
  // Six calls in order: open session, log in, register, online, offline at stop, close session.
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].method + " " + r[0].path, "GET /api/session");
  EXPECT_EQ(r[0].Header("X-ConsumerKey"), kConsumerKeyB64);
  EXPECT_EQ(r[0].Header("User-Agent"), "Mozilla/5.0 (compatible;) OrvexServer/4.1.4.0");
  EXPECT_EQ(r[1].method + " " + r[1].path, "PUT /api/session");
  EXPECT_EQ(r[1].Header("hovi-sitesessionid"), "sess-1");
  // The consumer key is sent only on the first request, which opens the session.
  EXPECT_FALSE(r[1].HasHeader("X-ConsumerKey"));
  EXPECT_EQ(r[1].Json(), (json{{"accessToken", kToken}, {"restrictToIP", false}}));
  EXPECT_EQ(r[2].method + " " + r[2].path, "POST /api/orvex/user/server");
  EXPECT_EQ(r[2].Header("Content-Type"), "application/json");
  const json record = r[2].Json();
  // The fields that depend on defaults are copied from the record itself, so for them only the
  // presence of the member and its JSON type are checked.
  const json expected = {{"Name", "Test Server"},
                         {"Host", ""},
                         {"TCPPort", Server().Ports().tcp},
                         {"RelayPort", Server().Ports().relay},
                         {"RelayType", 1},
                         {"MaxConnections", 64},
                         {"Password", kTestServerPassword},
                         {"AudioChatEnabled", false},
                         {"MaxCodec", record.value("MaxCodec", 0)},
                         {"MaxCodecQuality", record.value("MaxCodecQuality", 0)},
                         {"NoPlayerRooms", record.value("NoPlayerRooms", false)},
                         {"FriendPrivateAccess", false},
                         {"FriendRooms", false},
                         {"AllowAudioChat", false},
                         {"LocalAddress", "127.0.0.1"},
                         {"OS", 2},
                         {"Version", "4.1.4.0"},
                         {"AdminPort", Server().Ports().admin},
                         {"PingPort", Server().Ports().ping},
                         {"AdminPassword", kRemotePassword},
                         {"HidePings", record.value("HidePings", false)},
                         {"WelcomeMessage", record.value("WelcomeMessage", "")}};
  EXPECT_EQ(record, expected) << r[2].body;  // same members with the same JSON types; no "ID"
  EXPECT_EQ(r[3].method + " " + r[3].path, "PUT /api/orvex/user/server/setOnlineStatus");
  EXPECT_EQ(r[3].Json(), (json{{"ID", "web-1"}, {"Online", true}}));
  EXPECT_EQ(r[4].Json(), (json{{"ID", "web-1"}, {"Online", false}}));
  EXPECT_EQ(r[5].method + " " + r[5].path, "DELETE /api/session");
  EXPECT_EQ(Server().CountInLog("Updating online status to [ONLINE]..."), 1u);
  EXPECT_EQ(Server().CountInLog("Updating online status to [OFFLINE]..."), 1u);
  ExpectNoSecretsInLog();
}

// Ctrl+C, a service manager's SIGTERM and a closed terminal's SIGHUP stop console mode as ENTER does:
// the servers are unloaded (offline status and logout reach the web service) and the exit status is 0.
TEST_F(WebE2E, ConsoleModeStopsCleanlyOnSigint) {
  // With an ID already set, the server updates its record instead of registering.
  Server().Config().Set("Server1", "ID", "web-7");
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(Server().WaitForText("Online status updated."));
  CheckStop(SIGINT);
  const std::string out = Server().StdoutText();
  EXPECT_NE(out.find("Shutting down..."), std::string::npos) << out;
  EXPECT_NE(out.find("Shutdown."), std::string::npos) << out;
  EXPECT_EQ(Server().CountInLog("Updating online status to [OFFLINE]..."), 1u);
  auto r = WebRequests();
  ASSERT_GE(r.size(), 2u);
  // The last two calls must be the offline status followed by the logout, so both are sent before
  // the process exits.
  EXPECT_EQ(r[r.size() - 2].Json(), (json{{"ID", "web-7"}, {"Online", false}}));
  EXPECT_EQ(r.back().method + " " + r.back().path, "DELETE /api/session");
}

TEST(ConsoleMode, StopsCleanlyOnSigtermAndSighup) {
  for (const int stopSignal : {SIGTERM, SIGHUP}) {
    OrvexProcess server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    ::kill(server.Pid(), stopSignal);
    // A clean exit status shows the signal went down the same shutdown path as ENTER rather than
    // the default action, which ends the process.
    const TProcessResult end = server.WaitExit();
    EXPECT_TRUE(CleanExit(end)) << stopSignal << ": " << Describe(end) << server.Describe();
    EXPECT_NE(end.out.find("Shutting down..."), std::string::npos) << stopSignal;
    EXPECT_NE(end.out.find("Shutdown."), std::string::npos) << stopSignal;
  }
}

// An existing ID makes the third request a PUT that carries the ID.
TEST_F(WebE2E, LaterStartUpdatesWithItsId) {
  Server().Config().Set("Server1", "ID", "web-9");
  Server().Config().Set("Server1", "MaxCodec", "2");
  Server().Config().Set("Server1", "MaxCodecQuality", "7");
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(Server().WaitForText("Update successful."));
  EXPECT_TRUE(Server().WaitForText("Online status updated."));
  auto r = WebRequests();
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(r[2].method + " " + r[2].path, "PUT /api/orvex/user/server");
  const json record = r[2].Json();
  EXPECT_EQ(record.value("ID", ""), "web-9");
  // The record carries each codec value one higher than the INI: stored 2 goes out as 3 and stored
  // 7 as 8.
  EXPECT_EQ(record.value("MaxCodec", 0), 3);
  EXPECT_EQ(record.value("MaxCodecQuality", 0), 8);
  EXPECT_EQ(r[3].Json(), (json{{"ID", "web-9"}, {"Online", true}}));
}

TEST_F(WebE2E, AlreadyRegisteredReplyIsTakenOverWithoutLineBreaks) {
  // The reply values contain CR, LF and tab characters; written into the INI as they are, they
  // would split lines and add sections.
  web_.SetRoute("POST /api/orvex/user/server", ServiceOk({{"ID", "web-2\r\n"},
                                                          {"AlreadyRegistered", true},
                                                          {"Host", "play.example\r\n[Server2]\nTCPPort=1"},
                                                          {"Name", "Taken\tName"},
                                                          {"NoPlayerRooms", false}}));
  Server().Config().Set("Server1", "NoPlayerRooms", "1");
  ASSERT_TRUE(StartServer());
  TestIni saved = SavedConfig();
  EXPECT_EQ(saved.Get("Server1", "ID").value_or(""), "web-2");
  // With the line breaks removed, the injected "[Server2]" stays inside the Host value instead of
  // becoming a section.
  EXPECT_EQ(saved.Get("Server1", "Host").value_or(""), "play.example[Server2]TCPPort=1");
  EXPECT_EQ(saved.Get("Server1", "Name").value_or(""), "TakenName");
  // For an already registered server the reply's value wins over the local setting 1.
  EXPECT_EQ(saved.Get("Server1", "NoPlayerRooms").value_or(""), "0");
  // Proves that no second section came from the Host value.
  EXPECT_FALSE(saved.Get("Server2", "TCPPort").has_value());
}

// A player joining and then leaving makes two count updates.
TEST_F(WebE2E, PlayerRegistrationAndDisconnectUpdateTheCounts) {
  web_.SetRoute("POST /api/orvex/user/server", ServiceOk({{"ID", "web-3"}}));
  ASSERT_TRUE(StartServer());
  LoginParams p = Params("room-7");
  p.userId = 4242;
  p.name = "Hopper";
  RelayPlayer player;
  std::string error;
  ASSERT_TRUE(player.Join(Server().Ports().tcp, p, ClientKind::ckDosBox, {}, &error)) << error;
  ASSERT_TRUE(Server().WaitForText("Connection count updated."));
  // Closing the player's TCP connection is what triggers the disconnect update.
  player.Tcp.Close();
  ASSERT_TRUE(WaitUntil([&] { return Server().CountInLog("Connection count updated.") >= 2; }, 10000));
  std::vector<json> counts;
  for (auto& r : WebRequests())
    if (r.path == "/api/orvex/user/server/updateConnectionCount") counts.push_back(r.Json());
  ASSERT_EQ(counts.size(), 2u);
  // The first update is a join: one connection on the server and in the network.
  EXPECT_EQ(counts[0], (json{{"ID", "web-3"},
                             {"ConnectionCount", 1},
                             {"IsDisconnect", false},
                             {"networkConnectionCount", 1},
                             {"NetworkID", "room-7"}}));
  // ClientUserID appears only in the disconnect record, carrying the user ID 4242 set in the
  // login.
  EXPECT_EQ(counts[1], (json{{"ID", "web-3"},
                             {"ConnectionCount", 0},
                             {"IsDisconnect", true},
                             {"networkConnectionCount", 0},
                             {"NetworkID", "room-7"},
                             {"ClientUserID", 4242}}));
}

// line is the log text to wait for; username, password and token are the values expected in the
// saved INI afterwards, "" meaning empty.
struct LoginCase {
  std::string name;
  json reply;
  std::string line, username, password, token;
};
// Short stable names for the test list.
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

// Runs once for each LoginCase below on the full WebE2E fixture.
class HostLoginE2E : public WebE2E, public ::testing::WithParamInterface<LoginCase> {};

// With an empty token the server logs in with username and password and, only if a token comes
// back, saves it in place of both.
TEST_P(HostLoginE2E, StoresTheTokenOnlyWhenOneCameBack) {
  const LoginCase& k = GetParam();
  web_.SetRoute("PUT /api/session", k.reply);
  auto& c = Server().Config();
  c.Set("Login", "AccessToken", "");
  c.Set("Login", "Username", "op");
  c.Set("Login", "Password", "op-pw");
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(Server().WaitForText(k.line));
  TestIni saved = SavedConfig();
  EXPECT_EQ(saved.Get("Login", "Username").value_or("?"), k.username);
  EXPECT_EQ(saved.Get("Login", "Password").value_or("?"), k.password);
  EXPECT_EQ(saved.Get("Login", "AccessToken").value_or("?"), k.token);
  auto r = WebRequests();
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[1].method + " " + r[1].path, "PUT /api/session");
  EXPECT_EQ(r[1].Json(), (json{{"username", "op"}, {"password", "op-pw"}, {"restrictToIP", false}}));
  // The login password and the new token are secrets too, next to the fixture's fixed list.
  ExpectNoSecretsInLog({"op-pw", "tok-new"});
}

// A token consisting of blanks counts as no token, and the failures keep the username and
// password.
INSTANTIATE_TEST_SUITE_P(
    Replies, HostLoginE2E,
    ::testing::Values(
        LoginCase{"tokenSaved", ServiceOk({{"accessToken", "tok-new"}, {"secretKey", "sk"}}),
                  "Access token saved.", "", "", "tok-new"},
        LoginCase{"noToken", ServiceOk({{"secretKey", "sk"}}), "[ERROR] Login failed.", "op", "op-pw", ""},
        LoginCase{"blankToken", ServiceOk({{"accessToken", "  "}}), "[ERROR] Login failed.", "op", "op-pw",
                  ""},
        LoginCase{"http401", {{"status", 401}, {"body", "no"}}, "[ERROR] Login failed.", "op", "op-pw", ""}));

// online says whether the server still sends its online status after this registration reply.
struct FailureCase {
  std::string name;
  json reply;
  std::string line;
  bool online;
};
// Gives the test list the short case name instead of the printed JSON reply.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RegistrationFailureE2E : public WebE2E, public ::testing::WithParamInterface<FailureCase> {};

// Whatever the registration outcome, the game server has to finish loading.
TEST_P(RegistrationFailureE2E, IsLoggedAndTheServerGoesOn) {
  const FailureCase& k = GetParam();
  web_.SetRoute("POST /api/orvex/user/server", k.reply);
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(Server().WaitForText(k.line));
  // The online status follows on the game server's web worker.
  if (k.online) {
    EXPECT_TRUE(Server().WaitForCount("Online status updated.", 1));
  }
  // With no ID the online status is never sent, so the count must stay at 0, not merely fail to
  // reach 1.
  EXPECT_EQ(Server().CountInLog("Updating online status to [ONLINE]..."), k.online ? 1u : 0u);
  // Exactly one load shows that the server neither stopped nor reloaded after the failure.
  EXPECT_EQ(Server().CountInLog("Server 1: Loaded!"), 1u);
}

// A status code in the JSON body counts as a failure even with HTTP 200, and its description loses
// CR LF; an empty 200 body counts as success with an empty ID and still goes online; for a closed
// connection only the start of the line is fixed.
INSTANTIATE_TEST_SUITE_P(
    Replies, RegistrationFailureE2E,
    ::testing::Values(
        FailureCase{"http500",
                    {{"status", 500}, {"body", "boom"}},
                    "Registration failed! Reason=[Internal Server Error]",
                    false},
        FailureCase{
            "statusCode3",
            {{"status", 200}, {"json", {{"status", {{"code", 3}, {"description", "Bad\r\nserver"}}}}}},
            "Registration failed! Reason=[Badserver]",
            false},
        FailureCase{"empty200", {{"status", 200}, {"body", ""}}, "Registration successful. ID=[]", true},
        FailureCase{"noReply", {{"close", true}}, "Registration failed! Reason=[", false}));

// Nothing listens on the port, so the connection is refused and the server starts without a
// session.
TEST_F(WebE2E, RefusedConnectionLeavesTheServerUnregistered) {
  Server().Config().Set("OrvexServer", "WebServiceURL",
                        "https://127.0.0.1:" + std::to_string(orvex::test::UnusedLoopbackPort()));
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(Server().WaitForText(
      "[ERROR] Connection failed!  This server will not be able to update its online status."));
  EXPECT_EQ(Server().CountInLog("Server 1: Loaded!"), 1u);
}

// The address is refused before any request, so not even the session is opened.
TEST_F(WebE2E, AddressThatIsNotHttpsIsRefused) {
  Server().Config().Set("OrvexServer", "WebServiceURL", "http://" + web_.HostPort());
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(Server().WaitForText("does not start with https://"));
  EXPECT_TRUE(WebRequests().empty());
}

// Players keep playing while the web service fails: every web call answers 500, or nothing listens.
class WebDownE2E : public WebE2E {
 protected:
  // Two players in the same network ID exchange one direct packet and one broadcast while the web
  // calls fail, then the failure line must still appear.
  void PlayThroughTheRelay(const std::string& webFailureLine) {
    ASSERT_TRUE(StartServer());
    RelayPlayer a, b;
    std::string error;
    LoginParams pa = Params("room-web"), pb = Params("room-web");
    pa.userId = 1;
    pb.userId = 2;
    ASSERT_TRUE(a.Join(Server().Ports().tcp, pa, ClientKind::ckDosBox, {}, &error)) << error;
    ASSERT_TRUE(b.Join(Server().Ports().tcp, pb, ClientKind::ckDosBox, {}, &error)) << error;
    const std::string text = "still-playing";
    // The text goes to b's node; b receives the IPX header followed by the data, so the header is
    // skipped when comparing.
    ASSERT_TRUE(a.SendIpx(b.Node(), reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    Bytes got;
    ASSERT_EQ(b.Udp.Receive(got, 5000), ReadStatus::rsOk);
    EXPECT_EQ(std::string(got.begin() + kIpxHeaderSize, got.end()), text);
    // All-FF is the broadcast node, so a receives it through the relay as well.
    const IpxNode all = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_TRUE(b.SendIpx(all, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    ASSERT_EQ(a.Udp.Receive(got, 5000), ReadStatus::rsOk);
    EXPECT_EQ(std::string(got.begin() + kIpxHeaderSize, got.end()), text);
    EXPECT_TRUE(Server().WaitForText(webFailureLine));
  }
};

// The session routes from SetUp still answer; only the calls without a route fall to the failing
// default.
TEST_F(WebDownE2E, GameSessionWorksWhileEveryWebCallFails) {
  // The session opens, then registration and every later call answer 500.
  web_.SetDefault({{"status", 500}, {"body", "down"}});
  PlayThroughTheRelay("Registration failed! Reason=[Internal Server Error]");
}

// No listener at all, not an HTTP error, so the connection error line is expected instead.
TEST_F(WebDownE2E, GameSessionWorksWhileNothingListensForTheWebService) {
  Server().Config().Set("OrvexServer", "WebServiceURL",
                        "https://127.0.0.1:" + std::to_string(orvex::test::UnusedLoopbackPort()));
  PlayThroughTheRelay("[ERROR] Connection failed!  This server will not be able to update");
}

// The update mode: "orvexserver -u" with the configuration folder of a test server.
class UpdateModeE2E : public WebE2E {
 protected:
  // The child reads the configuration from the folder, so the fixture's current settings are
  // written to the file first.
  TProcessResult RunUpdateMode() {
    std::ofstream(Server().ConfigPath()) << Server().Config().Text();
    TChildProcess child;
    // Update mode runs as a separate child process, not through the fixture's process.
    EXPECT_TRUE(child.Start({ORVEX_BINARY, "-u", "-C", Server().Dir() + "/", "-l", Server().Dir() + "/"}));
    return child.Wait(30000);
  }
};

// 776 prints "No updates available.", 777 prints the warning, and 775 prints only the line that
// announces the check.
TEST_F(UpdateModeE2E, PrintsTheOutcomeOfOneCheck) {
  struct Case {
    std::string ini, expectedOut;
  } cases[] = {
      {"[Update]\r\nReturnCode=776\r\n", "Checking for updates...\nNo updates available.\n"},
      {"[Update]\r\nReturnCode=777\r\nURL=https://x.example/u.bin\r\nFileName=u.bin\r\n",
       "WARNING: Update is available!  You must update so your servers will be available to other "
       "players.\n"},
      {"[Update]\r\nReturnCode=775\r\n", "Checking for updates...\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.ini);
    // Clearing the requests before each run makes the count of 1 below apply to this run alone.
    web_.ClearRequests();
    web_.SetRoute("/checkForUpdates", {{"status", 200}, {"body_b64", k.ini}});
    TProcessResult result = RunUpdateMode();
    EXPECT_TRUE(CleanExit(result)) << Describe(result);
    // For the warning case, only the first line, the presence of the warning and the absence of
    // the no-update line are checked, not the whole output.
    if (k.expectedOut.rfind("WARNING", 0) == 0) {
      EXPECT_EQ(result.out.rfind("Checking for updates...\n", 0), 0u) << result.out;
      EXPECT_NE(result.out.find(k.expectedOut), std::string::npos) << result.out;
      EXPECT_EQ(result.out.find("No updates available."), std::string::npos);
    } else {
      EXPECT_EQ(result.out, k.expectedOut);
    }
    auto r = web_.Requests();
    ASSERT_EQ(r.size(), 1u);  // nothing is downloaded
    // The query always asks with force=0, so a forced check would change the path.
    EXPECT_EQ(r[0].path,
              "/checkForUpdates?vid=3f8e1b6d0a9c2e7f4b5d8a1c6e0f9b2d&sid=c7a0d4e9b2f5183e6d0c9a7b4e1f2d5a"
              "&mj=4&mr=1&r=4&b=0&force=0");
    EXPECT_EQ(r[0].Header("User-Agent"), "Mozilla/4.0 (compatible; ICS;) FrennUpdate/2.0.0.50");
  }
}

}  // namespace
}  // namespace orvex::testing
