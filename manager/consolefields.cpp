/*
 * Describes the Server Manager's editable fields as data and turns records into menu text. The
 * builders Text, Integer, YesNo and Choice each fill only the members their kind's editor reads.
 * The per-menu tables are function-local statics, built once on first call and kept for the
 * program's life. FieldCaption combines FieldChanged and FieldShownValue into the caption rule.
 * The header and status functions only read a record and format its members into lines.
 */
#include "manager/consolefields.h"

#include "foundation/FrennData.h"
#include "foundation/FrennLogger.h"
#include "foundation/FrennUtils.h"
#include "host/orvexconsts.h"

namespace orvex {

namespace {

using TFields = std::vector<TConsoleField>;
using K = TConsoleFieldKind;

// A caption that is fixed text.
std::function<std::string(TFrennData&)> Fixed(const std::string& text) {
  // The text is captured by value and the working copy is ignored, so the caption never changes.
  return [text](TFrennData&) { return text; };
}

// "<server name> / <what>": the sub-menus of a server's fields show the working copy's name.
std::function<std::string(TFrennData&)> OfServer(const std::string& what) {
  // Name is read from the working copy at each draw, so a rename shows in the sub-menu at once; a
  // working Name of "Alpha" gives "Alpha / Edit Host".
  return [what](TFrennData& working) { return working.AsString("Name") + " / " + what; };
}

// All three item texts come from the noun: the noun "Host" gives "Change Host", "New Host" and
// "Clear Host". Prompt, range and choices stay empty, since the text editor does not read them.
TConsoleField Text(const std::string& label, const std::string& member, const std::string& noun,
                   std::function<std::string(TFrennData&)> subMenuCaption,
                   std::vector<std::string> infoHeader = {}, bool secret = false) {
  TConsoleField f;
  f.label = label;
  f.member = member;
  f.kind = K::fkText;
  f.secret = secret;
  f.subMenuCaption = std::move(subMenuCaption);
  f.changeCaption = "Change " + noun;
  f.changePrompt = "New " + noun;
  f.clearCaption = "Clear " + noun;
  f.infoHeader = std::move(infoHeader);
  return f;
}

// The range is what the integer prompt accepts; for example, Max Connections passes 2 to 512.
TConsoleField Integer(const std::string& label, const std::string& member, const std::string& prompt,
                      int rangeStart, int rangeEnd) {
  TConsoleField f;
  f.label = label;
  f.member = member;
  f.kind = K::fkInteger;
  f.prompt = prompt;
  f.rangeStart = rangeStart;
  f.rangeEnd = rangeEnd;
  return f;
}

TConsoleField YesNo(const std::string& label, const std::string& member, const std::string& prompt) {
  TConsoleField f;
  f.label = label;
  f.member = member;
  f.kind = K::fkYesNo;
  f.prompt = prompt;
  return f;
}

// Without show, a changed choice caption would show the bare stored number, not the choice's
// caption.
TConsoleField Choice(const std::string& label, const std::string& member,
                     std::function<std::string(TFrennData&)> subMenuCaption, const std::string& prompt,
                     std::function<std::vector<TConsoleChoice>(TFrennData&)> choices,
                     std::function<std::string(TFrennData&)> show) {
  TConsoleField f;
  f.label = label;
  f.member = member;
  f.kind = K::fkChoice;
  f.subMenuCaption = std::move(subMenuCaption);
  f.prompt = prompt;
  f.choices = std::move(choices);
  f.show = std::move(show);
  return f;
}

// Reads both members, so the quality caption follows the working codec; changing only the codec
// changes the bitrate shown.
std::string CodecQualityText(TFrennData& record) {
  return FormatBitrate(GetCodecBitrate(record.AsInteger("MaxCodec"), record.AsInteger("MaxCodecQuality")));
}

std::string LogLevelText(int level) {
  // Levels outside 0 to 3 yield "" rather than being cast to the logger's enum. This matches the
  // keys that LogLevelChoices offers.
  if (level < 0 || level > 3) return "";
  return TFrennLogger::LogLevelToString(static_cast<TFrennLoggerLogLevel>(level));
}

}  // namespace

std::string OnOff(bool value) { return value ? "On" : "Off"; }

// Always eight asterisks, whatever the secret's length.
std::string MaskSecret(const std::string& value) { return value.empty() ? std::string() : "********"; }

// Compares the working and reference copies by the member type the kind implies. Text is compared
// exactly, so a trailing space counts as a change. Choice keys are stored as integers, so they
// share the integer comparison.
bool FieldChanged(const TConsoleField& field, TFrennData& working, TFrennData& reference) {
  switch (field.kind) {
    case K::fkText:
      return working.AsString(field.member) != reference.AsString(field.member);
    case K::fkYesNo:
      return working.AsBool(field.member) != reference.AsBool(field.member);
    case K::fkInteger:
    case K::fkChoice:
      return working.AsInteger(field.member) != reference.AsInteger(field.member);
  }
  // Reached only for a kind value outside the four enumerators.
  return false;
}

std::string FieldShownValue(const TConsoleField& field, TFrennData& working) {
  // A field's own show function takes precedence over the per-kind default below.
  if (field.show) return field.show(working);
  switch (field.kind) {
    case K::fkText: {
      const std::string value = working.AsString(field.member);
      return field.secret ? MaskSecret(value) : value;
    }
    case K::fkYesNo:
      return OnOff(working.AsBool(field.member));
    case K::fkInteger:
    case K::fkChoice:
      // Decimal text of the stored number; for example, 6000 gives "6000".
      return std::to_string(working.AsInteger(field.member));
  }
  return "";
}

std::string FieldCaption(const TConsoleField& field, TFrennData& working, TFrennData& reference) {
  // If TCP Port loaded as 6000 and is edited to 6001, the caption is "TCP Port (6001)". Setting it
  // back to 6000 restores the plain "TCP Port".
  if (!FieldChanged(field, working, reference)) return field.label;
  return field.label + " (" + FieldShownValue(field, working) + ")";
}

// A linear search that returns the first field with this exact label. The pointer stays valid
// while the vector lives, which for the static tables is the whole program.
const TConsoleField* FindField(const std::vector<TConsoleField>& fields, const std::string& label) {
  for (const TConsoleField& f : fields)
    if (f.label == label) return &f;
  return nullptr;
}

// Only one relay type is offered, under key "1".
std::vector<TConsoleChoice> RelayTypeChoices() { return {{"1", RelayTypeToString(RELAY_TYPE_IPX)}}; }

std::vector<TConsoleChoice> CodecChoices() {
  std::vector<TConsoleChoice> list;
  // Codecs 0 to 2, each keyed by its number as text.
  for (int codec = 0; codec <= 2; ++codec) list.push_back({std::to_string(codec), CodecToString(codec)});
  return list;
}

// Eleven qualities, 0 to 10, each captioned with the bitrate it gives for the codec passed in.
std::vector<TConsoleChoice> CodecQualityChoices(int codec) {
  std::vector<TConsoleChoice> list;
  for (int quality = 0; quality <= 10; ++quality)
    list.push_back({std::to_string(quality), FormatBitrate(GetCodecBitrate(codec, quality))});
  return list;
}

std::vector<TConsoleChoice> LogLevelChoices() {
  std::vector<TConsoleChoice> list;
  // Keys "0" to "3", the same range LogLevelText accepts.
  for (int level = 0; level <= 3; ++level) list.push_back({std::to_string(level), LogLevelText(level)});
  return list;
}

const std::vector<TConsoleField>& ServerFields() {
  // The lambda runs once, on the first call; the push order is the edit menu's item order, fifteen
  // fields in all.
  static const TFields fields = [] {
    TFields f;
    f.push_back(Text("Name", "Name", "Name", OfServer("Edit Name")));
    f.push_back(Text("Host", "Host", "Host", OfServer("Edit Host"),
                     {" A blank host will automatically use your public IP address when registered and will",
                      " automatically update every 24 hours of inactivity."}));
    f.push_back(Choice(
        "Relay Type", "RelayType", OfServer("Edit Relay Type"), "Relay Type",
        [](TFrennData&) { return RelayTypeChoices(); },
        [](TFrennData& w) { return RelayTypeToString(w.AsInteger("RelayType")); }));
    f.push_back(Integer("TCP Port", "TCPPort", "New TCP Port", 1, 65535));
    f.push_back(Integer("Relay Port", "RelayPort", "New Relay Port", 1, 65535));
    f.push_back(Integer("Max Connections", "MaxConnections", "New Max Connections", 2, 512));
    f.push_back(Text("Password", "Password", "Password", OfServer("Edit Password"),
                     {" Setting a password makes the server private.",
                      " Players will have to know the password in order to join game rooms on this server."},
                     true));
    f.push_back(YesNo("No Player Rooms", "NoPlayerRooms", "Enable No Player Rooms"));
    f.push_back(YesNo("Friend Private Access", "FriendPrivateAccess", "Enable Friend Private Access"));
    f.push_back(YesNo("Friend Rooms", "FriendRooms", "Enable Friend Rooms"));
    f.push_back(Text("Welcome Message", "WelcomeMessage", "Welcome Message", OfServer("Edit Welcome Message"),
                     {" The welcome message will appear in a game room's chat window",
                      " whenever a player connects to the server."}));
    f.push_back(YesNo("Audio Chat", "AudioChat", "Enable Audio Chat"));
    TConsoleField codec = Choice(
        "Audio Chat Codec", "MaxCodec", OfServer("Edit Audio Chat Codec"), "Audio Chat Codec",
        [](TFrennData&) { return CodecChoices(); },
        [](TFrennData& w) { return CodecToString(w.AsInteger("MaxCodec")); });
    // The Choice builder has no chainTo parameter, so it is set afterwards. After a codec is
    // chosen, the quality item runs next, with a list built for the new codec.
    codec.chainTo = "Audio Chat Codec Quality";
    f.push_back(codec);
    f.push_back(Choice(
        "Audio Chat Codec Quality", "MaxCodecQuality", OfServer("Edit Audio Chat Codec Quality"),
        "Audio Chat Codec Quality",
        [](TFrennData& w) { return CodecQualityChoices(w.AsInteger("MaxCodec")); }, CodecQualityText));
    f.push_back(YesNo("Hide Pings", "HidePings", "Enable Hide Pings"));
    return f;
  }();
  return fields;
}

const std::vector<TConsoleField>& CredentialsFields() {
  // The username and password sub-menus have fixed captions, since these settings carry no server
  // name.
  static const TFields fields = {
      Text("Username", "Username", "Username", Fixed("Orvex Credentials / Edit Username")),
      Text("Password", "Password", "Password", Fixed("Orvex Credentials / Edit Password"), {}, true),
      YesNo("Restrict to IP", "RestrictToIP", "Enable Restrict to IP"),
  };
  return fields;
}

const std::vector<TConsoleField>& AudioChatFields() {
  // Enabled and Port are the two Audio Chat fields, in menu order.
  static const TFields fields = {
      YesNo("Enabled", "Enabled", "Enable Audio Chat"),
      Integer("Port", "Port", "New Port", 1, 65535),
  };
  return fields;
}

const std::vector<TConsoleField>& AdminServerFields() {
  // The port field comes first, then the remote password, which is masked as a secret.
  static const TFields fields = {
      Integer("Port", "Port", "New Port", 1, 65535),
      Text("Remote Password", "Password", "Remote Password", Fixed("Edit Remote Password"),
           {" You must set a password in order to remote administer the server."}, true),
  };
  return fields;
}

const std::vector<TConsoleField>& LogSettingsFields() {
  // The Log Level sub-menu asks for "Selection" and captions a changed value by the level's name.
  static const TFields fields = {
      Text("Path", "LogPath", "Path", Fixed("Edit Path")),
      Choice(
          "Log Level", "LogLevel", Fixed("Log Level"), "Selection",
          [](TFrennData&) { return LogLevelChoices(); },
          [](TFrennData& w) { return LogLevelText(w.AsInteger("LogLevel")); }),
  };
  return fields;
}

std::vector<std::string> ServerDetailsLines(TFrennData& s) {
  // The relay type is read once and used for both the type line and the protocol beside the relay
  // port.
  const int relayType = s.AsInteger("RelayType");
  const int codec = s.AsInteger("MaxCodec");
  // Codec and quality are printed as the number followed by its text, for example "1=[...]", with
  // the quality's bitrate computed for this codec.
  const int quality = s.AsInteger("MaxCodecQuality");
  return {
      " ID                             : " + s.AsString("ID"),
      " Name                           : " + s.AsString("Name"),
      " Host                           : " + s.AsString("Host"),
      " Relay Type                     : " + RelayTypeToString(relayType),
      Format(" TCP Port                       : %d", s.AsInteger("TCPPort")),
      Format(" Relay Port                     : %d (%s)", s.AsInteger("RelayPort"),
             RelayProtocolToString(relayType).c_str()),
      Format(" Max Connections                : %d", s.AsInteger("MaxConnections")),
      " Password                       : " + MaskSecret(s.AsString("Password")),
      " No Player Rooms                : " + OnOff(s.AsBool("NoPlayerRooms")),
      " Friend Private Access          : " + OnOff(s.AsBool("FriendPrivateAccess")),
      " Friend Rooms                   : " + OnOff(s.AsBool("FriendRooms")),
      " Welcome Message                : " + s.AsString("WelcomeMessage"),
      " Audio Chat                     : " + OnOff(s.AsBool("AudioChat")),
      Format(" Audio Chat Codec (Max)         : %d=[%s]", codec, CodecToString(codec).c_str()),
      Format(" Audio Chat Codec Quality (Max) : %d=[%s]", quality,
             FormatBitrate(GetCodecBitrate(codec, quality)).c_str()),
      " Hide Pings                     : " + OnOff(s.AsBool("HidePings")),
  };
}

std::vector<std::string> CredentialsHeaderLines(TFrennData& c) {
  // The password line is masked as in the edit captions.
  return {" Username       : " + c.AsString("Username"),
          " Password       : " + MaskSecret(c.AsString("Password")),
          " Restrict to IP : " + OnOff(c.AsBool("RestrictToIP"))};
}

std::vector<std::string> AudioChatHeaderLines(TFrennData& a) {
  return {" Enabled    : " + OnOff(a.AsBool("Enabled")), Format(" Port (UDP) : %d", a.AsInteger("Port"))};
}

std::vector<std::string> AdminServerHeaderLines(TFrennData& a) {
  return {Format(" Port (TCP)      : %d", a.AsInteger("Port")),
          " Remote Password : " + MaskSecret(a.AsString("Password"))};
}

// A level outside 0 to 3 prints an empty Log Level.
std::vector<std::string> LogSettingsHeaderLines(TFrennData& l) {
  return {" Path      : " + l.AsString("LogPath"), " Log Level : " + LogLevelText(l.AsInteger("LogLevel"))};
}

std::string ServerStatusCaption(TFrennData& entry) {
  std::string name = entry.AsString("Name");
  // An empty name still gets a visible placeholder in the list.
  if (name.empty()) name = "[no name]";
  // A server counts as registered exactly when it has a non-empty ID.
  const char* registered = entry.AsString("ID").empty() ? "Not Registered" : "Registered";
  // StatusUnknown is checked before Online, and Online before Probed, so an unknown status never
  // shows as offline. A probed server shows no counts.
  if (entry.AsBool("StatusUnknown")) return Format("%s :: [%s, Status Unknown]", name.c_str(), registered);
  if (!entry.AsBool("Online")) return Format("%s :: [%s, Offline]", name.c_str(), registered);
  // A server seen only at its game port: no counts.
  if (entry.AsBool("Probed")) return Format("%s :: [%s, Online]", name.c_str(), registered);
  // For example: "Alpha :: [Registered, Online, Connections=(3/16), Game Rooms=1]".
  return Format("%s :: [%s, Online, Connections=(%d/%d), Game Rooms=%d]", name.c_str(), registered,
                entry.AsInteger("NumConnections"), entry.AsInteger("MaxConnections"),
                entry.AsInteger("NumGameRooms"));
}

}  // namespace orvex
