/*
 * Runs orvexserver as a child process for tests. TestIni parses and rewrites the INI
 * configuration. PickFreePort and FreePorts choose loopback ports below the ephemeral range, and
 * BaseConfig builds the starting configuration from those ports. OrvexProcess ties these to a
 * temporary folder and a TChildProcess: its constructor picks ports and parses the base
 * configuration, Start writes FConfig into the folder, and Launch runs the binary and polls the
 * log file and captured stdout every 20 ms for a marker text. Stop sends ENTER, and the destructor
 * ends a child still running and removes the folder unless KeepDir was set.
 */
#include "support/OrvexProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace orvex::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Each char is cast to unsigned char so std::tolower gets a value in its defined range even for
// bytes above 0x7F; every case-insensitive name comparison in TestIni goes through this.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Strips spaces, tabs, CR and LF at both ends; an empty or all-blank string gives an empty result,
// e.g. "  a=b \r" becomes "a=b".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Reads the whole file as raw bytes; a missing or unreadable file yields an empty string, so a
// caller polling a log that does not exist yet just sees no text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool BindLoopback(int type, uint16_t port, uint16_t* chosen) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (ok && chosen) *chosen = ntohs(addr.sin_port);
  ::close(fd);
  return ok;
}

// Claims a port for this test process among the test processes that ctest runs at once: an exclusive
// lock on a file named after the port, held (its descriptor left open) until this process ends. Without
// it two processes could pick and check the same free port before either server binds it.
bool ClaimPortAcrossProcesses(uint16_t port) {
  // Built once per process. Mode 01777 lets any user create lock files in the folder while the
  // sticky bit keeps one user from deleting another's; chmod repeats the mode because mkdir's is
  // reduced by the umask, and both calls' errors are ignored when the folder already exists.
  static const std::string folder = [] {
    const std::string path = (std::filesystem::temp_directory_path() / "orvextest-ports").string();
    ::mkdir(path.c_str(), 01777);
    ::chmod(path.c_str(), 01777);
    return path;
  }();
  const std::string name = folder + "/" + std::to_string(port);
  // O_NOFOLLOW refuses a symbolic link at the lock path; the file is never written, only locked.
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return true;  // no shared folder: the bind checks alone decide, as before
  // LOCK_NB makes a port already locked by another test process fail at once, so the caller draws
  // another port instead of blocking.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the claim lasts as long as this process
}

}  // namespace

// ---- TestIni ----

TestIni::TestIni(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::string section;
  // Lines are handled one at a time: blank lines and ';' comments are skipped, a [name] line opens
  // a section (reusing one whose name matches in any case), and name=value lines go to the current
  // section through Set, so a repeated key keeps its first position but takes the last value. Keys
  // before any header go to a section with an empty name.
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      if (!Find(section)) FSections.push_back({section, {}});
      continue;
    }
    // Only the first '=' splits, so a value may itself hold '='; e.g. "Url = a=b" gives key "Url"
    // and value "a=b". Lines without '=' are dropped.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    Set(section, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
  }
}

// Linear search by name without regard to case; the pointer returned points into FSections and is
// invalidated by the next push_back there.
TestIni::Section* TestIni::Find(const std::string& section) {
  for (auto& s : FSections)
    if (Lower(s.name) == Lower(section)) return &s;
  return nullptr;
}

// Reuses the non-const search, which only reads FSections.
const TestIni::Section* TestIni::Find(const std::string& section) const {
  return const_cast<TestIni*>(this)->Find(section);
}

// A missing section is appended at the end. A key that matches without regard to case keeps its
// stored spelling and position and only its value changes; a new key is appended.
void TestIni::Set(const std::string& section, const std::string& key, const std::string& value) {
  Section* s = Find(section);
  if (!s) {
    FSections.push_back({section, {}});
    s = &FSections.back();
  }
  for (auto& kv : s->keys)
    if (Lower(kv.first) == Lower(key)) {
      kv.second = value;
      return;
    }
  s->keys.emplace_back(key, value);
}

// Removes every matching key in the section; a missing section or key changes nothing, and the
// section stays even when it is left empty.
void TestIni::Remove(const std::string& section, const std::string& key) {
  if (Section* s = Find(section))
    std::erase_if(s->keys, [&](const auto& kv) { return Lower(kv.first) == Lower(key); });
}

// Returns the value of the first matching key; an absent key gives nullopt, while a key present
// with an empty value gives an empty string.
std::optional<std::string> TestIni::Get(const std::string& section, const std::string& key) const {
  if (const Section* s = Find(section))
    for (const auto& kv : s->keys)
      if (Lower(kv.first) == Lower(key)) return kv.second;
  return std::nullopt;
}

// Sections missing here are appended in the order of overrides, even empty ones, and each key goes
// through Set, so an override replaces a value in place and new keys land at the end of their
// section.
void TestIni::Merge(const TestIni& overrides) {
  for (const auto& s : overrides.FSections) {
    if (!Find(s.name)) FSections.push_back({s.name, {}});
    for (const auto& kv : s.keys) Set(s.name, kv.first, kv.second);
  }
}

// Writes sections and keys in stored order with a blank line after each section and no spaces
// around '='; comments and the original spacing of parsed text are not kept.
std::string TestIni::Text() const {
  std::string out;
  for (const auto& s : FSections) {
    out += "[" + s.name + "]\n";
    for (const auto& kv : s.keys) out += kv.first + "=" + kv.second + "\n";
    out += "\n";
  }
  return out;
}

// ---- ports and configuration ----

// Ports for the servers under test come from below the kernel's ephemeral range: a client socket of a
// test running in parallel (which binds an ephemeral port) can never take a port that was handed out
// and checked here but not yet bound by the server. Nor can another test process pick it meanwhile: each
// port is claimed across processes (ClaimPortAcrossProcesses) before it is checked.
uint16_t PickFreePort() {
  // State shared by every call in this process, guarded by lock: handedOut remembers each port
  // claimed so far, and the generator is seeded from the PID and the clock so parallel test
  // processes draw different sequences.
  static std::mutex lock;
  static std::set<uint16_t> handedOut;
  static std::mt19937 random(static_cast<std::uint32_t>(::getpid()) ^
                             static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::lock_guard<std::mutex> guard(lock);
  int ephemeralLow = 32768;
  // Only the first number of the file, the low bound of the range, is read; without the file 32768
  // stays.
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeralLow;
  const int low = 10000;
  // Ports are drawn from 10000 up to one below the ephemeral low bound, and at least from 10000 to
  // 10999 when that bound is lower; e.g. with a bound of 32768 the range is 10000 to 32767.
  const int high = std::max(low + 1000, ephemeralLow) - 1;
  std::uniform_int_distribution<int> pick(low, high);
  // Up to 200 draws; a port already handed out here or locked by another process is skipped, and 0
  // is returned when no draw passes.
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<uint16_t>(pick(random));
    if (handedOut.count(port) || !ClaimPortAcrossProcesses(port)) continue;
    // Recorded before the bind checks, so a port that proved busy is not drawn again, while its
    // lock file stays held.
    handedOut.insert(port);  // claimed by this process now, whether or not it is free
    // The port must bind for both TCP and UDP, because one value may serve either protocol.
    if (!BindLoopback(SOCK_STREAM, port, nullptr) || !BindLoopback(SOCK_DGRAM, port, nullptr)) continue;
    return port;
  }
  return 0;
}

// Counts the entries of /proc/<pid>/fd; the error_code form gives 0 instead of throwing when the
// process is gone or the folder is unreadable.
int OpenDescriptors(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    (void)entry;
    ++n;
  }
  return n;
}

// Four separate picks that never repeat within the process, because PickFreePort records each one;
// any of them may be 0 when no port was found.
ServerPorts FreePorts() {
  ServerPorts ports;
  ports.ping = PickFreePort();
  ports.admin = PickFreePort();
  ports.tcp = PickFreePort();
  ports.relay = PickFreePort();
  return ports;
}

// Text that the constructor parses into FConfig and that tests change through Config() before
// Start. The ports come from p, and the base key and server password come from the shared
// constants, so LoginParams built from the same constants match.
std::string BaseConfig(const ServerPorts& p) {
  return "[OrvexServer]\n"
         "LogLevel=3\n"
         "PingPort=" +
         std::to_string(p.ping) +
         "\n"
         "AdminPort=" +
         std::to_string(p.admin) +
         "\n"
         "LocalAddress=127.0.0.1\n"
         // The web and update services on a loopback port where nothing listens: tests never reach out.
         "WebServiceURL=https://127.0.0.1:9\n"
         "UpdateHost=127.0.0.1:9\n"
         "Password=\n"
         "LocalPassword=0123456789ABCDEF0123456789ABCDEF\n"
         "NumServers=1\n"
         "PlayerBaseKey=" +
         std::string(kTestBaseKey) +
         "\n"
         "\n[Login]\nUsername=\nPassword=\nRestrictToIP=0\nAccessToken=\n"
         "\n[AudioChat]\nEnabled=0\nPort=9987\n"
         "\n[Server1]\n"
         "Name=Test Server\n"
         "RelayType=ipx\n"
         "TCPPort=" +
         std::to_string(p.tcp) +
         "\n"
         "RelayPort=" +
         std::to_string(p.relay) +
         "\n"
         "MaxConnections=64\n"
         "Password=" +
         std::string(kTestServerPassword) +
         "\n"
         "HidePings=1\n"
         "AudioChat=0\n"
         "WelcomeMessage=Welcome to the test server\n";
}

std::string Describe(const TProcessResult& r) {
  // Checked first, so a child killed at the deadline is reported as a timeout rather than by its
  // signal.
  if (r.timedOut) return "did not end in time (killed)";
  if (r.termSignal) return "ended by signal " + std::to_string(r.termSignal);
  return "exit status " + std::to_string(r.exitCode);
}

// ---- OrvexProcess ----

OrvexProcess::OrvexProcess(std::string binary) : FBinary(std::move(binary)) {
#ifdef ORVEX_BINARY
  // An empty binary falls back to the path given at build time in ORVEX_BINARY, when that is
  // defined.
  if (FBinary.empty()) FBinary = ORVEX_BINARY;
#endif
  // mkdtemp replaces the XXXXXX in place, so it needs a writable NUL-terminated buffer; on failure
  // FDir stays empty and Start refuses to run.
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvextest_XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (::mkdtemp(buf.data())) FDir = buf.data();
  // Ports and configuration exist from construction on, so a test can read Ports() and edit
  // Config() before Start.
  FPorts = FreePorts();
  FConfig = TestIni(BaseConfig(FPorts));
}

OrvexProcess::~OrvexProcess() {
  if (FStarted) FChild->Wait(0);  // kills and reaps a child still running
  // The folder is left for inspection after KeepDir(true); errors from remove_all are ignored.
  if (!FKeep && !FDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(FDir, ec);
  }
}

std::string OrvexProcess::BaseKey() const {
  // Falls back to kTestBaseKey when a test removed the key from the configuration.
  return FConfig.Get("OrvexServer", "PlayerBaseKey").value_or(kTestBaseKey);
}

bool OrvexProcess::Start(std::string* error, const std::string& waitFor, int timeoutMs) {
  if (error) error->clear();
  // A second Start is refused; after the child ends, StartAgain is the way to run it again.
  if (FDir.empty() || FStarted) {
    if (error) *error = FDir.empty() ? "no temporary folder" : "already started";
    return false;
  }
  {
    // Written and closed inside this block before the launch, so the child reads complete text;
    // trunc replaces any earlier file.
    std::ofstream conf(FConfigAsDefault ? DefaultConfigPath() : ConfigPath(),
                       std::ios::binary | std::ios::trunc);
    conf << FConfig.Text();
    if (!conf) {
      if (error) *error = "cannot write the configuration";
      return false;
    }
  }
  // The result of remove is ignored, so a folder without orvexserver.conf is no error.
  if (FConfigAsDefault) std::remove(ConfigPath().c_str());
  // The first run waits for a count of 1.
  return Launch(error, waitFor, 1, timeoutMs);
}

bool OrvexProcess::StartAgain(std::string* error, const std::string& waitFor, int timeoutMs) {
  if (!FStarted || Running()) {
    if (error) *error = FStarted ? "still running" : "never started";
    return false;
  }
  // A fresh TChildProcess replaces the one that ended, while the folder, log and configuration
  // stay on disk.
  FChild = std::make_unique<TChildProcess>();
  // The log already holds waitFor from earlier runs, so the target is one more than the current
  // count; e.g. after one start that logged "is listening..." once, this run waits for a count of
  // 2.
  return Launch(error, waitFor, waitFor.empty() ? 0 : CountInLog(waitFor) + 1, timeoutMs);
}

bool OrvexProcess::Launch(std::string* error, const std::string& waitFor, size_t count, int timeoutMs) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  const std::string dirArg = FDir + "/";
  TRunOptions options;
  options.closeStdin = false;  // ENTER on standard input stops the console mode
  // Settings recorded by the setters before Start are applied here, so changes made after a launch
  // take effect only at StartAgain.
  options.stdoutToPipe = FStdoutUnread;
  options.env = FEnv;
  options.ignoredSignals = FIgnoredSignals;
  options.fileLimitSoft = FFileLimitSoft;
  options.fileLimitHard = FFileLimitHard;
  options.fileSizeLimit = FFileSizeLimit;
  if (!FChild->Start({FBinary, "-c", "-C", dirArg, "-l", dirArg}, options))
    return fail("cannot start " + FBinary);
  // Set before waiting, so Stop, WaitExit and the destructor still handle a child that never shows
  // the text.
  FStarted = true;
  if (waitFor.empty()) return true;
  if (!WaitForCount(waitFor, count, timeoutMs)) {
    // The error text tells an early exit apart from a timeout.
    if (!Running()) return fail("the server ended before \"" + waitFor + "\"");
    return fail("no \"" + waitFor + "\" within " + std::to_string(timeoutMs) + " ms");
  }
  return true;
}

bool OrvexProcess::Running() const {
  // False before Start or while TChildProcess reports no PID.
  if (!FStarted || FChild->Pid() <= 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped by TChildProcess::Wait with its status.
  if (::waitid(P_PID, static_cast<id_t>(FChild->Pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return false;
  // With WNOHANG si_pid stays 0 while the child has not exited; a nonzero si_pid means it ended,
  // and a failing waitid also counts as not running.
  return info.si_pid == 0;
}

bool OrvexProcess::WaitForText(const std::string& text, int timeoutMs, size_t from) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::string log = LogText();
    // Only the log is searched from byte from; stdout is always searched whole.
    if (log.size() > from && log.find(text, from) != std::string::npos) return true;
    if (StdoutText().find(text) != std::string::npos) return true;
    if (!Running()) {
      // One last look: the line may have been written just before the end.
      return LogText().find(text, from) != std::string::npos || StdoutText().find(text) != std::string::npos;
    }
    if (Clock::now() >= deadline) return false;
    // Polls every 20 ms until the deadline, rereading the whole log file on each pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {
// Counts non-overlapping occurrences: after a match the search resumes past it, so "aa" in "aaa"
// counts 1.
size_t CountIn(const std::string& haystack, const std::string& text) {
  size_t count = 0;
  for (size_t pos = haystack.find(text); pos != std::string::npos; pos = haystack.find(text, pos + text.size()))
    ++count;
  return count;
}
}  // namespace

size_t OrvexProcess::CountInLog(const std::string& text) const {
  return std::max(CountIn(LogText(), text), CountIn(StdoutText(), text));
}

bool OrvexProcess::WaitForCount(const std::string& text, size_t count, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (CountInLog(text) >= count) return true;
    // After the child ends, one more count is taken, so text written just before the exit still
    // counts.
    if (!Running()) return CountInLog(text) >= count;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string OrvexProcess::LogText() const { return ReadFile(LogPath()); }
std::string OrvexProcess::StdoutText() const { return FChild->Stdout(); }
std::string OrvexProcess::StderrText() const { return FChild->Stderr(); }

// Searches the child's stderr for fixed marker texts; the fixture's TearDown expects none of them.
bool OrvexProcess::SanitizerReported() const {
  std::string err = StderrText();
  for (const char* marker : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "runtime error:", "ThreadSanitizer: reported"})
    if (err.find(marker) != std::string::npos) return true;
  return false;
}

TProcessResult OrvexProcess::Stop(int timeoutMs) {
  // Before Start an empty result is returned without waiting.
  if (!FStarted) return {};
  FChild->WriteStdin("\n");
  FChild->CloseStdin();
  return FChild->Wait(timeoutMs);
}

TProcessResult OrvexProcess::WaitExit(int timeoutMs) {
  if (!FStarted) return {};
  return FChild->Wait(timeoutMs);
}

std::string OrvexProcess::Describe() const {
  // Built from the current files and pipe contents, so it can be called after Stop.
  return "---- folder: " + FDir + "\n---- orvexserver.log:\n" + LogText() + "---- stdout:\n" + StdoutText() +
         "---- stderr:\n" + StderrText();
}

}  // namespace orvex::testing
