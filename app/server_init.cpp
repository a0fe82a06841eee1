#include "app/server_init.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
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
#include "foundation/FrennCommandLine.h"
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

// Waits for a line (or the end) on standard input, or for one of `stopSignals`, which the caller blocked.
void WaitForStop(const sigset_t& stopSignals) {
  const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signalFd < 0) {
    // Without a descriptor for the signals, ENTER alone stops the servers.
    std::string line;
    std::getline(std::cin, line);
    return;
  }
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd, POLLIN, 0}};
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
  ::close(signalFd);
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
    "Names are case-sensitive: -C is the configuration folder, -c the console switch.\n";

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
  daemon.Run();
  if (!daemon.GetStarted()) throw std::runtime_error(kNoGameServerLoaded);
  return 0;
}

int RunCommandMode(int mode) {
  auto servers = std::make_unique<TOrvexServers>();
  int status = 0;
  switch (mode) {
    case MODE_VERSION:
      std::cout << "Orvex Server " << ORVEX_PRODUCT_KIND << " - Version " << servers->Version() << " ("
                << ORVEX_PLATFORM_BITS << ")" << std::endl;
      break;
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
  // does. They are blocked here, before the host starts any thread, so every thread inherits the mask and
  // the signals wait for WaitForStop; one that comes during the load stops the servers once they are up.
  // The mask stays for the rest of the process, so a signal still pending never ends it half-way.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, sig);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  auto servers = std::make_unique<TOrvexServers>();
  bool loaded = false;
  try {
    loaded = servers->Load(false);
    if (loaded) {
      std::cout << "Running (press enter to quit)..." << std::endl;
      WaitForStop(stopSignals);
      std::cout << "Shutting down..." << std::endl;
    }
  } catch (...) {
    servers->Unload(false);  // the host is still unloaded and freed before the failure goes on
    throw;
  }
  servers->Unload(false);
  servers.reset();
  std::cout << "Shutdown." << std::endl;
  if (!loaded) throw std::runtime_error(kNoGameServerLoaded);
}

}  // namespace orvex
