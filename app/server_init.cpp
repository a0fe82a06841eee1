#include "app/server_init.h"

#include <iostream>
#include <memory>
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
}  // namespace

void ServerInit() {
  bool console = false;
  {
    TFrennCommandLine cmd("");
    if (cmd.GetOption("v", "version")) return RunCommandMode(MODE_VERSION);
    if (cmd.GetOption("u", "update")) return RunCommandMode(MODE_UPDATE);
    if (cmd.GetOption("m", "manage"))
      return RunCommandMode(cmd.GetOption("g", "gui") ? MODE_MANAGE_GUI : MODE_MANAGE);
    console = cmd.GetOption("c", "console");
  }
  if (console) return RunConsoleMode();
  TOrvexServerDaemon daemon;  // forks: only the child gets past this line
  daemon.Run();
  if (!daemon.GetStarted()) throw std::runtime_error(kNoGameServerLoaded);
}

void RunCommandMode(int mode) {
  auto servers = std::make_unique<TOrvexServers>();
  switch (mode) {
    case MODE_VERSION:
      std::cout << "Orvex Server " << ORVEX_PRODUCT_KIND << " - Version " << servers->Version() << " ("
                << ORVEX_PLATFORM_BITS << ")" << std::endl;
      break;
    case MODE_UPDATE:
      servers->CheckForUpdates(true);
      break;
    case MODE_MANAGE:
      RunServerManager(*servers);
      break;
    default:
      break;
  }
}

void RunConsoleMode() {
  std::cout << "Orvex Server (Console Mode)" << std::endl;
  auto servers = std::make_unique<TOrvexServers>();
  bool loaded = false;
  try {
    loaded = servers->Load(false);
    if (loaded) {
      std::cout << "Running (press enter to quit)..." << std::endl;
      std::string line;
      std::getline(std::cin, line);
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
