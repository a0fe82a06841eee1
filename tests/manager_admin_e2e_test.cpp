// The Server Manager's admin client against the real orvexserver on loopback: requests over the admin
// port, the replies' effects on the running host and its configuration file, and the direct writes of
// the file when the host is not running.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/FrennData.h"
#include "manager/adminclient.h"
#include "support/OrvexTest.h"
#include "support/TempDir.h"

namespace orvex::testing {
namespace {

// Each test starts from a host whose configuration holds a local password and gives section
// Server1 the ID "srv-1", so the client's GetServer(1) returns a record with that ID.
class ManagerAdminE2E : public OrvexServerTest {
 protected:
  void SetUp() override {
    OrvexServerTest::SetUp();
    // Set before StartServer, so this is the password the host loads; WrongLocalPasswordIsRefused
    // later changes only the file.
    Server().Config().Set("OrvexServer", "LocalPassword", "LocalSecret42");
    Server().Config().Set("Server1", "ID", "srv-1");
  }
  // The client is built from the configuration path; it takes its port from there, as
  // StatusStopStartAndReload checks against the host's admin port.
  std::unique_ptr<TOrvexAdminClient> Client() {
    auto client = std::make_unique<TOrvexAdminClient>(Server().ConfigPath());
    client->SetReplyTimeouts(20000, 60000);
    return client;
  }
  // The file is read again on each call, so every check sees what the host, or the client's direct
  // write, left there last.
  TestIni SavedConfig() { return TestIni(TempDir::ReadFile(Server().ConfigPath())); }
  // The ID is empty and the ports are the caller's, so a test can pass a port already in use and
  // get a refusal.
  static std::unique_ptr<TFrennData> NewServer(uint16_t tcp, uint16_t relay) {
    auto s = std::make_unique<TFrennData>();
    s->SetStringValue("ID", "");
    s->SetStringValue("Name", "Added");
    s->SetStringValue("Host", "");
    s->SetStringValue("Password", "pw2");
    s->SetIntValue("TCPPort", tcp);
    s->SetIntValue("RelayPort", relay);
    s->SetIntValue("RelayType", 1);
    s->SetIntValue("MaxConnections", 8);
    s->SetBoolValue("HidePings", true);
    s->SetStringValue("WelcomeMessage", "Hello");
    s->SetBoolValue("AudioChat", false);
    return s;
  }
};

TEST_F(ManagerAdminE2E, StatusStopStartAndReload) {
  ASSERT_TRUE(StartServer());
  auto client = Client();
  EXPECT_EQ(client->Port(), Server().Ports().admin);
  auto s = client->GetServer(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetStringValue("ID"), "srv-1");

  // Status fills the given record in place: Online and the connection counts are read back from
  // it.
  EXPECT_TRUE(client->GetServerStatus(*s)) << client->LastError();
  EXPECT_TRUE(s->GetBoolValue("Online"));
  EXPECT_EQ(s->GetIntValue("MaxConnections"), 64);
  EXPECT_EQ(s->GetIntValue("NumConnections"), 0);

  // Stopping also clears Online in the record; a status request afterwards confirms the host
  // agrees.
  EXPECT_TRUE(client->StopServer(*s)) << client->LastError();
  EXPECT_FALSE(s->GetBoolValue("Online"));
  EXPECT_TRUE(Server().WaitForText("LOCAL ADMIN: Server #1 stopped."));
  EXPECT_TRUE(client->GetServerStatus(*s));
  EXPECT_FALSE(s->GetBoolValue("Online"));

  EXPECT_TRUE(client->StartServer(*s)) << client->LastError();
  EXPECT_TRUE(s->GetBoolValue("Online"));
  EXPECT_TRUE(Server().WaitForText("LOCAL ADMIN: Server #1 started."));

  // A reload leaves server 1 running, as the status request after it shows.
  EXPECT_TRUE(client->ReloadServers()) << client->LastError();
  EXPECT_TRUE(Server().WaitForText("Reload complete."));
  EXPECT_TRUE(client->GetServerStatus(*s));
  EXPECT_TRUE(s->GetBoolValue("Online"));

  // A server the host does not know.
  TFrennData unknown;
  unknown.SetStringValue("ID", "nobody");
  // A record whose ID the host does not know gets a false result and this exact text.
  EXPECT_FALSE(client->GetServerStatus(unknown));
  EXPECT_EQ(client->LastError(), "Server not found.");

  // The local password is never written to the host's log.
  EXPECT_EQ(Server().LogText().find("LocalSecret42"), std::string::npos);
}

TEST_F(ManagerAdminE2E, WrongLocalPasswordIsRefused) {
  ASSERT_TRUE(StartServer());
  // The file now holds another password than the one the host loaded.
  Server().Config().Set("OrvexServer", "LocalPassword", "SomethingElse");
  // The whole fixture configuration is rewritten, so only LocalPassword differs from what the
  // running host loaded, and the client built next sends the new one.
  std::ofstream(Server().ConfigPath()) << Server().Config().Text();
  auto client = Client();
  auto s = client->GetServer(1);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(client->StopServer(*s));
  EXPECT_EQ(client->LastError(), "Authentication failed!");
  EXPECT_TRUE(Server().WaitForText("Authentication failed!"));
}

TEST_F(ManagerAdminE2E, AddUpdateAndDeleteThroughTheHost) {
  ASSERT_TRUE(StartServer());
  auto client = Client();

  // Ports of a running server are refused; free ones give a new, running server in section 2.
  auto clash = NewServer(Server().Ports().tcp, PickFreePort());
  EXPECT_FALSE(client->AddServer(*clash));
  EXPECT_EQ(client->LastError(), "TCP Port is in use by another server.");
  auto added = NewServer(PickFreePort(), PickFreePort());
  EXPECT_TRUE(client->AddServer(*added)) << client->LastError();
  EXPECT_TRUE(added->GetBoolValue("Added"));
  // Section 1 already exists, so the added server takes index 2 and NumServers becomes 2.
  EXPECT_EQ(added->GetIntValue("Index"), 2);
  EXPECT_TRUE(Server().WaitForText("Server #2 has been added successfully!"));
  EXPECT_EQ(SavedConfig().Get("OrvexServer", "NumServers"), "2");
  EXPECT_EQ(SavedConfig().Get("Server2", "Name"), "Added");
  EXPECT_TRUE(client->GetServerStatus(*added));  // no ID: the first server without one
  EXPECT_TRUE(added->GetBoolValue("Online"));
  EXPECT_EQ(added->GetIntValue("MaxConnections"), 8);

  // Update of the registered server: refused, then saved by the host.
  auto s = client->GetServer(1);
  ASSERT_NE(s, nullptr);
  s->SetIntValue("MaxConnections", 1);
  // A refused update still marks the record Updated, and LastError carries the host's reason.
  EXPECT_FALSE(client->UpdateServer(*s));
  EXPECT_EQ(client->LastError(), "Max connections must be set to at least 2.");
  EXPECT_TRUE(s->GetBoolValue("Updated"));
  s->SetIntValue("MaxConnections", 32);
  s->SetStringValue("Name", "Renamed");
  EXPECT_TRUE(client->UpdateServer(*s)) << client->LastError();
  // On success LastError is empty.
  EXPECT_EQ(client->LastError(), "");
  EXPECT_TRUE(Server().WaitForText("Server #1 has been updated successfully!"));
  EXPECT_EQ(SavedConfig().Get("Server1", "Name"), "Renamed");
  EXPECT_EQ(SavedConfig().Get("Server1", "MaxConnections"), "32");

  // Delete of the registered server: the host removes it and moves section 2 down.
  EXPECT_TRUE(client->DeleteServer(*s)) << client->LastError();
  EXPECT_TRUE(Server().WaitForText("Server #1 has been deleted successfully!"));
  EXPECT_EQ(SavedConfig().Get("OrvexServer", "NumServers"), "1");
  // Section Server2 has moved down to Server1 and no Server2 section is left.
  EXPECT_EQ(SavedConfig().Get("Server1", "Name"), "Added");
  EXPECT_FALSE(SavedConfig().Get("Server2", "Name").has_value());
}

TEST_F(ManagerAdminE2E, LogSettingsMoveTheHostsLog) {
  ASSERT_TRUE(StartServer());
  // The folder ends in a slash because the log file name is appended to it directly, both here and
  // by the host.
  const std::string folder = Server().Dir() + "/newlog/";
  std::filesystem::create_directories(folder);
  auto client = Client();
  TFrennData settings;
  settings.SetStringValue("LogPath", folder);
  settings.SetIntValue("LogLevel", 3);
  EXPECT_TRUE(client->UpdateLogSettings(settings)) << client->LastError();
  EXPECT_TRUE(Server().WaitForText("New log path: " + folder));
  EXPECT_EQ(SavedConfig().Get("OrvexServer", "LogPath"), folder);
  auto s = client->GetServer(1);
  EXPECT_TRUE(client->GetServerStatus(*s));
  // The status request must land in the new log file, so later host lines go to the new folder.
  EXPECT_TRUE(WaitUntil(
      [&] { return TempDir::ReadFile(folder + "orvexserver.log").find("Requesting status") != std::string::npos; },
      10000));
}

TEST_F(ManagerAdminE2E, HostStoppedRequestsSayItAndEditsGoToTheFile) {
  ASSERT_TRUE(StartServer());
  // From here on nothing listens on the admin port.
  CheckStop();  // the host has ended
  auto client = Client();
  auto s = client->GetServer(1);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(client->StartServer(*s));
  // With the host down, the text names the admin address and the socket error.
  EXPECT_EQ(client->LastError(),
            "Could not connect to the server at [127.0.0.1:" + std::to_string(Server().Ports().admin) +
                "].  Make sure it is running.  Reason=[Connection refused]");
  s->SetStringValue("Name", "Edited offline");
  // The update still returns true; LastError then holds a notice, not an error, saying the edit
  // went to the file.
  EXPECT_TRUE(client->UpdateServer(*s));
  EXPECT_EQ(client->LastError(),
            "Server configuration has been saved directly to the configuration file and will take effect once "
            "the server has been started.");
  EXPECT_EQ(SavedConfig().Get("Server1", "Name"), "Edited offline");
  // The direct write keeps fields the edit did not touch, such as the ID.
  EXPECT_EQ(SavedConfig().Get("Server1", "ID"), "srv-1");
  auto added = NewServer(PickFreePort(), PickFreePort());
  EXPECT_TRUE(client->AddServer(*added));
  EXPECT_EQ(added->GetIntValue("Index"), 2);
  // Added offline, the server gets index 2, but its empty ID is not written as a key.
  EXPECT_FALSE(SavedConfig().Get("Server2", "ID").has_value());
}

}  // namespace
}  // namespace orvex::testing
