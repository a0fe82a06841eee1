#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvex {

enum class TFrennLoggerLogLevel : int { llNone = 0, llMinimal = 1, llError = 2, llDebug = 3 };

// The process-wide logger. Any thread calls Log; the line is echoed on standard output at once (console
// sink, only while ProcessHasConsole is true) and queued; the logger's own thread appends queued lines to
// the log file, UTF-8, one line per message ended by "\n", creating the file and its folder when missing.
// With time stamps a line reads "[yyyy-mm-dd hh:mm:ss.zzz]: message" in local time.
//
// When the file cannot be written the lines of that batch that did not reach it are dropped (the
// logger keeps running); the queue holds at most kMaxQueuedLines lines and further lines are dropped
// while it is full. The number of dropped lines is written to the file once writing works again.
//
// The console echo never waits and never ends the process: a pipe or terminal on standard output is
// written through a non-blocking description of its own, a socket without waiting, and a line that
// finds no room (nobody reads, or the reader went away) is dropped and counted; the count is echoed
// once the console takes lines again and written to the log file.
class TFrennLogger {
 public:
  static constexpr int kLogToFile = 1;
  static constexpr int kLogToConsole = 2;
  static constexpr size_t kMaxQueuedLines = 10000;

  // Called on the logger thread for every line before it is written to the file (not under the lock).
  using TFrennLoggerEvent = std::function<void(TFrennLogger& sender, const std::string& msg)>;

  // logTypes: kLogToFile | kLogToConsole bits. Starts the thread at once.
  TFrennLogger(int logTypes, std::string fileName, TFrennLoggerLogLevel logLevel, bool timeStamp);
  // Stops the thread after it has written every queued line.
  ~TFrennLogger();
  TFrennLogger(const TFrennLogger&) = delete;
  TFrennLogger& operator=(const TFrennLogger&) = delete;

  // Any thread. Queues one line when level <= LogLevel and the logger is not stopping; returns the line,
  // or "" when nothing was queued (also when the queue was full and the line was dropped).
  std::string Log(const std::string& msg, TFrennLoggerLogLevel level);

  // "None", "Minimal", "Error", "Debug"; "" for a value outside 0..3.
  static std::string LogLevelToString(TFrennLoggerLogLevel level);

  // Any thread. The folder of the log file, with its trailing "/".
  std::string GetFilePath() const;
  // Any thread. Later lines go to NormalizePath(folder) followed by the current file name.
  void SetFilePath(const std::string& folder);
  std::string GetFileName() const;

  // Any thread.
  TFrennLoggerLogLevel GetLogLevel() const { return FLogLevel.load(); }
  void SetLogLevel(TFrennLoggerLogLevel level) { FLogLevel.store(level); }

  // Set before logging starts (or from any thread; takes effect with the next batch).
  void SetOnLog(TFrennLoggerEvent onLog);

  // Writes what is queued and ends the thread; safe twice. Later Log calls do nothing.
  void Stop();

 private:
  void Execute();
  void Flush();
  // Appends the lines; the number of whole lines that reached the file.
  size_t WriteLines(const std::string& fileName, const std::deque<std::string>& lines);
  std::string TimeStampNow() const;
  // Echoes one line on the console without waiting; false when it did not go out whole. Under the lock.
  bool EchoLine(const std::string& line);

  const int FLogTypes;
  const bool FTimeStamp;
  std::atomic<TFrennLoggerLogLevel> FLogLevel;
  std::atomic<bool> FTerminated{false};

  // Guards FFileName, FQueue, FDropped, FOnLog and FEventSet. Console echo happens under it too, so
  // echoed lines never interleave. File writing happens outside it.
  mutable std::mutex FCriticalSection;
  std::condition_variable FEvent;
  bool FEventSet = false;
  std::string FFileName;
  std::deque<std::string> FQueue;
  size_t FDropped = 0;
  TFrennLoggerEvent FOnLog;
  size_t FWriteDropped = 0;  // logger thread only: lines lost to failed writes since the last success
  // The console: a descriptor of standard output opened non-blocking for a pipe or terminal (-1: none,
  // standard output itself is used), whether it is a socket, and the lines it did not take since the
  // last one it did. Guarded by FCriticalSection.
  int FConsoleFd = -1;
  bool FConsoleIsSocket = false;
  size_t FConsoleDropped = 0;
  size_t FConsoleDroppedTotal = 0;  // for the note in the log file

  std::thread FThread;  // last: started when everything above exists
};

}  // namespace orvex
