#pragma once
// A temporary folder per test: made under $TMPDIR (or /tmp) with the test's name in it, removed when
// the test passed and kept (its path printed) when it failed, so the files can be looked at. The path
// holds no blank, because the program's command line splits words at blanks: a $TMPDIR with one is
// replaced by /tmp.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace orvex::testing {

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string name = "orvex";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
      name += std::string("_") + info->test_suite_name() + "_" + info->name();
    }
    for (char& ch : name) {
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') ch = '_';
    }
    std::string root = base && *base ? base : "/tmp";
    if (root.find(' ') != std::string::npos) root = "/tmp";
    std::string pattern = root + "/" + name + "_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
    FPath = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (::testing::Test::HasFailure()) {
      std::cerr << "[ kept     ] " << FPath << "\n";
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }

  // The folder, without a trailing "/".
  const std::string& Path() const { return FPath; }
  // A path inside the folder.
  std::string operator/(const std::string& relative) const { return FPath + "/" + relative; }

  // Writes a file inside the folder (parents created); returns its path.
  std::string WriteFile(const std::string& relative, const std::string& content) const {
    const std::string path = *this / relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  // The whole content of a file (empty when it cannot be read).
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string FPath;
};

}  // namespace orvex::testing
