/*
 * Turns SIGINT, SIGTERM and SIGHUP into a controlled stop. The constructor blocks the honoured
 * signals and reads them through a signalfd on a watcher thread, so no other thread is
 * interrupted. Handle counts each signal under FLock. Depending on the phase, it either requests
 * the stop (bumping the stop eventfd and calling onStop) or prints a deferral note. On a second
 * signal during loading or unloading, it runs the last words, removes the pid file and exits with
 * 128 plus the signal number. A separate wake eventfd lets the destructor end the watcher.
 */
#include "app/stopsignals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

namespace orvex {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

constexpr const char* kStopsAfterLoad =
    "The server stops once it has finished loading (a second stop signal ends it at once).\n";
constexpr const char* kStopsAfterUnload =
    "The server stops once it has finished shutting down (a second stop signal ends it at once).\n";

// Set by NoteIgnoredAtStart; until then, Honoured checks the live dispositions instead.
bool gIgnoredNoted = false;
sigset_t gIgnoredAtStart;

bool IgnoredNow(int sig) {
  struct sigaction current {};
  return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Retries on EINTR and resumes after short writes; any other error or a zero-byte write drops the
// rest silently.
void WriteAll(int fd, const char* text, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void TStopSignals::NoteIgnoredAtStart() {
  sigemptyset(&gIgnoredAtStart);
  for (int sig : kStopSignals)
    if (IgnoredNow(sig)) sigaddset(&gIgnoredAtStart, sig);
  gIgnoredNoted = true;
}

sigset_t TStopSignals::Honoured() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) {
    // Example: started under nohup, SIGHUP is in the noted set, so only SIGINT and SIGTERM are
    // honoured.
    const bool ignored = gIgnoredNoted ? sigismember(&gIgnoredAtStart, sig) == 1 : IgnoredNow(sig);
    if (!ignored) sigaddset(&set, sig);
  }
  return set;
}

TStopSignals::TStopSignals(int noteFd, std::function<void()> onStop)
    : FNoteFd(noteFd), FOnStop(std::move(onStop)) {
  const sigset_t honoured = Honoured();
  sigset_t previous;
  // Blocking before the signalfd exists keeps the default action from ending the process, and
  // threads created later inherit this mask.
  pthread_sigmask(SIG_BLOCK, &honoured, &previous);
  FSignalFd = ::signalfd(-1, &honoured, SFD_CLOEXEC);
  FWakeFd = ::eventfd(0, EFD_CLOEXEC);
  FStopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  bool watching = FSignalFd >= 0 && FWakeFd >= 0 && FStopFd >= 0;
  if (watching) {
    try {
      FWatcher = std::thread([this] { Watch(); });
    } catch (const std::exception&) {
      watching = false;
    }
  }
  if (!watching) {
    for (int* fd : {&FSignalFd, &FWakeFd, &FStopFd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    // With no watcher, restoring the old mask lets the signals take their default action again.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
}

TStopSignals::~TStopSignals() {
  if (FWatcher.joinable()) {
    const uint64_t one = 1;
    // An eight-byte counter write wakes the poll in Watch, which returns on any event on the wake
    // fd.
    WriteAll(FWakeFd, reinterpret_cast<const char*>(&one), sizeof one);
    FWatcher.join();
  }
  for (int fd : {FSignalFd, FWakeFd, FStopFd})
    if (fd >= 0) ::close(fd);
}

void TStopSignals::SetPhase(TPhase phase) {
  std::lock_guard<std::mutex> lock(FLock);
  FPhase = phase;
  // Case: a signal during the load left FCount at 1 with no stop requested; reaching spRunning
  // issues the stop now.
  if (phase == TPhase::spRunning && FCount > 0 && !FStopRequested) RequestStop();
}

void TStopSignals::SetPidFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(FLock);
  FPidFile = path;
}

void TStopSignals::SetLastWords(std::function<void()> lastWords) {
  std::lock_guard<std::mutex> lock(FLock);
  FLastWords = std::move(lastWords);
}

void TStopSignals::Watch() {
  for (;;) {
    pollfd fds[2] = {{FSignalFd, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake fd takes priority, so signals still pending are not read once the destructor asks
    // the watcher to end.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    const ssize_t n = ::read(FSignalFd, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) Handle(static_cast<int>(info.ssi_signo));
  }
}

void TStopSignals::Handle(int sig) {
  std::lock_guard<std::mutex> lock(FLock);
  ++FCount;
  if (FPhase == TPhase::spRunning && !FStopRequested) {
    RequestStop();
    return;
  }
  // The first signal while loading or unloading only prints a note; the stop waits for
  // SetPhase(spRunning) or the end of the unload.
  if (FCount == 1) {
    Note(FPhase == TPhase::spLoading ? kStopsAfterLoad : kStopsAfterUnload);
    return;
  }
  // The second signal: the operator does not want to wait for the load or the unload.
  const int status = 128 + sig;
  // Example: a second SIGINT gives 128 + 2 = 130.
  char line[96];
  const int size = std::snprintf(line, sizeof line,
                                 "Second stop signal: the server ends at once (exit status %d).\n", status);
  if (size > 0) WriteAll(STDERR_FILENO, line, static_cast<size_t>(size));
  if (FLastWords) {
    try {
      FLastWords();
    } catch (...) {
      // The process ends anyway.
    }
  }
  // The pid file is removed here because _exit skips destructors and atexit handlers.
  if (!FPidFile.empty()) ::unlink(FPidFile.c_str());
  ::_exit(status);
}

void TStopSignals::RequestStop() {
  FStopRequested = true;
  const uint64_t one = 1;
  WriteAll(FStopFd, reinterpret_cast<const char*>(&one), sizeof one);
  // onStop runs with FLock held, so it must not call back into this object.
  if (FOnStop) FOnStop();
}

void TStopSignals::Note(const char* line) const { WriteAll(FNoteFd, line, std::strlen(line)); }

}  // namespace orvex
