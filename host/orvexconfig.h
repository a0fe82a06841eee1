#pragma once
// Readers of orvexserver.conf with their defaults and clamps, and the migration of legacy keys.
// Every function works on the caller's in-memory copy (TFrennIniFile). Those that the format says
// "write back" at once (migrations, the created login keys, a generated local password, a stored access
// token) hand their change to a TConfigEdit. The default one is TFrennIniFile::Edit: under the file's lock
// it reads the file again into the caller's copy, applies the change there when the file as it is still
// needs it, writes it back, and passes on Edit's std::runtime_error; the copy then holds the file as
// written. The load passes its own, which keeps a change it could not write (see TOrvexServers). The
// migration of a game-server section (MigrateServerSection) changes only the copy and waits for the
// caller's write-back.
// Threads: not thread safe; one thread at a time uses an INI copy.

#include <functional>
#include <string>

#include "foundation/FrennUtils.h"  // TrimText
#include "webclient/orvexhoviserverclient.h"  // TWebServiceSettings

namespace orvex {

class TFrennIniFile;

// A change to write back: applied to the file as it is, it answers whether it changed anything. It owns
// what it writes (a value made once, such as a new password, is the same each time it is applied).
using TConfigChange = std::function<bool(TFrennIniFile&)>;
// Writes a change back into the file of ini and leaves ini holding the change; answers whether the change
// is in the file (false: kept by the writer, to be written later). what names the change for a log line.
using TConfigEdit = std::function<bool(TFrennIniFile& ini, const std::string& what, TConfigChange change)>;

inline constexpr const char* CONF_FILE_NAME = "orvexserver.conf";
inline constexpr const char* CONF_DEFAULT_FILE_NAME = "orvexserver_default.conf";
inline constexpr const char* SECTION_ORVEX_SERVER = "OrvexServer";
inline constexpr const char* SECTION_LOGIN = "Login";
inline constexpr const char* SECTION_AUDIO_CHAT = "AudioChat";
// Key of OrvexServer: 1 while the Server Manager has added or deleted game-server sections that the running
// daemon did not add or delete itself; every load of the daemon's servers removes it.
inline constexpr const char* KEY_SERVERS_CHANGED = "ServersChangedSinceLoad";

inline constexpr int DEFAULT_PING_PORT = 9666;
inline constexpr int DEFAULT_ADMIN_PORT = 9660;
inline constexpr int DEFAULT_AUDIO_CHAT_PORT = 9987;
// The voice connection limit: the most connections of all game servers with voice together, and the
// most clients of the voice server. Also the upper end of the setting.
inline constexpr int DEFAULT_AUDIO_CHAT_MAX_CONNECTIONS = 512;
inline constexpr int DEFAULT_LOG_LEVEL = 1;
inline constexpr size_t WELCOME_MESSAGE_MAX_CHARS = 300;
// The welcome text travels Base64-encoded (with its line breaks) in login reply 200, which must fit the
// 1024-byte message buffer: 1024 - 12 (header) - 8 (relay port, address, port) - 1 (NUL) - 4 (trailer).
inline constexpr size_t WELCOME_MESSAGE_MAX_BASE64_BYTES = 999;

// "Server<n>".
std::string ServerSectionName(int index);

// A port of 0 or less, or above 65535, becomes def.
int ClampPort(int port, int def);

// LogLevel of OrvexServer: default 1; below 0 or above 3 gives 1.
int ReadLogLevel(const TFrennIniFile& ini);

// PingPort of OrvexServer. When the key is absent (older files kept the ping port under AdminPort):
// PingPort := AdminPort (default 9666), AdminPort deleted, written back. Then clamped (default 9666).
int MigrateAndReadPingPort(TFrennIniFile& ini, const TConfigEdit& edit = {});
// AdminPort of OrvexServer. When absent: AdminPort := LocalAdminPort (default 9660), LocalAdminPort
// deleted, written back. Then clamped (default 9660). Run after MigrateAndReadPingPort.
int MigrateAndReadAdminPort(TFrennIniFile& ini, const TConfigEdit& edit = {});

// LocalAddress of OrvexServer, trimmed; empty means all local addresses.
std::string ReadLocalAddress(const TFrennIniFile& ini);
// Password of OrvexServer (the remote admin password), not trimmed; empty: no remote administration.
std::string ReadRemoteAdminPassword(const TFrennIniFile& ini);
// LocalPassword of OrvexServer; when empty a new one from newPassword() is written and written back.
std::string ReadLocalAdminPassword(TFrennIniFile& ini, const std::function<std::string()>& newPassword,
                                   const TConfigEdit& edit = {});
// NumServers of OrvexServer, default 0.
int ReadNumServers(const TFrennIniFile& ini);
// The highest n of the sections named prefix<n> ("Server", "ACServer"); 0 when there is none.
int LastNumberedSection(const TFrennIniFile& ini, const std::string& prefix);

struct TLoginSettings {
  std::string username;  // trimmed
  std::string password;  // trimmed
  bool restrictToIP = false;
  std::string accessToken;  // trimmed
};
// Section Login. When Username is absent, Username, Password and RestrictToIP are written with the
// values just read and written back, so the operator finds the keys.
TLoginSettings ReadLoginSettings(TFrennIniFile& ini, const TConfigEdit& edit = {});
// After a successful login: Username and Password empty, AccessToken := token; written back. Answers
// whether it is in the file (see TConfigEdit).
bool StoreAccessToken(TFrennIniFile& ini, const std::string& token, const TConfigEdit& edit = {});

struct TAudioChatSettings {
  bool enabled = true;
  int port = DEFAULT_AUDIO_CHAT_PORT;  // 0 or less gives 9987; no upper clamp
  // MaxConnections: the voice connection limit; 0 or less, or above 512, gives 512.
  int maxConnections = DEFAULT_AUDIO_CHAT_MAX_CONNECTIONS;
};
// Moves the legacy NumServers of AudioChat and section ACServer1 into Enabled, Port and KeyPair, erases
// the ACServer<n> sections and writes back. Nothing when the legacy key is absent.
void MigrateAudioChat(TFrennIniFile& ini, const TConfigEdit& edit = {});
// The same change on the copy alone (the caller writes it back).
void MigrateAudioChatKeys(TFrennIniFile& ini);
// Section AudioChat, after MigrateAudioChat.
TAudioChatSettings ReadAudioChatSettings(TFrennIniFile& ini, const TConfigEdit& edit = {});
// Section AudioChat as the file holds it, without the migration (a legacy file reads as its defaults).
TAudioChatSettings ReadAudioChatSettingsAsIs(const TFrennIniFile& ini);

// One game-server section as the host reads it.
struct TServerConfig {
  int index = 0;  // section number
  std::string id;
  std::string relayTypeKey;  // the text of RelayType
  int relayType = 1;         // every RelayType text loads as the IPX relay
  std::string name;
  std::string host;
  std::string localAddress;  // only read by the reload form
  int tcpPort = 0;
  int relayPort = 0;
  int maxConnections = 0;
  std::string password;
  bool hidePings = true;
  bool audioChat = true;
  int maxCodec = 2;
  int maxCodecQuality = 7;
  bool noPlayerRooms = true;
  bool friendPrivateAccess = false;
  bool friendRooms = false;
  std::string welcomeMessage;
  bool welcomeMessageCut = false;  // cut further so that login reply 200 fits its buffer
};

// Server<index> as a load reads it, migrating the copy on the way (MigrateServerSection). Texts trimmed;
// WelcomeMessage cut to 300 characters.
TServerConfig ReadServerSection(TFrennIniFile& ini, int index);
// The migration of Server<index> in the copy (nothing is written): an empty RelayType is written "ipx";
// RelayPort falls back to GamePort then UDPPort (first non-zero), those two are deleted and RelayPort is
// always written; a legacy ACServer becomes AudioChat (value > 0) and is deleted. Running it twice
// changes nothing more.
void MigrateServerSection(TFrennIniFile& ini, int index);
// The values ReadServerSection gives, read without migrating or writing anything (the legacy keys are
// read as the migration would take them; RelayType stays as the file has it, possibly empty).
TServerConfig ReadServerSectionAsIs(const TFrennIniFile& ini, int index);
// Server<index> as the reload of one running server reads it: no migration, Name, Host and Password
// not trimmed, LocalAddress read, AudioChat / MaxCodec / MaxCodecQuality default to 0.
TServerConfig ReadServerSectionForReload(const TFrennIniFile& ini, int index);

// PlayerBaseKey of OrvexServer: the base key of the player-credential decryption, shared with the
// players' client program; default BASE_KEY. Trimmed.
std::string ReadPlayerBaseKey(const TFrennIniFile& ini);
// True for exactly 32 ASCII letters and digits.
bool IsValidPlayerBaseKey(const std::string& key);

// The web service and update service settings of OrvexServer (all trimmed; none is written back):
// WebServiceURL (a trailing "/" removed), ConsumerKey, ConsumerSecret and CAFile, with the built-in
// values as defaults; and UpdateHost (host and optional port of the update service).
TWebServiceSettings ReadWebServiceSettings(const TFrennIniFile& ini);
std::string ReadUpdateHost(const TFrennIniFile& ini);

// The text, or its longest prefix ending at a character boundary, whose Base64 form (as login reply
// 200 carries it) has at most WELCOME_MESSAGE_MAX_BASE64_BYTES bytes; cut tells whether it was cut.
std::string FitWelcomeMessage(const std::string& text, bool& cut);

// The first maxChars characters of a UTF-8 text, characters counted as UTF-16 code units (a character
// outside the basic plane counts two and is never split; a byte that is not valid UTF-8 counts one).
std::string CutToChars(const std::string& text, size_t maxChars);

}  // namespace orvex
