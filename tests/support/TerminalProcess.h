#pragma once
// Runs an executable on a pseudo-terminal, as an operator would at a terminal: the child gets the
// terminal's slave side as its controlling terminal, standard input, output and error; the test types
// lines into the master side and reads what the child writes (with the terminal's echo of what was
// typed, unless the child turned echo off). Unlike PtyProcess, the terminal keeps its echo as an
// operator's terminal has it, so a test sees whether what was typed (a password) is echoed.
// An object is used by one thread at a time.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace orvex::testing {

class TTerminalProcess {
 public:
  TTerminalProcess() = default;
  ~TTerminalProcess();  // hangs up and kills a child still running
  TTerminalProcess(const TTerminalProcess&) = delete;
  TTerminalProcess& operator=(const TTerminalProcess&) = delete;

  // Starts args[0] with the arguments; unsetEnv names variables removed for the child. False (with the
  // reason in *error) when the terminal or the child could not be made.
  bool Start(const std::vector<std::string>& args, const std::vector<std::string>& unsetEnv = {},
             std::string* error = nullptr);

  // Reads what the child writes until text appears after the read mark, or timeoutMs passes; on success
  // the mark moves past the text. The whole output stays in Output().
  bool WaitFor(const std::string& text, int timeoutMs = 20000);
  // Types one line (the text and ENTER).
  void Type(const std::string& line);
  // WaitFor(prompt), then Type(line); false when the prompt did not come.
  bool Answer(const std::string& prompt, const std::string& line, int timeoutMs = 20000);
  // What came after the read mark so far (reads what is waiting first).
  std::string Pending();

  // Closes the master side (the terminal hangs up) and waits for the child to end. Returns its exit
  // status, or -1 when it was killed at the deadline or by a signal.
  int HangUp(int timeoutMs = 20000);
  // Waits for the child to end by itself; its exit status, or -1 at the deadline (the child then runs on).
  int WaitExit(int timeoutMs = 20000);

  // Everything the child wrote, with the terminal's CR LF line ends turned into LF.
  const std::string& Output() const { return FOutput; }
  size_t Mark() const { return FMark; }

 private:
  // Reads what is waiting, up to waitMs for the first byte; false once the terminal gives no more.
  bool ReadSome(int waitMs);

  pid_t FPid = -1;
  int FMaster = -1;
  int FExitStatus = -1;
  bool FReaped = false;
  std::string FOutput;
  size_t FMark = 0;
};

}  // namespace orvex::testing
