/*
 * Drives TOrvexReportClient against server_ through the sequence Connect, Login, Submit and
 * Logout, which the requests show as GET, PUT, POST and DELETE on the service paths. Each test
 * builds a fresh client from Settings, checks each step's bool result and reads LastDescription
 * for the reason on failure. The fixture gives the session routes fixed replies and every other
 * route a plain success. Refused builds the reply by which the service turns a request down inside
 * an HTTP 200. The checks cover the report body, the headers taken from the session and login, and
 * the refusal of plain http, unknown certificate authorities and a silent service.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/FrennData.h"
#include "manager/reportclient.h"
#include "standin/StandInTest.h"

namespace orvex {
namespace {

using nlohmann::json;
using test::ServiceOk;
using test::StandInTest;

class ReportClientTest : public StandInTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StandInTest::SetUp());
    // The default answers the report POST and the logout DELETE, which have no route of their own.
    server_->SetDefault(ServiceOk());
    server_->SetRoute("GET /api/session", ServiceOk({{"id", "sess-9"}}));
    // Submit sends this token Base64-encoded as the bearer; no test here checks accessToken.
    server_->SetRoute("PUT /api/session", ServiceOk({{"token", "tok-secret"}, {"accessToken", "at"}}));
  }
  TWebServiceSettings Settings() {
    TWebServiceSettings s;
    s.url = server_->Url();
    // CaFile lets the client trust server_'s certificate, which no system authority signs.
    s.caFile = server_->CaFile();
    return s;
  }
  std::unique_ptr<TOrvexReportClient> NewClient(const TWebServiceSettings& s) {
    // The version string comes back in the User-Agent header and in the report's version field.
    auto c = std::make_unique<TOrvexReportClient>(s, "4.1.4.0");
    c->SetTimeoutsMs(2000, 2000);
    return c;
  }
  static json Refused(int code, const std::string& description) {
    // A refusal comes with HTTP 200: the body's status object carries a code and the description
    // the client passes on.
    return {{"status", 200}, {"json", {{"status", {{"code", code}, {"description", description}}}}}};
  }
};

TEST_F(ReportClientTest, BugReportGoesOutAsTypedBetweenLoginAndLogout) {
  auto c = NewClient(Settings());
  ASSERT_TRUE(c->Connect()) << c->LastDescription();
  ASSERT_TRUE(c->Login("op", "pw", true)) << c->LastDescription();
  TFrennData report;
  report.SetStringValue("Summary", "Relay DROPS packets");
  report.SetStringValue("Description", "Two Players, one room");
  report.SetStringValue("Severity", "Major");
  report.SetStringValue("Reproducibility", "Have not tried");
  report.SetStringValue("StepsToReproduce", "Start ROTT, then Join");
  ASSERT_TRUE(c->Submit(TOrvexReportKind::rkBug, report)) << c->LastDescription();
  c->Logout();

  auto r = server_->Requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].method + " " + r[0].path, "GET /api/session");
  EXPECT_EQ(r[1].method + " " + r[1].path, "PUT /api/session");
  EXPECT_EQ(r[1].Json(), (json{{"username", "op"}, {"password", "pw"}, {"restrictToIP", true}}));
  EXPECT_EQ(r[2].method + " " + r[2].path, "POST /api/orvex/report/bug");
  EXPECT_EQ(r[2].Header("User-Agent"), "Mozilla/5.0 (compatible;) OrvexServer/4.1.4.0");
  // The session id from the GET comes back as a header on the report.
  EXPECT_EQ(r[2].Header("hovi-sitesessionid"), "sess-9");
  // Base64 of "tok-secret", worked out by hand (do not regenerate).
  EXPECT_EQ(r[2].Header("Authorization"), "Bearer dG9rLXNlY3JldA==");
  // Severity and reproducibility are lower-cased, while the summary, description and steps go out
  // unchanged. product_bit_level and version are added by the client.
  EXPECT_EQ(r[2].Json(), (json{{"summary", "Relay DROPS packets"},
                               {"description", "Two Players, one room"},
                               {"severity", "major"},
                               {"reproducibility", "have not tried"},
                               {"steps_to_reproduce", "Start ROTT, then Join"},
                               {"product_bit_level", "64-bit"},
                               {"version", "Server - 4.1.4.0"}}));
  EXPECT_EQ(r[3].method + " " + r[3].path, "DELETE /api/session");
}

TEST_F(ReportClientTest, FeatureRequestSendsSummaryAndDescription) {
  auto c = NewClient(Settings());
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(c->Login("op", "pw", false));
  TFrennData report;
  report.SetStringValue("Summary", "More Rooms");
  report.SetStringValue("Description", "Please");
  ASSERT_TRUE(c->Submit(TOrvexReportKind::rkFeature, report));
  auto r = server_->Requests();
  // Three requests, since this test never logs out.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].path, "/api/orvex/report/feature");
  EXPECT_EQ(r[2].Json(), (json{{"summary", "More Rooms"},
                               {"description", "Please"},
                               {"product_bit_level", "64-bit"},
                               {"version", "Server - 4.1.4.0"}}));
}

TEST_F(ReportClientTest, RefusedLoginGivesTheServiceDescription) {
  server_->SetRoute("PUT /api/session", Refused(12, "Invalid username or password."));
  auto c = NewClient(Settings());
  ASSERT_TRUE(c->Connect());
  EXPECT_FALSE(c->Login("op", "wrong", false));
  // The service's description is passed on word for word.
  EXPECT_EQ(c->LastDescription(), "Invalid username or password.");
}

// A failed or unreadable reply is a failure of its step, never a success.
TEST_F(ReportClientTest, FailedAndMalformedRepliesFailTheirStep) {
  struct Case {
    const char* name;
    json sessionReply;
    json reportReply;
    // connects tells whether the case fails at Connect (the session reply) or later at Submit.
    bool connects;
  } cases[] = {
      {"session 500", {{"status", 500}, {"body", "oops"}}, ServiceOk(), false},
      {"session not JSON", {{"status", 200}, {"body", "<html>hello</html>"}}, ServiceOk(), false},
      {"session JSON without status", {{"status", 200}, {"json", {{"id", "s"}}}}, ServiceOk(), false},
      {"report not JSON", ServiceOk({{"id", "s"}}), {{"status", 200}, {"body", "{\"status\":"}}, true},
      {"report refused", ServiceOk({{"id", "s"}}), Refused(3, "Summary is too short."), true},
      {"report 404", ServiceOk({{"id", "s"}}), {{"status", 404}, {"body", "no"}}, true},
  };
  // Each case sets both routes again and builds a new client, so no state carries over from the
  // previous case.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    server_->SetRoute("GET /api/session", k.sessionReply);
    server_->SetRoute("POST /api/orvex/report/feature", k.reportReply);
    auto c = NewClient(Settings());
    ASSERT_EQ(c->Connect(), k.connects) << c->LastDescription();
    if (!k.connects) {
      EXPECT_FALSE(c->LastDescription().empty());
      continue;
    }
    ASSERT_TRUE(c->Login("op", "pw", false));
    TFrennData report;
    report.SetStringValue("Summary", "S");
    report.SetStringValue("Description", "D");
    EXPECT_FALSE(c->Submit(TOrvexReportKind::rkFeature, report));
    EXPECT_FALSE(c->LastDescription().empty());
  }
}

TEST_F(ReportClientTest, OnlyHttpsAndOnlyTrustedCertificates) {
  TWebServiceSettings plain = Settings();
  plain.url = "http://localhost:" + std::to_string(server_->Port());
  auto c = NewClient(plain);
  EXPECT_FALSE(c->Connect());
  // The plain URL is refused before any request, and the reason names https.
  EXPECT_NE(c->LastDescription().find("https"), std::string::npos) << c->LastDescription();

  TWebServiceSettings untrusted = Settings();
  untrusted.caFile.clear();  // the stand-in's authority is not among the system's
  auto u = NewClient(untrusted);
  EXPECT_FALSE(u->Connect());
  EXPECT_FALSE(u->LastDescription().empty());
  // Neither failed connection left a request on server_.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(ReportClientTest, ASilentServiceIsGivenUpAfterTheTimeOut) {
  server_->SetRoute("GET /api/session", {{"stall", true}});
  auto c = NewClient(Settings());
  // Timeouts shorter than NewClient's 2000 ms keep the test quick. The stalled route never
  // answers, so Connect must give up.
  c->SetTimeoutsMs(500, 500);
  EXPECT_FALSE(c->Connect());
  EXPECT_FALSE(c->LastDescription().empty());
}

}  // namespace
}  // namespace orvex
