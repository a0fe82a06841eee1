// Relay delivery while the web service is slow. Starts the built orvexserver on loopback against the
// HTTPS stand-in of the web service, puts players into 8 rooms, and has one player of each room send a
// time-stamped game datagram to another every few milliseconds while other players keep logging in,
// registering and leaving (every registration and every leave is a connection count update at the web
// service). Reports the delivery latency (p50, p99, max) and the datagrams lost, once with a web service
// that answers at once and once with one that delays every reply by 200 ms.
//
//   orvex_relay_web_bench [--seconds N] [--delay-ms N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "standin/HttpsStandIn.h"
#include "support/OrvexProcess.h"
#include "support/PlayerClient.h"

using namespace orvex::testing;
using orvex::test::THttpsStandIn;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRooms = 8;
constexpr int kIntervalMs = 5;

nlohmann::json ServiceOk(nlohmann::json members = nlohmann::json::object(), int delayMs = 0) {
  members["status"] = {{"code", 0}, {"description", ""}, {"errors", nlohmann::json::array()}};
  nlohmann::json reply = {{"status", 200}, {"json", members}};
  if (delayMs > 0) reply["delay_ms"] = delayMs;
  return reply;
}

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

struct Result {
  int sent = 0;
  int received = 0;
  double p50Ms = 0, p99Ms = 0, maxMs = 0;
  int churn = 0;
  int countUpdates = 0;
};

bool Join(OrvexProcess& server, RelayPlayer& player, int userId, int room) {
  LoginParams p;
  p.baseKey = server.BaseKey();
  p.password = server.Config().Get("Server1", "Password").value_or("");
  p.networkId = "room-" + std::to_string(room);
  p.userId = userId;
  p.name = "B" + std::to_string(userId);
  std::string error;
  if (player.Join(server.Ports().tcp, p, ClientKind::ckDosBox, {}, &error)) return true;
  std::fprintf(stderr, "join of %d failed: %s\n", userId, error.c_str());
  return false;
}

Result Run(int seconds, int delayMs) {
  Result r;
  THttpsStandIn web;
  if (!web.Start()) {
    std::fprintf(stderr, "the HTTPS stand-in did not start\n");
    return r;
  }
  web.SetDefault(ServiceOk({}, delayMs));
  web.SetRoute("GET /api/session", ServiceOk({{"id", "s"}, {"RemoteAddress", "127.0.0.1"}}));
  web.SetRoute("POST /api/orvex/user/server", ServiceOk({{"ID", "bench"}}));
  web.SetRoute("/checkForUpdates", {{"status", 200}, {"body_b64", "[Update]\r\nReturnCode=776\r\n"}});
  web.SetRoute("PUT /api/orvex/user/server/updateConnectionCount", ServiceOk({}, delayMs));

  OrvexProcess server;
  auto& c = server.Config();
  c.Set("OrvexServer", "WebServiceURL", web.Url() + "/");
  c.Set("OrvexServer", "UpdateHost", web.HostPort());
  c.Set("OrvexServer", "CAFile", web.CaFile());
  c.Set("Login", "AccessToken", "tok");
  std::string error;
  if (!server.Start(&error) || !server.WaitForText("Online status updated.", 30000)) {
    std::fprintf(stderr, "server did not start: %s\n", error.c_str());
    return r;
  }

  // Two players per room: the sender and the receiver.
  std::vector<std::unique_ptr<RelayPlayer>> senders, receivers;
  for (int room = 0; room < kRooms; ++room) {
    senders.push_back(std::make_unique<RelayPlayer>());
    receivers.push_back(std::make_unique<RelayPlayer>());
    if (!Join(server, *senders.back(), 1000 + room * 2, room) ||
        !Join(server, *receivers.back(), 1001 + room * 2, room))
      return r;
  }

  std::atomic<bool> stop{false};
  std::atomic<bool> stopReceivers{false};
  std::atomic<int> sent{0};
  std::vector<std::vector<double>> latencies(kRooms);
  std::vector<std::thread> threads;
  for (int room = 0; room < kRooms; ++room) {
    threads.emplace_back([&, room] {  // receiver of the room
      Bytes datagram;
      while (!stopReceivers) {
        if (receivers[static_cast<size_t>(room)]->Udp.Receive(datagram, 100) != ReadStatus::rsOk) continue;
        if (datagram.size() < kIpxHeaderSize + 8) continue;
        int64_t at = 0;
        std::memcpy(&at, datagram.data() + kIpxHeaderSize, 8);
        latencies[static_cast<size_t>(room)].push_back(static_cast<double>(NowUs() - at) / 1000.0);
      }
    });
  }
  threads.emplace_back([&] {  // senders of every room, one datagram each per interval
    auto next = Clock::now();
    while (!stop) {
      for (int room = 0; room < kRooms; ++room) {
        const int64_t at = NowUs();
        uint8_t payload[8];
        std::memcpy(payload, &at, 8);
        auto& s = *senders[static_cast<size_t>(room)];
        if (s.SendIpx(receivers[static_cast<size_t>(room)]->Node(), payload, sizeof payload)) ++sent;
      }
      next += std::chrono::milliseconds(kIntervalMs);
      std::this_thread::sleep_until(next);
    }
  });
  std::atomic<int> churn{0};
  threads.emplace_back([&] {  // players that come and go: a registration and a leave each
    int userId = 5000;
    while (!stop) {
      RelayPlayer p;
      ++userId;
      if (Join(server, p, userId, userId % kRooms)) ++churn;
      p.Tcp.Close();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  // Datagrams still in flight get a moment before the receivers stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stopReceivers = true;
  for (auto& t : threads) t.join();

  std::vector<double> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  r.sent = sent;
  r.received = static_cast<int>(all.size());
  if (!all.empty()) {
    r.p50Ms = all[all.size() / 2];
    r.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    r.maxMs = all.back();
  }
  r.churn = churn;
  for (auto& q : web.Requests())
    if (q.path == "/api/orvex/user/server/updateConnectionCount") ++r.countUpdates;
  server.Stop();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  int delayMs = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--delay-ms") == 0) delayMs = std::atoi(argv[i + 1]);
  }
  std::printf("relay with a slow web service: %d rooms, one datagram per room every %d ms, %d s per run\n",
              kRooms, kIntervalMs, seconds);
  std::printf("%-22s %8s %8s %7s %9s %9s %9s %7s %8s\n", "web service", "sent", "recv", "lost", "p50 ms",
              "p99 ms", "max ms", "churn", "updates");
  for (int delay : {0, delayMs}) {
    const Result r = Run(seconds, delay);
    const std::string name = delay == 0 ? "fast" : "replies after " + std::to_string(delay) + " ms";
    std::printf("%-22s %8d %8d %7d %9.3f %9.3f %9.3f %7d %8d\n", name.c_str(), r.sent, r.received,
                r.sent - r.received, r.p50Ms, r.p99Ms, r.maxMs, r.churn, r.countUpdates);
    std::fflush(stdout);
  }
  return 0;
}
