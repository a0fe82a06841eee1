#pragma once
// Runs an executable on a pseudo-terminal of its own, as an operator's terminal would: the child is a
// session leader whose controlling terminal is the pty's slave; the test types into the master and
// collects what the child writes (with echo off, so only the child's own output, and with the terminal's
// CR LF line ends turned back into LF). HangUp closes the master, which hangs the terminal up.
// An object is used by one test thread; its reader thread only fills the output buffer.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/RunProcess.h"

namespace orvex::testing {

class PtyProcess {
 public:
  PtyProcess() = default;
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;
  ~PtyProcess() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    StopReader();
  }

  // args[0] is the executable's path. False when the terminal or the child could not be made.
  bool Start(const std::vector<std::string>& args, const std::vector<std::string>& unsetEnv = {}) {
    FMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0) return false;
    const char* slaveName = ::ptsname(FMaster);
    if (!slaveName) return false;
    const std::string slave = slaveName;
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    FPid = ::fork();
    if (FPid < 0) return false;
    if (FPid == 0) {
      ::setsid();
      const int fd = ::open(slave.c_str(), O_RDWR);
      if (fd < 0) ::_exit(126);
      ::ioctl(fd, TIOCSCTTY, 0);
      termios mode{};
      if (::tcgetattr(fd, &mode) == 0) {
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(fd, TCSANOW, &mode);
      }
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (fd > 2) ::close(fd);
      for (const std::string& name : unsetEnv) ::unsetenv(name.c_str());
      ::signal(SIGHUP, SIG_DFL);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    FReader = std::thread([this] { ReadLoop(); });
    return true;
  }

  // Types text into the terminal.
  bool Type(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(FMaster, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Everything the child wrote so far, LF line ends.
  std::string Output() const {
    std::lock_guard lock(FLock);
    return FOutput;
  }
  size_t OutputSize() const {
    std::lock_guard lock(FLock);
    return FOutput.size();
  }
  // Waits until text appears in the output at or after byte `from`.
  bool WaitForText(const std::string& text, int timeoutMs = 10000, size_t from = 0) const {
    return WaitUntil(
        [&] {
          std::lock_guard lock(FLock);
          return FOutput.size() >= from && FOutput.find(text, from) != std::string::npos;
        },
        timeoutMs);
  }

  // Closes the master: the terminal hangs up.
  void HangUp() { StopReader(); }

  // Waits for the child to end; at the deadline it is killed and timedOut is set.
  TProcessResult Wait(int timeoutMs) {
    TProcessResult result;
    if (FPid <= 0) return result;
    int status = 0;
    const bool ended = WaitUntil([&] { return ::waitpid(FPid, &status, WNOHANG) == FPid; }, timeoutMs);
    if (!ended) {
      result.timedOut = true;
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, &status, 0);
    }
    FPid = -1;
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
    // Give the reader a moment to take what was written last.
    WaitUntil([&] { return FReaderDone.load(); }, 1000);
    result.out = Output();
    return result;
  }

 private:
  void ReadLoop() {
    char buf[4096];
    while (!FStop.load()) {
      pollfd entry{FMaster, POLLIN, 0};
      const int n = ::poll(&entry, 1, 50);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      const ssize_t got = ::read(FMaster, buf, sizeof buf);
      if (got <= 0) break;  // EIO once the child's side is closed
      std::lock_guard lock(FLock);
      for (ssize_t i = 0; i < got; ++i)
        if (buf[i] != '\r') FOutput.push_back(buf[i]);
    }
    FReaderDone.store(true);
  }

  void StopReader() {
    FStop.store(true);
    if (FReader.joinable()) FReader.join();
    if (FMaster >= 0) ::close(FMaster);
    FMaster = -1;
  }

  pid_t FPid = -1;
  int FMaster = -1;
  mutable std::mutex FLock;
  std::string FOutput;  // guarded by FLock
  std::atomic<bool> FStop{false};
  std::atomic<bool> FReaderDone{false};
  std::thread FReader;
};

}  // namespace orvex::testing
