#include "foundation/daemon.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "foundation/FrennTypes.h"

namespace orvex {

std::atomic<bool> DaemonTerminated{false};

void DaemonSignalHandler(int sig) {
  if (sig == SIGTERM) DaemonTerminated.store(true);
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
  sigaction(SIGTERM, &sa, nullptr);

  // Nothing buffered before the fork may be written twice.
  std::fflush(stdout);
  std::fflush(stderr);
  FPid = fork();
  if (FPid < 0) return;  // goes on in the foreground
  if (FPid > 0) std::exit(0);

  // Standard input reads as empty instead of being closed, so that no file or socket opened later can
  // take descriptor 0.
  Reopen("r", stdin, "standard input");
  Reopen("w", stdout, "standard output");
  Reopen("w", stderr, "standard error");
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
