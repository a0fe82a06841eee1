/*
 * Implements the daemon mode. The TDaemon start handler builds the host through the stored
 * factory, loads it and reports any shortfall on standard error; the stop handler unloads and
 * frees the host. When a stop-signal watcher is set, it is kept in step: it learns the pid file
 * and the host's last words, and its phase moves from loading to running or unloading. Every path
 * that frees the host clears the last words first, because the watcher would otherwise call into a
 * freed object.
 */
#include "app/server_daemon_main.h"

#include <iostream>
#include <string>
#include <vector>

#include "app/stopsignals.h"
#include "foundation/FrennTypes.h"
#include "host/orvexservers.h"

namespace orvex {

TOrvexServerDaemon::TOrvexServerDaemon(TServersFactory factory) : FFactory(std::move(factory)) {
  // Both handlers capture this, so the daemon object must outlive every call TDaemon makes to
  // them.
  SetOnStart([this](TDaemon&, bool& started) { DaemonStart(started); });
  SetOnStop([this](TDaemon&) { DaemonStop(); });
}

TOrvexServerDaemon::TOrvexServerDaemon()
    : TOrvexServerDaemon([] { return std::make_unique<TOrvexServers>(); }) {
  // Before the fork, so that the child writes the pid file and logs only to the file.
  ProcessHasConsole = false;
  Detach();
}

TOrvexServerDaemon::~TOrvexServerDaemon() = default;

void TOrvexServerDaemon::DaemonStart(bool& started) {
  try {
    FServers = FFactory();
    // Outside console mode the host has written its pid file (its creation fails otherwise).
    if (FStopSignals && !ProcessHasConsole.load()) FStopSignals->SetPidFile(FServers->PIDFilename());
    if (FStopSignals) {
      TOrvexServers* servers = FServers.get();
      FStopSignals->SetLastWords([servers] { servers->LogLastWords(); });
    }
    // A false result means no game server loaded; the unload happens below, after the phase has
    // been set.
    started = FServers->Load(false);
    // Standard error still leads to the waiting parent (TDaemon): the report reaches the starting command.
    FStartReport = StartReport(*FServers, started);
    if (started && !FStartReport.empty()) std::cerr << FStartReport << std::flush;
  } catch (...) {
    if (FStopSignals) FStopSignals->SetPhase(TStopSignals::TPhase::spUnloading);
    if (FServers) {
      std::string what = "unknown exception";
      try {
        // Rethrowing inside a nested try recovers the message of any std::exception; other types
        // keep "unknown exception".
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      FServers->Log("[ERROR] Unhandled exception: [" + what + "]", TFrennLoggerLogLevel::llMinimal);
      FServers->Unload(false);
      if (FStopSignals) FStopSignals->SetLastWords(nullptr);
      FServers.reset();
    }
    throw;
  }
  // Entering spRunning after a signal that arrived during the load requests the stop at once.
  if (FStopSignals)
    FStopSignals->SetPhase(started ? TStopSignals::TPhase::spRunning : TStopSignals::TPhase::spUnloading);
  if (!started) {
    FServers->Unload(false);
    if (FStopSignals) FStopSignals->SetLastWords(nullptr);
    FServers.reset();
  }
}

std::string StartReport(const TOrvexServers& servers, bool loaded) {
  const std::vector<std::string> problems = servers.StartProblems();
  // Example: a load with two problems gives the "started without" line, two indented lines each
  // ending in a period, and the log path.
  if (loaded && problems.empty()) return std::string();
  std::string text =
      loaded ? "Orvex Server started without all it was configured for:\n" : "No game server was loaded.\n";
  for (const std::string& problem : problems) text += "  " + problem + ".\n";
  text += "Log: " + servers.Logger().GetFileName() + "\n";
  return text;
}

void TOrvexServerDaemon::DaemonStop() {
  // The phase is set first, so a signal during the unload counts as one arriving mid-shutdown; a
  // null host leaves nothing to unload.
  if (FStopSignals) FStopSignals->SetPhase(TStopSignals::TPhase::spUnloading);
  if (!FServers) return;
  FServers->Unload(false);
  if (FStopSignals) FStopSignals->SetLastWords(nullptr);
  FServers.reset();
}

}  // namespace orvex
