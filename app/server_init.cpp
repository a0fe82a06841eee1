#include "app/server_init.h"

#include <iostream>
#include <memory>
#include <string>

#include "app/server_daemon_main.h"
#include "foundation/FrennCommandLine.h"
#include "host/orvexconsts.h"
#include "host/orvexservers.h"

namespace orvex {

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
      servers->ConsoleClientStart();
      break;
    default:
      break;
  }
}

void RunConsoleMode() {
  std::cout << "Orvex Server (Console Mode)" << std::endl;
  auto servers = std::make_unique<TOrvexServers>();
  try {
    if (servers->Load(false)) {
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
}

}  // namespace orvex
