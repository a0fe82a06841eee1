// What an operator running the built orvexserver for real meets: a stop that ends in a bounded time
// while the web service stops answering, a start whose web service cannot be reached, a log that cannot
// be written, mistakes in the configuration file and a configuration folder without a configuration;
// each is named with its reason on standard error and in the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "standin/StandInTest.h"
#include "support/OrvexTest.h"
#include "support/RunProcess.h"
#include "support/TempDir.h"

namespace orvex::testing {
namespace {

using orvex::test::ServiceOk;
using orvex::test::THttpsStandIn;

// The guide's bound on a stop whatever the web service does ("Stopping"). It holds waits for the
// configuration file's lock that this test does not cause, which leaves a loaded CI machine under the
// sanitizers its slack. Without the bound each server waited 60 s in turn.
constexpr int kGuideStopBoundMs = 30000;

class OperatorStartE2E : public OrvexServerTest {
 protected:
  // A game server section beside Server1 on free ports.
  void AddServer(int index, const std::string& id) {
    const ServerPorts p = FreePorts();
    const std::string section = "Server" + std::to_string(index);
    auto& c = Server().Config();
    c.Set(section, "Name", "Server " + std::to_string(index));
    c.Set(section, "RelayType", "ipx");
    c.Set(section, "TCPPort", std::to_string(p.tcp));
    c.Set(section, "RelayPort", std::to_string(p.relay));
    c.Set(section, "MaxConnections", "8");
    if (!id.empty()) c.Set(section, "ID", id);
    c.Set("OrvexServer", "NumServers", std::to_string(index));
  }
};

// Three registered servers online; then the web service stops answering their OFFLINE status updates.
// The stop sends the three side by side under one limit, names each that did not go out, and ends within
// the guide's bound (not three times the request's 60 s).
TEST_F(OperatorStartE2E, AStopEndsWithinTheGuidesBoundWhileTheWebServiceStopsAnswering) {
  THttpsStandIn web;
  ASSERT_TRUE(web.Start());
  web.SetDefault(ServiceOk());
  web.SetRoute("GET /api/session", ServiceOk({{"id", "sess-1"}, {"RemoteAddress", "127.0.0.1"}}));
  web.SetRoute("PUT /api/session", ServiceOk({{"accessToken", "ignored"}, {"account", {{"id", 5}}}}));
  web.SetRoute("/checkForUpdates", {{"status", 200}, {"body_b64", "[Update]\r\nReturnCode=776\r\n"}});
  auto& c = Server().Config();
  c.Set("OrvexServer", "WebServiceURL", web.Url());
  c.Set("OrvexServer", "UpdateHost", web.HostPort());
  c.Set("OrvexServer", "CAFile", web.CaFile());
  c.Set("Login", "AccessToken", "tok-1");
  c.Set("Server1", "ID", "web-1");
  AddServer(2, "web-2");
  AddServer(3, "web-3");
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(Server().WaitForCount("Online status updated.", 3, 20000));
  web.SetRoute("PUT /api/orvex/user/server/setOnlineStatus", {{"stall", true}});

  const auto began = std::chrono::steady_clock::now();
  CheckStop();  // ENTER; a process still running after 30 s is killed and fails the test
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LT(tookMs, kGuideStopBoundMs);
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(Server().CountInLog("Server " + std::to_string(i) +
                                  ": Listener: [ERROR] The web service did not answer within the stop's "
                                  "limit of 5 s: the OFFLINE status did not go out."),
              1u)
        << "server " << i;
  EXPECT_EQ(Server().CountInLog("Updating online status to [OFFLINE]..."), 3u);
}

// Credentials but no token, and the web service on a closed port: the login's failure names the
// transport's reason in the log beside its old line, and the start says on standard error that the
// servers are not listed for players. The exit status stays 0: the game server runs.
TEST_F(OperatorStartE2E, AWebServiceOnAClosedPortIsNamedWithItsReasonAndTheServersAreNotListed) {
  auto& c = Server().Config();
  c.Set("OrvexServer", "WebServiceURL", "https://127.0.0.1:" + std::to_string(PickFreePort()));
  c.Set("Login", "Username", "operator");
  c.Set("Login", "Password", "pw");
  ASSERT_TRUE(StartServer());
  const std::string log = Server().LogText();
  const size_t failed = log.find("[ERROR] Connection failed.  Reason=[");
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_NE(log.compare(failed, 40, "[ERROR] Connection failed.  Reason=[]"), 0) << "an empty reason";
  const std::string err = Server().StderrText();
  EXPECT_NE(err.find("Orvex Server started without all it was configured for:\n"), std::string::npos) << err;
  EXPECT_NE(err.find("the game servers are not listed for players"), std::string::npos) << err;
  EXPECT_NE(err.find("Log: " + Server().LogPath()), std::string::npos) << err;
}

// A log the account cannot write (here a folder where the file should be, which stops root too) is named
// on standard error with its path and why; the servers run all the same.
TEST_F(OperatorStartE2E, ALogThatCannotBeWrittenIsNamedOnStandardError) {
  std::filesystem::create_directory(Server().LogPath());
  ASSERT_TRUE(StartServer());
  const std::string err = Server().StderrText();
  EXPECT_NE(err.find("The log file " + Server().LogPath() + " cannot be written: Is a directory"),
            std::string::npos)
      << err;
}

// Each mistake in the file is named once, in the log and on standard error, and the file stays as written.
TEST_F(OperatorStartE2E, MistakesInTheFileAreNamedOnceAndTheFileIsKept) {
  auto& c = Server().Config();
  c.Set("Server1", "MaxConection", "4");
  c.Set("Server1", "AdminPort", "9661");
  c.Set("OrvexServer", "LogLevell", "2");
  c.Set("Server2", "Name", "Parked");
  c.Set("Server2", "TCPPort", std::to_string(PickFreePort()));
  ASSERT_TRUE(StartServer());
  struct TMistake {
    const char* what;
    std::string line;
  };
  const std::vector<TMistake> mistakes = {
      {"misspelt key",
       "Configuration: key MaxConection of section [Server1] is not one the program reads: it is ignored "
       "(did you mean MaxConnections?)"},
      {"key of another section",
       "Configuration: key AdminPort of section [Server1] is not one the program reads: it is ignored (a key "
       "of section OrvexServer)"},
      {"misspelt key of the main section",
       "Configuration: key LogLevell of section [OrvexServer] is not one the program reads: it is ignored "
       "(did you mean LogLevel?)"},
      {"section above NumServers", "Configuration: section [Server2] not loaded: above NumServers=1"},
  };
  const std::string err = Server().StderrText();
  for (const TMistake& m : mistakes) {
    EXPECT_EQ(Server().CountInLog("WARNING: " + m.line + "."), 1u) << m.what;
    EXPECT_NE(err.find("  " + m.line + ".\n"), std::string::npos) << m.what << "\n" << err;
  }
  // Nothing else of the file is named: the keys the program writes itself included.
  EXPECT_EQ(Server().CountInLog("Configuration: "), mistakes.size());
  CheckStop();
  const std::string after = TempDir::ReadFile(Server().ConfigPath());
  for (const char* kept : {"MaxConection=4", "AdminPort=9661", "LogLevell=2", "[Server2]", "Name=Parked"})
    EXPECT_NE(after.find(kept), std::string::npos) << kept;
}

// -C on a folder without a configuration: the start says that none was found there, not only that the
// file holds no game server (exit status 1, as before).
TEST(OperatorStartNoConfE2E, AConfigurationFolderWithoutAFileIsNamed) {
  TempDir dir;
  const std::string missing = dir.Path() + "/mistyped";
  TChildProcess child;
  TRunOptions options;
  options.unsetEnv = {"CONFIG_PATH", "PIDFILE"};
  ASSERT_TRUE(child.Start({ORVEX_BINARY, "-c", "-C", missing, "-l", dir.Path()}, options));
  const TProcessResult r = child.Wait(60000);
  EXPECT_EQ(r.exitCode, 1) << Describe(r);
  EXPECT_NE(r.err.find("No configuration was found in " + missing + "/"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the built-in defaults hold no game server"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace orvex::testing
