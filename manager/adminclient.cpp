#include "manager/adminclient.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <vector>

#include "foundation/FrennBuffer.h"
#include "foundation/FrennData.h"
#include "foundation/FrennFileLock.h"
#include "foundation/FrennIniFile.h"
#include "foundation/FrennSockets.h"
#include "foundation/FrennUtils.h"
#include "host/clients.h"
#include "host/orvexconfig.h"
#include "host/orvexconsts.h"
#include "host/serverloadplan.h"
#include "host/serversection.h"

namespace orvex {

namespace {

constexpr const char* kDirectSaved =
    "Server configuration has been saved directly to the configuration file and will take effect once the "
    "server has been started.";
constexpr const char* kDirectSaveFailed =
    "An attempt was made to save server configuration directly to the configuration file, but it failed.";
constexpr const char* kDirectDeleteFailed =
    "An attempt was made to delete the server configuration directly from the configuration file, but it "
    "failed.";
constexpr const char* kCommunicationError = "Communication error with server!";
constexpr const char* kSectionChanged =
    "The daemon did not save or delete this server: the configuration file no longer holds its section as "
    "the daemon loaded it (game servers were added, deleted or changed there without the daemon). Reload "
    "Servers loads every server again from the configuration file.";
constexpr const char* kReloadToRetry =
    "  Reload Servers loads every server again from the configuration file.";
constexpr const char* kCannotName =
    "This server cannot be named to the daemon: it is not registered (it has no ID), and neither is another "
    "game server. Reload Servers restarts every server with the configuration file's settings.";
constexpr const char* kSavedReloadNeeded =
    "Server configuration has been saved to the configuration file. This server is not registered (it has no "
    "ID), and neither is another game server, so the daemon cannot be asked to restart it alone: the changes "
    "take effect when the servers are reloaded.";
// The beginnings and ends of the messages for a server without ID that the host may take for another.
constexpr const char* kRefusedStart =
    "This server cannot be named to the daemon: it is not registered (it has no ID), and ";
constexpr const char* kRefusedEnd = " Reload Servers loads every server again from the configuration file.";
constexpr const char* kSavedStart =
    "Server configuration has been saved to the configuration file. This server is not registered (it has no "
    "ID), and ";
constexpr const char* kSavedEnd =
    " So the daemon was not asked to apply it: the changes take effect when the servers are reloaded.";
constexpr const char* kDeletedStart =
    "Server deleted from the configuration file. It is not registered (it has no ID), and ";
constexpr const char* kDeletedEnd =
    " So the daemon was not asked to stop it: it may keep running until the servers are reloaded.";
constexpr const char* kDeletedReloadNeeded =
    "Server deleted from the configuration file. It is not registered (it has no ID), and neither is another "
    "game server, so the daemon cannot be asked to stop it alone: it keeps running until the servers are "
    "reloaded.";

// The player protocol's hello and the game server's answers to it (accepted, or full).
constexpr uint16_t kPlayerHello = 104;
constexpr uint16_t kPlayerHelloAccepted = 100;
constexpr uint16_t kPlayerServerFull = 300;

constexpr const char* kNumServers = "NumServers";
// How long a request waits for the lock to store a generated password that could not be stored before.
constexpr int kPasswordRetryWaitMs = 100;
// The members of a server object that name its section (TServerSectionMark; see the header).
constexpr const char* kSectionName = "SectionName";
constexpr const char* kSectionTCPPort = "SectionTCPPort";
constexpr const char* kSectionRelayPort = "SectionRelayPort";

std::string Clean(const std::string& text) { return StripControlChars(text); }

// A key's text as a data object keeps it: "=" and the text, or "" for a key the file did not hold.
std::string EncodeSeenText(const std::optional<std::string>& text) {
  return text ? "=" + *text : std::string();
}
std::optional<std::string> DecodeSeenText(const std::string& kept) {
  if (kept.empty()) return std::nullopt;
  return kept.substr(1);
}

std::optional<std::string> KeyText(const TFrennIniFile& ini, const std::string& section,
                                   const std::string& key) {
  if (!ini.ValueExists(section, key)) return std::nullopt;
  return ini.ReadString(section, key, "");
}

// "A", "A and B", "A, B and C".
std::string JoinLabels(const std::vector<std::string>& labels) {
  std::string text;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) text += i + 1 == labels.size() ? " and " : ", ";
    text += labels[i];
  }
  return text;
}

}  // namespace

// How a data object's field is read from its key and written back.
enum class TAdminFieldKind { afText, afTrimmed, afInteger, afBool, afRelayType };

struct TOrvexAdminClient::TField {
  const char* member;   // of the data object
  const char* section;  // a plain section; nullptr: the server's own
  const char* key;
  const char* label;  // as the menu names it
  TAdminFieldKind kind;
  int def = 0;          // what the client reads for an absent key (integer, Boolean)
  int hostDef = 0;      // what the host's load reads for it (game-server keys)
  bool hidden = false;  // never shown or edited: only its text as read is kept (AccessToken)
};

namespace {

using TAdminField = TOrvexAdminClient::TField;
using AK = TAdminFieldKind;

// The keys of a game-server section, in the order they are written.
const std::vector<TAdminField>& AdminServerKeys() {
  static const std::vector<TAdminField> fields{
      {"Name", nullptr, "Name", "Name", AK::afTrimmed},
      {"Host", nullptr, "Host", "Host", AK::afTrimmed},
      {"TCPPort", nullptr, "TCPPort", "TCP Port", AK::afInteger},
      {"RelayPort", nullptr, "RelayPort", "Relay Port", AK::afInteger},
      {"RelayType", nullptr, "RelayType", "Relay Type", AK::afRelayType},
      {"MaxConnections", nullptr, "MaxConnections", "Max Connections", AK::afInteger},
      {"Password", nullptr, "Password", "Password", AK::afTrimmed},
      {"HidePings", nullptr, "HidePings", "Hide Pings", AK::afBool, 1, 1},
      {"NoPlayerRooms", nullptr, "NoPlayerRooms", "No Player Rooms", AK::afBool, 0, 1},
      {"FriendPrivateAccess", nullptr, "FriendPrivateAccess", "Friend Private Access", AK::afBool},
      {"FriendRooms", nullptr, "FriendRooms", "Friend Rooms", AK::afBool},
      {"WelcomeMessage", nullptr, "WelcomeMessage", "Welcome Message", AK::afTrimmed},
      {"AudioChat", nullptr, "AudioChat", "Audio Chat", AK::afBool, 1, 1},
      {"MaxCodec", nullptr, "MaxCodec", "Audio Chat Codec", AK::afInteger, 0, 2},
      {"MaxCodecQuality", nullptr, "MaxCodecQuality", "Audio Chat Codec Quality", AK::afInteger, 0, 7},
  };
  return fields;
}

const std::vector<TAdminField>& AdminCredentialKeys() {
  static const std::vector<TAdminField> fields{
      {"Username", SECTION_LOGIN, "Username", "Username", AK::afText},
      {"Password", SECTION_LOGIN, "Password", "Password", AK::afText},
      {"RestrictToIP", SECTION_LOGIN, "RestrictToIP", "Restrict to IP", AK::afBool},
      {"AccessToken", SECTION_LOGIN, "AccessToken", "Access Token", AK::afText, 0, 0, true},
  };
  return fields;
}

const std::vector<TAdminField>& AdminAudioChatKeys() {
  static const std::vector<TAdminField> fields{
      {"Enabled", SECTION_AUDIO_CHAT, "Enabled", "Enabled", AK::afBool, 1},
      {"Port", SECTION_AUDIO_CHAT, "Port", "Port", AK::afInteger, DEFAULT_AUDIO_CHAT_PORT},
  };
  return fields;
}

const std::vector<TAdminField>& AdminRemoteKeys() {
  static const std::vector<TAdminField> fields{
      {"Password", SECTION_ORVEX_SERVER, "Password", "Remote Password", AK::afText},
      {"Port", SECTION_ORVEX_SERVER, "AdminPort", "Port", AK::afInteger, DEFAULT_ADMIN_PORT},
  };
  return fields;
}

const std::vector<TAdminField>& AdminLogKeys() {
  static const std::vector<TAdminField> fields{
      {"LogPath", SECTION_ORVEX_SERVER, "LogPath", "Path", AK::afText},
      {"LogLevel", SECTION_ORVEX_SERVER, "LogLevel", "Log Level", AK::afInteger, DEFAULT_LOG_LEVEL},
  };
  return fields;
}

// The field's value in a data object as the file's text.
std::string FieldKeyText(TFrennData& data, const TAdminField& f) {
  switch (f.kind) {
    case AK::afText:
    case AK::afTrimmed:
      return Clean(data.GetStringValue(f.member));
    case AK::afInteger:
      return std::to_string(data.GetIntValue(f.member));
    case AK::afBool:
      return data.GetBoolValue(f.member) ? "1" : "0";
    case AK::afRelayType:
      return RelayTypeToKey(data.GetIntValue(f.member));
  }
  return "";
}

// Sets the field of data from its key in section of ini, as this client reads it (or, hostDefaults, with
// the defaults of the host's load).
void SetFieldFromKey(TFrennData& data, const TAdminField& f, const TFrennIniFile& ini,
                     const std::string& section, bool hostDefaults = false) {
  const int def = hostDefaults ? f.hostDef : f.def;
  switch (f.kind) {
    case AK::afText:
      data.SetStringValue(f.member, ini.ReadString(section, f.key, ""));
      return;
    case AK::afTrimmed:
      data.SetStringValue(f.member, TrimText(ini.ReadString(section, f.key, "")));
      return;
    case AK::afInteger:
      data.SetIntValue(f.member, ini.ReadInteger(section, f.key, def));
      return;
    case AK::afBool:
      data.SetBoolValue(f.member, ini.ReadBool(section, f.key, def != 0));
      return;
    case AK::afRelayType:
      data.SetIntValue(f.member, RELAY_TYPE_IPX);  // every value loads as the IPX relay
      return;
  }
}

// The field as this client reads it from section of ini, as the file's text.
std::string ReadKeyText(const TAdminField& f, const TFrennIniFile& ini, const std::string& section) {
  TFrennData scratch;
  SetFieldFromKey(scratch, f, ini, section);
  return FieldKeyText(scratch, f);
}

void CopyAdminField(TFrennData& to, const TAdminField& f, TFrennData& from) {
  switch (f.kind) {
    case AK::afText:
    case AK::afTrimmed:
      to.SetStringValue(f.member, from.GetStringValue(f.member));
      return;
    case AK::afInteger:
    case AK::afRelayType:
      to.SetIntValue(f.member, from.GetIntValue(f.member));
      return;
    case AK::afBool:
      to.SetBoolValue(f.member, from.GetBoolValue(f.member));
      return;
  }
}

std::string ReadMember(const TAdminField& f) { return std::string("Read.") + f.member; }
std::string ReadAsMember(const TAdminField& f) { return std::string("ReadAs.") + f.member; }

// Keeps in data what a menu read of its fields: each key's text as the file held it, and the field's value
// as the menu showed it (the text it is written as). With setValues, the fields themselves are set too.
void NoteKeysRead(TFrennData& data, const std::vector<TAdminField>& fields, const TFrennIniFile& ini,
                  const std::string& serverSection, bool setValues) {
  for (const TAdminField& f : fields) {
    const std::string section = f.section != nullptr ? f.section : serverSection;
    data.SetStringValue(ReadMember(f), EncodeSeenText(KeyText(ini, section, f.key)));
    if (f.hidden) continue;
    data.SetStringValue(ReadAsMember(f), ReadKeyText(f, ini, section));
    if (setValues) SetFieldFromKey(data, f, ini, section);
  }
  data.SetBoolValue("KeysRead", true);
}

// The keys of the fields whose value differs from the one the menu read: seen the key's text then, wanted
// the new text.
std::vector<TConfKey> ChangedKeys(TFrennData& data, const std::vector<TAdminField>& fields,
                                  const TConfSection& serverSection) {
  std::vector<TConfKey> keys;
  for (const TAdminField& f : fields) {
    if (f.hidden) continue;
    const std::string wanted = FieldKeyText(data, f);
    if (wanted == data.GetStringValue(ReadAsMember(f))) continue;
    TConfKey k;
    k.section = f.section != nullptr ? TConfSection::Named(f.section) : serverSection;
    k.key = f.key;
    k.seen = DecodeSeenText(data.GetStringValue(ReadMember(f)));
    k.wanted = wanted;
    keys.push_back(std::move(k));
  }
  return keys;
}

// After a write: the keys written are what the object has read there.
void NoteKeysWritten(TFrennData& data, const std::vector<TAdminField>& fields,
                     const std::vector<TConfKey>& keys) {
  for (const TConfKey& k : keys) {
    for (const TAdminField& f : fields) {
      if (AsciiLower(f.key) != AsciiLower(k.key)) continue;
      data.SetStringValue(ReadMember(f), EncodeSeenText(k.wanted));
      if (!f.hidden) data.SetStringValue(ReadAsMember(f), k.wanted.value_or(""));
    }
  }
}

std::string AdminFieldLabel(const std::vector<TAdminField>& fields, const std::string& key) {
  for (const TAdminField& f : fields)
    if (AsciiLower(f.key) == AsciiLower(key)) return f.label;
  return key;
}

// Why a change was dropped because another writer changed some of its keys meanwhile.
std::string ConflictText(const TConfChange& change, const TConfChangeResult& result,
                         const std::vector<TAdminField>& fields) {
  std::vector<std::string> labels;
  for (size_t i = 0; i < change.keys.size(); ++i) {
    const TConfKey& k = change.keys[i];
    const std::optional<std::string> now = i < result.fileValues.size() ? result.fileValues[i] : std::nullopt;
    if (now == k.seen || now == k.wanted) continue;
    const std::string label = AdminFieldLabel(fields, k.key);
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
  }
  if (labels.empty()) return result.reason;
  return JoinLabels(labels) + (labels.size() == 1 ? " was" : " were") +
         " changed in the configuration file by another writer since this menu read " +
         (labels.size() == 1 ? "it" : "them") +
         ", so nothing was written. Open the menu again to see what the file holds now, then make the "
         "change again.";
}

}  // namespace

TOrvexAdminClient::TOrvexAdminClient(const std::string& confFilename)
    : TFrennTcpCli(2, false),
      FConfigFilename(confFilename),
      FStore(std::make_unique<TConfStore>(confFilename, DefaultConfFileFor(confFilename))) {
  const TFrennIniFile& conf = ReadConf();
  int port = conf.ReadInteger(SECTION_ORVEX_SERVER, "AdminPort", DEFAULT_ADMIN_PORT);
  if (port < 1 || port > 65535) port = DEFAULT_ADMIN_PORT;
  FPingPort = conf.ReadInteger(SECTION_ORVEX_SERVER, "PingPort", DEFAULT_PING_PORT);
  if (FPingPort < 1 || FPingPort > 65535) FPingPort = DEFAULT_PING_PORT;
  FPassword = conf.ReadString(SECTION_ORVEX_SERVER, "LocalPassword", "");
  if (FPassword.empty()) {
    FPassword = NewGUIDString(false);
    FPasswordPending = true;
    StorePassword(TFrennFileLock::kDefaultWaitMs);
  }
  std::string address = ReadLocalAddress(conf);
  if (!IsValidIPv4Address(address)) address = "127.0.0.1";
  SetHost(address);
  SetPort(static_cast<uint16_t>(port));
  SetConnectTimeout(kConnectTimeoutMs);
  SetOnRead([this](TFrennTcpCli&, TTcpClient*, TFrennSocketBuffer& readBuffer, bool&) { ReadReply(readBuffer); });
}

TOrvexAdminClient::~TOrvexAdminClient() {
  Disconnect();
  FConf.reset();
  FStore.reset();
}

void TOrvexAdminClient::StorePassword(int waitMs) {
  // The key as this client read it; a second try after another writer left it empty.
  std::optional<std::string> seen = KeyText(FStore->Known(), SECTION_ORVEX_SERVER, "LocalPassword");
  for (int attempt = 0; attempt < 2 && FPasswordPending; ++attempt) {
    TConfChange change;
    change.what = "the new local admin password";
    change.keys.push_back({TConfSection::Named(SECTION_ORVEX_SERVER), "LocalPassword", seen, FPassword});
    TConfWriteResult result;
    try {
      result = FStore->Write({change}, waitMs);
    } catch (const std::exception& e) {
      result.status = TConfWriteStatus::wsFailed;
      result.reason = e.what();
    }
    if (!result.Ok() || result.changes.empty()) {
      FStartWarning =
          "The new local admin password could not be stored in the configuration file: " + result.reason +
          "  Until it is (it is tried again at each request), the daemon does not accept this Server "
          "Manager's requests.";
      return;
    }
    const TConfChangeResult& r = result.changes.front();
    if (r.status == TConfChangeStatus::crConflict) {
      // Another writer stored a password first: that one is the daemon's too.
      const std::optional<std::string> stored = r.fileValues.empty() ? std::nullopt : r.fileValues.front();
      if (stored && !stored->empty()) {
        FPassword = *stored;
        FPasswordPending = false;
      } else {
        seen = stored;
      }
      continue;
    }
    FPasswordPending = r.status != TConfChangeStatus::crApplied && r.status != TConfChangeStatus::crAlready;
  }
  if (!FPasswordPending) FStartWarning.clear();
}

TFrennIniFile& TOrvexAdminClient::ReadConf() {
  try {
    FConf = FStore->Read();
  } catch (const std::exception&) {
    FConf.reset();
  }
  if (!FConf) FConf = std::make_unique<TFrennIniFile>("");
  return *FConf;
}

void TOrvexAdminClient::SetReplyTimeouts(int replyTimeoutMs, int reloadTimeoutMs) {
  FReplyTimeoutMs = replyTimeoutMs;
  FReloadTimeoutMs = reloadTimeoutMs;
}

std::string TOrvexAdminClient::HostPort() const { return Host() + ":" + std::to_string(Port()); }

void TOrvexAdminClient::SetNotReached() {
  FLastError = "Could not connect to the server at [" + HostPort() + "].  Make sure it is running.";
}

void TOrvexAdminClient::SetNoReply() { FLastError = "The server at [" + HostPort() + "] did not reply in time."; }

void TOrvexAdminClient::BeginBudget(int budgetMs) {
  FBudgetActive = true;
  FBudgetEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
  FBudgetFailed = TRequestResult::rrReply;
}

void TOrvexAdminClient::EndBudget() {
  FBudgetActive = false;
  SetConnectTimeout(kConnectTimeoutMs);
}

int TOrvexAdminClient::BudgetLeftMs() const {
  if (!FBudgetActive) return INT_MAX;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(FBudgetEnd - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool TOrvexAdminClient::CanNameServer(TFrennData& server) {
  server.SetBoolValue("ReloadNeeded", false);
  if (!TrimText(server.GetStringValue("ID")).empty()) return true;
  TRequestResult res = TRequestResult::rrNotConnected;
  TStatusReply status;
  const TNaming naming = NameWithoutId(server, res, status);
  if (naming == TNaming::nmNamed) return true;
  RefuseNaming(server, naming);
  return false;
}

TOrvexAdminClient::TNaming TOrvexAdminClient::NameWithoutId(TFrennData& server, TRequestResult& res,
                                                            TStatusReply& status) {
  res = TRequestResult::rrNotConnected;
  status = TStatusReply{};
  const int index = server.GetIntValue("Index");
  int sectionMax = 0;
  int loadMax = 0;
  int loadMaxWithoutKit = 0;
  bool serversChanged = false;
  try {
    // A copy of its own: FConf keeps what the operator's menu read, which the next write is judged against.
    const TFrennIniFile conf(FConfigFilename);
    const int count = conf.ReadInteger(SECTION_ORVEX_SERVER, kNumServers, 0);
    int withoutId = 0;
    int which = 0;
    for (int k = 1; k <= count; ++k) {
      const std::string section = ServerSectionName(k);
      if (!conf.SectionExists(section) || !TrimText(conf.ReadString(section, "ID", "")).empty()) continue;
      ++withoutId;
      which = k;
    }
    if (withoutId != 1 || which != index) return TNaming::nmOtherUnregistered;
    sectionMax = conf.ReadInteger(ServerSectionName(index), "MaxConnections", 0);
    // Whether the daemon's voice kit started is not told over the admin port, and it changes the limits
    // of the load when the file enables audio chat: either plan may be the one the daemon ran.
    const std::vector<int> plan = PlanServerLoad(conf, true);
    const std::vector<int> planWithoutKit = PlanServerLoad(conf, false);
    if (index < static_cast<int>(plan.size())) {
      loadMax = plan[static_cast<size_t>(index)];
      loadMaxWithoutKit = planWithoutKit[static_cast<size_t>(index)];
    }
    serversChanged = conf.ReadBool(SECTION_ORVEX_SERVER, KEY_SERVERS_CHANGED, false);
  } catch (...) {
    return TNaming::nmOtherUnregistered;
  }
  if (serversChanged) return TNaming::nmServersChanged;
  res = AskStatus("", status);
  if (res == TRequestResult::rrNoReply) return TNaming::nmNoReply;
  // Not reached, or no server without ID at the host: no other server can be taken for this one.
  if (res != TRequestResult::rrReply || status.code != ADMIN_SERVER_STATUS) return TNaming::nmNamed;
  // The host runs the section at what its load left of the section's maximum, or at the section's own
  // maximum once a start re-read it.
  const bool pending = FPendingIndex == index && status.maxConnections == FPendingMaxConnections;
  const auto planned = [&status](int max) { return max > 0 && status.maxConnections == max; };
  if (planned(loadMax) || planned(loadMaxWithoutKit) || status.maxConnections == sectionMax || pending)
    return TNaming::nmNamed;
  FHostMaxConnections = status.maxConnections;
  FSectionMaxConnections = sectionMax;
  FLoadMaxConnections = loadMax;
  FLoadMaxConnectionsWithoutKit = loadMaxWithoutKit;
  return TNaming::nmSettingsDiffer;
}

std::string TOrvexAdminClient::NamingReason(TNaming naming) const {
  if (naming == TNaming::nmServersChanged)
    return "game servers were added or deleted in the configuration file since the daemon loaded its "
           "servers, so the daemon's first server without an ID, which it would take for this one, may be "
           "another server.";
  // A section that the host's connection limits lower is described as a load takes it.
  std::string section = Format("this server's section has %d", FSectionMaxConnections);
  std::vector<int> limited;  // what the load makes of it with and without the voice kit, where that differs
  for (int max : {FLoadMaxConnections, FLoadMaxConnectionsWithoutKit})
    if (max > 0 && max != FSectionMaxConnections && std::find(limited.begin(), limited.end(), max) == limited.end())
      limited.push_back(max);
  if (limited.size() == 1)
    section += Format(" (%d within the daemon's total connection limit)", limited[0]);
  else if (limited.size() == 2)
    section += Format(" (%d or %d within the daemon's connection limits, as its voice kit runs or not)", limited[0],
                      limited[1]);
  return Format(
      "the daemon's first server without an ID, which it would take for this one, has Max Connections %d "
      "where %s, so it may be another server.",
      FHostMaxConnections, section.c_str());
}

void TOrvexAdminClient::RefuseNaming(TFrennData& server, TNaming naming) {
  switch (naming) {
    case TNaming::nmNamed:
      return;
    case TNaming::nmNoReply:
      SetNoReply();
      return;
    case TNaming::nmOtherUnregistered:
      FLastError = kCannotName;
      return;
    case TNaming::nmServersChanged:
    case TNaming::nmSettingsDiffer:
      FLastError = kRefusedStart + NamingReason(naming) + kRefusedEnd;
      server.SetBoolValue("ReloadNeeded", true);
      return;
  }
}

void TOrvexAdminClient::MarkReloadNeeded(TFrennData& server) {
  const std::string kept = FLastError;  // the caller's result, which this question does not change
  const TRequestResult res = Exchange(ADMIN_GET_SERVER_STATUS, "", nullptr, FReplyTimeoutMs, false);
  FLastError = kept;
  const bool mayRun = res == TRequestResult::rrNoReply || res == TRequestResult::rrFailed ||
                      (res == TRequestResult::rrReply && FResponseCode == ADMIN_SERVER_STATUS);
  server.SetBoolValue("ReloadNeeded", mayRun);
}

int TOrvexAdminClient::ProbeGameServer(int tcpPort) {
  if (tcpPort < 1 || tcpPort > 65535) return 0;
  if (BudgetLeftMs() <= 0) return -1;
  TFrennTcpCli probe(2, false);
  probe.SetHost(Host());
  probe.SetPort(static_cast<uint16_t>(tcpPort));
  probe.SetConnectTimeout(static_cast<uint32_t>(std::min<int>(kConnectTimeoutMs, BudgetLeftMs())));
  if (!probe.Connect()) return 0;
  TFrennSocketBuffer& hello = probe.Buffer();
  hello.Clear();
  hello.WriteUInt16(kPlayerHello);
  hello.WriteUInt16(0);  // size: patched by the send
  hello.WriteInt64(0);   // clientId
  hello.WriteUInt8(kPlayerClientType);
  hello.Send(true, true, 0);
  uint16_t code = 0;
  const bool replied = probe.WaitForResponse(
      std::max(1, std::min(FReplyTimeoutMs, BudgetLeftMs())),
      [&code](TFrennTcpCli& cli, TTcpClient*, TFrennSocketBuffer& reply, bool&) {
        if (reply.ReadFromSocket(cli.ClientSocket(), -1, true) >= 12) code = reply.ReadUInt16();
      },
      true);
  probe.Disconnect();
  if (!replied) return -1;
  return code == kPlayerHelloAccepted || code == kPlayerServerFull ? 1 : 0;
}

bool TOrvexAdminClient::Answered(TRequestResult res) {
  if (res == TRequestResult::rrNotConnected) SetNotReached();
  if (res == TRequestResult::rrNoReply) SetNoReply();
  return res == TRequestResult::rrReply;
}

bool TOrvexAdminClient::Ask(uint16_t code, const std::string& id, int waitMs) {
  return Answered(Exchange(code, id, nullptr, waitMs, false)) && DecodeReply();
}

TOrvexAdminClient::TRequestResult TOrvexAdminClient::AskStatus(const std::string& id, TStatusReply& status) {
  status = TStatusReply{};
  const TRequestResult res = Exchange(ADMIN_GET_SERVER_STATUS, id, nullptr, FReplyTimeoutMs, true);
  if (res != TRequestResult::rrReply) return res;
  status.code = FResponseCode;
  if (FResponseCode == ADMIN_SERVER_STATUS) {
    TFrennSocketBuffer& reply = ReadBuffer();
    status.online = reply.ReadBool();
    status.maxConnections = reply.ReadUInt16();
    status.numConnections = reply.ReadUInt16();
    status.numGameRooms = reply.ReadUInt16();
  }
  Disconnect();
  return res;
}

// ---- configuration operations ----

std::unique_ptr<TFrennData> TOrvexAdminClient::GetOrvexCredentials() {
  auto result = std::make_unique<TFrennData>();
  NoteKeysRead(*result, AdminCredentialKeys(), ReadConf(), "", true);
  return result;
}

bool TOrvexAdminClient::WriteConf(const std::vector<TConfChange>& changes, const std::vector<TField>& fields,
                                  TConfWriteResult& result, const TServerSectionMark& mark) {
  FWriteError.clear();
  try {
    result = FStore->Write(changes);
  } catch (const std::exception& e) {
    result = TConfWriteResult{};
    result.reason = e.what();
  }
  switch (result.status) {
    case TConfWriteStatus::wsWritten:
    case TConfWriteStatus::wsUnchanged:
      break;
    case TConfWriteStatus::wsLockBusy:
      FWriteError = result.reason + " Try again once it is free.";
      return false;
    case TConfWriteStatus::wsFileChanged:
      FWriteError = result.reason + " Open the menu again once the file is complete.";
      return false;
    case TConfWriteStatus::wsFailed:
      FWriteError =
          result.reason.empty() ? std::string("The configuration file could not be written.") : result.reason;
      return false;
  }
  for (size_t i = 0; i < changes.size() && i < result.changes.size(); ++i) {
    const TConfChangeResult& r = result.changes[i];
    if (r.status == TConfChangeStatus::crApplied || r.status == TConfChangeStatus::crAlready) continue;
    if (i > 0) continue;  // a change that goes with the first one (the mark of servers changed)
    if (r.status == TConfChangeStatus::crConflict)
      FWriteError = ConflictText(changes[i], r, fields);
    else if (r.status == TConfChangeStatus::crNotFound)
      FWriteError = NotFoundText(mark, FindServerSections(TFrennIniFile(FConfigFilename), mark).size());
    else
      FWriteError = r.reason + ". Nothing was written.";
    return false;
  }
  return true;
}

bool TOrvexAdminClient::SaveSettings(TFrennData& settings, const std::vector<TField>& fields,
                                     const std::string& what, const std::vector<TConfKey>& extra) {
  FLastError.clear();
  if (!settings.GetBoolValue("KeysRead")) NoteKeysRead(settings, fields, FStore->Known(), "", false);
  std::vector<TConfKey> keys = ChangedKeys(settings, fields, TConfSection{});
  if (keys.empty()) return true;  // nothing changed: nothing to write
  keys.insert(keys.end(), extra.begin(), extra.end());
  TConfChange change;
  change.what = what;
  change.keys = keys;
  TConfWriteResult result;
  if (!WriteConf({change}, fields, result)) {
    FLastError = FWriteError;
    return false;
  }
  NoteKeysWritten(settings, fields, keys);
  return true;
}

bool TOrvexAdminClient::UpdateOrvexCredentials(TFrennData& creds) {
  const std::vector<TField>& fields = AdminCredentialKeys();
  if (!creds.GetBoolValue("KeysRead")) NoteKeysRead(creds, fields, FStore->Known(), "", false);
  // A new account: the token the menu read was issued to the old one, so it goes, and the next load
  // logs in with the new account. A changed Restrict to IP alone keeps it (the account is the same, and
  // the file may hold no password once the daemon logged in).
  std::vector<TConfKey> extra;
  const std::vector<TConfKey> changed = ChangedKeys(creds, fields, TConfSection{});
  const bool account = std::any_of(changed.begin(), changed.end(), [](const TConfKey& k) {
    return k.key == std::string("Username") || k.key == std::string("Password");
  });
  const std::optional<std::string> token = DecodeSeenText(creds.GetStringValue("Read.AccessToken"));
  if (account && token && !token->empty())
    extra.push_back({TConfSection::Named(SECTION_LOGIN), "AccessToken", token, std::string()});
  return SaveSettings(creds, fields, "the Orvex credentials", extra);
}

std::unique_ptr<TFrennData> TOrvexAdminClient::GetAudioChatSettings() {
  auto result = std::make_unique<TFrennData>();
  NoteKeysRead(*result, AdminAudioChatKeys(), ReadConf(), "", true);
  return result;
}

bool TOrvexAdminClient::UpdateAudioChatSettings(TFrennData& settings) {
  return SaveSettings(settings, AdminAudioChatKeys(), "the audio chat settings");
}

std::unique_ptr<TFrennData> TOrvexAdminClient::GetRemoteAdminServerSettings() {
  auto result = std::make_unique<TFrennData>();
  NoteKeysRead(*result, AdminRemoteKeys(), ReadConf(), "", true);
  return result;
}

bool TOrvexAdminClient::UpdateRemoteAdminServerSettings(TFrennData& settings) {
  return SaveSettings(settings, AdminRemoteKeys(), "the admin server settings");
}

std::unique_ptr<TFrennData> TOrvexAdminClient::GetLogSettings() {
  auto result = std::make_unique<TFrennData>();
  NoteKeysRead(*result, AdminLogKeys(), ReadConf(), "", true);
  return result;
}

bool TOrvexAdminClient::UpdateLogSettings(TFrennData& settings) {
  FLastError.clear();
  const std::string path = Clean(settings.GetStringValue("LogPath"));
  const int level = settings.GetIntValue("LogLevel");
  if (!SaveSettings(settings, AdminLogKeys(), "the log settings")) return false;
  FOperation = "apply the new log settings (they are stored in the configuration file)";
  const TRequestResult res = Exchange(
      ADMIN_UPDATE_LOG_SETTINGS, "",
      [&](TFrennSocketBuffer& buffer) {
        buffer.WriteAnsiString(path);
        buffer.WriteInt8(static_cast<int8_t>(level));
      },
      FReplyTimeoutMs, false);
  if (res == TRequestResult::rrFailed) return false;
  // The file is stored: a host that is not running reads it at its next start.
  if (res != TRequestResult::rrReply) return true;
  return DecodeReply();
}

std::unique_ptr<TFrennData> TOrvexAdminClient::GetServerIDs() {
  const TFrennIniFile& conf = ReadConf();
  auto result = std::make_unique<TFrennData>();
  result->Add(true);
  const int count = conf.ReadInteger(SECTION_ORVEX_SERVER, kNumServers, 0);
  for (int i = 1; i <= count; ++i) {
    const std::string section = ServerSectionName(i);
    TFrennData* entry = result->Add();
    entry->SetIntValue("Index", i);
    entry->SetStringValue("ID", TrimText(conf.ReadString(section, "ID", "")));
    entry->SetStringValue("Name", TrimText(conf.ReadString(section, "Name", "")));
    entry->SetIntValue("TCPPort", conf.ReadInteger(section, "TCPPort", 0));
  }
  return result;
}

std::unique_ptr<TFrennData> TOrvexAdminClient::GetServer(int index) {
  const TFrennIniFile& conf = ReadConf();
  const std::string section = ServerSectionName(index);
  if (!conf.SectionExists(section)) return nullptr;
  auto server = std::make_unique<TFrennData>();
  server->SetIntValue("Index", index);
  server->SetStringValue("ID", TrimText(conf.ReadString(section, "ID", "")));
  NoteKeysRead(*server, AdminServerKeys(), conf, section, true);
  SetSectionMark(*server);
  return server;
}

// ---- requests ----

void TOrvexAdminClient::WriteRequestHeader(uint16_t code, const std::string& id) {
  TFrennSocketBuffer& buffer = Buffer();
  buffer.Clear();
  buffer.WriteUInt16(code);
  buffer.WriteUInt16(0);  // size: patched by the send
  buffer.WriteInt64(0);   // clientId
  buffer.WriteAnsiString(FPassword);
  buffer.WriteAnsiString(id);
}

void TOrvexAdminClient::WriteServerRequestHeader(TFrennData& server, uint16_t code) {
  WriteRequestHeader(code, server.GetStringValue("ID"));
}

void TOrvexAdminClient::WriteServerSettings(TFrennSocketBuffer& buffer, TFrennData& server) {
  buffer.WriteAnsiString(server.GetStringValue("Name"));
  buffer.WriteAnsiString(server.GetStringValue("Host"));
  buffer.WriteAnsiString(server.GetStringValue("Password"));
  buffer.WriteUInt16(static_cast<uint16_t>(server.GetIntValue("TCPPort")));
  buffer.WriteUInt16(static_cast<uint16_t>(server.GetIntValue("RelayPort")));
  buffer.WriteInt8(static_cast<int8_t>(server.GetIntValue("RelayType")));
  buffer.WriteUInt16(static_cast<uint16_t>(server.GetIntValue("MaxConnections")));
  buffer.WriteBool(server.GetBoolValue("NoPlayerRooms"));
  buffer.WriteBool(server.GetBoolValue("FriendRooms"));
  buffer.WriteBool(server.GetBoolValue("FriendPrivateAccess"));
  buffer.WriteBool(server.GetBoolValue("HidePings"));
  buffer.WriteAnsiString(server.GetStringValue("WelcomeMessage"));
  buffer.WriteBool(server.GetBoolValue("AudioChat"));
  buffer.WriteUInt8(static_cast<uint8_t>(server.GetIntValue("MaxCodec")));
  buffer.WriteUInt8(static_cast<uint8_t>(server.GetIntValue("MaxCodecQuality")));
}

TOrvexAdminClient::TRequestResult TOrvexAdminClient::Exchange(uint16_t code, const std::string& id,
                                                              const TFieldWriter& writeFields, int waitMs,
                                                              bool keepReply) {
  try {
    return Request(code, id, writeFields, waitMs, keepReply);
  } catch (const std::exception& e) {
    Disconnect();
    FLastError = e.what();
    return TRequestResult::rrFailed;
  }
}

TOrvexAdminClient::TRequestResult TOrvexAdminClient::Request(uint16_t code, const std::string& id,
                                                             const TFieldWriter& writeFields, int waitMs,
                                                             bool keepReply) {
  FResponseCode = 0;
  FServerID.clear();
  FMaxClients = 0;
  FReplyReason.clear();
  if (FBudgetActive) {
    if (FBudgetFailed != TRequestResult::rrReply) return FBudgetFailed;
    if (BudgetLeftMs() <= 0) return FBudgetFailed = TRequestResult::rrNoReply;
    SetConnectTimeout(static_cast<uint32_t>(std::min<int>(kConnectTimeoutMs, BudgetLeftMs())));
  }
  // A generated password the file did not take yet: the daemon knows only the file's.
  if (FPasswordPending) StorePassword(kPasswordRetryWaitMs);
  if (!Connect()) {
    if (FBudgetActive) FBudgetFailed = TRequestResult::rrNotConnected;
    return TRequestResult::rrNotConnected;
  }
  if (FBudgetActive) waitMs = std::max(1, std::min(waitMs, BudgetLeftMs()));
  WriteRequestHeader(code, id);
  if (writeFields) writeFields(Buffer());
  if (Buffer().Overflowed()) {
    // Sending what fits would be a different request.
    Disconnect();
    throw std::runtime_error("The request is too large to be sent to the server.");
  }
  Buffer().Send(true, true, 0);
  const bool replied = WaitForResponse(waitMs, nullptr, !keepReply);
  if (!replied || !keepReply) Disconnect();
  if (!replied && FBudgetActive) FBudgetFailed = TRequestResult::rrNoReply;
  return replied ? TRequestResult::rrReply : TRequestResult::rrNoReply;
}

void TOrvexAdminClient::ReadReply(TFrennSocketBuffer& readBuffer) {
  if (readBuffer.ReadFromSocket(ClientSocket(), -1, true) < 1) return;
  const uint16_t msgId = readBuffer.ReadUInt16();
  const uint16_t size = readBuffer.ReadUInt16();
  readBuffer.ReadInt64();  // clientId
  FResponseCode = msgId;
  FServerID = readBuffer.ReadAnsiString();
  if (FResponseCode == ADMIN_MAX_CONNECTIONS_EXCEEDED || FResponseCode == ADMIN_AUDIO_CHAT_MAX_EXCEEDED)
    FMaxClients = readBuffer.ReadUInt16();
  // A refused or failed write names what was not written and why, in a text after the ID (a host that
  // sends none leaves it empty). It ends before the trailer of the frame as received.
  if (FResponseCode == ADMIN_SERVER_SECTION_CHANGED || FResponseCode == ADMIN_UNHANDLED_EXCEPTION) {
    constexpr int kTrailerBytes = 4;
    const int end = std::min<int>(size, readBuffer.Size()) - kTrailerBytes;
    if (readBuffer.Position() < end) {
      const std::string reason = readBuffer.ReadAnsiString();
      if (!readBuffer.Malformed() && readBuffer.Position() <= end) FReplyReason = TrimText(Clean(reason));
    }
  }
}

bool TOrvexAdminClient::DecodeReply() {
  FLastError.clear();
  switch (FResponseCode) {
    case 256:
    case ADMIN_SERVER_STOPPED:
    case ADMIN_SERVER_STARTED:
    case ADMIN_SERVER_DELETED:
    case ADMIN_SERVER_UPDATED:
    case ADMIN_SERVER_ADDED:
    case ADMIN_SERVER_STATUS:
    case ADMIN_SERVERS_RELOADED:
    case ADMIN_LOG_SETTINGS_UPDATED:
      return true;
    case ADMIN_SERVER_NOT_STARTED:
      FLastError =
          "Server not added as it failed to start.\\nMake sure ports are not in use by another process.";
      return false;
    case ADMIN_SERVER_NOT_FOUND:
      FLastError = "Server not found.";
      return false;
    case ADMIN_AUTH_FAILED:
      FLastError = "Authentication failed!";
      if (FPasswordPending) FLastError += "  " + FStartWarning;
      return false;
    case ADMIN_MAX_CONNECTIONS_EXCEEDED:
      FLastError = Format("Max connections exceeds server maximum (%d).", FMaxClients);
      return false;
    case ADMIN_MAX_CONNECTIONS_TOO_LOW:
      FLastError = "Max connections must be set to at least 2.";
      return false;
    case ADMIN_TCP_PORT_IN_USE:
      FLastError = "TCP Port is in use by another server.";
      return false;
    case ADMIN_RELAY_PORT_IN_USE:
      FLastError = "Relay port is in use by another server.";
      return false;
    case ADMIN_AUDIO_CHAT_MAX_EXCEEDED:
      FLastError = Format("Max connections exceeds server audio chat maximum (%d).", FMaxClients);
      return false;
    case ADMIN_SERVER_SECTION_CHANGED:
      FLastError = FReplyReason.empty() ? std::string(kSectionChanged)
                   : FOperation == "add this server"
                       ? "The daemon did not add this server: " + FReplyReason + kReloadToRetry
                       : "The daemon did not save or delete this server: " + FReplyReason + kReloadToRetry;
      return false;
    case ADMIN_UNHANDLED_EXCEPTION:
      FLastError = FailedOnHostText();
      return false;
    default:
      FLastError = kCommunicationError;
      return false;
  }
}

std::string TOrvexAdminClient::FailedOnHostText() const {
  std::string text = "The daemon could not " +
                     (FOperation.empty() ? std::string("do what was asked") : FOperation) + " (reply 500).";
  if (!FReplyReason.empty()) return text + " " + FReplyReason;
  // The common cause: the daemon could not write the configuration file because another program holds
  // its lock (an operator's flock, another Server Manager).
  try {
    const TFrennFileLock probe(FConfigFilename, 0);
  } catch (const TFileLockBusy&) {
    return text + " Another program holds the configuration file's lock (" +
           TFrennFileLock::LockFileName(FConfigFilename) +
           ") right now, so the daemon could not write the file: try again once it is free.";
  } catch (const std::exception& e) {
    return text + " The configuration file's lock cannot be taken (" + e.what() +
           "), so the daemon could not write the file.";
  }
  return text + " It could not write the configuration file, or failed otherwise; the daemon's log says why.";
}

bool TOrvexAdminClient::DirectUpdateResult(bool written, bool& flag, TFrennData& server, const char* flagName) {
  FLastError = written ? kDirectSaved : kDirectSaveFailed;
  if (!written && !FWriteError.empty()) FLastError += "  " + FWriteError;  // why, e.g. the lock was held
  flag = written;
  if (written) server.SetBoolValue(flagName, true);
  return written;
}

bool TOrvexAdminClient::UpdateServer(TFrennData& server) {
  FResponseCode = 0;
  FLastError.clear();
  FOperation = "save this server";
  server.SetBoolValue("Updated", false);
  server.SetBoolValue("ReloadNeeded", false);
  bool flag = false;
  const std::string id = server.GetStringValue("ID");
  int hostMax = -1;  // for a server without ID: what the host holds for it now
  if (id.empty()) {
    TRequestResult res = TRequestResult::rrNotConnected;
    TStatusReply status;
    const TNaming naming = NameWithoutId(server, res, status);
    if (naming == TNaming::nmNoReply) {
      SetNoReply();
      return false;
    }
    // A server that cannot be named to the host goes to the file; the host may have to reload to use it.
    if (naming != TNaming::nmNamed) {
      if (!DirectUpdateResult(UpdateServerInFile(server), flag, server, "Updated")) return false;
      if (naming == TNaming::nmOtherUnregistered) {
        MarkReloadNeeded(server);
        if (server.GetBoolValue("ReloadNeeded")) FLastError = kSavedReloadNeeded;
      } else {
        server.SetBoolValue("ReloadNeeded", true);
        FLastError = kSavedStart + NamingReason(naming) + kSavedEnd;
      }
      return true;
    }
    if (status.code == ADMIN_SERVER_STATUS) hostMax = status.maxConnections;
  }
  // The operator's fields, and the file's values of every other field.
  std::unique_ptr<TFrennData> record = server.Clone();
  if (!RecordForHost(server, *record)) return false;
  const TRequestResult res = Exchange(
      ADMIN_UPDATE_SERVER, id, [&](TFrennSocketBuffer& buffer) { WriteServerSettings(buffer, *record); },
      FReplyTimeoutMs, false);
  if (res == TRequestResult::rrFailed) return false;
  if (res == TRequestResult::rrNotConnected)
    return DirectUpdateResult(UpdateServerInFile(server), flag, server, "Updated");
  if (res == TRequestResult::rrNoReply) {
    SetNoReply();
    return false;
  }
  const bool ok = DecodeReply();
  // A server without ID that the host does not run takes the file's settings when it starts.
  const bool notRunning = id.empty() && FResponseCode == ADMIN_SERVER_NOT_FOUND;
  if (!ok && (FLastError == kCommunicationError || notRunning))
    return DirectUpdateResult(UpdateServerInFile(server), flag, server, "Updated");
  if (FResponseCode == ADMIN_SERVER_SECTION_CHANGED) server.SetBoolValue("ReloadNeeded", true);
  if (FResponseCode == ADMIN_SERVER_UPDATED) {
    // The host wrote its section with the record: the server object is what the section holds now.
    for (const TField& f : AdminServerKeys()) {
      CopyAdminField(server, f, *record);
      server.SetStringValue(ReadMember(f), EncodeSeenText(FieldKeyText(*record, f)));
      server.SetStringValue(ReadAsMember(f), FieldKeyText(*record, f));
    }
    SetSectionMark(server);
  }
  // The host keeps the server's running settings until it restarts it.
  if (ok && hostMax >= 0) {
    FPendingIndex = server.GetIntValue("Index");
    FPendingMaxConnections = hostMax;
  }
  server.SetBoolValue("Updated", true);
  return ok;
}

void TOrvexAdminClient::NoteServerRead(TFrennData& server) {
  if (server.GetBoolValue("KeysRead")) return;
  // Made by hand: what the menus read of its section is what the store knows of it.
  const TFrennIniFile& known = FStore->Known();
  const std::vector<int> found = FindServerSections(known, MarkOf(server));
  if (found.size() == 1) {
    NoteKeysRead(server, AdminServerKeys(), known, ServerSectionName(found[0]), false);
    return;
  }
  // None known: every field is the operator's, over keys seen absent.
  const TFrennIniFile none("");
  NoteKeysRead(server, AdminServerKeys(), none, ServerSectionName(1), false);
}

bool TOrvexAdminClient::RecordForHost(TFrennData& server, TFrennData& record) {
  NoteServerRead(server);
  // Read again just before the request, without the lock: what the daemon compares the record with.
  const TFrennIniFile now(FConfigFilename);
  const std::vector<int> found = FindServerSections(now, MarkOf(server));
  // The daemon itself refuses a save over a file without the server's section, or cut short.
  if (found.size() != 1 || !now.ParsesWhole() || now.LoadError() != 0) return true;
  const std::string section = ServerSectionName(found[0]);
  std::vector<std::string> changedMeanwhile;
  for (const TField& f : AdminServerKeys()) {
    const std::string wanted = FieldKeyText(server, f);
    if (wanted != server.GetStringValue(ReadAsMember(f))) {
      // The operator's field: refused when another writer changed it meanwhile.
      const std::optional<std::string> seen = DecodeSeenText(server.GetStringValue(ReadMember(f)));
      if (KeyText(now, section, f.key) != seen && ReadKeyText(f, now, section) != wanted)
        changedMeanwhile.push_back(f.label);
      continue;
    }
    // Any other field: as the file holds it now, read as the daemon's load reads it.
    SetFieldFromKey(record, f, now, section, true);
  }
  if (changedMeanwhile.empty()) return true;
  FLastError =
      JoinLabels(changedMeanwhile) + (changedMeanwhile.size() == 1 ? " was" : " were") +
      " changed in the configuration file by another writer since this server was opened, so nothing "
      "was saved. Open the server again to see what the file holds now, then make the change again.";
  return false;
}

bool TOrvexAdminClient::AddServer(TFrennData& server) {
  FResponseCode = 0;
  FLastError.clear();
  FOperation = "add this server";
  server.SetBoolValue("ReloadNeeded", false);
  bool flag = false;
  const TRequestResult res = Exchange(
      ADMIN_ADD_SERVER, "", [&](TFrennSocketBuffer& buffer) { WriteServerSettings(buffer, server); },
      FReplyTimeoutMs, true);
  if (res == TRequestResult::rrFailed) return false;
  if (res == TRequestResult::rrNotConnected)
    return DirectUpdateResult(AddServerToFile(server), flag, server, "Added");
  if (res == TRequestResult::rrNoReply) {
    SetNoReply();
    return false;
  }
  const bool ok = DecodeReply();
  if (!ok && FLastError == kCommunicationError) {
    Disconnect();
    // The host runs, but did not add the server: its list and the file's differ until a reload.
    return DirectUpdateResult(AddServerToFile(server), flag, server, "Added");
  }
  server.SetBoolValue("ReloadNeeded", FResponseCode == ADMIN_SERVER_SECTION_CHANGED);
  if (FResponseCode == ADMIN_SERVER_ADDED) {
    server.SetStringValue("ID", FServerID);
    server.SetIntValue("Index", ReadBuffer().ReadUInt16());
    SetSectionMark(server);
  }
  server.SetBoolValue("Added", true);
  Disconnect();
  return ok;
}

namespace {

void SetRunState(TFrennData& server, bool online) {
  server.SetBoolValue("Online", online);
  server.SetIntValue("NumConnections", 0);
  server.SetIntValue("NumGameRooms", 0);
}

}  // namespace

bool TOrvexAdminClient::StopServer(TFrennData& server) {
  FOperation = "stop this server";
  return RunStateRequest(server, ADMIN_STOP_SERVER, false);
}

bool TOrvexAdminClient::StartServer(TFrennData& server) {
  FOperation = "start this server";
  return RunStateRequest(server, ADMIN_START_SERVER, true);
}

bool TOrvexAdminClient::RunStateRequest(TFrennData& server, uint16_t code, bool online) {
  FResponseCode = 0;
  FLastError.clear();
  if (!CanNameServer(server)) return false;
  if (!Ask(code, server.GetStringValue("ID"), FReplyTimeoutMs)) return false;
  SetRunState(server, online);
  return true;
}

bool TOrvexAdminClient::DeleteServer(TFrennData& server) {
  FResponseCode = 0;
  FLastError.clear();
  FOperation = "delete this server";
  server.SetBoolValue("ReloadNeeded", false);
  const std::string id = server.GetStringValue("ID");
  // Sections move down behind a deleted one (below, on every success): a pending value no longer belongs
  // to its number.
  if (id.empty()) {
    TRequestResult res = TRequestResult::rrNotConnected;
    TStatusReply status;
    const TNaming naming = NameWithoutId(server, res, status);
    if (naming == TNaming::nmNoReply) {
      SetNoReply();
      return false;
    }
    if (naming == TNaming::nmNamed) {
      // The host deletes the server it runs; one it does not run (not reached, or not found) is only in
      // the file.
      res = Exchange(ADMIN_DELETE_SERVER, "", nullptr, FReplyTimeoutMs, false);
      if (res == TRequestResult::rrFailed) return false;
      if (res == TRequestResult::rrNoReply) {
        SetNoReply();
        return false;
      }
      if (res == TRequestResult::rrReply) {
        const bool ok = DecodeReply();
        if (FResponseCode != ADMIN_SERVER_NOT_FOUND) {
          if (ok) FPendingIndex = 0;
          if (FResponseCode == ADMIN_SERVER_SECTION_CHANGED) server.SetBoolValue("ReloadNeeded", true);
          return ok;
        }
        FLastError.clear();
      }
    }
    if (!DeleteServerFromFile(server)) {
      FLastError = kDirectDeleteFailed;
      if (!FWriteError.empty()) FLastError += "  " + FWriteError;
      return false;
    }
    FPendingIndex = 0;
    if (naming == TNaming::nmOtherUnregistered) {
      MarkReloadNeeded(server);
      if (server.GetBoolValue("ReloadNeeded")) FLastError = kDeletedReloadNeeded;
    } else if (naming != TNaming::nmNamed) {
      server.SetBoolValue("ReloadNeeded", true);
      FLastError = kDeletedStart + NamingReason(naming) + kDeletedEnd;
    }
    return true;
  }
  if (!Ask(ADMIN_DELETE_SERVER, id, FReplyTimeoutMs)) {
    if (FResponseCode == ADMIN_SERVER_SECTION_CHANGED) server.SetBoolValue("ReloadNeeded", true);
    return false;
  }
  FPendingIndex = 0;
  return true;
}

bool TOrvexAdminClient::GetServerStatus(TFrennData& server) {
  FResponseCode = 0;
  FLastError.clear();
  FOperation = "tell this server's status";
  server.SetBoolValue("StatusUnknown", false);
  server.SetBoolValue("NotNamed", false);
  server.SetBoolValue("ReloadNeeded", false);
  const std::string id = server.GetStringValue("ID");
  TRequestResult res = TRequestResult::rrNotConnected;
  TStatusReply status;
  if (TrimText(id).empty()) {
    // The question whether the host's first server without ID is this one is its status request too.
    const TNaming naming = NameWithoutId(server, res, status);
    if (naming != TNaming::nmNamed && naming != TNaming::nmNoReply) {
      RefuseNaming(server, naming);
      server.SetBoolValue("NotNamed", true);
      server.SetBoolValue("StatusUnknown", true);
      return false;
    }
  } else {
    res = AskStatus(id, status);
  }
  if (res == TRequestResult::rrNoReply) server.SetBoolValue("StatusUnknown", true);
  if (!Answered(res)) return false;
  const bool ok = DecodeReply();
  if (status.code == ADMIN_SERVER_STATUS) {
    server.SetBoolValue("Online", status.online);
    server.SetIntValue("MaxConnections", status.maxConnections);
    server.SetIntValue("NumConnections", status.numConnections);
    server.SetIntValue("NumGameRooms", status.numGameRooms);
  } else {
    SetRunState(server, false);
  }
  return ok;
}

bool TOrvexAdminClient::ReloadServers() {
  FResponseCode = 0;
  FLastError.clear();
  FOperation = "reload the servers";
  if (!Ask(ADMIN_RELOAD_SERVERS, "", FReloadTimeoutMs)) return false;
  // The host loaded every server from the file again (its load removed the file's mark of changed
  // servers): its list and its settings are the file's.
  FPendingIndex = 0;
  return true;
}

bool TOrvexAdminClient::PingServer(const std::string& /*serverId*/) {
  TOrvexServerPingClient ping;
  if (!ping.Connect(Host(), static_cast<uint16_t>(FPingPort), 1024)) return false;
  bool alive = false;
  int elapsed = 0;
  do {
    TFrennSocketBuffer& buffer = *ping.Buffer();
    buffer.Clear();
    buffer.WriteUInt16(255);
    buffer.WriteUInt16(0);
    buffer.WriteInt64(0);
    buffer.Send(true, true, 0);
    if (ping.WaitForResponse(100, nullptr, true))
      alive = ping.ReadBuffer()->ReadFromSocket(ping.ClientSocket(), -1, true) >= 1;
    elapsed += 100;
  } while (!alive && elapsed < 2000);
  ping.Disconnect();
  return alive;
}

// ---- direct file operations ----

TServerSectionMark TOrvexAdminClient::MarkOf(TFrennData& server) {
  TServerSectionMark mark;
  mark.id = TrimText(server.GetStringValue("ID"));
  mark.name = server.GetStringValue(kSectionName);
  mark.tcpPort = server.GetIntValue(kSectionTCPPort);
  mark.relayPort = server.GetIntValue(kSectionRelayPort);
  return mark;
}

std::string TOrvexAdminClient::NotFoundText(const TServerSectionMark& mark, size_t found) {
  // Never a number read earlier: another writer may have moved the sections since.
  if (found <= 1)
    return "The configuration file no longer holds this server's section as it was when the server was "
           "opened "
           "(game servers were added, deleted or changed there meanwhile), so nothing was written. Open the "
           "server again from the game servers list.";
  return Format(
      "The configuration file holds %d sections that could be this server's (%s), so nothing was written.",
      static_cast<int>(found), mark.id.empty() ? "without an ID, with its name and ports" : "with its ID");
}

void TOrvexAdminClient::SetSectionMark(TFrennData& server) {
  server.SetStringValue(kSectionName, TrimText(Clean(server.GetStringValue("Name"))));
  server.SetIntValue(kSectionTCPPort, server.GetIntValue("TCPPort"));
  server.SetIntValue(kSectionRelayPort, server.GetIntValue("RelayPort"));
}

TConfChange TOrvexAdminClient::MarkServersChanged() {
  // The daemon's servers and the file's differ until its next load, which removes the key: every Server
  // Manager (this run or a later one) then knows that the daemon's numbers and its first server without
  // ID may not be the file's. Whatever the file holds there, the key is to be 1.
  TConfChange change;
  change.what = "the mark of game servers changed without the daemon";
  change.keys.push_back({TConfSection::Named(SECTION_ORVEX_SERVER), KEY_SERVERS_CHANGED, std::nullopt, "1"});
  return change;
}

bool TOrvexAdminClient::AddServerToFile(TFrennData& server) {
  TConfChange add;
  add.what = "the new game server " + TrimText(Clean(server.GetStringValue("Name")));
  add.kind = TConfChangeKind::ckAddServer;
  for (const TField& f : AdminServerKeys())
    add.keys.push_back({TConfSection{}, f.key, std::nullopt, FieldKeyText(server, f)});
  TConfWriteResult result;
  // The section's number is known once it is written: a refused add leaves the object new, so that the
  // same answers can be saved again.
  if (!WriteConf({add, MarkServersChanged()}, AdminServerKeys(), result)) return false;
  server.SetIntValue("Index", result.changes.front().serverIndex);
  FPendingIndex = 0;
  SetSectionMark(server);
  for (const TField& f : AdminServerKeys()) {
    server.SetStringValue(ReadMember(f), EncodeSeenText(FieldKeyText(server, f)));
    server.SetStringValue(ReadAsMember(f), FieldKeyText(server, f));
  }
  server.SetBoolValue("KeysRead", true);
  return true;
}

bool TOrvexAdminClient::UpdateServerInFile(TFrennData& server) {
  NoteServerRead(server);
  const TServerSectionMark mark = MarkOf(server);
  TConfChange change;
  change.what = "the settings of game server " + mark.name;
  change.keys = ChangedKeys(server, AdminServerKeys(), TConfSection::Server(mark));
  // Nothing changed: nothing to write, as long as the file still holds the server.
  if (change.keys.empty()) {
    FWriteError.clear();
    const size_t found = FindServerSections(TFrennIniFile(FConfigFilename), mark).size();
    if (found != 1) FWriteError = NotFoundText(mark, found);
    return found == 1;
  }
  TConfWriteResult result;
  if (!WriteConf({change}, AdminServerKeys(), result, mark)) return false;
  if (result.changes.front().serverIndex > 0) server.SetIntValue("Index", result.changes.front().serverIndex);
  NoteKeysWritten(server, AdminServerKeys(), change.keys);
  SetSectionMark(server);  // what the section holds now
  return true;
}

bool TOrvexAdminClient::DeleteServerFromFile(TFrennData& server) {
  const TServerSectionMark mark = MarkOf(server);
  TConfChange remove;
  remove.what = "the deletion of game server " + mark.name;
  remove.kind = TConfChangeKind::ckDeleteServer;
  remove.server = mark;
  remove.keys = MarkServersChanged().keys;  // only with the deletion
  TConfWriteResult result;
  if (!WriteConf({remove}, AdminServerKeys(), result, mark)) return false;
  FPendingIndex = 0;
  return true;
}

}  // namespace orvex
