/*
 * Runs a child on a pseudo-terminal made by forkpty and keeps its master side non-blocking, so
 * every read and write here returns at once instead of blocking. ReadSome is the only reader: it
 * appends what the child wrote to FOutput, without carriage returns. WaitFor, Type, Pending,
 * WaitExit and HangUp all call it, so output keeps being collected while the test waits. FMark
 * moves only in WaitFor, so a later search starts after the last text matched. Once WaitExit has
 * reaped the child, FReaped and FExitStatus keep the result for later calls and for the
 * destructor.
 */
#include "support/TerminalProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace orvex::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because a negative timeout means an endless wait to poll.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

TTerminalProcess::~TTerminalProcess() {
  if (FMaster >= 0) ::close(FMaster);
  if (FPid > 0 && !FReaped) {
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
  }
}

bool TTerminalProcess::Start(const std::vector<std::string>& args, const std::vector<std::string>& unsetEnv,
                             std::string* error) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  struct winsize size {};
  size.ws_row = 50;
  size.ws_col = 200;
  // The child gets the slave side as its controlling terminal and standard streams, with the
  // window size set above; FMaster receives the master side.
  const pid_t pid = ::forkpty(&FMaster, nullptr, nullptr, &size);
  if (pid < 0) {
    if (error) *error = std::string("forkpty: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    for (const std::string& name : unsetEnv) ::unsetenv(name.c_str());
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  FPid = pid;
  ::fcntl(FMaster, F_SETFL, ::fcntl(FMaster, F_GETFL) | O_NONBLOCK);
  return true;
}

bool TTerminalProcess::ReadSome(int waitMs) {
  if (FMaster < 0) return false;
  pollfd p{FMaster, POLLIN, 0};
  // A timeout (or a poll failure) counts as "nothing yet", not as a closed terminal.
  if (::poll(&p, 1, waitMs) <= 0) return true;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(FMaster, buffer, sizeof buffer);
    if (n > 0) {
      // Dropping every CR turns the terminal's CR LF into LF; a lone CR is lost as well.
      for (ssize_t i = 0; i < n; ++i)
        if (buffer[i] != '\r') FOutput += buffer[i];
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;  // EIO: the child's side is closed
  }
}

bool TTerminalProcess::WaitFor(const std::string& text, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Searching from FMark skips text already matched: for the output "a> a> ", two calls of
    // WaitFor("a> ") match at 0 and then at 3.
    const size_t at = FOutput.find(text, FMark);
    if (at != std::string::npos) {
      FMark = at + text.size();
      return true;
    }
    const int left = MsLeft(deadline);
    if (left == 0) return false;
    // The reads wait at most 50 ms each, so the deadline is checked often. A closed terminal ends
    // the wait, but only after one last search, since that read may have appended the text.
    if (!ReadSome(left < 50 ? left : 50)) {
      if (FOutput.find(text, FMark) == std::string::npos) return false;
    }
  }
}

void TTerminalProcess::Type(const std::string& line) {
  // CR is what the Enter key sends; the terminal's input processing turns it into the line end the
  // child reads.
  const std::string text = line + "\r";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(FMaster, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // While the master cannot take more input, the child's output is drained, so a child blocked
      // on writing can go on and read.
      ReadSome(10);
    } else {
      return;
    }
  }
}

bool TTerminalProcess::Answer(const std::string& prompt, const std::string& line, int timeoutMs) {
  if (!WaitFor(prompt, timeoutMs)) return false;
  Type(line);
  return true;
}

std::string TTerminalProcess::Pending() {
  ReadSome(0);
  return FOutput.substr(FMark);
}

int TTerminalProcess::WaitExit(int timeoutMs) {
  // A second waitpid would fail once the child is reaped, so the stored status is returned.
  if (FReaped) return FExitStatus;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ReadSome(0);
    int status = 0;
    const pid_t r = ::waitpid(FPid, &status, WNOHANG);
    if (r == FPid) {
      FReaped = true;
      FExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      ReadSome(0);
      return FExitStatus;
    }
    if (MsLeft(deadline) == 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int TTerminalProcess::HangUp(int timeoutMs) {
  // Output still waiting is read before the master is closed, because after that it can no longer
  // be read.
  ReadSome(0);
  if (FMaster >= 0) {
    ::close(FMaster);
    FMaster = -1;
  }
  const int status = WaitExit(timeoutMs);
  // Killed at the deadline, the child is reaped here, and -1 from WaitExit is returned.
  if (!FReaped && FPid > 0) {
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
    FReaped = true;
  }
  return status;
}

}  // namespace orvex::testing
