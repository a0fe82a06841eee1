// What the Server Manager prints at its start and for its main menu, as a player of the console sees
// it; the whole-program tests compare its output with these.
#pragma once

#include <cstdint>
#include <string>

namespace orvex::testing {

inline constexpr const char* kManagerMainMenu =
    "\n"
    " [Main Menu]\n"
    "\n"
    " [1] Orvex Credentials\n"
    " [2] Audio Chat Settings\n"
    " [3] Admin Server Settings\n"
    " [4] Game Servers\n"
    " [5] Log Settings\n"
    " [6] Watch Log\n"
    " [7] Check For Updates\n"
    " ------------------\n"
    " [8] Submit Bug Report\n"
    " [9] Submit Feature Request\n"
    "\n"
    " Press ENTER to exit menu.\n"
    "\n"
    " Selection: ";

inline std::string ManagerStartLines(const std::string& configPath, uint16_t adminPort) {
  return "Orvex Server Manager is starting...\n"
         "Using configuration file: [" +
         configPath + "]\nUsing port: [" + std::to_string(adminPort) + "]\nStarted.\n";
}

}  // namespace orvex::testing
