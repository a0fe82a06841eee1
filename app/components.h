#pragma once

namespace orvex {

class TOrvexServers;

// Main thread, once at start-up before any game server starts: registers the kinds of in-process
// game server the relay creates for its networks (game-server type 1: the Rise of the Triad packet
// server).
void RegisterGameServerKinds();
// Main thread. Runs the Server Manager on the host object until the operator leaves its main menu.
void RunServerManager(TOrvexServers& servers);

}  // namespace orvex
