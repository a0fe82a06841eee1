// The project's stand-in for the voice chat server kit: one library instance with its logging callback,
// virtual servers that bind their UDP voice port and hand out IDs and key pairs, channels with their
// variables, deletion, error codes with texts and a version text. It carries no voice: the voice port is
// bound and nothing is ever read from it or sent on it.
//
// For tests, ORVEX_VOICEKIT_FAIL (read by ts3server_initServerLib) holds a comma-separated list of
// failures to act out: "init" (the library does not start), "channel" (channel creation fails),
// "delete" (channel deletion fails), "notext" (error codes have no text).
//
// Threads: every function may be called from any thread; the state is guarded by one mutex. Log lines
// reach the callback without that mutex held, either on the calling thread or on the library's own
// logging thread, so a callback may call back into the library.
#include "voicekit/voicekit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Returned by ts3server_getServerLibVersion and written in the first log line of each start.
constexpr const char* kVersion = "3.99.0 [Orvex stand-in, no voice]";
// NewKeyPair puts this before its 64 hex digits; a key pair passed in by the caller is kept as
// given.
constexpr const char* kKeyPairPrefix = "ovk1:";
// Every virtual server gets channel 1 at creation and it can never be deleted, so channel IDs
// handed out start at 2.
constexpr uint64_t kDefaultChannel = 1;

// Error codes of the stand-in, each with its text.
enum : unsigned int {
  // The codes are grouped by their high byte: 0x01 library state, 0x02 arguments and memory, 0x04
  // virtual servers, 0x05 channels.
  kOk = 0,
  kErrUndefined = 0x0001,
  kErrAlreadyInitialised = 0x0101,
  kErrNotInitialised = 0x0102,
  kErrStartRefused = 0x0103,
  kErrParameter = 0x0201,
  kErrNoMemory = 0x0202,
  kErrServerNotFound = 0x0401,
  kErrPortBind = 0x0402,
  kErrChannelNotFound = 0x0501,
  kErrChannelNameMissing = 0x0502,
  kErrChannelNameInUse = 0x0503,
  kErrChannelCreateRefused = 0x0504,
  kErrChannelDeleteRefused = 0x0505,
  kErrDefaultChannel = 0x0506,
  kErrParentNotFound = 0x0507,
};

// Returns static texts, so callers never free them; an unknown code gives nullptr, which
// ts3server_getGlobalErrorMessage turns into kErrParameter.
const char* ErrorText(unsigned int code) {
  switch (code) {
    case kOk:
      return "ok";
    case kErrUndefined:
      return "undefined error";
    case kErrAlreadyInitialised:
      return "the library is already running";
    case kErrNotInitialised:
      return "the library is not running";
    case kErrStartRefused:
      return "library start refused (ORVEX_VOICEKIT_FAIL=init)";
    case kErrParameter:
      return "invalid parameter";
    case kErrNoMemory:
      return "out of memory";
    case kErrServerNotFound:
      return "virtual server not found";
    case kErrPortBind:
      return "the voice port cannot be bound";
    case kErrChannelNotFound:
      return "channel not found";
    case kErrChannelNameMissing:
      return "channel name missing";
    case kErrChannelNameInUse:
      return "channel name is already in use";
    case kErrChannelCreateRefused:
      return "channel creation refused (ORVEX_VOICEKIT_FAIL=channel)";
    case kErrChannelDeleteRefused:
      return "channel deletion refused (ORVEX_VOICEKIT_FAIL=delete)";
    case kErrDefaultChannel:
      return "the default channel cannot be deleted";
    case kErrParentNotFound:
      return "parent channel not found";
    default:
      return nullptr;
  }
}

struct Channel {
  // 0 means no parent; the default channel has it, while every channel made by
  // ts3server_flushChannelCreation gets an existing non-zero parent.
  uint64_t parent = 0;
  std::string name;
  std::string password;
  int codec = 0;
  int codecQuality = 7;
  // Both flags are stored as 0 or 1 whatever value is set.
  int permanent = 0;
  int semiPermanent = 0;
};

struct VirtualServer {
  // Closed by ts3server_stopVirtualServer or ts3server_destroyServerLib; nothing is ever read from
  // it or sent on it.
  int fd = -1;  // the bound voice port
  unsigned int port = 0;
  std::string ip, name, keyPair, welcomeMessage, password;
  unsigned int maxClients = 0;
  std::map<uint64_t, Channel> channels;  // 0 is the channel being prepared
  // Grows with each created channel and never goes back, so a deleted channel's ID is not reused.
  uint64_t nextChannel = kDefaultChannel + 1;
};

struct LogLine {
  int level = 0;
  std::string channel;
  // The virtual server ID the line belongs to, or 0 for library-wide lines.
  uint64_t id = 0;
  std::string text;
};

// The library's state; guarded by gMu. It lives on the heap and is never destroyed, so a process that
// exits without ending the library (exit() from anywhere) does not tear it down under its thread.
struct State {
  std::mutex mu;
  bool running = false;
  // Called with the message, level, log channel, server ID, time and the complete joined line.
  void (*logCallback)(const char*, int, const char*, uint64_t, const char*, const char*) = nullptr;
  // Bit mask given at start; lines are kept only when LogType_USERLOGGING is set in it.
  int logTypes = 0;
  // A line whose level number is above this is dropped; each start resets it to LogLevel_INFO.
  int verbosity = LogLevel_INFO;
  bool failChannel = false, failDelete = false, noText = false;
  std::map<uint64_t, VirtualServer> servers;
  uint64_t nextServer = 1;
  // The logging thread and its queue; queueCond wakes the thread.
  std::thread logThread;
  std::condition_variable queueCond;
  std::deque<LogLine> queue;
  bool logThreadStop = false;
};
// The references below are bound to the heap object during static initialisation and stay valid
// until the process ends, since the object is never freed.
State& gState = *new State;
std::mutex& gMu = gState.mu;
bool& gRunning = gState.running;
auto& gLogCallback = gState.logCallback;
int& gLogTypes = gState.logTypes;
int& gVerbosity = gState.verbosity;
bool& gFailChannel = gState.failChannel;
bool& gFailDelete = gState.failDelete;
bool& gNoText = gState.noText;
std::map<uint64_t, VirtualServer>& gServers = gState.servers;
uint64_t& gNextServer = gState.nextServer;
std::thread& gLogThread = gState.logThread;
std::condition_variable& gQueueCond = gState.queueCond;
std::deque<LogLine>& gQueue = gState.queue;
bool& gLogThreadStop = gState.logThreadStop;

// Splits the list at commas and compares each item whole, with no trimming: "init,delete" matches
// "init" and "delete", while "init, delete" does not match "delete" because of the space.
bool Has(const std::string& list, const char* word) {
  size_t start = 0;
  // The <= lets an item after a trailing comma, or an empty list, be checked as an empty item
  // before the loop ends.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (list.compare(start, end - start, word) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Local time with microseconds; tm_year counts from 1900 and tm_mon from 0, hence the corrections,
// and the 26 characters fit the 64-byte buffer.
std::string Now() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  tm t{};
  ::localtime_r(&tv.tv_sec, &t);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06ld", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<long>(tv.tv_usec));
  return text;
}

const char* LevelName(int level) {
  static const char* const names[] = {"CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVEL"};
  // A level outside 0 to 5 is named INFO.
  return level >= 0 && level <= 5 ? names[level] : "INFO";
}

// Hands lines to the callback; the caller holds no lock.
void Deliver(void (*callback)(const char*, int, const char*, uint64_t, const char*, const char*),
             const std::vector<LogLine>& lines) {
  if (callback == nullptr) return;
  for (const LogLine& l : lines) {
    const std::string time = Now();
    // 24 bytes hold the 20 digits of the largest uint64_t plus the terminator.
    char id[24];
    std::snprintf(id, sizeof id, "%llu", static_cast<unsigned long long>(l.id));
    const std::string complete = time + "|" + LevelName(l.level) + "|" + l.channel + "|" + id + "|" + l.text;
    callback(l.text.c_str(), l.level, l.channel.c_str(), l.id, time.c_str(), complete.c_str());
  }
}

// Lines kept while gMu is held and delivered once it is released, on the calling thread.
struct Pending {
  std::vector<LogLine> lines;
  void (*callback)(const char*, int, const char*, uint64_t, const char*, const char*) = nullptr;
  // Applies the same filter as Queue and captures the callback while gMu is held, so the
  // destructor needs no lock.
  void Add(int level, const char* channel, uint64_t id, std::string text) {  // gMu held
    if ((gLogTypes & LogType_USERLOGGING) == 0 || level > gVerbosity || gLogCallback == nullptr) return;
    callback = gLogCallback;
    lines.push_back(LogLine{level, channel, id, std::move(text)});
  }
  // In each function Pending is declared before the lock_guard, so the guard is destroyed first
  // and gMu is already free here; declared after it, a callback calling back into the library
  // would try to take gMu again on the same thread.
  ~Pending() { Deliver(callback, lines); }
};

// Queues a line for the logging thread; gMu held.
void Queue(int level, const char* channel, uint64_t id, std::string text) {
  if ((gLogTypes & LogType_USERLOGGING) == 0 || level > gVerbosity || gLogCallback == nullptr) return;
  gQueue.push_back(LogLine{level, channel, id, std::move(text)});
  // Wakes the logging thread, which takes the line once the caller releases gMu.
  gQueueCond.notify_one();
}

// Started by ts3server_initServerLib and joined by ts3server_destroyServerLib; it takes the whole
// queue as one batch and delivers it with gMu released, so callbacks may call back into the
// library.
void LogThread() {
  std::unique_lock lock(gMu);
  for (;;) {
    gQueueCond.wait(lock, [] { return gLogThreadStop || !gQueue.empty(); });
    // Reached only once stop was asked and the queue is empty, so lines queued before the stop are
    // still delivered.
    if (gQueue.empty()) return;  // stop asked and everything delivered
    std::vector<LogLine> lines(gQueue.begin(), gQueue.end());
    gQueue.clear();
    // Read afresh for each batch, since a restart can change the callback.
    auto callback = gLogCallback;
    lock.unlock();
    Deliver(callback, lines);
    lock.lock();
  }
}

// Uses malloc so the caller frees the text with ts3server_freeMemory; nullptr on allocation
// failure becomes kErrNoMemory for the caller.
char* CopyText(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// 32 random bytes, each written as two hex digits from its high and low nibble, so the result is
// the prefix plus 64 digits.
std::string NewKeyPair() {
  std::random_device rd;
  std::string out = kKeyPairPrefix;
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    const unsigned v = rd() & 0xFFu;
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

// The pointer stays valid until that server's map entry is erased, as std::map keeps other nodes
// in place.
VirtualServer* FindServer(uint64_t serverID) {  // gMu held
  auto it = gServers.find(serverID);
  return it == gServers.end() ? nullptr : &it->second;
}

// Inner quotes are not escaped; the result is only used in log text.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

extern "C" {

unsigned int ts3server_initServerLib(const struct ServerLibFunctions* functionPointers, int usedLogTypes,
                                     const char* logFileFolder) {
  // Declared before the lock so its lines reach the callback after gMu is released.
  Pending pending;
  std::lock_guard lock(gMu);
  if (gRunning) return kErrAlreadyInitialised;
  // Read on every start, so the failure flags can differ from one start to the next; they are set
  // even when init then fails.
  const char* env = std::getenv("ORVEX_VOICEKIT_FAIL");
  const std::string fail = env ? env : "";
  gFailChannel = Has(fail, "channel");
  gFailDelete = Has(fail, "delete");
  gNoText = Has(fail, "notext");
  if (Has(fail, "init")) return kErrStartRefused;
  // With no function table there is no callback and every log line is dropped.
  gLogCallback = functionPointers ? functionPointers->onUserLoggingMessageEvent : nullptr;
  gLogTypes = usedLogTypes;
  gVerbosity = LogLevel_INFO;
  gRunning = true;
  gLogThreadStop = false;
  // The new thread blocks on gMu until this call returns.
  gLogThread = std::thread(LogThread);
  pending.Add(LogLevel_INFO, "ServerLibPriv", 0, std::string("Server Lib version: ") + kVersion);
  pending.Add(LogLevel_WARNING, "ServerLibPriv", 0, "stand-in library: voice is not carried");
  if (logFileFolder != nullptr)
    pending.Add(LogLevel_INFO, "ServerLibPriv", 0,
                std::string("no log files are written to ") + logFileFolder);
  return kOk;
}

unsigned int ts3server_destroyServerLib(void) {
  // Takes the logging thread out of the state so it can be joined without holding gMu.
  std::thread thread;
  {
    std::lock_guard lock(gMu);
    if (!gRunning) return kErrNotInitialised;
    for (auto& [id, server] : gServers) {
      if (server.fd >= 0) ::close(server.fd);
      // Queued lines still reach the callback: the thread drains the queue before it ends.
      Queue(LogLevel_INFO, "VirtualServer", id, "virtual server stopped");
    }
    gServers.clear();
    Queue(LogLevel_INFO, "ServerLibPriv", 0, "Server Lib shut down");
    gLogThreadStop = true;
    gQueueCond.notify_one();
    thread.swap(gLogThread);
  }
  // The logging thread delivers what is queued and ends; nothing calls back afterwards.
  if (thread.joinable()) thread.join();
  std::lock_guard lock(gMu);
  gRunning = false;
  gLogCallback = nullptr;
  gQueue.clear();
  // Server IDs start again at 1 after the next start.
  gNextServer = 1;
  return kOk;
}

unsigned int ts3server_getServerLibVersion(char** result) {
  // Works without a running library, since the version is fixed.
  if (result == nullptr) return kErrParameter;
  *result = CopyText(kVersion);
  return *result ? kOk : kErrNoMemory;
}

unsigned int ts3server_getGlobalErrorMessage(unsigned int errorCode, char** error) {
  if (error == nullptr) return kErrParameter;
  *error = nullptr;
  bool noText;
  {
    std::lock_guard lock(gMu);
    noText = gNoText;
  }
  const char* text = ErrorText(errorCode);
  // With the "notext" failure, or an unknown code, no text is given and the call fails with
  // kErrParameter.
  if (noText || text == nullptr) return kErrParameter;
  *error = CopyText(text);
  return *error ? kOk : kErrNoMemory;
}

unsigned int ts3server_freeMemory(void* pointer) {
  // free ignores nullptr, so this always succeeds.
  std::free(pointer);
  return kOk;
}

// Needs no running library; the next start resets the value to LogLevel_INFO.
unsigned int ts3server_setLogVerbosity(enum LogLevel logVerbosity) {
  std::lock_guard lock(gMu);
  gVerbosity = static_cast<int>(logVerbosity);
  return kOk;
}

unsigned int ts3server_createVirtualServer(unsigned int serverPort, const char* serverIp,
                                           const char* serverName, const char* serverKeyPair,
                                           unsigned int serverMaxClients, uint64_t* result) {
  Pending pending;
  std::lock_guard lock(gMu);
  if (!gRunning) return kErrNotInitialised;
  // The port must fit 1 to 65535; 0 is refused rather than left to the system to choose.
  if (result == nullptr || serverIp == nullptr || serverName == nullptr || serverPort == 0 ||
      serverPort > 65535)
    return kErrParameter;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(serverPort));
  // Only a numeric IPv4 address is accepted; a host name or IPv6 address gives kErrParameter.
  if (::inet_pton(AF_INET, serverIp, &addr.sin_addr) != 1) return kErrParameter;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A port already bound, or a failed socket, gives kErrPortBind and an error line on the calling
  // thread.
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    pending.Add(LogLevel_ERROR, "VirtualServer", 0,
                "could not bind " + std::string(serverIp) + ":" + std::to_string(serverPort));
    return kErrPortBind;
  }
  // IDs start at 1, which lets ts3server_getVirtualServerList end its list with 0.
  const uint64_t id = gNextServer++;
  VirtualServer& s = gServers[id];
  s.fd = fd;
  s.port = serverPort;
  s.ip = serverIp;
  s.name = serverName;
  s.maxClients = serverMaxClients;
  // A null or empty key pair gets a newly made one.
  const bool given = serverKeyPair != nullptr && serverKeyPair[0] != '\0';
  s.keyPair = given ? serverKeyPair : NewKeyPair();
  Channel def;
  def.name = "Default Channel";
  def.permanent = 1;
  s.channels[kDefaultChannel] = def;
  *result = id;
  Queue(LogLevel_INFO, "VirtualServer", id,
        "virtual server " + Quoted(s.name) + " started on " + s.ip + ":" + std::to_string(s.port) +
            ", max clients " + std::to_string(s.maxClients) + ", " +
            (given ? "with the given key pair" : "with a new key pair"));
  return kOk;
}

// The queued line uses serverID because s points into the erased entry.
unsigned int ts3server_stopVirtualServer(uint64_t serverID) {
  std::lock_guard lock(gMu);
  if (!gRunning) return kErrNotInitialised;
  VirtualServer* s = FindServer(serverID);
  if (s == nullptr) return kErrServerNotFound;
  if (s->fd >= 0) ::close(s->fd);
  gServers.erase(serverID);
  Queue(LogLevel_INFO, "VirtualServer", serverID, "virtual server stopped");
  return kOk;
}

unsigned int ts3server_getVirtualServerKeyPair(uint64_t serverID, char** result) {
  if (result == nullptr) return kErrParameter;
  *result = nullptr;
  std::lock_guard lock(gMu);
  if (!gRunning) return kErrNotInitialised;
  VirtualServer* s = FindServer(serverID);
  if (s == nullptr) return kErrServerNotFound;
  *result = CopyText(s->keyPair);
  return *result ? kOk : kErrNoMemory;
}

unsigned int ts3server_getVirtualServerList(uint64_t** result) {
  if (result == nullptr) return kErrParameter;
  *result = nullptr;
  std::lock_guard lock(gMu);
  if (!gRunning) return kErrNotInitialised;
  // One slot more than there are servers for the closing 0: servers 1 and 3 give {1, 3, 0}, and no
  // servers give just {0}.
  auto* ids = static_cast<uint64_t*>(std::malloc((gServers.size() + 1) * sizeof(uint64_t)));
  if (ids == nullptr) return kErrNoMemory;
  size_t i = 0;
  for (const auto& entry : gServers) ids[i++] = entry.first;
  ids[i] = 0;
  *result = ids;
  return kOk;
}

unsigned int ts3server_setVirtualServerVariableAsString(uint64_t serverID, enum VirtualServerProperties flag,
                                                        const char* value) {
  std::lock_guard lock(gMu);
  if (!gRunning) return kErrNotInitialised;
  VirtualServer* s = FindServer(serverID);
  if (s == nullptr) return kErrServerNotFound;
  if (value == nullptr) return kErrParameter;
  // Only the welcome message and the password are accepted; any other property falls through to
  // kErrParameter.
  switch (flag) {
    case VIRTUALSERVER_WELCOMEMESSAGE:
      s->welcomeMessage = value;
      return kOk;
    case VIRTUALSERVER_PASSWORD:
      s->password = value;
      return kOk;
  }
  return kErrParameter;
}

// Changes are stored as soon as they are set, so flushing only checks the server and writes a log
// line.
unsigned int ts3server_flushVirtualServerVariable(uint64_t serverID) {
  std::lock_guard lock(gMu);
  if (!gRunning) return kErrNotInitialised;
  if (FindServer(serverID) == nullptr) return kErrServerNotFound;
  Queue(LogLevel_INFO, "VirtualServer", serverID, "virtual server variables applied");
  return kOk;
}

unsigned int ts3server_setChannelVariableAsInt(uint64_t serverID, uint64_t channelID,
                                               enum ChannelProperties flag, int value) {
  std::lock_guard lock(gMu);
  if (!gRunning) return kErrNotInitialised;
  VirtualServer* s = FindServer(serverID);
  if (s == nullptr) return kErrServerNotFound;
  auto it = s->channels.find(channelID);
  if (it == s->channels.end()) {
    // Channel 0 is the prepared channel, made on first use from Channel's defaults (quality 7);
    // any other channel must already exist.
    if (channelID != 0) return kErrChannelNotFound;
    it = s->channels.emplace(0, Channel{}).first;
  }
  Channel& c = it->second;
  switch (flag) {
    case CHANNEL_CODEC:
      c.codec = value;
      return kOk;
    case CHANNEL_CODEC_QUALITY:
      c.codecQuality = value;
      return kOk;
    case CHANNEL_FLAG_PERMANENT:
      // Any non-zero value is stored as 1, so 5 becomes 1.
      c.permanent = value != 0;
      return kOk;
    case CHANNEL_FLAG_SEMI_PERMANENT:
      c.semiPermanent = value != 0;
      return kOk;
    default:
      return kErrParameter;
  }
}

unsigned int ts3server_setChannelVariableAsString(uint64_t serverID, uint64_t channelID,
                                                  enum ChannelProperties flag, const char* value) {
  std::lock_guard lock(gMu);
  if (!gRunning) return kErrNotInitialised;
  VirtualServer* s = FindServer(serverID);
  if (s == nullptr) return kErrServerNotFound;
  // Checked before the prepared channel is made, so a null value leaves no entry behind.
  if (value == nullptr) return kErrParameter;
  auto it = s->channels.find(channelID);
  if (it == s->channels.end()) {
    if (channelID != 0) return kErrChannelNotFound;
    it = s->channels.emplace(0, Channel{}).first;
  }
  switch (flag) {
    case CHANNEL_NAME:
      it->second.name = value;
      return kOk;
    case CHANNEL_PASSWORD:
      it->second.password = value;
      return kOk;
    default:
      return kErrParameter;
  }
}

unsigned int ts3server_flushChannelVariable(uint64_t serverID, uint64_t channelID) {
  std::lock_guard lock(gMu);
  if (!gRunning) return kErrNotInitialised;
  VirtualServer* s = FindServer(serverID);
  if (s == nullptr) return kErrServerNotFound;
  auto it = s->channels.find(channelID);
  // Applies only to created channels; the prepared channel 0 is sent through
  // ts3server_flushChannelCreation instead.
  if (channelID == 0 || it == s->channels.end()) return kErrChannelNotFound;
  const Channel& c = it->second;
  Queue(LogLevel_INFO, "VirtualServer", serverID,
        "channel #" + std::to_string(channelID) + " " + Quoted(c.name) + " under #" +
            std::to_string(c.parent) + ": codec " + std::to_string(c.codec) + ", quality " +
            std::to_string(c.codecQuality) + ", permanent " + std::to_string(c.permanent) +
            ", semi-permanent " + std::to_string(c.semiPermanent));
  return kOk;
}

unsigned int ts3server_flushChannelCreation(uint64_t serverID, uint64_t channelParentID, uint64_t* result) {
  Pending pending;
  std::lock_guard lock(gMu);
  if (!gRunning) return kErrNotInitialised;
  if (result == nullptr) return kErrParameter;
  VirtualServer* s = FindServer(serverID);
  if (s == nullptr) return kErrServerNotFound;
  auto prepared = s->channels.find(0);
  // Without any prepared variables the new channel starts from defaults and has no name, so it
  // fails with kErrChannelNameMissing.
  Channel c = prepared == s->channels.end() ? Channel{} : prepared->second;
  // Erased before the checks, so a failed creation also discards the prepared values.
  if (prepared != s->channels.end()) s->channels.erase(prepared);  // the next creation starts afresh
  unsigned int error = kOk;
  // Checks run in order: the forced failure, a missing name, a parent that is 0 or absent, then a
  // name already used by a sibling under the same parent.
  if (gFailChannel)
    error = kErrChannelCreateRefused;
  else if (c.name.empty())
    error = kErrChannelNameMissing;
  else if (channelParentID == 0 || s->channels.count(channelParentID) == 0)
    error = kErrParentNotFound;
  else
    for (const auto& [id, other] : s->channels)
      if (other.parent == channelParentID && other.name == c.name) error = kErrChannelNameInUse;
  if (error != kOk) {
    // Every error chosen above has a text, so ErrorText never returns nullptr here.
    pending.Add(LogLevel_ERROR, "VirtualServer", serverID,
                "channel " + Quoted(c.name) + " not created: " + ErrorText(error));
    return error;
  }
  c.parent = channelParentID;
  // The first creation on a server gets 2, the next 3, whatever their parents.
  const uint64_t id = s->nextChannel++;
  s->channels[id] = c;
  *result = id;
  Queue(LogLevel_INFO, "VirtualServer", serverID,
        "channel #" + std::to_string(id) + " " + Quoted(c.name) + " created under #" +
            std::to_string(channelParentID) + (c.password.empty() ? "" : " with a password"));
  return kOk;
}

unsigned int ts3server_channelDelete(uint64_t serverID, uint64_t channelID, int force) {
  Pending pending;
  std::lock_guard lock(gMu);
  if (!gRunning) return kErrNotInitialised;
  VirtualServer* s = FindServer(serverID);
  if (s == nullptr) return kErrServerNotFound;
  // Refused before the existence check, so channel 1 is never deleted.
  if (channelID == kDefaultChannel) return kErrDefaultChannel;
  auto it = s->channels.find(channelID);
  if (channelID == 0 || it == s->channels.end()) return kErrChannelNotFound;
  if (gFailDelete) {
    pending.Add(
        LogLevel_ERROR, "VirtualServer", serverID,
        "channel #" + std::to_string(channelID) + " not deleted: " + ErrorText(kErrChannelDeleteRefused));
    return kErrChannelDeleteRefused;
  }
  // Sub-channels go with their parent; there are never voice clients to move out.
  std::vector<uint64_t> gone{channelID};
  // Indexes rather than iterators, since push_back can reallocate gone during the loop.
  for (size_t i = 0; i < gone.size(); ++i)
    for (const auto& [id, c] : s->channels)
      if (c.parent == gone[i]) gone.push_back(id);
  for (uint64_t id : gone) s->channels.erase(id);
  Queue(LogLevel_INFO, "VirtualServer", serverID,
        "channel #" + std::to_string(channelID) + " deleted" + (force ? " (forced)" : ""));
  return kOk;
}

}  // extern "C"
