#include "app/orvexserver.h"

#include <cstdio>

namespace orvex {

int RunOrvexServer(int /*argc*/, char** /*argv*/) {
  std::puts("Orvex Server Daemon - Version " ORVEX_VERSION " (64-bit)");
  return 0;
}

}  // namespace orvex
