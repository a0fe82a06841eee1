// The log follower and the choice of the file that "Watch Log" follows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "foundation/FrennTypes.h"
#include "host/orvexservers.h"
#include "manager/consoleclient.h"
#include "manager/tailProcessor.h"
#include "support/RunProcess.h"
#include "support/TempDir.h"

namespace orvex {
namespace {

using orvex::testing::TempDir;
using orvex::testing::WaitUntil;
namespace fs = std::filesystem;

void Append(const std::string& file, const std::string& text) {
  std::ofstream(file, std::ios::app | std::ios::binary) << text;
}

// Collects what the follower hands on (the process counts as having no console meanwhile).
class ManagerTailTest : public ::testing::Test {
 protected:
  void SetUp() override { ProcessHasConsole.store(false); }
  void TearDown() override { ProcessHasConsole.store(true); }
  void Follow(TTailProcessor& tail) {
    tail.SetOnData([this](TTailProcessor&, const std::string& data) {
      std::lock_guard lock(lock_);
      seen_ += data;
    });
    tail.Start();
  }
  std::string Seen() {
    std::lock_guard lock(lock_);
    return seen_;
  }
  bool WaitSeen(const std::string& text) {
    return WaitUntil([&] { return Seen().find(text) != std::string::npos; }, 10000);
  }

  TempDir dir_;
  std::mutex lock_;
  std::string seen_;
};

TEST_F(ManagerTailTest, OnlyAppendedTextAndTruncationGoesOnFromTheNewEnd) {
  const std::string file = dir_.WriteFile("orvexserver.log", "old line 1\nold line 2\n");
  TTailProcessor tail(file, false);
  Follow(tail);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the first look fixes the start
  Append(file, "new line\npartial");
  ASSERT_TRUE(WaitSeen("partial"));
  EXPECT_EQ(Seen(), "new line\npartial");  // handed on as read: no split, no line break added

  // Truncated and rewritten shorter: following goes on from the new end.
  std::ofstream(file, std::ios::trunc) << "x\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  Append(file, "after truncation\n");
  ASSERT_TRUE(WaitSeen("after truncation\n"));
  EXPECT_EQ(Seen(), "new line\npartialafter truncation\n");
  tail.WaitFor();
}

TEST_F(ManagerTailTest, MissingFileIsCreatedOrRefused) {
  const std::string missing = dir_ / "none.log";
  try {
    TTailProcessor tail(missing, false);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), " ERROR: File '" + missing + "' does not exist.");
  }
  EXPECT_FALSE(fs::exists(missing));
  TTailProcessor tail(missing, true);
  EXPECT_TRUE(fs::exists(missing));
  EXPECT_EQ(fs::file_size(missing), 0u);
  // A new name is checked (and created) the same way.
  tail.SetFilename(dir_ / "other.log");
  EXPECT_EQ(tail.Filename(), dir_ / "other.log");
  EXPECT_TRUE(fs::exists(dir_ / "other.log"));
  // A follower that is never started is destroyed without waiting.
}

// Where "Watch Log" looks: the configured LogPath, else log/ under the application folder, else /var/log/;
// a log folder given on the command line goes first.
TEST(ManagerWatchLogFile, ChoiceOfFolder) {
  TempDir dir;
  fs::create_directories(dir / "conf");
  fs::create_directories(dir / "app");
  fs::create_directories(dir / "custom");
  TOrvexServersOptions options;
  options.confPath = dir / "conf";
  options.appPath = dir / "app";
  options.logPath = dir / "custom";  // the host's own log goes there, whatever the configuration says
  const std::string cwd = fs::current_path();
  {
    std::ofstream(dir / "conf/orvexserver.conf") << "[OrvexServer]\nLocalPassword=x\nLogPath=" << dir.Path()
                                                 << "/custom\n";
    TOrvexServers servers(options);
    TOrvexConsoleClient client(servers);
    EXPECT_EQ(client.WatchLogFilename(), dir / "custom/orvexserver.log");

    std::ofstream(dir / "conf/orvexserver.conf") << "[OrvexServer]\nLocalPassword=x\nLogPath=" << dir.Path()
                                                 << "/missing\n";
    EXPECT_EQ(client.WatchLogFilename(), "/var/log/orvexserver.log");

    std::ofstream(dir / "conf/orvexserver.conf") << "[OrvexServer]\nLocalPassword=x\n";
    EXPECT_EQ(client.WatchLogFilename(), "/var/log/orvexserver.log");  // no app/log folder
    fs::create_directories(dir / "app/log");
    EXPECT_EQ(client.WatchLogFilename(), dir / "app/log/orvexserver.log");

    client.SetCommandLineLogPath(dir / "custom/");
    EXPECT_EQ(client.WatchLogFilename(), dir / "custom/orvexserver.log");
  }
  fs::current_path(cwd);  // the host moved the working folder to its application folder
}

}  // namespace
}  // namespace orvex
