/*
 * Exercises TOrvexHoviServerClient against the StandInTest HTTPS server, which records each
 * request it receives and, after SetUp, answers any request without its own route with ServiceOk.
 * Each test builds clients through NewClient, runs one or more operations, then walks
 * server_->Requests() in order to check method, path, headers and JSON body, so the request count
 * asserted first fixes which index is which call. The header tests follow a client through its
 * states: the consumer key before a session, the session ID after getSession, a bearer once a
 * token arrives, and the consumer key again after logout. The other tests pin exact body encoding,
 * status reporting on each kind of failure, avatar storage and session cloning.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "foundation/FrennData.h"
#include "standin/StandInTest.h"
#include "webclient/orvexhoviserverclient.h"

namespace orvex {
namespace {

using nlohmann::json;
using test::ServiceOk;
using test::StandInTest;

// Base64 of the default consumer key, worked out independently of our encoder (do not regenerate).
constexpr const char* kConsumerKeyB64 = "NWUwZjdjMWQ5YjJhNmU0ZjhjM2QwYjdhMWY2ZTJjOWQ=";
// The User-Agent every request must carry; its last part is the same version string NewClient
// passes to each client.
constexpr const char* kAgent = "Mozilla/5.0 (compatible;) OrvexServer/4.1.4.0";

class HoviClientTest : public StandInTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StandInTest::SetUp());
    server_->SetDefault(ServiceOk());
  }
  std::unique_ptr<TOrvexHoviServerClient> NewClient(const std::string& site = "") {
    auto c = std::make_unique<TOrvexHoviServerClient>(site.empty() ? server_->Url() : site, "4.1.4.0", false);
    c->SetCAFile(server_->CaFile());
    c->SetTimeoutsMs(2000, 2000);
    c->SetLogoutOnFree(false);
    return c;
  }
};

TEST_F(HoviClientTest, SessionLoginTokenAndLogoutChangeTheHeaders) {
  // 60 bytes make 20 Base64 groups of 3, so the bearer below is 80 characters with no '=' padding,
  // long enough that an encoder breaking lines at 76 characters would split it.
  const std::string longToken(60, 'T');
  // The session reply supplies the ID that the login request must carry and the address
  // RemoteAddress() reports.
  server_->SetRoute("GET /api/session", ServiceOk({{"id", "sess-42"}, {"RemoteAddress", "203.0.113.9"}}));
  // The reply holds both accessToken and token; the checks below show AccessToken() returns the
  // first while the bearer header is built from the second.
  server_->SetRoute("PUT /api/session", ServiceOk({{"secretKey", "sk"},
                                                   {"accessToken", "at-1"},
                                                   {"token", longToken},
                                                   {"account", {{"id", 77}, {"displayName", "Op"}}}}));
  auto c = NewClient();
  ASSERT_TRUE(c->getSession());
  EXPECT_TRUE(c->Connected());
  EXPECT_EQ(c->RemoteAddress(), "203.0.113.9");
  // The quote inside the password checks that the login body escapes it as JSON.
  ASSERT_TRUE(c->login("op", "pw\"1", true));
  EXPECT_TRUE(c->LoggedIn());
  EXPECT_EQ(c->AccessToken(), "at-1");
  EXPECT_EQ(c->Account().ID(), 77);
  EXPECT_EQ(c->Account().DisplayName(), "Op");
  // This becomes r[2], the first request sent after the token arrived.
  EXPECT_TRUE(c->updateServerHost("S1"));
  // After logout both LoggedIn() and Connected() turn false, so the session ID is dropped along
  // with the token.
  EXPECT_TRUE(c->logout());
  EXPECT_FALSE(c->LoggedIn());
  EXPECT_FALSE(c->Connected());
  EXPECT_EQ(c->AccessToken(), "");
  EXPECT_TRUE(c->updateServerHost("S1"));

  // Five requests in this order: getSession, login, updateServerHost, logout, updateServerHost;
  // every index below relies on it.
  auto r = server_->Requests();
  ASSERT_EQ(r.size(), 5u);
  // 1: no session yet: the consumer key, no bearer.
  EXPECT_EQ(r[0].method, "GET");
  EXPECT_EQ(r[0].path, "/api/session");
  EXPECT_EQ(r[0].Header("X-ConsumerKey"), kConsumerKeyB64);
  EXPECT_FALSE(r[0].HasHeader("hovi-sitesessionid"));
  EXPECT_FALSE(r[0].HasHeader("Authorization"));
  EXPECT_EQ(r[0].Header("User-Agent"), kAgent);
  // 2: the login carries the session ID instead of the consumer key.
  EXPECT_EQ(r[1].method, "PUT");
  EXPECT_EQ(r[1].Header("hovi-sitesessionid"), "sess-42");
  EXPECT_FALSE(r[1].HasHeader("X-ConsumerKey"));
  EXPECT_EQ(r[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(r[1].Json(), (json{{"username", "op"}, {"password", "pw\"1"}, {"restrictToIP", true}}));
  // 3: the token came back: a one-line bearer header with its Base64 (hand-worked, 80 characters).
  EXPECT_EQ(r[2].Header("Authorization"),
            "Bearer VFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRU");
  // 4: logout, 5: back to the consumer key without a bearer.
  EXPECT_EQ(r[3].method, "DELETE");
  EXPECT_EQ(r[3].path, "/api/session");
  EXPECT_EQ(r[4].Header("X-ConsumerKey"), kConsumerKeyB64);
  EXPECT_FALSE(r[4].HasHeader("Authorization"));
  EXPECT_FALSE(r[4].HasHeader("hovi-sitesessionid"));
}

TEST_F(HoviClientTest, TokenLoginAndRegistrationReply) {
  server_->SetRoute("POST /api/orvex/user/server", ServiceOk({{"ID", "web-7"},
                                                              {"AlreadyRegistered", true},
                                                              {"Host", "h.example"},
                                                              {"Name", "N"},
                                                              {"NoPlayerRooms", false},
                                                              {"token", "tok-1"}}));
  auto c = NewClient();
  // Logs in with a saved token instead of a user name and password, with no session fetched first;
  // the default ServiceOk reply is enough for success.
  ASSERT_TRUE(c->login(std::string("stored-token"), false));
  TFrennData record;
  record.SetStringValue("Name", "My Server");
  record.SetIntValue("TCPPort", 213);
  TFrennData reply;
  // registerServer copies the reply's members into reply except token, which the client keeps for
  // later requests.
  ASSERT_TRUE(c->registerServer(record, reply));
  EXPECT_EQ(reply.AsString("ID"), "web-7");
  EXPECT_TRUE(reply.AsBool("AlreadyRegistered"));
  EXPECT_EQ(reply.AsString("Host"), "h.example");
  EXPECT_EQ(reply.AsJSON().find("token"), std::string::npos);  // the token is taken out of the reply
  // This is r[2], whose bearer must come from the registration reply's token, not from
  // stored-token.
  EXPECT_TRUE(c->updateServerOnlineStatus("web-7", true));
  auto r = server_->Requests();
  ASSERT_EQ(r.size(), 3u);
  // The token login sends the saved token under accessToken.
  EXPECT_EQ(r[0].Json(), (json{{"accessToken", "stored-token"}, {"restrictToIP", false}}));
  // The record's members go out as the body, TCPPort still as a JSON number.
  EXPECT_EQ(r[1].Json(), (json{{"Name", "My Server"}, {"TCPPort", 213}}));
  EXPECT_EQ(r[2].Header("Authorization"), "Bearer dG9rLTE=");
}

TEST_F(HoviClientTest, OperationsSendTheirMethodPathAndMembers) {
  auto c = NewClient();
  // Each case pairs one call with the single request it must cause; a null body means the request
  // must carry none.
  struct Case {
    std::function<bool()> call;
    std::string method, path;
    json body;
  } cases[] = {
      {[&] { return c->deleteServer("web-7"); }, "DELETE", "/api/orvex/user/server?id=web-7", nullptr},
      {[&] { return c->updateServerHost("S1"); }, "PUT", "/api/orvex/user/server/updateHost", {{"ID", "S1"}}},
      {[&] { return c->updateServerOnlineStatus("S1", false); },
       "PUT",
       "/api/orvex/user/server/setOnlineStatus",
       {{"ID", "S1"}, {"Online", false}}},
      {[&] { return c->updateServerConnectionCount("S1", 3, false, "net9", 2, 55); },
       "PUT",
       "/api/orvex/user/server/updateConnectionCount",
       {{"ID", "S1"},
        {"ConnectionCount", 3},
        {"IsDisconnect", false},
        {"networkConnectionCount", 2},
        {"NetworkID", "net9"}}},
      {[&] { return c->updateServerConnectionCount("S1", 2, true, "net9", 1, 55); },
       "PUT",
       "/api/orvex/user/server/updateConnectionCount",
       {{"ID", "S1"},
        {"ConnectionCount", 2},
        {"IsDisconnect", true},
        {"networkConnectionCount", 1},
        {"NetworkID", "net9"},
        {"ClientUserID", 55}}},
      {[&] { return c->reportBug("Sum Mary", "Desc Ription", "Major", "Always", "Step ONE"); },
       "POST",
       "/api/orvex/report/bug",
       {{"summary", "Sum Mary"},
        {"description", "Desc Ription"},
        {"severity", "major"},
        {"reproducibility", "always"},
        {"steps_to_reproduce", "Step ONE"},  // typed text goes out as typed
        {"product_bit_level", "64-bit"},
        {"version", "Server - 4.1.4.0"}}},
      {[&] { return c->requestFeature("S", "D"); },
       "POST",
       "/api/orvex/report/feature",
       {{"summary", "S"},
        {"description", "D"},
        {"product_bit_level", "64-bit"},
        {"version", "Server - 4.1.4.0"}}},
  };
  // Both connection-count cases pass 55, but only the one with IsDisconnect true sends
  // ClientUserID; reportBug lowercases severity and reproducibility and both reports add the bit
  // level and the version given to NewClient.
  for (const auto& k : cases) {
    // Clearing before each call lets every case find its own request at index 0.
    server_->ClearRequests();
    EXPECT_TRUE(k.call()) << k.path;
    auto r = server_->Requests();
    ASSERT_EQ(r.size(), 1u) << k.path;
    EXPECT_EQ(r[0].method, k.method);
    EXPECT_EQ(r[0].path, k.path);
    // deleteServer puts its ID in the query string and sends an empty body.
    if (k.body.is_null()) {
      EXPECT_EQ(r[0].body, "");
    } else {
      EXPECT_EQ(r[0].Json(), k.body) << r[0].body;  // json equality compares the member types too
      EXPECT_EQ(r[0].Header("Content-Type"), "application/json");
    }
  }
}

TEST_F(HoviClientTest, AccountOperations) {
  auto c = NewClient();
  // The custom members are merged into the createAccount body: Extra goes through, while username
  // is replaced by the argument "u".
  TFrennData custom;
  custom.SetStringValue("Extra", "x");
  custom.SetStringValue("username", "overridden");
  struct Case {
    std::function<bool()> call;
    std::string method, path;
    json body;
  } cases[] = {
      {[&] { return c->changePassword("o", "n", "n"); },
       "PUT",
       "/api/account/changePassword",
       {{"OldPassword", "o"}, {"NewPassword", "n"}, {"NewPassword2", "n"}}},
      {[&] { return c->changeGlobalHandle("a", "b", ""); },
       "PUT",
       "/api/account/changeGlobalHandle",
       {{"OldHandle", "a"}, {"NewHandle", "b"}}},
      {[&] { return c->createAccount("u", "D", "p", "p", "F", "L", "e@x", 3, 4, "h", &custom); },
       "POST",
       "/api/account",
       {{"Extra", "x"},
        {"username", "u"},
        {"displayname", "D"},
        {"password", "p"},
        {"password_confirm", "p"},
        {"email", "e@x"},
        {"firstname", "F"},
        {"lastname", "L"},
        {"country_id", 3},
        {"language_id", 4},
        {"homepage", "h"}}},
      {[&] { return c->updateAccount("u", "D", "F", "L", "e@x", 3, 4, "h", "", false, "", nullptr); },
       "PUT",
       "/api/account",
       {{"username", "u"},
        {"displayname", "D"},
        {"email", "e@x"},
        {"firstname", "F"},
        {"lastname", "L"},
        {"country_id", 3},
        {"language_id", 4},
        {"homepage", "h"},
        {"UpdateAvatar", false}}},
  };
  // changeGlobalHandle with an empty third argument sends only two members, and updateAccount with
  // empty strings and no custom data sends UpdateAvatar false and nothing for the empty fields.
  for (const auto& k : cases) {
    server_->ClearRequests();
    EXPECT_TRUE(k.call()) << k.path;
    auto r = server_->Requests();
    ASSERT_EQ(r.size(), 1u) << k.path;
    EXPECT_EQ(r[0].method + " " + r[0].path, k.method + " " + k.path);
    EXPECT_EQ(r[0].Json(), k.body) << r[0].body;
  }
  // After changePassword succeeds the client's account holds the new password "n".
  EXPECT_EQ(c->Account().Password(), "n");

  // getAccount stores the avatar under the service's name only when that is a plain file name.
  const std::string folder = server_->Dir() + "/avatars/";
  std::filesystem::create_directories(folder);
  // Two passes: a plain file name, and one with a parent-directory part that would land one level
  // above the avatars folder.
  for (const std::string name : {"face.png", "../escape.png"}) {
    server_->SetRoute("GET /api/account", ServiceOk({{"DisplayName", "Op"},
                                                     {"UserName", "op"},
                                                     {"CountryID", 49},
                                                     {"AvatarFilename", name},
                                                     {"AvatarFile", "aGVsbG8="},
                                                     {"CustomData", {{"k", 1}}}}));
    // getAccount succeeds for both names; only whether the file is written differs.
    ASSERT_TRUE(c->getAccount(folder));
    EXPECT_EQ(c->Account().DisplayName(), "Op");
    EXPECT_EQ(c->Account().CountryID(), 49);
  }
  EXPECT_TRUE(std::filesystem::exists(folder + "face.png"));
  // escape.png must not appear in the directory that holds the avatars folder.
  EXPECT_FALSE(std::filesystem::exists(server_->Dir() + "/escape.png"));
  // After the last pass, whose name was refused, the stored avatar hash is empty.
  EXPECT_EQ(c->Account().AvatarHash(), "");

  // cloneSession takes the session (not the bearer token) from another client.
  server_->SetRoute("GET /api/session", ServiceOk({{"id", "sess-9"}, {"token", "t"}}));
  auto other = NewClient();
  ASSERT_TRUE(other->getSession());
  auto clone = NewClient();
  clone->cloneSession(other.get(), false);
  server_->ClearRequests();
  EXPECT_TRUE(clone->updateServerHost("S"));
  auto r = server_->Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Header("hovi-sitesessionid"), "sess-9");
  EXPECT_FALSE(r[0].HasHeader("Authorization"));
}

TEST_F(HoviClientTest, BodyIsCompactJsonWithEscapes) {
  auto c = NewClient();
  // "\xC3\xA9" is the UTF-8 encoding of é, so the network ID is "nét".
  ASSERT_TRUE(c->updateServerConnectionCount("S1", 2, true, "n\xC3\xA9t", 1, 55));
  auto r = server_->Requests();
  // The byte-exact comparison also rules out spaces and line breaks; byte order puts
  // networkConnectionCount, which starts in lowercase, after every capitalised name.
  ASSERT_EQ(r.size(), 1u);
  // Worked out by hand from the member list (members in the tree's name order, non-ASCII as \u escapes);
  // do not regenerate from our own encoder.
  EXPECT_EQ(r[0].body,
            R"({"ClientUserID":55,"ConnectionCount":2,"ID":"S1","IsDisconnect":true,"NetworkID":"n\u00e9t",)"
            R"("networkConnectionCount":1})");
}

TEST_F(HoviClientTest, FailuresGiveFalseWithTheirStatus) {
  struct Case {
    json reply;
    bool ok;
    int code;
    std::string description;
  } cases[] = {
      {{{"status", 500}, {"body", "boom"}}, false, 500, "Internal Server Error"},
      {{{"status", 200},
        {"json", {{"status", {{"code", 3}, {"description", "Bad server"}, {"errors", {{"Name", "x"}}}}}}}},
       false,
       3,
       "Bad server"},
      // A code far beyond the integer range is clamped (then its low 32 bits), never cast blindly.
      {{{"status", 200}, {"body", "{\"status\":{\"code\":1e300,\"description\":\"huge\"}}"}}, false, -1, "huge"},
      {{{"status", 200}, {"body", ""}}, true, 0, ""},
      {{{"status", 200}, {"body", "<html>not json</html>"}}, true, 0, ""},
      {{{"stall", true}}, false, -1, ""},
      {{{"close", true}}, false, -1, ""},
  };
  auto c = NewClient();
  // The same client serves every case, so each Status() check also shows the previous case's
  // status was replaced.
  for (const auto& k : cases) {
    server_->SetRoute("/api/orvex/user/server/setOnlineStatus", k.reply);
    EXPECT_EQ(c->updateServerOnlineStatus("S1", true), k.ok) << k.reply.dump();
    EXPECT_EQ(c->Status().code, k.code) << k.reply.dump();
    if (!k.description.empty()) {
      EXPECT_EQ(c->Status().description, k.description);
    }
    // -1 marks a failure with no status from the service; the client must still give a
    // description.
    if (k.code == -1) {
      EXPECT_FALSE(c->Status().description.empty());
    }
  }
  // The last case leaves no errors text, so the Name error from the second case did not carry
  // over.
  EXPECT_EQ(c->Status().errors, "");
  // Refused connection, and an address that is not https (nothing is sent).
  auto refused = NewClient("https://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()));
  EXPECT_FALSE(refused->getSession());
  EXPECT_EQ(refused->Status().code, -1);
  // Clearing first makes the empty check below cover only the plain-http client.
  server_->ClearRequests();
  auto plain = NewClient("http://" + server_->HostPort());
  EXPECT_FALSE(plain->getSession());
  EXPECT_EQ(plain->Status().code, -1);
  EXPECT_TRUE(server_->Requests().empty());
  // A failing logout still drops the session.
  server_->SetRoute("GET /api/session", ServiceOk({{"id", "s"}}));
  server_->SetRoute("DELETE /api/session", {{"status", 500}});
  auto c2 = NewClient();
  ASSERT_TRUE(c2->getSession());
  // logout still returns true although the server answered 500, and the session is gone
  // afterwards.
  EXPECT_TRUE(c2->logout());
  EXPECT_FALSE(c2->Connected());
}

}  // namespace
}  // namespace orvex
