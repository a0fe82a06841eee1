/*
 * Turns the caller's in-memory INI copy into typed settings and into TConfChange records, and
 * never modifies ini itself. Integer keys go through ReadIntegerInRange, which returns the default
 * for an absent, empty, unparsable or out-of-range value and records a refusal for the last two.
 * Each change key carries what the copy holds (PlainKey's seen) and the value wanted, with a
 * nullopt wanted for a key to delete. The Server<n> readers share ReadServerPorts and
 * ReadRoomKeys, so a load, a migration and a reload agree on ports and room keys.
 */
#include "host/orvexconfig.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <stdexcept>

#include "foundation/FrennIniFile.h"
#include "foundation/FrennUpdate.h"
#include "foundation/FrennUtils.h"
#include "foundation/base64.h"
#include "host/orvexconsts.h"

namespace orvex {

namespace {

constexpr const char* kAdminPort = "AdminPort";
constexpr const char* kLegacyACNumServers = "NumServers";

// Length in bytes and UTF-16 units of the UTF-8 sequence at text[pos]; an invalid byte is one unit.
void NextChar(const std::string& text, size_t pos, size_t& bytes, size_t& units) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  // Example: "é" (C3 A9) has lead 0xC3, and 0xC3>>5 is 6, so need is 2: 2 bytes, 1 unit; "😀" (F0
  // 9F 98 80) has 0xF0>>3 = 0x1E: 4 bytes, 2 units; a stray continuation byte as lead gives need
  // 0.
  size_t need = lead < 0x80           ? 1
                : (lead >> 5) == 0x6  ? 2
                : (lead >> 4) == 0xE  ? 3
                : (lead >> 3) == 0x1E ? 4
                                      : 0;
  bytes = 1;
  units = 1;
  // An ASCII byte, an invalid lead or a sequence cut short by the end of the text keeps the 1
  // byte, 1 unit set above, so the callers' loops always advance.
  if (need <= 1 || pos + need > text.size()) return;
  for (size_t i = 1; i < need; ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return;
  }
  bytes = need;
  // Only a 4-byte sequence lies outside the basic plane and takes a surrogate pair.
  units = need == 4 ? 2 : 1;
}

bool RelayPortRefused(const TServerConfig& cfg) {
  // cfg.refused is filled only by the port reads of ReadServerPorts, so any entry other than
  // TCPPort is RelayPort, GamePort or UDPPort.
  return std::any_of(cfg.refused.begin(), cfg.refused.end(),
                     [](const TRefusedValue& r) { return r.key != "TCPPort"; });
}

// The room and welcome keys, read alike at start-up and on a reload.
void ReadRoomKeys(const TFrennIniFile& ini, const std::string& section, TServerConfig& cfg) {
  cfg.noPlayerRooms = ini.ReadBool(section, "NoPlayerRooms", true);
  cfg.friendPrivateAccess = ini.ReadBool(section, "FriendPrivateAccess", false);
  cfg.friendRooms = ini.ReadBool(section, "FriendRooms", false);
  // Trim, then the character cut, then the Base64 fit: welcomeMessageCut reports only the Base64
  // cut, not the 300-character one.
  cfg.welcomeMessage = FitWelcomeMessage(
      CutToChars(TrimText(ini.ReadString(section, "WelcomeMessage", "")), WELCOME_MESSAGE_MAX_CHARS),
      cfg.welcomeMessageCut);
}

// TCPPort and RelayPort of a game-server section: 0 when absent, empty, 0 (not set: the section is
// skipped) or refused. With legacy, a RelayPort of 0 falls back to GamePort, then UDPPort, unless a relay
// port was refused.
void ReadServerPorts(const TFrennIniFile& ini, const std::string& section, TServerConfig& cfg, bool legacy) {
  auto port = [&](const char* key) {
    // An explicit 0 returns 0 here without a refusal, although 0 lies below MIN_PORT; absent and
    // empty values give 0 through the default passed below.
    if (ini.ReadInteger(section, key, -1) == 0) return 0;
    return ReadIntegerInRange(ini, section, key, 0, MIN_PORT, MAX_PORT, &cfg.refused);
  };
  cfg.tcpPort = port("TCPPort");
  cfg.relayPort = port("RelayPort");
  if (!legacy) return;
  // GamePort is tried before UDPPort, each only while relayPort is 0 and nothing was refused: with
  // RelayPort absent and GamePort=70000, GamePort is refused and UDPPort is never read.
  for (const char* key : {"GamePort", "UDPPort"})
    if (cfg.relayPort == 0 && !RelayPortRefused(cfg)) cfg.relayPort = port(key);
}

// A key of Server<index> in a change: seen is what ini holds there.
TConfKey ServerKey(const TFrennIniFile& ini, const TServerSectionMark& mark, int index,
                   const std::string& key, std::optional<std::string> wanted) {
  TConfKey k = PlainKey(ini, ServerSectionName(index), key, std::move(wanted));
  // The key's section is named by the mark of Server<index> instead of the plain section name.
  k.section = TConfSection::Server(mark);
  return k;
}

}  // namespace

std::string FitWelcomeMessage(const std::string& text, bool& cut) {
  cut = false;
  if (Base64Encode(text).size() <= WELCOME_MESSAGE_MAX_BASE64_BYTES) return text;
  // The longest prefix that ends at a character boundary and whose Base64 form fits.
  size_t pos = 0;
  size_t fits = 0;
  while (pos < text.size()) {
    size_t bytes;
    size_t units;
    NextChar(text, pos, bytes, units);
    // Each step re-encodes the whole prefix through the next character and stops at the first
    // character that overflows, so a multi-byte character is never split; fits stays 0 if even the
    // first one overflows.
    if (Base64Encode(text.substr(0, pos + bytes)).size() > WELCOME_MESSAGE_MAX_BASE64_BYTES) break;
    pos += bytes;
    fits = pos;
  }
  cut = true;
  return text.substr(0, fits);
}

std::string DefaultConfFileFor(const std::string& confFilename) {
  const std::string name = FolderPart(confFilename) + CONF_DEFAULT_FILE_NAME;
  struct stat st {};
  // A failing stat or a file that is not regular, such as a directory, gives the empty string.
  return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? name : std::string();
}

std::string ServerSectionName(int index) { return "Server" + std::to_string(index); }

// Example: 0 and 70000 both give def; 65535 passes.
int ClampPort(int port, int def) { return (port <= 0 || port > 65535) ? def : port; }

std::string RefusalText(const TRefusedValue& refused) {
  return Format("%s=%s in section %s is not a number from %d to %d", refused.key.c_str(),
                refused.value.c_str(), refused.section.c_str(), refused.min, refused.max);
}

int ReadIntegerInRange(const TFrennIniFile& ini, const std::string& section, const std::string& key, int def,
                       int min, int max, TRefusals* refused) {
  const std::string text = TrimText(ini.ReadString(section, key, ""));
  // A whitespace-only value trims to empty and gives def without a refusal.
  if (text.empty()) return def;
  // The reader's own parse: a number is read as every other integer key is; a text that is not one reads
  // as the default, and so does a number the key cannot hold.
  constexpr int kNotANumber = INT_MIN;
  const int value = ini.ReadInteger(section, key, kNotANumber);
  // A first read returning INT_MIN is either a failed parse or a literal INT_MIN; the second read
  // with default 0 tells them apart. Example: "abc" gives INT_MIN then 0 and is refused; "99999"
  // for a port parses, fails max and is refused.
  const bool parsed = value != kNotANumber || ini.ReadInteger(section, key, 0) == kNotANumber;
  if (parsed && value >= min && value <= max) return value;
  if (refused != nullptr) refused->push_back({section, key, text, min, max});
  return def;
}

std::string CutToChars(const std::string& text, size_t maxChars) {
  size_t pos = 0;
  size_t count = 0;
  while (pos < text.size()) {
    size_t bytes;
    size_t units;
    NextChar(text, pos, bytes, units);
    // A character is kept only if all its units fit: with maxChars 300, 299 basic-plane characters
    // followed by an emoji stop at 299, the emoji dropped whole.
    if (count + units > maxChars) break;
    count += units;
    pos += bytes;
  }
  return text.substr(0, pos);
}

int ReadLogLevel(const TFrennIniFile& ini) {
  const int level = ini.ReadInteger(SECTION_ORVEX_SERVER, "LogLevel", DEFAULT_LOG_LEVEL);
  return (level < 0 || level > 3) ? DEFAULT_LOG_LEVEL : level;
}

TConfKey PlainKey(const TFrennIniFile& ini, const std::string& section, const std::string& key,
                  std::optional<std::string> wanted) {
  TConfKey k;
  k.section = TConfSection::Named(section);
  k.key = key;
  // An absent key and a key present with an empty value stay distinct in seen.
  if (ini.ValueExists(section, key)) k.seen = ini.ReadString(section, key, "");
  k.wanted = std::move(wanted);
  return k;
}

int ReadPingPort(const TFrennIniFile& ini, TRefusals* refused) {
  return ReadIntegerInRange(ini, SECTION_ORVEX_SERVER, "PingPort", DEFAULT_PING_PORT, MIN_PORT, MAX_PORT,
                            refused);
}

std::optional<TConfChange> PingPortMigration(const TFrennIniFile& ini) {
  // Only presence counts: an empty PingPort still ends the migration. AdminPort is copied as
  // ReadInteger gives it, without the range check of ReadPingPort.
  if (ini.ValueExists(SECTION_ORVEX_SERVER, "PingPort")) return std::nullopt;
  const int port = ini.ReadInteger(SECTION_ORVEX_SERVER, kAdminPort, DEFAULT_PING_PORT);
  TConfChange change;
  change.what = "the move of AdminPort to PingPort";
  change.keys = {PlainKey(ini, SECTION_ORVEX_SERVER, kAdminPort, std::nullopt),
                 PlainKey(ini, SECTION_ORVEX_SERVER, "PingPort", std::to_string(port))};
  return change;
}

int ReadAdminPort(const TFrennIniFile& ini, TRefusals* refused) {
  return ReadIntegerInRange(ini, SECTION_ORVEX_SERVER, kAdminPort, DEFAULT_ADMIN_PORT, MIN_PORT, MAX_PORT,
                            refused);
}

std::optional<TConfChange> AdminPortMigration(const TFrennIniFile& ini) {
  // Run this on a copy with the PingPort migration applied: before it the old AdminPort is still
  // present, this returns nullopt, and LocalAdminPort is never moved.
  if (ini.ValueExists(SECTION_ORVEX_SERVER, kAdminPort)) return std::nullopt;
  const int port = ini.ReadInteger(SECTION_ORVEX_SERVER, "LocalAdminPort", DEFAULT_ADMIN_PORT);
  TConfChange change;
  change.what = "the move of LocalAdminPort to AdminPort";
  change.keys = {PlainKey(ini, SECTION_ORVEX_SERVER, "LocalAdminPort", std::nullopt),
                 PlainKey(ini, SECTION_ORVEX_SERVER, kAdminPort, std::to_string(port))};
  return change;
}

std::string ReadLocalAddress(const TFrennIniFile& ini) {
  return TrimText(ini.ReadString(SECTION_ORVEX_SERVER, "LocalAddress", ""));
}

std::string ReadRemoteAdminPassword(const TFrennIniFile& ini) {
  return ini.ReadString(SECTION_ORVEX_SERVER, "Password", "");
}

std::string ReadLocalAdminPassword(const TFrennIniFile& ini) {
  return ini.ReadString(SECTION_ORVEX_SERVER, "LocalPassword", "");
}

std::optional<TConfChange> LocalPasswordChange(const TFrennIniFile& ini, const std::string& made) {
  // An absent key and an empty one both count as no password; seen records which of the two the
  // copy held.
  if (!ReadLocalAdminPassword(ini).empty()) return std::nullopt;
  TConfChange change;
  change.what = "the new local admin password";
  change.keys = {PlainKey(ini, SECTION_ORVEX_SERVER, "LocalPassword", made)};
  return change;
}

int ReadNumServers(const TFrennIniFile& ini) {
  return ini.ReadInteger(SECTION_ORVEX_SERVER, "NumServers", 0);
}

int LastNumberedSection(const TFrennIniFile& ini, const std::string& prefix) {
  int last = 0;
  for (const std::string& name : ini.ReadSections()) {
    if (name.size() <= prefix.size() || !SameText(name.substr(0, prefix.size()), prefix)) continue;
    int number = 0;
    const char* first = name.data() + prefix.size();
    const char* end = name.data() + name.size();
    // from_chars skips no whitespace and accepts a leading minus: "Server 3" fails, "Server3x"
    // leaves ptr short of end, and "Server-3" parses -3, which never beats last starting at 0.
    const auto [ptr, ec] = std::from_chars(first, end, number);
    // Only the spelling that the numbered name gives ("Server7", not "Server07") is that section.
    if (ec == std::errc() && ptr == end && number > last && SameText(name, prefix + std::to_string(number)))
      last = number;
  }
  return last;
}

std::optional<TConfChange> LoginKeysChange(const TFrennIniFile& ini) {
  // Only Username's presence decides; the values wanted are the trimmed reads, and RestrictToIP is
  // written as "1" or "0" however the file spelled it.
  if (ini.ValueExists(SECTION_LOGIN, "Username")) return std::nullopt;
  TConfChange change;
  change.what = "the keys of section Login";
  change.keys = {
      PlainKey(ini, SECTION_LOGIN, "Username", TrimText(ini.ReadString(SECTION_LOGIN, "Username", ""))),
      PlainKey(ini, SECTION_LOGIN, "Password", TrimText(ini.ReadString(SECTION_LOGIN, "Password", ""))),
      PlainKey(ini, SECTION_LOGIN, "RestrictToIP",
               ini.ReadBool(SECTION_LOGIN, "RestrictToIP", false) ? "1" : "0")};
  return change;
}

TLoginSettings ReadLoginSettings(const TFrennIniFile& ini) {
  TLoginSettings login;
  login.username = TrimText(ini.ReadString(SECTION_LOGIN, "Username", ""));
  login.password = TrimText(ini.ReadString(SECTION_LOGIN, "Password", ""));
  login.restrictToIP = ini.ReadBool(SECTION_LOGIN, "RestrictToIP", false);
  login.accessToken = TrimText(ini.ReadString(SECTION_LOGIN, "AccessToken", ""));
  return login;
}

TConfChange AccessTokenChange(const TFrennIniFile& ini, const std::string& token) {
  TConfChange change;
  change.what = "the access token";
  // Username and Password are wanted as empty strings, not deleted, so both keys remain.
  change.keys = {PlainKey(ini, SECTION_LOGIN, "Username", ""), PlainKey(ini, SECTION_LOGIN, "Password", ""),
                 PlainKey(ini, SECTION_LOGIN, "AccessToken", token)};
  return change;
}

std::vector<TConfChange> AudioChatMigration(const TFrennIniFile& ini) {
  std::vector<TConfChange> changes;
  if (!ini.ValueExists(SECTION_AUDIO_CHAT, kLegacyACNumServers)) return changes;
  // A negative NumServers counts as 0: Enabled becomes 0 and both the ACServer1 keys and the
  // section erases are skipped.
  const int count = std::max(0, ini.ReadInteger(SECTION_AUDIO_CHAT, kLegacyACNumServers, 0));
  TConfChange keys;
  keys.what = "the migration of the audio chat settings";
  keys.keys = {PlainKey(ini, SECTION_AUDIO_CHAT, "Enabled", count > 0 ? "1" : "0"),
               PlainKey(ini, SECTION_AUDIO_CHAT, kLegacyACNumServers, std::nullopt)};
  if (count > 0) {
    const int port = ini.ReadInteger("ACServer1", "Port", DEFAULT_AUDIO_CHAT_PORT);
    keys.keys.push_back(PlainKey(ini, SECTION_AUDIO_CHAT, "Port",
                                 std::to_string(port <= 0 ? DEFAULT_AUDIO_CHAT_PORT : port)));
    keys.keys.push_back(
        PlainKey(ini, SECTION_AUDIO_CHAT, "KeyPair", ini.ReadString("ACServer1", "KeyPair", "")));
  }
  changes.push_back(std::move(keys));
  if (count > 0) {
    // Only existing sections in 1..min(NumServers, highest ACServer<n>) are erased: with
    // NumServers=2 and sections ACServer1 and ACServer3, last is 2 and only ACServer1 goes.
    const int last = std::min(count, LastNumberedSection(ini, "ACServer"));
    for (int i = 1; i <= last; ++i) {
      const std::string section = "ACServer" + std::to_string(i);
      if (!ini.SectionExists(section)) continue;
      TConfChange erase;
      erase.what = "the migration of the audio chat settings (section " + section + ")";
      erase.kind = TConfChangeKind::ckEraseSection;
      erase.section = section;
      erase.sectionText = SectionText(ini, section);
      changes.push_back(std::move(erase));
    }
  }
  return changes;
}

TAudioChatSettings ReadAudioChatSettingsAsIs(const TFrennIniFile& ini) {
  TAudioChatSettings settings;
  // With no AudioChat section this reads as enabled, port 9987 and 512 connections.
  settings.enabled = ini.ReadBool(SECTION_AUDIO_CHAT, "Enabled", true);
  settings.port = ReadIntegerInRange(ini, SECTION_AUDIO_CHAT, "Port", DEFAULT_AUDIO_CHAT_PORT, MIN_PORT,
                                     MAX_PORT, &settings.refused);
  settings.maxConnections =
      ReadIntegerInRange(ini, SECTION_AUDIO_CHAT, "MaxConnections", DEFAULT_AUDIO_CHAT_MAX_CONNECTIONS, 1,
                         DEFAULT_AUDIO_CHAT_MAX_CONNECTIONS, &settings.refused);
  return settings;
}

TConfChange KeyPairChange(const TFrennIniFile& ini, const std::string& keyPair) {
  TConfChange change;
  change.what = "the audio chat key pair";
  change.keys = {PlainKey(ini, SECTION_AUDIO_CHAT, "KeyPair", keyPair)};
  return change;
}

TServerConfig ReadServerSection(const TFrennIniFile& ini, int index) {
  TServerConfig cfg = ReadServerSectionAsIs(ini, index);
  // Only the returned config gets "ipx"; the copy keeps its empty RelayType until the migration
  // writes it.
  if (cfg.relayTypeKey.empty()) cfg.relayTypeKey = "ipx";
  return cfg;
}

TServerSectionMark ServerSectionMarkOf(const TFrennIniFile& ini, int index) {
  const std::string section = ServerSectionName(index);
  // The ports are read with plain ReadInteger and default 0: no range check and no refusal.
  return {TrimText(ini.ReadString(section, "ID", "")), TrimText(ini.ReadString(section, "Name", "")),
          ini.ReadInteger(section, "TCPPort", 0), ini.ReadInteger(section, "RelayPort", 0)};
}

std::optional<TConfChange> ServerSectionMigration(const TFrennIniFile& ini, int index) {
  const std::string section = ServerSectionName(index);
  if (!ini.SectionExists(section)) return std::nullopt;
  const TServerConfig cfg = ReadServerSectionAsIs(ini, index);
  const TServerSectionMark mark = ServerSectionMarkOf(ini, index);
  TConfChange change;
  change.what = Format("the migration of section %s", section.c_str());
  if (cfg.relayTypeKey.empty()) change.keys.push_back(ServerKey(ini, mark, index, "RelayType", "ipx"));
  // A refused relay port stays in the file as the operator wrote it, and so do the legacy ones beside it.
  const bool relayRefused = RelayPortRefused(cfg);
  for (const char* legacy : {"GamePort", "UDPPort"})
    if (!relayRefused && ini.ValueExists(section, legacy))
      change.keys.push_back(ServerKey(ini, mark, index, legacy, std::nullopt));
  const std::string relayPort = std::to_string(cfg.relayPort);
  // RelayPort is written when absent or when its text differs from the port read: with only
  // GamePort=7000, GamePort is deleted and RelayPort=7000 written; with no relay key at all,
  // RelayPort=0 is written.
  if (!relayRefused &&
      (!ini.ValueExists(section, "RelayPort") || ini.ReadString(section, "RelayPort", "") != relayPort))
    change.keys.push_back(ServerKey(ini, mark, index, "RelayPort", relayPort));
  if (ini.ValueExists(section, "ACServer")) {
    // AudioChat takes the value ReadServerSectionAsIs derived from ACServer, so the migration
    // writes what a load already read.
    change.keys.push_back(ServerKey(ini, mark, index, "AudioChat", cfg.audioChat ? "1" : "0"));
    change.keys.push_back(ServerKey(ini, mark, index, "ACServer", std::nullopt));
  }
  if (change.keys.empty()) return std::nullopt;
  return change;
}

TServerConfig ReadServerSectionAsIs(const TFrennIniFile& ini, int index) {
  const std::string section = ServerSectionName(index);
  TServerConfig cfg;
  cfg.index = index;
  cfg.id = TrimText(ini.ReadString(section, "ID", ""));
  cfg.relayTypeKey = ini.ReadString(section, "RelayType", "");
  cfg.name = TrimText(ini.ReadString(section, "Name", ""));
  cfg.host = TrimText(ini.ReadString(section, "Host", ""));
  // legacy true: GamePort and UDPPort stand in for a zero RelayPort, as the migration would write
  // them.
  ReadServerPorts(ini, section, cfg, true);
  cfg.maxConnections = ini.ReadInteger(section, "MaxConnections", 0);
  cfg.password = TrimText(ini.ReadString(section, "Password", ""));
  cfg.hidePings = ini.ReadBool(section, "HidePings", true);
  // A legacy ACServer key stands for AudioChat (a value above 0) until the migration replaces it.
  if (ini.ValueExists(section, "ACServer"))
    cfg.audioChat = std::max(0, ini.ReadInteger(section, "ACServer", 1)) > 0;
  else
    cfg.audioChat = ini.ReadBool(section, "AudioChat", true);
  cfg.maxCodec = ini.ReadInteger(section, "MaxCodec", 2);
  cfg.maxCodecQuality = ini.ReadInteger(section, "MaxCodecQuality", 7);
  ReadRoomKeys(ini, section, cfg);
  return cfg;
}

TServerConfig ReadServerSectionForReload(const TFrennIniFile& ini, int index) {
  const std::string section = ServerSectionName(index);
  TServerConfig cfg;
  cfg.index = index;
  cfg.id = TrimText(ini.ReadString(section, "ID", ""));
  cfg.relayTypeKey = ini.ReadString(section, "RelayType", "ipx");
  cfg.name = ini.ReadString(section, "Name", "");
  cfg.host = ini.ReadString(section, "Host", "");
  cfg.localAddress = ini.ReadString(section, "LocalAddress", "");
  // legacy false: an unmigrated section with only a legacy relay port reloads with relayPort 0.
  ReadServerPorts(ini, section, cfg, false);
  cfg.maxConnections = ini.ReadInteger(section, "MaxConnections", 0);
  cfg.password = ini.ReadString(section, "Password", "");
  cfg.hidePings = ini.ReadBool(section, "HidePings", true);
  cfg.audioChat = ini.ReadBool(section, "AudioChat", false);
  cfg.maxCodec = ini.ReadInteger(section, "MaxCodec", 0);
  cfg.maxCodecQuality = ini.ReadInteger(section, "MaxCodecQuality", 0);
  // The room keys and the welcome text are still trimmed and cut here, as at start-up.
  ReadRoomKeys(ini, section, cfg);
  return cfg;
}

std::string ReadPlayerBaseKey(const TFrennIniFile& ini) {
  return TrimText(ini.ReadString(SECTION_ORVEX_SERVER, "PlayerBaseKey", BASE_KEY));
}

bool IsValidPlayerBaseKey(const std::string& key) {
  return key.size() == 32 && std::all_of(key.begin(), key.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0;
         });
}

namespace {
// A key that is absent or empty gives the default.
std::string ReadOrDefault(const TFrennIniFile& ini, const char* key, const char* def) {
  std::string value = TrimText(ini.ReadString(SECTION_ORVEX_SERVER, key, ""));
  // A whitespace-only value also gives def.
  return value.empty() ? def : value;
}
}  // namespace

TWebServiceSettings ReadWebServiceSettings(const TFrennIniFile& ini) {
  TWebServiceSettings s;
  s.url = ReadOrDefault(ini, "WebServiceURL", DEFAULT_WEB_SERVICE_URL);
  while (s.url.size() > 1 && s.url.back() == '/') s.url.pop_back();
  s.consumerKey = ReadOrDefault(ini, "ConsumerKey", DEFAULT_CONSUMER_KEY);
  s.consumerSecret = ReadOrDefault(ini, "ConsumerSecret", DEFAULT_CONSUMER_SECRET);
  s.caFile = TrimText(ini.ReadString(SECTION_ORVEX_SERVER, "CAFile", ""));
  return s;
}

std::string ReadUpdateHost(const TFrennIniFile& ini) {
  return ReadOrDefault(ini, "UpdateHost", TFrennUpdate::kDefaultUpdateHost);
}

}  // namespace orvex
