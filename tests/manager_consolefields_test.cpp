/*
 * Tests the Server Manager console's field tables and text formatting as plain functions, with no
 * console involved. The server, audio, log and admin field lists are checked for order, ranges,
 * secret flags and chained fields. FieldCaption compares a working copy with a reference record
 * and shows the new value in parentheses only while they differ, masking secrets. The choice
 * lists, the detail and header lines, the status captions and ScreenText are each checked against
 * fixed expected text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/FrennData.h"
#include "manager/consoleactions.h"
#include "manager/consolefields.h"

namespace orvex {
namespace {

// Finds a server field by its label; a missing label fails the test with the label in the message.
const TConsoleField& Server(const std::string& label) {
  const TConsoleField* f = FindField(ServerFields(), label);
  EXPECT_NE(f, nullptr) << label;
  return *f;
}

TEST(ConsoleFieldsTest, ServerFieldsAreTheFifteenOfTheEditMenuInOrder) {
  std::vector<std::string> labels;
  for (const TConsoleField& f : ServerFields()) labels.push_back(f.label);
  // The order here is the order the edit menu lists them in, so adding or moving a field changes
  // this list.
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "Name", "Host", "Relay Type", "TCP Port", "Relay Port", "Max Connections", "Password",
                        "No Player Rooms", "Friend Private Access", "Friend Rooms", "Welcome Message",
                        "Audio Chat", "Audio Chat Codec", "Audio Chat Codec Quality", "Hide Pings"}));
  // Max Connections accepts 2 to 512, the codec field leads on to its quality field, and the
  // password field is marked secret, which drives the masking seen below.
  EXPECT_EQ(Server("Max Connections").rangeStart, 2);
  EXPECT_EQ(Server("Max Connections").rangeEnd, 512);
  EXPECT_EQ(Server("Audio Chat Codec").chainTo, "Audio Chat Codec Quality");
  EXPECT_TRUE(Server("Password").secret);
}

// The caption follows the working copy and returns to the label when the value is set back.
TEST(ConsoleFieldsTest, CaptionFollowsTheWorkingCopyAndReturnsWhenSetBack) {
  TFrennData reference(R"({"Name":"Deathmatch","TCPPort":6000,"Password":"","HidePings":true,)"
                       R"("MaxCodec":0,"MaxCodecQuality":3,"RelayType":1})");
  // The working copy starts equal to the reference, so every field's caption begins as its bare
  // label.
  auto working = reference.Clone();
  struct Case {
    const char* label;
    std::function<void(TFrennData&)> edit;
    std::string caption;
  } cases[] = {
      {"TCP Port", [](TFrennData& w) { w.SetIntValue("TCPPort", 7000); }, "TCP Port (7000)"},
      {"TCP Port", [](TFrennData& w) { w.SetIntValue("TCPPort", 6000); }, "TCP Port"},
      {"Name", [](TFrennData& w) { w.SetStringValue("Name", "deathmatch"); },
       "Name (deathmatch)"},  // case counts
      {"Name", [](TFrennData& w) { w.SetStringValue("Name", "Deathmatch"); }, "Name"},
      {"Hide Pings", [](TFrennData& w) { w.SetBoolValue("HidePings", false); }, "Hide Pings (Off)"},
      {"Hide Pings", [](TFrennData& w) { w.SetBoolValue("HidePings", true); }, "Hide Pings"},
      // Clearing a password that was empty changes nothing.
      {"Password", [](TFrennData& w) { w.SetStringValue("Password", ""); }, "Password"},
      {"Password", [](TFrennData& w) { w.SetStringValue("Password", "s3cret"); }, "Password (********)"},
      {"Relay Type", [](TFrennData& w) { w.SetIntValue("RelayType", 1); }, "Relay Type"},
      {"Audio Chat Codec", [](TFrennData& w) { w.SetIntValue("MaxCodec", 2); },
       "Audio Chat Codec (Speex Ultra-Wideband (32kHz))"},
      // The quality caption shows the bit rate of the working codec and quality.
      {"Audio Chat Codec Quality", [](TFrennData& w) { w.SetIntValue("MaxCodecQuality", 10); },
       "Audio Chat Codec Quality (44.2 kbps)"},
  };
  // The edits pile up on one working copy, so each case sees every earlier one: the quality case
  // runs after MaxCodec was set to 2, and quality 10 of codec 2 is 44.2 kbps, as in ChoiceLists.
  for (const Case& c : cases) {
    c.edit(*working);
    EXPECT_EQ(FieldCaption(Server(c.label), *working, reference), c.caption) << c.label;
  }
}

TEST(ConsoleFieldsTest, ClearingAPasswordThatWasSetShowsEmptyParentheses) {
  TFrennData reference(R"({"Password":"abc"})");
  auto working = reference.Clone();
  working->SetStringValue("Password", "");
  // A secret that was set and is now cleared shows empty parentheses, not the mask, so the
  // operator can tell a cleared password from a changed one.
  EXPECT_EQ(FieldCaption(Server("Password"), *working, reference), "Password ()");
}

TEST(ConsoleFieldsTest, SettingsCaptions) {
  TFrennData audio(R"({"Enabled":true,"Port":9987})");
  auto w = audio.Clone();
  const TConsoleField& enabled = *FindField(AudioChatFields(), "Enabled");
  w->SetBoolValue("Enabled", false);
  EXPECT_EQ(FieldCaption(enabled, *w, audio), "Enabled (Off)");
  w->SetBoolValue("Enabled", true);
  EXPECT_EQ(FieldCaption(enabled, *w, audio), "Enabled");

  TFrennData log(R"({"LogPath":"","LogLevel":1})");
  auto wl = log.Clone();
  wl->SetIntValue("LogLevel", 3);
  // Log level 3 is captioned Debug, the last of the four log level choices.
  EXPECT_EQ(FieldCaption(*FindField(LogSettingsFields(), "Log Level"), *wl, log), "Log Level (Debug)");

  TFrennData admin(R"({"Port":9660,"Password":""})");
  auto wa = admin.Clone();
  const TConsoleField& remote = *FindField(AdminServerFields(), "Remote Password");
  EXPECT_EQ(FieldCaption(remote, *wa, admin), "Remote Password");
  wa->SetStringValue("Password", "x");
  EXPECT_EQ(FieldCaption(remote, *wa, admin), "Remote Password (********)");
  // The secret admin field carries its own captions for its submenu and for the change and clear
  // items, and its change prompt, instead of ones derived from the label.
  EXPECT_EQ(remote.subMenuCaption(*wa), "Edit Remote Password");
  EXPECT_EQ(remote.changeCaption, "Change Remote Password");
  EXPECT_EQ(remote.changePrompt, "New Remote Password");
  EXPECT_EQ(remote.clearCaption, "Clear Remote Password");
}

TEST(ConsoleFieldsTest, ChoiceLists) {
  // CodecQualityChoices takes the codec number; each codec has eleven qualities, keyed "0" to
  // "10", and the caption is that quality's bit rate.
  EXPECT_EQ(CodecQualityChoices(0)[3].caption, "8.0 kbps");
  EXPECT_EQ(CodecQualityChoices(2)[10].caption, "44.2 kbps");
  ASSERT_EQ(CodecQualityChoices(1).size(), 11u);
  EXPECT_EQ(CodecQualityChoices(1)[10].key, "10");
  ASSERT_EQ(CodecChoices().size(), 3u);
  EXPECT_EQ(CodecChoices()[1].caption, "Speex Wideband (16kHz)");
  // Only one relay type exists, IPXNet with key 1, which is why the RelayType of 1 in the captions
  // test counts as unchanged.
  ASSERT_EQ(RelayTypeChoices().size(), 1u);
  EXPECT_EQ(RelayTypeChoices()[0].key, "1");
  EXPECT_EQ(RelayTypeChoices()[0].caption, "IPXNet");
  ASSERT_EQ(LogLevelChoices().size(), 4u);
  EXPECT_EQ(LogLevelChoices()[2].caption, "Error");
}

TEST(ConsoleFieldsTest, ServerDetailsShowTheRecordWithAMaskedPassword) {
  TFrennData s(R"({"ID":"web-7","Name":"Deathmatch","Host":"dm.example","RelayType":1,"TCPPort":6000,)"
               R"("RelayPort":10450,"MaxConnections":16,"Password":"hunter2","NoPlayerRooms":false,)"
               R"("FriendPrivateAccess":true,"FriendRooms":false,"WelcomeMessage":"Hi","AudioChat":true,)"
               R"("MaxCodec":1,"MaxCodecQuality":3,"HidePings":true})");
  // Labels are padded to one column width; the relay port is marked UDP, booleans show On or Off,
  // and codec and quality show as number=[caption], quality 3 of codec 1 being 9.8 kbps.
  const std::vector<std::string> expected = {
      " ID                             : web-7",
      " Name                           : Deathmatch",
      " Host                           : dm.example",
      " Relay Type                     : IPXNet",
      " TCP Port                       : 6000",
      " Relay Port                     : 10450 (UDP)",
      " Max Connections                : 16",
      " Password                       : ********",
      " No Player Rooms                : Off",
      " Friend Private Access          : On",
      " Friend Rooms                   : Off",
      " Welcome Message                : Hi",
      " Audio Chat                     : On",
      " Audio Chat Codec (Max)         : 1=[Speex Wideband (16kHz)]",
      " Audio Chat Codec Quality (Max) : 3=[9.8 kbps]",
      " Hide Pings                     : On",
  };
  EXPECT_EQ(ServerDetailsLines(s), expected);
  TFrennData empty;
  // An empty record still yields every line, and with no password the eighth line shows nothing
  // instead of the mask.
  EXPECT_EQ(ServerDetailsLines(empty)[7], " Password                       : ");
}

TEST(ConsoleFieldsTest, SettingsHeaders) {
  TFrennData creds(R"({"Username":"op","Password":"pw","RestrictToIP":true})");
  // Each settings header pads its labels to the longest label of that header alone, so the column
  // width differs from header to header.
  EXPECT_EQ(CredentialsHeaderLines(creds),
            (std::vector<std::string>{" Username       : op", " Password       : ********",
                                      " Restrict to IP : On"}));
  TFrennData audio(R"({"Enabled":false,"Port":9987})");
  EXPECT_EQ(AudioChatHeaderLines(audio),
            (std::vector<std::string>{" Enabled    : Off", " Port (UDP) : 9987"}));
  TFrennData admin(R"({"Port":9660,"Password":""})");
  EXPECT_EQ(AdminServerHeaderLines(admin),
            (std::vector<std::string>{" Port (TCP)      : 9660", " Remote Password : "}));
  TFrennData log(R"({"LogPath":"/var/log/","LogLevel":2})");
  EXPECT_EQ(LogSettingsHeaderLines(log),
            (std::vector<std::string>{" Path      : /var/log/", " Log Level : Error"}));
}

TEST(ConsoleFieldsTest, StatusCaptions) {
  struct Case {
    const char* entry;
    const char* caption;
  } cases[] = {
      {R"({"Index":1,"ID":"","Name":""})", "[no name] :: [Not Registered, Offline]"},
      {R"({"Index":1,"ID":"","Name":"Lan","Online":true,"MaxConnections":8,"NumConnections":1,"NumGameRooms":1})",
       "Lan :: [Not Registered, Online, Connections=(1/8), Game Rooms=1]"},
      {R"({"Index":1,"ID":"","Name":"Lan","Online":true,"Probed":true})", "Lan :: [Not Registered, Online]"},
      {R"({"Index":1,"ID":"","Name":"Lan","StatusUnknown":true})", "Lan :: [Not Registered, Status Unknown]"},
      {R"({"Index":2,"ID":"w1","Name":"Deathmatch","StatusUnknown":true})", "Deathmatch :: [Registered, Status Unknown]"},
      {R"({"Index":2,"ID":"w1","Name":"Deathmatch"})", "Deathmatch :: [Registered, Offline]"},
      {R"({"Index":2,"ID":"w1","Name":"Deathmatch","Online":true,"MaxConnections":16,"NumConnections":3,)"
       R"("NumGameRooms":1})",
       "Deathmatch :: [Registered, Online, Connections=(3/16), Game Rooms=1]"},
  };
  for (const Case& c : cases) {
    TFrennData entry(c.entry);
    EXPECT_EQ(ServerStatusCaption(entry), c.caption) << c.entry;
  }
}

// The daemon's texts mark a line break as the two characters "\\n" (the wire keeps them): the screen shows
// two lines; a backslash before anything else stays.
TEST(ConsoleFieldsTest, ScreenTextShowsTheLineBreakMarksAsLineBreaks) {
  // Only a backslash followed by n becomes a line break.
  EXPECT_EQ(ScreenText("Server not added as it failed to start.\\nMake sure ports are not in use."),
            "Server not added as it failed to start.\nMake sure ports are not in use.");
  // The backslash before "t" and the trailing one stay as they are.
  EXPECT_EQ(ScreenText("C:\\temp\\"), "C:\\temp\\");
  EXPECT_EQ(ScreenText(""), "");
}

}  // namespace
}  // namespace orvex
