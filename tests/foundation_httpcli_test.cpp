/*
 * Drives TFrennHTTPCli against the local HTTPS server of the base fixture, whose routes each test
 * sets and whose recorded requests are checked afterwards. Each test configures the client through
 * setters (URL, headers, query and form fields, timeouts, size limits), runs Get, Post, Put,
 * Delete or GetFile, and checks the returned status, Response, LastError and what the server
 * received. A failed request returns -1 with a message in LastError and keeps the previous
 * Response. The fixture's client trusts the server's CA file and uses 2-second connect and
 * response limits.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/FrennHTTPCli.h"
#include "standin/StandInTest.h"
#include "support/TempDir.h"

namespace orvex {
namespace {

using orvex::testing::TempDir;
using test::StandInTest;

class HttpCliTest : public StandInTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StandInTest::SetUp());
    // Fails the setup, and so the test, when LibraryAvailable is false, rather than letting each
    // request fail later.
    ASSERT_TRUE(TFrennHTTPCli::LibraryAvailable());
    // Without this CA file the client rejects the server's certificate, as
    // CertificatesAreAlwaysChecked shows.
    cli_.SetCAFile(server_->CaFile());
    cli_.SetConnectTimeoutMs(2000);
    cli_.SetResponseTimeoutMs(2000);
  }
  // The cookies test shows that a client built with true as the second argument does not keep
  // cookies.
  TFrennHTTPCli cli_{"TestAgent/1.0", true};
};

TEST_F(HttpCliTest, GetSendsHeadersAndAgentAndReadsReply) {
  server_->SetRoute("GET /hello", {{"status", 200}, {"body", "hi there"}});
  cli_.SetURL(server_->Url() + "/hello");
  cli_.SetHeader("X-One", "1");
  // Header names match without case, so this replaces the value of X-One.
  cli_.SetHeader("x-one", "2");  // same header, other case
  cli_.SetHeader("X-Gone", "g");
  cli_.SetHeader("X-GONE", "");  // empty value removes it
  // CR and LF are removed from the value, so no second header line reaches the server, as checked
  // below.
  cli_.SetHeader("X-Split", "a\r\nInjected: yes");
  EXPECT_EQ(cli_.Get(), 200);
  EXPECT_EQ(cli_.Response(), "hi there");
  EXPECT_EQ(cli_.ResponseContentType(), "text/plain");
  EXPECT_EQ(cli_.LastError(), "OK");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/hello");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "TestAgent/1.0");
  EXPECT_EQ(reqs[0].Header("X-One"), "2");
  EXPECT_FALSE(reqs[0].HasHeader("X-Gone"));
  EXPECT_EQ(reqs[0].Header("X-Split"), "aInjected: yes");
  EXPECT_FALSE(reqs[0].HasHeader("Injected"));
  // GetHeader also matches names without case.
  EXPECT_EQ(cli_.GetHeader("X-ONE"), "2");
}

TEST_F(HttpCliTest, RequestUrlIsBuiltFromUrlQueryAndFields) {
  server_->SetDefault({{"status", 200}, {"body", ""}});
  // Each case holds the URL suffix, the SetQuery text, the query fields and the path the server
  // must see. Fields are form-encoded (a space becomes +, # and + are percent-encoded, ! and $
  // stay) and follow the query text or any query already in the URL, joined with & and without
  // doubling a trailing &.
  struct Case {
    std::string url, query;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string path;
  } cases[] = {
      {"/q", "", {}, "/q"},
      {"/q", "a=1", {}, "/q?a=1"},
      {"/q", "", {{"x", "a b!$#+"}}, "/q?x=a+b!$%23%2B"},
      {"/q", "a=1", {{"x", "1"}, {"y", "\xC3\xA9"}}, "/q?a=1&x=1&y=%C3%A9"},
      {"/q?z=0&", "", {{"x", "1"}}, "/q?z=0&x=1"},
      {"/q?z=0", "", {{"x", "1"}}, "/q?z=0&x=1"},
      {"/q?z=0", "", {}, "/q?z=0"},
  };
  for (const auto& c : cases) {
    // Both sides are cleared each round so only this case's request and fields count.
    server_->ClearRequests();
    cli_.ClearQueryFields();
    cli_.SetURL(server_->Url() + c.url);
    cli_.SetQuery(c.query);
    for (const auto& [k, v] : c.fields) cli_.SetQueryField(k, v);
    EXPECT_EQ(cli_.Get(), 200) << c.path;
    auto reqs = server_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, c.path);
  }
  cli_.SetQueryField("y", "a b%");
  // Field names are looked up without case, and the stored value is the raw text, not its encoded
  // form.
  EXPECT_EQ(cli_.GetQueryField("Y"), "a b%");
}

TEST_F(HttpCliTest, PostPutAndDeleteCarryTheirBodiesAndMethods) {
  server_->SetDefault({{"status", 200}, {"json", {{"ok", true}}}});
  cli_.SetURL(server_->Url() + "/api/x");
  // The content text and the encoded form fields are joined with & into one form-encoded body.
  cli_.SetContent("c=1");
  cli_.SetFormField("name", "J\xC3\xBCrgen & co");
  EXPECT_EQ(cli_.Post(), 200);
  EXPECT_EQ(cli_.ResponseContentType(), "application/json");
  EXPECT_EQ(cli_.Response(), R"({"ok":true})");
  cli_.ClearFormFields();
  cli_.SetContentType("application/json");
  cli_.SetContent(R"({"a":1})");
  EXPECT_EQ(cli_.Put(), 200);
  // DELETE sends no body although content is still set.
  EXPECT_EQ(cli_.Delete(), 200);
  EXPECT_EQ(cli_.Get(), 200);
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "c=1&name=J%C3%BCrgen+%26+co");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body, R"({"a":1})");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].body, "");
  // The content type stays in the header list until the caller clears the headers.
  EXPECT_EQ(reqs[3].method, "GET");
  EXPECT_EQ(reqs[3].Header("Content-Type"), "application/json");
}

TEST_F(HttpCliTest, HttpErrorIsReturnedWithStatusTextAndPage) {
  server_->SetRoute("/missing", {{"status", 404}, {"body", "not here"}});
  server_->SetRoute("/broken", {{"status", 500}, {"reason", "Kaputt"}, {"body", "oops"}});
  cli_.SetURL(server_->Url() + "/missing");
  EXPECT_EQ(cli_.Get(), 404);
  // LastError carries the status text, the standard reason for 404 and the server's own reason for
  // 500, while the error page still fills Response.
  EXPECT_EQ(cli_.LastError(), "Not Found");
  EXPECT_EQ(cli_.Response(), "not here");
  cli_.SetURL(server_->Url() + "/broken");
  EXPECT_EQ(cli_.Get(), 500);
  EXPECT_EQ(cli_.LastError(), "Kaputt");
  EXPECT_EQ(cli_.Response(), "oops");
}

TEST_F(HttpCliTest, FailedRequestsGiveMinusOneAndKeepTheLastReply) {
  server_->SetRoute("/good", {{"status", 200}, {"body", "kept"}});
  server_->SetRoute("/stall", {{"stall", true}});
  server_->SetRoute("/drop", {{"close", true}});
  cli_.SetURL(server_->Url() + "/good");
  // This reply is what every failure below must leave in Response.
  ASSERT_EQ(cli_.Get(), 200);
  const std::string urls[] = {
      "https://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()) + "/x",  // refused
      server_->Url() + "/stall",                                                 // never answers
      server_->Url() + "/drop",                                                  // closes without reply
      "http://" + server_->HostPort() + "/good",                                 // not https
  };
  for (const auto& url : urls) {
    cli_.SetURL(url);
    // Each failure returns -1 rather than a status and sets a non-empty message.
    EXPECT_EQ(cli_.Get(), -1) << url;
    EXPECT_FALSE(cli_.LastError().empty()) << url;
    EXPECT_EQ(cli_.Response(), "kept") << url;
  }
}

// Peak resident memory of this process in KiB (VmHWM).
long PeakResidentKiB() {
  // Linux reports VmHWM in kB; -1 means the line was not found or the file could not be read.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

TEST_F(HttpCliTest, OversizedAndEndlessRepliesFailWithBoundedMemory) {
  // 16 MiB is the reply limit: a body of exactly that size succeeds, one byte more fails.
  server_->SetRoute("/just-fits", {{"status", 200}, {"body_size", 16 << 20}});
  server_->SetRoute("/oversized", {{"status", 200}, {"body_size", (16 << 20) + 1}});
  server_->SetRoute("/endless", {{"status", 200}, {"chunked_forever", true}});
  cli_.SetURL(server_->Url() + "/just-fits");
  ASSERT_EQ(cli_.Get(), 200);
  EXPECT_EQ(cli_.Response().size(), std::size_t{16} << 20);

  // The peak only rises, so a buffer grown far past the limit would show in the difference below.
  const long before = PeakResidentKiB();
  for (const char* path : {"/oversized", "/endless"}) {
    cli_.SetURL(server_->Url() + path);
    EXPECT_EQ(cli_.Get(), -1) << path;
    // Both end with the same message, whether the body is just over the limit or never ends.
    EXPECT_EQ(cli_.LastError(), "The reply is larger than 16777216 bytes.") << path;
    EXPECT_EQ(cli_.Response().size(), std::size_t{16} << 20) << "the last good reply stays";
  }
  // The reply buffer never grew past the limit (allow for allocator slack and one copy; the address
  // sanitizer's allocator keeps freed blocks in quarantine, so its builds get more room).
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kSlackKiB = 160 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  constexpr long kSlackKiB = 160 * 1024;
#else
  constexpr long kSlackKiB = 40 * 1024;
#endif
#else
  constexpr long kSlackKiB = 40 * 1024;
#endif
  // The difference is in KiB: under 40 MiB, or 160 MiB with the address sanitizer.
  EXPECT_LT(PeakResidentKiB() - before, kSlackKiB);

  // A file download has its own cap.
  TempDir dir;
  // GetFile has its own limit, set here well below the 16 MiB reply limit.
  cli_.SetMaxFileBytes(100000);
  cli_.SetURL(server_->Url() + "/endless");
  EXPECT_EQ(cli_.GetFile(dir.Path() + "/big.bin"), -1);
  EXPECT_EQ(cli_.LastError(), "The reply is larger than 100000 bytes.");
  // The partial file stays on disk but never exceeds the limit.
  EXPECT_LE(std::filesystem::file_size(dir.Path() + "/big.bin"), 100000u);
}

TEST_F(HttpCliTest, WholeRequestLimitEndsATricklingReplyAndAbortEndsAStalledOne) {
  server_->SetRoute("/trickle", {{"status", 200}, {"trickle_ms", 200}});
  server_->SetRoute("/stall", {{"stall", true}});
  // One byte every 200 ms never trips the no-data limit; the whole-request limit ends it.
  cli_.SetRequestTimeoutMs(1500);
  cli_.SetURL(server_->Url() + "/trickle");
  EXPECT_EQ(cli_.Get(), -1);
  EXPECT_NE(cli_.LastError().find("timed out"), std::string::npos) << cli_.LastError();

  // Both limits are raised so that only Abort can end the stalled request.
  cli_.SetRequestTimeoutMs(60000);
  cli_.SetResponseTimeoutMs(60000);
  cli_.SetURL(server_->Url() + "/stall");
  // Abort is called from another thread while Get blocks on this one.
  std::thread aborter([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cli_.Abort();
  });
  EXPECT_EQ(cli_.Get(), -1);
  aborter.join();
  EXPECT_EQ(cli_.LastError(), "The request was cancelled.");
  // Every request fails until the abort is cleared.
  server_->SetRoute("/ok", {{"status", 200}, {"body", "ok"}});
  cli_.SetURL(server_->Url() + "/ok");
  EXPECT_EQ(cli_.Get(), -1);
  // ClearAbort resets what Abort set, so the next Get succeeds.
  cli_.ClearAbort();
  EXPECT_EQ(cli_.Get(), 200);
}

TEST_F(HttpCliTest, CookiesAreKeptOnlyWhenAllowed) {
  server_->SetRoute("/set", {{"status", 200}, {"body", ""}, {"headers", {{"Set-Cookie", "k=v; Path=/"}}}});
  server_->SetRoute("/next", {{"status", 200}, {"body", ""}});
  // Empty agent and false: this client keeps cookies, unlike the fixture's client built with true.
  TFrennHTTPCli keeping("", false);
  keeping.SetCAFile(server_->CaFile());
  for (TFrennHTTPCli* c : {&keeping, &cli_}) {
    server_->ClearRequests();
    for (const char* path : {"/set", "/next", "/next"}) {
      c->SetURL(server_->Url() + path);
      ASSERT_EQ(c->Get(), 200);
    }
    auto reqs = server_->Requests();
    ASSERT_EQ(reqs.size(), 3u);
    // Only the keeping client sends k=v back, on both later requests.
    EXPECT_EQ(reqs[1].Header("Cookie"), c == &keeping ? "k=v" : "");
    EXPECT_EQ(reqs[2].Header("Cookie"), c == &keeping ? "k=v" : "");
  }
}

TEST_F(HttpCliTest, CertificatesAreAlwaysChecked) {
  server_->SetRoute("/good", {{"status", 200}, {"body", "x"}});
  TFrennHTTPCli other("", true);  // trusts only the system's authorities, not the test's
  other.SetURL(server_->Url() + "/good");
  other.SetConnectTimeoutMs(2000);
  EXPECT_EQ(other.Get(), -1);
  // The certificate check fails before any request reaches the server's log.
  EXPECT_TRUE(server_->Requests().empty());
  // Trusting the test's authority, then no longer.
  cli_.SetURL(server_->Url() + "/good");
  EXPECT_EQ(cli_.Get(), 200);
  // An empty CA file name drops the test authority again, so the same URL now fails.
  cli_.SetCAFile("");
  EXPECT_EQ(cli_.Get(), -1);
}

TEST_F(HttpCliTest, NoProxyIsTakenFromTheEnvironment) {
  server_->SetRoute("/good", {{"status", 200}, {"body", "direct"}});
  const std::string proxy = "http://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort());
  // Both spellings are set since programs differ in which they read; the proxy port is unused, so
  // a client that went through it would fail.
  setenv("https_proxy", proxy.c_str(), 1);
  setenv("HTTPS_PROXY", proxy.c_str(), 1);
  cli_.SetURL(server_->Url() + "/good");
  int status = cli_.Get();
  // Unset before the checks, so a failed expectation cannot leave the proxy set for later tests.
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(cli_.Response(), "direct");
}

TEST_F(HttpCliTest, RedirectsAreFollowedOnlyWhenAskedAndOnlyToHttps) {
  server_->SetRoute("/final", {{"status", 200}, {"body", "arrived"}});
  server_->SetRoute("/moved", {{"status", 302}, {"body", "go on"}, {"headers", {{"Location", "/final"}}}});
  server_->SetRoute(
      "/plain", {{"status", 302}, {"headers", {{"Location", "http://" + server_->HostPort() + "/final"}}}});
  server_->SetRoute("/loop", {{"status", 302}, {"headers", {{"Location", "/loop"}}}});
  cli_.SetURL(server_->Url() + "/moved");
  // Redirects are not followed by default, so the 302 comes back as the status.
  EXPECT_EQ(cli_.Get(), 302);
  cli_.SetFollowRedirects(true);
  EXPECT_EQ(cli_.Get(), 200);
  EXPECT_EQ(cli_.Response(), "arrived");
  cli_.SetURL(server_->Url() + "/plain");
  // A redirect to plain http fails even with following turned on.
  EXPECT_EQ(cli_.Get(), -1);
  server_->ClearRequests();
  cli_.SetURL(server_->Url() + "/loop");
  EXPECT_EQ(cli_.Get(), -1);
  // The first request plus kMaxRedirects followed redirects reach the server before the loop
  // fails.
  EXPECT_EQ(server_->Requests().size(), static_cast<size_t>(TFrennHTTPCli::kMaxRedirects + 1));
}

TEST_F(HttpCliTest, GetFileStoresTheReplyAndReportsProgress) {
  std::string payload(100000, 'u');
  server_->SetRoute("/file", {{"status", 200}, {"body", payload}});
  const std::string name = server_->Dir() + "/download.bin";
  int64_t begins = 0, lastCount = 0, announced = 0;
  bool ended = false;
  // The callbacks receive the client, so ResponseContentLength can be read when the download
  // begins.
  cli_.OnDownloadBegin = [&](TFrennHTTPCli& c) {
    ++begins;
    announced = c.ResponseContentLength();
  };
  cli_.OnDownloadData = [&](TFrennHTTPCli&, int64_t n) { lastCount = n; };
  cli_.OnDownloadEnd = [&](TFrennHTTPCli&) { ended = true; };
  server_->SetRoute("/small", {{"status", 200}, {"body", "small"}});
  cli_.SetURL(server_->Url() + "/small");
  // A prior Get fills Response so the check below shows GetFile leaves it alone; begins is reset
  // because this Get may also have called the begin callback.
  ASSERT_EQ(cli_.Get(), 200);
  begins = 0;
  cli_.SetURL(server_->Url() + "/file");
  // Spaces around the file name are trimmed.
  EXPECT_EQ(cli_.GetFile("  " + name + " "), 200);
  EXPECT_EQ(cli_.Response(), "small");  // a file download leaves Response alone
  EXPECT_EQ(TempDir::ReadFile(name), payload);
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(announced, 100000);
  // The data callback's last count equals the whole size.
  EXPECT_EQ(lastCount, 100000);
  EXPECT_EQ(cli_.BytesReceived(), 100000);
  EXPECT_TRUE(ended);
  // A blank file name is a plain GET.
  EXPECT_EQ(cli_.GetFile("   "), 200);
  EXPECT_EQ(cli_.Response(), payload);
  // A file that cannot be created fails before any request.
  server_->ClearRequests();
  // The missing folder makes file creation fail, and the server's empty log shows no request was
  // sent.
  EXPECT_EQ(cli_.GetFile(server_->Dir() + "/no/such/folder/f"), -1);
  EXPECT_FALSE(cli_.LastError().empty());
  EXPECT_TRUE(server_->Requests().empty());
}

}  // namespace
}  // namespace orvex
