// Login load generator. Starts an orvexserver on loopback (the built one, and before it an earlier build
// given with --baseline, for a before/after table from one sitting) and measures the client thread:
//   - a registered player's back-to-back pings answered a second, with no credentials waiting and with
//     960 connections of 16 guessing addresses whose wrong passwords wait for their check;
//   - a refusal flood: one stranger with the game password claims a live player's UserID on a full
//     server as fast as it is answered, connecting again whenever it is closed (tries answered a second,
//     connections a second, the log's growth);
//   - the login path: connect, hello, credentials, answer 200, close, one after another (logins a second).
//
//   orvex_login_bench [--binary PATH] [--baseline PATH] [--seconds N]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/OrvexProcess.h"
#include "support/PlayerClient.h"

using namespace orvex::testing;

namespace {

using LoginClock = std::chrono::steady_clock;

double SecondsSince(LoginClock::time_point t0) {
  return std::chrono::duration<double>(LoginClock::now() - t0).count();
}

// CPU seconds (user + system) of a process so far, from /proc/<pid>/stat.
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

size_t FileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

struct BenchOptions {
  std::string binary = ORVEX_BINARY;
  std::string baseline;
  double seconds = 3.0;
};

struct Figures {
  double pings0 = 0, cpu0 = 0;
  double pingsHeld = 0, cpuHeld = 0;
  int held = 0;
  double floodTries = 0, floodConnections = 0, floodLogKiB = 0;
  double logins = 0;
  bool ok = true;
};

LoginParams BenchUser(OrvexProcess& server, int userId, const std::string& password) {
  LoginParams p;
  p.baseKey = server.BaseKey();
  p.password = password;
  p.userId = userId;
  p.name = "B" + std::to_string(userId);
  return p;
}

bool HelloWithId(PlayerClient& c) {
  Frame f;
  if (!c.SendHello() || c.Read(f) != ReadStatus::rsOk) return false;
  c.SetClientId(f.clientId);
  return true;
}

// Back-to-back pings of a registered player for `seconds`: answers a second and the server's CPU share.
void MeasurePings(OrvexProcess& server, RelayPlayer& player, double seconds, double& perSecond,
                  double& cores) {
  const double cpu0 = CpuSeconds(server.Pid());
  const auto t0 = LoginClock::now();
  long answered = 0;
  Frame f;
  while (SecondsSince(t0) < seconds) {
    if (!player.Tcp.SendPing() || player.Tcp.Read(f, 2000) != ReadStatus::rsOk) break;
    ++answered;
  }
  const double took = SecondsSince(t0);
  perSecond = static_cast<double>(answered) / took;
  cores = (CpuSeconds(server.Pid()) - cpu0) / took;
}

bool StartServer(OrvexProcess& server, int maxConnections) {
  server.Config().Set("OrvexServer", "LogLevel", "1");
  server.Config().Set("Server1", "Password", "right");
  server.Config().Set("Server1", "HidePings", "1");
  server.Config().Set("Server1", "MaxConnections", std::to_string(maxConnections));
  std::string error;
  if (server.Start(&error)) return true;
  std::fprintf(stderr, "orvexserver did not start: %s\n%s", error.c_str(), server.Describe().c_str());
  return false;
}

// The client thread with 0 and then about 960 waiting credentials.
void HeldRows(const std::string& binary, const BenchOptions& o, Figures& out) {
  OrvexProcess server(binary);
  if (!StartServer(server, 16)) {
    out.ok = false;
    return;
  }
  RelayPlayer player;
  std::string error;
  if (!player.Join(server.Ports().tcp, BenchUser(server, 1, "right"), ClientKind::ckDosBox, {}, &error)) {
    std::fprintf(stderr, "player: %s\n", error.c_str());
    out.ok = false;
    return;
  }
  MeasurePings(server, player, o.seconds, out.pings0, out.cpu0);

  // 16 addresses spend their burst of wrong passwords, then hold 60 connections each whose wrong
  // password waits.
  constexpr int kAddresses = 16;
  constexpr int kPerAddress = 60;
  std::vector<std::unique_ptr<PlayerClient>> held;
  LoginParams wrong = BenchUser(server, 2, "wrong");
  for (int a = 0; a < kAddresses; ++a) {
    const uint32_t address = (127u << 24) | (1u << 8) | static_cast<uint32_t>(a + 1);
    for (int spent = 0; spent < 5;) {
      PlayerClient c;
      if (!c.ConnectFrom(server.Ports().tcp, address) || !HelloWithId(c)) break;
      for (int i = 0; i < 3 && spent < 5; ++i, ++spent) {
        Frame f;
        if (!c.SendCredentials(wrong) || c.Read(f) != ReadStatus::rsOk) break;
      }
      c.Abort();
    }
    for (int k = 0; k < kPerAddress; ++k) {
      auto c = std::make_unique<PlayerClient>();
      if (!c->ConnectFrom(server.Ports().tcp, address) || !HelloWithId(*c) || !c->SendCredentials(wrong))
        continue;
      held.push_back(std::move(c));
    }
  }
  out.held = static_cast<int>(held.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  MeasurePings(server, player, o.seconds, out.pingsHeld, out.cpuHeld);
  for (auto& c : held) c->Abort();
  player.Tcp.Close();
  server.Stop();
}

// One stranger claims a live player's UserID on a full server as fast as it is answered.
void FloodRow(const std::string& binary, const BenchOptions& o, Figures& out) {
  OrvexProcess server(binary);
  if (!StartServer(server, 2)) {
    out.ok = false;
    return;
  }
  RelayPlayer a(2), b(3);
  std::string error;
  if (!a.Join(server.Ports().tcp, BenchUser(server, 1, "right"), ClientKind::ckDosBox, {}, &error) ||
      !b.Join(server.Ports().tcp, BenchUser(server, 2, "right"), ClientKind::ckDosBox, {}, &error)) {
    std::fprintf(stderr, "players: %s\n", error.c_str());
    out.ok = false;
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t logBefore = FileBytes(server.LogPath());
  LoginParams claim = BenchUser(server, 2, "right");
  long tries = 0, connections = 0;
  const auto t0 = LoginClock::now();
  while (SecondsSince(t0) < o.seconds) {
    PlayerClient c;
    if (!c.Connect(server.Ports().tcp, "127.0.0.1", 5000, 9) || !HelloWithId(c)) continue;
    ++connections;
    Frame f;
    while (SecondsSince(t0) < o.seconds && c.SendCredentials(claim) && c.Read(f, 2000) == ReadStatus::rsOk)
      ++tries;
    c.Abort();
  }
  const double took = SecondsSince(t0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the logger caught up
  out.floodTries = static_cast<double>(tries) / took;
  out.floodConnections = static_cast<double>(connections) / took;
  out.floodLogKiB = static_cast<double>(FileBytes(server.LogPath()) - logBefore) / 1024.0 / took;
  a.Tcp.Close();
  b.Tcp.Close();
  server.Stop();
}

// Logins one after another: connect, hello, credentials, answer 200, close.
void LoginRow(const std::string& binary, const BenchOptions& o, Figures& out) {
  OrvexProcess server(binary);
  if (!StartServer(server, 64)) {
    out.ok = false;
    return;
  }
  long logins = 0;
  const auto t0 = LoginClock::now();
  for (int user = 100; SecondsSince(t0) < o.seconds; ++user) {
    PlayerClient c;
    Frame f;
    if (c.Connect(server.Ports().tcp, "127.0.0.1", 5000, 4) && HelloWithId(c) &&
        c.SendCredentials(BenchUser(server, user, "right")) && c.Read(f) == ReadStatus::rsOk &&
        f.msgId == static_cast<uint16_t>(MsgId::miLoginAccepted))
      ++logins;
    c.Abort();
  }
  out.logins = static_cast<double>(logins) / SecondsSince(t0);
  server.Stop();
}

Figures Run(const std::string& binary, const BenchOptions& o) {
  Figures f;
  HeldRows(binary, o, f);
  FloodRow(binary, o, f);
  LoginRow(binary, o, f);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--binary" && i + 1 < argc) {
      o.binary = argv[++i];
    } else if (a == "--baseline" && i + 1 < argc) {
      o.baseline = argv[++i];
    } else if (a == "--seconds" && i + 1 < argc) {
      o.seconds = std::stod(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--binary PATH] [--baseline PATH] [--seconds N]\n", argv[0]);
      return 2;
    }
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::vector<std::pair<std::string, Figures>> runs;
  if (!o.baseline.empty()) runs.emplace_back("before", Run(o.baseline, o));
  runs.emplace_back("after", Run(o.binary, o));

  std::printf("\nLogin benchmark (%.1f s per measurement)\n", o.seconds);
  if (!o.baseline.empty()) std::printf("  before: %s\n", o.baseline.c_str());
  std::printf("  after:  %s\n", o.binary.c_str());
  std::printf("%-52s", "");
  for (const auto& [name, f] : runs) std::printf("%14s", name.c_str());
  std::printf("\n");
  auto row = [&](const char* label, auto get, const char* fmt) {
    std::printf("%-52s", label);
    for (const auto& [name, f] : runs) {
      char cell[32];
      std::snprintf(cell, sizeof cell, fmt, get(f));
      std::printf("%14s", cell);
    }
    std::printf("\n");
  };
  row(
      "client thread, 0 held: pings answered/s", [](const Figures& f) { return f.pings0; }, "%.0f");
  row(
      "client thread, 0 held: server CPU (cores)", [](const Figures& f) { return f.cpu0; }, "%.2f");
  row(
      "client thread, held credentials", [](const Figures& f) { return static_cast<double>(f.held); },
      "%.0f");
  row(
      "client thread, held: pings answered/s", [](const Figures& f) { return f.pingsHeld; }, "%.0f");
  row(
      "client thread, held: server CPU (cores)", [](const Figures& f) { return f.cpuHeld; }, "%.2f");
  row(
      "refusal flood: tries answered/s", [](const Figures& f) { return f.floodTries; }, "%.0f");
  row(
      "refusal flood: connections/s", [](const Figures& f) { return f.floodConnections; }, "%.0f");
  row(
      "refusal flood: log growth KiB/s", [](const Figures& f) { return f.floodLogKiB; }, "%.1f");
  row(
      "login path: logins/s (connect..200..close)", [](const Figures& f) { return f.logins; }, "%.0f");
  bool ok = true;
  for (const auto& [name, f] : runs) ok = ok && f.ok;
  return ok ? 0 : 1;
}
