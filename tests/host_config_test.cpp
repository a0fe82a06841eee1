#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "foundation/FrennIniFile.h"
#include "host/confstore.h"
#include "host/orvexconfig.h"
#include "support/TempDir.h"

namespace orvex {
namespace {

using orvex::testing::TempDir;

// Opens a configuration file holding `text` in a fresh temporary folder.
struct ConfFile {
  TempDir dir;
  std::string path;
  std::unique_ptr<TFrennIniFile> ini;
  explicit ConfFile(const std::string& text) {
    path = dir.WriteFile("orvexserver.conf", text);
    ini = OpenIniFile(path);
  }
  // The file as another process would now read it.
  std::unique_ptr<TFrennIniFile> Reread() const { return OpenIniFile(path); }
  // What a host does with the changes: applies them to its copy and writes them through a store that knows
  // the copy as it was. Answers the write's result.
  TConfWriteResult Change(const std::vector<TConfChange>& changes) {
    TConfStore store(path);
    store.SetKnown(ini->GetText());
    TConfStore::Apply(*ini, changes);
    return store.Write(changes);
  }
  TConfWriteResult Change(const std::optional<TConfChange>& change) {
    return Change(change ? std::vector<TConfChange>{*change} : std::vector<TConfChange>{});
  }
};

TEST(HostConfig, LogLevelDefaultAndClamp) {
  struct Case {
    const char* text;
    int level;
  };
  for (const Case& c : {Case{"", 1}, Case{"LogLevel=", 1}, Case{"LogLevel=0", 0}, Case{"LogLevel=3", 3},
                        Case{"LogLevel=4", 1}, Case{"LogLevel=-1", 1}, Case{"LogLevel=0x2", 2},
                        Case{"LogLevel=debug", 1}, Case{"loglevel = 2", 2}}) {
    ConfFile conf(std::string("[orvexserver]\n") + c.text + "\n");
    EXPECT_EQ(ReadLogLevel(*conf.ini), c.level) << c.text;
  }
}

TEST(HostConfig, PortMigrationAndClamps) {
  struct Case {
    const char* text;
    int pingPort;
    int adminPort;
    const char* fileAfter;  // the OrvexServer keys written back, in file order
  };
  const Case cases[] = {
      // Older files kept the ping port under AdminPort and the admin port under LocalAdminPort.
      {"AdminPort=9000\n", 9000, 9660, "PingPort=9000\nAdminPort=9660\n"},
      {"AdminPort=9666\nLocalAdminPort=9660\n", 9666, 9660, "PingPort=9666\nAdminPort=9660\n"},
      {"AdminPort=9001\nLocalAdminPort=9002\n", 9001, 9002, "PingPort=9001\nAdminPort=9002\n"},
      {"", 9666, 9660, "PingPort=9666\nAdminPort=9660\n"},
      {"PingPort=1000\nAdminPort=2000\n", 1000, 2000, "PingPort=1000\nAdminPort=2000\n"},
      {"PingPort=0\nAdminPort=70000\n", 9666, 9660, "PingPort=0\nAdminPort=70000\n"},
      {"PingPort=-4\nAdminPort=65535\n", 9666, 65535, "PingPort=-4\nAdminPort=65535\n"},
      {"PingPort=\nAdminPort=x\n", 9666, 9660, "PingPort=\nAdminPort=x\n"},
  };
  for (const Case& c : cases) {
    ConfFile conf(std::string("[OrvexServer]\n") + c.text);
    EXPECT_TRUE(conf.Change(PingPortMigration(*conf.ini)).Ok()) << c.text;
    EXPECT_EQ(ReadPingPort(*conf.ini), c.pingPort) << c.text;
    EXPECT_TRUE(conf.Change(AdminPortMigration(*conf.ini)).Ok()) << c.text;
    EXPECT_EQ(ReadAdminPort(*conf.ini), c.adminPort) << c.text;
    EXPECT_EQ(TempDir::ReadFile(conf.path), std::string("[OrvexServer]\n") + c.fileAfter) << c.text;
  }
}

// A port never wraps to another one: a value outside 1..65535 (or not a number) reads as the key's default,
// as a text that is not a number does, and the readers say which key of which section they refused. 0 is
// an unset game-server port (the section is skipped) and is not refused.
TEST(HostConfig, PortValuesOutsideOneTo65535AreRefusedWithTheKeyAndSectionNamed) {
  struct Case {
    const char* section;  // Server1's keys
    int tcpPort;
    int relayPort;
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {"TCPPort=99999\nRelayPort=7000\n",
       0,
       7000,
       {"TCPPort=99999 in section Server1 is not a number from 1 to 65535"}},
      {"TCPPort=6000\nRelayPort=70000\nGamePort=7001\n",
       6000,
       0,
       {"RelayPort=70000 in section Server1 is not a number from 1 to 65535"}},
      {"TCPPort=-1\nRelayPort=0x10000\n",
       0,
       0,
       {"TCPPort=-1 in section Server1 is not a number from 1 to 65535",
        "RelayPort=0x10000 in section Server1 is not a number from 1 to 65535"}},
      {"TCPPort=abc\nRelayPort=65535\n",
       0,
       65535,
       {"TCPPort=abc in section Server1 is not a number from 1 to 65535"}},
      {"TCPPort=0\nRelayPort=0\nGamePort=7002\n", 0, 7002, {}},
      {"TCPPort=1\nRelayPort=\nUDPPort=123456\n",
       1,
       0,
       {"UDPPort=123456 in section Server1 is not a number from 1 to 65535"}},
  };
  for (const Case& c : cases) {
    ConfFile conf(std::string("[Server1]\n") + c.section);
    const TServerConfig cfg = ReadServerSection(*conf.ini, 1);
    EXPECT_EQ(cfg.tcpPort, c.tcpPort) << c.section;
    EXPECT_EQ(cfg.relayPort, c.relayPort) << c.section;
    std::vector<std::string> refused;
    for (const TRefusedValue& r : cfg.refused) refused.push_back(RefusalText(r));
    EXPECT_EQ(refused, c.refused) << c.section;
    EXPECT_EQ(ReadServerSectionForReload(*conf.ini, 1).tcpPort, c.tcpPort) << c.section;
  }
  // The migration leaves a refused relay port and the legacy ones beside it as the operator wrote them.
  ConfFile legacy("[Server1]\nRelayType=ipx\nTCPPort=6000\nRelayPort=70000\nGamePort=7001\n");
  EXPECT_FALSE(ServerSectionMigration(*legacy.ini, 1).has_value());

  ConfFile plain("[OrvexServer]\nPingPort=70000\nAdminPort=0\n[AudioChat]\nPort=99999\nMaxConnections=600\n");
  TRefusals refused;
  EXPECT_EQ(ReadPingPort(*plain.ini, &refused), 9666);
  EXPECT_EQ(ReadAdminPort(*plain.ini, &refused), 9660);
  const TAudioChatSettings audio = ReadAudioChatSettingsAsIs(*plain.ini);
  EXPECT_EQ(audio.port, 9987);
  EXPECT_EQ(audio.maxConnections, 512);
  refused.insert(refused.end(), audio.refused.begin(), audio.refused.end());
  std::vector<std::string> texts;
  for (const TRefusedValue& r : refused) texts.push_back(RefusalText(r));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "PingPort=70000 in section OrvexServer is not a number from 1 to 65535",
                       "AdminPort=0 in section OrvexServer is not a number from 1 to 65535",
                       "Port=99999 in section AudioChat is not a number from 1 to 65535",
                       "MaxConnections=600 in section AudioChat is not a number from 1 to 512"}));
}

TEST(HostConfig, MigratedFileIsPrivate) {
  ConfFile conf("[OrvexServer]\nAdminPort=9000\n");
  ::chmod(conf.path.c_str(), 0644);
  conf.Change(PingPortMigration(*conf.ini));
  struct stat st {};
  ASSERT_EQ(::stat(conf.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HostConfig, AdminPasswords) {
  ConfFile conf("[OrvexServer]\nPassword= secret \nLocalAddress= 10.0.0.1 \n");
  EXPECT_EQ(ReadRemoteAdminPassword(*conf.ini), "secret");
  EXPECT_EQ(ReadLocalAddress(*conf.ini), "10.0.0.1");
  // A stored password is used as it is: no change is made.
  ConfFile stored("[OrvexServer]\nLocalPassword=OPERATOR\n");
  EXPECT_FALSE(LocalPasswordChange(*stored.ini, "GENERATED").has_value());
  EXPECT_EQ(ReadLocalAdminPassword(*stored.ini), "OPERATOR");
  // A password another writer stores between the read and the write wins: the generated one is dropped and
  // the change's result carries the file's password, which the host then uses.
  ConfFile raced("[OrvexServer]\nLocalPassword=\n");
  const std::optional<TConfChange> made = LocalPasswordChange(*raced.ini, "GENERATED");
  ASSERT_TRUE(made.has_value());
  raced.dir.WriteFile("orvexserver.conf", "[OrvexServer]\nLocalPassword=OPERATOR\n");
  const TConfWriteResult written = raced.Change(made);
  ASSERT_EQ(written.changes.size(), 1u);
  EXPECT_EQ(written.changes[0].status, TConfChangeStatus::crConflict);
  ASSERT_EQ(written.changes[0].fileValues.size(), 1u);
  EXPECT_EQ(written.changes[0].fileValues[0].value_or(""), "OPERATOR");
  EXPECT_EQ(raced.Reread()->ReadString("OrvexServer", "LocalPassword", ""), "OPERATOR");
}

TEST(HostConfig, LoginKeysCreatedWhenUsernameAbsentAndTokenStored) {
  ConfFile conf("[Login]\nPassword= pw \nRestrictToIP=1\n");
  EXPECT_TRUE(conf.Change(LoginKeysChange(*conf.ini)).Ok());
  TLoginSettings login = ReadLoginSettings(*conf.ini);
  EXPECT_EQ(login.username, "");
  EXPECT_EQ(login.password, "pw");
  EXPECT_TRUE(login.restrictToIP);
  EXPECT_EQ(TempDir::ReadFile(conf.path), "[Login]\nPassword= pw \nRestrictToIP=1\nUsername=\n");

  ConfFile present("[Login]\nUsername= bob \nPassword=pw\nAccessToken= tok \n");
  EXPECT_FALSE(LoginKeysChange(*present.ini).has_value());
  login = ReadLoginSettings(*present.ini);
  EXPECT_EQ(login.username, "bob");
  EXPECT_EQ(login.accessToken, "tok");
  EXPECT_FALSE(login.restrictToIP);
  EXPECT_EQ(TempDir::ReadFile(present.path), "[Login]\nUsername= bob \nPassword=pw\nAccessToken= tok \n");

  EXPECT_TRUE(present.Change(AccessTokenChange(*present.ini, "T0K3N")).Ok());
  auto after = present.Reread();
  EXPECT_EQ(after->ReadString("Login", "Username", "?"), "");
  EXPECT_EQ(after->ReadString("Login", "Password", "?"), "");
  EXPECT_EQ(after->ReadString("Login", "AccessToken", ""), "T0K3N");

  // Credentials the operator saves after the login (the token emptied so that they are used) are never
  // overwritten by the token of the old ones: the change is dropped whole.
  ConfFile operatorSaves("[Login]\nUsername=op\nPassword=pw\nAccessToken=\n");
  const TConfChange token = AccessTokenChange(*operatorSaves.ini, "OLD");
  operatorSaves.dir.WriteFile("orvexserver.conf", "[Login]\nUsername=op2\nPassword=pw2\nAccessToken=\n");
  const TConfWriteResult written = operatorSaves.Change(token);
  ASSERT_EQ(written.changes.size(), 1u);
  EXPECT_EQ(written.changes[0].status, TConfChangeStatus::crConflict);
  EXPECT_EQ(TempDir::ReadFile(operatorSaves.path), "[Login]\nUsername=op2\nPassword=pw2\nAccessToken=\n");
}

TEST(HostConfig, AudioChatSettingsAndLegacyMigration) {
  struct Case {
    const char* text;
    bool enabled;
    int port;
    const char* keyPair;
  };
  const Case cases[] = {
      {"", true, 9987, ""},
      {"[AudioChat]\nEnabled=0\nPort=70000\n", false, 9987, ""},  // refused: never cut to 16 bits
      {"[AudioChat]\nPort=0\n", true, 9987, ""},
      {"[AudioChat]\nEnabled=true\nPort=-1\n", true, 9987, ""},
      {"[AudioChat]\nNumServers=2\n[ACServer1]\nPort=9990\nKeyPair=KP\n[ACServer2]\nPort=9991\n", true, 9990,
       "KP"},
      {"[AudioChat]\nNumServers=1\n[ACServer1]\nPort=0\n", true, 9987, ""},
      {"[AudioChat]\nNumServers=0\nPort=9995\n[ACServer1]\nPort=9990\n", false, 9995, ""},
      {"[AudioChat]\nNumServers=-2\n", false, 9987, ""},
  };
  for (const Case& c : cases) {
    ConfFile conf(c.text);
    const TConfWriteResult written = conf.Change(AudioChatMigration(*conf.ini));
    // An empty file is never written: the daemon runs on its defaults and says why.
    if (*c.text == '\0')
      EXPECT_NE(written.reason.find("is empty"), std::string::npos) << written.reason;
    else
      EXPECT_TRUE(written.Ok()) << c.text;
    TAudioChatSettings settings = ReadAudioChatSettingsAsIs(*conf.ini);
    EXPECT_EQ(settings.enabled, c.enabled) << c.text;
    EXPECT_EQ(settings.port, c.port) << c.text;
    auto after = conf.Reread();
    EXPECT_EQ(after->ReadString("AudioChat", "KeyPair", ""), c.keyPair) << c.text;
    EXPECT_FALSE(after->ValueExists("AudioChat", "NumServers")) << c.text;
    EXPECT_FALSE(after->SectionExists("ACServer2")) << c.text;
  }
  // With a legacy count of 0 the ACServer sections are not touched.
  ConfFile zero("[AudioChat]\nNumServers=0\n[ACServer1]\nPort=9990\n");
  zero.Change(AudioChatMigration(*zero.ini));
  EXPECT_TRUE(zero.Reread()->SectionExists("ACServer1"));
}

TEST(HostConfig, ServerSectionDefaultsAndRules) {
  ConfFile conf("[Server1]\n");
  TServerConfig s = ReadServerSection(*conf.ini, 1);
  EXPECT_EQ(s.relayType, 1);
  EXPECT_EQ(s.relayTypeKey, "ipx");
  EXPECT_EQ(s.tcpPort, 0);
  EXPECT_EQ(s.relayPort, 0);
  EXPECT_EQ(s.maxConnections, 0);
  EXPECT_TRUE(s.hidePings);
  EXPECT_TRUE(s.audioChat);
  EXPECT_EQ(s.maxCodec, 2);
  EXPECT_EQ(s.maxCodecQuality, 7);
  EXPECT_TRUE(s.noPlayerRooms);
  EXPECT_FALSE(s.friendPrivateAccess);
  EXPECT_FALSE(s.friendRooms);

  struct Case {
    const char* keys;
    std::function<void(const TServerConfig&)> check;
  };
  const Case cases[] = {
      {"RelayType=udp", [](const TServerConfig& c) { EXPECT_EQ(c.relayType, 1); }},
      {"GamePort=10450", [](const TServerConfig& c) { EXPECT_EQ(c.relayPort, 10450); }},
      {"RelayPort=0\nGamePort=0\nUDPPort=10451",
       [](const TServerConfig& c) { EXPECT_EQ(c.relayPort, 10451); }},
      {"RelayPort=10400\nGamePort=10450", [](const TServerConfig& c) { EXPECT_EQ(c.relayPort, 10400); }},
      {"HidePings=true", [](const TServerConfig& c) { EXPECT_TRUE(c.hidePings); }},
      {"HidePings=0", [](const TServerConfig& c) { EXPECT_FALSE(c.hidePings); }},
      {"NoPlayerRooms=\nFriendRooms=5",
       [](const TServerConfig& c) {
         EXPECT_TRUE(c.noPlayerRooms);
         EXPECT_TRUE(c.friendRooms);
       }},
      {"ACServer=0\nAudioChat=1", [](const TServerConfig& c) { EXPECT_FALSE(c.audioChat); }},
      {"ACServer=-3", [](const TServerConfig& c) { EXPECT_FALSE(c.audioChat); }},
      {"ACServer=2\nAudioChat=0", [](const TServerConfig& c) { EXPECT_TRUE(c.audioChat); }},
      {"ACServer=", [](const TServerConfig& c) { EXPECT_TRUE(c.audioChat); }},
      {"Name=  Room  \nHost= h \nPassword= p \nID= 7 ",
       [](const TServerConfig& c) {
         EXPECT_EQ(c.name, "Room");
         EXPECT_EQ(c.host, "h");
         EXPECT_EQ(c.password, "p");
         EXPECT_EQ(c.id, "7");
       }},
      {"WelcomeMessage=  hi  ", [](const TServerConfig& c) { EXPECT_EQ(c.welcomeMessage, "hi"); }},
  };
  for (const Case& c : cases) {
    ConfFile one(std::string("[Server1]\n") + c.keys + "\n");
    SCOPED_TRACE(c.keys);
    c.check(ReadServerSection(*one.ini, 1));
  }
}

TEST(HostConfig, ServerSectionMigrationIsWrittenBack) {
  ConfFile conf("[server1]\nrelaytype=\ngameport=10450\nUDPPort=1\nACServer=0\n");
  EXPECT_EQ(ReadServerSection(*conf.ini, 1).relayPort, 10450);  // lower-case names are found
  // The migration is a change of the section's keys, written where they still hold what was read.
  const std::optional<TConfChange> migration = ServerSectionMigration(*conf.ini, 1);
  ASSERT_TRUE(migration.has_value());
  EXPECT_TRUE(conf.Reread()->ValueExists("Server1", "ACServer"));
  const TConfWriteResult written = conf.Change(migration);
  ASSERT_EQ(written.changes.size(), 1u);
  EXPECT_EQ(written.changes[0].status, TConfChangeStatus::crApplied);
  auto after = conf.Reread();
  EXPECT_FALSE(after->ValueExists("Server1", "ACServer"));
  EXPECT_EQ(after->ReadString("Server1", "AudioChat", ""), "0");
  EXPECT_EQ(after->ReadString("Server1", "RelayType", ""), "ipx");
  EXPECT_EQ(after->ReadString("Server1", "RelayPort", ""), "10450");
  EXPECT_FALSE(after->ValueExists("Server1", "GamePort"));
  EXPECT_FALSE(after->ValueExists("Server1", "UDPPort"));
  // Applied once, it is needed no more.
  EXPECT_FALSE(ServerSectionMigration(*after, 1).has_value());

  // RelayPort is written even when it stays 0.
  ConfFile empty("[Server2]\nTCPPort=5\n");
  empty.Change(ServerSectionMigration(*empty.ini, 2));
  EXPECT_EQ(empty.Reread()->ReadString("Server2", "RelayPort", ""), "0");

  // A section an editor changed since the load read it is not migrated over the editor's values.
  ConfFile edited("[OrvexServer]\nNumServers=1\n[Server1]\nName=A\nTCPPort=5\nGamePort=7\n");
  const std::optional<TConfChange> stale = ServerSectionMigration(*edited.ini, 1);
  edited.dir.WriteFile("orvexserver.conf",
                       "[OrvexServer]\nNumServers=1\n[Server1]\nName=A\nTCPPort=5\nGamePort=9\n");
  const TConfWriteResult refused = edited.Change(stale);
  ASSERT_EQ(refused.changes.size(), 1u);
  EXPECT_EQ(refused.changes[0].status, TConfChangeStatus::crConflict);
  EXPECT_EQ(edited.Reread()->ReadString("Server1", "GamePort", ""), "9");
}

TEST(HostConfig, WelcomeMessageCutToThreeHundredCharacters) {
  const std::string long400(400, 'w');
  ConfFile conf("[Server1]\nWelcomeMessage=" + long400 + "\n");
  EXPECT_EQ(ReadServerSection(*conf.ini, 1).welcomeMessage, std::string(300, 'w'));

  // Characters count as UTF-16 units: "é" is one, a character outside the basic plane two, never split.
  const std::string eAcute = "\xC3\xA9";
  const std::string emoji = "\xF0\x9F\x8E\xAE";
  EXPECT_EQ(CutToChars(std::string(299, 'a') + eAcute + "b", 300), std::string(299, 'a') + eAcute);
  EXPECT_EQ(CutToChars(std::string(299, 'a') + emoji, 300), std::string(299, 'a'));
  EXPECT_EQ(CutToChars(std::string(298, 'a') + emoji + "b", 300), std::string(298, 'a') + emoji);
  EXPECT_EQ(CutToChars("\xFF\xFE"
                       "abc",
                       3),
            "\xFF\xFE"
            "a");
}

TEST(HostConfig, ReloadFormReadsItsOwnDefaults) {
  ConfFile conf("[Server3]\nName=Room\nLocalAddress=10.1.1.1\nRelayType=\n");
  TServerConfig s = ReadServerSectionForReload(*conf.ini, 3);
  EXPECT_EQ(s.name, "Room");
  EXPECT_EQ(s.localAddress, "10.1.1.1");
  EXPECT_FALSE(s.audioChat);
  EXPECT_EQ(s.maxCodec, 0);
  EXPECT_EQ(s.maxCodecQuality, 0);
  EXPECT_EQ(s.relayType, 1);
  EXPECT_TRUE(s.hidePings);
  EXPECT_TRUE(s.noPlayerRooms);
}

TEST(HostConfig, NumServersDefaultsToZero) {
  ConfFile conf("[OrvexServer]\nNumServers=2\n");
  EXPECT_EQ(ReadNumServers(*conf.ini), 2);
  ConfFile none("");
  EXPECT_EQ(ReadNumServers(*none.ini), 0);
}

}  // namespace
}  // namespace orvex
