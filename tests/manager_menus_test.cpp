// The Server Manager's menus driven through the console streams, in this process, with the daemon not
// running: every change goes straight to the configuration file (the admin client's fall-back), and the
// reports go to the HTTPS stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/FrennIniFile.h"
#include "host/orvexservers.h"
#include "manager/FrennConsoleMenu.h"
#include "manager/consoleclient.h"
#include "standin/StandInTest.h"
#include "support/OrvexProcess.h"
#include "support/TempDir.h"

namespace orvex {
namespace {

using orvex::testing::PickFreePort;
using orvex::testing::TempDir;
using test::ServiceOk;

// The lines of a section of the configuration file, in file order, "key=value" each.
std::vector<std::string> SectionLines(const std::string& text, const std::string& section) {
  // One pass builds the result: a line starting with '[' turns inside on only when it is exactly
  // "[section]", and any other header turns it off. Empty lines and lines before the first header
  // are never kept. For "[A]\nx=1\n\n[B]\ny=2\n" and section "A" the result is {"x=1"}. A section
  // the file lacks gives an empty vector, which tests use to show that a section is gone.
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      inside = line == "[" + section + "]";
      continue;
    }
    if (inside && !line.empty()) lines.push_back(line);
  }
  return lines;
}

// Each test writes the configuration with WriteConf and runs the Server Manager in this process
// with Run. It then checks the output with Has and the file with Conf and SectionLines. server_
// comes from the base class and answers the web service requests.
class ManagerMenusTest : public test::StandInTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, so server_ exists before any test writes its URL into the file.
    // A fatal failure there ends SetUp at once.
    ASSERT_NO_FATAL_FAILURE(StandInTest::SetUp());
    // Run points the configuration and log paths into these folders, so they must exist before the
    // first run.
    std::filesystem::create_directories(dir_ / "conf");
    std::filesystem::create_directories(dir_ / "log");
    // Nobody listens on the admin port: the daemon is down.
    adminPort_ = PickFreePort();
  }
  // Run resets the streams itself only when client.Start() returns. This also resets them when it
  // does not, so nothing stays pointed at Run's destroyed local streams.
  void TearDown() override { SetConsoleStreams(nullptr, nullptr); }

  void WriteConf(const std::string& extra) {
    // The admin port is the free one from SetUp, so the client finds no daemon and writes to the
    // file instead. extra follows the [OrvexServer] keys with no header of its own. Text such as
    // "NumServers=1\n" or "LogLevel=1\n" adds keys to that section, and anything after a header of
    // its own starts new sections.
    dir_.WriteFile("conf/orvexserver.conf", "[OrvexServer]\nAdminPort=" + std::to_string(adminPort_) +
                                                "\nLocalPassword=Local123\nWebServiceURL=" + server_->Url() +
                                                "\nCAFile=" + server_->CaFile() + "\n" + extra);
  }
  std::string Conf() const { return TempDir::ReadFile(dir_ / "conf/orvexserver.conf"); }

  // Runs the Server Manager on the given input (lines joined by line ends) and returns its output.
  std::string Run(const std::vector<std::string>& lines) {
    std::string input;
    // Every line ends with a line end, the last one too: {"4", "0"} becomes "4\n0\n".
    for (const std::string& l : lines) input += l + "\n";
    std::istringstream in(input);
    std::ostringstream out;
    TOrvexServersOptions options;
    // All paths point into the test folder, so the host reads and writes nothing outside it.
    options.confPath = dir_ / "conf";
    options.logPath = dir_ / "log";
    options.appPath = dir_.Path();
    options.pidFilename = dir_ / "orvexserver.pid";
    // The host object moves the working folder to the application folder; later tests in this process
    // must not find themselves in a removed folder.
    const std::filesystem::path startFolder = std::filesystem::current_path();
    {
      // client is declared after servers, so it is destroyed first, while the servers object it
      // was built from still exists. The block ends both before the working folder is restored.
      TOrvexServers servers(options);
      TOrvexConsoleClient client(servers);
      // The console streams are redirected only for the run and reset right after it, before out
      // is read.
      SetConsoleStreams(&in, &out);
      client.Start();
      SetConsoleStreams(nullptr, nullptr);
    }
    std::filesystem::current_path(startFolder);
    return out.str();
  }

  static bool Has(const std::string& out, const std::string& text) {
    return out.find(text) != std::string::npos;
  }

  TempDir dir_;
  // Zero until SetUp picks the port.
  uint16_t adminPort_ = 0;
};

TEST_F(ManagerMenusTest, WizardDefaultsAreSavedToTheFileWhenTheDaemonIsDown) {
  WriteConf("");
  // "4" opens the game servers list and "0" the wizard. After Save Changes ("g") and its "Y", the
  // last two empty lines leave the list and then the main menu.
  const std::string out = Run({"4", "0", "",  "",  // name, host
                               "",  "1",           // the relay type must be chosen
                               "",  "",  "",       // ports and connections: defaults
                               "",                 // password
                               "",  "",  "",  "",  // room options, welcome message
                               "",                 // audio chat: yes
                               "",  "2", "7",      // codec (must be chosen), quality
                               "",                 // hide pings: yes
                               "g", "Y", "",  ""});
  EXPECT_TRUE(Has(out, "\nAdd New Server\n"));
  EXPECT_TRUE(Has(out, " TCP Port (1..65535) [6000]: "));
  EXPECT_TRUE(Has(out, " Relay Port (1..65535) [10450]: "));
  EXPECT_TRUE(Has(out, " Max Connections (2..512) [16]: "));
  EXPECT_TRUE(Has(out, " Enable Audio Chat (y/n) [y]: "));
  EXPECT_TRUE(Has(out, " Enable Friend Rooms (y/n) [n]: "));
  // The ID line is empty because a server added here has no ID.
  EXPECT_TRUE(Has(out, " [Verify New Server Configuration]\n\n ID                             : \n"));
  EXPECT_TRUE(Has(out,
                  " Audio Chat Codec Quality (Max) : 7=[25.6 kbps]\n Hide Pings                     : On\n\n"
                  " [1] Name\n"));
  EXPECT_TRUE(Has(out, " [f] Hide Pings\n ------------------\n [g] Save Changes\n"));
  EXPECT_TRUE(Has(out,
                  "Adding server...\nServer configuration has been updated.\nServer configuration has been "
                  "saved directly to the configuration file and will take effect once the server has been "
                  "started.\n"));
  // With the daemon down and an empty name, the list line shows [no name] and Offline.
  EXPECT_TRUE(Has(out, " [1] [no name] :: [Not Registered, Offline]\n"));
  // The comparison follows file order, so a change in the order of the written keys fails it.
  // 6000, 10450 and 16 are the defaults the prompts showed in brackets.
  EXPECT_EQ(SectionLines(Conf(), "Server1"),
            (std::vector<std::string>{"Name=", "Host=", "TCPPort=6000", "RelayPort=10450", "RelayType=ipx",
                                      "MaxConnections=16", "Password=", "HidePings=1", "NoPlayerRooms=0",
                                      "FriendPrivateAccess=0", "FriendRooms=0",
                                      "WelcomeMessage=", "AudioChat=1", "MaxCodec=2", "MaxCodecQuality=7"}));
}

TEST_F(ManagerMenusTest, LeavingTheVerifyMenuAddsNothing) {
  WriteConf("");
  // This is the same wizard with the name Dm, and audio chat and hide pings both answered n, so no
  // codec prompts come. The first of the three final empty lines leaves the verify menu without
  // "g"; the others leave the list and the main menu.
  const std::string out =
      Run({"4", "0", "Dm", "", "1", "", "", "", "", "", "", "", "", "n", "n", "", "", ""});
  EXPECT_TRUE(Has(out, " [Verify New Server Configuration]\n"));
  EXPECT_FALSE(Has(out, "Adding server..."));
  // SectionLines gives an empty vector for a section the file does not have.
  EXPECT_TRUE(SectionLines(Conf(), "Server1").empty());
}

TEST_F(ManagerMenusTest, EditorsCaptionTheWorkingCopyAndSaveOnlyOnY) {
  WriteConf(
      "NumServers=1\n[Server1]\nName=Deathmatch\nHost=\nTCPPort=6000\nRelayPort=10450\nRelayType=ipx\n"
      "MaxConnections=16\nPassword=\nHidePings=1\nNoPlayerRooms=0\nFriendPrivateAccess=0\nFriendRooms=0\n"
      "WelcomeMessage=\nAudioChat=1\nMaxCodec=0\nMaxCodecQuality=3\n");
  // For the TCP port, "abc" gives "Invalid entry!" and 70000 gives the range message against
  // 1..65535. For max connections, 1 and 513 fall outside 2..512 before 20 is taken.
  const std::string out = Run({"4", "1",   "4",       "7000",  // TCP port 7000
                               "4", "abc", "70000",   "",      // refused twice, then nothing changes
                               "6", "1",   "513",     "20",    // max connections
                               "6", "16",                      // and back
                               "7", "1",   "hunter2",          // password
                               "d", "2",   "",  // codec 2 opens the quality choice; keep quality
                               "k", "y",        // a lower-case y declines
                               "k", " Y ",      // blanks around Y accept
                               "",  ""});
  // The caption is the loaded name, and the header lists the loaded values, starting with the
  // empty ID.
  EXPECT_TRUE(Has(out, " [Deathmatch / Edit]\n\n ID                             : \n"));
  EXPECT_TRUE(Has(out, " [4] TCP Port (7000)\n"));
  EXPECT_TRUE(Has(out, "\nInvalid entry!\n"));
  EXPECT_TRUE(Has(out, "\nValue outside of specified range!\n"));
  EXPECT_TRUE(Has(out, " [6] Max Connections (20)\n"));
  // The header keeps the values as loaded while the items show the edits.
  EXPECT_TRUE(Has(out, " TCP Port                       : 6000\n"));
  EXPECT_TRUE(Has(out, " [Deathmatch / Edit Password]\n\n Setting a password makes the server private.\n"));
  EXPECT_TRUE(Has(out, " [7] Password (********)\n"));
  EXPECT_FALSE(Has(out, "hunter2"));  // typed into a stream: no echo to look at, and never shown
  EXPECT_TRUE(Has(out, " [Deathmatch / Edit Audio Chat Codec Quality]\n\n [0] 5.8 kbps\n"));
  // The quality choice lists its values from [0] to [10].
  EXPECT_TRUE(Has(out, " [10] 44.2 kbps\n"));
  // The quality kept its number, so its item keeps the plain label.
  EXPECT_TRUE(
      Has(out, " [d] Audio Chat Codec (Speex Ultra-Wideband (32kHz))\n [e] Audio Chat Codec Quality\n"));
  // Set back to 16: the plain label again.
  const size_t last = out.rfind(" [6] Max Connections");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(out.substr(last, 22), " [6] Max Connections\n ");
  EXPECT_TRUE(Has(out, "Updating server...\nServer configuration has been saved directly"));
  // Only the changed keys differ from the loaded section: TCPPort 7000, the password, and MaxCodec
  // 2 with quality 3 kept. MaxConnections is 16 again.
  EXPECT_EQ(SectionLines(Conf(), "Server1"),
            (std::vector<std::string>{"Name=Deathmatch", "Host=", "TCPPort=7000", "RelayPort=10450",
                                      "RelayType=ipx", "MaxConnections=16", "Password=hunter2", "HidePings=1",
                                      "NoPlayerRooms=0", "FriendPrivateAccess=0", "FriendRooms=0",
                                      "WelcomeMessage=", "AudioChat=1", "MaxCodec=2", "MaxCodecQuality=3"}));
}

TEST_F(ManagerMenusTest, DeleteClosesTheEditMenuAndTheListIsRebuilt) {
  // Both sections hold only Name and TCPPort; every other key is absent.
  WriteConf("NumServers=2\n[Server1]\nName=One\nTCPPort=6000\n[Server2]\nName=Two\nTCPPort=6001\n");
  // "j" then "n" declines the first delete, and "j" then "Y" deletes. The delete returns to the
  // list, so two empty lines leave the list and the main menu.
  const std::string out = Run({"4", "1", "j", "n", "j", "Y", "", ""});
  EXPECT_TRUE(Has(out, " [One / Edit]"));
  EXPECT_TRUE(Has(out, "\nDeleting server...\nServer deleted.\n"));
  // After the delete the list holds only the server that moved down to section 1.
  const size_t after = out.find("Server deleted.");
  EXPECT_TRUE(
      Has(out.substr(after), " [1] Two :: [Not Registered, Offline]\n ------------------\n [`] Refresh\n"));
  EXPECT_EQ(out.find("Deleting server...", 0), out.rfind("Deleting server..."));  // "n" declined the first
  // Server2's keys now sit under [Server1], so its first line is Two's name.
  EXPECT_EQ(SectionLines(Conf(), "Server1")[0], "Name=Two");
  EXPECT_TRUE(SectionLines(Conf(), "Server2").empty());
}

TEST_F(ManagerMenusTest, ReloadWithTheDaemonDownSaysItCouldNotBeReached) {
  WriteConf("");
  // "!" asks to reload all servers and "Y" confirms. With nothing on the admin port, the reload
  // reports an error.
  const std::string out = Run({"4", "!", "Y", "", ""});
  EXPECT_TRUE(Has(out, "\n Reloadiong all servers includes:\n   - Audio chat server\n   - Game servers\n"));
  const size_t at = out.find("\nReloading servers...\n  ERROR: ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string rest = out.substr(at + 33);
  // The text after "ERROR: " is not fixed here; it only has to be non-empty.
  EXPECT_NE(rest.substr(0, rest.find('\n')), "");
  EXPECT_FALSE(Has(out, "Reload complete."));  // a failed reload never says it is complete
  // An empty configuration: only the fixed items.
  EXPECT_TRUE(Has(out,
                  " [Game Servers]\n\n [0] Add Server\n ------------------\n ------------------\n"
                  " [`] Refresh\n [!] Reload Servers\n\n Press ENTER to exit menu.\n"));
}

TEST_F(ManagerMenusTest, SettingsMenusWriteTheirKeys) {
  // LogLevel=1 continues [OrvexServer]. The [Login] and [AudioChat] sections exist before the
  // menus write to them.
  WriteConf("LogLevel=1\n[Login]\nUsername=\nPassword=\n[AudioChat]\nEnabled=1\nPort=9987\n");
  // The answers visit the menus in order. First the credentials (username op, password webpw,
  // restrict to IP y, save with Y, reload declined), then audio chat (enabled off then on, port
  // 9990). Then the admin server (admin port 9700, remote password remote1), and last the log
  // settings (level 3, the log folder as path).
  const std::string out =
      Run({"1", "1",       "1", "op", "2", "1",    "webpw", "3", "y", "4",          "Y", "n",    "2",
           "1", "n",       "1", "y",  "2", "9990", "3",     "Y", "",  "3",          "1", "9700", "2",
           "1", "remote1", "3", "Y",  "5", "2",    "3",     "1", "1", dir_ / "log", "3", "Y",    ""});
  EXPECT_TRUE(
      Has(out, " [Orvex Credentials]\n\n Username       : \n Password       : \n Restrict to IP : Off\n"));
  // The items show the working values: the username as typed, the password masked, and restrict to
  // IP On from the lower-case "y".
  EXPECT_TRUE(Has(out, " [1] Username (op)\n [2] Password (********)\n [3] Restrict to IP (On)\n"));
  EXPECT_TRUE(Has(out,
                  "Updating Orvex credentials...\nOrvex credentials have been updated.\n"
                  "WARNING - These changes won't take effect until the servers are reloaded.\n\n"
                  " Reload now? (Y/n) [n]: "));
  EXPECT_TRUE(Has(out, " [1] Enabled (Off)\n"));
  EXPECT_TRUE(Has(out, " [1] Enabled\n [2] Port\n"));  // set back
  EXPECT_TRUE(Has(out, "Audio chat settings have been updated.\n"));
  EXPECT_TRUE(Has(out,
                  " [Edit Remote Password]\n\n You must set a password in order to remote administer the "
                  "server.\n\n [1] Change Remote Password\n [2] Clear Remote Password\n"));
  EXPECT_TRUE(Has(out,
                  "Admin server settings have been updated.\nWARNING - These changes won't take effect until "
                  "the server is restarted.\n"));
  // Log level 3 is captioned Debug, which matches LogLevel=3 below.
  EXPECT_TRUE(Has(out, " [2] Log Level (Debug)\n"));
  EXPECT_TRUE(Has(out, "Updating log settings...\nLog settings have been updated.\n"));
  EXPECT_FALSE(Has(out, "webpw"));
  EXPECT_FALSE(Has(out, "remote1"));
  const std::string conf = Conf();
  // [Login] keeps its key order and gains RestrictToIP after the existing keys.
  EXPECT_EQ(SectionLines(conf, "Login"),
            (std::vector<std::string>{"Username=op", "Password=webpw", "RestrictToIP=1"}));
  EXPECT_EQ(SectionLines(conf, "AudioChat"), (std::vector<std::string>{"Enabled=1", "Port=9990"}));
  // [OrvexServer] also holds the keys WriteConf wrote, so these checks look for each key=value
  // anywhere in it instead of comparing the whole list.
  const std::vector<std::string> orvex = SectionLines(conf, "OrvexServer");
  auto has = [&](const std::string& kv) { return std::find(orvex.begin(), orvex.end(), kv) != orvex.end(); };
  EXPECT_TRUE(has("AdminPort=9700"));
  EXPECT_TRUE(has("Password=remote1"));
  EXPECT_TRUE(has("LogLevel=3"));
  EXPECT_TRUE(has("LogPath=" + std::string(dir_ / "log")));
}

TEST_F(ManagerMenusTest, BugReportDialogueAndItsRequest) {
  WriteConf("[Login]\nUsername=\nPassword=\nRestrictToIP=0\n");
  // The session route gives the id the client gets on connecting.
  server_->SetRoute("GET /api/session", ServiceOk({{"id", "sess-1"}}));
  // The first login gets the refusal with code 7 and its description, and the second gets the
  // token. The requests checked below show "bad" then "good".
  server_->SetRoute(
      "PUT /api/session",
      nlohmann::json::array(
          {{{"status", 200}, {"json", {{"status", {{"code", 7}, {"description", "Wrong password."}}}}}},
           ServiceOk({{"token", "tok"}})}));
  // Every other request, the report and the logout, gets a plain success.
  server_->SetDefault(ServiceOk());
  // In the second report, severity 5 is Crash and reproducibility 1 is Always. The two empty
  // answers after "bad" accept the retry and keep the username op offered in brackets.
  const std::string out = Run(
      {"8", "Crash on join", "Join a room", "", "4", "4", "",  // no steps: nothing sent
       "8", "Crash on join", "Join a room", "5", "1", "Join, Then Quit", "op", "bad", "", "", "good", ""});
  EXPECT_TRUE(
      Has(out, " [Severity]\n\n [1] Trivial\n [2] Text\n [3] Minor\n [4] Major\n [5] Crash\n\n Selection: "));
  EXPECT_TRUE(Has(out,
                  " [Reproducibility]\n\n [1] Always\n [2] Sometimes\n [3] Random\n [4] Have not tried\n"
                  " [5] Unable to reproduce\n\n Selection: "));
  EXPECT_TRUE(Has(out, " Connecting to Orvex...\n Connected!\n Logging in...\n\n Username: \n Password: "));
  EXPECT_TRUE(Has(out, " Wrong password.\n\n\n Try again? (y/n) [y]:  Logging in...\n\n Username [op]: "));
  EXPECT_TRUE(Has(out,
                  " Login successful!\n Thank you!  Your bug report has been submitted.\n Logging out...\n"
                  " Logged out.\n"));
  EXPECT_FALSE(Has(out, "good"));
  auto r = server_->Requests();
  // All five requests come from the second report: the session, two logins, the report and the
  // logout. The first report sent none.
  ASSERT_EQ(r.size(), 5u);
  // restrictToIP is false because the file holds RestrictToIP=0.
  EXPECT_EQ(r[1].Json(), (nlohmann::json{{"username", "op"}, {"password", "bad"}, {"restrictToIP", false}}));
  EXPECT_EQ(r[2].Json(), (nlohmann::json{{"username", "op"}, {"password", "good"}, {"restrictToIP", false}}));
  EXPECT_EQ(r[3].path, "/api/orvex/report/bug");
  // The chosen menu labels go out in lower case.
  EXPECT_EQ(r[3].Json()["severity"], "crash");
  EXPECT_EQ(r[3].Json()["reproducibility"], "always");
  EXPECT_EQ(r[3].Json()["steps_to_reproduce"], "Join, Then Quit");
  EXPECT_EQ(r[4].method, "DELETE");
  // The answers are not written back, and nothing of the report reaches the log.
  EXPECT_TRUE(Has(Conf(), "Username=\n"));
  EXPECT_FALSE(Has(TempDir::ReadFile(dir_ / "log/orvexserver.log"), "Crash on join"));
}

TEST_F(ManagerMenusTest, NoSessionCancelsTheFeatureRequest) {
  WriteConf("[Login]\nUsername=op\nPassword=pw\n");
  // A 200 reply whose body is HTML gives no session, so the report stops at connecting.
  server_->SetRoute("GET /api/session", {{"status", 200}, {"body", "<html>maintenance</html>"}});
  const std::string out = Run({"9", "More rooms", "Please", ""});
  EXPECT_TRUE(Has(out, " Connecting to Orvex...\n Unable to connect to Orvex\n Report cancelled.\n"));
  // Only the session request went out: no login was tried, although [Login] holds credentials.
  EXPECT_EQ(server_->Requests().size(), 1u);
}

}  // namespace
}  // namespace orvex
