// Host loading against the built orvexserver: which sections load, the
// connection limits with their reductions, port clashes and the start lines,
// as a table of configurations.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "support/OrvexProcess.h"

namespace orvex::testing {
namespace {

// One [ServerN] section to write; with its defaults it is a 16-connection server on fresh ports.
struct Section {
  int maxConnections = 16;
  int tcpFrom = -1;    // reuse the TCP port of this earlier section
  int relayFrom = -1;  // reuse the relay port of this earlier section
  std::string id;      // a registered server has an ID
  // Writes TCPPort=0; the daemon skips such a section without counting its connections.
  bool noTcpPort = false;
};

// The ports actually written, by section index, so the expected lines can name them.
struct Ports {
  std::vector<uint16_t> tcp, relay;
};

struct LoadCase {
  const char* name;
  std::vector<Section> sections;
  std::function<std::vector<std::string>(const Ports&)> lines;  // each must be logged
  // When false, the daemon is expected to log its load summary and exit with code 1.
  bool listens;
  // Text that must not appear anywhere in the log.
  std::vector<std::string> absent = {};
  const char* baseKey = nullptr;  // PlayerBaseKey override
};

std::string P(int v) { return std::to_string(v); }

TEST(HostLoad, SectionsLimitsAndPorts) {
  const std::vector<LoadCase> cases = {
      {"three sections of 200",
       {{200}, {200}, {200}},
       [](const Ports& p) -> std::vector<std::string> {
         // The first two take 400 of the 512 total, leaving 112 for the third.
         return {"Maximum connections (200) for server #3 exceeds total combined connection limit of 512.",
                 "Reducing maximum connections to 112.",
                 "Server 3: IPXNet Relay Server. Name=\"S3\", TCP=" + P(p.tcp[2]) +
                     ", RelayPort(UDP)=" + P(p.relay[2]) + ", MaxConnections=112",
                 "Server 3: Loaded!",
                 "Total combined connection limit: 512",
                 "Servers loaded: 3"};
       },
       true},
      {"500 and 16",
       {{500}, {16}},
       [](const Ports&) -> std::vector<std::string> {
         // 512 minus 500 leaves 12 for the second.
         return {"Reducing maximum connections to 12.", "Servers loaded: 2"};
       },
       true},
      {"511 and 16",
       {{511}, {16}},
       [](const Ports&) -> std::vector<std::string> {
         // Only 1 is left for the second, below the minimum of 2, so it is dropped and the total
         // stays 511.
         return {"Reducing maximum connections to 1.",
                 "Server #2 will not be loaded.  Server must allow at least 2 connections.",
                 "Total combined connection limit: 511", "Servers loaded: 1"};
       },
       true},
      {"limit reached",
       {{512}, {16}, {2}},
       [](const Ports&) -> std::vector<std::string> {
         // The first uses all 512, so even the valid 2-connection third is refused.
         return {"Server #2 will not be loaded.  Total combined connection limit reached.",
                 "Server #3 will not be loaded.  Total combined connection limit reached.",
                 "Servers loaded: 1"};
       },
       true},
      {"at least two connections",
       {{1}, {0}, {2}},
       [](const Ports&) -> std::vector<std::string> {
         // Sections of 1 and 0 connections are refused and add nothing, so the total is the
         // third's 2.
         return {"Server #1 will not be loaded.  Server must allow at least 2 connections.",
                 "Server #2 will not be loaded.  Server must allow at least 2 connections.",
                 "Total combined connection limit: 2", "Servers loaded: 1"};
       },
       true},
      {"a skipped section adds nothing",
       {{500, -1, -1, "", true}, {100}},
       [](const Ports&) -> std::vector<std::string> {
         // The first is skipped for TCPPort=0, so its 500 is not counted and the second keeps its
         // 100 with no reduction.
         return {"Total combined connection limit: 100", "Servers loaded: 1"};
       },
       true,
       {"Reducing maximum connections", "Server 1: IPXNet"}},
      {"TCP port of a registered server",
       {{16, -1, -1, "abc"}, {16, 0}},
       [](const Ports& p) -> std::vector<std::string> {
         // When the first section has an ID, the clash is reported with the number of the server
         // that holds the port.
         return {
             "Server #2 will not be loaded.  TCP Port " + P(p.tcp[0]) + " is already in use by server #1.",
             "Servers loaded: 1"};
       },
       true},
      {"relay port of a registered server",
       {{16, -1, -1, "abc"}, {16, -1, 0}},
       [](const Ports& p) -> std::vector<std::string> {
         return {"Server #2 will not be loaded.  Relay Port " + P(p.relay[0]) +
                     " (UDP) is already in use by server #1.",
                 "Servers loaded: 1"};
       },
       true},
      {"TCP port taken, no IDs",
       {{16}, {16, 0}},
       [](const Ports& p) -> std::vector<std::string> {
         // Without IDs the clash shows only when the second server's bind fails, and the log
         // blames another process even though the port belongs to the first server.
         return {
             "Failed to start server on TCP port: " + P(p.tcp[0]),
             "Server #2 will not be loaded because one or more of its ports are in use by another running "
             "process.",
             "Total combined connection limit: 16", "Servers loaded: 1"};
       },
       true},
      {"relay port taken, no IDs",
       {{16}, {16, -1, 0}},
       [](const Ports& p) -> std::vector<std::string> {
         return {
             "Server 2: IPXRelay: Failed to start server on UDP port: " + P(p.relay[0]),
             "Server #2 will not be loaded because one or more of its ports are in use by another running "
             "process.",
             "Servers loaded: 1"};
       },
       true},
      {"no sections",
       {},
       [](const Ports&) -> std::vector<std::string> {
         return {"# Servers to load: 0", "Servers loaded: 0"};
       },
       false},
      {"PlayerBaseKey of 31 characters",
       {{16}},
       [](const Ports&) -> std::vector<std::string> {
         // A key one character short stops every section from loading, so the process exits
         // without listening.
         return {"[ERROR] PlayerBaseKey must be 32 letters and digits.  No server will be loaded.",
                 "Servers loaded: 0"};
       },
       false,
       {"Server 1: IPXNet"},
       "Qm7Zt2Lr9XcV4pNw8Ks1Hd6Gf3Jy5Ub"},
  };

  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    OrvexProcess server;
    TestIni& ini = server.Config();
    ini.Set("OrvexServer", "NumServers", P(static_cast<int>(c.sections.size())));
    if (c.baseKey) ini.Set("OrvexServer", "PlayerBaseKey", c.baseKey);
    Ports ports;
    for (std::size_t i = 0; i < c.sections.size(); ++i) {
      const Section& s = c.sections[i];
      // tcpFrom and relayFrom must index an earlier section, since the vectors hold only the
      // sections before this one.
      ports.tcp.push_back(s.tcpFrom >= 0 ? ports.tcp[static_cast<std::size_t>(s.tcpFrom)] : PickFreePort());
      ports.relay.push_back(s.relayFrom >= 0 ? ports.relay[static_cast<std::size_t>(s.relayFrom)]
                                             : PickFreePort());
      const std::string sec = "Server" + P(static_cast<int>(i + 1));
      ini.Set(sec, "Name", std::string("S").append(P(static_cast<int>(i + 1))));
      ini.Set(sec, "ID", s.id);
      ini.Set(sec, "TCPPort", s.noTcpPort ? "0" : P(ports.tcp.back()));
      ini.Set(sec, "RelayPort", P(ports.relay.back()));
      ini.Set(sec, "MaxConnections", P(s.maxConnections));
    }
    std::string error;
    // A daemon that will exit never logs that it is listening, so its start waits for the load
    // summary instead.
    const bool started = server.Start(&error, c.listens ? "is listening..." : "Servers loaded:");
    EXPECT_TRUE(started) << error;
    // A listening daemon is stopped and must exit cleanly; one that loaded nothing is only waited
    // for.
    const TProcessResult end = c.listens ? server.Stop() : server.WaitExit();
    if (c.listens) {
      EXPECT_TRUE(CleanExit(end)) << Describe(end);
    } else {
      EXPECT_EQ(end.exitCode, 1) << Describe(end);  // a start that loaded nothing is a failed start
    }
    const std::string log = server.LogText();
    // The expected lines are built from the ports chosen above, so they match this run's numbers.
    for (const std::string& line : c.lines(ports)) EXPECT_NE(log.find(line), std::string::npos) << line;
    for (const std::string& line : c.absent) EXPECT_EQ(log.find(line), std::string::npos) << line;
    EXPECT_EQ(server.CountInLog("Orvex Server Daemon is listening..."), c.listens ? 1u : 0u);
    // HasFailure covers the whole test, so after the first failing case the process description is
    // printed and the later cases are skipped.
    if (::testing::Test::HasFailure()) {
      std::cerr << server.Describe();
      return;
    }
  }
}

}  // namespace
}  // namespace orvex::testing
