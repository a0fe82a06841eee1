/*
 * Log runs on any calling thread. It filters by level, echoes the line to the console under
 * FCriticalSection and pushes it onto a bounded queue, then signals FEvent. The thread started by
 * the constructor runs Execute, which wakes on that signal or once a second and calls Flush. Flush
 * swaps the queue and the drop counters out under the lock, then writes them outside it through
 * WriteLines. Stop sets FTerminated and wakes the thread, so Execute runs one last Flush. Lines
 * lost on the queue, console or file are counted across batches and reported later as WARNING
 * lines.
 */
#include "foundation/FrennLogger.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "foundation/FrennTypes.h"
#include "foundation/FrennUtils.h"

namespace orvex {

TFrennLogger::TFrennLogger(int logTypes, std::string fileName, TFrennLoggerLogLevel logLevel, bool timeStamp)
    : FLogTypes(logTypes), FTimeStamp(timeStamp), FLogLevel(logLevel), FFileName(std::move(fileName)) {
  // The console target is chosen once, here. Later echoes only read FConsoleFd and
  // FConsoleIsSocket.
  if ((FLogTypes & kLogToConsole) != 0) {
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) == 0) {
      FConsoleIsSocket = S_ISSOCK(st.st_mode);
      // A pipe or terminal gets a description of its own, so that making it non-blocking does not change
      // standard output for the shell or the process that shares it. A file is written as it is.
      if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))
        FConsoleFd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    }
  }
  // Started at the end of the constructor body, because Execute reads the fields set above.
  FThread = std::thread([this] { Execute(); });
}

TFrennLogger::~TFrennLogger() {
  // Stop comes first: once FTerminated is set, Log returns before echoing, so no call can use
  // FConsoleFd after it is closed.
  Stop();
  if (FConsoleFd >= 0) close(FConsoleFd);
}

bool TFrennLogger::EchoLine(const std::string& line) {
  std::string text = line;
  text += '\n';
  // Standard output is used directly when no descriptor of its own was opened (a regular file, or
  // open failed). A partial write returns false and the rest of the line is not retried.
  const int fd = FConsoleFd >= 0 ? FConsoleFd : STDOUT_FILENO;
  ssize_t n;
  do {
    n = FConsoleIsSocket ? send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                         : write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(text.size());
}

void TFrennLogger::Stop() {
  {
    std::lock_guard<std::mutex> lock(FCriticalSection);
    // Set under the lock, so Execute's wait predicate cannot miss the wake-up. A second Stop finds
    // the thread not joinable and only sets the flags again.
    FTerminated.store(true);
    FEventSet = true;
  }
  FEvent.notify_one();
  if (FThread.joinable()) FThread.join();
}

std::string TFrennLogger::LogLevelToString(TFrennLoggerLogLevel level) {
  switch (level) {
    case TFrennLoggerLogLevel::llNone:
      return "None";
    case TFrennLoggerLogLevel::llMinimal:
      return "Minimal";
    case TFrennLoggerLogLevel::llError:
      return "Error";
    case TFrennLoggerLogLevel::llDebug:
      return "Debug";
  }
  return "";
}

std::string TFrennLogger::TimeStampNow() const {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t secs = system_clock::to_time_t(now);
  // Milliseconds since the epoch modulo 1000: for example, 1700000000456 ms gives 456, printed as
  // ".456".
  int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof(buf), "[%04d-%02d-%02d %02d:%02d:%02d.%03d]", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

std::string TFrennLogger::Log(const std::string& msg, TFrennLoggerLogLevel level) {
  // Levels compare numerically. With FLogLevel llError (2), an llDebug (3) message is skipped and
  // an llMinimal (1) message passes. The unlocked FTerminated test only saves the formatting work.
  if (static_cast<int>(level) > static_cast<int>(FLogLevel.load()) || FTerminated.load())
    return std::string();
  std::string line = FTimeStamp ? TimeStampNow() + ": " + msg : msg;
  {
    std::lock_guard<std::mutex> lock(FCriticalSection);
    if (FTerminated.load()) return std::string();  // the final flush may already have run
    if ((FLogTypes & kLogToConsole) != 0 && ProcessHasConsole.load()) {
      std::fflush(stdout);  // what others wrote through stdio goes first
      // The pending drop count is echoed before any new line and is cleared only when that warning
      // goes out whole.
      if (FConsoleDropped > 0 && EchoLine("WARNING: Logger: " + std::to_string(FConsoleDropped) +
                                          " lines could not be written to the console."))
        FConsoleDropped = 0;
      // While earlier drops remain unreported, the new line is counted as dropped without being
      // tried, so it cannot appear ahead of the warning. Example: 3 pending, the warning fails, so
      // FConsoleDropped becomes 4.
      if (FConsoleDropped > 0 || !EchoLine(line)) {
        ++FConsoleDropped;
        ++FConsoleDroppedTotal;
      }
    }
    if (FQueue.size() >= kMaxQueuedLines) {
      ++FDropped;
      line.clear();  // nothing was queued
    } else {
      FQueue.push_back(line);
    }
    // Signalled even when the line was dropped, so the thread writes the drop note.
    FEventSet = true;
  }
  FEvent.notify_one();
  return line;
}

std::string TFrennLogger::GetFilePath() const {
  std::lock_guard<std::mutex> lock(FCriticalSection);
  return FolderPart(FFileName);
}

std::string TFrennLogger::GetFileName() const {
  std::lock_guard<std::mutex> lock(FCriticalSection);
  return FFileName;
}

void TFrennLogger::SetFilePath(const std::string& folder) {
  std::lock_guard<std::mutex> lock(FCriticalSection);
  size_t slash = FFileName.rfind('/');
  // Only the text after the last '/' is kept. For "logs/app.log" and folder X, the result is
  // NormalizePath(X, true) + "app.log".
  std::string name = slash == std::string::npos ? FFileName : FFileName.substr(slash + 1);
  FFileName = NormalizePath(folder, true) + name;
}

void TFrennLogger::SetOnLog(TFrennLoggerEvent onLog) {
  std::lock_guard<std::mutex> lock(FCriticalSection);
  FOnLog = std::move(onLog);
}

void TFrennLogger::Execute() {
  while (!FTerminated.load()) {
    bool set;
    {
      std::unique_lock<std::mutex> lock(FCriticalSection);
      // The predicate is true only when a call signalled. A timeout with no signal leaves set
      // false and skips Flush.
      FEvent.wait_for(lock, std::chrono::milliseconds(1000), [this] { return FEventSet; });
      set = FEventSet;
      FEventSet = false;
    }
    if (set) Flush();
  }
  Flush();  // nothing queued before the stop is lost
}

void TFrennLogger::Flush() {
  // Runs on the logger thread only. The batch is taken under the lock and written outside it, so a
  // caller of Log never waits for the disk.
  try {
    std::deque<std::string> batch;
    std::string fileName;
    TFrennLoggerEvent onLog;
    size_t dropped;
    size_t consoleDropped;
    {
      std::lock_guard<std::mutex> lock(FCriticalSection);
      batch.swap(FQueue);
      fileName = FFileName;
      onLog = FOnLog;
      dropped = FDropped;
      FDropped = 0;
      consoleDropped = FConsoleDroppedTotal;
      FConsoleDroppedTotal = 0;
    }
    // Added before the callback runs, so onLog also sees the console note.
    if (consoleDropped > 0) {
      std::string note = "WARNING: Logger: " + std::to_string(consoleDropped) +
                         " lines could not be written to the console.";
      batch.push_back(FTimeStamp ? TimeStampNow() + ": " + note : note);
    }
    // A nonzero FWriteDropped keeps an empty batch going, so the loss note is retried.
    if (batch.empty() && dropped == 0 && FWriteDropped == 0) return;
    if (onLog) {
      for (const std::string& line : batch) onLog(*this, line);
    }
    // Without the file bit, the batch goes only to the callback.
    if ((FLogTypes & kLogToFile) == 0) return;
    const size_t lines = batch.size();
    const size_t lost = dropped + FWriteDropped;
    if (lost > 0) {
      std::string note =
          "WARNING: Logger: " + std::to_string(lost) + " lines could not be written to the log file.";
      batch.push_back(FTimeStamp ? TimeStampNow() + ": " + note : note);
    }
    const size_t written = WriteLines(fileName, batch);
    if (written == batch.size()) {
      FWriteDropped = 0;
    } else {
      // The lines written before the failure are in the file; the note, written last, is not.
      FWriteDropped = lost + lines - std::min(written, lines);
    }
  } catch (...) {
    // Nothing may escape the logger thread; the batch is lost.
  }
}

size_t TFrennLogger::WriteLines(const std::string& fileName, const std::deque<std::string>& lines) {
  struct stat st {};
  // The folder is created only when the file itself cannot be stat'ed.
  if (stat(fileName.c_str(), &st) != 0) {
    std::string folder = FolderPart(fileName);
    std::error_code ec;
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
      std::filesystem::create_directories(folder, ec);
      if (ec) return 0;
    }
  }
  // The file is opened per batch, so a name changed with SetFilePath takes effect with the next
  // batch.
  int fd = open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return 0;
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  const char* p = text.data();
  size_t left = text.size();
  // Partial writes continue from p. EINTR retries, and any other error stops, leaving p at the
  // last byte written.
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
  // Whole lines that reached the file: a line cut off by the failure counts as not written.
  const char* begin = text.data();
  // Example: text "a\nbb\n" with 3 bytes written leaves p after "a\nb", which counts 1 line.
  return static_cast<size_t>(std::count(begin, p, '\n'));
}

}  // namespace orvex
