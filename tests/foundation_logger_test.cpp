#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <vector>

#include "foundation/FrennLogger.h"
#include "foundation/FrennTypes.h"
#include "support/RunProcess.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using orvex::TFrennLogger;
using orvex::testing::TempDir;
using L = orvex::TFrennLoggerLogLevel;

namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { orvex::ProcessHasConsole = true; }
  static std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  TempDir FTemp;
  const std::string FDir = FTemp.Path();
};

// Waits on the logger thread until the test lets it go; records every line it sees.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> seen;
  bool open = true;
  void OnLog(const std::string& line) {
    std::unique_lock<std::mutex> lock(m);
    seen.push_back(line);
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  void WaitSeen(size_t n) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return seen.size() >= n; });
  }
  void Set(bool isOpen) {
    std::lock_guard<std::mutex> lock(m);
    open = isOpen;
    cv.notify_all();
  }
};

TEST_F(LoggerTest, LevelFilterTimeStampAndConsoleEcho) {
  const std::string file = FDir + "/orvexserver.log";
  testing::internal::CaptureStdout();
  {
    TFrennLogger logger(3, file, L::llMinimal, true);
    EXPECT_NE(logger.Log("none", L::llNone), "");
    std::string line = logger.Log("Server 1: Listener: Waiting for connections...", L::llMinimal);
    EXPECT_TRUE(std::regex_match(
        line,
        std::regex(
            R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]: Server 1: Listener: Waiting for connections\.\.\.)")))
        << line;
    EXPECT_EQ(logger.Log("error", L::llError), "");
    logger.SetLogLevel(L::llDebug);
    EXPECT_EQ(logger.GetLogLevel(), L::llDebug);
    EXPECT_NE(logger.Log("debug", L::llDebug), "");
  }
  std::string echoed = testing::internal::GetCapturedStdout();
  std::vector<std::string> lines = Lines(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(25), ": none");
  EXPECT_EQ(lines[2].substr(25), ": debug");
  EXPECT_EQ(echoed, lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
}

TEST_F(LoggerTest, NoEchoWithoutConsoleOrConsoleBit) {
  testing::internal::CaptureStdout();
  {
    TFrennLogger fileOnly(1, FDir + "/a.log", L::llDebug, false);
    fileOnly.Log("file only", L::llMinimal);
    orvex::ProcessHasConsole = false;
    TFrennLogger both(3, FDir + "/b.log", L::llDebug, false);
    both.Log("daemon line", L::llMinimal);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(TempDir::ReadFile(FDir + "/b.log"), "daemon line\n");

  testing::internal::CaptureStdout();
  {
    orvex::ProcessHasConsole = true;
    TFrennLogger consoleOnly(2, FDir + "/c.log", L::llDebug, false);
    consoleOnly.Log("console only", L::llMinimal);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "console only\n");
  EXPECT_FALSE(fs::exists(FDir + "/c.log"));
}

TEST_F(LoggerTest, CreatesFolderAppendsUtf8AndWritesEverythingBeforeDestroy) {
  const std::string file = FDir + "/new/deeper/orvexserver.log";
  {
    TFrennLogger logger(1, file, L::llDebug, false);
    logger.Log("Spieler \xC3\xA9\xE2\x82\xAC", L::llMinimal);  // first line of a new file
  }
  {
    TFrennLogger logger(1, file, L::llDebug, false);
    for (int i = 0; i < 2000; ++i) logger.Log("line " + std::to_string(i), L::llDebug);
  }  // destroyed right after queueing
  std::vector<std::string> lines = Lines(file);
  ASSERT_EQ(lines.size(), 2001u);
  EXPECT_EQ(lines[0], "Spieler \xC3\xA9\xE2\x82\xAC");  // no byte-order mark, appended to afterwards
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(lines[static_cast<size_t>(i) + 1], "line " + std::to_string(i));
}

TEST_F(LoggerTest, FilePathChangeMovesLaterLines) {
  TFrennLogger logger(1, FDir + "/one/orvexserver.log", L::llDebug, false);
  Gate gate;
  logger.SetOnLog([&gate](TFrennLogger&, const std::string& line) { gate.OnLog(line); });
  EXPECT_EQ(logger.GetFilePath(), FDir + "/one/");
  logger.Log("first", L::llMinimal);
  gate.WaitSeen(1);
  logger.SetFilePath(" " + FDir + "\\two ");
  EXPECT_EQ(logger.GetFilePath(), FDir + "/two/");
  EXPECT_EQ(logger.GetFileName(), FDir + "/two/orvexserver.log");
  logger.Log("second", L::llMinimal);
  logger.Stop();
  logger.Stop();  // safe twice
  EXPECT_EQ(logger.Log("after stop", L::llMinimal), "");
  EXPECT_EQ(TempDir::ReadFile(FDir + "/one/orvexserver.log"), "first\n");
  EXPECT_EQ(TempDir::ReadFile(FDir + "/two/orvexserver.log"), "second\n");
}

TEST_F(LoggerTest, UnwritableFileDropsLinesAndReportsThemLater) {
  std::ofstream(FDir + "/plainfile") << "x";
  TFrennLogger logger(1, FDir + "/plainfile/sub/orvexserver.log", L::llDebug, false);
  Gate gate;
  logger.SetOnLog([&gate](TFrennLogger&, const std::string& line) { gate.OnLog(line); });
  logger.Log("a", L::llMinimal);
  gate.WaitSeen(1);
  logger.Log("b", L::llMinimal);
  gate.WaitSeen(2);  // the batch of "a" has been tried; "b" goes to the bad place too
  logger.SetFilePath(FDir + "/good");
  logger.Log("c", L::llMinimal);
  logger.Stop();
  EXPECT_EQ(TempDir::ReadFile(FDir + "/good/orvexserver.log"),
            "c\nWARNING: Logger: 2 lines could not be written to the log file.\n");
}

TEST_F(LoggerTest, QueueIsBoundedWhileTheWriterIsStuck) {
  const std::string file = FDir + "/orvexserver.log";
  TFrennLogger logger(1, file, L::llDebug, false);
  Gate gate;
  gate.open = false;
  logger.SetOnLog([&gate](TFrennLogger&, const std::string& line) { gate.OnLog(line); });
  logger.Log("stuck", L::llMinimal);
  gate.WaitSeen(1);
  const size_t extra = 5;
  for (size_t i = 0; i < TFrennLogger::kMaxQueuedLines; ++i) ASSERT_EQ(logger.Log("q", L::llMinimal), "q");
  for (size_t i = 0; i < extra; ++i) EXPECT_EQ(logger.Log("q", L::llMinimal), "");  // dropped: not queued
  gate.Set(true);
  logger.Stop();
  std::vector<std::string> lines = Lines(file);
  ASSERT_EQ(lines.size(), TFrennLogger::kMaxQueuedLines + 2);
  EXPECT_EQ(lines.front(), "stuck");
  EXPECT_EQ(lines.back(), "WARNING: Logger: 5 lines could not be written to the log file.");
}

// A batch that the file takes only in part: the lines that reached the file are not counted as lost.
// The file size limit cuts the write after the second whole line of the batch.
TEST_F(LoggerTest, BatchCutShortCountsOnlyTheLinesThatDidNotReachTheFile) {
  const std::string file = FDir + "/orvexserver.log";
  TFrennLogger logger(1, file, L::llDebug, false);
  Gate gate;
  gate.open = false;
  logger.SetOnLog([&gate](TFrennLogger&, const std::string& line) { gate.OnLog(line); });
  logger.Log("first", L::llMinimal);  // 6 bytes; holds the logger thread until the others are queued
  gate.WaitSeen(1);
  for (int i = 1; i <= 9; ++i) logger.Log("line-0" + std::to_string(i) + "-x", L::llMinimal);  // 10 bytes each

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 35;  // "first\n", two whole lines and 9 bytes of the third
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  gate.Set(true);
  gate.WaitSeen(10);
  // The batch of nine is written right after its OnLog calls; the next line waits for that to end.
  const bool full = orvex::testing::WaitUntil([&] { return fs::file_size(file) >= 35; }, 10000);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(full);
  logger.Log("after", L::llMinimal);
  logger.Stop();
  const std::vector<std::string> lines = Lines(file);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "first");
  EXPECT_EQ(lines[1], "line-01-x");
  EXPECT_EQ(lines[2], "line-02-x");
  EXPECT_EQ(lines.back(), "WARNING: Logger: 7 lines could not be written to the log file.");
}

// The console drops noted in a log file, and the number of other lines in it.
std::pair<int, int> ConsoleDropsNoted(const std::string& file) {
  const std::regex note(R"(WARNING: Logger: (\d+) lines could not be written to the console\.)");
  std::ifstream in(file);
  int dropped = 0, others = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, note))
      dropped += std::stoi(m[1]);
    else
      ++others;
  }
  return {dropped, others};
}

TEST_F(LoggerTest, ConsoleThatNobodyReadsNeverBlocksAndItsDropsAreCounted) {
  const std::string file = FDir + "/console.log";
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::fflush(stdout);
  const int savedStdout = ::dup(STDOUT_FILENO);
  ASSERT_GE(savedStdout, 0);
  ::dup2(pipeFds[1], STDOUT_FILENO);
  std::string echoed;
  {
    TFrennLogger logger(3, file, L::llMinimal, false);
    const std::string line(1000, 'x');
    for (int i = 0; i < 1000; ++i) logger.Log(line, L::llMinimal);  // far more than a pipe holds
    // The reader comes back: the next line that fits is preceded by the count of those that did not.
    ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    char buf[65536];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) {
    }
    logger.Log("back", L::llMinimal);
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;)
      echoed.append(buf, static_cast<size_t>(n));
  }
  ::dup2(savedStdout, STDOUT_FILENO);
  ::close(savedStdout);
  const std::regex note(R"(WARNING: Logger: (\d+) lines could not be written to the console\.)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(echoed, m, note)) << echoed.substr(0, 200);
  EXPECT_GT(std::stoi(m[1]), 900);
  EXPECT_NE(echoed.find("\nback\n"), std::string::npos);
  // Every line reached the file, with the count of the lines the console lost.
  EXPECT_EQ(ConsoleDropsNoted(file).second, 1001) << "every line reached the file";
  EXPECT_GT(ConsoleDropsNoted(file).first, 900);

  // A console whose reader went away neither blocks nor ends the process (SIGPIPE ignored as the
  // program does at start).
  ::close(pipeFds[0]);
  const auto oldHandler = ::signal(SIGPIPE, SIG_IGN);
  std::fflush(stdout);
  const int saved2 = ::dup(STDOUT_FILENO);
  ::dup2(pipeFds[1], STDOUT_FILENO);
  const std::string file2 = FDir + "/gone.log";
  {
    TFrennLogger logger(3, file2, L::llMinimal, false);
    for (int i = 0; i < 100; ++i) logger.Log("gone", L::llMinimal);
  }
  ::dup2(saved2, STDOUT_FILENO);
  ::close(saved2);
  ::close(pipeFds[1]);
  ::signal(SIGPIPE, oldHandler);
  EXPECT_EQ(ConsoleDropsNoted(file2).first, 100);
  EXPECT_EQ(ConsoleDropsNoted(file2).second, 100);
}

TEST(Logger, LogLevelToString) {
  EXPECT_EQ(TFrennLogger::LogLevelToString(L::llNone), "None");
  EXPECT_EQ(TFrennLogger::LogLevelToString(L::llMinimal), "Minimal");
  EXPECT_EQ(TFrennLogger::LogLevelToString(L::llError), "Error");
  EXPECT_EQ(TFrennLogger::LogLevelToString(L::llDebug), "Debug");
  EXPECT_EQ(TFrennLogger::LogLevelToString(static_cast<L>(4)), "");
  EXPECT_EQ(TFrennLogger::LogLevelToString(static_cast<L>(-1)), "");
}

}  // namespace
