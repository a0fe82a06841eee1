#include "manager/managerconfwriter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <vector>

#include "foundation/FrennData.h"
#include "foundation/FrennFileLock.h"
#include "foundation/FrennIniFile.h"
#include "foundation/FrennUtils.h"
#include "host/orvexconfig.h"
#include "host/orvexconsts.h"
#include "host/serversection.h"

namespace orvex {

namespace {

constexpr const char* kWriterNumServers = "NumServers";
// The members of a server object that name its section (TServerSectionMark; see the header).
constexpr const char* kSectionName = "SectionName";
constexpr const char* kSectionTCPPort = "SectionTCPPort";
constexpr const char* kSectionRelayPort = "SectionRelayPort";
// The member of a new server object whose direct add was refused (see AddServerToFile).
constexpr const char* kAddRefused = "AddRefused";

std::string CleanText(const std::string& text) { return StripControlChars(text); }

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

struct TManagerConfWriter::TField {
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

using TAdminField = TManagerConfWriter::TField;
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
      return CleanText(data.GetStringValue(f.member));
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

TManagerConfWriter::TManagerConfWriter(std::string confFilename)
    : FConfigFilename(std::move(confFilename)),
      FStore(std::make_unique<TConfStore>(FConfigFilename, DefaultConfFileFor(FConfigFilename))) {
  // A first run into a folder that holds no configuration yet: the first write goes over the default's
  // copy. Once the store has read a file, a missing one is never made again.
  struct stat named {};
  if (::lstat(FConfigFilename.c_str(), &named) != 0 && errno == ENOENT) FStore->AllowDefaultCopy();
  const TFrennIniFile& conf = ReadConf();
  FPassword = conf.ReadString(SECTION_ORVEX_SERVER, "LocalPassword", "");
  if (FPassword.empty()) {
    // What the decision saw there; every try of the write compares with it (never with a later read).
    FPasswordSeen = KeyText(conf, SECTION_ORVEX_SERVER, "LocalPassword");
    FPassword = NewGUIDString(false);
    FPasswordPending = true;
    StorePassword(TFrennFileLock::kDefaultWaitMs);
  }
}

TManagerConfWriter::~TManagerConfWriter() = default;

void TManagerConfWriter::SetClock(TConfClock clock) { FStore->SetClock(std::move(clock)); }

void TManagerConfWriter::RetryPassword() {
  if (FPasswordPending) StorePassword(kPasswordRetryWaitMs);
}

void TManagerConfWriter::StorePassword(int waitMs) {
  // The key as this Server Manager saw it when it decided to store its own password, never as a menu read
  // it since: by then the daemon may have stored its own there, which the daemon alone accepts.
  for (int attempt = 0; attempt < 2 && FPasswordPending; ++attempt) {
    TConfChange change;
    change.what = "the new local admin password";
    change.keys.push_back(
        {TConfSection::Named(SECTION_ORVEX_SERVER), "LocalPassword", FPasswordSeen, FPassword});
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
      // Another writer stored a password first: that one is the daemon's too, and used from now on.
      const std::optional<std::string> stored = r.fileValues.empty() ? std::nullopt : r.fileValues.front();
      if (stored && !stored->empty()) {
        FPassword = *stored;
        FPasswordPending = false;
      } else {
        // The file still holds no password, only spelled otherwise (an empty key for an absent one, or
        // the reverse): what the decision was made on holds; the second try names it as the file has it.
        FPasswordSeen = stored;
      }
      continue;
    }
    FPasswordPending = r.status != TConfChangeStatus::crApplied && r.status != TConfChangeStatus::crAlready;
  }
  if (!FPasswordPending) FStartWarning.clear();
}

std::unique_ptr<TFrennIniFile> TManagerConfWriter::ReadCopy() const { return FStore->ReadCopy(); }

TFrennIniFile& TManagerConfWriter::ReadConf() {
  try {
    FConf = FStore->Read();
  } catch (const std::exception&) {
    FConf.reset();
  }
  if (!FConf) FConf = std::make_unique<TFrennIniFile>("");
  return *FConf;
}

std::unique_ptr<TFrennData> TManagerConfWriter::GetOrvexCredentials() {
  auto result = std::make_unique<TFrennData>();
  NoteKeysRead(*result, AdminCredentialKeys(), ReadConf(), "", true);
  return result;
}

bool TManagerConfWriter::WriteConf(const std::vector<TConfChange>& changes, const std::vector<TField>& fields,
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
      FWriteError = result.reason;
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
    else if (r.status == TConfChangeStatus::crNotFound && changes[i].kind == TConfChangeKind::ckAddServer)
      FWriteError = "Nothing was written: " + r.reason + ".";
    else if (r.status == TConfChangeStatus::crNotFound)
      FWriteError = NotFoundText(mark, FindServerSections(*FStore->ReadCopy(), mark).size());
    else
      FWriteError = r.reason + ". Nothing was written.";
    return false;
  }
  return true;
}

bool TManagerConfWriter::SaveSettings(TFrennData& settings, const std::vector<TField>& fields,
                                      const std::string& what, const std::vector<TConfKey>& extra) {
  if (!settings.GetBoolValue("KeysRead")) NoteKeysRead(settings, fields, FStore->Known(), "", false);
  std::vector<TConfKey> keys = ChangedKeys(settings, fields, TConfSection{});
  if (keys.empty()) return true;  // nothing changed: nothing to write
  keys.insert(keys.end(), extra.begin(), extra.end());
  TConfChange change;
  change.what = what;
  change.keys = keys;
  TConfWriteResult result;
  if (!WriteConf({change}, fields, result)) return false;
  NoteKeysWritten(settings, fields, keys);
  return true;
}

bool TManagerConfWriter::UpdateOrvexCredentials(TFrennData& creds) {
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

std::unique_ptr<TFrennData> TManagerConfWriter::GetAudioChatSettings() {
  auto result = std::make_unique<TFrennData>();
  NoteKeysRead(*result, AdminAudioChatKeys(), ReadConf(), "", true);
  return result;
}

bool TManagerConfWriter::UpdateAudioChatSettings(TFrennData& settings) {
  return SaveSettings(settings, AdminAudioChatKeys(), "the audio chat settings");
}

std::unique_ptr<TFrennData> TManagerConfWriter::GetRemoteAdminServerSettings() {
  auto result = std::make_unique<TFrennData>();
  NoteKeysRead(*result, AdminRemoteKeys(), ReadConf(), "", true);
  return result;
}

bool TManagerConfWriter::UpdateRemoteAdminServerSettings(TFrennData& settings) {
  return SaveSettings(settings, AdminRemoteKeys(), "the admin server settings");
}

std::unique_ptr<TFrennData> TManagerConfWriter::GetLogSettings() {
  auto result = std::make_unique<TFrennData>();
  NoteKeysRead(*result, AdminLogKeys(), ReadConf(), "", true);
  return result;
}

std::unique_ptr<TFrennData> TManagerConfWriter::GetServerIDs() {
  const TFrennIniFile& conf = ReadConf();
  auto result = std::make_unique<TFrennData>();
  result->Add(true);
  const int count = conf.ReadInteger(SECTION_ORVEX_SERVER, kWriterNumServers, 0);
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

std::unique_ptr<TFrennData> TManagerConfWriter::GetServer(int index) {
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

void TManagerConfWriter::NoteServerRead(TFrennData& server) {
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

bool TManagerConfWriter::RecordForDaemon(TFrennData& server, TFrennData& record, std::string& error) {
  NoteServerRead(server);
  // Read again just before the request, without the lock: what the daemon compares the record with.
  std::string unreadable;
  const std::unique_ptr<TFrennIniFile> read = FStore->ReadCopy(&unreadable);
  const TFrennIniFile& now = *read;
  const std::vector<int> found = FindServerSections(now, MarkOf(server));
  // The daemon itself refuses a save over a file without the server's section, or cut short.
  if (found.size() != 1 || !unreadable.empty() || TConfStore::LooksCutShort(FStore->Known(), now))
    return true;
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
  error = JoinLabels(changedMeanwhile) + (changedMeanwhile.size() == 1 ? " was" : " were") +
          " changed in the configuration file by another writer since this server was opened, so nothing "
          "was saved. Open the server again to see what the file holds now, then make the change again.";
  return false;
}

TServerSectionMark TManagerConfWriter::MarkOf(TFrennData& server) {
  TServerSectionMark mark;
  mark.id = TrimText(server.GetStringValue("ID"));
  mark.name = server.GetStringValue(kSectionName);
  mark.tcpPort = server.GetIntValue(kSectionTCPPort);
  mark.relayPort = server.GetIntValue(kSectionRelayPort);
  return mark;
}

std::string TManagerConfWriter::NotFoundText(const TServerSectionMark& mark, size_t found) {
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

void TManagerConfWriter::SetSectionMark(TFrennData& server) {
  server.SetStringValue(kSectionName, TrimText(CleanText(server.GetStringValue("Name"))));
  server.SetIntValue(kSectionTCPPort, server.GetIntValue("TCPPort"));
  server.SetIntValue(kSectionRelayPort, server.GetIntValue("RelayPort"));
}

TConfChange TManagerConfWriter::MarkServersChanged() {
  // The daemon's servers and the file's differ until its next load, which removes the key: every Server
  // Manager (this run or a later one) then knows that the daemon's numbers and its first server without
  // ID may not be the file's. Whatever the file holds there, the key is to be 1.
  TConfChange change;
  change.what = "the mark of game servers changed without the daemon";
  change.keys.push_back({TConfSection::Named(SECTION_ORVEX_SERVER), KEY_SERVERS_CHANGED, std::nullopt, "1"});
  return change;
}

bool TManagerConfWriter::AddServerToFile(TFrennData& server) {
  TConfChange add;
  add.what = "the new game server " + TrimText(CleanText(server.GetStringValue("Name")));
  add.kind = TConfChangeKind::ckAddServer;
  for (const TField& f : AdminServerKeys())
    add.keys.push_back({TConfSection{}, f.key, std::nullopt, FieldKeyText(server, f)});
  // The wizard's retry of an add this writer refused reads the file again first, as the game servers menu
  // does: a game server deleted by hand meanwhile then counts as gone, while a file cut short is not taken
  // for what the writer knows and still refuses the add.
  if (server.GetBoolValue(kAddRefused)) ReadConf();
  // A server parked where the new one would go refuses the add: then the mark that goes with it is not
  // written either.
  std::string unreadable;
  const std::unique_ptr<TFrennIniFile> now = FStore->ReadCopy(&unreadable);
  const TConfChangeResult parked = TConfStore::Apply(*now, {add}).front();
  if (unreadable.empty() && parked.status == TConfChangeStatus::crNotFound) {
    FWriteError = "Nothing was written: " + parked.reason + ".";
    server.SetBoolValue(kAddRefused, true);
    return false;
  }
  TConfWriteResult result;
  // The section's number is known once it is written: a refused add leaves the object new, so that the
  // same answers can be saved again.
  if (!WriteConf({add, MarkServersChanged()}, AdminServerKeys(), result)) {
    server.SetBoolValue(kAddRefused, true);
    return false;
  }
  server.SetBoolValue(kAddRefused, false);
  server.SetIntValue("Index", result.changes.front().serverIndex);
  SetSectionMark(server);
  for (const TField& f : AdminServerKeys()) {
    server.SetStringValue(ReadMember(f), EncodeSeenText(FieldKeyText(server, f)));
    server.SetStringValue(ReadAsMember(f), FieldKeyText(server, f));
  }
  server.SetBoolValue("KeysRead", true);
  return true;
}

bool TManagerConfWriter::UpdateServerInFile(TFrennData& server) {
  NoteServerRead(server);
  const TServerSectionMark mark = MarkOf(server);
  TConfChange change;
  change.what = "the settings of game server " + mark.name;
  change.keys = ChangedKeys(server, AdminServerKeys(), TConfSection::Server(mark));
  // Nothing changed: nothing to write, as long as the file still holds the server.
  if (change.keys.empty()) {
    FWriteError.clear();
    const size_t found = FindServerSections(*FStore->ReadCopy(), mark).size();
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

bool TManagerConfWriter::DeleteServerFromFile(TFrennData& server) {
  const TServerSectionMark mark = MarkOf(server);
  TConfChange remove;
  remove.what = "the deletion of game server " + mark.name;
  remove.kind = TConfChangeKind::ckDeleteServer;
  remove.server = mark;
  remove.keys = MarkServersChanged().keys;  // only with the deletion
  TConfWriteResult result;
  return WriteConf({remove}, AdminServerKeys(), result, mark);
}

bool TManagerConfWriter::UpdateLogSettings(TFrennData& settings) {
  return SaveSettings(settings, AdminLogKeys(), "the log settings");
}

void TManagerConfWriter::TakeSavedRecord(TFrennData& server, TFrennData& record) {
  for (const TField& f : AdminServerKeys()) {
    CopyAdminField(server, f, record);
    server.SetStringValue(ReadMember(f), EncodeSeenText(FieldKeyText(record, f)));
    server.SetStringValue(ReadAsMember(f), FieldKeyText(record, f));
  }
  SetSectionMark(server);
}

}  // namespace orvex
