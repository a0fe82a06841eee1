// Rise of the Triad load beside a plain room. Starts the built orvexserver on loopback and measures:
//  1. the plain room alone: 8 players sending 64-byte directed datagrams (the relay benchmark's load A);
//     its knee (the highest rate, in steps of x1.25, with at most 1% loss and a median latency of at
//     most 1 ms) unless --plain-pps gives the rate, then its delivery latency at half the knee;
//  2. 32 rooms of game-server type 1 with four scripted game clients each, found, synced and in the tic
//     phase: the interval between server packets as the clients see them (p50/p99) and the server's
//     CPU time per game room;
//  3. both at once: the plain room's latency again, and the tic intervals.
//
//   orvex_rott_bench [--binary PATH] [--games N] [--seconds N] [--plain-pps N] [--pin CPU]
//
// --pin CPU runs the server (all its threads, and so the game threads it starts later) on that one CPU
// and this load generator on the others. Figures vary on a shared machine: pin and repeat.
#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/OrvexProcess.h"
#include "support/PlayerClient.h"
#include "support/RottClient.h"
#include "support/WireBytes.h"

using namespace orvex::testing;

namespace {

using Clock = std::chrono::steady_clock;

// Steady-clock nanoseconds. The plain room stamps each payload with this value and reads it again
// on receipt in the same process, so the difference is a one-way latency on one clock.
uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// A plainPps of 0 or less makes main search for the knee instead. A negative pinCpu leaves every
// affinity unchanged.
struct Options {
  std::string binary = ORVEX_BINARY;
  int games = 32;
  int seconds = 5;
  double plainPps = 0;
  int pinCpu = -1;
};

// Lists the thread ids under /proc/<pid>/task, skipping the "." and ".." entries. If the directory
// cannot be opened, for example because the process has exited, the list is empty and nothing gets
// pinned.
std::vector<pid_t> TasksOf(pid_t pid) {
  std::vector<pid_t> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    ::closedir(d);
  }
  return out;
}

// Pins every thread the server has right now. Threads it creates later inherit the mask of the
// thread that creates them. The calling thread then gets every other online CPU, and so do the
// threads it starts afterwards.
void Pin(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  for (pid_t tid : TasksOf(pid)) ::sched_setaffinity(tid, sizeof set, &set);
  cpu_set_t others;
  CPU_ZERO(&others);
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  for (int i = 0; i < n; ++i)
    if (i != cpu) CPU_SET(i, &others);
  // On a machine with a single online CPU the set is empty, and this thread keeps its old
  // affinity.
  if (CPU_COUNT(&others) > 0) ::sched_setaffinity(0, sizeof others, &others);
}

// User and system CPU seconds of a process.
double CpuSeconds(pid_t pid) {
  // The command name in /proc/<pid>/stat sits in parentheses and may contain spaces, so parsing
  // starts two characters after the last ')'. There fields[0] is the state, fields[11] is utime
  // and fields[12] is stime, both in clock ticks. An unreadable or short file gives 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

// Takes the vector by value, so the caller's data stays unsorted. It picks the nearest rank with
// rounding: for 200 values, p = 0.99 gives index 0.99*199+0.5 = 197.51, which truncates to 197. An
// empty vector gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// ---- the plain room ------------------------------------------------------------------------------

struct PlainResult {
  double pps = 0;
  double loss = 0;
  double p50Ms = 0;
  double p99Ms = 0;
};

// Each of the 8 players sends 64-byte datagrams to the next one, `pps` in all, for `ms`; every
// datagram carries its send time.
PlainResult RunPlain(std::vector<std::unique_ptr<RelayPlayer>>& room, double pps, int ms) {
  // Only the receiver thread touches latencies until join() returns. The reserve is the expected
  // datagram count plus a little slack.
  const size_t n = room.size();
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(pps * ms / 1000.0) + 16);
  std::thread receiver([&] {
    // One epoll set covers all eight sockets. Each event carries the player's index into room.
    const int ep = ::epoll_create1(0);
    for (size_t i = 0; i < n; ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, room[i]->Udp.Fd(), &ev);
    }
    uint8_t buf[2048];
    // The receiver keeps draining for 500 ms after sending should end, so late datagrams are still
    // counted. Anything arriving later counts as lost.
    auto drainUntil = Clock::now() + std::chrono::milliseconds(ms + 500);
    while (Clock::now() < drainUntil) {
      epoll_event evs[16];
      const int k = ::epoll_wait(ep, evs, 16, 50);
      for (int e = 0; e < k; ++e) {
        const int fd = room[evs[e].data.u64]->Udp.Fd();
        // Each socket is read until recv returns fewer bytes than a header plus the 8-byte stamp.
        // That includes -1 when the queue is empty. Any leftover datagrams wake the next
        // epoll_wait again, because epoll is level-triggered here.
        for (;;) {
          const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (got < static_cast<ssize_t>(kIpxHeaderSize + 8)) break;
          uint64_t t;
          std::memcpy(&t, buf + kIpxHeaderSize, 8);
          latencies.push_back(static_cast<double>(NowNs() - t) / 1e6);
        }
      }
    }
    ::close(ep);
  });
  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(ms);
  uint8_t payload[64] = {};
  uint64_t count = 0;
  // Sending is paced by a running total, not a fixed gap. At 16000 pps, 10 ms in, due is 160, and
  // any backlog goes out in one burst before the 200 µs sleep.
  while (Clock::now() < end) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const auto due = static_cast<uint64_t>(elapsed * pps);
    while (count < due) {
      // Datagram number count goes from player count%8 to the next player, so each player sends
      // and receives an eighth of the load.
      RelayPlayer& from = *room[count % n];
      RelayPlayer& to = *room[(count + 1) % n];
      const uint64_t t = NowNs();
      std::memcpy(payload, &t, 8);
      from.SendIpx(to.Node(), payload, sizeof payload);
      ++count;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  receiver.join();
  PlainResult r;
  r.pps = pps;
  // Loss compares stamps received with datagrams sent. No datagrams sent gives a loss of 0 instead
  // of a division by zero.
  r.loss = count ? 1.0 - static_cast<double>(latencies.size()) / static_cast<double>(count) : 0;
  r.p50Ms = Percentile(latencies, 0.50);
  r.p99Ms = Percentile(latencies, 0.99);
  return r;
}

// ---- the game rooms ----------------------------------------------------------------------------------

struct Game {
  // clients and scripts are parallel. Entry i of one belongs to entry i of the other.
  std::vector<std::unique_ptr<RottClient>> clients;
  std::vector<std::unique_ptr<RottPlayerScript>> scripts;
};

// Logs four clients into network "rott-<index>" with user ids 1000+index*10+i, which stay distinct
// while index is unique. Setup fails unless Announce hands out numbers 1 to 4 in join order,
// because each script is built with that number.
bool SetUpGame(Game& g, int index, uint16_t tcpPort, const std::string& baseKey,
               const std::string& password) {
  constexpr int kPlayers = 4;
  for (int i = 0; i < kPlayers; ++i) {
    auto c = std::make_unique<RottClient>();
    LoginParams p;
    p.baseKey = baseKey;
    p.password = password;
    p.networkId = "rott-" + std::to_string(index);
    p.userId = 1000 + index * 10 + i;
    p.gameParam = kPlayers;
    std::string error;
    if (!c->Join(tcpPort, p, &error)) {
      std::fprintf(stderr, "game %d player %d: %s\n", index, i, error.c_str());
      return false;
    }
    g.clients.push_back(std::move(c));
  }
  for (int i = 0; i < kPlayers; ++i) {
    const int number = g.clients[static_cast<size_t>(i)]->Announce();
    if (number != i + 1) return false;
    auto s = std::make_unique<RottPlayerScript>(number);
    s->keepPackets = false;
    g.scripts.push_back(std::move(s));
  }
  for (int i = 0; i < kPlayers; ++i) g.clients[static_cast<size_t>(i)]->Confirm(i + 1);
  for (auto& c : g.clients)
    if (!c->WaitSearchEnd()) return false;
  // Only the first client sends these two packets, and only after every client has ended the
  // search.
  Bytes master(296, 0);
  master[0] = 17;
  g.clients[0]->Send(master, true);
  Bytes start(20, 0);
  start[0] = 16;
  g.clients[0]->Send(start, true);
  return true;
}

// Runs every game client's script on one thread; records the interval between consecutive server
// packets of each client while `phase` is 1 or 2.
class GamePump {
 public:
  // Holds a reference to the games vector, which must outlive the pump and must not be resized
  // while the thread runs.
  explicit GamePump(std::vector<Game>& games) : FGames(games) {}
  void Start() {
    FThread = std::thread([this] { Run(); });
  }
  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }
  // The fewest server ticks any one client has seen so far. The value is refreshed after every
  // epoll round.
  size_t MinServerPackets() const { return FMinPackets.load(); }
  // Selects the bucket for new intervals: 1 and 2 each get their own bucket, and 0 records
  // nothing, so bucket 0 stays empty.
  std::atomic<int> phase{0};
  // Written by the pump thread without a lock. This is safe to read only because Stop joins that
  // thread first.
  std::vector<double> intervalsMs[3];  // read after Stop

 private:
  void Run() {
    struct Entry {
      RottClient* client;
      RottPlayerScript* script;
      uint64_t lastNs = 0;  // kernel receive time of the last server packet
    };
    std::vector<Entry> entries;
    const int ep = ::epoll_create1(0);
    for (Game& g : FGames)
      for (size_t i = 0; i < g.clients.size(); ++i)
        entries.push_back({g.clients[i].get(), g.scripts[i].get()});
    for (size_t i = 0; i < entries.size(); ++i) {
      const int fd = entries[i].client->Udp.Fd();
      // The kernel's receive time of each datagram: the intervals do not depend on when this thread runs.
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    // The 50 ms epoll timeout bounds how long Stop waits for this loop to notice FStop.
    while (!FStop.load()) {
      epoll_event evs[64];
      const int k = ::epoll_wait(ep, evs, 64, 50);
      for (int e = 0; e < k; ++e) {
        Entry& en = entries[evs[e].data.u64];
        for (;;) {
          RottDatagram d;
          d.raw.resize(2048);
          iovec iov{d.raw.data(), d.raw.size()};
          // The control buffer has room for exactly one timespec message and is aligned for
          // cmsghdr.
          alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
          msghdr msg{};
          msg.msg_iov = &iov;
          msg.msg_iovlen = 1;
          msg.msg_control = control;
          msg.msg_controllen = sizeof control;
          const ssize_t got = ::recvmsg(en.client->Udp.Fd(), &msg, MSG_DONTWAIT);
          // A datagram shorter than 34 bytes, or an empty queue, ends draining of this socket for
          // the current wakeup.
          if (got < 34) break;
          d.raw.resize(static_cast<size_t>(got));
          // Copies the six-byte node fields found at offsets 10 and 22 of the raw datagram into
          // the datagram's destination and source.
          for (size_t i = 0; i < 6; ++i) {
            d.dest[i] = d.raw[10 + i];
            d.src[i] = d.raw[22 + i];
          }
          uint64_t stampNs = 0;
          for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
              timespec ts;
              std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
              stampNs = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
            }
          // An interval is counted only when Handle appended a server tick and the kernel supplied
          // a stamp. Other packets leave lastNs unchanged.
          const size_t before = en.script->serverTicks.size();
          en.script->Handle(*en.client, d);
          if (en.script->serverTicks.size() != before && stampNs != 0) {
            const int ph = phase.load();
            // lastNs also advances in phase 0, so the first interval of phase 1 is real. An
            // interval goes to the phase current when its second packet is handled.
            if (ph != 0 && en.lastNs != 0)
              intervalsMs[ph].push_back(static_cast<double>(stampNs - en.lastNs) / 1e6);
            en.lastNs = stampNs;
          }
        }
      }
      // With no games the minimum stays at SIZE_MAX, so main's wait for the tic phase ends at
      // once.
      size_t least = SIZE_MAX;
      for (const Entry& en : entries) least = std::min(least, en.script->serverTicks.size());
      FMinPackets = least;
    }
    ::close(ep);
  }

  std::vector<Game>& FGames;
  std::atomic<bool> FStop{false};
  std::atomic<size_t> FMinPackets{0};
  std::thread FThread;
};

// Each known flag consumes the following argument. An unknown argument or a flag at the end of the
// line prints the usage and returns false, and main exits with 2. A non-numeric value becomes 0.
bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--binary" && (v = next())) {
      o.binary = v;
    } else if (a == "--games" && (v = next())) {
      o.games = std::atoi(v);
    } else if (a == "--seconds" && (v = next())) {
      o.seconds = std::atoi(v);
    } else if (a == "--plain-pps" && (v = next())) {
      o.plainPps = std::atof(v);
    } else if (a == "--pin" && (v = next())) {
      o.pinCpu = std::atoi(v);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--binary PATH] [--games N] [--seconds N] [--plain-pps N] [--pin CPU]\n",
                   argv[0]);
      return false;
    }
  }
  return true;
}

void PrintPlain(const char* what, const PlainResult& r) {
  std::printf("%-36s %9.0f pps  loss %5.2f%%  latency p50 %7.3f ms  p99 %7.3f ms\n", what, r.pps,
              r.loss * 100, r.p50Ms, r.p99Ms);
}

void PrintIntervals(const char* what, const std::vector<double>& v) {
  std::printf("%-36s %zu intervals  p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms\n", what, v.size(),
              Percentile(v, 0.50), Percentile(v, 0.99),
              v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;
  std::printf("load average at start: %s\n", LoadAverage().c_str());

  OrvexProcess server(options.binary);
  // Allows four connections per game room, plus 16 for the eight plain players and some slack.
  server.Config().Set("Server1", "MaxConnections", std::to_string(options.games * 4 + 16));
  server.Config().Set("OrvexServer", "LogLevel", "1");
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "server did not start: %s\n%s", error.c_str(), server.Describe().c_str());
    return 1;
  }
  // Pinning happens after Start, so the server's threads exist, and before this program starts any
  // thread of its own.
  if (options.pinCpu >= 0) Pin(server.Pid(), options.pinCpu);
  const uint16_t tcp = server.Ports().tcp;
  const std::string password = server.Config().Get("Server1", "Password").value_or("");

  std::vector<std::unique_ptr<RelayPlayer>> room;
  for (int i = 0; i < 8; ++i) {
    auto p = std::make_unique<RelayPlayer>();
    LoginParams params;
    params.baseKey = server.BaseKey();
    params.password = password;
    params.networkId = "plain";
    // Ids 10 to 17 stay clear of the game ids, which start at 1000.
    params.userId = 10 + i;
    if (!p->Join(tcp, params, ClientKind::ckDosBox, {}, &error)) {
      std::fprintf(stderr, "plain player: %s\n", error.c_str());
      return 1;
    }
    room.push_back(std::move(p));
  }

  const int ms = options.seconds * 1000;
  double plainPps = options.plainPps;
  if (plainPps <= 0) {
    double knee = 0;
    // Tries 16000, 20000, 25000 pps and so on for 1.5 s each, stopping at the first failing rate.
    // If the first rate already fails, the knee stays 0, and the later runs send nothing.
    for (double pps = 16000; pps <= 400000; pps *= 1.25) {
      const PlainResult r = RunPlain(room, pps, 1500);
      PrintPlain("  plain room, finding the knee", r);
      if (r.loss > 0.01 || r.p50Ms > 1.0) break;
      knee = pps;
    }
    std::printf("knee of the plain room: %.0f pps\n", knee);
    plainPps = knee / 2;
  }
  const PlainResult alone = RunPlain(room, plainPps, ms);

  std::vector<Game> games(static_cast<size_t>(options.games));
  const auto setupStart = Clock::now();
  for (int i = 0; i < options.games; ++i)
    if (!SetUpGame(games[static_cast<size_t>(i)], i, tcp, server.BaseKey(), password)) {
      std::fprintf(stderr, "game %d did not start\n%s", i, server.Describe().c_str());
      return 1;
    }
  GamePump pump(games);
  pump.Start();
  // Time sync takes about two seconds per player, every room at once.
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  // Waits until every client has seen 35 server ticks, or until the deadline passes.
  while (pump.MinServerPackets() < 35 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (pump.MinServerPackets() < 35) {
    pump.Stop();
    std::fprintf(stderr, "the games did not reach the tic phase\n");
    return 1;
  }
  std::printf("%d game rooms of 4 in the tic phase after %.1f s\n", options.games,
              std::chrono::duration<double>(Clock::now() - setupStart).count());

  // Phase 1 measures the games alone. The server's CPU time is sampled on both sides of the sleep,
  // so the plain room's idle overhead is included.
  pump.phase = 1;
  const double cpu0 = CpuSeconds(server.Pid());
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  const double cpu1 = CpuSeconds(server.Pid());
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  // Phase 2 covers the second plain run, so its tic intervals are those seen beside the plain
  // load.
  pump.phase = 2;
  const PlainResult withGames = RunPlain(room, plainPps, ms);
  pump.phase = 0;
  pump.Stop();

  std::printf("\n");
  PrintPlain("plain room alone", alone);
  PrintPlain("plain room beside the games", withGames);
  std::printf("%-36s %.2fx\n", "plain p99 beside / alone",
              alone.p99Ms > 0 ? withGames.p99Ms / alone.p99Ms : 0.0);
  PrintIntervals("tic interval, games only", pump.intervalsMs[1]);
  PrintIntervals("tic interval, beside the plain load", pump.intervalsMs[2]);
  // For example, 0.5 CPU seconds over a 5 s wall gives 10% of one CPU, or 0.3125% per room with 32
  // rooms.
  const double cpuShare = (cpu1 - cpu0) / wall;
  std::printf("%-36s %.2f%% of one CPU in all, %.3f%% per game room\n", "server CPU, games only",
              cpuShare * 100, cpuShare * 100 / options.games);
  std::printf("load average at end: %s\n", LoadAverage().c_str());
  for (auto& p : room) p->Tcp.Close();
  const TProcessResult stopped = server.Stop();
  // The exit status is 0 only if the server stopped cleanly.
  return CleanExit(stopped) ? 0 : 1;
}
