#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "foundation/FrennLogger.h"

namespace orvex {

class TFrennIniFile;

// Where the host takes its folders and files from before it applies its own defaults: the command-line
// values, the environment, and the fixed fall-back places (fields so that tests can move them).
struct TOrvexServersOptions {
  std::string confPath;       // -C / --conf
  std::string logPath;        // -l / --log
  std::string pidFilename;    // -p / --pid
  std::string appPath;        // -a / --app
  std::string envConfigPath;  // CONFIG_PATH
  std::string envPidFile;     // PIDFILE
  std::string defaultConfPath = "/etc/orvexserver/";
  std::string defaultPidFilename = "/run/orvexserver.pid";
  std::string fallbackLogPath = "/var/log/";

  // The four command-line values of the process and the two environment variables.
  static TOrvexServersOptions FromProcess();
};

// The one host object of a process: folders, pid file (daemon only), configuration file, logger and
// update folder. Created and destroyed on the main thread; Log and the getters may be called from any
// thread once it is constructed.
class TOrvexServers {
 public:
  // Reads the process's command line and environment.
  TOrvexServers();
  // Creation in this order: folders, pid file (only while the process has no console), default
  // configuration copy, log folder, working folder := application folder, log level, logger, update
  // folder. Throws std::runtime_error / std::system_error on a file or folder failure.
  explicit TOrvexServers(const TOrvexServersOptions& options);
  // Deletes the pid file when this object wrote it, then stops the logger (queued lines are written).
  virtual ~TOrvexServers();
  TOrvexServers(const TOrvexServers&) = delete;
  TOrvexServers& operator=(const TOrvexServers&) = delete;

  // Main thread. Loads the configured game servers; true when at least one was loaded. Loading game
  // servers is not part of this build yet: nothing is loaded and the result is false.
  virtual bool Load(bool serversOnly);
  // Main thread. Releases what Load made (nothing yet).
  virtual void Unload(bool serversOnly);

  // Main thread. One update check; with fromCmdLine its messages go to standard output, else to the log.
  void CheckForUpdates(bool fromCmdLine);
  // Main thread. Runs the Server Manager until the operator leaves it (not part of this build yet).
  void ConsoleClientStart();

  // Any thread.
  void Log(const std::string& msg, TFrennLoggerLogLevel level);
  // Any thread. A new in-memory copy of the configuration file, owned by the caller.
  std::unique_ptr<TFrennIniFile> GetIniFile() const;

  bool ServersLoaded() const { return FServersLoaded; }
  TFrennLogger& Logger() const { return *FLogger; }
  const std::string& Version() const { return FVersion; }
  const std::string& AppPath() const { return FAppPath; }
  const std::string& ConfPath() const { return FConfPath; }
  const std::string& ConfFilename() const { return FConfFilename; }
  const std::string& LogPath() const { return FLogPath; }
  const std::string& PIDFilename() const { return FPIDFilename; }
  const std::string& UpdatePath() const { return FUpdatePath; }

 private:
  void WritePidFile();
  void CopyDefaultConfiguration();
  void ChooseLogFolder(const TOrvexServersOptions& options);
  void PrintOrLog(const std::string& msg, bool toStdout);

  std::recursive_mutex FCS;  // the host lock: server list and its totals
  std::string FVersion;
  bool FServersLoaded = false;
  std::string FLogPath;
  std::string FConfPath;
  std::string FAppPath;
  std::string FConfFilename;
  std::string FPIDFilename;
  bool FPidFileWritten = false;
  std::string FUpdatePath;
  bool FCommandLineUpdateCheck = false;
  std::unique_ptr<TFrennLogger> FLogger;
};

}  // namespace orvex
