#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>

namespace orvex {

// Set by the stop signals' handler, read by TDaemon::Run. Safe to write from a signal handler.
extern std::atomic<bool> DaemonTerminated;
static_assert(std::atomic<bool>::is_always_lock_free);

// The handler of the stop signals: SIGTERM, SIGINT and SIGHUP set DaemonTerminated; any other signal
// changes nothing.
void DaemonSignalHandler(int sig);

// Puts the process into the background and runs a start/stop pair of handlers around a wait for a stop
// signal (SIGTERM, SIGINT or SIGHUP). Only the main thread uses a TDaemon.
//
// Use: set OnStart / OnStop (and OnFailure), call Detach, then Run.
class TDaemon {
 public:
  // The handler sets started to true when the service is up.
  using TStartEvent = std::function<void(TDaemon& sender, bool& started)>;
  using TStopEvent = std::function<void(TDaemon& sender)>;
  // Called with the message when the start or stop handler throws (the daemon's standard streams lead
  // to /dev/null, so this is where the failure gets logged); the exception then leaves Run.
  using TFailureEvent = std::function<void(TDaemon& sender, const std::string& message)>;

  TDaemon() = default;
  virtual ~TDaemon() = default;
  TDaemon(const TDaemon&) = delete;
  TDaemon& operator=(const TDaemon&) = delete;

  // Clears ProcessHasConsole, installs the stop signals' handler (not for a stop signal that is ignored:
  // it stays ignored) and forks. The parent waits on a pipe until
  // the child has started, showing on its standard error what the child writes to standard error
  // meanwhile, as it comes. It ends with exit status 0 when Run's start handler reported success; else,
  // once the child has ended, with the child's exit status (128 + the signal when a signal ended it; 1
  // when the child ended with 0), after a line saying that the child ended before it had started when
  // the child wrote nothing. The child reopens standard input and
  // output on /dev/null, keeps standard error on the pipe until the start has succeeded, and returns.
  // When fork fails the process goes on in the foreground and Detach returns.
  // Throws std::system_error when a standard stream cannot be reopened.
  void Detach();

  // Calls the start handler; when it reports success, lets a waiting parent end (standard error then
  // leads to /dev/null), sleeps in one-second steps until a stop signal (one that came earlier is
  // remembered) and calls the stop handler.
  void Run();

  // Result of the fork: the child's id in the parent, 0 in the child, -1 when it failed or before Detach.
  pid_t GetPid() const { return FPid; }
  bool GetStarted() const { return FStarted; }

  void SetOnStart(TStartEvent onStart) { FOnStart = std::move(onStart); }
  void SetOnStop(TStopEvent onStop) { FOnStop = std::move(onStop); }
  void SetOnFailure(TFailureEvent onFailure) { FOnFailure = std::move(onFailure); }

 private:
  void ReportFailure();
  // Parent of the fork: shows what the child writes to standard error until it has started or ended; the
  // exit status of the parent: 0 once started, else the child's own status (1 when that was 0).
  static int WaitForStart(int readyFd, pid_t child);
  // Child: standard error to /dev/null, the started mark to the parent, the pipe closed.
  void ReportStarted();

  static constexpr char kStartedMark = '\0';  // never part of a failure's text
  pid_t FPid = -1;
  int FReadyFd = -1;  // child: the pipe to the waiting parent until the start is over
  TStartEvent FOnStart;
  TStopEvent FOnStop;
  TFailureEvent FOnFailure;
  bool FStarted = false;
};

}  // namespace orvex
