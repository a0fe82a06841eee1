#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/daemon.h"

namespace orvex {

class TOrvexServers;
class TStopSignals;

// The daemon mode: a TDaemon whose start handler creates and loads the host object and whose stop
// handler unloads and frees it. Main thread only.
class TOrvexServerDaemon : public TDaemon {
 public:
  using TServersFactory = std::function<std::unique_ptr<TOrvexServers>()>;

  // Sets the handlers, clears ProcessHasConsole and forks: only the child (or, when the fork fails,
  // the one foreground process) returns from here.
  TOrvexServerDaemon();
  // Without detaching, with the given way of making the host object (used by tests).
  explicit TOrvexServerDaemon(TServersFactory factory);
  ~TOrvexServerDaemon() override;

  // The host object: set from a successful start until the stop; null otherwise.
  TOrvexServers* Servers() const { return FServers.get(); }
  // The stop signals' watcher to tell the phases of the start and the stop, and the pid file (null: none).
  void SetStopSignals(TStopSignals* stopSignals) { FStopSignals = stopSignals; }
  // After Run: what the start told on standard error (StartReport), also when nothing was loaded.
  const std::string& StartReportText() const { return FStartReport; }

 private:
  // Creates and loads the host. A load without game servers unloads and frees it again and reports no
  // start. Any failure is logged when the host exists, the host is unloaded and freed, and the failure
  // goes on.
  void DaemonStart(bool& started);
  void DaemonStop();

  TServersFactory FFactory;
  std::unique_ptr<TOrvexServers> FServers;
  TStopSignals* FStopSignals = nullptr;
  std::string FStartReport;
};

// What a start tells the operator on standard error once the host has loaded: "" when every port and game
// server it was configured for started; else each that did not (and each refused value) with its reason,
// and the log's path. When nothing was loaded it begins with "No game server was loaded.".
std::string StartReport(const TOrvexServers& servers, bool loaded);

}  // namespace orvex
