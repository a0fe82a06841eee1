#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "foundation/FrennUpdate.h"
#include "standin/HttpsStandIn.h"

namespace orvex {
namespace {

using test::THttpsStandIn;

constexpr const char* kVendor = "3f8e1b6d0a9c2e7f4b5d8a1c6e0f9b2d";
constexpr const char* kSoftware = "c7a0d4e9b2f5183e6d0c9a7b4e1f2d5a";

class UpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new THttpsStandIn();
    ASSERT_TRUE(server_->Start());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    server_->ClearRequests();
    server_->ClearRoutes();
    folder_ = server_->Dir() + "/updates-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(folder_);
    upd_.SetVendorID(kVendor);
    upd_.SetSoftwareID(kSoftware);
    upd_.SetVersion({4, 1, 4, 0});
    upd_.SetUpdateHost(server_->HostPort());
    upd_.SetCAFile(server_->CaFile());
    upd_.SetTimeoutsMs(2000, 2000);
    upd_.SetUpdatePath(folder_);
    upd_.OnUpdateMessage = [this](TFrennUpdate&, TUpdateMessage m) { messages_.push_back(m); };
  }
  void Reply777(const std::string& url, const std::string& fileName) {
    server_->SetRoute("/checkForUpdates", {{"status", 200},
                                           {"body_b64", "[Update]\r\nReturnCode=777\r\nURL=" + url +
                                                            "\r\nFileName=" + fileName + "\r\n"}});
  }
  static THttpsStandIn* server_;
  std::string folder_;
  TFrennUpdate upd_;
  std::vector<TUpdateMessage> messages_;
};
THttpsStandIn* UpdateTest::server_ = nullptr;

TEST_F(UpdateTest, RequestCarriesIdentifiersVersionAndUserAgent) {
  // Base64 of "[Update]\r\nReturnCode=776\r\n", worked out independently of our encoder: do not
  // regenerate it with Base64Encode.
  server_->SetRoute("GET /checkForUpdates",
                    {{"status", 200}, {"body", "W1VwZGF0ZV0NClJldHVybkNvZGU9Nzc2DQo=\r\n"}});
  upd_.DoUpdateCheck(false);
  upd_.DoUpdateCheck(true);
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, std::string("/checkForUpdates?vid=") + kVendor + "&sid=" + kSoftware +
                              "&mj=4&mr=1&r=4&b=0&force=0");
  EXPECT_EQ(reqs[1].path.substr(reqs[1].path.size() - 8), "&force=1");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Mozilla/4.0 (compatible; ICS;) FrennUpdate/2.0.0.50");
  EXPECT_EQ(messages_, (std::vector<TUpdateMessage>{TUpdateMessage::umNoUpdate, TUpdateMessage::umNoUpdate}));
  EXPECT_EQ(upd_.VersionStr(), "4.1.4.0");
}

TEST_F(UpdateTest, ReturnCodesGiveTheirMessages) {
  using M = TUpdateMessage;
  struct Case {
    nlohmann::json reply;
    std::vector<M> expected;
  } cases[] = {
      {{{"body", "W1VwZGF0ZV0NClJldHVybkNvZGU9NzczDQo="}}, {M::umNotSupported}},
      {{{"body", "W1VwZGF0ZV0NClJldHVybkNvZGU9Nzc0DQo="}}, {M::umInvalid}},
      {{{"body", "W1VwZGF0ZV0NClJldHVybkNvZGU9Nzc1DQo="}}, {}},
      {{{"body", "not base64 of anything"}}, {}},
      {{{"body", ""}}, {}},
      {{{"status", 500}, {"body", "error page"}}, {}},
      {{{"stall", true}}, {M::umUpdateNotFound}},  // bounded by the response limit
  };
  for (const auto& c : cases) {
    messages_.clear();
    server_->SetRoute("/checkForUpdates", c.reply);
    upd_.DoUpdateCheck(false);
    EXPECT_EQ(messages_, c.expected) << c.reply.dump();
  }
  messages_.clear();
  upd_.SetUpdateHost("127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()));
  upd_.DoUpdateCheck(false);
  EXPECT_EQ(messages_, std::vector<M>{M::umUpdateNotFound});
}

TEST_F(UpdateTest, RedirectIsFollowed) {
  server_->SetRoute("/checkForUpdates", {{"status", 302}, {"headers", {{"Location", "/v2/check"}}}});
  server_->SetRoute("/v2/check", {{"status", 200}, {"body_b64", "[Update]\nReturnCode=776\n"}});
  upd_.DoUpdateCheck(false);
  EXPECT_EQ(messages_, std::vector<TUpdateMessage>{TUpdateMessage::umNoUpdate});
}

TEST_F(UpdateTest, DeclinedUpdateDownloadsNothing) {
  Reply777(server_->Url() + "/files/update.bin", "update.bin");
  int asked = 0;
  upd_.OnUpdateAvailable = [&](TFrennUpdate&, bool& download) {
    ++asked;
    EXPECT_FALSE(download);
  };
  upd_.DoUpdateCheck(false);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(server_->Requests().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
}

TEST_F(UpdateTest, AcceptedUpdateIsStoredInTheUpdateFolder) {
  server_->SetRoute("/files/update.bin", {{"status", 200}, {"body", "new version bytes"}});
  Reply777(server_->Url() + "/files/update.bin", "update.bin");
  upd_.OnUpdateAvailable = [](TFrennUpdate&, bool& download) { download = true; };
  std::string begunName;
  int begunSize = -2;
  upd_.OnDownloadBegin = [&](TFrennUpdate&, const std::string& name, int size) {
    begunName = name;
    begunSize = size;
  };
  upd_.DoUpdateCheck(false);
  EXPECT_EQ(begunName, folder_ + "/update.bin");
  EXPECT_EQ(begunSize, 17);
  EXPECT_EQ(messages_, std::vector<TUpdateMessage>{TUpdateMessage::umDownloadComplete});
  std::ifstream in(folder_ + "/update.bin");
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "new version bytes");
}

TEST_F(UpdateTest, UnsafeOrFailedDownloadsAreRefused) {
  server_->SetRoute("/files/update.bin", {{"status", 200}, {"body", "bytes"}});
  server_->SetRoute("/files/gone.bin", {{"status", 404}, {"body", "not found page"}});
  upd_.SetAutoDownload(true);
  struct Case {
    std::string url, fileName;
  } cases[] = {
      {server_->Url() + "/files/update.bin", "../escaped.bin"},
      {server_->Url() + "/files/update.bin", "sub/update.bin"},
      {server_->Url() + "/files/update.bin", "..\\escaped.bin"},
      {server_->Url() + "/files/update.bin", ""},
      {"http://" + server_->HostPort() + "/files/update.bin", "update.bin"},
      {server_->Url() + "/files/gone.bin", "gone.bin"},
  };
  for (const auto& c : cases) {
    messages_.clear();
    Reply777(c.url, c.fileName);
    upd_.DoUpdateCheck(false);
    EXPECT_EQ(messages_, std::vector<TUpdateMessage>{TUpdateMessage::umUpdateNotFound})
        << c.url << " " << c.fileName;
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
  EXPECT_FALSE(std::filesystem::exists(server_->Dir() + "/escaped.bin"));
}

TEST(UpdateVersion, StrToVersion) {
  struct Case {
    std::string text;
    int major, minor, release, build;
  } cases[] = {
      {"4.1", 0, 0, 0, 0},       {"4.x.4.0", 4, 0, 4, 0},   {"", 0, 0, 0, 0},
      {"1.2.3.4.5", 1, 2, 3, 4}, {" 4.1.4.0 ", 4, 1, 4, 0},
  };
  for (const auto& c : cases) {
    TVersion v = StrToVersion(c.text);
    EXPECT_EQ((std::vector<int>{v.Major, v.Minor, v.Release, v.Build}),
              (std::vector<int>{c.major, c.minor, c.release, c.build}))
        << c.text;
  }
}

}  // namespace
}  // namespace orvex
