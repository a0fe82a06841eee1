#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvex {

class TTailProcessor;

// Receives the text appended to the followed file (when the process has no console).
using TTailProcessorOnDataEvent = std::function<void(TTailProcessor& sender, const std::string& data)>;

// Follows a growing text file: a thread that looks at the file every 100 ms and hands on whatever was
// appended since its last look, starting at the end of the file as it was at the first successful look.
// A file that was truncated or replaced is followed from its new end. The text goes to the console when
// the process has one (under ConsoleOutputLock), else to OnData; it is handed on as read, not split into
// lines. A file that cannot be opened in a round is skipped silently.
//
// Threads: the owner creates, starts and destroys it; OnData fires on the follower's thread. Filename may be
// read or changed from any thread.
class TTailProcessor {
 public:
  static constexpr int kPollIntervalMs = 100;

  // When the file does not exist: createIfNotExists creates it empty, otherwise this throws
  // std::runtime_error " ERROR: File '<name>' does not exist.". The thread does not run before Start.
  TTailProcessor(const std::string& params, bool createIfNotExists);
  // Terminate(), then waits for the thread.
  ~TTailProcessor();
  TTailProcessor(const TTailProcessor&) = delete;
  TTailProcessor& operator=(const TTailProcessor&) = delete;

  // Owner thread. Starts following (once).
  void Start();
  // Any thread. Asks the thread to end; it ends at once, not after its sleep.
  void Terminate();
  // Owner thread. Terminate() and join.
  void WaitFor();

  std::string Filename() const;
  // Takes the new name and checks it as the constructor does, creating a missing file.
  void SetFilename(const std::string& name);
  // Set before Start.
  void SetOnData(TTailProcessorOnDataEvent onData) { FOnData = std::move(onData); }

 private:
  static void CheckFile(const std::string& name, bool createIfNotExists);
  void Execute();
  // One look at the file; position is -1 before the first successful look.
  void Look(long long& position);

  mutable std::mutex FCS;  // guards FFilename and the opening of the file
  std::string FFilename;
  TTailProcessorOnDataEvent FOnData;
  std::mutex FWakeLock;  // guards FTerminated's wake-up
  std::condition_variable FWake;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;
};

}  // namespace orvex
