#pragma once
// The operator's stop signals (SIGINT, SIGTERM, SIGHUP) in the modes that host the game servers (console
// and daemon):
//   - a stop signal that was ignored when the process started (nohup ignores SIGHUP, a shell starts a
//     background job with SIGINT ignored) stays ignored;
//   - once the servers are loaded, one signal stops them cleanly;
//   - while they load or unload, the first signal says that the server stops once that is over (a signal
//     during the load stops the servers as soon as they are up), and a second one ends the process at
//     once: a line on standard error, the pid file removed (where one was written), exit status 128 plus
//     the signal's number (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP), as a shell reports a process
//     ended by that signal. The signal that stops loaded servers counts as the first.
// The signals are blocked in every thread and read by a watcher thread of this object, so no other thread
// is ever interrupted by them.
// Threads: the main thread creates, uses and destroys the object; the watcher thread calls OnStop.

#include <signal.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvex {

class TStopSignals {
 public:
  enum class TPhase { spLoading, spRunning, spUnloading };

  // Main thread, before anything changes a signal's disposition: notes which stop signals the process was
  // started with ignored.
  static void NoteIgnoredAtStart();
  // The stop signals that were not ignored at the start (without the note: that are not ignored now).
  static sigset_t Honoured();

  // Main thread, before any other thread starts: blocks the honoured stop signals in this thread (so in
  // every thread started later) and starts the watcher, in phase spLoading. The first signal's line goes
  // to noteFd. onStop (may be empty) is called once when the loaded servers are to stop (on the watcher
  // thread, or within SetPhase for a signal that came during the load); StopFd then also turns readable. When
  // the watcher cannot be set up the signals are left as they were (their default action ends the process).
  TStopSignals(int noteFd, std::function<void()> onStop);
  ~TStopSignals();  // ends the watcher; the signals stay blocked, so one still pending never ends the process
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  // Main thread. Entering spRunning after a signal came during the load asks for the stop at once.
  void SetPhase(TPhase phase);
  // Main thread. The pid file that a second signal removes ("": none).
  void SetPidFile(const std::string& path);
  // Main thread. What a second signal runs before the process ends (empty: nothing), on the watcher thread
  // under this object's lock: the host's log of the changes it never wrote. Cleared before the host goes.
  void SetLastWords(std::function<void()> lastWords);
  // Readable once the loaded servers are to stop; -1 when the watcher could not be set up.
  int StopFd() const { return FStopFd; }

 private:
  void Watch();
  void Handle(int sig);
  void RequestStop();  // under FLock
  void Note(const char* line) const;

  int FNoteFd;
  std::function<void()> FOnStop;
  int FSignalFd = -1;
  int FWakeFd = -1;  // ends the watcher
  int FStopFd = -1;
  std::thread FWatcher;
  std::mutex FLock;  // guards the fields below
  TPhase FPhase = TPhase::spLoading;
  int FCount = 0;  // stop signals received
  bool FStopRequested = false;
  std::string FPidFile;
  std::function<void()> FLastWords;
};

}  // namespace orvex
