#pragma once

#include <string>

namespace orvex {

class TFrennCommandLine;

// Modes of RunCommandMode.
inline constexpr int MODE_VERSION = 0;
inline constexpr int MODE_UPDATE = 1;
inline constexpr int MODE_MANAGE = 2;
inline constexpr int MODE_MANAGE_GUI = 3;  // manage together with the gui switch: nothing is run

// The text printed for -h / --help, and with an unknown option.
extern const char* const kUsageText;

// Main thread. Parses the command line and runs exactly one mode: h/help, v/version, u/update, m/manage
// (with g/gui), c/console, else the daemon. A command line with an unknown option (or a switch given a
// value, or a value option given none) runs nothing: the reason and the usage text go to standard
// error. Returns the exit status. An exception escaping the mode passes through; a console or daemon
// start in which no game server loaded ends with std::runtime_error whose text is the start's report
// (StartReport: "No game server was loaded.", each reason, the log's path).
int ServerInit();
// The reason why the command line cannot be run, or "" when every item is one the program knows.
std::string CommandLineError(const TFrennCommandLine& cmd);
// Main thread. Creates the host object, runs the mode and frees the host (also when the mode raises).
// Returns the exit status: 1 when an update check could not be made.
int RunCommandMode(int mode);
// Main thread. Hosts the game servers in the foreground until ENTER, SIGINT, SIGTERM or SIGHUP (one that
// was ignored at the start stays ignored; a second one during the load or the unload ends the process at
// once, see TStopSignals); std::runtime_error after the unload when none was loaded. What did not start
// goes to standard error once the load is over (StartReport).
void RunConsoleMode();

}  // namespace orvex
