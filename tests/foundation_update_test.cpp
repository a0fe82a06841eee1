/*
 * Tests the update checker against the fixture's local HTTPS server: each test routes replies,
 * calls DoUpdateCheck, then checks the requests sent, the TUpdateMessage values passed to
 * OnUpdateMessage, LastError and the files left behind. A ReturnCode=777 reply leads to one file
 * download into the update path, either after OnUpdateAvailable agrees or with auto download on.
 * Manifest mode reads a manifest encrypted by outside tools, compares digests under a root folder
 * and fetches only the files that differ. StrToVersion is checked on its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "foundation/FrennUpdate.h"
#include "standin/StandInTest.h"
#include "support/TempDir.h"

namespace orvex {
namespace {

using nlohmann::json;
using orvex::testing::TempDir;
using test::StandInTest;

constexpr const char* kVendor = "3f8e1b6d0a9c2e7f4b5d8a1c6e0f9b2d";
constexpr const char* kSoftware = "c7a0d4e9b2f5183e6d0c9a7b4e1f2d5a";

class UpdateTest : public StandInTest {
 protected:
  // The base SetUp has to run first because server_ comes from it; a fatal failure there stops
  // this SetUp before server_ is used.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StandInTest::SetUp());
    // Each test gets its own folder named after the test, for example
    // "updates-RedirectIsFollowed", so the emptiness checks see only that test's files.
    folder_ = server_->Dir() + "/updates-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(folder_);
    upd_.SetVendorID(kVendor);
    upd_.SetSoftwareID(kSoftware);
    // This version appears in the query as mj=4&mr=1&r=4&b=0, as the first request check shows.
    upd_.SetVersion({4, 1, 4, 0});
    upd_.SetUpdateHost(server_->HostPort());
    upd_.SetCAFile(server_->CaFile());
    upd_.SetTimeoutsMs(2000, 2000);
    upd_.SetUpdatePath(folder_);
    // Messages are kept in arrival order so tests compare whole sequences; loops clear the list
    // before each case.
    upd_.OnUpdateMessage = [this](TFrennUpdate&, TUpdateMessage m) { messages_.push_back(m); };
  }
  // The reply text is given plain under body_b64 and sent encoded, whereas the "body" routes carry
  // text that is already Base64.
  void Reply777(const std::string& url, const std::string& fileName) {
    server_->SetRoute("/checkForUpdates", {{"status", 200},
                                           {"body_b64", "[Update]\r\nReturnCode=777\r\nURL=" + url +
                                                            "\r\nFileName=" + fileName + "\r\n"}});
  }
  std::string folder_;
  TFrennUpdate upd_;
  std::vector<TUpdateMessage> messages_;
};

TEST_F(UpdateTest, RequestCarriesIdentifiersVersionAndUserAgent) {
  // Base64 of "[Update]\r\nReturnCode=776\r\n", worked out independently of our encoder: do not
  // regenerate it with Base64Encode.
  server_->SetRoute("GET /checkForUpdates",
                    {{"status", 200}, {"body", "W1VwZGF0ZV0NClJldHVybkNvZGU9Nzc2DQo=\r\n"}});
  // Same reply twice; only the force flag differs, so the second check looks at the last 8
  // characters of the path.
  upd_.DoUpdateCheck(false);
  upd_.DoUpdateCheck(true);
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, std::string("/checkForUpdates?vid=") + kVendor + "&sid=" + kSoftware +
                              "&mj=4&mr=1&r=4&b=0&force=0");
  EXPECT_EQ(reqs[1].path.substr(reqs[1].path.size() - 8), "&force=1");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Mozilla/4.0 (compatible; ICS;) FrennUpdate/2.0.0.50");
  // Each check yields exactly one umNoUpdate.
  EXPECT_EQ(messages_, (std::vector<TUpdateMessage>{TUpdateMessage::umNoUpdate, TUpdateMessage::umNoUpdate}));
  EXPECT_EQ(upd_.VersionStr(), "4.1.4.0");
}

TEST_F(UpdateTest, ReturnCodesGiveTheirMessages) {
  using M = TUpdateMessage;
  // answered: the check got an answer from the service (else LastError says why not).
  struct Case {
    nlohmann::json reply;
    std::vector<M> expected;
    bool answered;
  } cases[] = {
      {{{"body", "W1VwZGF0ZV0NClJldHVybkNvZGU9NzczDQo="}}, {M::umNotSupported}, true},
      {{{"body", "W1VwZGF0ZV0NClJldHVybkNvZGU9Nzc0DQo="}}, {M::umInvalid}, false},
      {{{"body", "W1VwZGF0ZV0NClJldHVybkNvZGU9Nzc1DQo="}}, {}, true},
      {{{"body", "not base64 of anything"}}, {}, false},
      {{{"body", ""}}, {}, false},
      {{{"stall", true}}, {M::umUpdateNotFound}, false},  // bounded by the response limit
      {{{"status", 500}, {"body", "error page"}}, {}, false},
  };
  // For every case, a true return goes with an empty LastError and a false one with a reason; the
  // stall case also gives umUpdateNotFound.
  for (const auto& c : cases) {
    messages_.clear();
    server_->SetRoute("/checkForUpdates", c.reply);
    EXPECT_EQ(upd_.DoUpdateCheck(false), c.answered) << c.reply.dump();
    EXPECT_EQ(messages_, c.expected) << c.reply.dump();
    EXPECT_EQ(upd_.LastError().empty(), c.answered) << c.reply.dump() << ": " << upd_.LastError();
  }
  // The 500 reply is the last case, so its text is what LastError still holds here.
  EXPECT_EQ(upd_.LastError(), "no answer from the update service (HTTP 500 Internal Server Error)");
  messages_.clear();
  // Nothing listens on this port: the failed connection returns false and gives umUpdateNotFound,
  // like the stalled reply.
  upd_.SetUpdateHost("127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()));
  EXPECT_FALSE(upd_.DoUpdateCheck(false));
  EXPECT_EQ(messages_, std::vector<M>{M::umUpdateNotFound});
  EXPECT_FALSE(upd_.LastError().empty());
}

TEST_F(UpdateTest, RedirectIsFollowed) {
  server_->SetRoute("/checkForUpdates", {{"status", 302}, {"headers", {{"Location", "/v2/check"}}}});
  // The target uses bare LF line ends, so the reply parser accepts them as well as CRLF.
  server_->SetRoute("/v2/check", {{"status", 200}, {"body_b64", "[Update]\nReturnCode=776\n"}});
  upd_.DoUpdateCheck(false);
  EXPECT_EQ(messages_, std::vector<TUpdateMessage>{TUpdateMessage::umNoUpdate});
}

TEST_F(UpdateTest, DeclinedUpdateDownloadsNothing) {
  Reply777(server_->Url() + "/files/update.bin", "update.bin");
  int asked = 0;
  // The flag comes in false; leaving it so declines, which leaves only the check request and an
  // empty folder.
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
  // The name passed is the full path inside the update folder; 17 is the length of "new version
  // bytes".
  upd_.OnDownloadBegin = [&](TFrennUpdate&, const std::string& name, int size) {
    begunName = name;
    begunSize = size;
  };
  upd_.DoUpdateCheck(false);
  EXPECT_EQ(begunName, folder_ + "/update.bin");
  EXPECT_EQ(begunSize, 17);
  EXPECT_EQ(messages_, std::vector<TUpdateMessage>{TUpdateMessage::umDownloadComplete});
  EXPECT_EQ(TempDir::ReadFile(folder_ + "/update.bin"), "new version bytes");
}

TEST_F(UpdateTest, UnsafeOrFailedDownloadsAreRefused) {
  server_->SetRoute("/files/update.bin", {{"status", 200}, {"body", "bytes"}});
  server_->SetRoute("/files/gone.bin", {{"status", 404}, {"body", "not found page"}});
  // Auto download skips OnUpdateAvailable, so each case goes straight to the download attempt.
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
  // Cases cover a parent-folder name with either separator, a subfolder, an empty name, an http
  // URL and a 404; each must end with exactly one umUpdateNotFound.
  for (const auto& c : cases) {
    messages_.clear();
    Reply777(c.url, c.fileName);
    upd_.DoUpdateCheck(false);
    EXPECT_EQ(messages_, std::vector<TUpdateMessage>{TUpdateMessage::umUpdateNotFound})
        << c.url << " " << c.fileName;
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
  // server_->Dir() is the parent of folder_, so a parent-folder name would land here.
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
  // Fewer than four parts give all zeros ("4.1"), a non-numeric part reads as 0 while the others
  // stay ("4.x.4.0" gives 4,0,4,0), parts after the fourth are ignored and outer spaces are
  // trimmed.
  for (const auto& c : cases) {
    TVersion v = StrToVersion(c.text);
    EXPECT_EQ((std::vector<int>{v.Major, v.Minor, v.Release, v.Build}),
              (std::vector<int>{c.major, c.minor, c.release, c.build}))
        << c.text;
  }
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// Writes an encrypted manifest made outside our code: MD5 by Python's hashlib, AES-256-CBC by the openssl
// command over the zero-filled JSON text, then lowercase hexadecimal and Base64.
bool WriteManifest(const std::string& path, const std::string& jsonText, const std::string& key,
                   const std::string& iv) {
  // The script pads the JSON with zero bytes to a multiple of 16 (20 bytes become 32). The key is
  // the MD5 hex digest of vendor;software;key;iv, whose 32 ASCII characters make the 256-bit key,
  // and the IV is the first 16 bytes of the iv text.
  const std::string script = path + ".py";
  std::ofstream(script) << "import base64, hashlib, subprocess, sys\n"
                           "plain = open(sys.argv[1] + '.json', 'rb').read()\n"
                           "plain += b'\\0' * (-len(plain) % 16)\n"
                           "key = hashlib.md5(';'.join(sys.argv[2:6]).encode()).hexdigest().encode()\n"
                           "iv = sys.argv[5].encode()[:16]\n"
                           "c = subprocess.run(['openssl', 'enc', '-aes-256-cbc', '-nopad', '-K', key.hex(),"
                           " '-iv', iv.hex()], input=plain, capture_output=True, check=True).stdout\n"
                           "open(sys.argv[1], 'wb').write(base64.b64encode(c.hex().encode()))\n";
  std::ofstream(path + ".json") << jsonText;
  const std::string cmd =
      "python3 '" + script + "' '" + path + "' " + kVendor + " " + kSoftware + " '" + key + "' '" + iv + "'";
  // True only when the script exits with 0; check=True makes an openssl failure fail the script
  // too.
  return std::system(cmd.c_str()) == 0;
}

TEST_F(UpdateTest, ManifestModeDownloadsMissingAndChangedFilesOnly) {
  namespace fs = std::filesystem;
  const std::string root = folder_ + "/root/";
  fs::create_directories(root);
  std::ofstream(root + "a.txt") << "same";
  std::ofstream(root + "b.txt") << "old b";
  const std::string manifest = folder_ + "/manifest.dat";
  // Digests of the contents, from Python's hashlib via the command line (independent of our MD5).
  auto md5 = [&](const std::string& text) {
    // The digest goes through a file because std::system returns only the exit status; the texts
    // passed contain no quotes.
    std::string cmd =
        "python3 -c \"import hashlib,sys; print(hashlib.md5(sys.argv[1].encode()).hexdigest())\" '" + text +
        "' > '" + folder_ + "/md5.out'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(folder_ + "/md5.out");
    std::string h;
    in >> h;
    return h;
  };
  // Five entries across the two lists, hence a count of 5 at validation start. a.txt matches,
  // b.txt differs, c and d are missing, and ../evil.txt lies outside the root.
  const json doc = {{"Main", {{"Version", "1.2.3.4"}, {"DownloadURL", server_->Url() + "/files"}}},
                    {"RootFiles", json::array({{{"file", "a.txt"}, {"hash", md5("same")}},
                                               {{"file", "b.txt"}, {"hash", md5("new b")}},
                                               {{"file", "../evil.txt"}, {"hash", md5("evil")}}})},
                    {"SubFiles", json::array({{{"file", "sub\\c.txt"}, {"hash", md5("new c")}},
                                              {{"file", "d.txt"}, {"hash", md5("new d")}}})}};
  ASSERT_TRUE(WriteManifest(manifest, doc.dump(), "mkey", "0123456789abcdefXYZ"));
  // ReturnCode=776 still gives umNoUpdate; the manifest work happens around that check.
  server_->SetRoute("/checkForUpdates", {{"status", 200}, {"body_b64", "[Update]\r\nReturnCode=776\r\n"}});
  server_->SetRoute("/files/b.txt", {{"status", 200}, {"body", "new b"}});
  // Requested names are URL-encoded, with the backslash in sub\c.txt sent as an encoded slash and
  // stored under root/sub.
  server_->SetRoute("/files/sub%2Fc.txt", {{"status", 200}, {"body", "new c"}});
  // The served content does not match the listed digest, so d.txt must be neither kept nor left as
  // a .part file.
  server_->SetRoute("/files/d.txt", {{"status", 200}, {"body", "tampered d"}});
  server_->SetRoute("/files/..%2Fevil.txt", {{"status", 200}, {"body", "evil"}});

  upd_.SetUpdateMode(TUpdateMode::umManifest);
  upd_.SetManifestKey("mkey");
  upd_.SetManifestIV("0123456789abcdefXYZ");
  upd_.SetManifestFilename(manifest);
  upd_.SetManifestRootPath(root);
  int begin = -1, toDownload = -1, downloaded = 0;
  bool complete = false;
  std::vector<std::string> validated;
  upd_.OnValidateFilesBegin = [&](TFrennUpdate&, int n) { begin = n; };
  upd_.OnValidateFile = [&](TFrennUpdate&, const std::string& f, int) { validated.push_back(f); };
  upd_.OnValidateComplete = [&](TFrennUpdate&, int n) { toDownload = n; };
  upd_.OnManifestFileDownload = [&](TFrennUpdate&, const std::string&, int) { ++downloaded; };
  upd_.OnDownloadManifestFilesComplete = [&](TFrennUpdate&) { complete = true; };
  upd_.DoUpdateCheck(false);

  EXPECT_EQ(upd_.VersionStr(), "1.2.3.4");
  auto reqs = server_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs[0].path.find("&mj=1&mr=2&r=3&b=4&"), std::string::npos) << reqs[0].path;
  EXPECT_EQ(messages_, std::vector<TUpdateMessage>{TUpdateMessage::umNoUpdate});
  EXPECT_EQ(begin, 5);
  EXPECT_EQ(validated.size(), 5u);
  EXPECT_EQ(toDownload, 3);  // b changed, c and d missing; the entry outside the root is skipped
  EXPECT_EQ(downloaded, 3);
  EXPECT_TRUE(complete);
  const auto read = TempDir::ReadFile;
  EXPECT_EQ(read(root + "a.txt"), "same");
  EXPECT_EQ(read(root + "b.txt"), "new b");
  EXPECT_EQ(read(root + "sub/c.txt"), "new c");
  EXPECT_FALSE(fs::exists(root + "d.txt"));  // wrong digest: not taken
  EXPECT_FALSE(fs::exists(root + "d.txt.part"));
  EXPECT_FALSE(fs::exists(folder_ + "/evil.txt"));
}

}  // namespace
}  // namespace orvex
