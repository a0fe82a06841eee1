/*
 * Checks the MD5 and Base64 helpers against fixed expected outputs, for strings, byte vectors and
 * files. The DigestFiles fixture gives each file test its own temporary folder, named by process
 * id and test name, and removes it with everything inside afterwards. The encoder's line breaking
 * is checked both through a computed length and through golden texts: CR LF follows each 19th
 * complete group of four characters, that is every 76 characters, and never follows a padded final
 * group. The decoder is shown to skip characters outside the alphabet and to decode a short final
 * group.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/base64.h"
#include "foundation/rsamd5.h"

namespace orvex {
namespace {

// RFC 1321 appendix A.5 test suite; the last line is "é" as UTF-8 (C3 A9), digested independently.
TEST(Md5, StandardSuiteAndUtf8Bytes) {
  // Expected digests are 32 lowercase hex characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"\xC3\xA9", "66ddcd97cfdeabb2f6fb8a999b4bc76f"},
  };
  for (const auto& [text, digest] : cases) EXPECT_EQ(MD5String(text), digest) << text;
}

class DigestFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Adding the pid and test name keeps concurrent runs and separate tests from sharing a folder.
    FDir = std::filesystem::temp_directory_path() /
           ("orvex_digest_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(FDir);
  }
  // remove_all deletes the folder recursively, and TearDown runs even when the test failed.
  void TearDown() override { std::filesystem::remove_all(FDir); }
  std::string Path(const char* name) const { return (FDir / name).string(); }
  std::filesystem::path FDir;
};

TEST_F(DigestFiles, Md5FileAndMissingFile) {
  // The temporary ofstream is destroyed at the end of the statement, so the file is flushed and
  // closed before MD5File reads it.
  std::ofstream(Path("a.txt"), std::ios::binary) << "message digest";
  EXPECT_EQ(MD5File(Path("a.txt")), "f96b697d7cb7938d525a2f31aaf161d0");
  // A missing input file, or a missing output folder below, is reported as std::system_error.
  EXPECT_THROW(MD5File(Path("missing.txt")), std::system_error);
  EXPECT_THROW(Base64EncodeFile(Path("missing.txt")), std::system_error);
  EXPECT_THROW(Base64DecodeToFile("QQ==", Path("no/such/folder/x")), std::system_error);
}

TEST_F(DigestFiles, Base64FilesMatchTextForm) {
  std::string bytes;
  // Because 7 is odd, 7i+3 modulo 256 covers all 256 byte values once within the first 256 values
  // of i.
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7 + 3));
  std::ofstream(Path("in.bin"), std::ios::binary) << bytes;
  const std::string encoded = Base64EncodeFile(Path("in.bin"));
  // The file encoder must produce exactly the in-memory encoding of the same bytes.
  EXPECT_EQ(encoded, Base64EncodeBytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  // Worked: 1000 bytes need 334 groups (333 full plus 1 padded), 1336 characters; 334 groups hold
  // 17 whole runs of 19, giving 17 CR LF pairs, 34 more characters.
  EXPECT_EQ(encoded.size(), 1336u + 2u * 17u);  // 334 groups, a break after each 19th
  // Writing longer content first shows the decoder replaces the whole file instead of overwriting
  // only its start.
  std::ofstream(Path("out.bin"), std::ios::binary) << "old content that is longer than the new one";
  Base64DecodeToFile(encoded, Path("out.bin"));
  std::ifstream in(Path("out.bin"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
}

// Golden texts: the plain Base64 was produced by an independent encoder, the CR LF pairs were placed by
// hand (after the 19th complete group of four). Never regenerate these from our own encoder.
TEST(Base64, LineBreaksGolden) {
  const std::string text57 = "The quick brown fox jumps over the lazy dog, twice over!!";
  // 57 bytes are exactly 19 groups of three, one full 76-character line, so a break follows it.
  ASSERT_EQ(text57.size(), 57u);
  const std::string line57 = "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZywgdHdpY2Ugb3ZlciEh";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"The quick brown fox jumps over the lazy dog.",
       "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZy4="},  // 44 bytes, 60 characters
      {text57, line57 + "\r\n"},
      {text57 + "?", line57 + "\r\nPw=="},
      // 56 bytes: 76 characters whose last group is padded, so no break follows.
      {text57.substr(0, 56), "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZywgdHdpY2Ugb3ZlciE="},
      {text57 + text57, line57 + "\r\n" + line57 + "\r\n"},
      {"\xC3\xA9", "w6k="},  // the UTF-8 bytes of "é"
  };
  for (const auto& [plain, encoded] : cases) {
    // Every case is checked in both directions.
    EXPECT_EQ(Base64Encode(plain), encoded) << plain.size() << " bytes";
    EXPECT_EQ(Base64Decode(encoded), plain) << plain.size() << " bytes";
  }
}

TEST(Base64, DecoderSkipsNonAlphabetAndTakesPartialGroups) {
  // 19 bytes give six full groups plus one padded group, "eA==".
  const std::string clean = "VGhlIHF1aWNrIGJyb3duIGZveA==";
  const std::string plain = "The quick brown fox";
  // Variants carry a CR LF inside, spaces and a tab between groups with split padding, extra "=",
  // and a trailing line break; all must decode to the same text.
  const std::vector<std::string> variants = {
      clean, "VGhlIHF1aWNr\r\nIGJyb3duIGZveA",
      " VGhl IHF1\taWNr IGJy b3du IGZv eA= =", "VGhlIHF1aWNrIGJyb3duIGZveA===\r\n"};
  for (const std::string& variant : variants) {
    EXPECT_EQ(Base64Decode(variant), plain) << variant;
  }
  EXPECT_EQ(Base64DecodeBytes("QUJD"), (std::vector<std::uint8_t>{'A', 'B', 'C'}));
  // Three characters carry 18 bits, enough for two bytes; two characters carry 12 bits, enough for
  // one.
  EXPECT_EQ(Base64DecodeBytes("QUI"), (std::vector<std::uint8_t>{'A', 'B'}));
  EXPECT_EQ(Base64DecodeBytes("QQ"), (std::vector<std::uint8_t>{'A'}));
  EXPECT_EQ(Base64DecodeBytes("QUJDR"),
            (std::vector<std::uint8_t>{'A', 'B', 'C'}));  // one lone character: nothing
  // Text with no alphabet characters decodes to nothing.
  EXPECT_EQ(Base64Decode("!!!"), "");
  // Bytes that are not UTF-8 read as replacement characters.
  EXPECT_EQ(Base64Decode("/w=="), "\xEF\xBF\xBD");
}

TEST(Base64, RoundTripsEveryLength) {
  std::string text;
  // Lengths 0 to 199 cover every remainder modulo 3 and the full-line boundaries at 57, 114 and
  // 171 bytes.
  for (int n = 0; n < 200; ++n) {
    ASSERT_EQ(Base64Decode(Base64Encode(text)), text) << n;
    text.push_back(static_cast<char>('a' + n % 26));
  }
}

}  // namespace
}  // namespace orvex
