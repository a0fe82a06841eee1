#pragma once

namespace orvex {

// Mode dispatch: version, update, manage, console or daemon. Returns the exit status.
int RunOrvexServer(int argc, char** argv);

}  // namespace orvex
