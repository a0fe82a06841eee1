/*
 * Checks the path, text, URL-encoding, UTF-8, GUID and file helpers against fixed input and
 * expected-output tables. File tests use the UtilsFileTest fixture: each test gets its own
 * TempDir, and Write returns the full path of the file it created there. Results on disk are then
 * checked with std::filesystem, stat and TempDir::ReadFile.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "foundation/FrennUtils.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using orvex::testing::TempDir;
using namespace orvex;

namespace {

class UtilsFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) { return FTemp.WriteFile(name, text); }
  TempDir FTemp;
  // Members are initialised in declaration order, so FTemp must stay above FDir; swapped, Path()
  // would be called on a TempDir that is not yet constructed.
  const std::string FDir = FTemp.Path();
};

// Backslashes become slashes and surrounding blanks are cut. When add is true a trailing slash is
// added only if missing. Blank input stays empty even with add true.
TEST(Utils, NormalizePath) {
  struct Case {
    const char* in;
    bool add;
    const char* out;
  } cases[] = {
      {"  C:\\Program Files\\x \t", true, "C:/Program Files/x/"},
      {"", true, ""},
      {"   ", true, ""},
      {"/var/log\\", true, "/var/log/"},
      {"/var/log/", true, "/var/log/"},
      {"a\\b\\", false, "a/b/"},
      {"a\\b", false, "a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizePath(c.in, c.add), c.out) << "[" << c.in << "]";
  }
}

TEST(Utils, AppPath) {
  // Resolving /proc/self/exe ties this test to Linux.
  const std::string exeFolder = fs::canonical("/proc/self/exe").parent_path().string() + "/";
  EXPECT_EQ(GetAppPath(), exeFolder);
  struct Case {
    const char* arg0;
    std::string out;
  } cases[] = {
      {"/opt/orvex/orvexserver", "/opt/orvex/"},
      {"orvexserver", exeFolder},    // found through the search path
      {"./orvexserver", exeFolder},  // relative to the current folder
      {"bin/orvexserver", exeFolder},
      {"", exeFolder},
  };
  // Only the absolute arg0 is taken as given; every other form is expected to resolve to the
  // running test binary's folder.
  for (const Case& c : cases) EXPECT_EQ(detail::AppPathFromArg0(c.arg0), c.out) << c.arg0;
}

TEST(Utils, URLEncode) {
  // With false, a space becomes '+' and ! and $ stay; with true, a space is %20 and both are
  // escaped. Either way # and + are escaped in uppercase hex.
  EXPECT_EQ(URLEncode("a b!$#+", false), "a+b!$%23%2B");
  EXPECT_EQ(URLEncode("a b!$#+", true), "a%20b%21%24%23%2B");
  EXPECT_EQ(URLEncode("\xC3\xA9", false), "%C3%A9");
  EXPECT_EQ(URLEncode("\xC3\xA9", true), "%C3%A9");
  EXPECT_EQ(URLEncode("Az09'()*-.@_/?&=%", false), "Az09'()*-.@_%2F%3F%26%3D%25");
  // The three-argument constructor keeps the embedded NUL, so this shows the encoder uses the full
  // length rather than stopping at the first zero byte.
  EXPECT_EQ(URLEncode(std::string("a\0b", 3), false), "a%00b");
}

TEST(Utils, FormatKeepsTheWholeText) {
  EXPECT_EQ(Format("Server #%d: [%s]", 7, "name"), "Server #7: [name]");
  EXPECT_EQ(Format("%s", ""), "");
  // Around the size of the first-pass buffer: nothing is cut off.
  for (std::size_t size : {1023u, 1024u, 1025u, 5000u}) {
    const std::string text(size, 'x');
    // With the brackets, 1023 'x' make 1025 characters, just past the 1024 size.
    EXPECT_EQ(Format("[%s]", text.c_str()), "[" + text + "]") << size;
  }
}

TEST(Utils, OneLineAndCaseHelpers) {
  // Bytes below 32 and 0x7F are removed; the space and bytes from 0x80 up stay.
  EXPECT_EQ(StripControlChars("a\r\nb\tc\x7F\x01"
                              "d \xC3\xBC"),
            "abcd \xC3\xBC");
  EXPECT_TRUE(SameText("Content-Type", "content-TYPE"));
  EXPECT_FALSE(SameText("a", "ab"));
  EXPECT_FALSE(SameText("\xC3\x9C", "\xC3\xBC"));  // only ASCII letters fold
  EXPECT_EQ(AsciiLower("AbZ-\xC3\x9C"), "abz-\xC3\x9C");
  EXPECT_EQ(FolderPart("/var/log/orvex.log"), "/var/log/");
  EXPECT_EQ(FolderPart("orvex.log"), "");
}

TEST(Utils, IsPlainFileName) {
  for (const char* good : {"a.png", "..x", "name with blank", "\xC3\xBC.bin"})
    EXPECT_TRUE(IsPlainFileName(good)) << good;
  // Empty, "." and "..", either separator, and control bytes are refused; a longer name that
  // merely starts with dots passes.
  for (const char* bad : {"", ".", "..", "a/b", "/etc/passwd", "..\\x", "a\nb", "a\x7F"})
    EXPECT_FALSE(IsPlainFileName(bad)) << bad;
}

TEST(Utils, TrimTextCutsBlanksAndControlsAtBothEnds) {
  // Any byte up to 32 is cut at either end; the inner blank stays.
  EXPECT_EQ(TrimText(" \t\r\n\x01\x61 b\x1F "), "a b");
  EXPECT_EQ(TrimText(" \x7F "), "\x7F");  // DEL is above code 32
  EXPECT_EQ(TrimText(" \t "), "");
  EXPECT_EQ(TrimText(""), "");
}

// Each call moves i past one valid sequence, or past exactly one byte, returning 0xFFFD on error.
// A bad three-byte sequence therefore takes three steps.
TEST(Utils, NextCodePointReadsOneCharacterOrOneBadByte) {
  struct Case {
    const char* text;
    std::vector<std::uint32_t> points;  // one per step
    std::vector<std::size_t> ends;      // i after each step
  } cases[] = {
      {"a", {0x61}, {1}},
      {"\xC3\xA9", {0xE9}, {2}},
      {"\xE2\x82\xAC", {0x20AC}, {3}},
      {"\xF0\x9F\x98\x80", {0x1F600}, {4}},
      {"\xEF\xBF\xBD", {0xFFFD}, {3}},
      {"\x80\x61", {0xFFFD, 0x61}, {1, 2}},                                  // stray continuation byte
      {"\xC0\x80", {0xFFFD, 0xFFFD}, {1, 2}},                                // overlong lead byte
      {"\xE0\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD}, {1, 2, 3}},                 // overlong three-byte form
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}, {1, 2, 3}},                 // surrogate
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, {1, 2, 3, 4}},  // above U+10FFFF
      {"\xE2\x82", {0xFFFD, 0xFFFD}, {1, 2}},                                // cut short
      {"\xC3\x61", {0xFFFD, 0x61}, {1, 2}},                                  // lead byte without continuation
  };
  for (const Case& c : cases) {
    const std::string text = c.text;
    std::size_t i = 0;
    for (std::size_t step = 0; step < c.points.size(); ++step) {
      // Stops a case whose table has more steps than bytes from reading past the end.
      ASSERT_LT(i, text.size()) << "[" << c.text << "] step " << step;
      EXPECT_EQ(NextCodePoint(text.data(), text.size(), i), c.points[step])
          << "[" << c.text << "] step " << step;
      EXPECT_EQ(i, c.ends[step]) << "[" << c.text << "] step " << step;
    }
    // The steps of each case must consume the whole text.
    EXPECT_EQ(i, text.size()) << "[" << c.text << "]";
  }
}

TEST(Utils, IfThen) {
  EXPECT_EQ(IfThen(true, "On", "Off"), "On");
  EXPECT_EQ(IfThen(false, "On", "Off"), "Off");
}

TEST(Utils, GUIDText) {
  std::array<uint8_t, 16> bytes{};
  // Bytes run A0..AF, so the first group read as bytes 3,2,1,0 gives A3A2A1A0.
  for (size_t i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  // Worked out by hand from the group order 3-0, 5-4, 7-6, 8-9, 10-15.
  EXPECT_EQ(detail::GUIDToString(bytes, true), "{A3A2A1A0-A5A4-A7A6-A8A9-AAABACADAEAF}");
  EXPECT_EQ(detail::GUIDToString(bytes, false), "A3A2A1A0A5A4A7A6A8A9AAABACADAEAF");

  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string plain = NewGUIDString(false);
    EXPECT_TRUE(std::regex_match(plain, std::regex("[0-9A-F]{32}"))) << plain;
    // insert returns false for a value already seen, which flags a repeat among the 100.
    EXPECT_TRUE(seen.insert(plain).second) << "repeated " << plain;
  }
  EXPECT_TRUE(std::regex_match(
      NewGUIDString(true), std::regex("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}")));
}

TEST_F(UtilsFileTest, CopyFileCopiesContentAndTime) {
  std::string data(5000, '\0');
  // Multiplying by 7 spreads values over every byte, zero included, so a copy that stops at NUL or
  // rewrites line ends would differ.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string src = Write("src", data);
  // Access and modification times are both set to 1000000000 s, which the copy's mtime must match.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  // The target is longer than the source, so leftover bytes would show if it were not truncated.
  std::string dst = Write("dst", std::string(9000, 'x'));  // an existing target is truncated

  ASSERT_TRUE(CopyFile(src, dst));
  EXPECT_EQ(TempDir::ReadFile(dst), data);
  struct stat st {};
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);

  EXPECT_TRUE(CopyFile(Write("empty", ""), FDir + "/empty2"));
  EXPECT_TRUE(fs::exists(FDir + "/empty2"));
}

TEST_F(UtilsFileTest, CopyFileFailures) {
  std::string src = Write("src", "keep me");
  EXPECT_FALSE(CopyFile(src, src));
  // A different path string for the same file must still be refused.
  EXPECT_FALSE(CopyFile(src, FDir + "/./src"));  // the same file under another name
  EXPECT_EQ(TempDir::ReadFile(src), "keep me");
  EXPECT_FALSE(CopyFile(FDir + "/missing", FDir + "/t"));
  // A missing source must not leave an empty target behind.
  EXPECT_FALSE(fs::exists(FDir + "/t"));
  EXPECT_FALSE(CopyFile(src, FDir + "/no/folder/t"));
}

TEST_F(UtilsFileTest, DeleteDirectory) {
  fs::create_directories(FDir + "/d/sub/deeper");
  Write("d/a", "1");
  Write("d/sub/b", "2");
  Write("d/sub/deeper/c", "3");
  Write("outside", "4");
  fs::create_directory(FDir + "/keepdir");
  Write("keepdir/k", "5");
  fs::create_symlink(FDir + "/keepdir", FDir + "/d/link");  // deleted, not followed

  // With false the folder is emptied but kept; with true, below, it is removed too.
  DeleteDirectory(FDir + "/d", false);
  EXPECT_TRUE(fs::exists(FDir + "/d"));
  EXPECT_TRUE(fs::is_empty(FDir + "/d"));
  // The file behind the deleted link survives, so the link was not followed.
  EXPECT_TRUE(fs::exists(FDir + "/keepdir/k"));

  // Backslashes and a trailing separator are accepted.
  DeleteDirectory(FDir + "\\d\\", true);
  EXPECT_FALSE(fs::exists(FDir + "/d"));
  EXPECT_TRUE(fs::exists(FDir + "/outside"));
  DeleteDirectory(FDir + "/missing", true);  // nothing to report
}

TEST_F(UtilsFileTest, ReadTextFile) {
  // CRLF becomes LF and a final newline is added: "a\r\nb" gives "a\nb\n".
  EXPECT_EQ(ReadTextFile(Write("a", "a\r\nb")), "a\nb\n");
  // A leading byte-order mark is dropped, and a lone CR counts as a line end.
  EXPECT_EQ(ReadTextFile(Write("b", "\xEF\xBB\xBFx\ry\n\nz\n")), "x\ny\n\nz\n");
  EXPECT_EQ(ReadTextFile(Write("c", "")), "");
  EXPECT_THROW(ReadTextFile(FDir + "/missing"), std::runtime_error);

  std::vector<std::string> lines{"old"};
  // Earlier contents ("old") are replaced, and the final CRLF adds no empty entry.
  LoadStringsFromFile(Write("d", "1\r\n\xC3\xA9\r\n"), lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"1", "\xC3\xA9"}));
}

}  // namespace
