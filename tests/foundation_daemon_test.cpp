/*
 * Tests TDaemon's start, stop and failure handlers, the process-wide DaemonTerminated flag that
 * DaemonSignalHandler sets, and a full detach into a background process. DaemonTerminated is
 * global state shared by every test here, so each test sets it to a known value before calling Run
 * and clears it afterwards. Handlers are installed with the SetOn… calls before Run and can be
 * replaced on the same TDaemon between runs. The detach test forks a child that plays the program;
 * the daemon it leaves behind reports each handler call as a line over a pipe, and the test
 * process reads those lines.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/FrennTypes.h"
#include "foundation/daemon.h"

using orvex::DaemonSignalHandler;
using orvex::DaemonTerminated;
using orvex::TDaemon;

namespace {

// Reads one line from fd, waiting at most timeoutMs for each chunk; "" on time-out or end of file.
std::string ReadLine(int fd, int timeoutMs) {
  std::string line;
  char c;
  while (true) {
    struct pollfd p = {fd, POLLIN, 0};
    // A poll result of 0 (time-out) or below 0 (error) ends the read, returning whatever part of
    // the line was already collected.
    if (poll(&p, 1, timeoutMs) <= 0) return line;
    // A read of 0 bytes means every write end of the pipe is closed; the test's final empty-line
    // check relies on this.
    if (read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

void WriteText(int fd, const std::string& text) {
  // Runs inside forked processes, so a failed write ends that process with _exit(3) instead of
  // letting a gtest assertion run in a copy of the test program.
  if (write(fd, text.data(), text.size()) < 0) _exit(3);
}

bool IsDevNull(int fd) {
  struct stat a {};
  struct stat b {};
  // Compares device numbers with /dev/null and also requires a character device, so a pipe or
  // regular file on fd gives false.
  return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev && S_ISCHR(a.st_mode);
}

struct Calls {
  int start = 0;
  int stop = 0;
  std::string failure;
};

}  // namespace

TEST(Daemon, RunFollowsTheStartResult) {
  struct Case {
    const char* name;
    bool assignStart;
    bool started;
    bool termBefore;
    int stops;
  } cases[] = {
      {"no handlers", false, false, true, 0},
      {"start leaves Started false", true, false, true, 0},
      {"SIGTERM during start is remembered", true, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag is process-wide, so an earlier row or test may have left it set.
    DaemonTerminated = false;
    Calls calls;
    TDaemon d;
    if (c.assignStart) {
      d.SetOnStart([&](TDaemon&, bool& started) {
        ++calls.start;
        // Calls the handler directly, so the flag is set before started is assigned; the third row
        // shows this still leads to exactly one stop call.
        if (c.termBefore) DaemonSignalHandler(SIGTERM);
        started = c.started;
      });
    }
    d.SetOnStop([&](TDaemon&) { ++calls.stop; });
    d.Run();
    // In every row where started stays false, OnStop is expected not to run at all.
    EXPECT_EQ(calls.stop, c.stops);
    EXPECT_EQ(d.GetStarted(), c.started);
  }
}

TEST(Daemon, OnlyTheStopSignalsSetTheFlag) {
  for (const auto& [sig, stops] : {std::pair{SIGTERM, true}, {SIGINT, true}, {SIGHUP, true},
                                   {SIGUSR1, false}, {SIGPIPE, false}, {SIGCHLD, false}}) {
    DaemonTerminated = false;
    DaemonSignalHandler(sig);
    EXPECT_EQ(DaemonTerminated, stops) << strsignal(sig);
  }
  // Leaves the flag clear for the tests that follow.
  DaemonTerminated = false;
}

TEST(Daemon, FailingHandlerIsReportedAndRethrown) {
  // Set in advance so the second Run, whose start succeeds, goes on to its stop handler within
  // this test.
  DaemonTerminated = true;
  std::string reported;
  TDaemon d;
  d.SetOnFailure([&](TDaemon&, const std::string& message) { reported = message; });
  d.SetOnStart([](TDaemon&, bool&) { throw std::runtime_error("Cannot create pid file"); });
  EXPECT_THROW(d.Run(), std::runtime_error);
  EXPECT_EQ(reported, "Cannot create pid file");

  // The same TDaemon is reused; each SetOn… call replaces the earlier handler.
  d.SetOnStart([](TDaemon&, bool& started) { started = true; });
  d.SetOnStop([](TDaemon&) { throw std::runtime_error("stop failed"); });
  EXPECT_THROW(d.Run(), std::runtime_error);
  EXPECT_EQ(reported, "stop failed");
}

// The whole detach in a child of the test: that child plays the program, its fork's parent must end
// with status 0 at once, and the daemon (the grandchild) reports over a pipe.
TEST(Daemon, DetachesAndStopsOnSigterm) {
  int pipeFd[2];
  ASSERT_EQ(pipe(pipeFd), 0);
  // Flushing before fork keeps buffered output from being written once by each process.
  std::fflush(stdout);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child keeps only the write end; the parent closes its write end below so end of file
    // arrives once the daemon exits.
    close(pipeFd[0]);
    TDaemon d;
    d.SetOnStart([&](TDaemon& sender, bool& started) {
      std::ostringstream s;
      s << "start " << getpid() << " pid=" << sender.GetPid()
        << " console=" << orvex::ProcessHasConsole.load() << " stdin=" << IsDevNull(0)
        << " stdout=" << IsDevNull(1) << " stderr=" << IsDevNull(2) << "\n";
      WriteText(pipeFd[1], s.str());
      started = true;
    });
    d.SetOnStop([&](TDaemon&) { WriteText(pipeFd[1], "stop stderr=" + std::to_string(IsDevNull(2)) + "\n"); });
    try {
      d.Detach();  // the child ends here with status 0; the grandchild goes on
      d.Run();
    } catch (...) {
      // Any exception ends the child with status 2, so the parent's status check fails instead of
      // a forked copy of gtest carrying on.
      _exit(2);
    }
    // _exit keeps the forked process from running the rest of the test program.
    _exit(0);
  }
  close(pipeFd[1]);
  int status = 0;
  // Only the direct child is reaped; the daemon it left behind is not a child of this process.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::string started = ReadLine(pipeFd[0], 10000);
  pid_t daemonPid = 0;
  // sscanf yields 1 only when the line begins with "start " followed by a number.
  ASSERT_EQ(std::sscanf(started.c_str(), "start %d", &daemonPid), 1) << started;
  // A different pid shows Detach forked again and the handler ran in the new process.
  EXPECT_NE(daemonPid, child);
  // During the start standard error still leads to the waiting parent; afterwards to /dev/null.
  EXPECT_NE(started.find("pid=0 console=0 stdin=1 stdout=1 stderr=0"), std::string::npos) << started;
  // SIGTERM should make the daemon's stop handler write its line and then let the daemon end.
  ASSERT_EQ(kill(daemonPid, SIGTERM), 0);
  EXPECT_EQ(ReadLine(pipeFd[0], 10000), "stop stderr=1");
  EXPECT_EQ(ReadLine(pipeFd[0], 10000), "");  // the daemon ended and closed the pipe
  close(pipeFd[0]);
}
