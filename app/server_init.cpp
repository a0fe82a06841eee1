#include "app/server_init.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "app/components.h"
#include "app/server_daemon_main.h"
#include "app/stopsignals.h"
#include "foundation/FrennCommandLine.h"
#include "foundation/daemon.h"
#include "host/orvexconsts.h"
#include "host/orvexservers.h"

namespace orvex {

namespace {
// A start without game servers is a failure a supervisor must see (exit status 1).
constexpr const char* kNoGameServerLoaded = "No game server was loaded.";

// The names the program knows, short and long: switches, and options that take a value.
struct TOptionName {
  const char* shortName;
  const char* longName;
};
constexpr TOptionName kSwitches[] = {{"v", "version"}, {"u", "update"},  {"m", "manage"},
                                     {"g", "gui"},     {"c", "console"}, {"h", "help"}};
constexpr TOptionName kValues[] = {{"C", "conf"}, {"l", "log"}, {"p", "pid"}, {"a", "app"}};

bool Known(std::span<const TOptionName> names, const std::string& name) {
  for (const TOptionName& n : names)
    if (name == n.shortName || name == n.longName) return true;
  return false;
}

// The failure of a start without game servers: its report without the last line end (the caller adds one).
std::string NoStartText(std::string report) {
  if (report.empty()) return kNoGameServerLoaded;
  if (report.back() == '\n') report.pop_back();
  return report;
}

// Waits for a line (or the end) on standard input, or for stopFd to turn readable (-1: ENTER alone).
void WaitForStop(int stopFd) {
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      char input[256];
      const ssize_t n = ::read(STDIN_FILENO, input, sizeof input);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A line, the end of the input or an input that cannot be read stops the servers.
      if (n <= 0 || std::memchr(input, '\n', static_cast<size_t>(n)) != nullptr) break;
    }
  }
}

}  // namespace

const char* const kUsageText =
    "Usage: orvexserver [switch] [-C folder] [-l folder] [-p file] [-a folder]\n"
    "\n"
    "Switches (the first in this order decides; without one the server runs as a daemon until SIGTERM,\n"
    "SIGINT or SIGHUP):\n"
    "  -h, --help      print this text\n"
    "  -v, --version   print the version\n"
    "  -u, --update    check once for updates (exit status 1 when the check cannot be made)\n"
    "  -m, --manage    open the Server Manager\n"
    "  -c, --console   run the game servers in the foreground until ENTER, SIGINT, SIGTERM or SIGHUP\n"
    "\n"
    "Values:\n"
    "  -C, --conf FOLDER   configuration folder (default: $CONFIG_PATH, else /etc/orvexserver/)\n"
    "  -l, --log FOLDER    log folder (default: LogPath of the configuration, else log/ beside the program)\n"
    "  -p, --pid FILE      pid file of the daemon (default: $PIDFILE, else /run/orvexserver.pid)\n"
    "  -a, --app FOLDER    application folder (default: the program's folder)\n"
    "\n"
    "Names are case-sensitive: -C is the configuration folder, -c the console switch.\n"
    "\n"
    "A stop signal that was ignored when the server started (nohup) stays ignored. One that comes while the\n"
    "servers load or shut down takes effect once that is over; a second one then ends the server at once\n"
    "(exit status 128 + the signal's number, e.g. 130 for SIGINT).\n";

std::string CommandLineError(const TFrennCommandLine& cmd) {
  for (int i = 0; !cmd.GetOptionName(i).empty(); ++i) {
    const std::string name = cmd.GetOptionName(i);
    if (Known(kValues, name)) return "Option " + name + " needs a value.";
    if (!Known(kSwitches, name)) return "Unknown option: " + name;
  }
  for (int i = 0; !cmd.GetValueName(i).empty(); ++i) {
    const std::string name = cmd.GetValueName(i);
    if (Known(kSwitches, name)) return "Option " + name + " takes no value: " + cmd.GetValue(name, "");
    if (!Known(kValues, name)) return "Unknown option: " + name;
  }
  return std::string();
}

int ServerInit() {
  bool console = false;
  {
    TFrennCommandLine cmd("");
    // A mistyped command line runs nothing: no folder, log or daemon is made from a guess.
    const std::string error = CommandLineError(cmd);
    if (!error.empty()) {
      std::cerr << error << "\n\n" << kUsageText << std::flush;
      return 1;
    }
    if (cmd.GetOption("h", "help")) {
      std::cout << kUsageText << std::flush;
      return 0;
    }
    if (cmd.GetOption("v", "version")) return RunCommandMode(MODE_VERSION);
    if (cmd.GetOption("u", "update")) return RunCommandMode(MODE_UPDATE);
    if (cmd.GetOption("m", "manage"))
      return RunCommandMode(cmd.GetOption("g", "gui") ? MODE_MANAGE_GUI : MODE_MANAGE);
    console = cmd.GetOption("c", "console");
  }
  if (console) {
    RunConsoleMode();
    return 0;
  }
  TOrvexServerDaemon daemon;  // forks: only the child gets past this line
  // Before the host starts any thread. The first signal's line goes to standard error, which leads to the
  // waiting parent until the start is over.
  TStopSignals stopSignals(STDERR_FILENO, [] { DaemonTerminated.store(true); });
  daemon.SetStopSignals(&stopSignals);
  daemon.Run();
  daemon.SetStopSignals(nullptr);
  if (!daemon.GetStarted()) throw std::runtime_error(NoStartText(daemon.StartReportText()));
  return 0;
}

int RunCommandMode(int mode) {
  if (mode == MODE_VERSION) {
    // Only the program's own numbers: no folder, lock file or configuration is touched.
    std::cout << "Orvex Server " << ORVEX_PRODUCT_KIND << " - Version " << ORVEX_VERSION_MAJOR << "."
              << ORVEX_VERSION_MINOR << "." << ORVEX_VERSION_RELEASE << "." << ORVEX_VERSION_BUILD << " ("
              << ORVEX_PLATFORM_BITS << ")" << std::endl;
    return 0;
  }
  auto servers = std::make_unique<TOrvexServers>();
  int status = 0;
  switch (mode) {
    case MODE_UPDATE:
      if (!servers->CheckForUpdates(true)) status = 1;
      break;
    case MODE_MANAGE:
      RunServerManager(*servers);
      break;
    default:
      break;
  }
  return status;
}

void RunConsoleMode() {
  std::cout << "Orvex Server (Console Mode)" << std::endl;
  // SIGINT (Ctrl+C), SIGTERM (a service manager) and SIGHUP (a closed terminal) stop the servers as ENTER
  // does, unless the process was started with one ignored. Set up before the host starts any thread.
  TStopSignals stopSignals(STDOUT_FILENO, nullptr);
  auto servers = std::make_unique<TOrvexServers>();
  stopSignals.SetLastWords([&servers] { servers->LogLastWords(); });
  bool loaded = false;
  std::string report;
  try {
    loaded = servers->Load(false);
    report = StartReport(*servers, loaded);
    if (loaded && !report.empty()) {
      std::cout.flush();
      std::cerr << report << std::flush;
    }
    if (loaded) {
      stopSignals.SetPhase(TStopSignals::TPhase::spRunning);
      std::cout << "Running (press enter to quit)..." << std::endl;
      WaitForStop(stopSignals.StopFd());
      std::cout << "Shutting down..." << std::endl;
    }
  } catch (...) {
    stopSignals.SetPhase(TStopSignals::TPhase::spUnloading);
    servers->Unload(false);  // the host is still unloaded and freed before the failure goes on
    stopSignals.SetLastWords(nullptr);
    throw;
  }
  stopSignals.SetPhase(TStopSignals::TPhase::spUnloading);
  servers->Unload(false);
  stopSignals.SetLastWords(nullptr);
  servers.reset();
  std::cout << "Shutdown." << std::endl;
  if (!loaded) throw std::runtime_error(NoStartText(report));
}

}  // namespace orvex
