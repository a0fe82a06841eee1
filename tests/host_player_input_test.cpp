// What a player's client sends, read the way the game server reads it: the decrypted credential JSON
// through the JSON tree's conversions, and the welcome text cut so that login reply 200 fits.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "foundation/base64.h"
#include "host/orvexconfig.h"
#include "host/tcpclientthread.h"

namespace orvex {
namespace {

// Credential bodies written by hand as a client could send them.
TEST(PlayerCredentials, MembersAreReadThroughTheTreesConversions) {
  struct Case {
    const char* json;
    const char* user;
    const char* password;
    const char* name;
    std::int32_t userId;
    std::int64_t os;
  };
  const Case cases[] = {
      {R"({"User":"hopper","Password":"secret","Name":"Ann","Country":"DE","UserID":7,"Game":"G","OS":1})",
       "hopper", "secret", "Ann", 7, 1},
      // Numbers where text is expected read as their digits, text holding a number as that number.
      {R"({"User":"hopper","Password":1234,"UserID":"42","OS":"2"})", "hopper", "1234", "", 42, 2},
      {R"({"Password":12.5,"UserID":2.5,"OS":3.5})", "", "12.5", "", 2, 4},
      {R"({"Password":true,"UserID":true,"Name":null})", "", "true", "null", 1, 0},
      // Beyond the integer range: clamped to 64 bits (then the low 32 bits), never undefined.
      {R"({"UserID":1e300,"OS":-1e19})", "", "", "", -1, std::numeric_limits<std::int64_t>::min()},
      {R"({"UserID":"99999999999999999999","OS":"-1"})", "", "", "", 0, -1},
      // One bad byte or an overflowing number does not cost the other members.
      {"{\"User\":\"hopper\",\"Name\":\"A\xFF\",\"OS\":1e999}", "hopper", "", "A\xEF\xBF\xBD", 0,
       std::numeric_limits<std::int64_t>::max()},
      {R"([1,2])", "", "", "", 0, 0},
      {"not json", "", "", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const TPlayerCredentials cred = ParsePlayerCredentials(c.json);
    EXPECT_EQ(cred.user, c.user);
    EXPECT_EQ(cred.password, c.password);
    EXPECT_EQ(cred.name, c.name);
    EXPECT_EQ(cred.userId, c.userId);
    EXPECT_EQ(cred.os, c.os);
  }
}

// Reply 200 = 12 header + 8 fields + Base64 text + NUL + 4 trailer <= 1024, so the Base64 text (with a
// CR LF after every 76 characters) has at most 999 bytes. 729 bytes give 972 characters and 12 line
// breaks (996 bytes); 732 bytes give 976 characters and 12 line breaks (1000 bytes).
TEST(WelcomeMessage, IsCutAtACharacterBoundarySoTheLoginReplyFits) {
  std::string euros;
  for (int i = 0; i < 300; ++i) euros += "\xE2\x82\xAC";  // three bytes each
  bool cut = false;
  std::string fitted = FitWelcomeMessage(euros, cut);
  EXPECT_TRUE(cut);
  EXPECT_EQ(fitted.size(), 729u);
  EXPECT_EQ(Base64Encode(fitted).size(), 996u);

  fitted = FitWelcomeMessage("ab" + euros.substr(3), cut);  // 2 + 299 * 3 bytes
  EXPECT_TRUE(cut);
  EXPECT_EQ(fitted.size(), 728u);  // "ab" and 242 whole characters, never a part of one
  EXPECT_EQ(fitted.substr(fitted.size() - 3), "\xE2\x82\xAC");

  const std::string ascii(300, 'w');
  EXPECT_EQ(FitWelcomeMessage(ascii, cut), ascii);
  EXPECT_FALSE(cut);
  EXPECT_EQ(FitWelcomeMessage(euros.substr(0, 729), cut).size(), 729u);
  EXPECT_FALSE(cut);
}

}  // namespace
}  // namespace orvex
