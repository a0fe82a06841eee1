#include "app/orvexserver.h"

#include <exception>
#include <iostream>

#include "app/server_init.h"

namespace orvex {

int RunOrvexServer(int /*argc*/, char** /*argv*/) {
  try {
    ServerInit();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  } catch (...) {
    std::cerr << "Unknown failure" << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace orvex
