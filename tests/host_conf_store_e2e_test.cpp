// The built orvexserver beside a second writer of its configuration file: every change the daemon makes is
// a change of the keys it names, judged against the file as it loaded it and wrote it since. An editor
// half way through an in-place save never loses a section to an admin write; a kept access token or
// generated password never overwrites what the operator saved meanwhile; a first start under a held lock
// serves the default configuration and copies it into place later; the audio chat key pair and kept
// registration IDs reach the file together.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FrennFileLock.h"
#include "foundation/FrennIniFile.h"
#include "standin/StandInTest.h"
#include "support/AdminClient.h"
#include "support/LockHolder.h"
#include "support/OrvexTest.h"
#include "support/RunProcess.h"
#include "support/TempDir.h"
#include "support/WireBytes.h"

namespace orvex::testing {
namespace confstore {

using namespace std::chrono_literals;

Bytes Request(uint16_t code, const std::string& password, const std::string& id) {
  Bytes f;
  PutCString(f, password);
  PutCString(f, id);
  return AdminFrame(code, f);
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

class DaemonConfStoreE2E : public OrvexServerTest {
 protected:
  void SetUp() override {
    OrvexServerTest::SetUp();
    ASSERT_TRUE(web_.Start());
    orvex::test::ServeWebServiceFor(web_, Server().Config());
  }
  TestIni Saved() { return TestIni(TempDir::ReadFile(Server().ConfigPath())); }
  size_t RequestsTo(const std::string& method, const std::string& path) {
    size_t n = 0;
    for (const auto& r : web_.Requests())
      if (r.method == method && r.path.rfind(path, 0) == 0) ++n;
    return n;
  }
  // A web session opened with these credentials (the load's login) or this token (a game server's).
  bool SessionWith(const std::string& member, const std::string& value) {
    for (const auto& r : web_.Requests())
      if (r.method == "PUT" && r.path.rfind("/api/session", 0) == 0 && r.Json().value(member, "") == value)
        return true;
    return false;
  }
  // Sections Server2 and Server3, registered, after the test server's Server1 (ID s1).
  void ThreeServers() {
    auto& c = Server().Config();
    c.Set("Server1", "ID", "s1");
    c.Set("OrvexServer", "NumServers", "3");
    for (int n : {2, 3}) {
      const std::string s = "Server" + std::to_string(n);
      c.Set(s, "ID", "s" + std::to_string(n));
      c.Set(s, "Name", n == 2 ? "Bravo" : "Charlie");
      c.Set(s, "RelayType", "ipx");
      c.Set(s, "TCPPort", std::to_string(PickFreePort()));
      c.Set(s, "RelayPort", std::to_string(PickFreePort()));
      c.Set(s, "MaxConnections", "8");
      c.Set(s, "AudioChat", "0");
    }
  }

  orvex::test::THttpsStandIn web_;
};

// An editor saves the file in place: it truncates it, writes part of it, pauses 2.5 s and writes the rest.
// An admin update that arrives in the pause waits for it and is then written over the editor's whole text:
// never over the half file, and the editor's change stays. Cut at the start, at 40 %, inside a line, at a
// line end before the last section and at a line end inside the last section. An editor that never
// finishes (the file stays cut) leaves the file as it stands, taken after a few seconds with a log line
// naming what it no longer holds.
TEST_F(DaemonConfStoreE2E, AnEditorsHalfDoneSaveIsWaitedForAndNeverWrittenOver) {
  ThreeServers();
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(Server().WaitForText("Servers loaded: 3"));
  AdminConn conn;
  ASSERT_TRUE(conn.Connect(Server().Ports().admin));
  const auto update = [this](const std::string& welcome) {
    return AdminServerRecordFrame(260, "lpw",
                                  {"s1", "Test Server", kTestServerPassword, Server().Ports().tcp,
                                   Server().Ports().relay, 64, welcome});
  };

  // Where the editor pauses in its text.
  const struct {
    const char* what;
    std::function<size_t(const std::string&)> at;
  } cuts[] = {{"truncated", [](const std::string&) { return size_t{0}; }},
              {"40 percent", [](const std::string& t) { return t.size() * 40 / 100; }},
              {"inside a line", [](const std::string& t) { return t.find("Name=Bravo") + 6; }},
              {"before the last section", [](const std::string& t) { return t.find("[Server3]"); }},
              {"at a line end inside the last section", [](const std::string& t) {
                 return t.find('\n', t.find("MaxConnections=8", t.find("[Server3]"))) + 1;
               }}};
  for (const auto& c : cuts) {
    // The editor's text: the file as it is, with a hand edit in the last section.
    TestIni edited = Saved();
    edited.Set("Server3", "WelcomeMessage", std::string("Edited by hand, ") + c.what);
    const std::string text = edited.Text();
    const struct {
      const char* what;
      size_t at;
    } cut{c.what, c.at(text)};
    SCOPED_TRACE(cut.what);
    ASSERT_LE(cut.at, text.size());
    const int fd = ::open(Server().ConfigPath().c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), cut.at), static_cast<ssize_t>(cut.at));
    std::thread editor([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      EXPECT_EQ(::write(fd, text.data() + cut.at, text.size() - cut.at),
                static_cast<ssize_t>(text.size() - cut.at));
    });
    const std::string welcome = std::string("during ") + cut.what;
    const Bytes updated = conn.Ask(update(welcome), 30000);
    editor.join();
    ::close(fd);
    EXPECT_EQ(AdminReplyCode(updated), 273) << AdminReplyReason(updated);
    // The editor's text, with the one key the update changed.
    TestIni expected(text);
    expected.Set("Server1", "WelcomeMessage", welcome);
    const TestIni saved = Saved();
    for (const char* section : {"OrvexServer", "Login", "Server1", "Server2", "Server3"})
      for (const char* key : {"ID", "Name", "NumServers", "WelcomeMessage", "AudioChat", "TCPPort"})
        EXPECT_EQ(saved.Get(section, key), expected.Get(section, key)) << section << " " << key;
  }
  EXPECT_EQ(Server().CountInLog("taken as it stands"), 0u);

  // Never finished: after a few seconds the file is the operator's as it stands, and the log says what
  // it no longer holds.
  const std::string now = TempDir::ReadFile(Server().ConfigPath());
  const std::string stays = now.substr(0, now.find('\n', now.find("TCPPort", now.find("[Server3]"))) + 1);
  std::ofstream(Server().ConfigPath(), std::ios::trunc) << stays;
  const Bytes updated = conn.Ask(update("over a file that stays cut"), 30000);
  EXPECT_EQ(AdminReplyCode(updated), 273) << AdminReplyReason(updated);
  EXPECT_TRUE(
      Server().WaitForText("stayed the same for 5 s looking cut short: it is taken as it stands (it no "
                           "longer holds"));
  EXPECT_TRUE(Server().WaitForText("RelayPort in [Server3]"));
  const std::string after = TempDir::ReadFile(Server().ConfigPath());
  EXPECT_EQ(after.substr(0, after.find("[Server1]")), stays.substr(0, stays.find("[Server1]")));
  EXPECT_EQ(after.substr(after.find("[Server2]")), stays.substr(stays.find("[Server2]")));
}

// The count of game servers edited by hand while the daemon runs three registered servers, saved with a
// rename: NumServers made unreadable, removed, or lowered. An admin add never writes over a section the
// file holds: it is refused (406 naming the section and what to do, nothing written, the new server not
// left running), after a reload as well, since a reload never helps. Once the operator does what the reply
// says (NumServers written as the number of game servers), the same add is written, without a reload.
struct ServerCountEdit {
  const char* name;
  std::function<void(TestIni&)> edit;
  const char* why;
};
void PrintTo(const ServerCountEdit& edit, std::ostream* os) { *os << edit.name; }

class DaemonServerCountE2E : public DaemonConfStoreE2E,
                             public ::testing::WithParamInterface<ServerCountEdit> {};

TEST_P(DaemonServerCountE2E, AnAddAfterTheCountWasEditedByHandNeverWritesOverASectionOfTheFile) {
  ThreeServers();
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(Server().WaitForText("Servers loaded: 3"));
  const auto save = [this](const TestIni& edited) {
    const std::string temp = Server().Dir() + "/hand-edit.tmp";
    std::ofstream(temp) << edited.Text();
    ASSERT_EQ(std::rename(temp.c_str(), Server().ConfigPath().c_str()), 0);
  };
  TestIni edited = Saved();
  GetParam().edit(edited);
  save(edited);
  const std::string text = TempDir::ReadFile(Server().ConfigPath());

  AdminConn conn;
  ASSERT_TRUE(conn.Connect(Server().Ports().admin));
  const uint16_t tcpPort = PickFreePort();
  const uint16_t relayPort = PickFreePort();
  const Bytes add =
      AdminServerRecordFrame(261, "lpw", {"", "Added", kTestServerPassword, tcpPort, relayPort, 8, ""});
  for (const bool reloaded : {false, true}) {
    SCOPED_TRACE(reloaded ? "after a reload" : "before a reload");
    const Bytes reply = conn.Ask(add);
    EXPECT_EQ(AdminReplyCode(reply), 406);
    EXPECT_NE(AdminReplyReason(reply).find(GetParam().why), std::string::npos) << AdminReplyReason(reply);
    EXPECT_EQ(AdminReplyReason(reply).find("reload"), std::string::npos) << AdminReplyReason(reply);
    EXPECT_EQ(TempDir::ReadFile(Server().ConfigPath()), text);
    EXPECT_FALSE(PortListens(tcpPort));
    if (!reloaded) {
      for (const char* id : {"s1", "s2", "s3"})
        EXPECT_EQ(AdminReplyCode(conn.Ask(Request(262, "lpw", id))), 276);
      EXPECT_EQ(AdminReplyCode(conn.Ask(Request(263, "lpw", ""), 30000)), 277);
    }
  }

  // The operator writes the count of game servers: the add goes into [Server4] at once, every section kept.
  const TestIni before = Saved();
  edited.Set("OrvexServer", "NumServers", "3");
  save(edited);
  const Bytes reply = conn.Ask(add);
  ASSERT_EQ(AdminReplyCode(reply), 274) << AdminReplyReason(reply);
  EXPECT_TRUE(PortListens(tcpPort));
  const TestIni after = Saved();
  EXPECT_EQ(after.Get("Server4", "Name").value_or(""), "Added");
  for (const char* section : {"Server1", "Server2", "Server3"}) {
    SCOPED_TRACE(section);
    for (const char* key : {"ID", "Name", "TCPPort", "RelayPort", "MaxConnections"})
      EXPECT_EQ(after.Get(section, key), before.Get(section, key)) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(
    HandEdits, DaemonServerCountE2E,
    ::testing::Values(
        ServerCountEdit{"Unreadable",
                        [](TestIni& f) { f.Set("OrvexServer", "NumServers", "3 ; three servers"); },
                        "NumServers is missing or not a number, so the new server would go into [Server1]"},
        ServerCountEdit{"Missing", [](TestIni& f) { f.Remove("OrvexServer", "NumServers"); },
                        "NumServers is missing or not a number, so the new server would go into [Server1]"},
        ServerCountEdit{"Lowered", [](TestIni& f) { f.Set("OrvexServer", "NumServers", "2"); },
                        "already holds [Server3] beyond its NumServers=2, where the new server would go; a "
                        "server parked there is kept. To run it, set NumServers to 3"}),
    [](const ::testing::TestParamInfo<ServerCountEdit>& param) { return std::string(param.param.name); });

// The hand-edit recipe: a field saved by hand (under the lock, with a rename) after the daemon's load,
// then saved again through the admin port with the record the Server Manager sends (the operator's field,
// the file's values for the others). The daemon takes the section as the file holds it when the request
// arrives: no conflict, the operator's value lands, and the hand-saved field the update leaves stays.
TEST_F(DaemonConfStoreE2E, AFieldSavedByHandAfterTheLoadIsSavedAgainThroughTheAdminPort) {
  ThreeServers();
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(Server().WaitForText("Servers loaded: 3"));
  TestIni edited = Saved();
  edited.Set("Server1", "MaxConnections", "32");
  edited.Set("Server1", "WelcomeMessage", "Saved by hand");
  {
    LockHolder hold(TFrennFileLock::LockFileName(Server().ConfigPath()));
    ASSERT_TRUE(hold.Hold());
    const std::string temp = Server().Dir() + "/hand-edit.tmp";
    std::ofstream(temp) << edited.Text();
    ASSERT_EQ(std::rename(temp.c_str(), Server().ConfigPath().c_str()), 0);
  }
  AdminConn conn;
  ASSERT_TRUE(conn.Connect(Server().Ports().admin));
  for (const char* max : {"24", "20"}) {  // and once more, after its own write
    SCOPED_TRACE(max);
    const Bytes updated = conn.Ask(AdminServerRecordFrame(
        260, "lpw",
        {"s1", "Test Server", kTestServerPassword, Server().Ports().tcp, Server().Ports().relay,
         static_cast<uint16_t>(std::stoi(max)), "Saved by hand"}));
    EXPECT_EQ(AdminReplyCode(updated), 273) << AdminReplyReason(updated);
    const TestIni saved = Saved();
    EXPECT_EQ(saved.Get("Server1", "MaxConnections").value_or(""), max);
    EXPECT_EQ(saved.Get("Server1", "WelcomeMessage").value_or(""), "Saved by hand");
    EXPECT_EQ(saved.Get("Server3", "Name").value_or(""), "Charlie");
  }
}

// A first start that generates the local password and exchanges the operator's credentials for a token,
// while another writer holds the lock: both are kept. Under the lock, the operator then saves new
// credentials (the token emptied, so that they are used) and a local password of their own, as the Server
// Manager does. The daemon's kept changes lose to them: the file keeps the operator's values, neither is
// reported as written, the admin port takes the file's password at once (no restart), and the next load
// logs in with the operator's new credentials.
TEST_F(DaemonConfStoreE2E, KeptCredentialsAndPasswordNeverOverwriteTheOperators) {
  web_.SetRoute("PUT /api/session",
                orvex::test::ServiceOk({{"accessToken", "tok-new"}, {"account", {{"id", 5}}}}));
  web_.SetRoute("POST /api/orvex/user/server", orvex::test::ServiceOk({{"ID", "web-1"}}));
  auto& c = Server().Config();
  c.Set("OrvexServer", "LocalPassword", "");
  c.Set("Login", "Username", "op");
  c.Set("Login", "Password", "op-pw");
  c.Set("Login", "AccessToken", "");
  {
    // Held in this process, so that the operator's save below is the first write once it is free.
    TFrennFileLock held(Server().ConfigPath());
    ASSERT_TRUE(StartServer());
    ASSERT_TRUE(Server().WaitForText("Registration successful. ID=[web-1]"));
    EXPECT_TRUE(SessionWith("accessToken", "tok-new"));
    EXPECT_EQ(
        Server().CountInLog("[ERROR] Not written to the configuration file: the new local admin password:"),
        1u);
    EXPECT_EQ(Server().CountInLog("[ERROR] Not written to the configuration file: the access token:"), 1u);
    // The operator's save, under the lock it holds.
    TFrennIniFile f(Server().ConfigPath());
    f.WriteString("Login", "Username", "op2");
    f.WriteString("Login", "Password", "pw2");
    f.WriteString("Login", "AccessToken", "");
    f.WriteString("OrvexServer", "LocalPassword", "OPERATOR-PASSWORD");
    f.UpdateFile();
  }
  ASSERT_TRUE(Server().WaitForText("local admin requests use the file's password from now on", 15000));
  ASSERT_TRUE(Server().WaitForText("Written to the configuration file now: ", 15000));  // the ID
  EXPECT_TRUE(Server().WaitForText("The access token was not stored"));
  EXPECT_EQ(Server().CountInLog("Written to the configuration file now: the new local admin password"), 0u);
  EXPECT_EQ(Server().CountInLog("Written to the configuration file now: the access token"), 0u);
  TestIni saved = Saved();
  EXPECT_EQ(saved.Get("Login", "Username").value_or(""), "op2");
  EXPECT_EQ(saved.Get("Login", "Password").value_or(""), "pw2");
  EXPECT_EQ(saved.Get("Login", "AccessToken").value_or("?"), "");
  EXPECT_EQ(saved.Get("OrvexServer", "LocalPassword").value_or(""), "OPERATOR-PASSWORD");
  EXPECT_EQ(saved.Get("Server1", "ID").value_or(""), "web-1");

  // The file's password works at once, for every command the Server Manager sends; Reload All logs in with
  // the operator's new credentials.
  AdminConn conn;
  ASSERT_TRUE(conn.Connect(Server().Ports().admin));
  EXPECT_EQ(AdminReplyCode(conn.Ask(Request(262, "OPERATOR-PASSWORD", "web-1"))), 276);
  web_.SetRoute("PUT /api/session",
                orvex::test::ServiceOk({{"accessToken", "tok-op2"}, {"account", {{"id", 5}}}}));
  EXPECT_EQ(AdminReplyCode(conn.Ask(Request(263, "OPERATOR-PASSWORD", ""), 30000)), 277);
  EXPECT_TRUE(SessionWith("username", "op2"));
  EXPECT_TRUE(Server().WaitForText("Access token saved."));
  saved = Saved();
  EXPECT_EQ(saved.Get("Login", "AccessToken").value_or(""), "tok-op2");
  EXPECT_EQ(saved.Get("Login", "Username").value_or("?"), "");
  EXPECT_EQ(saved.Get("OrvexServer", "LocalPassword").value_or(""), "OPERATOR-PASSWORD");
}

// A first start of a new installation (no orvexserver.conf, the default beside it) while another process
// holds the lock for 7 s and for 12 s: the daemon serves the default's game server at once, says every
// few seconds that it waits, copies the default into place (with its own changes) once the lock is free,
// and every later start works. No write ever makes a file that holds less than the default.
class DaemonFirstStartE2E : public DaemonConfStoreE2E, public ::testing::WithParamInterface<int> {};

TEST_P(DaemonFirstStartE2E, UnderAHeldLockServesTheDefaultAndCopiesItLater) {
  const auto hold = std::chrono::seconds(GetParam());
  Server().Config().Set("OrvexServer", "LocalPassword", "");  // a change of the load's own, too
  web_.SetRoute("POST /api/orvex/user/server", orvex::test::ServiceOk({{"ID", "web-1"}}));
  Server().SetConfigAsDefault(true);
  LockHolder holder(TFrennFileLock::LockFileName(Server().ConfigPath()));
  ASSERT_TRUE(holder.Hold());
  const auto held = std::chrono::steady_clock::now();
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(PortListens(Server().Ports().tcp));
  EXPECT_TRUE(Server().WaitForText("waiting for its lock to copy orvexserver_default.conf into place"));
  EXPECT_FALSE(FileExists(Server().ConfigPath()));
  std::this_thread::sleep_until(held + hold);
  EXPECT_FALSE(FileExists(Server().ConfigPath()));
  // Said every few seconds while it waits (a slow start under a sanitizer may need a moment for the second).
  EXPECT_TRUE(Server().WaitForCount("waiting for its lock to copy orvexserver_default.conf", 2, 10000));
  holder.Release();
  ASSERT_TRUE(Server().WaitForText(
      "Written to the configuration file now: the copy of orvexserver_default.conf", 15000));

  // Every section and key of the default, and the password the admin port took.
  const TestIni defaults(TempDir::ReadFile(Server().DefaultConfigPath()));
  const TestIni saved = Saved();
  const std::string password = saved.Get("OrvexServer", "LocalPassword").value_or("");
  EXPECT_EQ(password.size(), 32u);
  TestIni expected = defaults;
  expected.Set("OrvexServer", "LocalPassword", password);
  expected.Set("Server1", "ID", "web-1");
  EXPECT_EQ(saved.Text(), expected.Text());
  AdminConn conn;
  ASSERT_TRUE(conn.Connect(Server().Ports().admin));
  EXPECT_EQ(AdminReplyCode(conn.Ask(Request(262, password, "web-1"))), 276);
  conn.Close();

  // The next start runs on the file it copied.
  ASSERT_TRUE(CleanExit(Server().Stop()));
  std::string error;
  ASSERT_TRUE(Server().StartAgain(&error)) << error;
  EXPECT_TRUE(PortListens(Server().Ports().tcp));
  EXPECT_EQ(Saved().Text(), expected.Text());
}

INSTANTIATE_TEST_SUITE_P(HeldSeconds, DaemonFirstStartE2E, ::testing::Values(7, 12));

// A daemon started on an operator's file in its own form (CRLF line ends, a byte-order mark, a note line, a
// section header with a comment, no final line end) stores what it generates: its local password and the
// registration ID. Every other byte of the file stays, and the server of the commented header runs.
TEST_F(DaemonConfStoreE2E, ADaemonStartedOnAnOperatorsFileStoresWhatItGeneratesInItsForm) {
  web_.SetRoute("POST /api/orvex/user/server", orvex::test::ServiceOk({{"ID", "web-1"}}));
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(CleanExit(Server().Stop()));
  TestIni plain = Saved();
  plain.Set("OrvexServer", "LocalPassword", "");
  plain.Remove("Server1", "ID");
  std::string text = "\xEF\xBB\xBF";
  for (const char ch : plain.Text()) text += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  text.insert(text.find("[Login]\r\n") + 9, "the shop's account, ask Kim\r\n");
  text.replace(text.find("[Server1]"), 9, "[Server1] ; the shop's server");
  while (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
  std::ofstream(Server().ConfigPath(), std::ios::binary | std::ios::trunc) << text;

  std::string error;
  ASSERT_TRUE(Server().StartAgain(&error)) << error;
  ASSERT_TRUE(Server().WaitForText("Registration successful. ID=[web-1]"));
  std::string saved;
  for (int i = 0; i < 100; ++i) {  // the ID is written just after the registration's line
    saved = TempDir::ReadFile(Server().ConfigPath());
    if (saved.find("ID=web-1") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  const TFrennIniFile file(Server().ConfigPath());
  const std::string password = file.ReadString("OrvexServer", "LocalPassword", "");
  EXPECT_EQ(password.size(), 32u);
  EXPECT_EQ(file.ReadString("Server1", "ID", ""), "web-1");
  // The operator's text, with the password's value and the ID's line (in the file's line ends).
  std::string expected = text;
  expected.insert(expected.find("LocalPassword=") + 14, password);
  EXPECT_EQ(saved.substr(0, saved.find("[Server1]")), expected.substr(0, expected.find("[Server1]")));
  std::string rest = saved.substr(saved.find("[Server1]"));
  const size_t id = rest.find("ID=web-1");
  ASSERT_NE(id, std::string::npos);
  rest.erase(id, rest.compare(id, 10, "ID=web-1\r\n") == 0 ? 10 : 8);
  if (rest.size() >= 2 && rest.compare(rest.size() - 2, 2, "\r\n") == 0 &&
      expected.compare(expected.size() - 2, 2, "\r\n") != 0)
    rest.resize(rest.size() - 2);  // the ID went last: the line before it took a line end
  EXPECT_EQ(rest, expected.substr(expected.find("[Server1]")));
  EXPECT_EQ(Server().CountInLog("Not written"), 0u);
  AdminConn conn;
  ASSERT_TRUE(conn.Connect(Server().Ports().admin));
  EXPECT_EQ(AdminReplyCode(conn.Ask(Request(262, password, "web-1"))), 276);
}

// The audio chat key pair is a change of the load like any other. A registration ID that a reload could
// not write (the lock held) is kept; the next reload, which makes the key pair while the lock is free
// again, runs on the kept ID (it registers nothing again) and writes the ID and the key pair together.
// Before, the key pair was written through the load's copy, which dropped the kept ID and registered the
// server a second time.
TEST_F(DaemonConfStoreE2E, AKeyPairIsWrittenWithTheKeptRegistrationIds) {
  web_.SetRoute("POST /api/orvex/user/server", {{"status", 500}, {"body", "down"}});
  Server().Config().Set("AudioChat", "Port", std::to_string(PickFreePort()));
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(Server().WaitForText("Servers loaded: 1"));
  AdminConn conn;
  ASSERT_TRUE(conn.Connect(Server().Ports().admin));

  std::optional<TFrennFileLock> held;
  held.emplace(Server().ConfigPath());
  web_.SetRoute("POST /api/orvex/user/server", orvex::test::ServiceOk({{"ID", "reg-1"}}));
  EXPECT_EQ(AdminReplyCode(conn.Ask(Request(263, "lpw", ""), 30000)), 277);
  ASSERT_TRUE(Server().WaitForText("Registration successful. ID=[reg-1]"));
  EXPECT_TRUE(
      Server().WaitForText("[ERROR] Not written to the configuration file: the registration ID [reg-1]"));
  EXPECT_FALSE(Saved().Get("Server1", "ID").has_value());

  // Still under the lock, the operator turns audio chat on (no key pair yet) and enters new credentials, as
  // the Server Manager does. The next reload's login waits for the web service; the lock is freed then.
  {
    TFrennIniFile f(Server().ConfigPath());
    f.WriteString("AudioChat", "Enabled", "1");
    f.WriteString("Login", "Username", "op");
    f.WriteString("Login", "Password", "op-pw");
    f.WriteString("Login", "AccessToken", "");
    f.UpdateFile();
  }
  const std::string release = Server().Dir() + "/release";
  nlohmann::json login = orvex::test::ServiceOk({{"accessToken", "tok-2"}, {"account", {{"id", 5}}}});
  login["hold_file"] = release;
  web_.SetRoute("PUT /api/session", login);
  std::atomic<int> reloaded{0};
  std::thread reload([&] {
    AdminConn again;
    if (again.Connect(Server().Ports().admin))
      reloaded = AdminReplyCode(again.Ask(Request(263, "lpw", ""), 30000));
  });
  const bool loggingIn = WaitUntil([&] { return SessionWith("username", "op"); }, 10000);
  held.reset();
  std::ofstream(release) << "go";
  reload.join();
  ASSERT_TRUE(loggingIn);
  EXPECT_EQ(reloaded.load(), 277);
  ASSERT_TRUE(Server().WaitForText("Audio chat server is initialized on port:"));
  ASSERT_TRUE(Server().WaitForText("Written to the configuration file now: ", 15000));

  // One registration at the web service, the file holds its ID, the key pair and the new token.
  EXPECT_EQ(Server().CountInLog("Registration successful. ID=["), 1u);
  size_t registered = 0;
  for (const auto& r : web_.Requests())
    if (r.method == "POST" && r.path.rfind("/api/orvex/user/server", 0) == 0) ++registered;
  EXPECT_EQ(registered, 2u);  // the refused one at the start, and reg-1
  const TestIni saved = Saved();
  EXPECT_EQ(saved.Get("Server1", "ID").value_or(""), "reg-1");
  EXPECT_FALSE(saved.Get("AudioChat", "KeyPair").value_or("").empty());
  EXPECT_EQ(saved.Get("Login", "AccessToken").value_or(""), "tok-2");
  EXPECT_EQ(AdminReplyCode(conn.Ask(Request(262, "lpw", "reg-1"))), 276);
}

}  // namespace confstore
}  // namespace orvex::testing
