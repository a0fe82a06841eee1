// Audio chat at host loading, against the built orvexserver and the stand-in voice kit next to it: the
// kit's start with its log lines, the voice port, the key pair kept in the configuration, the failure
// lines, and the voice connection limit as a table of configurations.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "support/OrvexProcess.h"
#include "support/TempDir.h"

namespace orvex::testing {
namespace {

// Formats an int as decimal text for the configuration values and expected log lines; for example,
// P(20) gives "20".
std::string P(int v) { return std::to_string(v); }

// A UDP socket bound to 127.0.0.1:port; -1 when the port is taken.
int BindUdp(uint16_t port) {
  // The caller owns a returned descriptor and must close it; only a successful bind keeps the
  // socket open.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Any bind failure counts as the port being taken, and the socket is closed before returning -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Only the global AudioChat section is set here; a server section asks for voice through its own
// AudioChat key. This must be called before Start.
void EnableAudioChat(OrvexProcess& server, uint16_t voicePort) {
  server.Config().Set("AudioChat", "Enabled", "1");
  server.Config().Set("AudioChat", "Port", P(voicePort));
}

// Rereads the file on disk rather than the in-memory Config, so it sees what the running or
// stopped server wrote back; it gives an empty string when the key is absent.
std::string KeyPairOf(const std::string& confPath) {
  TestIni ini(TempDir::ReadFile(confPath));
  return ini.Get("AudioChat", "KeyPair").value_or("");
}

TEST(AudioChatLoad, TheKitStartsAndTheKeyPairIsKeptAcrossStarts) {
  // Both starts use the same port, so the second start also shows that the first server released
  // it.
  const uint16_t voicePort = PickFreePort();
  std::string keyPair;
  {
    OrvexProcess server;
    EnableAudioChat(server, voicePort);
    server.Config().Set("Login", "Username", "op");
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error << server.Describe();
    const std::string log = server.LogText();
    // The first line is only a prefix, since the kit's version follows it; 512 is expected because
    // no AudioChat MaxConnections is set.
    for (const std::string& line : {std::string("Audio Chat: Server Lib version: "),
                                    "Audio chat server is initialized on port: " + P(voicePort) + ".",
                                    std::string("Audio chat server max connections: 512.")})
      EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("Audio chat server failed to initialize!"), std::string::npos);
    // The kit's own thread reports the virtual server, named after the user and the port.
    EXPECT_TRUE(server.WaitForText("Audio Chat: virtual server \"OrvexAudioChatServer-op-" + P(voicePort) +
                                   "\" started on 127.0.0.1:" + P(voicePort) +
                                   ", max clients 512, with a new key pair"));
    // A second bind failing while the server runs shows that the kit holds the voice port.
    EXPECT_EQ(BindUdp(voicePort), -1) << "the voice port is bound";
    // No KeyPair was configured, so a non-empty value here was generated and written to the file
    // by the server.
    keyPair = KeyPairOf(server.ConfigPath());
    EXPECT_FALSE(keyPair.empty());
    const TProcessResult end = server.Stop();
    EXPECT_TRUE(CleanExit(end)) << Describe(end);
    // The shutdown line can land in the log after Stop returns, so it is waited for.
    EXPECT_TRUE(server.WaitForText("Audio Chat: Server Lib shut down"));
    // The process description is printed only on failure to keep passing runs quiet.
    if (::testing::Test::HasFailure()) std::cerr << server.Describe();
  }
  // The first server object has gone out of scope here, so the port must be bindable again.
  const int fd = BindUdp(voicePort);
  EXPECT_GE(fd, 0) << "the voice port is free after the stop";
  if (fd >= 0) ::close(fd);
  {
    OrvexProcess server;
    EnableAudioChat(server, voicePort);
    // Feeding back the saved pair makes the kit report "with the given key pair" instead of
    // generating a new one.
    server.Config().Set("AudioChat", "KeyPair", keyPair);
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error << server.Describe();
    EXPECT_TRUE(server.WaitForText("max clients 512, with the given key pair"));
    EXPECT_EQ(KeyPairOf(server.ConfigPath()), keyPair);
    const TProcessResult end = server.Stop();
    EXPECT_TRUE(CleanExit(end)) << Describe(end);
    // Checked again after the stop, so the shutdown does not rewrite or drop the key.
    EXPECT_EQ(KeyPairOf(server.ConfigPath()), keyPair);
    if (::testing::Test::HasFailure()) std::cerr << server.Describe();
  }
}

// The three cases run one after another and share one voice port; each must leave it free for the
// next.
TEST(AudioChatLoad, OffFailedOrRefused) {
  const uint16_t voicePort = PickFreePort();
  {
    SCOPED_TRACE("audio chat off");
    OrvexProcess server;
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    EXPECT_TRUE(CleanExit(server.Stop()));
    EXPECT_EQ(server.CountInLog("Audio chat server is disabled."), 1u);
    // With audio chat off, no line carries the kit's "Audio Chat: " prefix.
    EXPECT_EQ(server.CountInLog("Audio Chat: "), 0u) << "no kit instance";
    EXPECT_EQ(server.CountInLog("Server 1: Listener: NOT using audio chat server."), 1u);
    const int fd = BindUdp(voicePort);
    EXPECT_GE(fd, 0) << "the voice port stays free";
    if (fd >= 0) ::close(fd);
  }
  {
    SCOPED_TRACE("the kit does not start");
    OrvexProcess server;
    EnableAudioChat(server, voicePort);
    // Server1 asks for voice, so its listener line shows that it fell back to running without the
    // kit.
    server.Config().Set("Server1", "AudioChat", "1");
    server.SetEnv("ORVEX_VOICEKIT_FAIL", "init");
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    EXPECT_TRUE(CleanExit(server.Stop()));
    EXPECT_EQ(server.CountInLog("Audio chat server failed to initialize!"), 1u);
    // A limit of 0 shows the server section still loaded, only without voice.
    EXPECT_EQ(server.CountInLog("Total combined audio chat connection limit: 0"), 1u)
        << "loaded without voice";
    EXPECT_EQ(server.CountInLog("Server 1: Loaded!"), 1u);
    EXPECT_EQ(server.CountInLog("Server 1: Listener: NOT using audio chat server."), 1u);
    if (::testing::Test::HasFailure()) std::cerr << server.Describe();
  }
  {
    SCOPED_TRACE("the voice port is taken");
    // The port is bound first so that the kit cannot bind it.
    const int holder = BindUdp(voicePort);
    ASSERT_GE(holder, 0);
    OrvexProcess server;
    EnableAudioChat(server, voicePort);
    std::string error;
    ASSERT_TRUE(server.Start(&error, "")) << error;
    // Here the process exits by itself, so it is awaited instead of stopped; the holder is closed
    // only after the exit.
    const TProcessResult end = server.WaitExit();
    ::close(holder);
    EXPECT_EQ(end.exitCode, 1) << Describe(end);
    EXPECT_NE(
        server.StderrText().find("Error creating virtual server: the voice port cannot be bound (#1026)"),
        std::string::npos)
        << server.StderrText();
    // No listener started, yet the next line shows that the kit was still shut down on this
    // failure path.
    EXPECT_EQ(server.CountInLog("is listening..."), 0u);
    EXPECT_EQ(server.CountInLog("Audio Chat: Server Lib shut down"), 1u) << "the kit is released";
    if (::testing::Test::HasFailure()) std::cerr << server.Describe();
  }
}

// One Server<n> section: its MaxConnections and whether it asks for voice.
struct Section {
  int maxConnections;
  bool audioChat;
};

// One configuration of the table; voiceLimit goes to AudioChat/MaxConnections, and the sections
// are numbered from 1 in order.
struct LimitCase {
  const char* name;
  int voiceLimit;
  std::vector<Section> sections;
  std::vector<std::string> lines;   // each must be logged
  std::vector<std::string> absent;  // none may be logged
};

TEST(AudioChatLoad, VoiceConnectionLimit) {
  // Traced: at 20, server 1 takes 16 and server 2 is cut to 4, so server 3 loads without voice
  // (16+4+16=36); at 17, server 2 is left 1, below 2, and is skipped (16+10=26); sections without
  // voice add only to the total (62); at 10, the 512 total leaves 12 after 500, and the voice
  // limit then cuts it to 10 (500+10=510).
  const std::vector<LimitCase> cases = {
      {"reduced, then limit reached",
       20,
       {{16, true}, {16, true}, {16, true}},
       {"Maximum connections (16) for server #2 exceeds total combined audio chat connection limit of 20.",
        "Reducing maximum connections to 4.", ", MaxConnections=4",
        "Server #3 will not be loaded with audio chat enabled.  Total combined audio chat connection limit "
        "reached.",
        "Server 3: Loaded!", "Total combined connection limit: 36",
        "Total combined audio chat connection limit: 20", "Servers loaded: 3"},
       {"for server #3 exceeds total combined audio chat"}},
      {"reduced to one",
       17,
       {{16, true}, {16, true}, {10, false}},
       {"Reducing maximum connections to 1.",
        "Server #2 will not be loaded.  Server must allow at least 2 connections.",
        "Total combined connection limit: 26", "Total combined audio chat connection limit: 16",
        "Servers loaded: 2"},
       {"Server 2: Loaded!"}},
      {"sections without voice do not count",
       20,
       {{16, false}, {16, true}, {30, false}},
       {"Total combined connection limit: 62", "Total combined audio chat connection limit: 16",
        "Servers loaded: 3"},
       {"Reducing maximum connections", "will not be loaded"}},
      {"the connection limit first, then the voice limit",
       10,
       {{500, false}, {16, true}},
       {"Maximum connections (16) for server #2 exceeds total combined connection limit of 512.",
        "Reducing maximum connections to 12.",
        "Maximum connections (12) for server #2 exceeds total combined audio chat connection limit of 10.",
        "Reducing maximum connections to 10.", "Total combined connection limit: 510",
        "Total combined audio chat connection limit: 10"},
       {}},
  };
  // A single voice port serves every case, since each server is stopped before the next starts.
  const uint16_t voicePort = PickFreePort();
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    OrvexProcess server;
    EnableAudioChat(server, voicePort);
    TestIni& ini = server.Config();
    ini.Set("AudioChat", "MaxConnections", P(c.voiceLimit));
    // NumServers matches the section count, so every listed section is loaded.
    ini.Set("OrvexServer", "NumServers", P(static_cast<int>(c.sections.size())));
    for (std::size_t i = 0; i < c.sections.size(); ++i) {
      const std::string sec = "Server" + P(static_cast<int>(i + 1));
      ini.Set(sec, "Name", "S" + P(static_cast<int>(i + 1)));
      // Each section gets fresh ports so that no case collides with another.
      ini.Set(sec, "TCPPort", P(PickFreePort()));
      ini.Set(sec, "RelayPort", P(PickFreePort()));
      ini.Set(sec, "MaxConnections", P(c.sections[i].maxConnections));
      ini.Set(sec, "AudioChat", c.sections[i].audioChat ? "1" : "0");
    }
    std::string error;
    // EXPECT rather than ASSERT, so the log is still checked when the start reports an error.
    EXPECT_TRUE(server.Start(&error)) << error;
    const TProcessResult end = server.Stop();
    EXPECT_TRUE(CleanExit(end)) << Describe(end);
    const std::string log = server.LogText();
    // Every case must echo its configured voice limit.
    EXPECT_NE(log.find("Audio chat server max connections: " + P(c.voiceLimit) + "."), std::string::npos);
    for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line;
    for (const std::string& line : c.absent) EXPECT_EQ(log.find(line), std::string::npos) << line;
    // The loop stops at the first failing case after dumping that server's description, so later
    // cases do not bury it.
    if (::testing::Test::HasFailure()) {
      std::cerr << server.Describe();
      return;
    }
  }
}

}  // namespace
}  // namespace orvex::testing
