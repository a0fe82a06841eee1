// Relay load generator. Starts the built orvexserver on loopback, logs players in over the real TCP
// protocol, registers their UDP endpoints, then measures relayed datagrams per second, delivery latency
// (p50/p99) and the relay's CPU time per delivered datagram for three traffic patterns. The same traffic
// goes through two reference forwarders doing the same job: a plain one (recvfrom/sendto per datagram)
// and a batched one (recvmmsg/sendmmsg per batch of datagrams), both with a node lookup by hash. Every
// forwarder runs as a process of its own (the references are this program started again with the
// internal option --serve-reference), so all pay the same cost of crossing from the load generator's
// process to another one, and the server's figures are printed as ratios to both references.
//
// Scenario D floods the server alone: a logged-in player sends registrations naming its own login
// from a second UDP socket (each refused: its registered endpoint is still heard), and then, at the same
// rate, datagrams the relay drops at once (a source node nobody has); meanwhile two players of a room
// exchange datagrams. It prints the relay's CPU share during each flood and the pair's delivery, with
// the game server's logins alone and again with idle connections (hello only) from other addresses.
//
//   orvex_relay_bench [--binary PATH] [--step-ms N] [--quick] [--reference-only] [--scenarios ABCD]
//                     [--pin CPU] [--flood-pps N] [--idle N]
//
// --pin CPU runs every forwarder (all its threads) on that one CPU and the load generator on the others,
// so that the forwarders are compared on equal terms on a machine that has other work.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/OrvexProcess.h"
#include "support/PlayerClient.h"
#include "support/WireBytes.h"

using namespace orvex::testing;

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point kEpoch = Clock::now();

uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - kEpoch).count());
}

constexpr uint32_t kMagic = 0x4F525642;  // "ORVB"
constexpr size_t kDataOffset = kIpxHeaderSize;
constexpr size_t kMaxDatagram = 1424;

struct Options {
  std::string binary = ORVEX_BINARY;
  int stepMs = 1500;
  bool quick = false;
  bool referenceOnly = false;
  std::string scenarios = "ABCD";
  int pinCpu = -1;
  double floodPps = 200000;  // scenario D: datagrams per second of each flood
  int idle = 1000;           // scenario D: idle connections of the second pair of rows
};

uint64_t NodeKey(const IpxNode& node) {
  uint64_t key = 0;
  for (uint8_t b : node) key = (key << 8) | b;
  return key;
}

// ---- processes -----------------------------------------------------------------------------------

// Thread IDs of a process, from /proc.
std::vector<pid_t> TasksOf(pid_t pid) {
  std::vector<pid_t> tasks;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return tasks;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
      tasks.push_back(static_cast<pid_t>(std::atoll(e->d_name)));
  ::closedir(d);
  return tasks;
}

// CPU time of every thread of a process so far, in nanoseconds (the scheduler's own account, which is
// exact where utime/stime count whole clock ticks).
uint64_t ProcessCpuNs(pid_t pid) {
  if (pid <= 0) return 0;
  uint64_t total = 0;
  for (pid_t tid : TasksOf(pid)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    uint64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// Puts every thread a process has now on the one CPU; threads it makes later inherit the mask of the
// thread that makes them, and the pin is renewed before every step.
void PinProcess(pid_t pid, int cpu) {
  if (pid <= 0 || cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  for (pid_t tid : TasksOf(pid)) ::sched_setaffinity(tid, sizeof set, &set);
}

// Keeps the calling thread (and every thread it makes later) off the given CPU.
void AvoidCpu(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
  CPU_CLR(cpu, &set);
  if (CPU_COUNT(&set) > 0) ::sched_setaffinity(0, sizeof set, &set);
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---- players -----------------------------------------------------------------------------------

struct BenchPlayer {
  PlayerClient tcp;
  UdpEndpoint udp;
  IpxNode node{};
  int network = 0;
};

// Logs the players [begin, end) in and registers them, phase by phase across them, so that the group
// costs a few round trips rather than one per player.
bool LoginRange(std::vector<std::unique_ptr<BenchPlayer>>& crowd, size_t begin, size_t end, uint16_t tcpPort,
                const std::string& baseKey, const std::string& password, uint16_t& relayPort) {
  std::vector<BenchPlayer*> players;
  for (size_t i = begin; i < end; ++i) players.push_back(crowd[i].get());
  for (auto* p : players)
    if (!p->udp.IsOpen() || !p->tcp.Connect(tcpPort)) {
      std::fprintf(stderr, "connect failed\n");
      return false;
    }
  for (auto* p : players) p->tcp.SendHello();
  for (auto* p : players) {
    Frame f;
    if (p->tcp.Read(f, 10000) != ReadStatus::rsOk ||
        f.msgId != static_cast<uint16_t>(MsgId::miHelloAccepted)) {
      std::fprintf(stderr, "hello not accepted (got %u)\n", f.msgId);
      return false;
    }
    p->tcp.SetClientId(f.clientId);
  }
  for (size_t i = 0; i < players.size(); ++i) {
    LoginParams params;
    params.baseKey = baseKey;
    params.password = password;
    params.networkId = "bench-" + std::to_string(players[i]->network);
    params.userId = static_cast<int>(begin + i + 1);
    params.name = "Bench" + std::to_string(begin + i);
    players[i]->tcp.SendCredentials(params);
  }
  std::vector<LoginReply> replies;
  for (auto* p : players) {
    Frame f;
    std::optional<LoginReply> reply;
    if (p->tcp.Read(f, 10000) != ReadStatus::rsOk || !(reply = ParseLoginReply(f))) {
      std::fprintf(stderr, "login refused (got %u)\n", f.msgId);
      return false;
    }
    relayPort = reply->relayPort;
    replies.push_back(*reply);
  }
  // Registrations go out in windows of 32, so that a burst never overflows the relay socket's receive
  // queue; a lost one is sent again (a repeated registration is answered again and changes nothing).
  constexpr size_t kWindow = 32;
  for (size_t first = 0; first < players.size(); first += kWindow) {
    const size_t last = std::min(players.size(), first + kWindow);
    for (int attempt = 0;; ++attempt) {
      for (size_t i = first; i < last; ++i) {
        if (players[i]->node != IpxNode{}) continue;
        IpxHeader h;
        h.dest.network = 9999;
        h.dest.node = replies[i].node;
        h.dest.socket = 2;
        h.src.network = static_cast<uint32_t>(ClientKind::ckDosBox);
        h.src.socket = 2;
        players[i]->udp.SendTo(relayPort, BuildIpx(h, nullptr, 0));
      }
      bool all = true;
      for (size_t i = first; i < last; ++i) {
        BenchPlayer& p = *players[i];
        if (p.node != IpxNode{}) continue;
        Bytes reply;
        if (p.udp.Receive(reply, 1000) == ReadStatus::rsOk && reply.size() == kIpxHeaderSize)
          p.node = LoopbackNode(p.udp.LocalPort());
        else
          all = false;
      }
      if (all) break;
      if (attempt == 5) {
        std::fprintf(stderr, "no registration reply\n");
        return false;
      }
    }
  }
  return true;
}

// Logs every player in, in groups no larger than what the server lets one address hold before login
// (the load generator is one address), so that none of them is closed to make room for the next.
bool LoginAll(std::vector<std::unique_ptr<BenchPlayer>>& players, uint16_t tcpPort,
              const std::string& baseKey, const std::string& password, uint16_t& relayPort) {
  constexpr size_t kGroup = 64;
  for (size_t first = 0; first < players.size(); first += kGroup)
    if (!LoginRange(players, first, std::min(players.size(), first + kGroup), tcpPort, baseKey, password,
                    relayPort))
      return false;
  return true;
}

void PingAll(std::vector<std::unique_ptr<BenchPlayer>>& players) {
  for (auto& p : players) p->tcp.SendPing();
  for (auto& p : players) {
    Frame f;
    p->tcp.Read(f, 5000);
  }
}

// ---- reference forwarders ------------------------------------------------------------------------

// The smallest relays that do the same job: one thread, one socket, a hash from node to member, the
// sender's network for a broadcast. They run as processes of their own (this program started again
// with --serve-reference plain|batched), so that they share nothing with the load generator that
// orvexserver does not share either. The member table arrives on standard input as lines
// "node-hex port network" up to end of file; the forwarder then binds a loopback port, writes it as one
// line to standard output and forwards until it is killed (or its parent ends).
struct ReferenceMember {
  sockaddr_in addr;
  int network;
  uint64_t key;
};

struct ReferenceTable {
  std::unordered_map<uint64_t, ReferenceMember> members;
  std::vector<std::vector<ReferenceMember*>> networks;
};

void ReadReferenceTable(ReferenceTable& t) {
  char line[128];
  while (std::fgets(line, sizeof line, stdin)) {
    unsigned long long node = 0;
    unsigned port = 0;
    int network = 0;
    if (std::sscanf(line, "%llx %u %d", &node, &port, &network) != 3 || network < 0) continue;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    t.members[node] = ReferenceMember{addr, network, node};
    if (static_cast<size_t>(network) >= t.networks.size())
      t.networks.resize(static_cast<size_t>(network) + 1);
  }
  for (auto& [key, member] : t.members) t.networks[static_cast<size_t>(member.network)].push_back(&member);
}

// The receivers of one datagram, handed to `deliver` one by one; nothing for a malformed datagram or
// an unknown sender.
template <typename Deliver>
void Route(ReferenceTable& t, const uint8_t* buf, size_t n, Deliver&& deliver) {
  if (n < kIpxHeaderSize || n > kMaxDatagram || static_cast<size_t>((buf[2] << 8) | buf[3]) != n) return;
  IpxNode src;
  IpxNode dst;
  std::memcpy(src.data(), buf + 22, 6);
  std::memcpy(dst.data(), buf + 10, 6);
  auto from = t.members.find(NodeKey(src));
  if (from == t.members.end()) return;
  if (IsBroadcast(dst)) {
    for (ReferenceMember* m : t.networks[static_cast<size_t>(from->second.network)])
      if (m->key != from->second.key) deliver(*m);
  } else {
    auto to = t.members.find(NodeKey(dst));
    if (to != t.members.end() && to->second.network == from->second.network) deliver(to->second);
  }
}

// Blocking recvfrom, one sendto per receiver.
[[noreturn]] void ServePlain(ReferenceTable& t, int fd) {
  uint8_t buf[kMaxDatagram + 1];
  for (;;) {
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, nullptr, nullptr);
    if (n <= 0) continue;
    Route(t, buf, static_cast<size_t>(n), [&](ReferenceMember& m) {
      ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&m.addr), sizeof m.addr);
    });
  }
}

// One blocking recvmmsg takes what is queued (up to a batch); the deliveries of the whole batch go out
// in as few sendmmsg calls as fit, each message pointing into the receive buffers.
[[noreturn]] void ServeBatched(ReferenceTable& t, int fd) {
  constexpr unsigned kRecv = 64;
  constexpr unsigned kSend = 1024;
  static uint8_t bufs[kRecv][kMaxDatagram + 1];
  static iovec recvIov[kRecv];
  static mmsghdr recvMsgs[kRecv];
  static iovec sendIov[kSend];
  static mmsghdr sendMsgs[kSend];
  for (unsigned i = 0; i < kRecv; ++i) {
    recvIov[i] = iovec{bufs[i], sizeof bufs[i]};
    recvMsgs[i].msg_hdr.msg_iov = &recvIov[i];
    recvMsgs[i].msg_hdr.msg_iovlen = 1;
  }
  unsigned pending = 0;
  auto flush = [&] {
    unsigned done = 0;
    while (done < pending) {
      const int sent = ::sendmmsg(fd, sendMsgs + done, pending - done, 0);
      done += sent > 0 ? static_cast<unsigned>(sent) : 1;  // a refused message is skipped
    }
    pending = 0;
  };
  for (;;) {
    const int n = ::recvmmsg(fd, recvMsgs, kRecv, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) {
      const size_t len = recvMsgs[i].msg_len;
      Route(t, bufs[i], len, [&](ReferenceMember& m) {
        if (pending == kSend) flush();
        sendIov[pending] = iovec{bufs[i], len};
        msghdr& h = sendMsgs[pending].msg_hdr;
        h = msghdr{};
        h.msg_name = &m.addr;
        h.msg_namelen = sizeof m.addr;
        h.msg_iov = &sendIov[pending];
        h.msg_iovlen = 1;
        ++pending;
      });
    }
    flush();
  }
}

int ServeReference(const std::string& kind) {
  ReferenceTable table;
  ReadReferenceTable(table);
  UdpEndpoint socket;  // asks for the same 4 MiB receive buffer as the relay
  if (!socket.IsOpen()) return 1;
  std::printf("%u\n", socket.LocalPort());
  std::fflush(stdout);
  if (kind == "batched") ServeBatched(table, socket.Fd());
  ServePlain(table, socket.Fd());
}

// Starts a reference forwarder process ("plain" or "batched") for the given players and stops it again.
class ReferenceForwarder {
 public:
  ReferenceForwarder(const std::vector<std::unique_ptr<BenchPlayer>>& players, const char* kind) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
      ::close(toChild[0]);
      ::close(toChild[1]);
      return;
    }
    // Everything the child needs is prepared before fork: between fork and exec only calls that are
    // safe in a copy of a threaded process.
    static char self[] = "/proc/self/exe";
    static char mode[] = "--serve-reference";
    std::string kindArg = kind;
    char* args[] = {self, mode, kindArg.data(), nullptr};
    const pid_t parent = ::getpid();
    FPid = ::fork();
    if (FPid == 0) {
      ::dup2(toChild[0], STDIN_FILENO);
      ::dup2(fromChild[1], STDOUT_FILENO);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      ::execv(self, args);
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (FPid < 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      return;
    }
    std::string table;
    char line[64];
    for (const auto& p : players) {
      std::snprintf(line, sizeof line, "%012" PRIx64 " %u %d\n", NodeKey(p->node), p->udp.LocalPort(),
                    p->network);
      table += line;
    }
    size_t off = 0;
    while (off < table.size()) {
      ssize_t w = ::write(toChild[1], table.data() + off, table.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::close(toChild[1]);
    std::string reply;
    char c;
    while (::read(fromChild[0], &c, 1) == 1 && c != '\n') reply += c;
    ::close(fromChild[0]);
    FPort = static_cast<uint16_t>(std::atoi(reply.c_str()));
  }
  ~ReferenceForwarder() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGKILL);
    int status = 0;
    ::waitpid(FPid, &status, 0);
  }
  ReferenceForwarder(const ReferenceForwarder&) = delete;
  ReferenceForwarder& operator=(const ReferenceForwarder&) = delete;
  uint16_t Port() const { return FPort; }
  pid_t Pid() const { return FPid; }

 private:
  pid_t FPid = -1;
  uint16_t FPort = 0;
};

// ---- measuring -----------------------------------------------------------------------------------

struct Target {
  const char* name;
  uint16_t port;
  pid_t pid;
};

struct StepResult {
  double offeredPps = 0;    // datagrams sent per second
  double deliveredPps = 0;  // datagrams received per second (all receivers)
  double loss = 0;          // 1 - received / expected
  double p50Us = 0;
  double p99Us = 0;
  double cpuNsPerDelivery = 0;  // the forwarder's CPU time over the datagrams delivered
  bool generatorLimited = false;
};

void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void PutU64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Stamps a datagram built by this program: magic, flow, sequence, send time.
void Stamp(uint8_t* datagram, uint32_t flow, uint32_t seq) {
  uint8_t* d = datagram + kDataOffset;
  PutU32(d, kMagic);
  PutU32(d + 4, flow);
  PutU32(d + 8, seq);
  PutU64(d + 12, NowNs());
}

// Drains the player sockets on two threads from construction to Finish, counting the datagrams stamped
// at or after `startNs` and their latencies. Datagrams stamped before are leftovers of an earlier,
// overloaded step still queued in a player's socket: they are read and not counted.
class Receivers {
 public:
  Receivers(const std::vector<int>& fds, uint64_t startNs) : FStartNs(startNs) {
    for (int r = 0; r < kThreads; ++r) {
      std::vector<int> mine;
      for (size_t i = static_cast<size_t>(r); i < fds.size(); i += kThreads) mine.push_back(fds[i]);
      FThreads.emplace_back([this, r, mine] { Drain(r, mine); });
    }
  }
  ~Receivers() { Finish(); }
  Receivers(const Receivers&) = delete;
  Receivers& operator=(const Receivers&) = delete;

  // Ends the threads; then Received and Latencies hold the totals.
  void Finish() {
    FRunning.store(false);
    for (auto& t : FThreads)
      if (t.joinable()) t.join();
  }
  uint64_t Received() const { return FReceived[0] + FReceived[1]; }
  std::vector<uint32_t> SortedLatencies() const {
    std::vector<uint32_t> all;
    for (const auto& l : FLatencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    return all;
  }

 private:
  static constexpr int kThreads = 2;
  static constexpr unsigned kBatch = 32;

  void Drain(int r, const std::vector<int>& fds) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (int fd : fds) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    std::vector<uint32_t>& lat = FLatencies[r];
    lat.reserve(1 << 21);
    static thread_local uint8_t bufs[kBatch][2048];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = iovec{bufs[i], sizeof bufs[i]};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    epoll_event events[64];
    while (FRunning.load(std::memory_order_relaxed)) {
      const int n = ::epoll_wait(ep, events, 64, 20);
      for (int e = 0; e < n; ++e) {
        for (;;) {
          const int got = ::recvmmsg(events[e].data.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
          if (got <= 0) break;
          const uint64_t now = NowNs();
          for (int i = 0; i < got; ++i) {
            if (msgs[i].msg_len < kDataOffset + 20) continue;
            uint32_t magic;
            uint64_t sentNs;
            std::memcpy(&magic, bufs[i] + kDataOffset, 4);
            std::memcpy(&sentNs, bufs[i] + kDataOffset + 12, 8);
            if (magic != kMagic || sentNs < FStartNs) continue;
            ++FReceived[r];
            const uint64_t delta = now > sentNs ? now - sentNs : 0;
            lat.push_back(delta > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(delta));
          }
          if (got < static_cast<int>(kBatch)) break;
        }
      }
    }
    ::close(ep);
  }

  const uint64_t FStartNs;
  std::atomic<bool> FRunning{true};
  uint64_t FReceived[kThreads] = {};
  std::vector<uint32_t> FLatencies[kThreads];
  std::vector<std::thread> FThreads;
};

// What a sender did in one step.
struct SendTotals {
  uint64_t sent = 0;
  uint64_t expected = 0;  // deliveries the sent datagrams ask for
};

// Sends with `send` (which returns what it sent), waits for late deliveries and fills in the result.
template <typename Send>
StepResult Measure(const Target& target, const std::vector<int>& receiverFds, double targetPps, int pinCpu,
                   Send&& send) {
  PinProcess(target.pid, pinCpu);
  const uint64_t startNs = NowNs();
  const uint64_t cpu0 = ProcessCpuNs(target.pid);
  Receivers receivers(receiverFds, startNs);
  const SendTotals totals = send(startNs);
  const double elapsedS = static_cast<double>(NowNs() - startNs) * 1e-9;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // late deliveries still count
  receivers.Finish();
  const uint64_t cpu1 = ProcessCpuNs(target.pid);

  StepResult result;
  const uint64_t received = receivers.Received();
  const std::vector<uint32_t> all = receivers.SortedLatencies();
  result.offeredPps = static_cast<double>(totals.sent) / elapsedS;
  result.deliveredPps = static_cast<double>(received) / elapsedS;
  result.loss =
      totals.expected ? 1.0 - static_cast<double>(received) / static_cast<double>(totals.expected) : 0;
  if (result.loss < 0) result.loss = 0;
  if (!all.empty()) {
    result.p50Us = all[all.size() / 2] / 1000.0;
    result.p99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
  }
  if (received > 0 && cpu1 > cpu0) result.cpuNsPerDelivery = static_cast<double>(cpu1 - cpu0) / received;
  result.generatorLimited = result.offeredPps < 0.9 * targetPps;
  return result;
}

// ---- traffic A and B: flows at a steady rate ------------------------------------------------------

struct Flow {
  int fd;          // sender's socket
  Bytes datagram;  // prebuilt; sequence and send time patched per send
  int fanout;      // receivers per datagram
};

std::vector<Flow> MakeFlows(const std::vector<BenchPlayer*>& members, bool broadcast, size_t datagramSize) {
  std::vector<Flow> flows;
  const size_t n = members.size();
  for (size_t i = 0; i < n; ++i) {
    IpxHeader h;
    h.dest.node = broadcast ? IpxNode{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF} : members[(i + 1) % n]->node;
    h.dest.socket = 0x4000;
    h.src.node = members[i]->node;
    h.src.socket = 0x4000;
    Bytes data(datagramSize - kIpxHeaderSize, 0x5A);
    flows.push_back(Flow{members[i]->udp.Fd(), BuildIpx(h, data.data(), data.size()),
                         broadcast ? static_cast<int>(n - 1) : 1});
  }
  return flows;
}

// Sends every flow in turn at `totalPps` in all for durationMs from two threads.
SendTotals SendFlows(std::vector<Flow> flows, uint16_t targetPort, double totalPps, int durationMs,
                     uint64_t startNs) {
  constexpr int kSenderThreads = 2;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(targetPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<SendTotals> totals(kSenderThreads);
  const uint64_t durationNs = static_cast<uint64_t>(durationMs) * 1000000ull;
  const double perFlowPps = totalPps / static_cast<double>(flows.size());
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenderThreads; ++s) {
    senders.emplace_back([&, s] {
      std::vector<Flow*> mine;
      for (size_t i = static_cast<size_t>(s); i < flows.size(); i += kSenderThreads)
        mine.push_back(&flows[i]);
      if (mine.empty()) return;
      const double threadPps = perFlowPps * static_cast<double>(mine.size());
      uint64_t count = 0;
      uint32_t seq = 0;
      size_t next = 0;
      SendTotals& t = totals[static_cast<size_t>(s)];
      for (;;) {
        const uint64_t now = NowNs();
        if (now - startNs >= durationNs) break;
        const uint64_t due = static_cast<uint64_t>(static_cast<double>(now - startNs) * 1e-9 * threadPps);
        if (count >= due) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          continue;
        }
        while (count < due) {
          Flow& f = *mine[next];
          next = (next + 1) % mine.size();
          Stamp(f.datagram.data(), static_cast<uint32_t>(next), ++seq);
          if (::sendto(f.fd, f.datagram.data(), f.datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to) > 0) {
            ++t.sent;
            t.expected += static_cast<uint64_t>(f.fanout);
          }
          ++count;
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  SendTotals sum;
  for (const auto& t : totals) sum.sent += t.sent, sum.expected += t.expected;
  return sum;
}

// ---- traffic C: the game mix -----------------------------------------------------------------------

// Games of this era send each tick's packet to every other node separately, back to back: per tick a
// player sends one directed datagram to each peer in one burst, at a phase of its own within the tick,
// and broadcasts on top at a tenth of the directed rate.
constexpr double kTickHz = 35;
constexpr size_t kMixDatagram = 96;
constexpr double kMixBroadcastShare = 0.1;

struct MixPlayer {
  int fd = -1;
  std::vector<Bytes> directed;  // one per peer
  Bytes broadcast;
  int peers = 0;
  uint64_t phaseNs = 0;      // offset of the player's burst within a tick
  double broadcastDebt = 0;  // broadcasts owed; one goes out with the burst that brings it to 1
};

std::vector<MixPlayer> MakeMix(const std::vector<std::unique_ptr<BenchPlayer>>& players, int rooms,
                               int perRoom, double tickHz, std::mt19937& rng) {
  std::vector<MixPlayer> mix;
  const double periodNs = 1e9 / tickHz;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const Bytes data(kMixDatagram - kIpxHeaderSize, 0x5A);
  for (int r = 0; r < rooms; ++r) {
    for (int i = 0; i < perRoom; ++i) {
      const BenchPlayer& me = *players[static_cast<size_t>(r * perRoom + i)];
      MixPlayer m;
      m.fd = me.udp.Fd();
      m.peers = perRoom - 1;
      IpxHeader h;
      h.dest.socket = 0x4000;
      h.src.node = me.node;
      h.src.socket = 0x4000;
      for (int j = 0; j < perRoom; ++j) {
        if (j == i) continue;
        h.dest.node = players[static_cast<size_t>(r * perRoom + j)]->node;
        m.directed.push_back(BuildIpx(h, data.data(), data.size()));
      }
      h.dest.node = IpxNode{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      m.broadcast = BuildIpx(h, data.data(), data.size());
      m.phaseNs = static_cast<uint64_t>(unit(rng) * periodNs);
      m.broadcastDebt = unit(rng);
      mix.push_back(std::move(m));
    }
  }
  return mix;
}

// Sends the mix at `tickHz` for durationMs from two threads, each burst with one sendmmsg.
SendTotals SendMix(std::vector<MixPlayer> mix, uint16_t targetPort, double tickHz, int durationMs,
                   uint64_t startNs) {
  constexpr int kSenderThreads = 2;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(targetPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint64_t durationNs = static_cast<uint64_t>(durationMs) * 1000000ull;
  const double periodNs = 1e9 / tickHz;
  std::vector<SendTotals> totals(kSenderThreads);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenderThreads; ++s) {
    senders.emplace_back([&, s] {
      std::vector<MixPlayer*> mine;
      for (size_t i = static_cast<size_t>(s); i < mix.size(); i += kSenderThreads) mine.push_back(&mix[i]);
      if (mine.empty()) return;
      std::sort(mine.begin(), mine.end(),
                [](const MixPlayer* a, const MixPlayer* b) { return a->phaseNs < b->phaseNs; });
      SendTotals& t = totals[static_cast<size_t>(s)];
      mmsghdr msgs[64];
      iovec iov[64];
      uint32_t seq = 0;
      // Burst k is player k % n of this thread in tick k / n.
      for (uint64_t k = 0;;) {
        const MixPlayer& next = *mine[k % mine.size()];
        const uint64_t dueNs =
            static_cast<uint64_t>(static_cast<double>(k / mine.size()) * periodNs) + next.phaseNs;
        if (dueNs >= durationNs) break;
        const uint64_t now = NowNs() - startNs;
        if (dueNs > now) {
          std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<uint64_t>(dueNs - now, 200000)));
          continue;
        }
        MixPlayer& p = *mine[k % mine.size()];
        unsigned n = 0;
        uint64_t expected = 0;
        auto add = [&](Bytes& d, int fanout) {
          Stamp(d.data(), static_cast<uint32_t>(k), ++seq);
          iov[n] = iovec{d.data(), d.size()};
          msgs[n] = mmsghdr{};
          msgs[n].msg_hdr.msg_name = &to;
          msgs[n].msg_hdr.msg_namelen = sizeof to;
          msgs[n].msg_hdr.msg_iov = &iov[n];
          msgs[n].msg_hdr.msg_iovlen = 1;
          ++n;
          expected += static_cast<uint64_t>(fanout);
        };
        for (Bytes& d : p.directed)
          if (n < 63) add(d, 1);
        p.broadcastDebt += kMixBroadcastShare * p.peers;
        if (p.broadcastDebt >= 1) {
          p.broadcastDebt -= 1;
          add(p.broadcast, p.peers);
        }
        unsigned done = 0;
        while (done < n) {
          const int sent = ::sendmmsg(p.fd, msgs + done, n - done, 0);
          if (sent <= 0) break;
          done += static_cast<unsigned>(sent);
        }
        // What went out: the directed ones first, then the broadcast.
        t.sent += done;
        t.expected += done == n ? expected : done;
        ++k;
      }
    });
  }
  for (auto& t : senders) t.join();
  SendTotals sum;
  for (const auto& t : totals) sum.sent += t.sent, sum.expected += t.expected;
  return sum;
}

// ---- D: a login's refused registrations against datagrams the relay drops ---------------------------

// Copies of one datagram sent from `fd` to the target on a thread of its own at `pps`, in batches,
// until Stop.
class Flood {
 public:
  Flood(int fd, uint16_t targetPort, Bytes datagram, double pps) : FDatagram(std::move(datagram)) {
    FThread = std::thread([this, fd, targetPort, pps] { Run(fd, targetPort, pps); });
  }
  ~Flood() { Stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  // Ends the thread; answers the datagrams sent.
  uint64_t Stop() {
    FRunning.store(false);
    if (FThread.joinable()) FThread.join();
    return FSent;
  }

 private:
  static constexpr unsigned kBatch = 32;
  void Run(int fd, uint16_t targetPort, double pps) {
    sockaddr_in to = Loopback(targetPort);
    iovec iov{FDatagram.data(), FDatagram.size()};
    mmsghdr msgs[kBatch];
    for (auto& m : msgs) {
      m = mmsghdr{};
      m.msg_hdr.msg_name = &to;
      m.msg_hdr.msg_namelen = sizeof to;
      m.msg_hdr.msg_iov = &iov;
      m.msg_hdr.msg_iovlen = 1;
    }
    const uint64_t startNs = NowNs();
    while (FRunning.load(std::memory_order_relaxed)) {
      const auto dueNs = static_cast<uint64_t>(static_cast<double>(FSent) * 1e9 / pps);
      const uint64_t now = NowNs() - startNs;
      if (dueNs > now) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<uint64_t>(dueNs - now, 200000)));
        continue;
      }
      const int sent = ::sendmmsg(fd, msgs, kBatch, 0);
      if (sent > 0) FSent += static_cast<uint64_t>(sent);
    }
  }

  Bytes FDatagram;
  std::atomic<bool> FRunning{true};
  uint64_t FSent = 0;  // the sending thread's; read after Stop
  std::thread FThread;
};

struct FloodResult {
  double floodPps = 0;  // flood datagrams sent per second
  double cpuShare = 0;  // the server's CPU time over the wall time of the step
  uint64_t pairExpected = 0;
  uint64_t pairReceived = 0;
  double p99Us = 0;
  double maxUs = 0;
};

// One step of scenario D: the flood from its socket while the pair's flows run for durationMs.
FloodResult RunFlood(pid_t pid, uint16_t relayPort, int pinCpu, const std::vector<Flow>& pairFlows,
                     const std::vector<int>& pairFds, double pairPps, int floodFd, const Bytes& flood,
                     double floodPps, int durationMs) {
  PinProcess(pid, pinCpu);
  const uint64_t startNs = NowNs();
  const uint64_t cpu0 = ProcessCpuNs(pid);
  Receivers receivers(pairFds, startNs);
  Flood sender(floodFd, relayPort, flood, floodPps);
  const SendTotals pair = SendFlows(pairFlows, relayPort, pairPps, durationMs, startNs);
  const uint64_t floodSent = sender.Stop();
  const uint64_t cpu1 = ProcessCpuNs(pid);
  const double elapsedS = static_cast<double>(NowNs() - startNs) * 1e-9;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // late deliveries still count
  receivers.Finish();
  FloodResult r;
  r.floodPps = static_cast<double>(floodSent) / elapsedS;
  r.cpuShare = static_cast<double>(cpu1 - cpu0) * 1e-9 / elapsedS;
  r.pairExpected = pair.expected;
  r.pairReceived = receivers.Received();
  const std::vector<uint32_t> all = receivers.SortedLatencies();
  if (!all.empty()) {
    r.p99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
    r.maxUs = all.back() / 1000.0;
  }
  return r;
}

void PrintFloodRow(const std::string& scenario, double targetPps, const FloodResult& r) {
  std::printf("%-60s %10.0f %10.0f %8.1f%% %9llu/%-9llu %9.1f %10.1f\n", scenario.c_str(), targetPps,
              r.floodPps, r.cpuShare * 100, static_cast<unsigned long long>(r.pairReceived),
              static_cast<unsigned long long>(r.pairExpected), r.p99Us, r.maxUs);
  std::fflush(stdout);
}

// Logs a new player in (user `userId`, room "bench-stranger") and registers its UDP endpoint.
bool JoinStranger(BenchPlayer& p, uint16_t tcpPort, const std::string& baseKey, const std::string& password,
                  uint16_t relayPort, int userId) {
  LoginParams params;
  params.baseKey = baseKey;
  params.password = password;
  params.networkId = "bench-stranger";
  params.userId = userId;
  params.name = "Stranger" + std::to_string(userId);
  if (!p.tcp.Connect(tcpPort) || !p.tcp.Login(params)) return false;
  IpxHeader h;
  h.dest.network = 9999;
  h.dest.node = p.tcp.Reply().node;
  h.dest.socket = 2;
  h.src.network = static_cast<uint32_t>(ClientKind::ckDosBox);
  h.src.socket = 2;
  Bytes reply;
  if (!p.udp.SendTo(relayPort, BuildIpx(h, nullptr, 0)) || p.udp.Receive(reply, 5000) != ReadStatus::rsOk)
    return false;
  p.node = LoopbackNode(p.udp.LocalPort());
  return true;
}

// Scenario D against the server: a registered player, the last client the game server took, floods
// registrations naming its own login from a socket of its own, then datagrams the relay drops at the
// same rate, while the first two players exchange datagrams at 1000/s in all. First with the logins
// alone, the last of them the stranger; then with `idle` more connections that said hello (25 from
// each address from 127.0.0.2 on; each lives 60 s without registering) and a new stranger after them.
void RunScenarioD(const Options& options, OrvexProcess& server, uint16_t relayPort,
                  std::vector<std::unique_ptr<BenchPlayer>>& players) {
  constexpr double kPairPps = 1000;
  const int durationMs = options.quick ? 1000 : std::max(options.stepMs, 3000);
  const uint16_t tcpPort = server.Ports().tcp;
  const std::vector<BenchPlayer*> pair = {players[0].get(), players[1].get()};
  const std::vector<Flow> pairFlows = MakeFlows(pair, false, 64);
  const std::vector<int> pairFds = {players[0]->udp.Fd(), players[1]->udp.Fd()};
  UdpEndpoint floodSocket;
  // A game datagram of a registration's size from a node nobody has.
  IpxHeader dropped;
  dropped.dest.node = players[0]->node;
  dropped.dest.socket = 0x4000;
  dropped.src.node = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  dropped.src.socket = 0x4000;
  const Bytes drop = BuildIpx(dropped, nullptr, 0);

  std::printf("\n%-60s %10s %10s %9s %19s %9s %10s\n", "scenario D", "target/s", "sent/s", "relay cpu",
              "pair delivered", "p99 us", "max us");
  std::vector<std::unique_ptr<PlayerClient>> idle;
  BenchPlayer* stranger = players.back().get();
  BenchPlayer fresh;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      for (int i = 0; i < options.idle; ++i) {
        auto c = std::make_unique<PlayerClient>();
        if (!c->Connect(tcpPort, "127.0.0.1", 5000, static_cast<uint8_t>(2 + i / 25)) || !c->SendHello())
          break;
        idle.push_back(std::move(c));
      }
      for (auto& c : idle) {
        Frame f;
        c->Read(f, 5000);
      }
      // The last player makes room for a new stranger, the last client now.
      stranger->tcp.Close();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (!JoinStranger(fresh, tcpPort, server.BaseKey(),
                        server.Config().Get("Server1", "Password").value_or(""), relayPort, 1000000)) {
        std::printf("D: the new stranger could not log in and register\n");
        break;
      }
      stranger = &fresh;
    }
    size_t open = 0;
    for (auto& c : idle) open += c->IsConnected() ? 1 : 0;
    // The stranger's own login, named from its second socket: refused while its endpoint is heard.
    IpxHeader reg;
    reg.dest.network = 9999;
    const uint16_t tcp = stranger->tcp.LocalPort();
    reg.dest.node = {127, 0, 0, 1, static_cast<uint8_t>(tcp & 0xFF), static_cast<uint8_t>(tcp >> 8)};
    reg.dest.socket = 2;
    reg.src.network = static_cast<uint32_t>(ClientKind::ckDosBox);
    reg.src.socket = 2;
    // A datagram from the stranger's endpoint that reaches nobody: the relay hears the endpoint again.
    IpxHeader heard;
    heard.dest.node = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    heard.dest.socket = 0x4000;
    heard.src.node = stranger->node;
    heard.src.socket = 0x4000;
    stranger->udp.SendTo(relayPort, BuildIpx(heard, nullptr, 0));
    const std::string with = std::to_string(players.size()) + " logins" +
                             (round == 1 ? " + " + std::to_string(open) + " idle" : "");
    PrintFloodRow("D: own-login registrations refused, " + with, options.floodPps,
                  RunFlood(server.Pid(), relayPort, options.pinCpu, pairFlows, pairFds, kPairPps,
                           floodSocket.Fd(), BuildIpx(reg, nullptr, 0), options.floodPps, durationMs));
    PrintFloodRow("D: datagrams dropped, " + with, options.floodPps,
                  RunFlood(server.Pid(), relayPort, options.pinCpu, pairFlows, pairFds, kPairPps,
                           floodSocket.Fd(), drop, options.floodPps, durationMs));
  }
  for (auto& c : idle) c->Abort();
  fresh.tcp.Close();
}

// ---- output ----------------------------------------------------------------------------------------

void PrintHeader() {
  std::printf("\n%-36s %-12s %10s %10s %11s %8s %9s %9s %8s\n", "scenario", "target", "target/s", "sent/s",
              "delivered/s", "loss", "p50 us", "p99 us", "cpu ns");
}

void PrintRow(const std::string& scenario, const char* target, double targetPps, const StepResult& r) {
  std::printf("%-36s %-12s %10.0f %10.0f %11.0f %7.3f%% %9.1f %9.1f %8.0f%s\n", scenario.c_str(), target,
              targetPps, r.offeredPps, r.deliveredPps, r.loss * 100, r.p50Us, r.p99Us, r.cpuNsPerDelivery,
              r.generatorLimited ? "  (generator limit)" : "");
  std::fflush(stdout);
}

// A step falls behind when its median latency passes 1 ms: a forwarder that cannot keep up lets its
// socket queue grow, and a deep receive buffer would hide that as "no loss" for the length of a step.
constexpr double kBehindP50Us = 1000;

// Ramps A and B: the rate rises step by step until loss passes 1% (or the generator cannot keep up) or
// the step falls behind; the highest step that passes counts. The targets take turns at each rate, so
// that a change in the machine's other load touches all of them alike. A failed step is run once more
// before it counts, so that one scheduling hiccup of a shared machine does not end the ramp.
struct RampResult {
  StepResult best;  // highest step that passed
  double bestRate = 0;
  bool done = false;
};

std::vector<RampResult> Ramp(const char* scenario, const std::vector<Target>& targets,
                             const std::vector<Flow>& flows, const std::vector<int>& receiverFds,
                             const std::vector<double>& totalRates, int stepMs, int pinCpu) {
  std::vector<RampResult> results(targets.size());
  size_t first = 0;  // the target that goes first takes turns, so none always meets a fresh step first
  for (double total : totalRates) {
    for (size_t k = 0; k < targets.size(); ++k) {
      const size_t t = (first + k) % targets.size();
      if (results[t].done) continue;
      StepResult r;
      bool failed = true;
      for (int attempt = 0; attempt < 2 && failed; ++attempt) {
        r = Measure(targets[t], receiverFds, total, pinCpu, [&](uint64_t startNs) {
          return SendFlows(flows, targets[t].port, total, stepMs, startNs);
        });
        PrintRow(scenario, targets[t].name, total, r);
        failed = r.loss > 0.01 || r.generatorLimited || r.p50Us > kBehindP50Us;
      }
      if (failed) {
        results[t].done = true;
      } else {
        results[t].best = r;
        results[t].bestRate = total;
      }
    }
    first = (first + 1) % targets.size();
  }
  return results;
}

// Rates from `from` to `to` in steps of x1.25.
std::vector<double> Steps(double from, double to) {
  std::vector<double> rates;
  for (double r = from; r <= to * 1.0001; r *= 1.25) rates.push_back(std::round(r));
  return rates;
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

// "name value" for every target and the ratios of the first (orvexserver) to the others.
void PrintCompare(const char* what, const std::vector<Target>& targets, const std::vector<double>& values,
                  const char* format, bool ratios) {
  std::printf("%-48s", what);
  for (size_t t = 0; t < targets.size(); ++t) {
    std::printf("  %s ", targets[t].name);
    std::printf(format, values[t]);
  }
  if (ratios && targets.size() > 1 && std::string(targets[0].name) == "orvexserver") {
    std::printf("   ratio");
    for (size_t t = 1; t < targets.size(); ++t)
      std::printf(" x%.2f %s", Ratio(values[0], values[t]), targets[t].name);
  }
  std::printf("\n");
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--binary")
      o.binary = value();
    else if (a == "--step-ms")
      o.stepMs = std::max(200, std::atoi(value().c_str()));
    else if (a == "--quick")
      o.quick = true;
    else if (a == "--reference-only")
      o.referenceOnly = true;
    else if (a == "--scenarios")
      o.scenarios = value();
    else if (a == "--pin")
      o.pinCpu = std::atoi(value().c_str());
    else if (a == "--flood-pps")
      o.floodPps = std::max(1000.0, std::atof(value().c_str()));
    else if (a == "--idle")
      o.idle = std::max(0, std::atoi(value().c_str()));
    else {
      std::fprintf(stderr,
                   "usage: %s [--binary PATH] [--step-ms N] [--quick] [--reference-only] [--scenarios ABCD] "
                   "[--pin CPU] [--flood-pps N] [--idle N]\n",
                   argv[0]);
      return false;
    }
  }
  if (o.quick) o.stepMs = std::min(o.stepMs, 500);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve-reference") return ServeReference(argv[2]);
  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;
  AvoidCpu(options.pinCpu);  // the load generator's threads and the processes it starts

  // 512 players hold two sockets each.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  // The host's maximum: 512 players, 64 rooms of 8.
  constexpr int kNetworks = 64;
  constexpr int kPerNetwork = 8;
  const bool wantC = options.scenarios.find('C') != std::string::npos;
  const bool wantD = options.scenarios.find('D') != std::string::npos;
  const int playerCount = wantC || wantD ? kNetworks * kPerNetwork : kPerNetwork;
  std::printf(
      "load average at start: %s (%u CPUs)%s\n", LoadAverage().c_str(), std::thread::hardware_concurrency(),
      options.pinCpu >= 0 ? (", forwarders pinned to CPU " + std::to_string(options.pinCpu)).c_str() : "");

  std::vector<std::unique_ptr<BenchPlayer>> players;
  for (int i = 0; i < playerCount; ++i) {
    players.push_back(std::make_unique<BenchPlayer>());
    players.back()->network = i / kPerNetwork;
  }

  std::unique_ptr<OrvexProcess> server;
  uint16_t relayPort = 0;
  if (!options.referenceOnly) {
    server = std::make_unique<OrvexProcess>(options.binary);
    server->Config().Set("OrvexServer", "LogLevel", "1");
    server->Config().Set("Server1", "MaxConnections", std::to_string(std::max(playerCount, 16)));
    server->Config().Set("Server1", "HidePings", "1");
    std::string error;
    if (!server->Start(&error)) {
      std::fprintf(stderr, "orvexserver did not start: %s\n%s", error.c_str(), server->Describe().c_str());
      server->KeepDir(true);
      return 1;
    }
    const auto t0 = Clock::now();
    if (!LoginAll(players, server->Ports().tcp, server->BaseKey(),
                  server->Config().Get("Server1", "Password").value_or(""), relayPort)) {
      std::fprintf(stderr, "%s", server->Describe().c_str());
      server->KeepDir(true);
      return 1;
    }
    std::printf("%d players logged in and registered in %.1f s\n", playerCount,
                std::chrono::duration<double>(Clock::now() - t0).count());
  } else {
    for (auto& p : players) p->node = LoopbackNode(p->udp.LocalPort());
  }
  ReferenceForwarder plain(players, "plain");
  ReferenceForwarder batched(players, "batched");
  if (plain.Port() == 0 || batched.Port() == 0) {
    std::fprintf(stderr, "a reference forwarder did not start\n");
    return 1;
  }

  std::vector<Target> targets;
  if (server) targets.push_back({"orvexserver", relayPort, server->Pid()});
  targets.push_back({"plain", plain.Port(), plain.Pid()});
  targets.push_back({"batched", batched.Port(), batched.Pid()});

  std::vector<BenchPlayer*> room0;
  for (int i = 0; i < kPerNetwork; ++i) room0.push_back(players[static_cast<size_t>(i)].get());
  std::vector<int> room0Fds;
  for (auto* p : room0) room0Fds.push_back(p->udp.Fd());
  std::vector<int> allFds;
  for (auto& p : players) allFds.push_back(p->udp.Fd());
  auto keepAlive = [&] {
    if (server) PingAll(players);
  };

  struct Knee {
    const char* scenario;
    std::vector<RampResult> results;
  };
  std::vector<Knee> knees;
  const std::vector<double> directedRates =
      options.quick ? std::vector<double>{4000, 32000} : Steps(16000, 400000);
  const std::vector<double> broadcastRates =
      options.quick ? std::vector<double>{1000, 8000} : Steps(2000, 64000);

  PrintHeader();
  if (options.scenarios.find('A') != std::string::npos) {
    const char* name = "A: 8 players, directed, 64 B";
    knees.push_back({name, Ramp(name, targets, MakeFlows(room0, false, 64), room0Fds, directedRates,
                                options.stepMs, options.pinCpu)});
    keepAlive();
  }
  if (options.scenarios.find('B') != std::string::npos) {
    const char* name = "B: 8 players, broadcast, 64 B";
    knees.push_back({name, Ramp(name, targets, MakeFlows(room0, true, 64), room0Fds, broadcastRates,
                                options.stepMs, options.pinCpu)});
    keepAlive();
  }

  // C: the game mix, in rooms of 8 from 32 rooms up to the host's 64 (steps of at most x1.25); then the
  // load of 80 and 96 rooms, which one game server cannot hold, as the 64 rooms ticking that much faster
  // (the same datagrams and deliveries per second).
  struct MixStep {
    int rooms;        // rooms of 8 whose load this step carries
    int activeRooms;  // rooms that send
    double tickHz;
    std::vector<StepResult> results;  // per target, the step that counts
    std::vector<bool> passed;
  };
  std::vector<MixStep> mixSteps;
  if (wantC) {
    const std::vector<int> roomSteps =
        options.quick ? std::vector<int>{32, 64, 96} : std::vector<int>{32, 40, 48, 56, 64, 80, 96};
    const int durationMs = options.quick ? 1000 : std::max(options.stepMs, 3000);
    std::mt19937 rng(20261213);
    size_t first = 0;  // the target that goes first takes turns, as in the ramps
    for (int rooms : roomSteps) {
      MixStep step{rooms, std::min(rooms, kNetworks), kTickHz * rooms / std::min(rooms, kNetworks),
                   std::vector<StepResult>(targets.size()), std::vector<bool>(targets.size(), false)};
      const std::vector<MixPlayer> mix = MakeMix(players, step.activeRooms, kPerNetwork, step.tickHz, rng);
      const double targetPps =
          step.tickHz * step.activeRooms * kPerNetwork * (kPerNetwork - 1) * (1 + kMixBroadcastShare);
      std::string name = "C: game mix, " + std::to_string(rooms) + " rooms";
      if (rooms > kNetworks) name += " (load)";
      for (size_t k = 0; k < targets.size(); ++k) {
        const size_t ti = (first + k) % targets.size();
        const Target& t = targets[ti];
        StepResult r;
        bool failed = true;
        for (int attempt = 0; attempt < 2 && failed; ++attempt) {
          r = Measure(t, allFds, targetPps, options.pinCpu, [&](uint64_t startNs) {
            return SendMix(mix, t.port, step.tickHz, durationMs, startNs);
          });
          PrintRow(name, t.name, targetPps, r);
          failed = r.loss > 0 || r.generatorLimited || r.p50Us > kBehindP50Us;
        }
        step.results[ti] = r;
        step.passed[ti] = !failed;
        keepAlive();
      }
      first = (first + 1) % targets.size();
      mixSteps.push_back(step);
    }
  }

  if (server && wantD)
    RunScenarioD(options, *server, relayPort, players);  // the last scenario: no ping after it

  std::printf("\nload average at end: %s\n", LoadAverage().c_str());
  std::printf("\nSummary (orvexserver relative to the plain and the batched forwarder)\n");
  for (const Knee& k : knees) {
    std::vector<double> v;
    for (const auto& r : k.results) v.push_back(r.best.deliveredPps);
    PrintCompare((std::string(k.scenario) + ": knee delivered/s").c_str(), targets, v, "%.0f", true);
  }
  if (!mixSteps.empty()) {
    std::vector<double> lossFree(targets.size(), 0);
    for (size_t t = 0; t < targets.size(); ++t)
      for (const MixStep& s : mixSteps) {
        if (!s.passed[t]) break;
        lossFree[t] = s.rooms;
      }
    PrintCompare("C: rooms of 8 without loss, p50 <= 1 ms", targets, lossFree, "%.0f", false);
    for (const MixStep& s : mixSteps) {
      std::vector<double> loss, p50, cpu;
      for (const auto& r : s.results) {
        loss.push_back(r.loss * 100);
        p50.push_back(r.p50Us);
        cpu.push_back(r.cpuNsPerDelivery);
      }
      const std::string at = "C: " + std::to_string(s.rooms) + " rooms";
      PrintCompare((at + ": loss %").c_str(), targets, loss, "%.3f", false);
      PrintCompare((at + ": p50 us").c_str(), targets, p50, "%.1f", false);
      PrintCompare((at + ": CPU ns per delivery").c_str(), targets, cpu, "%.0f", true);
    }
  }

  if (server) {
    for (auto& p : players) p->tcp.Close();
    TProcessResult stop = server->Stop();
    if (!CleanExit(stop)) {
      std::fprintf(stderr, "orvexserver stop: %s\n%s", Describe(stop).c_str(), server->StderrText().c_str());
      return 1;
    }
  }
  return 0;
}
