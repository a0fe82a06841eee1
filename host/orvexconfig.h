#pragma once
// Readers of orvexserver.conf with their defaults and clamps, and the changes the host makes to it (the
// migration of legacy keys, the created login keys, a generated local password, a stored access token,
// the audio chat key pair). Readers work on the caller's in-memory copy (TFrennIniFile). A change is
// never written here: each function answers it as a TConfChange whose keys carry the values the copy
// holds (what the writer saw) and the values wanted; the caller applies it to its copy
// (TConfStore::Apply) and writes it through its one TConfStore, which writes a key only where it still
// holds what the copy held.
// Threads: not thread safe; one thread at a time uses an INI copy.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/FrennUtils.h"  // TrimText
#include "host/confstore.h"         // TConfChange
#include "webclient/orvexhoviserverclient.h"  // TWebServiceSettings

namespace orvex {

class TFrennIniFile;

inline constexpr const char* CONF_FILE_NAME = "orvexserver.conf";
inline constexpr const char* CONF_DEFAULT_FILE_NAME = "orvexserver_default.conf";
// The default configuration beside confFilename when it is a regular file there, else "": what a write over
// a missing configuration file starts from (TConfStore), for the daemon and the Server Manager alike.
std::string DefaultConfFileFor(const std::string& confFilename);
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

// A number key whose value the readers refused: not a number, or outside the range the key holds (a port
// outside 1..65535 is never cut to another port). It then reads as the key's default, as a text that is not
// a number does.
struct TRefusedValue {
  std::string section;
  std::string key;
  std::string value;  // as the file holds it
  int min = 0;
  int max = 0;
};
using TRefusals = std::vector<TRefusedValue>;
// "TCPPort=99999 in section Server1 is not a number from 1 to 65535".
std::string RefusalText(const TRefusedValue& refused);
// The integer key of section, or def when it is absent or empty; a value that is not a number or lies
// outside min..max reads as def too and is added to refused (may be null).
int ReadIntegerInRange(const TFrennIniFile& ini, const std::string& section, const std::string& key, int def,
                       int min, int max, TRefusals* refused);
inline constexpr int MIN_PORT = 1;
inline constexpr int MAX_PORT = 65535;

// LogLevel of OrvexServer: default 1; below 0 or above 3 gives 1.
int ReadLogLevel(const TFrennIniFile& ini);

// One key of a plain section as a change names it: seen is what ini holds there (nullopt: absent).
TConfKey PlainKey(const TFrennIniFile& ini, const std::string& section, const std::string& key,
                  std::optional<std::string> wanted);

// PingPort of OrvexServer (default 9666; a value outside 1..65535 is refused, see TRefusedValue).
int ReadPingPort(const TFrennIniFile& ini, TRefusals* refused = nullptr);
// When PingPort is absent (older files kept the ping port under AdminPort): PingPort := AdminPort
// (default 9666), AdminPort deleted. nullopt when PingPort is present.
std::optional<TConfChange> PingPortMigration(const TFrennIniFile& ini);
// AdminPort of OrvexServer (default 9660; a value outside 1..65535 is refused).
int ReadAdminPort(const TFrennIniFile& ini, TRefusals* refused = nullptr);
// When AdminPort is absent: AdminPort := LocalAdminPort (default 9660), LocalAdminPort deleted. Made after
// the PingPort migration is applied to ini. nullopt when AdminPort is present.
std::optional<TConfChange> AdminPortMigration(const TFrennIniFile& ini);

// LocalAddress of OrvexServer, trimmed; empty means all local addresses.
std::string ReadLocalAddress(const TFrennIniFile& ini);
// Password of OrvexServer (the remote admin password), not trimmed; empty: no remote administration.
std::string ReadRemoteAdminPassword(const TFrennIniFile& ini);
// LocalPassword of OrvexServer as it is (empty: none yet).
std::string ReadLocalAdminPassword(const TFrennIniFile& ini);
// The generated password `made` in place of an empty LocalPassword; nullopt when ini holds one. A password
// another writer stores meanwhile wins: the change then ends in crConflict with the file's value.
std::optional<TConfChange> LocalPasswordChange(const TFrennIniFile& ini, const std::string& made);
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
// Section Login as it is.
TLoginSettings ReadLoginSettings(const TFrennIniFile& ini);
// When Username is absent: Username, Password and RestrictToIP written with the values read, so the
// operator finds the keys. nullopt when Username is present.
std::optional<TConfChange> LoginKeysChange(const TFrennIniFile& ini);
// After a successful login: Username and Password empty, AccessToken := token. Credentials or a token
// that another writer saves meanwhile win (crConflict): the next load logs in with what the file holds.
TConfChange AccessTokenChange(const TFrennIniFile& ini, const std::string& token);

struct TAudioChatSettings {
  bool enabled = true;
  int port = DEFAULT_AUDIO_CHAT_PORT;  // a value outside 1..65535 is refused and gives 9987
  // MaxConnections: the voice connection limit; a value outside 1..512 is refused and gives 512.
  int maxConnections = DEFAULT_AUDIO_CHAT_MAX_CONNECTIONS;
  TRefusals refused;  // the values refused above
};
// Moves the legacy NumServers of AudioChat and section ACServer1 into Enabled, Port and KeyPair, and
// erases the ACServer<n> sections: the change of the keys, then one change per section erased. Empty when
// the legacy key is absent.
std::vector<TConfChange> AudioChatMigration(const TFrennIniFile& ini);
// Section AudioChat as the file holds it (after the migration is applied; a legacy file reads as its
// defaults).
TAudioChatSettings ReadAudioChatSettingsAsIs(const TFrennIniFile& ini);
// The voice kit's new key pair under KeyPair of AudioChat, where it is absent or empty.
TConfChange KeyPairChange(const TFrennIniFile& ini, const std::string& keyPair);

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
  // TCPPort or RelayPort (or a legacy relay port) outside 1..65535 or not a number: that port reads as 0,
  // so the section is not loaded, and the legacy relay ports are not taken in its place.
  TRefusals refused;
};

// Server<index> as a load reads it, after its migration (ServerSectionMigration) is applied to ini.
// Texts trimmed; WelcomeMessage cut to 300 characters; an empty RelayType reads "ipx".
TServerConfig ReadServerSection(const TFrennIniFile& ini, int index);
// What names Server<index> of ini in a change: its ID, name and ports as the section holds them (the
// legacy relay ports not taken for RelayPort).
TServerSectionMark ServerSectionMarkOf(const TFrennIniFile& ini, int index);
// The migration of Server<index>: an empty RelayType becomes "ipx"; RelayPort falls back to GamePort then
// UDPPort (first non-zero), those two are deleted and RelayPort is always written; a legacy ACServer
// becomes AudioChat (value > 0) and is deleted. nullopt when ini has no such section or it needs nothing;
// applied once, it is needed no more.
std::optional<TConfChange> ServerSectionMigration(const TFrennIniFile& ini, int index);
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
