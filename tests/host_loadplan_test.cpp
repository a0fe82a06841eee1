// The plan of a load worked out from the configuration file alone (what the Server Manager compares the
// daemon's status with): the load's connection and voice limits, the skip of sections without ports, and
// the port clashes with registered sections, section after section.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/FrennIniFile.h"
#include "host/serverloadplan.h"
#include "support/TempDir.h"

namespace orvex {
namespace {

using orvex::testing::TempDir;

// One section: MaxConnections, then the ports (0: none), the ID and the AudioChat key ("" leaves it out).
struct Section {
  int maxConnections;
  int tcpPort;
  int relayPort;
  std::string id;
  std::string audioChat = "0";
};

std::string ConfText(const std::vector<Section>& sections, const std::string& extra) {
  std::string text = "[OrvexServer]\nNumServers=" + std::to_string(sections.size()) + "\n" + extra;
  for (size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    text += "[Server" + std::to_string(i + 1) + "]\n";
    if (!s.id.empty()) text += "ID=" + s.id + "\n";
    text += "MaxConnections=" + std::to_string(s.maxConnections) + "\n";
    text += "TCPPort=" + std::to_string(s.tcpPort) + "\nRelayPort=" + std::to_string(s.relayPort) + "\n";
    if (!s.audioChat.empty()) text += "AudioChat=" + s.audioChat + "\n";
  }
  return text;
}

TEST(HostLoadPlan, LimitsSkipsAndPortClashesAsTheLoadAppliesThem) {
  struct Case {
    const char* name;
    std::vector<Section> sections;
    std::string extra;  // more keys of OrvexServer, then further sections
    std::vector<int> plan;
  };
  const std::string noVoice = "[AudioChat]\nEnabled=0\n";
  const std::vector<Case> cases = {
      {"three sections of 200",
       {{200, 7001, 8001, ""}, {200, 7002, 8002, ""}, {200, 7003, 8003, ""}},
       noVoice,
       {200, 200, 112}},
      {"500 and 16", {{500, 7001, 8001, "r1"}, {16, 7002, 8002, ""}}, noVoice, {500, 12}},
      {"511 and 16", {{511, 7001, 8001, ""}, {16, 7002, 8002, ""}}, noVoice, {511, 0}},
      {"limit reached",
       {{512, 7001, 8001, ""}, {16, 7002, 8002, ""}, {2, 7003, 8003, ""}},
       noVoice,
       {512, 0, 0}},
      {"at least two connections",
       {{1, 7001, 8001, ""}, {0, 7002, 8002, ""}, {2, 7003, 8003, ""}},
       noVoice,
       {0, 0, 2}},
      {"a section without ports adds nothing",
       {{500, 0, 8001, ""}, {100, 7002, 8002, ""}},
       noVoice,
       {0, 100}},
      {"TCP port of a registered server", {{16, 7001, 8001, "r1"}, {16, 7001, 8002, ""}}, noVoice, {16, 0}},
      {"relay port of a registered server", {{16, 7001, 8001, "r1"}, {16, 7002, 8001, ""}}, noVoice, {16, 0}},
      // The load's port check skips servers without ID: the second is taken to start.
      {"ports of a server without ID", {{16, 7001, 8001, ""}, {16, 7001, 8002, "r2"}}, noVoice, {16, 16}},
      {"voice limit",
       {{16, 7001, 8001, "", "1"}, {16, 7002, 8002, "", "1"}, {16, 7003, 8003, "", "1"}},
       "[AudioChat]\nEnabled=1\nMaxConnections=20\n",
       {16, 4, 16}},
      {"voice limit with voice off for the section",
       {{16, 7001, 8001, "", "1"}, {16, 7002, 8002, "", "0"}},
       "[AudioChat]\nEnabled=1\nMaxConnections=20\n",
       {16, 16}},
      {"an invalid player base key loads nothing",
       {{16, 7001, 8001, ""}},
       "PlayerBaseKey=short\n" + noVoice,
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.WriteFile("orvexserver.conf", ConfText(c.sections, c.extra));
    TFrennIniFile ini(path);
    std::vector<int> expected = {0};
    expected.insert(expected.end(), c.plan.begin(), c.plan.end());
    EXPECT_EQ(PlanServerLoad(ini), expected);
    // Reading the plan never writes the file.
    EXPECT_EQ(TempDir::ReadFile(path), ConfText(c.sections, c.extra));
  }
}

// A voice kit that fails to start turns audio chat off for the load: no voice limit, so earlier servers keep
// their connections and the total limit may then lower later ones instead.
TEST(HostLoadPlan, WithoutTheVoiceKitNoVoiceLimitApplies) {
  struct Case {
    const char* name;
    std::vector<Section> sections;
    std::vector<int> withKit;
    std::vector<int> withoutKit;
  };
  const std::vector<Case> cases = {
      {"500 and 16 with voice", {{500, 7001, 8001, "r1", "1"}, {16, 7002, 8002, "", "1"}}, {20, 16}, {500, 12}},
      {"three of 16 with voice",
       {{16, 7001, 8001, "", "1"}, {16, 7002, 8002, "", "1"}, {16, 7003, 8003, "", "1"}},
       {16, 4, 16},
       {16, 16, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string text = ConfText(c.sections, "[AudioChat]\nEnabled=1\nMaxConnections=20\n");
    TFrennIniFile ini(dir.WriteFile("orvexserver.conf", text));
    std::vector<int> withKit = {0};
    withKit.insert(withKit.end(), c.withKit.begin(), c.withKit.end());
    std::vector<int> withoutKit = {0};
    withoutKit.insert(withoutKit.end(), c.withoutKit.begin(), c.withoutKit.end());
    EXPECT_EQ(PlanServerLoad(ini), withKit);
    EXPECT_EQ(PlanServerLoad(ini, true), withKit);
    EXPECT_EQ(PlanServerLoad(ini, false), withoutKit);
  }
}

TEST(HostLoadPlan, ReadsLegacyKeysWithoutMigratingThem) {
  TempDir dir;
  // GamePort stands for RelayPort and ACServer for AudioChat, as a load takes them; NumServers of
  // AudioChat is the legacy switch of audio chat (1: on), whose limit is then the default 512.
  const std::string text =
      "[OrvexServer]\nNumServers=3\n[AudioChat]\nNumServers=1\n"
      "[Server1]\nMaxConnections=300\nTCPPort=7001\nGamePort=8001\nACServer=1\n"
      "[Server2]\nMaxConnections=300\nTCPPort=7002\nUDPPort=8002\nACServer=0\n"
      "[Server3]\nMaxConnections=16\nTCPPort=7003\nRelayPort=8003\n[Server4]\nMaxConnections=8\nTCPPort="
      "7004\n"
      "RelayPort=8004\n";
  const std::string path = dir.WriteFile("orvexserver.conf", text);
  TFrennIniFile ini(path);
  EXPECT_EQ(PlanServerLoad(ini), (std::vector<int>{0, 300, 212, 0}));
  EXPECT_EQ(TempDir::ReadFile(path), text);
}

}  // namespace
}  // namespace orvex
