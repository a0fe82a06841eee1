#include "foundation/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>

#include "foundation/FrennTypes.h"

namespace orvex {

std::atomic<bool> DaemonTerminated{false};

void DaemonSignalHandler(int sig) {
  if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) DaemonTerminated.store(true);
}

namespace {

void Reopen(const char* mode, FILE* stream, const char* what) {
  if (std::freopen("/dev/null", mode, stream) == nullptr) {
    throw std::system_error(errno, std::generic_category(), std::string("Cannot reopen ") + what);
  }
}

}  // namespace

void TDaemon::Detach() {
  DaemonTerminated.store(false);
  FStarted = false;
  ProcessHasConsole.store(false);

  struct sigaction sa {};
  sa.sa_handler = DaemonSignalHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the one-second sleep ends when the signal comes
  // A hang-up (the terminal that started it went away) or an interrupt stops the daemon as cleanly as
  // SIGTERM does: shutdown lines, pid file removed. One that the process was started with ignored (nohup
  // ignores SIGHUP) stays ignored.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }

  // Nothing buffered before the fork may be written twice.
  std::fflush(stdout);
  std::fflush(stderr);
  int ready[2] = {-1, -1};
  if (::pipe2(ready, O_CLOEXEC) != 0) ready[0] = ready[1] = -1;
  FPid = fork();
  if (FPid < 0) {  // goes on in the foreground
    for (int fd : ready)
      if (fd >= 0) ::close(fd);
    return;
  }
  if (FPid > 0) {
    if (ready[1] >= 0) ::close(ready[1]);
    std::exit(ready[0] >= 0 ? WaitForStart(ready[0], FPid) : 0);
  }
  if (ready[0] >= 0) ::close(ready[0]);
  FReadyFd = ready[1];

  // Standard input reads as empty instead of being closed, so that no file or socket opened later can
  // take descriptor 0. Until the start is over, standard error leads to the waiting parent, which
  // shows what a failed start printed there.
  Reopen("r", stdin, "standard input");
  Reopen("w", stdout, "standard output");
  if (FReadyFd < 0 || ::dup2(FReadyFd, STDERR_FILENO) < 0) Reopen("w", stderr, "standard error");
}

int TDaemon::WaitForStart(int readyFd, pid_t child) {
  // What the child writes to standard error during its start (the first stop signal's note among it) is
  // shown as it comes; the started mark ends the wait.
  bool started = false;
  bool wrote = false;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(readyFd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* begin = chunk;
    const char* end = chunk + n;
    const char* mark = std::find(begin, end, kStartedMark);
    if (mark != chunk) {
      std::fwrite(chunk, 1, static_cast<size_t>(mark - chunk), stderr);
      std::fflush(stderr);
      wrote = true;
    }
    if (mark != end) {
      started = true;
      break;
    }
  }
  ::close(readyFd);
  if (started) return 0;
  // The child ended before it had started: its own exit status (128 + the signal for a second stop
  // signal), never 0.
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  int result = 1;
  if (waited == child && WIFEXITED(status) && WEXITSTATUS(status) != 0) result = WEXITSTATUS(status);
  if (waited == child && WIFSIGNALED(status)) result = 128 + WTERMSIG(status);
  if (!wrote) {
    const std::string line = "The daemon ended before it had started.\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return result;
}

void TDaemon::ReportStarted() {
  if (FReadyFd < 0) return;
  // Standard error leaves the parent first; the mark and the end of the pipe then let it go.
  std::fflush(stderr);
  Reopen("w", stderr, "standard error");
  const char mark = kStartedMark;
  ssize_t n;
  do {
    n = ::write(FReadyFd, &mark, 1);
  } while (n < 0 && errno == EINTR);
  ::close(FReadyFd);
  FReadyFd = -1;
}

void TDaemon::ReportFailure() {
  if (!FOnFailure) return;
  std::string message = "unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  try {
    FOnFailure(*this, message);
  } catch (...) {
    // The original failure is the one that leaves Run.
  }
}

void TDaemon::Run() {
  if (FOnStart) {
    try {
      FOnStart(*this, FStarted);
    } catch (...) {
      ReportFailure();
      throw;
    }
  }
  if (!FStarted) return;
  ReportStarted();
  while (!DaemonTerminated.load()) sleep(1);
  if (FOnStop) {
    try {
      FOnStop(*this);
    } catch (...) {
      ReportFailure();
      throw;
    }
  }
}

}  // namespace orvex
