// Relay load generator. Starts the built orvexserver on loopback, logs players in over the real TCP
// protocol, registers their UDP endpoints, then measures relayed datagrams per second and delivery
// latency (p50/p99) for three traffic patterns. The same traffic is sent through a minimal
// single-threaded UDP forwarder (recvfrom/sendto, node lookup by hash) as the reference, and the
// server's figures are printed as ratios to it. The reference runs as a separate process like the
// server (this program started again with the internal option --serve-reference), so both pay the
// same cost of crossing from the load generator's process to another one.
//
//   orvex_relay_bench [--binary PATH] [--step-ms N] [--quick] [--reference-only] [--scenarios ABC]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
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
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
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
  std::string scenarios = "ABC";
};

uint64_t NodeKey(const IpxNode& node) {
  uint64_t key = 0;
  for (uint8_t b : node) key = (key << 8) | b;
  return key;
}

// ---- players -----------------------------------------------------------------------------------

struct BenchPlayer {
  PlayerClient tcp;
  UdpEndpoint udp;
  IpxNode node{};
  int network = 0;
};

// Logs every player in and registers it, phase by phase across all players, so that the whole crowd
// costs a few round trips rather than one per player.
bool LoginAll(std::vector<std::unique_ptr<BenchPlayer>>& players, uint16_t tcpPort,
              const std::string& baseKey, const std::string& password, uint16_t& relayPort) {
  for (auto& p : players)
    if (!p->udp.IsOpen() || !p->tcp.Connect(tcpPort)) {
      std::fprintf(stderr, "connect failed\n");
      return false;
    }
  for (auto& p : players) p->tcp.SendHello();
  for (auto& p : players) {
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
    params.userId = static_cast<int>(i + 1);
    params.name = "Bench" + std::to_string(i);
    players[i]->tcp.SendCredentials(params);
  }
  std::vector<LoginReply> replies;
  for (auto& p : players) {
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

void PingAll(std::vector<std::unique_ptr<BenchPlayer>>& players) {
  for (auto& p : players) p->tcp.SendPing();
  for (auto& p : players) {
    Frame f;
    p->tcp.Read(f, 5000);
  }
}

// ---- reference forwarder -------------------------------------------------------------------------

// The smallest relay that does the same job: one thread, one socket, blocking recvfrom, a hash from
// node to member, sendto per receiver. It runs as a process of its own (this program started again with
// --serve-reference), so that it shares nothing with the load generator that orvexserver does not
// share either. The member table arrives on standard input as lines "node-hex port network" up to end
// of file; the forwarder then binds a loopback port, writes it as one line to standard output and
// forwards until it is killed (or its parent ends).
struct ReferenceMember {
  sockaddr_in addr;
  int network;
  uint64_t key;
};

int ServeReference() {
  std::unordered_map<uint64_t, ReferenceMember> members;
  std::vector<std::vector<ReferenceMember*>> networks;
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
    members[node] = ReferenceMember{addr, network, node};
    if (static_cast<size_t>(network) >= networks.size()) networks.resize(static_cast<size_t>(network) + 1);
  }
  for (auto& [key, member] : members) networks[static_cast<size_t>(member.network)].push_back(&member);

  UdpEndpoint socket;
  if (!socket.IsOpen()) return 1;
  std::printf("%u\n", socket.LocalPort());
  std::fflush(stdout);

  const int fd = socket.Fd();
  uint8_t buf[kMaxDatagram];
  for (;;) {
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, nullptr, nullptr);
    if (n < static_cast<ssize_t>(kIpxHeaderSize) || ((buf[2] << 8) | buf[3]) != n) continue;
    IpxNode src;
    IpxNode dst;
    std::memcpy(src.data(), buf + 22, 6);
    std::memcpy(dst.data(), buf + 10, 6);
    auto from = members.find(NodeKey(src));
    if (from == members.end()) continue;
    if (IsBroadcast(dst)) {
      for (ReferenceMember* m : networks[static_cast<size_t>(from->second.network)])
        if (m->key != from->second.key)
          ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&m->addr), sizeof m->addr);
    } else {
      auto to = members.find(NodeKey(dst));
      if (to != members.end() && to->second.network == from->second.network)
        ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to->second.addr),
                 sizeof to->second.addr);
    }
  }
}

// Starts the reference forwarder process for the given players and stops it again.
class ReferenceForwarder {
 public:
  explicit ReferenceForwarder(const std::vector<std::unique_ptr<BenchPlayer>>& players) {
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
    char* args[] = {self, mode, nullptr};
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

 private:
  pid_t FPid = -1;
  uint16_t FPort = 0;
};

// ---- traffic -------------------------------------------------------------------------------------

struct Flow {
  int fd;          // sender's socket
  Bytes datagram;  // prebuilt; sequence and send time patched per send
  int fanout;      // receivers per datagram
};

struct StepResult {
  double offeredPps = 0;    // datagrams sent per second
  double deliveredPps = 0;  // datagrams received per second (all receivers)
  double loss = 0;          // 1 - received / expected
  double p50Us = 0;
  double p99Us = 0;
  bool generatorLimited = false;
};

std::vector<Flow> MakeFlows(const std::vector<BenchPlayer*>& members, bool broadcast, bool allPeers,
                            size_t datagramSize) {
  std::vector<Flow> flows;
  const size_t n = members.size();
  for (size_t i = 0; i < n; ++i) {
    std::vector<std::pair<IpxNode, int>> targets;
    if (broadcast) {
      targets.push_back({IpxNode{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, static_cast<int>(n - 1)});
    } else if (allPeers) {
      for (size_t j = 0; j < n; ++j)
        if (j != i) targets.push_back({members[j]->node, 1});
    } else {
      targets.push_back({members[(i + 1) % n]->node, 1});
    }
    for (const auto& [dest, fanout] : targets) {
      IpxHeader h;
      h.dest.node = dest;
      h.dest.socket = 0x4000;
      h.src.node = members[i]->node;
      h.src.socket = 0x4000;
      Bytes data(datagramSize - kIpxHeaderSize, 0x5A);
      flows.push_back(Flow{members[i]->udp.Fd(), BuildIpx(h, data.data(), data.size()), fanout});
    }
  }
  return flows;
}

void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void PutU64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Sends every flow at `perFlowPps` for durationMs from `threads` threads, while receiver threads drain
// every player socket and record latencies.
StepResult RunStep(std::vector<Flow> flows, const std::vector<int>& receiverFds, uint16_t targetPort,
                   double perFlowPps, int durationMs) {
  constexpr int kSenderThreads = 2;
  constexpr int kReceiverThreads = 2;
  std::atomic<bool> receiving{true};
  std::vector<uint64_t> received(kReceiverThreads, 0);
  std::vector<std::vector<uint32_t>> latencies(kReceiverThreads);
  // Datagrams stamped before this step are leftovers of an earlier, overloaded step still queued in a
  // player's socket: they are read and not counted.
  const uint64_t startNs = NowNs();

  std::vector<std::thread> receivers;
  for (int r = 0; r < kReceiverThreads; ++r) {
    receivers.emplace_back([&, r] {
      int ep = ::epoll_create1(EPOLL_CLOEXEC);
      for (size_t i = static_cast<size_t>(r); i < receiverFds.size(); i += kReceiverThreads) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = receiverFds[i];
        ::epoll_ctl(ep, EPOLL_CTL_ADD, receiverFds[i], &ev);
      }
      std::vector<uint32_t>& lat = latencies[static_cast<size_t>(r)];
      lat.reserve(1 << 20);
      epoll_event events[64];
      uint8_t buf[2048];
      while (receiving.load(std::memory_order_relaxed)) {
        int n = ::epoll_wait(ep, events, 64, 20);
        for (int e = 0; e < n; ++e) {
          for (;;) {
            ssize_t len = ::recv(events[e].data.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (len < 0) break;
            if (len < static_cast<ssize_t>(kDataOffset + 20)) continue;
            uint32_t magic;
            uint64_t sentNs;
            std::memcpy(&magic, buf + kDataOffset, 4);
            std::memcpy(&sentNs, buf + kDataOffset + 12, 8);
            if (magic != kMagic || sentNs < startNs) continue;
            ++received[static_cast<size_t>(r)];
            uint64_t delta = NowNs() - sentNs;
            lat.push_back(delta > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(delta));
          }
        }
      }
      ::close(ep);
    });
  }

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(targetPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<uint64_t> sent(kSenderThreads, 0);
  std::vector<uint64_t> expected(kSenderThreads, 0);
  const uint64_t durationNs = static_cast<uint64_t>(durationMs) * 1000000ull;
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
          uint8_t* d = f.datagram.data() + kDataOffset;
          PutU32(d, kMagic);
          PutU32(d + 4, static_cast<uint32_t>(next));
          PutU32(d + 8, ++seq);
          PutU64(d + 12, NowNs());
          if (::sendto(f.fd, f.datagram.data(), f.datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to) > 0) {
            ++sent[static_cast<size_t>(s)];
            expected[static_cast<size_t>(s)] += static_cast<uint64_t>(f.fanout);
          }
          ++count;
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  const double elapsedS = static_cast<double>(NowNs() - startNs) * 1e-9;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // late deliveries still count
  receiving.store(false);
  for (auto& t : receivers) t.join();

  StepResult result;
  uint64_t totalSent = 0, totalExpected = 0, totalReceived = 0;
  for (int s = 0; s < kSenderThreads; ++s)
    totalSent += sent[static_cast<size_t>(s)], totalExpected += expected[static_cast<size_t>(s)];
  for (int r = 0; r < kReceiverThreads; ++r) totalReceived += received[static_cast<size_t>(r)];
  std::vector<uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  result.offeredPps = static_cast<double>(totalSent) / elapsedS;
  result.deliveredPps = static_cast<double>(totalReceived) / elapsedS;
  result.loss =
      totalExpected ? 1.0 - static_cast<double>(totalReceived) / static_cast<double>(totalExpected) : 0;
  if (result.loss < 0) result.loss = 0;
  if (!all.empty()) {
    result.p50Us = all[all.size() / 2] / 1000.0;
    result.p99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
  }
  const double target = perFlowPps * static_cast<double>(flows.size());
  result.generatorLimited = result.offeredPps < 0.9 * target;
  return result;
}

void PrintRow(const char* scenario, const char* target, double targetPps, const StepResult& r) {
  std::printf("%-36s %-12s %10.0f %10.0f %11.0f %6.2f%% %9.1f %9.1f%s\n", scenario, target, targetPps,
              r.offeredPps, r.deliveredPps, r.loss * 100, r.p50Us, r.p99Us,
              r.generatorLimited ? "  (generator limit)" : "");
  std::fflush(stdout);
}

struct Target {
  const char* name;
  uint16_t port;
};

// Raises the rate step by step until loss above 1% appears (or the generator cannot keep up), or the
// median latency passes 10 ms: a forwarder that falls behind lets its socket queue grow, and a deep
// receive buffer would hide that as "no loss" for the length of a step. A failed step is run once more
// before it counts, so that one scheduling hiccup of a shared machine does not end the ramp.
constexpr double kBehindP50Us = 10000;
struct RampResult {
  StepResult best;                                // highest step without loss
  std::vector<std::pair<double, StepResult>> ok;  // every step without loss, by target rate
};

RampResult Ramp(const char* scenario, const Target& target, const std::vector<Flow>& flows,
                const std::vector<int>& receiverFds, const std::vector<double>& totalRates, int stepMs) {
  RampResult result;
  for (double total : totalRates) {
    StepResult r;
    bool lossy = true;
    for (int attempt = 0; attempt < 2 && lossy; ++attempt) {
      r = RunStep(flows, receiverFds, target.port, total / static_cast<double>(flows.size()), stepMs);
      PrintRow(scenario, target.name, total, r);
      lossy = r.loss > 0.01 || r.generatorLimited || r.p50Us > kBehindP50Us;
    }
    if (lossy) break;
    result.best = r;
    result.ok.emplace_back(total, r);
  }
  return result;
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

// Throughput: the best lossless steps. Latency: the highest rate that both sustained, so that the two
// are compared under the same load.
void PrintRampRatio(const char* scenario, const RampResult& ours, const RampResult& ref) {
  std::printf("%-36s max delivered/s %.0f vs %.0f (x%.2f)", scenario, ours.best.deliveredPps,
              ref.best.deliveredPps, Ratio(ours.best.deliveredPps, ref.best.deliveredPps));
  const StepResult* a = nullptr;
  const StepResult* b = nullptr;
  double rate = 0;
  for (const auto& [r1, s1] : ours.ok)
    for (const auto& [r2, s2] : ref.ok)
      if (r1 == r2 && r1 >= rate) rate = r1, a = &s1, b = &s2;
  if (a && b)
    std::printf("   at %.0f/s: p50 %.1f vs %.1f us (x%.2f), p99 %.1f vs %.1f us (x%.2f)", rate, a->p50Us,
                b->p50Us, Ratio(a->p50Us, b->p50Us), a->p99Us, b->p99Us, Ratio(a->p99Us, b->p99Us));
  std::printf("\n");
}

void PrintFixedRatio(const char* scenario, const StepResult& ours, const StepResult& ref) {
  std::printf(
      "%-36s delivered/s %.0f vs %.0f (x%.2f), loss %.2f%% vs %.2f%%, p50 %.1f vs %.1f us (x%.2f), "
      "p99 %.1f vs %.1f us (x%.2f)\n",
      scenario, ours.deliveredPps, ref.deliveredPps, Ratio(ours.deliveredPps, ref.deliveredPps),
      ours.loss * 100, ref.loss * 100, ours.p50Us, ref.p50Us, Ratio(ours.p50Us, ref.p50Us), ours.p99Us,
      ref.p99Us, Ratio(ours.p99Us, ref.p99Us));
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
    else {
      std::fprintf(stderr,
                   "usage: %s [--binary PATH] [--step-ms N] [--quick] [--reference-only] [--scenarios ABC]\n",
                   argv[0]);
      return false;
    }
  }
  if (o.quick) o.stepMs = std::min(o.stepMs, 500);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--serve-reference") return ServeReference();
  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;

  // 512 players hold two sockets each.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  constexpr int kNetworks = 64;
  constexpr int kPerNetwork = 8;
  const bool wantC = options.scenarios.find('C') != std::string::npos;
  const int playerCount = wantC ? kNetworks * kPerNetwork : kPerNetwork;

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
  ReferenceForwarder reference(players);
  if (reference.Port() == 0) {
    std::fprintf(stderr, "the reference forwarder did not start\n");
    return 1;
  }

  std::vector<Target> targets;
  if (server) targets.push_back({"orvexserver", relayPort});
  targets.push_back({"reference", reference.Port()});

  std::printf("\n%-36s %-12s %10s %10s %11s %7s %9s %9s\n", "scenario", "target", "target/s", "sent/s",
              "delivered/s", "loss", "p50 us", "p99 us");
  std::vector<BenchPlayer*> room0;
  for (int i = 0; i < kPerNetwork; ++i) room0.push_back(players[static_cast<size_t>(i)].get());
  std::vector<int> room0Fds;
  for (auto* p : room0) room0Fds.push_back(p->udp.Fd());
  std::vector<int> allFds;
  for (auto& p : players) allFds.push_back(p->udp.Fd());

  struct Summary {
    const char* scenario;
    RampResult ours, ref;  // a fixed-rate scenario keeps its one step in `best`
    bool ramp;
  };
  std::vector<Summary> summaries;

  // Steps of about x1.4 (x1.5 and x1.33 in turn).
  const std::vector<double> directedRates =
      options.quick ? std::vector<double>{4000, 32000}
                    : std::vector<double>{8000,  12000, 16000,  24000,  32000, 48000,
                                          64000, 96000, 128000, 192000, 256000};
  const std::vector<double> broadcastRates =
      options.quick
          ? std::vector<double>{1000, 8000}
          : std::vector<double>{2000, 3000, 4000, 6000, 8000, 12000, 16000, 24000, 32000, 48000, 64000};

  if (options.scenarios.find('A') != std::string::npos) {
    const char* name = "A: 8 players, directed, 64 B";
    auto flows = MakeFlows(room0, false, false, 64);
    Summary s{name, {}, {}, true};
    for (const auto& t : targets)
      (std::string(t.name) == "reference" ? s.ref : s.ours) =
          Ramp(name, t, flows, room0Fds, directedRates, options.stepMs);
    summaries.push_back(s);
    if (server) PingAll(players);
  }
  if (options.scenarios.find('B') != std::string::npos) {
    const char* name = "B: 8 players, broadcast, 64 B";
    auto flows = MakeFlows(room0, true, false, 64);
    Summary s{name, {}, {}, true};
    for (const auto& t : targets)
      (std::string(t.name) == "reference" ? s.ref : s.ours) =
          Ramp(name, t, flows, room0Fds, broadcastRates, options.stepMs);
    summaries.push_back(s);
    if (server) PingAll(players);
  }
  if (wantC) {
    const char* name = "C: 64 rooms x 8, bcast 35/s, 96 B";
    std::vector<Flow> flows;
    for (int n = 0; n < kNetworks; ++n) {
      std::vector<BenchPlayer*> room;
      for (int i = 0; i < kPerNetwork; ++i)
        room.push_back(players[static_cast<size_t>(n * kPerNetwork + i)].get());
      auto f = MakeFlows(room, true, false, 96);  // every player broadcasts its tick to the room
      flows.insert(flows.end(), f.begin(), f.end());
    }
    Summary s{name, {}, {}, false};
    const int durationMs = options.quick ? 1000 : std::max(options.stepMs, 4000);
    for (const auto& t : targets) {
      StepResult r = RunStep(flows, allFds, t.port, 35.0, durationMs);
      PrintRow(name, t.name, 35.0 * static_cast<double>(flows.size()), r);
      (std::string(t.name) == "reference" ? s.ref : s.ours).best = r;
    }
    summaries.push_back(s);
  }

  if (server) {
    std::printf("\norvexserver relative to the reference forwarder (orvexserver vs reference):\n");
    for (const auto& s : summaries) {
      if (s.ramp)
        PrintRampRatio(s.scenario, s.ours, s.ref);
      else
        PrintFixedRatio(s.scenario, s.ours.best, s.ref.best);
    }
    for (auto& p : players) p->tcp.Close();
    TProcessResult stop = server->Stop();
    if (!CleanExit(stop)) {
      std::fprintf(stderr, "orvexserver stop: %s\n%s", Describe(stop).c_str(), server->StderrText().c_str());
      return 1;
    }
  }
  return 0;
}
