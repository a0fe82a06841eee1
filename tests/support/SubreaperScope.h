// Orphaned descendants (a daemon that left its parent) are handed to this process while the scope
// lives; any still running at its end is killed and every one is reaped, so a failed test leaves no
// daemon behind.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace orvex::testing {

class SubreaperScope {
 public:
  SubreaperScope() { FOk = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
  ~SubreaperScope() {
    for (pid_t pid : Children()) ::kill(pid, SIGKILL);
    for (pid_t pid : Children()) ::waitpid(pid, nullptr, 0);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  SubreaperScope(const SubreaperScope&) = delete;
  SubreaperScope& operator=(const SubreaperScope&) = delete;
  bool Ok() const { return FOk; }

 private:
  static std::vector<pid_t> Children() {
    std::vector<pid_t> pids;
    std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }
  bool FOk = false;
};

}  // namespace orvex::testing
