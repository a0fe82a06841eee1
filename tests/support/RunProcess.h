#pragma once
// Starts an executable as a child process with its own arguments and environment changes, feeds its
// standard input through a pipe and captures standard output and error in unlinked temporary files
// (so a chatty child never blocks, and a daemon child that keeps the descriptors does not hold us).
// Wait() has a deadline after which the child is killed; the destructor kills and reaps a live child.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvex::testing {

struct TRunOptions {
  std::string stdinText;                                 // written at start (see closeStdin)
  bool closeStdin = true;                                // close the pipe after stdinText
  bool stdoutToPipe = false;  // standard output goes to a pipe that nobody reads (Stdout() is then empty)
  std::vector<std::pair<std::string, std::string>> env;  // variables set for the child
  std::vector<std::string> unsetEnv;                     // variables removed for the child
  std::vector<int> ignoredSignals;  // signals the child starts with ignored (as nohup or a background job)
  std::string workDir;                                   // empty: the current folder
  // Runs the child under this account (no supplementary groups) when set; needs the right to change it.
  int runAsUid = -1;
  int runAsGid = -1;
  // The child's limit of open files (soft, hard) when fileLimitHard is above 0; the child ends with
  // status 124 when it cannot be set.
  unsigned long fileLimitSoft = 0;
  unsigned long fileLimitHard = 0;
  // The child's file size limit in bytes (ulimit -f, a service's LimitFSIZE=) when above 0.
  unsigned long fileSizeLimit = 0;
};

struct TProcessResult {
  int exitCode = -1;   // exit status when the child exited normally, else -1
  int termSignal = 0;  // signal that ended the child, else 0
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Polls `done` every 10 ms until it holds or timeoutMs passes; returns its last value.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class TChildProcess {
 public:
  TChildProcess() = default;
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  ~TChildProcess() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    CloseStdin();
    CloseStdoutPipe();
    if (FOutFd >= 0) ::close(FOutFd);
    if (FErrFd >= 0) ::close(FErrFd);
  }

  // args[0] is the executable's path. Returns false when the child could not be started.
  bool Start(const std::vector<std::string>& args, const TRunOptions& options = {}) {
    int inPipe[2];
    if (args.empty() || ::pipe2(inPipe, O_CLOEXEC) != 0) return false;
    int outPipe[2] = {-1, -1};
    if (options.stdoutToPipe) {
      if (::pipe2(outPipe, O_CLOEXEC) != 0) return false;
    } else {
      FOutFd = AnonymousFile();
    }
    FErrFd = AnonymousFile();
    if ((FOutFd < 0 && outPipe[1] < 0) || FErrFd < 0) return false;
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    FPid = ::fork();
    if (FPid < 0) return false;
    if (FPid == 0) {
      ::dup2(inPipe[0], 0);
      ::dup2(options.stdoutToPipe ? outPipe[1] : FOutFd, 1);
      ::dup2(FErrFd, 2);
      for (int sig : options.ignoredSignals) ::signal(sig, SIG_IGN);
      for (const std::string& name : options.unsetEnv) ::unsetenv(name.c_str());
      for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
      if (!options.workDir.empty() && ::chdir(options.workDir.c_str()) != 0) ::_exit(126);
      if (options.fileLimitHard > 0) {
        const rlimit files{options.fileLimitSoft, options.fileLimitHard};
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(124);
      }
      if (options.fileSizeLimit > 0) {
        rlimit size{};
        ::getrlimit(RLIMIT_FSIZE, &size);
        size.rlim_cur = options.fileSizeLimit;
        if (::setrlimit(RLIMIT_FSIZE, &size) != 0) ::_exit(124);
      }
      if (options.runAsUid >= 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(options.runAsGid)) != 0 ||
            ::setuid(static_cast<uid_t>(options.runAsUid)) != 0)
          ::_exit(125);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(inPipe[0]);
    if (outPipe[1] >= 0) ::close(outPipe[1]);
    FOutPipe = outPipe[0];
    FStdinFd = inPipe[1];
    if (!options.stdinText.empty()) WriteStdin(options.stdinText);
    if (options.closeStdin) CloseStdin();
    return true;
  }

  pid_t Pid() const { return FPid; }

  bool WriteStdin(const std::string& text) {
    if (FStdinFd < 0) return false;
    ::signal(SIGPIPE, SIG_IGN);  // a child that closed its input must not kill the test
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(FStdinFd, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void CloseStdin() {
    if (FStdinFd >= 0) ::close(FStdinFd);
    FStdinFd = -1;
  }

  // The reader of a standard output pipe goes away.
  void CloseStdoutPipe() {
    if (FOutPipe >= 0) ::close(FOutPipe);
    FOutPipe = -1;
  }

  bool Signal(int sig) const { return FPid > 0 && ::kill(FPid, sig) == 0; }

  // What the child has written so far.
  std::string Stdout() const { return ReadAll(FOutFd); }
  std::string Stderr() const { return ReadAll(FErrFd); }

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
    CloseStdin();
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
    result.out = Stdout();
    result.err = Stderr();
    return result;
  }

 private:
  static int AnonymousFile() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvex_out_XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(pattern.c_str());
    return fd;
  }

  static std::string ReadAll(int fd) {
    std::string text;
    if (fd < 0) return text;
    char chunk[4096];
    off_t offset = 0;
    ssize_t n;
    while ((n = ::pread(fd, chunk, sizeof(chunk), offset)) > 0) {
      text.append(chunk, static_cast<size_t>(n));
      offset += n;
    }
    return text;
  }

  pid_t FPid = -1;
  int FStdinFd = -1;
  int FOutFd = -1;
  int FOutPipe = -1;  // read end of an unread standard output pipe
  int FErrFd = -1;
};

// Runs a child to its end (or the deadline) and returns what it did.
inline TProcessResult RunProcess(const std::vector<std::string>& args, const TRunOptions& options = {},
                                 int timeoutMs = 10000) {
  TChildProcess child;
  if (!child.Start(args, options)) return {};
  return child.Wait(timeoutMs);
}

}  // namespace orvex::testing
