#include "app/orvexserver.h"

#include <csignal>
#include <exception>
#include <iostream>

#include "app/components.h"
#include "app/server_init.h"
#include "app/stopsignals.h"
#include "foundation/FrennUtils.h"

namespace orvex {

int RunOrvexServer(int /*argc*/, char** /*argv*/) {
  // Before anything changes a disposition: a stop signal the process was started with ignored stays so.
  TStopSignals::NoteIgnoredAtStart();
  // A reader of standard output or a peer that goes away makes a write fail, never ends the process;
  // every player and socket needs a descriptor, so the process takes all the system grants it.
  std::signal(SIGPIPE, SIG_IGN);
  // A file size limit (ulimit -f, a service's LimitFSIZE=) makes a write fail with EFBIG, answered with
  // its reason, never ends the process with every player on it.
  std::signal(SIGXFSZ, SIG_IGN);
  RaiseOpenFileLimit();
  RegisterGameServerKinds();
  try {
    return ServerInit();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  } catch (...) {
    std::cerr << "Unknown failure" << std::endl;
    return 1;
  }
}

}  // namespace orvex
