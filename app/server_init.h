#pragma once

namespace orvex {

// Modes of RunCommandMode.
inline constexpr int MODE_VERSION = 0;
inline constexpr int MODE_UPDATE = 1;
inline constexpr int MODE_MANAGE = 2;
inline constexpr int MODE_MANAGE_GUI = 3;  // manage together with the gui switch: nothing is run

// Main thread. Parses the command line and runs exactly one mode: v/version, u/update, m/manage (with
// g/gui), c/console, else the daemon. An exception escaping the mode passes through; a console or
// daemon start in which no game server loaded ends with std::runtime_error.
void ServerInit();
// Main thread. Creates the host object, runs the mode and frees the host (also when the mode raises).
void RunCommandMode(int mode);
// Main thread. Hosts the game servers in the foreground until ENTER; std::runtime_error after the
// unload when none was loaded.
void RunConsoleMode();

}  // namespace orvex
