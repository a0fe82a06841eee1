// Runs the built orvexserver as a child process for whole-program tests and benchmarks: a temporary
// folder holding its configuration and log, free loopback ports, console mode with stdin as a pipe,
// a start deadline on the "listening" line and a stop by ENTER with a kill deadline.
// An object is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/RunProcess.h"

namespace orvex::testing {

// INI text as an ordered list of sections and keys; names compare without regard to case.
class TestIni {
 public:
  TestIni() = default;
  explicit TestIni(const std::string& text);
  void Set(const std::string& section, const std::string& key, const std::string& value);
  void Remove(const std::string& section, const std::string& key);
  std::optional<std::string> Get(const std::string& section, const std::string& key) const;
  // Applies every section and key of `overrides` on top of this.
  void Merge(const TestIni& overrides);
  std::string Text() const;

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
  };
  Section* Find(const std::string& section);
  const Section* Find(const std::string& section) const;
  std::vector<Section> FSections;
};

// A loopback port free for TCP and UDP at once, never handed out twice in this process.
uint16_t PickFreePort();

// The descriptors a process has open (its entries in /proc/<pid>/fd).
int OpenDescriptors(pid_t pid);

// The base configuration a test server starts from: one game server on the given ports, audio chat off,
// no web credentials, log level 3.
struct ServerPorts {
  uint16_t ping = 0;
  uint16_t admin = 0;
  uint16_t tcp = 0;
  uint16_t relay = 0;
};
inline constexpr const char* kTestBaseKey = "Qm7Zt2Lr9XcV4pNw8Ks1Hd6Gf3Jy5Ub0";
inline constexpr const char* kTestServerPassword = "secret";
std::string BaseConfig(const ServerPorts& ports);
// Four ports from PickFreePort.
ServerPorts FreePorts();

// True when the child ended by itself with exit status 0.
inline bool CleanExit(const TProcessResult& result) {
  return !result.timedOut && result.termSignal == 0 && result.exitCode == 0;
}
std::string Describe(const TProcessResult& result);

class OrvexProcess {
 public:
  // Makes the temporary folder and picks the ports; `binary` defaults to the built executable.
  explicit OrvexProcess(std::string binary = {});
  ~OrvexProcess();  // kills a process still running; removes the folder unless kept
  OrvexProcess(const OrvexProcess&) = delete;
  OrvexProcess& operator=(const OrvexProcess&) = delete;

  const std::string& Dir() const { return FDir; }
  const ServerPorts& Ports() const { return FPorts; }
  TestIni& Config() { return FConfig; }
  std::string ConfigPath() const { return FDir + "/orvexserver.conf"; }
  std::string LogPath() const { return FDir + "/orvexserver.log"; }
  std::string BaseKey() const;  // PlayerBaseKey of the configuration written

  // Writes the configuration, starts the process and, when `waitFor` is not empty, waits until that
  // text appears in the log or on standard output. False (with the reason) when the process ends or the
  // deadline passes first.
  bool Start(std::string* error = nullptr, const std::string& waitFor = "is listening...",
             int timeoutMs = 30000);
  // After the process started by Start has ended: starts it again in the same folder, without writing the
  // configuration (the next start of an operator), and waits for one more `waitFor` than the log holds.
  bool StartAgain(std::string* error = nullptr, const std::string& waitFor = "is listening...",
                  int timeoutMs = 30000);
  // Before Start: the configuration goes to orvexserver_default.conf, and there is no orvexserver.conf
  // (a first start of a new installation).
  void SetConfigAsDefault(bool value) { FConfigAsDefault = value; }
  std::string DefaultConfigPath() const { return FDir + "/orvexserver_default.conf"; }
  // True while the child has not ended (it is not reaped here).
  bool Running() const;
  bool Started() const { return FStarted; }
  // Before Start: standard output goes to a pipe nobody reads. After: the reader goes away.
  void SetStdoutUnread(bool value) { FStdoutUnread = value; }
  void CloseStdoutReader() { FChild->CloseStdoutPipe(); }
  // The child's process ID; 0 or less before Start.
  int Pid() const { return FChild->Pid(); }

  // Waits until `text` appears in the log file or on standard output, counting from byte `from` of the log.
  bool WaitForText(const std::string& text, int timeoutMs = 10000, size_t from = 0);
  // Number of times `text` occurs in the log: the larger of its counts in the log file and on standard
  // output. The console echo is written at once by the logging thread, while the file is written later by
  // the logger's own thread, so a line just logged is counted even before it reaches the file.
  size_t CountInLog(const std::string& text) const;
  // Waits until CountInLog(text) reaches `count`.
  bool WaitForCount(const std::string& text, size_t count, int timeoutMs = 10000);
  std::string LogText() const;
  std::string StdoutText() const;
  std::string StderrText() const;
  // A sanitizer report (ThreadSanitizer, AddressSanitizer, UndefinedBehaviorSanitizer) on stderr.
  bool SanitizerReported() const;

  // Writes ENTER to standard input and waits for the end; SIGKILL after the deadline.
  TProcessResult Stop(int timeoutMs = 30000);
  // Waits for the process to end by itself (e.g. a failed load); SIGKILL after the deadline.
  TProcessResult WaitExit(int timeoutMs = 30000);

  // An environment variable set for the process (before Start).
  void SetEnv(const std::string& name, const std::string& value) { FEnv.emplace_back(name, value); }
  // A signal the process starts with ignored (before Start).
  void IgnoreAtStart(int sig) { FIgnoredSignals.push_back(sig); }
  // The limit of open files the process starts with (before Start); the hard one at most ours.
  void SetOpenFileLimit(unsigned long soft, unsigned long hard) {
    FFileLimitSoft = soft;
    FFileLimitHard = hard;
  }

  // The file size limit the process starts with, in bytes (before Start; 0: none).
  void SetFileSizeLimit(unsigned long bytes) { FFileSizeLimit = bytes; }

  void KeepDir(bool keep) { FKeep = keep; }
  // Log, stdout and stderr, for a failure message.
  std::string Describe() const;

 private:
  std::string FBinary;
  std::string FDir;
  ServerPorts FPorts;
  TestIni FConfig;
  // Starts the child on the folder as it is and waits for `count` occurrences of waitFor.
  bool Launch(std::string* error, const std::string& waitFor, size_t count, int timeoutMs);
  std::unique_ptr<TChildProcess> FChild = std::make_unique<TChildProcess>();
  bool FStarted = false;
  bool FConfigAsDefault = false;
  bool FKeep = false;
  std::vector<std::pair<std::string, std::string>> FEnv;
  std::vector<int> FIgnoredSignals;
  bool FStdoutUnread = false;
  unsigned long FFileLimitSoft = 0;
  unsigned long FFileLimitHard = 0;
  unsigned long FFileSizeLimit = 0;
};

}  // namespace orvex::testing
