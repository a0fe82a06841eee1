// The mistakes a load names in the configuration file, read from the file's text alone, and the hints a
// start adds to a bind's failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundation/FrennIniFile.h"
#include "host/confkeycheck.h"
#include "host/startchecks.h"

namespace orvex {
namespace {

std::vector<std::string> MistakesOf(const std::string& text) {
  TFrennIniFile ini{std::string()};
  ini.SetText(text);
  return ConfMistakes(ini);
}

TEST(ConfMistakes, EachMistakeIsNamedOnceAndWhatTheProgramWritesNever) {
  struct TCase {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  const std::string key = "Configuration: key ";
  const std::vector<TCase> cases = {
      // Keys the program writes itself (IDs, the token, the key pair, the Manager's mark), old keys it
      // converts, and names in another letter case are no mistakes.
      {"written and legacy keys",
       "[OrvexServer]\nNumServers=1\nServersChangedSinceLoad=1\nLocalAdminPort=9\nlocalpassword=x\n"
       "[Login]\nAccessToken=t\n[AudioChat]\nKeyPair=k\nNumServers=1\n[ACServer1]\nPort=1\n"
       "[server1]\nID=a\nGamePort=1\nUDPPort=2\nACServer=1\n",
       {}},
      {"misspelt, close enough",
       "[OrvexServer]\nNumServers=1\n[Server1]\nMaxConection=4\n",
       {key + "MaxConection of section [Server1] is not one the program reads: it is ignored (did you mean "
              "MaxConnections?)"}},
      {"a key of another section",
       "[OrvexServer]\nNumServers=1\n[Server1]\nAdminPort=1\nWebServiceURL=x\n",
       {key + "AdminPort of section [Server1] is not one the program reads: it is ignored (a key of section "
              "OrvexServer)",
        key + "WebServiceURL of section [Server1] is not one the program reads: it is ignored (a key of "
              "section OrvexServer)"}},
      {"nothing close",
       "[Login]\nFavouriteColour=blue\n",
       {key + "FavouriteColour of section [Login] is not one the program reads: it is ignored"}},
      {"twice, named once",
       "[Login]\nUsrname=a\nusrname=b\n",
       {key + "Usrname of section [Login] is not one the program reads: it is ignored (did you mean "
              "Username?)"}},
      {"unknown and unnumbered sections",
       "[Logging]\nLevel=1\n[Server]\nName=x\n[Server0]\nName=y\n",
       {"Configuration: section [Logging] is not one the program reads: its keys are ignored",
        "Configuration: section [Server] is not one the program reads: its keys are ignored",
        "Configuration: section [Server0] is not one the program reads: its keys are ignored"}},
      // A parked section is named as such; its keys are not checked until it is loaded.
      {"above NumServers",
       "[OrvexServer]\nNumServers=1\n[Server1]\nName=a\n[Server3]\nNmae=b\n",
       {"Configuration: section [Server3] not loaded: above NumServers=1"}},
      {"no NumServers",
       "[Server1]\nName=a\n",
       {"Configuration: section [Server1] not loaded: above NumServers=0"}},
  };
  for (const TCase& c : cases) EXPECT_EQ(MistakesOf(c.text), c.expected) << c.name;
}

TEST(StartChecks, ABindFailureNamesTheRightItLacksOrTheAddress) {
  EXPECT_NE(BindHint(EACCES, 80, "").find("below 1024 needs root or the capability CAP_NET_BIND_SERVICE"),
            std::string::npos);
  EXPECT_EQ(BindHint(EACCES, 8080, ""), "");  // not for the port's sake
  EXPECT_EQ(BindHint(EADDRNOTAVAIL, 8080, "10.1.2.3"),
            " (LocalAddress 10.1.2.3 of section OrvexServer is not an address of this host)");
  EXPECT_EQ(BindHint(EADDRINUSE, 80, "10.1.2.3"), "");
}

}  // namespace
}  // namespace orvex
