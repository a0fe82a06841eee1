// The voice kit binding against the project's stand-in kit library (linked like the program links it):
// start, version and log lines, the virtual server with its key pair in the configuration, channels, and
// the failure texts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FrennIniFile.h"
#include "host/ts3server.h"
#include "support/OrvexProcess.h"
#include "support/RunProcess.h"
#include "support/TempDir.h"
#include "voicekit/voicekit.h"

namespace orvex {
namespace {

using orvex::testing::PickFreePort;
using orvex::testing::TempDir;
using orvex::testing::WaitUntil;

// Sets ORVEX_VOICEKIT_FAIL for one test (the kit reads it when it starts).
class KitFailures {
 public:
  explicit KitFailures(const char* list) { ::setenv("ORVEX_VOICEKIT_FAIL", list, 1); }
  ~KitFailures() { ::unsetenv("ORVEX_VOICEKIT_FAIL"); }
};

// Collects the kit's log lines and the threads they came on.
struct LogSink {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::thread::id> threads;
  void Attach(TTS3Server& kit) {
    kit.OnUserLoggingMessageEvent = [this](TTS3Server&, const std::string& msg, int, const std::string&,
                                           std::uint64_t, const std::string&, const std::string& complete) {
      std::lock_guard lock(mu);
      lines.push_back(msg);
      threads.push_back(std::this_thread::get_id());
      EXPECT_NE(complete.find(msg), std::string::npos);
    };
  }
  bool Has(const std::string& text) {
    std::lock_guard lock(mu);
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  bool WaitFor(const std::string& text) {
    return WaitUntil([&] { return Has(text); }, 5000);
  }
  bool FromAnotherThread() {
    std::lock_guard lock(mu);
    for (const auto& id : threads)
      if (id != std::this_thread::get_id()) return true;
    return false;
  }
};

// The kit reads the whole callback record by its own layout: the slots in the kit's order with the
// logging callback twelfth, and room for the slots of later kit versions.
TEST(AudioChatBinding, CallbackRecordHasTheKitsLayout) {
  const struct {
    const char* slot;
    size_t offset;
    size_t index;
  } slots[] = {
      {"onVoiceDataEvent", offsetof(ServerLibFunctions, onVoiceDataEvent), 0},
      {"onClientMoved", offsetof(ServerLibFunctions, onClientMoved), 5},
      {"onChannelTextMessageEvent", offsetof(ServerLibFunctions, onChannelTextMessageEvent), 10},
      {"onUserLoggingMessageEvent", offsetof(ServerLibFunctions, onUserLoggingMessageEvent), 11},
      {"onAccountingErrorEvent", offsetof(ServerLibFunctions, onAccountingErrorEvent), 12},
      {"onCustomPacketDecryptEvent", offsetof(ServerLibFunctions, onCustomPacketDecryptEvent), 14},
      {"reserved", offsetof(ServerLibFunctions, reserved), 15},
  };
  for (const auto& s : slots) EXPECT_EQ(s.offset, s.index * sizeof(void*)) << s.slot;
  EXPECT_GE(sizeof(ServerLibFunctions), 64 * sizeof(void*));
}

// The binding only reads the configuration: a new key pair is handed to the host, which stores it through
// its configuration store (tests/host_keypair_e2e_test.cpp plays that through the daemon).
TEST(AudioChatBinding, StartsLogsAndHandsOverANewKeyPair) {
  TempDir dir;
  const std::string conf = dir.WriteFile("orvexserver.conf", "[AudioChat]\nEnabled=1\n");
  const unsigned port = PickFreePort();
  std::string keyPair;
  {
    auto ini = OpenIniFile(conf);
    LogSink sink;  // outlives the kit, which logs until it ends
    TTS3Server kit(*ini, std::nullopt, {4});
    sink.Attach(kit);
    ASSERT_TRUE(kit.Initialize()) << kit.LastError();
    EXPECT_FALSE(kit.Version().empty());
    EXPECT_TRUE(sink.Has(kit.Version())) << "the kit reports its version through the callback";
    TTS3VirtualServer* vs = kit.CreateVirtualServer(port, "127.0.0.1", "Voice", "AudioChat", 20);
    ASSERT_NE(vs, nullptr);
    EXPECT_TRUE(vs->ServerCreated());
    EXPECT_NE(vs->ServerID(), 0u);
    EXPECT_EQ(vs->ServerIndex(), 0u);
    EXPECT_EQ(kit.GetVirtualServer(0), vs);
    EXPECT_EQ(kit.GetVirtualServer(1), nullptr);
    EXPECT_EQ(kit.GetVirtualServer(-1), nullptr);
    EXPECT_EQ(kit.ServerList(), std::vector<std::string>{std::to_string(vs->ServerID())});
    ASSERT_TRUE(sink.WaitFor("with a new key pair"));
    EXPECT_TRUE(sink.FromAnotherThread()) << "some lines come from the kit's own thread";

    // The voice port is taken while the server runs.
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(probe);

    // Handed over, not written: neither the copy nor the file changes.
    keyPair = kit.NewKeyPair();
    EXPECT_FALSE(keyPair.empty());
    EXPECT_FALSE(ini->ValueExists("AudioChat", "KeyPair"));
    EXPECT_EQ(TempDir::ReadFile(conf), "[AudioChat]\nEnabled=1\n");
  }
  // The second start, given the key pair the host stored, passes it back unchanged and hands over none.
  dir.WriteFile("orvexserver.conf", "[AudioChat]\nEnabled=1\nKeyPair=" + keyPair + "\n");
  const std::string before = TempDir::ReadFile(conf);
  {
    auto ini = OpenIniFile(conf);
    LogSink sink;  // outlives the kit, which logs until it ends
    TTS3Server kit(*ini, std::nullopt, {4});
    sink.Attach(kit);
    ASSERT_TRUE(kit.Initialize());
    kit.CreateVirtualServer(port, "127.0.0.1", "Voice", "AudioChat", 20);
    EXPECT_TRUE(sink.WaitFor("with the given key pair"));
    EXPECT_EQ(kit.NewKeyPair(), "");
  }
  EXPECT_EQ(TempDir::ReadFile(conf), before);
}

TEST(AudioChatBinding, ShortBindAddressesBindEveryAddress) {
  TempDir dir;
  auto ini = OpenIniFile(dir.WriteFile("c.conf", ""));
  TTS3Server kit(*ini, std::nullopt, {4});
  ASSERT_TRUE(kit.Initialize());
  for (const char* address : {"", "1.2.3"}) {
    TTS3VirtualServer* vs = kit.CreateVirtualServer(PickFreePort(), address, "Voice", "AudioChat", 8);
    EXPECT_EQ(vs->ServerIP(), "0.0.0.0") << address;
    EXPECT_TRUE(vs->ServerCreated());
  }
}

TEST(AudioChatBinding, ChannelsAreCreatedFlaggedLimitedAndDeleted) {
  TempDir dir;
  auto ini = OpenIniFile(dir.WriteFile("c.conf", ""));
  LogSink sink;  // outlives the kit, which logs until it ends
  TTS3Server kit(*ini, std::nullopt, {4});
  sink.Attach(kit);
  ASSERT_TRUE(kit.Initialize());
  TTS3VirtualServer* vs = kit.CreateVirtualServer(PickFreePort(), "127.0.0.1", "Voice", "AudioChat", 8);

  std::uint64_t a = 0, b = 0, c = 0;
  ASSERT_TRUE(vs->CreateSemiPermanentChannel(1, a, "room-1", ""));
  EXPECT_TRUE(sink.WaitFor("channel #" + std::to_string(a) +
                           " \"room-1\" under #1: codec 0, quality 7, "
                           "permanent 0, semi-permanent 1"));
  // Codec above 2 and quality below 0 are clamped.
  EXPECT_TRUE(vs->SetChannelCodec(a, 7, -1));
  EXPECT_TRUE(sink.WaitFor("channel #" + std::to_string(a) + " \"room-1\" under #1: codec 2, quality 0,"));
  EXPECT_TRUE(vs->SetChannelCodec(a, 1, 11));
  EXPECT_TRUE(sink.WaitFor("codec 1, quality 10,"));
  ASSERT_TRUE(vs->CreatePermanentChannel(1, b, "room-2", "pw"));
  EXPECT_NE(a, b);
  EXPECT_TRUE(sink.WaitFor("\"room-2\" created under #1 with a password"));
  EXPECT_TRUE(sink.WaitFor("\"room-2\" under #1: codec 0, quality 7, permanent 1, semi-permanent 0"));
  // The same name twice under one parent, and a parent that does not exist, are refused.
  EXPECT_FALSE(vs->CreateSemiPermanentChannel(1, c, "room-1", ""));
  EXPECT_FALSE(vs->CreateChannel(999, c, "room-3", ""));
  EXPECT_EQ(c, 0u);

  EXPECT_TRUE(vs->DeleteChannel(a, true));
  EXPECT_TRUE(sink.WaitFor("channel #" + std::to_string(a) + " deleted (forced)"));
  EXPECT_FALSE(vs->DeleteChannel(a, true)) << "already gone";
  EXPECT_FALSE(vs->SetChannelCodec(a, 0, 0));
  EXPECT_TRUE(vs->CreateSemiPermanentChannel(1, c, "room-1", "")) << "the name is free again";
}

TEST(AudioChatBinding, ChannelCreationFromManyThreadsKeepsEachName) {
  TempDir dir;
  auto ini = OpenIniFile(dir.WriteFile("c.conf", ""));
  TTS3Server kit(*ini, std::nullopt, {4});
  ASSERT_TRUE(kit.Initialize());
  TTS3VirtualServer* vs = kit.CreateVirtualServer(PickFreePort(), "127.0.0.1", "Voice", "AudioChat", 8);
  // Each creation prepares the kit's one channel in preparation; interleaved, names would mix and
  // collide. Every thread makes and deletes its own names.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::uint64_t id = 0;
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!vs->CreateSemiPermanentChannel(1, id, name, "") || !vs->DeleteChannel(id, true)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(AudioChatBinding, FailureTexts) {
  {
    KitFailures fail("init");
    TempDir dir;
    auto ini = OpenIniFile(dir.WriteFile("c.conf", ""));
    TTS3Server kit(*ini, std::nullopt, {4});
    EXPECT_FALSE(kit.Initialize());
    EXPECT_EQ(kit.LastError(), "library start refused (ORVEX_VOICEKIT_FAIL=init)");
    EXPECT_FALSE(kit.Version().empty()) << "the version is asked for in either case";
  }
  {
    KitFailures fail("init,notext");
    TempDir dir;
    auto ini = OpenIniFile(dir.WriteFile("c.conf", ""));
    TTS3Server kit(*ini, std::nullopt, {4});
    EXPECT_FALSE(kit.Initialize());
    EXPECT_EQ(kit.LastError(), "Unable to initialize server.");
  }
  // A virtual server on a port that is taken raises, with the kit's text or without one.
  const uint16_t port = PickFreePort();
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  struct Case {
    const char* failures;
    const char* what;
  };
  for (const Case& c : {Case{"", "Error creating virtual server: the voice port cannot be bound (#1026)"},
                        Case{"notext", "Error creating virtual server: unknown error (#1026)"}}) {
    KitFailures fail(c.failures);
    TempDir dir;
    auto ini = OpenIniFile(dir.WriteFile("c.conf", ""));
    TTS3Server kit(*ini, std::nullopt, {4});
    ASSERT_TRUE(kit.Initialize());
    try {
      kit.CreateVirtualServer(port, "127.0.0.1", "Voice", "AudioChat", 8);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
    EXPECT_EQ(kit.VirtualServers().Count(), 0);
    EXPECT_EQ(kit.NewKeyPair(), "");
  }
  ::close(holder);
  // Channel creation and deletion refused on request.
  {
    KitFailures fail("channel");
    TempDir dir;
    auto ini = OpenIniFile(dir.WriteFile("c.conf", ""));
    TTS3Server kit(*ini, std::nullopt, {4});
    ASSERT_TRUE(kit.Initialize());
    TTS3VirtualServer* vs = kit.CreateVirtualServer(PickFreePort(), "127.0.0.1", "Voice", "AudioChat", 8);
    std::uint64_t id = 0;
    EXPECT_FALSE(vs->CreateSemiPermanentChannel(1, id, "room", ""));
  }
  {
    KitFailures fail("delete");
    TempDir dir;
    auto ini = OpenIniFile(dir.WriteFile("c.conf", ""));
    TTS3Server kit(*ini, std::nullopt, {4});
    ASSERT_TRUE(kit.Initialize());
    TTS3VirtualServer* vs = kit.CreateVirtualServer(PickFreePort(), "127.0.0.1", "Voice", "AudioChat", 8);
    std::uint64_t id = 0;
    ASSERT_TRUE(vs->CreateSemiPermanentChannel(1, id, "room", ""));
    EXPECT_FALSE(vs->DeleteChannel(id, true));
  }
}

}  // namespace
}  // namespace orvex
