#include "host/orvexconfig.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "foundation/FrennIniFile.h"
#include "foundation/FrennUpdate.h"
#include "foundation/base64.h"
#include "host/orvexconsts.h"

namespace orvex {

namespace {

constexpr const char* kAdminPort = "AdminPort";
constexpr const char* kLegacyACNumServers = "NumServers";

// Length in bytes and UTF-16 units of the UTF-8 sequence at text[pos]; an invalid byte is one unit.
void NextChar(const std::string& text, size_t pos, size_t& bytes, size_t& units) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  size_t need = lead < 0x80           ? 1
                : (lead >> 5) == 0x6  ? 2
                : (lead >> 4) == 0xE  ? 3
                : (lead >> 3) == 0x1E ? 4
                                      : 0;
  bytes = 1;
  units = 1;
  if (need <= 1 || pos + need > text.size()) return;
  for (size_t i = 1; i < need; ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return;
  }
  bytes = need;
  units = need == 4 ? 2 : 1;
}

// The room and welcome keys, read alike at start-up and on a reload.
void ReadRoomKeys(const TFrennIniFile& ini, const std::string& section, TServerConfig& cfg) {
  cfg.noPlayerRooms = ini.ReadBool(section, "NoPlayerRooms", true);
  cfg.friendPrivateAccess = ini.ReadBool(section, "FriendPrivateAccess", false);
  cfg.friendRooms = ini.ReadBool(section, "FriendRooms", false);
  cfg.welcomeMessage = FitWelcomeMessage(
      CutToChars(TrimText(ini.ReadString(section, "WelcomeMessage", "")), WELCOME_MESSAGE_MAX_CHARS),
      cfg.welcomeMessageCut);
}

// Through the caller's writer, or else TFrennIniFile::Edit on the copy.
bool WriteBack(TFrennIniFile& ini, const TConfigEdit& edit, const std::string& what, TConfigChange change) {
  if (edit) return edit(ini, what, std::move(change));
  ini.Edit(change);
  return true;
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
    if (Base64Encode(text.substr(0, pos + bytes)).size() > WELCOME_MESSAGE_MAX_BASE64_BYTES) break;
    pos += bytes;
    fits = pos;
  }
  cut = true;
  return text.substr(0, fits);
}

std::string ServerSectionName(int index) { return "Server" + std::to_string(index); }

int ClampPort(int port, int def) { return (port <= 0 || port > 65535) ? def : port; }

std::string CutToChars(const std::string& text, size_t maxChars) {
  size_t pos = 0;
  size_t count = 0;
  while (pos < text.size()) {
    size_t bytes;
    size_t units;
    NextChar(text, pos, bytes, units);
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

int MigrateAndReadPingPort(TFrennIniFile& ini, const TConfigEdit& edit) {
  if (!ini.ValueExists(SECTION_ORVEX_SERVER, "PingPort")) {
    WriteBack(ini, edit, "the move of AdminPort to PingPort", [](TFrennIniFile& f) {
      if (f.ValueExists(SECTION_ORVEX_SERVER, "PingPort")) return false;  // another writer did it
      const int port = f.ReadInteger(SECTION_ORVEX_SERVER, kAdminPort, DEFAULT_PING_PORT);
      f.DeleteKey(SECTION_ORVEX_SERVER, kAdminPort);
      f.WriteInteger(SECTION_ORVEX_SERVER, "PingPort", port);
      return true;
    });
  }
  return ClampPort(ini.ReadInteger(SECTION_ORVEX_SERVER, "PingPort", DEFAULT_PING_PORT), DEFAULT_PING_PORT);
}

int MigrateAndReadAdminPort(TFrennIniFile& ini, const TConfigEdit& edit) {
  if (!ini.ValueExists(SECTION_ORVEX_SERVER, kAdminPort)) {
    WriteBack(ini, edit, "the move of LocalAdminPort to AdminPort", [](TFrennIniFile& f) {
      if (f.ValueExists(SECTION_ORVEX_SERVER, kAdminPort)) return false;
      const int port = f.ReadInteger(SECTION_ORVEX_SERVER, "LocalAdminPort", DEFAULT_ADMIN_PORT);
      f.DeleteKey(SECTION_ORVEX_SERVER, "LocalAdminPort");
      f.WriteInteger(SECTION_ORVEX_SERVER, kAdminPort, port);
      return true;
    });
  }
  return ClampPort(ini.ReadInteger(SECTION_ORVEX_SERVER, kAdminPort, DEFAULT_ADMIN_PORT), DEFAULT_ADMIN_PORT);
}

std::string ReadLocalAddress(const TFrennIniFile& ini) {
  return TrimText(ini.ReadString(SECTION_ORVEX_SERVER, "LocalAddress", ""));
}

std::string ReadRemoteAdminPassword(const TFrennIniFile& ini) {
  return ini.ReadString(SECTION_ORVEX_SERVER, "Password", "");
}

std::string ReadLocalAdminPassword(TFrennIniFile& ini, const std::function<std::string()>& newPassword,
                                   const TConfigEdit& edit) {
  if (ini.ReadString(SECTION_ORVEX_SERVER, "LocalPassword", "").empty() && newPassword) {
    // A password that another writer stored meanwhile is the one to use.
    WriteBack(ini, edit, "the new local admin password", [made = newPassword()](TFrennIniFile& f) {
      if (!f.ReadString(SECTION_ORVEX_SERVER, "LocalPassword", "").empty()) return false;
      f.WriteString(SECTION_ORVEX_SERVER, "LocalPassword", made);
      return true;
    });
  }
  return ini.ReadString(SECTION_ORVEX_SERVER, "LocalPassword", "");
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
    const auto [ptr, ec] = std::from_chars(first, end, number);
    // Only the spelling that the numbered name gives ("Server7", not "Server07") is that section.
    if (ec == std::errc() && ptr == end && number > last && SameText(name, prefix + std::to_string(number)))
      last = number;
  }
  return last;
}

TLoginSettings ReadLoginSettings(TFrennIniFile& ini, const TConfigEdit& edit) {
  if (!ini.ValueExists(SECTION_LOGIN, "Username")) {
    WriteBack(ini, edit, "the keys of section Login", [](TFrennIniFile& f) {
      if (f.ValueExists(SECTION_LOGIN, "Username")) return false;
      f.WriteString(SECTION_LOGIN, "Username", TrimText(f.ReadString(SECTION_LOGIN, "Username", "")));
      f.WriteString(SECTION_LOGIN, "Password", TrimText(f.ReadString(SECTION_LOGIN, "Password", "")));
      f.WriteBool(SECTION_LOGIN, "RestrictToIP", f.ReadBool(SECTION_LOGIN, "RestrictToIP", false));
      return true;
    });
  }
  TLoginSettings login;
  login.username = TrimText(ini.ReadString(SECTION_LOGIN, "Username", ""));
  login.password = TrimText(ini.ReadString(SECTION_LOGIN, "Password", ""));
  login.restrictToIP = ini.ReadBool(SECTION_LOGIN, "RestrictToIP", false);
  login.accessToken = TrimText(ini.ReadString(SECTION_LOGIN, "AccessToken", ""));
  return login;
}

bool StoreAccessToken(TFrennIniFile& ini, const std::string& token, const TConfigEdit& edit) {
  return WriteBack(ini, edit, "the access token", [token](TFrennIniFile& f) {
    f.WriteString(SECTION_LOGIN, "Username", "");
    f.WriteString(SECTION_LOGIN, "Password", "");
    f.WriteString(SECTION_LOGIN, "AccessToken", token);
    return true;
  });
}

void MigrateAudioChat(TFrennIniFile& ini, const TConfigEdit& edit) {
  if (!ini.ValueExists(SECTION_AUDIO_CHAT, kLegacyACNumServers)) return;
  WriteBack(ini, edit, "the migration of the audio chat settings", [](TFrennIniFile& f) {
    if (!f.ValueExists(SECTION_AUDIO_CHAT, kLegacyACNumServers)) return false;
    MigrateAudioChatKeys(f);
    return true;
  });
}

void MigrateAudioChatKeys(TFrennIniFile& ini) {
  const int count = std::max(0, ini.ReadInteger(SECTION_AUDIO_CHAT, kLegacyACNumServers, 0));
  ini.WriteBool(SECTION_AUDIO_CHAT, "Enabled", count > 0);
  ini.DeleteKey(SECTION_AUDIO_CHAT, kLegacyACNumServers);
  if (count > 0) {
    const int port = ini.ReadInteger("ACServer1", "Port", DEFAULT_AUDIO_CHAT_PORT);
    ini.WriteInteger(SECTION_AUDIO_CHAT, "Port", port <= 0 ? DEFAULT_AUDIO_CHAT_PORT : port);
    ini.WriteString(SECTION_AUDIO_CHAT, "KeyPair", ini.ReadString("ACServer1", "KeyPair", ""));
    const int last = std::min(count, LastNumberedSection(ini, "ACServer"));
    for (int i = 1; i <= last; ++i) ini.EraseSection("ACServer" + std::to_string(i));
  }
}

TAudioChatSettings ReadAudioChatSettings(TFrennIniFile& ini, const TConfigEdit& edit) {
  MigrateAudioChat(ini, edit);
  return ReadAudioChatSettingsAsIs(ini);
}

TAudioChatSettings ReadAudioChatSettingsAsIs(const TFrennIniFile& ini) {
  TAudioChatSettings settings;
  settings.enabled = ini.ReadBool(SECTION_AUDIO_CHAT, "Enabled", true);
  const int port = ini.ReadInteger(SECTION_AUDIO_CHAT, "Port", DEFAULT_AUDIO_CHAT_PORT);
  settings.port = port <= 0 ? DEFAULT_AUDIO_CHAT_PORT : port;
  const int maxConnections =
      ini.ReadInteger(SECTION_AUDIO_CHAT, "MaxConnections", DEFAULT_AUDIO_CHAT_MAX_CONNECTIONS);
  settings.maxConnections = maxConnections <= 0 || maxConnections > DEFAULT_AUDIO_CHAT_MAX_CONNECTIONS
                                ? DEFAULT_AUDIO_CHAT_MAX_CONNECTIONS
                                : maxConnections;
  return settings;
}

TServerConfig ReadServerSection(TFrennIniFile& ini, int index) {
  TServerConfig cfg = ReadServerSectionAsIs(ini, index);
  MigrateServerSection(ini, index);
  if (cfg.relayTypeKey.empty()) cfg.relayTypeKey = "ipx";
  return cfg;
}

void MigrateServerSection(TFrennIniFile& ini, int index) {
  const std::string section = ServerSectionName(index);
  const TServerConfig cfg = ReadServerSectionAsIs(ini, index);
  if (cfg.relayTypeKey.empty()) ini.WriteString(section, "RelayType", "ipx");
  ini.DeleteKey(section, "GamePort");
  ini.DeleteKey(section, "UDPPort");
  ini.WriteInteger(section, "RelayPort", cfg.relayPort);
  if (ini.ValueExists(section, "ACServer")) {
    ini.WriteBool(section, "AudioChat", cfg.audioChat);
    ini.DeleteKey(section, "ACServer");
  }
}

TServerConfig ReadServerSectionAsIs(const TFrennIniFile& ini, int index) {
  const std::string section = ServerSectionName(index);
  TServerConfig cfg;
  cfg.index = index;
  cfg.id = TrimText(ini.ReadString(section, "ID", ""));
  cfg.relayTypeKey = ini.ReadString(section, "RelayType", "");
  cfg.name = TrimText(ini.ReadString(section, "Name", ""));
  cfg.host = TrimText(ini.ReadString(section, "Host", ""));
  cfg.tcpPort = ini.ReadInteger(section, "TCPPort", 0);
  cfg.relayPort = ini.ReadInteger(section, "RelayPort", 0);
  if (cfg.relayPort == 0) cfg.relayPort = ini.ReadInteger(section, "GamePort", 0);
  if (cfg.relayPort == 0) cfg.relayPort = ini.ReadInteger(section, "UDPPort", 0);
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
  cfg.tcpPort = ini.ReadInteger(section, "TCPPort", 0);
  cfg.relayPort = ini.ReadInteger(section, "RelayPort", 0);
  cfg.maxConnections = ini.ReadInteger(section, "MaxConnections", 0);
  cfg.password = ini.ReadString(section, "Password", "");
  cfg.hidePings = ini.ReadBool(section, "HidePings", true);
  cfg.audioChat = ini.ReadBool(section, "AudioChat", false);
  cfg.maxCodec = ini.ReadInteger(section, "MaxCodec", 0);
  cfg.maxCodecQuality = ini.ReadInteger(section, "MaxCodecQuality", 0);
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
