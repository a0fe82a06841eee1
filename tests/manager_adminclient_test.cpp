// The Server Manager's admin client against a scripted admin server in the test (a plain loopback
// listener), and its direct operations on the configuration file. Golden request frames below were worked
// out by hand from the admin protocol's layout (header msgId/size/clientId little-endian, password and ID
// as zero-terminated strings, the command's fields, CRC-32 trailer); they must not be regenerated from our
// own encoder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FrennData.h"
#include "foundation/FrennFileLock.h"
#include "foundation/FrennIniFile.h"
#include "host/orvexconfig.h"
#include "manager/adminclient.h"
#include "support/AdminClient.h"
#include "support/OrvexProcess.h"
#include "support/TempDir.h"
#include "support/WireBytes.h"

namespace orvex::testing {
namespace {

// Golden requests, local password "PW".
// StopServer, ID "abc": 258 | size 23 | clientId 0 | "PW" | "abc" | CRC.
const Bytes kStopAbc = FromHex("02 01 17 00  00 00 00 00 00 00 00 00  50 57 00  61 62 63 00  92 33 62 18");
// UpdateServer, ID "id1": Name "N", Host "h", Password "p", TCPPort 9000, RelayPort 9001, RelayType 1,
// MaxConnections 16, NoPlayerRooms 1, FriendRooms 0, FriendPrivateAccess 1, HidePings 0, WelcomeMessage "W",
// AudioChat 1, MaxCodec 2, MaxCodecQuality 7.
const Bytes kUpdateId1 = FromHex(
    "04 01 2D 00  00 00 00 00 00 00 00 00  50 57 00  69 64 31 00  4E 00 68 00 70 00  28 23 29 23  01  10 00"
    "  01 00 01 00  57 00  01 02 07  F4 E3 7A AA");
// AddServer: the same record with an empty ID.
const Bytes kAdd = FromHex(
    "05 01 2A 00  00 00 00 00 00 00 00 00  50 57 00  00  4E 00 68 00 70 00  28 23 29 23  01  10 00"
    "  01 00 01 00  57 00  01 02 07  26 53 4C C4");
// UpdateLogSettings: empty ID, path "/tmp/x/", level 3.
const Bytes kLogSettings =
    FromHex("08 01 1D 00  00 00 00 00 00 00 00 00  50 57 00  00  2F 74 6D 70 2F 78 2F 00  03  72 6E B0 A5");
// ReloadServers: empty ID.
const Bytes kReload = FromHex("07 01 14 00  00 00 00 00 00 00 00 00  50 57 00  00  7D A7 E2 99");

// Golden replies.
// 276 for "abc": running, 16 maximum, 3 players, 2 rooms.
const Bytes kStatusReply =
    FromHex("14 01 1B 00  00 00 00 00 00 00 00 00  61 62 63 00  01  10 00  03 00  02 00  F1 3E 8A A7");
// 274: ID "new1", number 4.
const Bytes kAddedReply = FromHex("12 01 17 00  00 00 00 00 00 00 00 00  6E 65 77 31 00  04 00  62 A1 DE 5B");
// 401 for "id1" with the limit 512.
const Bytes kMaxExceededReply = FromHex("91 01 16 00  00 00 00 00 00 00 00 00  69 64 31 00  00 02  B6 E1 5A B8");

// A reply with only an ID (code and ID vary, so it is framed by the harness's own helpers).
Bytes Reply(uint16_t code, const std::string& id = "") {
  Bytes frame;
  PutLe16(frame, code);
  PutLe16(frame, static_cast<uint16_t>(12 + id.size() + 1 + 4));
  PutLe64(frame, 0);
  PutCString(frame, id);
  PutLe32(frame, Crc32(frame));
  return frame;
}

// A 406 or 500 reply that says after the ID what was not written and why.
Bytes ReplyWithReason(uint16_t code, const std::string& id, const std::string& reason) {
  Bytes frame;
  PutLe16(frame, code);
  PutLe16(frame, static_cast<uint16_t>(12 + id.size() + 1 + reason.size() + 1 + 4));
  PutLe64(frame, 0);
  PutCString(frame, id);
  PutCString(frame, reason);
  PutLe32(frame, Crc32(frame));
  return frame;
}

// A status reply (276) for the empty ID: the host's first server without one runs with maxConnections.
Bytes UnnamedStatusReply(uint16_t maxConnections) {
  Bytes frame;
  PutLe16(frame, ADMIN_SERVER_STATUS);
  PutLe16(frame, 12 + 1 + 7 + 4);
  PutLe64(frame, 0);
  PutCString(frame, "");
  frame.push_back(1);  // running
  PutLe16(frame, maxConnections);
  PutLe16(frame, 3);  // players
  PutLe16(frame, 2);  // rooms
  PutLe32(frame, Crc32(frame));
  return frame;
}

// One scripted admin server: accepts connections one after the other; for each it reads one request and
// plays the next step of its script.
class ScriptedAdminServer {
 public:
  struct Step {
    enum Kind { kReply, kSilent, kClose } kind = kReply;
    Bytes reply;
  };

  ScriptedAdminServer() {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(FFd, 8);
    socklen_t len = sizeof addr;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
  }
  ~ScriptedAdminServer() {
    FStop = true;
    ::shutdown(FFd, SHUT_RDWR);
    if (FThread.joinable()) FThread.join();
    ::close(FFd);
  }
  uint16_t Port() const { return FPort; }

  void Play(std::vector<Step> script) {
    FThread = std::thread([this, script = std::move(script)] {
      for (const Step& step : script) {
        const int client = ::accept(FFd, nullptr, nullptr);
        if (client < 0) return;
        Bytes request = ReadRequest(client);
        {
          std::lock_guard lock(FLock);
          FRequests.push_back(request);
        }
        if (step.kind == Step::kReply) {
          ::send(client, step.reply.data(), step.reply.size(), MSG_NOSIGNAL);
        } else if (step.kind == Step::kSilent) {
          // Holds the connection without a word until the client gives up.
          char byte;
          while (!FStop && ::recv(client, &byte, 1, 0) > 0) {
          }
        }
        ::close(client);
      }
    });
  }
  // Waits for the script to end.
  void Join() {
    if (FThread.joinable()) FThread.join();
  }
  std::vector<Bytes> Requests() {
    std::lock_guard lock(FLock);
    return FRequests;
  }

 private:
  static Bytes ReadRequest(int fd) {
    Bytes data;
    uint8_t buf[2048];
    size_t want = 12;
    while (data.size() < want) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.insert(data.end(), buf, buf + n);
      if (data.size() >= 4) want = std::max<size_t>(12, GetLe16(data, 2));
    }
    return data;
  }

  int FFd = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::vector<Bytes> FRequests;
  std::thread FThread;
};

class ManagerAdminClientTest : public ::testing::Test {
 protected:
  // A configuration with the admin port of the scripted server and the local password "PW".
  std::string WriteConfig(uint16_t adminPort, const std::string& extra = "") {
    const std::string text = "[OrvexServer]\nAdminPort=" + std::to_string(adminPort) +
                             "\nLocalPassword=PW\nLocalAddress=127.0.0.1\n" + extra;
    return dir_.WriteFile("orvexserver.conf", text);
  }
  std::unique_ptr<TOrvexAdminClient> MakeClient(uint16_t adminPort, const std::string& extra = "") {
    auto client = std::make_unique<TOrvexAdminClient>(WriteConfig(adminPort, extra));
    client->SetReplyTimeouts(5000, 5000);
    return client;
  }
  static std::unique_ptr<TFrennData> SampleServer(const std::string& id) {
    auto s = std::make_unique<TFrennData>();
    s->SetIntValue("Index", 1);
    s->SetStringValue("ID", id);
    s->SetStringValue("Name", "N");
    s->SetStringValue("Host", "h");
    s->SetStringValue("Password", "p");
    s->SetIntValue("TCPPort", 9000);
    s->SetIntValue("RelayPort", 9001);
    s->SetIntValue("RelayType", 1);
    s->SetIntValue("MaxConnections", 16);
    s->SetBoolValue("NoPlayerRooms", true);
    s->SetBoolValue("FriendRooms", false);
    s->SetBoolValue("FriendPrivateAccess", true);
    s->SetBoolValue("HidePings", false);
    s->SetStringValue("WelcomeMessage", "W");
    s->SetBoolValue("AudioChat", true);
    s->SetIntValue("MaxCodec", 2);
    s->SetIntValue("MaxCodecQuality", 7);
    return s;
  }
  TFrennIniFile Ini() { return TFrennIniFile(dir_ / "orvexserver.conf"); }
  // What GetServer gives a server object besides its settings: the name and ports that section `index`
  // holds now, by which a direct write finds the section of a server without ID.
  void MarkAsRead(TFrennData& s, int index) {
    const std::string section = "Server" + std::to_string(index);
    s.SetStringValue("SectionName", Ini().ReadString(section, "Name", ""));
    s.SetIntValue("SectionTCPPort", Ini().ReadInteger(section, "TCPPort", 0));
    s.SetIntValue("SectionRelayPort", Ini().ReadInteger(section, "RelayPort", 0));
  }
  // What the host's load does to the file's mark of servers changed without it.
  void HostLoadsItsServers() {
    TFrennIniFile ini(dir_ / "orvexserver.conf");
    ini.DeleteKey("OrvexServer", KEY_SERVERS_CHANGED);
    ini.UpdateFile();
  }

  TempDir dir_;
};

TEST_F(ManagerAdminClientTest, CreationReadsPortsAddressAndGeneratesMissingPassword) {
  const std::string conf = dir_.WriteFile("orvexserver.conf", "[OrvexServer]\nAdminPort=70000\nPingPort=0\n");
  std::string password;
  {
    TOrvexAdminClient client(conf);
    EXPECT_EQ(client.Port(), 9660);
    EXPECT_EQ(client.PingPort(), 9666);
    EXPECT_EQ(client.Host(), "127.0.0.1");
    password = TFrennIniFile(conf).ReadString("OrvexServer", "LocalPassword", "");
    ASSERT_EQ(password.size(), 32u);
    EXPECT_EQ(password.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  TOrvexAdminClient again(conf);
  EXPECT_EQ(TFrennIniFile(conf).ReadString("OrvexServer", "LocalPassword", ""), password);

  for (const auto& [address, expected] : std::vector<std::pair<std::string, std::string>>{
           {"10.0.0.5", "10.0.0.5"}, {"localhost", "127.0.0.1"}, {"", "127.0.0.1"}, {" 10.0.0.6 ", "10.0.0.6"}}) {
    TOrvexAdminClient client(dir_.WriteFile("a.conf", "[OrvexServer]\nLocalPassword=x\nLocalAddress=" + address +
                                                          "\nAdminPort=9700\n"));
    EXPECT_EQ(client.Host(), expected) << address;
    EXPECT_EQ(client.Port(), 9700);
  }
}

TEST_F(ManagerAdminClientTest, StopRequestBytesAndReply) {
  ScriptedAdminServer server;
  server.Play({{ScriptedAdminServer::Step::kReply, Reply(ADMIN_SERVER_STOPPED, "abc")}});
  auto client = MakeClient(server.Port());
  auto s = SampleServer("abc");
  s->SetBoolValue("Online", true);
  s->SetIntValue("NumConnections", 5);
  EXPECT_TRUE(client->StopServer(*s));
  EXPECT_EQ(client->LastError(), "");
  EXPECT_FALSE(s->GetBoolValue("Online"));
  EXPECT_EQ(s->GetIntValue("NumConnections"), 0);
  server.Join();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(ToHexLower(server.Requests()[0]), ToHexLower(kStopAbc));
  EXPECT_FALSE(client->Connected());
}

TEST_F(ManagerAdminClientTest, UpdateAddLogAndReloadRequestBytes) {
  ScriptedAdminServer server;
  server.Play({{ScriptedAdminServer::Step::kReply, Reply(ADMIN_SERVER_UPDATED, "id1")},
               {ScriptedAdminServer::Step::kReply, kAddedReply},
               {ScriptedAdminServer::Step::kReply, Reply(ADMIN_LOG_SETTINGS_UPDATED)},
               {ScriptedAdminServer::Step::kReply, Reply(ADMIN_SERVERS_RELOADED)}});
  auto client = MakeClient(server.Port());
  auto s = SampleServer("id1");
  EXPECT_TRUE(client->UpdateServer(*s));
  EXPECT_TRUE(s->GetBoolValue("Updated"));

  auto n = SampleServer("");
  EXPECT_TRUE(client->AddServer(*n));
  EXPECT_EQ(n->GetStringValue("ID"), "new1");
  EXPECT_EQ(n->GetIntValue("Index"), 4);
  EXPECT_TRUE(n->GetBoolValue("Added"));

  TFrennData log;
  log.SetStringValue("LogPath", "/tmp/x/");
  log.SetIntValue("LogLevel", 3);
  EXPECT_TRUE(client->UpdateLogSettings(log));
  EXPECT_EQ(Ini().ReadString("OrvexServer", "LogPath", ""), "/tmp/x/");
  EXPECT_EQ(Ini().ReadInteger("OrvexServer", "LogLevel", 0), 3);

  EXPECT_TRUE(client->ReloadServers());
  server.Join();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(ToHexLower(requests[0]), ToHexLower(kUpdateId1));
  EXPECT_EQ(ToHexLower(requests[1]), ToHexLower(kAdd));
  EXPECT_EQ(ToHexLower(requests[2]), ToHexLower(kLogSettings));
  EXPECT_EQ(ToHexLower(requests[3]), ToHexLower(kReload));
  // Nothing was written to the file by the add or the update: the host did it.
  EXPECT_FALSE(Ini().SectionExists("Server1"));
}

TEST_F(ManagerAdminClientTest, StatusReplyFields) {
  ScriptedAdminServer server;
  server.Play({{ScriptedAdminServer::Step::kReply, kStatusReply},
               {ScriptedAdminServer::Step::kReply, Reply(ADMIN_SERVER_NOT_FOUND)}});
  auto client = MakeClient(server.Port());
  auto s = SampleServer("abc");
  EXPECT_TRUE(client->GetServerStatus(*s));
  EXPECT_TRUE(s->GetBoolValue("Online"));
  EXPECT_EQ(s->GetIntValue("MaxConnections"), 16);
  EXPECT_EQ(s->GetIntValue("NumConnections"), 3);
  EXPECT_EQ(s->GetIntValue("NumGameRooms"), 2);
  EXPECT_FALSE(client->GetServerStatus(*s));
  EXPECT_EQ(client->LastError(), "Server not found.");
  EXPECT_FALSE(s->GetBoolValue("Online"));
  EXPECT_EQ(s->GetIntValue("NumConnections"), 0);
  EXPECT_EQ(s->GetIntValue("NumGameRooms"), 0);
}

const std::string kSectionChangedText =
    "The daemon did not save or delete this server: the configuration file no longer holds its section as "
    "the daemon loaded it (game servers were added, deleted or changed there without the daemon). Reload "
    "Servers loads every server again from the configuration file.";

TEST_F(ManagerAdminClientTest, ReplyCodesMapToTexts) {
  struct Case {
    Bytes reply;
    bool result;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Reply(ADMIN_SERVER_NOT_STARTED), false,
       "Server not added as it failed to start.\\nMake sure ports are not in use by another process."},
      {Reply(ADMIN_SERVER_NOT_FOUND), false, "Server not found."},
      {Reply(ADMIN_AUTH_FAILED), false, "Authentication failed!"},
      {kMaxExceededReply, false, "Max connections exceeds server maximum (512)."},
      {Reply(ADMIN_MAX_CONNECTIONS_TOO_LOW, "id1"), false, "Max connections must be set to at least 2."},
      {Reply(ADMIN_TCP_PORT_IN_USE, "id1"), false, "TCP Port is in use by another server."},
      {Reply(ADMIN_RELAY_PORT_IN_USE, "id1"), false, "Relay port is in use by another server."},
      {FromHex("95 01 16 00  00 00 00 00 00 00 00 00  69 64 31 00  40 01  00 00 00 00"), false,
       "Max connections exceeds server audio chat maximum (320)."},
      {Reply(ADMIN_UNHANDLED_EXCEPTION), false,
       "The daemon could not save this server (reply 500). It could not write the configuration file, or "
       "failed otherwise; the daemon's log says why."},
      {Reply(ADMIN_SERVER_SECTION_CHANGED, "id1"), false, kSectionChangedText},
      {ReplyWithReason(ADMIN_SERVER_SECTION_CHANGED, "id1", "MaxConnections changed meanwhile.\n"), false,
       "The daemon did not save or delete this server: MaxConnections changed meanwhile.  Reload Servers "
       "loads "
       "every server again from the configuration file."},
      {ReplyWithReason(ADMIN_UNHANDLED_EXCEPTION, "id1", "Cannot lock the file."), false,
       "The daemon could not save this server (reply 500). Cannot lock the file."},
      {Reply(ADMIN_SERVER_UPDATED, "id1"), true, ""},
  };
  ScriptedAdminServer server;
  std::vector<ScriptedAdminServer::Step> script;
  for (const Case& c : cases) script.push_back({ScriptedAdminServer::Step::kReply, c.reply});
  server.Play(script);
  auto client = MakeClient(server.Port());
  for (const Case& c : cases) {
    auto s = SampleServer("id1");
    EXPECT_EQ(client->UpdateServer(*s), c.result) << c.text;
    EXPECT_EQ(client->LastError(), c.text);
    EXPECT_TRUE(s->GetBoolValue("Updated")) << c.text;  // also for a refusal
    // Only a reload of all servers lets the host save this server again: the menu offers it.
    EXPECT_EQ(s->GetBoolValue("ReloadNeeded"), AdminReplyCode(c.reply) == ADMIN_SERVER_SECTION_CHANGED)
        << c.text;
  }
  EXPECT_FALSE(Ini().SectionExists("Server1"));
}

// A delete the host refuses because the file no longer holds the server's section as it loaded it is
// reported as not done, with the reload offered; the file is left to the host.
TEST_F(ManagerAdminClientTest, ADeleteTheHostCannotPlaceIsNotReportedDone) {
  ScriptedAdminServer server;
  server.Play({{ScriptedAdminServer::Step::kReply, Reply(ADMIN_SERVER_SECTION_CHANGED, "id1")}});
  auto client = MakeClient(server.Port(), "NumServers=1\n[Server1]\nID=id1\nName=N\n");
  auto s = SampleServer("id1");
  EXPECT_FALSE(client->DeleteServer(*s));
  EXPECT_EQ(client->LastError(), kSectionChangedText);
  EXPECT_TRUE(s->GetBoolValue("ReloadNeeded"));
  EXPECT_EQ(Ini().ReadString("Server1", "Name", ""), "N");
  EXPECT_EQ(Ini().ReadInteger("OrvexServer", "NumServers", 0), 1);
}

TEST_F(ManagerAdminClientTest, AddRefusedStillMarksAdded) {
  ScriptedAdminServer server;
  server.Play({{ScriptedAdminServer::Step::kReply, Reply(ADMIN_MAX_CONNECTIONS_TOO_LOW)}});
  auto client = MakeClient(server.Port());
  auto s = SampleServer("");
  EXPECT_FALSE(client->AddServer(*s));
  EXPECT_EQ(client->LastError(), "Max connections must be set to at least 2.");
  EXPECT_TRUE(s->GetBoolValue("Added"));
  EXPECT_EQ(s->GetStringValue("ID"), "");
}

TEST_F(ManagerAdminClientTest, UnknownCodeIsACommunicationErrorOrADirectWrite) {
  ScriptedAdminServer server;
  std::vector<ScriptedAdminServer::Step> script(7, {ScriptedAdminServer::Step::kReply, Reply(999)});
  server.Play(script);
  auto client = MakeClient(server.Port(), "NumServers=1\n[Server1]\nID=abc\nName=Old\n");
  auto s = SampleServer("abc");
  EXPECT_FALSE(client->StopServer(*s));
  EXPECT_EQ(client->LastError(), "Communication error with server!");
  EXPECT_FALSE(client->StartServer(*s));
  EXPECT_EQ(client->LastError(), "Communication error with server!");
  EXPECT_FALSE(client->DeleteServer(*s));
  EXPECT_EQ(client->LastError(), "Communication error with server!");
  EXPECT_FALSE(client->GetServerStatus(*s));
  EXPECT_EQ(client->LastError(), "Communication error with server!");
  EXPECT_FALSE(client->ReloadServers());
  EXPECT_EQ(client->LastError(), "Communication error with server!");
  // Update and add write the file directly instead.
  EXPECT_TRUE(client->UpdateServer(*s));
  EXPECT_EQ(client->LastError(),
            "Server configuration has been saved directly to the configuration file and will take effect once "
            "the server has been started.");
  EXPECT_EQ(Ini().ReadString("Server1", "Name", ""), "N");
  auto n = SampleServer("");
  EXPECT_TRUE(client->AddServer(*n));
  EXPECT_EQ(n->GetIntValue("Index"), 2);
  EXPECT_TRUE(n->GetBoolValue("Added"));
  EXPECT_EQ(Ini().ReadInteger("OrvexServer", "NumServers", 0), 2);
}

TEST_F(ManagerAdminClientTest, SilentOrClosingServerDoesNotHangAndIsReported) {
  ScriptedAdminServer server;
  server.Play({{ScriptedAdminServer::Step::kSilent, {}}, {ScriptedAdminServer::Step::kClose, {}}});
  auto client = MakeClient(server.Port());
  client->SetReplyTimeouts(200, 200);
  auto s = SampleServer("abc");
  EXPECT_FALSE(client->StopServer(*s));
  // The request is given up: the operator learns that the daemon does not carry it out and what the list
  // shows.
  EXPECT_EQ(
      client->LastError(),
      "The server at [127.0.0.1:" + std::to_string(server.Port()) +
          "] did not reply in time.  The daemon did not answer: this Server Manager stopped waiting and "
          "closed the connection, so the daemon does not stop this server unless it had begun already "
          "(its log says which).  The list of game servers shows the configuration file as it is now.");
  // A server that closes without a reply: a communication error.
  EXPECT_FALSE(client->StartServer(*s));
  EXPECT_EQ(client->LastError(), "Communication error with server!");
}

TEST_F(ManagerAdminClientTest, HostDownRequestsFailAndUpdatesGoToTheFile) {
  const uint16_t port = PickFreePort();  // nothing listens
  auto client = MakeClient(port, "NumServers=2\n[Server1]\nID=aaa\nName=One\n[Server2]\nID=bbb\nName=Two\n");
  auto s = SampleServer("bbb");
  const std::string notReached = "Could not connect to the server at [127.0.0.1:" + std::to_string(port) +
                                 "].  Make sure it is running.  Reason=[Connection refused]";
  EXPECT_FALSE(client->StopServer(*s));
  EXPECT_EQ(client->LastError(), notReached);
  EXPECT_FALSE(client->StartServer(*s));
  EXPECT_EQ(client->LastError(), notReached);
  EXPECT_FALSE(client->GetServerStatus(*s));
  EXPECT_FALSE(client->ReloadServers());
  EXPECT_EQ(client->LastError(), notReached);
  EXPECT_FALSE(client->DeleteServer(*s));  // a registered server is deleted by the host only
  EXPECT_EQ(Ini().ReadInteger("OrvexServer", "NumServers", 0), 2);

  // Update: found by its ID, also after its section moved; only the keys whose values differ from the
  // section as read are written (in order), so the relay type, Friend Rooms and Audio Chat, which read as
  // the object holds them, stay absent.
  s->SetIntValue("Index", 1);  // stale number
  EXPECT_TRUE(client->UpdateServer(*s));
  EXPECT_TRUE(s->GetBoolValue("Updated"));
  EXPECT_EQ(s->GetIntValue("Index"), 2);
  EXPECT_EQ(Ini().ReadString("Server1", "Name", ""), "One");
  EXPECT_EQ(Ini().ReadSection("Server2"),
            (std::vector<std::string>{"ID", "Name", "Host", "TCPPort", "RelayPort", "MaxConnections",
                                      "Password", "HidePings", "NoPlayerRooms", "FriendPrivateAccess",
                                      "WelcomeMessage", "MaxCodec", "MaxCodecQuality"}));
  EXPECT_FALSE(Ini().ValueExists("Server2", "RelayType"));
  EXPECT_EQ(Ini().ReadString("Server2", "ID", ""), "bbb");

  // Log settings: stored, and true with the host down.
  TFrennData log;
  log.SetStringValue("LogPath", "/var/tmp/\x01x/");
  log.SetIntValue("LogLevel", 2);
  EXPECT_TRUE(client->UpdateLogSettings(log));
  EXPECT_EQ(client->LastError(), "");
  EXPECT_EQ(Ini().ReadString("OrvexServer", "LogPath", ""), "/var/tmp/x/");  // control characters removed

  // Add while the host is down: a new section without ID.
  auto n = SampleServer("");
  n->SetStringValue("WelcomeMessage", "Hi\r\n[Evil]\nx=1");
  EXPECT_TRUE(client->AddServer(*n));
  EXPECT_EQ(n->GetIntValue("Index"), 3);
  EXPECT_TRUE(n->GetBoolValue("Added"));
  EXPECT_FALSE(Ini().ValueExists("Server3", "ID"));
  EXPECT_EQ(Ini().ReadString("Server3", "WelcomeMessage", ""), "Hi[Evil]x=1");
  EXPECT_FALSE(Ini().SectionExists("Evil"));
  EXPECT_EQ(Ini().ReadInteger("OrvexServer", "NumServers", 0), 3);
}

TEST_F(ManagerAdminClientTest, UnreachableAddressIsBounded) {
  // An address that is not answered (or not routed): the connection attempt gives up.
  auto client = std::make_unique<TOrvexAdminClient>(
      dir_.WriteFile("orvexserver.conf", "[OrvexServer]\nLocalPassword=PW\nLocalAddress=192.0.2.1\n"));
  client->SetConnectTimeout(300);
  auto s = SampleServer("abc");
  EXPECT_FALSE(client->StopServer(*s));
  // The reason depends on the network (refused, no route, or no connection in time).
  EXPECT_EQ(
      client->LastError().rfind(
          "Could not connect to the server at [192.0.2.1:9660].  Make sure it is running.  Reason=[", 0),
      0u)
      << client->LastError();
}

TEST_F(ManagerAdminClientTest, DirectDeleteMovesSectionsDown) {
  const std::string three = "NumServers=3\n[Server1]\nID=s1\nName=One\n[Server2]\nName=Two\nTCPPort=2\n"
                            "[Server3]\nName=Three\nTCPPort=3\nRelayPort=33\n";
  auto client = MakeClient(PickFreePort(), three);
  // Deleted from the file, found by its ID.
  TFrennData first;
  first.SetIntValue("Index", 1);
  first.SetStringValue("ID", "s1");
  EXPECT_TRUE(client->DeleteServerFromFile(first));
  EXPECT_EQ(Ini().ReadInteger("OrvexServer", "NumServers", 0), 2);
  EXPECT_EQ(Ini().ReadString("Server1", "Name", ""), "Two");
  EXPECT_EQ(Ini().ReadString("Server1", "TCPPort", ""), "2");
  // The deleted server's ID does not stay with the server that moved into its section.
  EXPECT_FALSE(Ini().ValueExists("Server1", "ID"));
  EXPECT_EQ(Ini().ReadString("Server2", "Name", ""), "Three");
  EXPECT_EQ(Ini().ReadString("Server2", "RelayPort", ""), "33");
  EXPECT_FALSE(Ini().SectionExists("Server3"));

  // The last one, without ID (deleted from the file without a request): only its section goes.
  std::unique_ptr<TFrennData> last = client->GetServer(2);
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(client->DeleteServer(*last));
  EXPECT_EQ(Ini().ReadInteger("OrvexServer", "NumServers", 0), 1);
  EXPECT_TRUE(Ini().SectionExists("Server1"));
  EXPECT_FALSE(Ini().SectionExists("Server2"));

  // A server the file no longer holds fails with the direct-delete text and the reason.
  EXPECT_FALSE(client->DeleteServer(*last));
  EXPECT_EQ(
      client->LastError(),
      "An attempt was made to delete the server configuration directly from the configuration file, but it "
      "failed.  The configuration file no longer holds this server's section as it was when the server was "
      "opened (game servers were added, deleted or changed there meanwhile), so nothing was written. Open "
      "the server again from the game servers list.");
  EXPECT_TRUE(Ini().SectionExists("Server1"));
}

// A direct save or delete of a server without ID finds its section in the file as it is by the name and ports
// it read, never by its number: after another writer moved the sections it changes exactly that server, and
// when no section or more than one could be it, nothing at all; the reason is in LastError. A registered
// section is never taken for it.
TEST_F(ManagerAdminClientTest, ADirectWriteChangesOnlyTheServerItReadOrNothing) {
  const std::string read =
      "NumServers=3\n[Server1]\nName=Alpha\nTCPPort=1\nRelayPort=11\n[Server2]\nName=Bravo\nTCPPort=2\n"
      "RelayPort=22\n[Server3]\nID=web-3\nName=Charlie\nTCPPort=3\nRelayPort=33\n";
  const std::string alpha = "Name=Alpha\nTCPPort=1\nRelayPort=11\n";
  const std::string bravo = "Name=Bravo\nTCPPort=2\nRelayPort=22\n";
  const std::string charlie = "ID=web-3\nName=Charlie\nTCPPort=3\nRelayPort=33\n";
  const std::string notFound =
      "The configuration file no longer holds this server's section as it was when the "
      "server was opened";
  struct Case {
    const char* meanwhile;
    std::string servers;  // the game-server sections another writer left (NumServers follows)
    int bravoAt;          // where Bravo is now: the save and the delete act there (0: nothing is written)
    std::string reason;   // the start of the reason, after the failure text
  };
  const std::vector<Case> cases = {
      {"the server above deleted, another added",
       "[Server1]\n" + bravo + "[Server2]\n" + charlie + "[Server3]\nName=Delta\nTCPPort=4\nRelayPort=44\n",
       1, ""},
      {"the server above deleted", "[Server1]\n" + bravo + "[Server2]\n" + charlie, 1, ""},
      {"renamed by another writer",
       "[Server1]\n" + alpha + "[Server2]\nName=Bravo 2\nTCPPort=2\nRelayPort=22\n[Server3]\n" + charlie, 0,
       notFound},
      {"registered by another writer",
       "[Server1]\n" + alpha + "[Server2]\nID=web-2\n" + bravo + "[Server3]\n" + charlie, 0, notFound},
      {"two sections with its name and ports",
       "[Server1]\n" + bravo + "[Server2]\n" + bravo + "[Server3]\n" + charlie, 0,
       "The configuration file holds 2 sections that could be this server's (without an ID, with its name "
       "and "
       "ports), so nothing was written."},
  };
  for (const bool deleting : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(deleting ? "delete, " : "save, ") + c.meanwhile);
      const uint16_t port = PickFreePort();  // the daemon is down
      auto client = MakeClient(port, read);
      std::unique_ptr<TFrennData> s = client->GetServer(2);
      ASSERT_NE(s, nullptr);
      s->SetStringValue("Name", "Bravo saved");
      const int count = c.servers.find("[Server3]") != std::string::npos ? 3 : 2;
      const std::string after = WriteConfig(port, "NumServers=" + std::to_string(count) + "\n" + c.servers);
      const std::string text = TempDir::ReadFile(after);
      const bool done = deleting ? client->DeleteServer(*s) : client->UpdateServer(*s);
      EXPECT_EQ(done, c.bravoAt != 0) << client->LastError();
      if (c.bravoAt == 0) {
        EXPECT_EQ(TempDir::ReadFile(after), text);
        const std::string failed = deleting
                                       ? "An attempt was made to delete the server configuration directly "
                                         "from the configuration file, but it failed.  "
                                       : "An attempt was made to save server configuration directly to the "
                                         "configuration file, but it failed.  ";
        EXPECT_EQ(client->LastError().rfind(failed + c.reason, 0), 0u) << client->LastError();
        continue;
      }
      const int charlieAt = deleting ? 1 : 2;
      EXPECT_EQ(Ini().ReadString("Server" + std::to_string(charlieAt), "ID", ""), "web-3");
      EXPECT_EQ(Ini().ReadString("Server" + std::to_string(charlieAt), "Name", ""), "Charlie");
      EXPECT_EQ(Ini().ReadInteger("Server" + std::to_string(charlieAt), "TCPPort", 0), 3);
      const bool delta = c.servers.find("Delta") != std::string::npos;
      if (deleting) {
        EXPECT_EQ(Ini().ReadInteger("OrvexServer", "NumServers", 0), delta ? 2 : 1);
        EXPECT_EQ(Ini().ReadString("Server2", "Name", ""), delta ? "Delta" : "");
        EXPECT_FALSE(Ini().SectionExists("Server3"));
      } else {
        EXPECT_EQ(Ini().ReadString("Server1", "Name", ""), "Bravo saved");
        EXPECT_EQ(s->GetIntValue("Index"), 1);
        // Saved again, it is found by what it wrote.
        s->SetStringValue("Name", "Bravo again");
        EXPECT_TRUE(client->UpdateServer(*s)) << client->LastError();
        EXPECT_EQ(Ini().ReadString("Server1", "Name", ""), "Bravo again");
        EXPECT_EQ(Ini().ReadString("Server3", "Name", ""), delta ? "Delta" : "");
      }
    }
  }
}

// The code of a request and what follows its header: the password "PW" and the ID, each ended by a zero.
std::pair<uint16_t, Bytes> CodeAndNames(const Bytes& request) {
  if (request.size() < 16) return {0, {}};
  return {static_cast<uint16_t>(request[0] | (request[1] << 8)), Bytes(request.begin() + 12, request.begin() + 16)};
}

// The host takes the empty ID for the first server without one it has loaded. So a server without ID is
// named by it only when it is the one section without an ID; any other is not named at all.
TEST_F(ManagerAdminClientTest, ServersWithoutIdAreNamedOnlyWhenTheyAreTheOnlyOne) {
  const Bytes emptyId = {'P', 'W', 0, 0};
  const std::string cannotName =
      "This server cannot be named to the daemon: it is not registered (it has no ID), and neither is another "
      "game server. Reload Servers restarts every server with the configuration file's settings.";
  {
    // Two sections without ID. The host is asked only whether it holds a server without ID: first it
    // does, then it does not.
    ScriptedAdminServer server;
    server.Play({{ScriptedAdminServer::Step::kReply, Reply(ADMIN_SERVER_STATUS)},
                 {ScriptedAdminServer::Step::kReply, Reply(ADMIN_SERVER_NOT_FOUND)}});
    auto client = MakeClient(server.Port(), "NumServers=2\n[Server1]\nName=One\n[Server2]\nName=Old\n");
    auto s = SampleServer("");
    s->SetIntValue("Index", 2);
    MarkAsRead(*s, 2);
    EXPECT_FALSE(client->CanNameServer(*s));
    EXPECT_FALSE(client->StopServer(*s));
    EXPECT_EQ(client->LastError(), cannotName);
    EXPECT_FALSE(client->StartServer(*s));
    EXPECT_EQ(client->LastError(), cannotName);
    EXPECT_FALSE(client->GetServerStatus(*s));
    EXPECT_TRUE(s->GetBoolValue("StatusUnknown"));
    // Saved to the file; the host may run it, so only a reload applies it.
    EXPECT_TRUE(client->UpdateServer(*s));
    EXPECT_TRUE(s->GetBoolValue("ReloadNeeded"));
    EXPECT_EQ(client->LastError().rfind("Server configuration has been saved to the configuration file. ", 0), 0u)
        << client->LastError();
    EXPECT_EQ(Ini().ReadString("Server2", "Name", ""), "N");
    // Deleted from the file; the host holds no server without ID, so nothing more is needed.
    EXPECT_TRUE(client->DeleteServer(*s));
    EXPECT_FALSE(s->GetBoolValue("ReloadNeeded"));
    EXPECT_EQ(client->LastError(), "");
    EXPECT_EQ(Ini().ReadInteger("OrvexServer", "NumServers", 0), 1);
    // A section that does not exist: the failure text with the reason, and no question to the host.
    s->SetIntValue("Index", 7);
    EXPECT_FALSE(client->UpdateServer(*s));
    EXPECT_EQ(
        client->LastError().rfind("An attempt was made to save server configuration directly to the "
                                  "configuration file, but it failed.  The configuration file no longer "
                                  "holds this server's section",
                                  0),
        0u)
        << client->LastError();
    server.Join();
    const std::vector<Bytes> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const Bytes& request : requests) EXPECT_EQ(CodeAndNames(request), std::make_pair(ADMIN_GET_SERVER_STATUS, emptyId));
  }
  {
    // The only section without ID: named by the empty ID once the host's status of its first server without
    // one agrees with the section. An update that the host answers "not found" (it holds no server without
    // ID) is written to the file.
    ScriptedAdminServer server;
    server.Play({{ScriptedAdminServer::Step::kReply, UnnamedStatusReply(16)},
                 {ScriptedAdminServer::Step::kReply, UnnamedStatusReply(16)},
                 {ScriptedAdminServer::Step::kReply, Reply(ADMIN_SERVER_STOPPED)},
                 {ScriptedAdminServer::Step::kReply, Reply(ADMIN_SERVER_NOT_FOUND)},
                 {ScriptedAdminServer::Step::kReply, Reply(ADMIN_SERVER_NOT_FOUND)}});
    auto client = MakeClient(server.Port(),
                             "NumServers=2\n[Server1]\nID=abc\nName=One\n[Server2]\nName=Old\n"
                             "MaxConnections=16\n");
    auto s = SampleServer("");
    s->SetIntValue("Index", 2);
    MarkAsRead(*s, 2);
    EXPECT_TRUE(client->CanNameServer(*s));
    EXPECT_TRUE(client->StopServer(*s));
    EXPECT_TRUE(client->UpdateServer(*s));
    EXPECT_EQ(client->LastError(),
              "Server configuration has been saved directly to the configuration file and will take effect once "
              "the server has been started.");
    EXPECT_EQ(Ini().ReadString("Server2", "Name", ""), "N");
    // Each request was recorded before it was answered; a script step left over is not waited for.
    const std::vector<Bytes> requests = server.Requests();
    ASSERT_EQ(requests.size(), 5u);
    const std::vector<uint16_t> codes = {ADMIN_GET_SERVER_STATUS, ADMIN_GET_SERVER_STATUS, ADMIN_STOP_SERVER,
                                         ADMIN_GET_SERVER_STATUS, ADMIN_UPDATE_SERVER};
    for (size_t i = 0; i < codes.size(); ++i)
      EXPECT_EQ(CodeAndNames(requests[i]), std::make_pair(codes[i], emptyId));
  }
}

// The codes of the requests a scripted server got, in order.
std::vector<uint16_t> AdminClientRequestCodes(const std::vector<Bytes>& requests) {
  std::vector<uint16_t> codes;
  for (const Bytes& request : requests) codes.push_back(CodeAndNames(request).first);
  return codes;
}

// After this client added or deleted a game server in the file alone (the host did not), the host's first
// server without ID may be another one than the file's: a server without ID is not named, and nothing is
// asked of the host for it, by this client or by one made later over the same file, until the host loads
// its servers again (which removes the file's mark). A failed reload changes nothing.
TEST_F(ManagerAdminClientTest, AfterAnAddOrDeleteInTheFileAloneAServerWithoutIdIsNamedOnlyAfterAReload) {
  const std::string refused =
      "This server cannot be named to the daemon: it is not registered (it has no ID), and game servers were "
      "added or deleted in the configuration file since the daemon loaded its servers, so the daemon's first "
      "server without an ID, which it would take for this one, may be another server. Reload Servers loads "
      "every server again from the configuration file.";
  const std::string saved =
      "Server configuration has been saved to the configuration file. This server is not registered (it has "
      "no ID), and game servers were added or deleted in the configuration file since the daemon loaded its "
      "servers, so the daemon's first server without an ID, which it would take for this one, may be another "
      "server. So the daemon was not asked to apply it: the changes take effect when the servers are "
      "reloaded.";
  struct Case {
    const char* change;
    std::string config;
    std::vector<ScriptedAdminServer::Step> changeSteps;
    std::vector<uint16_t> changeCodes;
    int keptIndex;  // the section of the server without ID after the change
    int keptMax;    // its MaxConnections
  };
  const std::vector<Case> cases = {
      // Two servers without ID; the first is deleted from the file and the reload is declined. The host
      // still runs it, as its first server without ID.
      {"delete",
       "NumServers=2\n[Server1]\nName=Gone\nMaxConnections=64\n[Server2]\nName=Kept\nMaxConnections=8\n",
       {{ScriptedAdminServer::Step::kReply, UnnamedStatusReply(64)}},
       {ADMIN_GET_SERVER_STATUS},
       1,
       8},
      // A registered server; a new one is added to the file because the host's answer made no sense.
      {"add",
       "NumServers=1\n[Server1]\nID=abc\nName=Registered\nMaxConnections=64\n",
       {{ScriptedAdminServer::Step::kReply, Reply(999)}},
       {ADMIN_ADD_SERVER},
       2,
       16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    ScriptedAdminServer server;
    std::vector<ScriptedAdminServer::Step> script = c.changeSteps;
    script.push_back({ScriptedAdminServer::Step::kReply, Reply(ADMIN_UNHANDLED_EXCEPTION)});  // failed reload
    script.push_back({ScriptedAdminServer::Step::kReply, Reply(ADMIN_SERVERS_RELOADED)});
    script.push_back(
        {ScriptedAdminServer::Step::kReply, UnnamedStatusReply(static_cast<uint16_t>(c.keptMax))});
    script.push_back(
        {ScriptedAdminServer::Step::kReply, UnnamedStatusReply(static_cast<uint16_t>(c.keptMax))});
    script.push_back({ScriptedAdminServer::Step::kReply, Reply(ADMIN_SERVER_STOPPED)});
    server.Play(script);
    auto client = MakeClient(server.Port(), c.config);

    if (std::string(c.change) == "delete") {
      TFrennData gone;
      gone.SetIntValue("Index", 1);
      gone.SetStringValue("ID", "");
      MarkAsRead(gone, 1);
      ASSERT_TRUE(client->DeleteServer(gone));
      EXPECT_TRUE(gone.GetBoolValue("ReloadNeeded"));  // the reload is offered, and declined here
    } else {
      auto added = SampleServer("");
      ASSERT_TRUE(client->AddServer(*added));
      ASSERT_EQ(added->GetIntValue("Index"), 2);
    }

    // Nothing is sent for the server without ID: each refusal says why and that a reload helps.
    auto kept = SampleServer("");
    kept->SetIntValue("Index", c.keptIndex);
    kept->SetIntValue("MaxConnections", c.keptMax);
    MarkAsRead(*kept, c.keptIndex);
    EXPECT_FALSE(client->CanNameServer(*kept));
    EXPECT_EQ(client->LastError(), refused);
    EXPECT_TRUE(kept->GetBoolValue("ReloadNeeded"));
    EXPECT_FALSE(client->StopServer(*kept));
    EXPECT_EQ(client->LastError(), refused);
    EXPECT_FALSE(client->StartServer(*kept));
    EXPECT_EQ(client->LastError(), refused);
    // The list entry takes no figures, which could be another server's.
    TFrennData entry;
    entry.SetIntValue("Index", c.keptIndex);
    entry.SetStringValue("ID", "");
    EXPECT_FALSE(client->GetServerStatus(entry));
    EXPECT_TRUE(entry.GetBoolValue("NotNamed"));
    EXPECT_FALSE(entry.GetBoolValue("Online"));
    EXPECT_EQ(entry.GetIntValue("MaxConnections"), 0);
    // A save goes to the file and says that a reload applies it.
    kept->SetStringValue("Name", "Kept saved");
    EXPECT_TRUE(client->UpdateServer(*kept));
    EXPECT_EQ(client->LastError(), saved);
    EXPECT_TRUE(kept->GetBoolValue("ReloadNeeded"));
    EXPECT_EQ(Ini().ReadString("Server" + std::to_string(c.keptIndex), "Name", ""), "Kept saved");

    // The file says so to every client: a new one (the next run of the Server Manager) refuses too.
    EXPECT_TRUE(Ini().ReadBool("OrvexServer", KEY_SERVERS_CHANGED, false));
    {
      TOrvexAdminClient next(dir_ / "orvexserver.conf");
      EXPECT_FALSE(next.CanNameServer(*kept));
      EXPECT_EQ(next.LastError(), refused);
    }

    // A failed reload leaves it so; a successful one (the host's load removes the mark) lets the host be
    // asked again.
    EXPECT_FALSE(client->ReloadServers());
    EXPECT_FALSE(client->CanNameServer(*kept));
    EXPECT_EQ(client->LastError(), refused);
    HostLoadsItsServers();
    EXPECT_TRUE(client->ReloadServers());
    EXPECT_TRUE(client->CanNameServer(*kept));
    EXPECT_TRUE(client->StopServer(*kept));
    EXPECT_EQ(client->LastError(), "");

    // Each request was recorded before it was answered; a script step left over is not waited for.
    std::vector<uint16_t> codes = c.changeCodes;
    for (uint16_t code : {ADMIN_RELOAD_SERVERS, ADMIN_RELOAD_SERVERS, ADMIN_GET_SERVER_STATUS,
                          ADMIN_GET_SERVER_STATUS, ADMIN_STOP_SERVER})
      codes.push_back(code);
    EXPECT_EQ(AdminClientRequestCodes(server.Requests()), codes);
  }
}

// The host's status of its first server without ID must agree with the section (MaxConnections), or with
// what the host keeps for it until a restart after this client had it updated; otherwise the host may
// hold another server first, and it is not asked to act.
TEST_F(ManagerAdminClientTest, AServerWithoutIdIsNotNamedWhileTheHostsStatusDisagreesWithItsSection) {
  const std::string refused =
      "This server cannot be named to the daemon: it is not registered (it has no ID), and the daemon's "
      "first server without an ID, which it would take for this one, has Max Connections 64 where this "
      "server's section has 8, so it may be another server. Reload Servers loads every server again from "
      "the configuration file.";
  ScriptedAdminServer server;
  server.Play(
      {{ScriptedAdminServer::Step::kReply, UnnamedStatusReply(64)},  // CanNameServer
       {ScriptedAdminServer::Step::kReply, UnnamedStatusReply(64)},  // StopServer
       {ScriptedAdminServer::Step::kReply, UnnamedStatusReply(64)},  // GetServerStatus
       {ScriptedAdminServer::Step::kReply, UnnamedStatusReply(64)},  // UpdateServer
       {ScriptedAdminServer::Step::kReply, UnnamedStatusReply(8)},   // GetServerStatus, agreeing
       {ScriptedAdminServer::Step::kReply, UnnamedStatusReply(8)},   // UpdateServer to 32
       {ScriptedAdminServer::Step::kReply, Reply(ADMIN_SERVER_UPDATED)},
       {ScriptedAdminServer::Step::kReply, UnnamedStatusReply(8)},  // StopServer: 8 kept until restart
       {ScriptedAdminServer::Step::kReply, Reply(ADMIN_SERVER_STOPPED)},
       {ScriptedAdminServer::Step::kReply, Reply(ADMIN_SERVERS_RELOADED)},
       {ScriptedAdminServer::Step::kReply, UnnamedStatusReply(8)}});  // after the reload: 32 expected
  auto client = MakeClient(server.Port(),
                           "NumServers=2\n[Server1]\nID=abc\nMaxConnections=64\n"
                           "[Server2]\nName=Kept\nMaxConnections=8\n");
  auto kept = SampleServer("");
  kept->SetIntValue("Index", 2);
  kept->SetIntValue("MaxConnections", 8);
  MarkAsRead(*kept, 2);
  EXPECT_FALSE(client->CanNameServer(*kept));
  EXPECT_EQ(client->LastError(), refused);
  EXPECT_TRUE(kept->GetBoolValue("ReloadNeeded"));
  EXPECT_FALSE(client->StopServer(*kept));
  EXPECT_EQ(client->LastError(), refused);
  TFrennData entry;
  entry.SetIntValue("Index", 2);
  entry.SetStringValue("ID", "");
  EXPECT_FALSE(client->GetServerStatus(entry));
  EXPECT_TRUE(entry.GetBoolValue("NotNamed"));
  EXPECT_FALSE(entry.GetBoolValue("Online"));
  EXPECT_EQ(entry.GetIntValue("MaxConnections"), 0);
  EXPECT_EQ(entry.GetIntValue("NumConnections"), 0);
  EXPECT_TRUE(client->UpdateServer(*kept));
  EXPECT_EQ(
      client->LastError().rfind("Server configuration has been saved to the configuration file. This server "
                                "is not registered (it has no ID), and the daemon's first server without an "
                                "ID, which it would take for this one, has Max Connections 64 where",
                                0),
      0u)
      << client->LastError();
  EXPECT_TRUE(kept->GetBoolValue("ReloadNeeded"));

  // Agreeing: the host's figures are this server's.
  EXPECT_TRUE(client->GetServerStatus(entry));
  EXPECT_FALSE(entry.GetBoolValue("NotNamed"));
  EXPECT_TRUE(entry.GetBoolValue("Online"));
  EXPECT_EQ(entry.GetIntValue("MaxConnections"), 8);
  EXPECT_EQ(entry.GetIntValue("NumConnections"), 3);

  // An update through the host: the host keeps 8 until the server restarts, while the file (written by the
  // host) says 32; the restart that applies it is still asked for.
  kept->SetIntValue("MaxConnections", 32);
  EXPECT_TRUE(client->UpdateServer(*kept));
  EXPECT_EQ(client->LastError(), "");
  TFrennIniFile hostWrites(dir_ / "orvexserver.conf");
  hostWrites.WriteInteger("Server2", "MaxConnections", 32);
  hostWrites.UpdateFile();
  EXPECT_TRUE(client->StopServer(*kept));
  // After a reload the host has loaded the file's 32: an 8 then is another server's.
  EXPECT_TRUE(client->ReloadServers());
  EXPECT_FALSE(client->CanNameServer(*kept));

  // Each request was recorded before it was answered; a script step left over is not waited for.
  EXPECT_EQ(AdminClientRequestCodes(server.Requests()),
            (std::vector<uint16_t>{ADMIN_GET_SERVER_STATUS, ADMIN_GET_SERVER_STATUS, ADMIN_GET_SERVER_STATUS,
                                   ADMIN_GET_SERVER_STATUS, ADMIN_GET_SERVER_STATUS, ADMIN_GET_SERVER_STATUS,
                                   ADMIN_UPDATE_SERVER, ADMIN_GET_SERVER_STATUS, ADMIN_STOP_SERVER,
                                   ADMIN_RELOAD_SERVERS, ADMIN_GET_SERVER_STATUS}));
}

TEST_F(ManagerAdminClientTest, ConfigurationOperations) {
  auto client = MakeClient(9800,
                           "Password=remote\nLogLevel=2\nNumServers=1\n[Login]\nUsername=u\nPassword=pw\n"
                           "RestrictToIP=1\n[AudioChat]\nPort=1234\n[Server1]\nID= abc \nName= One \n"
                           "RelayType=tcp\nTCPPort=7000\n");
  auto creds = client->GetOrvexCredentials();
  EXPECT_EQ(creds->GetStringValue("Username"), "u");
  EXPECT_EQ(creds->GetStringValue("Password"), "pw");
  EXPECT_TRUE(creds->GetBoolValue("RestrictToIP"));
  creds->SetStringValue("Username", "new\nuser");
  EXPECT_TRUE(client->UpdateOrvexCredentials(*creds)) << client->LastError();
  EXPECT_EQ(Ini().ReadString("Login", "Username", ""), "newuser");

  auto audio = client->GetAudioChatSettings();
  EXPECT_TRUE(audio->GetBoolValue("Enabled"));
  EXPECT_EQ(audio->GetIntValue("Port"), 1234);
  audio->SetBoolValue("Enabled", false);
  EXPECT_TRUE(client->UpdateAudioChatSettings(*audio));
  EXPECT_EQ(Ini().ReadString("AudioChat", "Enabled", ""), "0");

  auto admin = client->GetRemoteAdminServerSettings();
  EXPECT_EQ(admin->GetIntValue("Port"), 9800);
  EXPECT_EQ(admin->GetStringValue("Password"), "remote");
  admin->SetIntValue("Port", 9801);
  EXPECT_TRUE(client->UpdateRemoteAdminServerSettings(*admin));
  EXPECT_EQ(Ini().ReadInteger("OrvexServer", "AdminPort", 0), 9801);
  EXPECT_EQ(client->Port(), 9800);  // takes effect at the next start

  auto log = client->GetLogSettings();
  EXPECT_EQ(log->GetStringValue("LogPath"), "");
  EXPECT_EQ(log->GetIntValue("LogLevel"), 2);

  EXPECT_EQ(client->GetServer(3), nullptr);
  auto s = client->GetServer(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetIntValue("RelayType"), 1);
  EXPECT_EQ(s->GetIntValue("TCPPort"), 7000);
  EXPECT_EQ(s->GetIntValue("MaxCodec"), 0);
  EXPECT_FALSE(s->GetBoolValue("NoPlayerRooms"));
  EXPECT_TRUE(s->GetBoolValue("HidePings"));
  EXPECT_TRUE(s->GetBoolValue("AudioChat"));

  // A key the host wrote meanwhile survives the next change.
  TFrennIniFile host(dir_ / "orvexserver.conf");
  host.WriteString("Server1", "ID", "fromhost");
  host.UpdateFile();
  EXPECT_TRUE(client->UpdateAudioChatSettings(*audio));
  EXPECT_EQ(Ini().ReadString("Server1", "ID", ""), "fromhost");

  // The local password is never handed out.
  EXPECT_EQ(Ini().ReadString("OrvexServer", "LocalPassword", ""), "PW");
  EXPECT_EQ(admin->AsJSON().find("PW"), std::string::npos);

  // NumServers raised by hand without the section: a missing section gives empty texts, and the count is
  // the operator's edit, kept by the next write.
  TFrennIniFile raised(dir_ / "orvexserver.conf");
  raised.WriteInteger("OrvexServer", "NumServers", 2);
  raised.UpdateFile();
  auto ids = client->GetServerIDs();
  ASSERT_TRUE(ids->IsArray());
  ASSERT_EQ(ids->Count(), 2);
  EXPECT_EQ(ids->GetItem(0)->GetIntValue("Index"), 1);
  EXPECT_EQ(ids->GetItem(0)->GetStringValue("ID"), "fromhost");
  EXPECT_EQ(ids->GetItem(0)->GetStringValue("Name"), "One");
  EXPECT_EQ(ids->GetItem(1)->GetStringValue("Name"), "");
  audio = client->GetAudioChatSettings();
  audio->SetIntValue("Port", 1235);
  EXPECT_TRUE(client->UpdateAudioChatSettings(*audio)) << client->LastError();
  EXPECT_EQ(Ini().ReadInteger("AudioChat", "Port", 0), 1235);
  EXPECT_EQ(Ini().ReadInteger("OrvexServer", "NumServers", 0), 2);
}

// A request that does not fit the 1024-byte message buffer is not sent at all (what fits would be another
// request): the host was never told, so neither the log settings nor an added server may be reported done,
// and an add must not fall back to the file as if the host had answered nonsense.
TEST_F(ManagerAdminClientTest, ARequestTooLargeToSendIsNeverReportedDone) {
  const std::string tooLarge(1100, 'x');
  const std::string message = "The request is too large to be sent to the server.";
  ScriptedAdminServer server;  // answers whatever arrives as if it had been carried out
  server.Play({{ScriptedAdminServer::Step::kReply, Reply(ADMIN_LOG_SETTINGS_UPDATED)},
               {ScriptedAdminServer::Step::kReply, kAddedReply}});
  auto client = MakeClient(server.Port(), "NumServers=0\n");

  TFrennData log;
  log.SetStringValue("LogPath", "/tmp/" + tooLarge + "/");
  log.SetIntValue("LogLevel", 2);
  EXPECT_FALSE(client->UpdateLogSettings(log));
  EXPECT_EQ(client->LastError(), message);

  auto added = SampleServer("");
  added->SetIntValue("Index", 0);
  added->SetStringValue("WelcomeMessage", tooLarge);
  EXPECT_FALSE(client->AddServer(*added));
  EXPECT_EQ(client->LastError(), message);
  EXPECT_FALSE(added->GetBoolValue("Added"));
  EXPECT_EQ(Ini().ReadInteger("OrvexServer", "NumServers", -1), 0);
  EXPECT_FALSE(Ini().SectionExists("Server1"));
  EXPECT_FALSE(Ini().ValueExists("OrvexServer", KEY_SERVERS_CHANGED));

  // The scripted host saw connections, but never a request.
  server.Join();
  for (const Bytes& request : server.Requests()) EXPECT_TRUE(request.empty()) << ToHexLower(request);
}

TEST_F(ManagerAdminClientTest, FailedWriteSetsTheMessage) {
  auto client = MakeClient(9800);
  // The folder cannot take the temporary file any more.
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0500), 0);
  if (::access(dir_.Path().c_str(), W_OK) == 0) {
    ::chmod(dir_.Path().c_str(), 0700);
    GTEST_SKIP() << "running with privileges that ignore folder modes";
  }
  auto audio = client->GetAudioChatSettings();
  EXPECT_FALSE(client->UpdateAudioChatSettings(*audio));
  EXPECT_FALSE(client->LastError().empty());
  ::chmod(dir_.Path().c_str(), 0700);
}

// The operator's edit of a server and another writer's keys, each written into one whole section.
struct OperatorAndOtherWriterCase {
  std::string what;
  std::function<void(TFrennData&)> edit;                         // the operator, on the server it opened
  std::vector<std::pair<std::string, std::string>> otherWriter;  // Server1 keys, written meanwhile
  bool saved;
  std::string refusedNaming;                                   // LastError names these fields
  std::vector<std::pair<std::string, std::string>> fileHolds;  // Server1 keys afterwards
};

const std::vector<OperatorAndOtherWriterCase>& OperatorAndOtherWriterCases() {
  static const std::vector<OperatorAndOtherWriterCase> cases{
      {"the name beside another writer's password and maximum",
       [](TFrennData& s) { s.SetStringValue("Name", "Renamed"); },
       {{"Password", "other"}, {"MaxConnections", "12"}},
       true,
       "",
       {{"Name", "Renamed"}, {"Password", "other"}, {"MaxConnections", "12"}, {"Host", "h"}}},
      {"the same field changed by both",
       [](TFrennData& s) { s.SetIntValue("MaxConnections", 20); },
       {{"MaxConnections", "24"}},
       false,
       "Max Connections was changed in the configuration file by another writer",
       {{"MaxConnections", "24"}, {"Name", "Alpha"}}},
      {"a change is written whole or not at all",
       [](TFrennData& s) {
         s.SetStringValue("Name", "Renamed");
         s.SetStringValue("Password", "mine");
       },
       {{"Password", "theirs"}, {"Host", "h2"}},
       false,
       "Password was changed",
       {{"Name", "Alpha"}, {"Password", "theirs"}, {"Host", "h2"}}},
      {"both set the same value",
       [](TFrennData& s) {
         s.SetStringValue("Name", "Same");
         s.SetIntValue("MaxConnections", 20);
       },
       {{"Name", "Same"}},
       true,
       "",
       {{"Name", "Same"}, {"MaxConnections", "20"}}},
      {"nothing changed writes nothing",
       [](TFrennData&) {},
       {{"Name", "Hand"}, {"HidePings", "true"}},
       true,
       "",
       {{"Name", "Hand"}, {"HidePings", "true"}, {"MaxConnections", "8"}}},
  };
  return cases;
}

constexpr const char* kAlphaSection =
    "NumServers=1\n[Server1]\nID=reg-1\nName=Alpha\nHost=h\nTCPPort=7000\nRelayPort=7001\nMaxConnections=8\n"
    "Password=a\nHidePings=1\n";

// A direct save (the daemon down) writes only the fields the operator changed, each compared with what
// its menu read: another writer's keys stay, and a field both changed refuses the save with its name.
TEST_F(ManagerAdminClientTest, ADirectSaveWritesOnlyTheOperatorsFieldsBesideAnotherWriter) {
  const uint16_t port = PickFreePort();  // nothing listens
  for (const OperatorAndOtherWriterCase& c : OperatorAndOtherWriterCases()) {
    SCOPED_TRACE(c.what);
    auto client = MakeClient(port, kAlphaSection);
    auto s = client->GetServer(1);
    ASSERT_NE(s, nullptr);
    c.edit(*s);
    TFrennIniFile other(dir_ / "orvexserver.conf");
    for (const auto& [key, value] : c.otherWriter) other.WriteString("Server1", key, value);
    other.UpdateFile();
    EXPECT_EQ(client->UpdateServer(*s), c.saved) << client->LastError();
    if (!c.refusedNaming.empty()) {
      EXPECT_NE(client->LastError().find(c.refusedNaming), std::string::npos) << client->LastError();
    }
    for (const auto& [key, value] : c.fileHolds)
      EXPECT_EQ(Ini().ReadString("Server1", key, ""), value) << key;
    EXPECT_EQ(Ini().ReadString("Server1", "ID", ""), "reg-1");
  }
}

// The fields of a server record request after the password and the ID: name, host, game password,
// TCP port, relay port, relay type, MaxConnections (as laid out by the admin protocol).
struct SentRecord {
  std::string id, name, host, password;
  int maxConnections = -1;
};
SentRecord ReadSentRecord(const Bytes& request) {
  SentRecord r;
  size_t at = 12;
  const auto text = [&request, &at] {
    std::string out;
    while (at < request.size() && request[at] != 0) out.push_back(static_cast<char>(request[at++]));
    ++at;
    return out;
  };
  text();  // the local password
  r.id = text();
  r.name = text();
  r.host = text();
  r.password = text();
  at += 2 + 2 + 1;  // ports, relay type
  if (at + 2 <= request.size()) r.maxConnections = request[at] | (request[at + 1] << 8);
  return r;
}

// A save through the daemon sends the whole record: the operator's fields, and every other field as the
// file holds it just before the request, so only the operator's fields are a change to the daemon. A
// field another writer changed too is refused before anything is sent.
TEST_F(ManagerAdminClientTest, ASaveThroughTheDaemonSendsTheFilesValuesForFieldsTheOperatorLeft) {
  ScriptedAdminServer server;
  server.Play({{ScriptedAdminServer::Step::kReply, Reply(ADMIN_SERVER_UPDATED, "reg-1")}});
  auto client = MakeClient(server.Port(), kAlphaSection);
  for (const OperatorAndOtherWriterCase& c : OperatorAndOtherWriterCases()) {
    if (c.what != "the name beside another writer's password and maximum" &&
        c.what != "the same field changed by both")
      continue;
    SCOPED_TRACE(c.what);
    auto s = client->GetServer(1);
    ASSERT_NE(s, nullptr);
    c.edit(*s);
    TFrennIniFile other(dir_ / "orvexserver.conf");
    for (const auto& [key, value] : c.otherWriter) other.WriteString("Server1", key, value);
    other.UpdateFile();
    EXPECT_EQ(client->UpdateServer(*s), c.saved) << client->LastError();
    if (!c.saved) {
      EXPECT_EQ(
          client->LastError(),
          "Max Connections was changed in the configuration file by another writer since this server was "
          "opened, so nothing was saved. Open the server again to see what the file holds now, then make "
          "the change again.");
    }
  }
  server.Join();
  ASSERT_EQ(AdminClientRequestCodes(server.Requests()), (std::vector<uint16_t>{ADMIN_UPDATE_SERVER}));
  const SentRecord sent = ReadSentRecord(server.Requests().front());
  EXPECT_EQ(sent.id, "reg-1");
  EXPECT_EQ(sent.name, "Renamed");
  EXPECT_EQ(sent.host, "h");
  EXPECT_EQ(sent.password, "other");
  EXPECT_EQ(sent.maxConnections, 12);
}

// Saving a new account empties the access token that the menu read, so the next load logs in with the
// account; a token stored meanwhile (the daemon logged in) refuses the save with the field named.
TEST_F(ManagerAdminClientTest, NewCredentialsEmptyTheAccessTokenTheMenuRead) {
  struct Case {
    std::string what;
    std::string login;  // the [Login] keys before
    std::function<void(TFrennData&)> edit;
    std::string tokenMeanwhile;  // written by another writer after the menu read ("" for none)
    bool saved;
    std::string username, password, token;  // the file afterwards ("<absent>" for no key)
  };
  const std::vector<Case> cases{
      {"a new account", "Username=\nPassword=\nAccessToken=tok1\n",
       [](TFrennData& c) {
         c.SetStringValue("Username", "op2");
         c.SetStringValue("Password", "pw2");
       },
       "", true, "op2", "pw2", ""},
      {"a new password alone", "Username=op1\nPassword=\nAccessToken=tok1\n",
       [](TFrennData& c) { c.SetStringValue("Password", "pw2"); }, "", true, "op1", "pw2", ""},
      {"restrict to IP alone keeps the token", "Username=\nPassword=\nAccessToken=tok1\n",
       [](TFrennData& c) { c.SetBoolValue("RestrictToIP", true); }, "", true, "", "", "tok1"},
      {"no token stored: none is added", "Username=\nPassword=\n",
       [](TFrennData& c) { c.SetStringValue("Username", "op2"); }, "", true, "op2", "", "<absent>"},
      {"a token stored meanwhile", "Username=\nPassword=\nAccessToken=tok1\n",
       [](TFrennData& c) { c.SetStringValue("Username", "op2"); }, "tok2", false, "", "", "tok2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = MakeClient(PickFreePort(), "[Login]\n" + c.login);
    auto creds = client->GetOrvexCredentials();
    c.edit(*creds);
    if (!c.tokenMeanwhile.empty()) {
      TFrennIniFile daemon(dir_ / "orvexserver.conf");
      daemon.WriteString("Login", "AccessToken", c.tokenMeanwhile);
      daemon.UpdateFile();
    }
    EXPECT_EQ(client->UpdateOrvexCredentials(*creds), c.saved) << client->LastError();
    if (!c.saved) {
      EXPECT_EQ(
          client->LastError(),
          "Access Token was changed in the configuration file by another writer since this menu read it, "
          "so nothing was written. Open the menu again to see what the file holds now, then make the "
          "change again.");
    }
    EXPECT_EQ(Ini().ReadString("Login", "Username", ""), c.username);
    EXPECT_EQ(Ini().ReadString("Login", "Password", ""), c.password);
    EXPECT_EQ(
        Ini().ValueExists("Login", "AccessToken") ? Ini().ReadString("Login", "AccessToken", "") : "<absent>",
        c.token);
  }
}

// A local password generated while another writer holds the lock is not in the file: the start says so,
// and the first request stores it before it is sent; a second Server Manager that generated its own
// meanwhile takes the one stored first, which the daemon reads too.
TEST_F(ManagerAdminClientTest, AGeneratedPasswordTheLockKeptOutIsStoredAtTheNextRequestAndTheFirstWins) {
  ScriptedAdminServer server;
  server.Play({{ScriptedAdminServer::Step::kReply, Reply(ADMIN_SERVERS_RELOADED)},
               {ScriptedAdminServer::Step::kReply, Reply(ADMIN_SERVERS_RELOADED)}});
  const std::string conf =
      dir_.WriteFile("orvexserver.conf", "[OrvexServer]\nAdminPort=" + std::to_string(server.Port()) +
                                             "\nLocalAddress=127.0.0.1\n");
  std::unique_ptr<TOrvexAdminClient> first;
  std::unique_ptr<TOrvexAdminClient> second;
  {
    TFrennFileLock held(conf);
    first = std::make_unique<TOrvexAdminClient>(conf);
    second = std::make_unique<TOrvexAdminClient>(conf);
  }
  for (TOrvexAdminClient* client : {first.get(), second.get()}) {
    EXPECT_EQ(client->StartWarning().rfind("The new local admin password could not be stored in the "
                                           "configuration file: Cannot lock the file",
                                           0),
              0u)
        << client->StartWarning();
  }
  EXPECT_FALSE(Ini().ValueExists("OrvexServer", "LocalPassword"));
  EXPECT_TRUE(first->ReloadServers()) << first->LastError();
  const std::string stored = Ini().ReadString("OrvexServer", "LocalPassword", "");
  ASSERT_EQ(stored.size(), 32u);
  EXPECT_TRUE(second->ReloadServers()) << second->LastError();
  EXPECT_EQ(Ini().ReadString("OrvexServer", "LocalPassword", ""), stored);
  EXPECT_EQ(first->StartWarning(), "");
  EXPECT_EQ(second->StartWarning(), "");
  server.Join();
  ASSERT_EQ(server.Requests().size(), 2u);
  for (const Bytes& request : server.Requests())
    EXPECT_EQ(std::string(request.begin() + 12, request.begin() + 12 + 32), stored);
}

// While another writer holds the file's lock beyond the wait, a direct write fails, says why, and writes
// nothing; once it is free, the write starts from the file as that writer left it.
TEST_F(ManagerAdminClientTest, ADirectWriteWaitsForTheLockAndStartsFromTheFileAsItIs) {
  const uint16_t port = PickFreePort();  // nothing listens: the add goes to the file
  auto client = MakeClient(port, "NumServers=1\n[Server1]\nID=aaa\nName=One\n");
  const std::string before = TempDir::ReadFile(dir_ / "orvexserver.conf");
  auto s = SampleServer("");
  {
    TFrennFileLock writer(dir_ / "orvexserver.conf");
    EXPECT_FALSE(client->AddServer(*s));
    EXPECT_EQ(client->LastError().rfind("An attempt was made to save server configuration directly to the "
                                        "configuration file, but it failed.  Cannot lock the file",
                                        0),
              0u)
        << client->LastError();
    EXPECT_NE(client->LastError().find("another writer held its lock"), std::string::npos);
    EXPECT_EQ(TempDir::ReadFile(dir_ / "orvexserver.conf"), before);
    // The writer adds a server of its own before it lets go.
    TFrennIniFile other(dir_ / "orvexserver.conf");
    other.WriteInteger("OrvexServer", "NumServers", 2);
    other.WriteString("Server2", "Name", "Two");
    other.UpdateFile();
  }
  EXPECT_TRUE(client->AddServer(*s)) << client->LastError();
  EXPECT_EQ(s->GetIntValue("Index"), 3);
  EXPECT_EQ(Ini().ReadString("Server2", "Name", ""), "Two");
  EXPECT_EQ(Ini().ReadString("Server3", "Name", ""), "N");
  EXPECT_EQ(Ini().ReadInteger("OrvexServer", "NumServers", 0), 3);
}

}  // namespace
}  // namespace orvex::testing
