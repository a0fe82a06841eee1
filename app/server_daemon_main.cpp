#include "app/server_daemon_main.h"

#include <string>

#include "app/stopsignals.h"
#include "foundation/FrennTypes.h"
#include "host/orvexservers.h"

namespace orvex {

TOrvexServerDaemon::TOrvexServerDaemon(TServersFactory factory) : FFactory(std::move(factory)) {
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
    started = FServers->Load(false);
  } catch (...) {
    if (FStopSignals) FStopSignals->SetPhase(TStopSignals::TPhase::spUnloading);
    if (FServers) {
      std::string what = "unknown exception";
      try {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      FServers->Log("[ERROR] Unhandled exception: [" + what + "]", TFrennLoggerLogLevel::llMinimal);
      FServers->Unload(false);
      FServers.reset();
    }
    throw;
  }
  if (FStopSignals)
    FStopSignals->SetPhase(started ? TStopSignals::TPhase::spRunning : TStopSignals::TPhase::spUnloading);
  if (!started) {
    FServers->Unload(false);
    FServers.reset();
  }
}

void TOrvexServerDaemon::DaemonStop() {
  if (FStopSignals) FStopSignals->SetPhase(TStopSignals::TPhase::spUnloading);
  if (!FServers) return;
  FServers->Unload(false);
  FServers.reset();
}

}  // namespace orvex
