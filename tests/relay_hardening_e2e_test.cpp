// The built orvexserver against what a stranger or a busy host can do to it: a flood of refused
// registrations, a standard output nobody reads, and too few descriptors. The relay goes on, the log
// stays bounded and no thread spins.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "support/OrvexTest.h"
#include "support/RelayFlow.h"
#include "support/TempDir.h"

namespace orvex::testing {
namespace {

class RelayHardeningE2E : public OrvexServerTest {
 protected:
  bool Join(RelayPlayer& player, int userId) {
    LoginParams p = Params("room-1");
    p.userId = userId;
    p.name = "P" + std::to_string(userId);
    std::string error;
    const bool ok = player.Join(Server().Ports().tcp, p, ClientKind::ckDosBox, {}, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  // A datagram from `from` reaches `to`.
  static bool Relays(RelayPlayer& from, RelayPlayer& to) {
    const std::uint8_t data[4] = {'p', 'i', 'n', 'g'};
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!from.SendIpx(to.Node(), data, sizeof data)) return false;
      Bytes got;
      if (to.Udp.Receive(got, 1000) == ReadStatus::rsOk) return true;
    }
    return false;
  }
};

TEST_F(RelayHardeningE2E, RefusedRegistrationFloodGrowsTheLogByABoundedAmount) {
  ASSERT_TRUE(StartServer());
  RelayPlayer a, b;
  ASSERT_TRUE(Join(a, 1));
  ASSERT_TRUE(Join(b, 2));
  const auto logBefore = std::filesystem::file_size(Server().LogPath());

  // Registrations for a node that no logged-in player has, as anyone can send them.
  IpxHeader h;
  h.dest.network = 9999;
  h.dest.node = {127, 0, 0, 1, 0x39, 0x30};
  h.dest.socket = 2;
  h.src.socket = 2;
  const Bytes registration = BuildIpx(h, nullptr, 0);
  UdpEndpoint stranger;
  const int kFlood = 20000;
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(stranger.SendTo(Server().Ports().relay, registration));
  EXPECT_TRUE(Relays(a, b)) << "relaying goes on";
  // The flood's address is soon ignored altogether; another one after the interval: one line.
  EXPECT_TRUE(Server().WaitForText("Too many refused registrations from 127.0.0.1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  UdpEndpoint other(0, 2);
  ASSERT_TRUE(other.SendTo(Server().Ports().relay, registration));
  EXPECT_TRUE(Server().WaitForText("similar lines were suppressed."));
  EXPECT_TRUE(Server().WaitForText("Unable to synchronize connection for 127.0.0.2"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the logger writes the file each second

  const std::size_t refused = Server().CountInLog("Unable to synchronize connection for 127.0.0.1");
  EXPECT_GE(refused, 1u);
  EXPECT_LE(refused, 40u) << "a burst, then one a second";
  const auto grown = std::filesystem::file_size(Server().LogPath()) - logBefore;
  EXPECT_LT(grown, 16u * 1024) << "the flood wrote " << grown << " bytes of log";
}

TEST_F(RelayHardeningE2E, ConsoleWithAnUnreadPipeKeepsRelayingAndSurvivesItsReaderLeaving) {
  Server().Config().Set("Server1", "HidePings", "0");  // every ping writes a line
  Server().SetStdoutUnread(true);
  ASSERT_TRUE(StartServer());
  RelayPlayer a, b;
  ASSERT_TRUE(Join(a, 1));
  ASSERT_TRUE(Join(b, 2));
  auto pingLines = [&](int n) {
    for (int i = 0; i < n; ++i) {
      Frame f;
      if (!a.Tcp.SendPing() || a.Tcp.Read(f) != ReadStatus::rsOk || f.msgId != 65535) return false;
    }
    return true;
  };
  // Far more console output than a pipe holds (about 100 bytes a line).
  ASSERT_TRUE(pingLines(3000)) << "the server stopped answering";
  EXPECT_TRUE(Relays(a, b));
  // The reader goes away: writes fail instead of ending the process.
  Server().CloseStdoutReader();
  ASSERT_TRUE(pingLines(200));
  EXPECT_TRUE(Relays(a, b));
  EXPECT_TRUE(Server().Running());
  EXPECT_TRUE(Server().WaitForText("lines could not be written to the console.", 5000));
}

// CPU time (user + system, in clock ticks) of every thread of a process.
std::map<std::string, long> ThreadTicks(pid_t pid) {
  std::map<std::string, long> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    std::vector<std::string> v;
    while (fields >> field) v.push_back(field);
    if (v.size() < 13) continue;  // utime and stime are fields 14 and 15 of the line
    out[task.path().filename().string()] = std::stol(v[11]) + std::stol(v[12]);
  }
  return out;
}

TEST_F(RelayHardeningE2E, OutOfDescriptorsNoThreadSpinsAndLoginsWorkOnceTheyAreFree) {
  ASSERT_TRUE(StartServer());
  const pid_t pid = Server().Pid();
  RelayPlayer a, b;
  ASSERT_TRUE(Join(a, 1));
  ASSERT_TRUE(Join(b, 2));
  // A few descriptors to spare, then connections that the server cannot accept.
  const rlim_t limit = static_cast<rlim_t>(OpenDescriptors(pid) + 4);
  const rlimit low{limit, limit};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<std::unique_ptr<PlayerClient>> crowd;
  for (int i = 0; i < 30; ++i) {
    crowd.push_back(std::make_unique<PlayerClient>());
    ASSERT_TRUE(crowd.back()->Connect(Server().Ports().tcp));
  }
  ASSERT_TRUE(Server().WaitForText("[ERROR] Cannot accept a connection: [Too many open files]"));

  const auto before = ThreadTicks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto after = ThreadTicks(pid);
  const long budget = ::sysconf(_SC_CLK_TCK) * 2 / 4;  // a quarter of the time
  for (const auto& [tid, ticks] : after) {
    const auto was = before.find(tid);
    const long used = ticks - (was == before.end() ? 0 : was->second);
    EXPECT_LT(used, budget) << "thread " << tid << " used " << used << " ticks in 2 s";
  }
  EXPECT_TRUE(Relays(a, b)) << "relaying goes on";

  // The crowd leaves: the descriptors come back and a player logs in.
  crowd.clear();
  RelayPlayer c;
  LoginParams p = Params("room-1");
  p.userId = 3;
  std::string error;
  bool joined = false;
  for (int attempt = 0; attempt < 10 && !joined; ++attempt) {
    RelayPlayer tryPlayer;
    joined = tryPlayer.Join(Server().Ports().tcp, p, ClientKind::ckDosBox, {}, &error);
    if (!joined) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(joined) << error;
}

}  // namespace
}  // namespace orvex::testing
