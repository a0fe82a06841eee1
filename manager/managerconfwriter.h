#pragma once

// How the Server Manager writes orvexserver.conf: its one TConfStore, the copy its menus read last, its
// direct writes (settings, and game servers when the daemon does not take them) and its local admin
// password. TOrvexAdminClient (manager/adminclient.h) owns one and calls it for every read of the file for
// a write and for every write; nothing else in the Server Manager writes the file.
//
// Every Get reads the file through the store, so that what the store judges a write against (its Known) is
// the file as the menus last read it. A save writes only the fields the operator changed: each as a key
// with the text the menu read there (kept in the data object at the Get, members "Read.<member>" and
// "ReadAs.<member>") and the new text. Under the file's lock, a key that another writer changed meanwhile
// is never overwritten: the save is refused and WriteError names the fields. Fields the operator did not
// change are never written. Saving a new account (Username or Password changed) also empties the stored
// AccessToken, so the next load logs in with it. A write is refused with the reason too when the lock is
// not taken in time (5 s), or when the file lost a section the menu read or is cut short (another program
// is half way through writing it, or another writer deleted a game server: the menu has to be opened
// again). Written texts lose their control characters.
// A direct write of a game server finds its section by what names it (host/serversection.h), never by its
// number: by its ID; for a server without one, by the name and ports its section had when the server
// object was read (GetServer) or last written here, which the object keeps in SectionName, SectionTCPPort
// and SectionRelayPort. A direct add that was refused is tried again (the wizard's Save Changes again)
// after a new read of the file, as the game servers menu makes when it is drawn: a game server deleted by
// hand meanwhile then counts as gone, while a file cut short still refuses the add.
//
// A missing file is never made, but at a first run into a folder that holds no configuration: the first
// write then goes over the default's copy (host/confstore.h).
//
// The local admin password: read at creation; when LocalPassword is empty a new one is generated and
// stored through the store. The decision keeps what the Server Manager saw there (empty, or absent): every
// try compares with that, never with a later read (a menu's Read may have made the daemon's password
// known meanwhile), so a password another writer stored first is never written over, and the Server
// Manager uses the file's at once. One that cannot be stored yet (the lock is held) is tried again before
// each request (RetryPassword); StartWarning says so.
//
// Threads: one thread (the menu thread) uses an object, one operation at a time; each blocks until done.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/confstore.h"

namespace orvex {

class TFrennData;
class TFrennIniFile;

class TManagerConfWriter {
 public:
  // How long a request waits for the lock to store a generated password that could not be stored before.
  static constexpr int kPasswordRetryWaitMs = 100;

  // Reads the file; an empty LocalPassword is replaced by a new one, stored in the file (see above).
  // Throws nothing.
  explicit TManagerConfWriter(std::string confFilename);
  ~TManagerConfWriter();
  TManagerConfWriter(const TManagerConfWriter&) = delete;
  TManagerConfWriter& operator=(const TManagerConfWriter&) = delete;

  const std::string& ConfigFilename() const { return FConfigFilename; }
  // A copy of the file as it is now, read through the store's door (what the writer knows stays).
  std::unique_ptr<TFrennIniFile> ReadCopy() const;
  // The copy the menus read last (an empty one when the file could not be read).
  const TFrennIniFile& Conf() const { return *FConf; }

  // The local admin password the requests carry (never shown or logged), whether it still waits to be
  // stored, and what the operator must know about that ("" for nothing).
  const std::string& Password() const { return FPassword; }
  bool PasswordPending() const { return FPasswordPending; }
  const std::string& StartWarning() const { return FStartWarning; }
  // Before a request: a generated password not stored yet is tried again, with a short wait for the lock.
  void RetryPassword();

  // Configuration reads and saves. The Get operations read the file through the store and return a new
  // object owned by the caller; the Update operations write the fields changed since and return true, or
  // set WriteError to what was not saved and why and return false.
  std::unique_ptr<TFrennData> GetOrvexCredentials();  // {Username, Password, RestrictToIP}
  bool UpdateOrvexCredentials(TFrennData& creds);
  std::unique_ptr<TFrennData> GetAudioChatSettings();  // {Enabled, Port}
  bool UpdateAudioChatSettings(TFrennData& settings);
  std::unique_ptr<TFrennData> GetRemoteAdminServerSettings();  // {Port, Password}
  bool UpdateRemoteAdminServerSettings(TFrennData& settings);
  std::unique_ptr<TFrennData> GetLogSettings();  // {LogPath, LogLevel}
  bool UpdateLogSettings(TFrennData& settings);
  // An array of {Index, ID, Name, TCPPort}, one per game-server section 1 .. NumServers.
  std::unique_ptr<TFrennData> GetServerIDs();
  // The server object of section Server<index>; nullptr when that section does not exist.
  std::unique_ptr<TFrennData> GetServer(int index);

  // Direct writes of game servers; false on any failure, with the reason in WriteError. The update writes
  // the fields changed since the server object was read.
  bool AddServerToFile(TFrennData& server);
  bool UpdateServerInFile(TFrennData& server);
  bool DeleteServerFromFile(TFrennData& server);
  // Why the last write wrote nothing ("" when it wrote).
  const std::string& WriteError() const { return FWriteError; }

  // A save through the daemon: the record sends the fields the operator changed with their new values,
  // every other field with the value the file holds now (read again just before the request), so that only
  // the operator's fields are a change to the daemon. False, with `error`, when a changed field was changed
  // by another writer meanwhile.
  bool RecordForDaemon(TFrennData& server, TFrennData& record, std::string& error);
  // The daemon wrote the server's section with the record: the server object is what the section holds.
  void TakeSavedRecord(TFrennData& server, TFrennData& record);

  // What names the server's section (TServerSectionMark): its ID, or for a server without one the name
  // and ports of SectionName, SectionTCPPort and SectionRelayPort, never its Index.
  static TServerSectionMark MarkOf(TFrennData& server);
  // SectionName, SectionTCPPort and SectionRelayPort of the server := its Name, TCPPort and RelayPort, as
  // they are now in its section (read from it, or just written to it).
  static void SetSectionMark(TFrennData& server);

  // A field of a data object and the configuration key it is stored under (defined in the .cpp).
  struct TField;

  // Where the store takes its time and waits from (a save under way is waited for; tests drive it).
  void SetClock(TConfClock clock);

 private:
  // The store's Read: the copy the menus read, which becomes what a write is judged against.
  TFrennIniFile& ReadConf();
  // Writes the changes through the store. True when the file holds every change; otherwise FWriteError
  // says what was not written and why (the lock held, the file changed, a field changed by another
  // writer, the server's section not found); only the first change counts, those after it go with it.
  // `fields` name its keys for the operator; `mark` names its server.
  bool WriteConf(const std::vector<TConfChange>& changes, const std::vector<TField>& fields,
                 TConfWriteResult& result, const TServerSectionMark& mark = {});
  // The fields of a settings object that changed since its Get, written to their plain section, with
  // `extra` keys beside them when any did.
  bool SaveSettings(TFrennData& settings, const std::vector<TField>& fields, const std::string& what,
                    const std::vector<TConfKey>& extra = {});
  // Stores the generated password (FPasswordPending), waiting at most waitMs for the lock, where the file
  // still holds FPasswordSeen; a password another writer stored meanwhile is taken instead.
  void StorePassword(int waitMs);
  // A server object without the values its Get read (one made by hand) takes them from what the store
  // knows of its section.
  void NoteServerRead(TFrennData& server);
  // The change that goes with an add or a delete of a game-server section in the file alone: the daemon's
  // list may differ from the file's until it loads its servers again (KEY_SERVERS_CHANGED in the file).
  static TConfChange MarkServersChanged();
  // Why no section, or more than one, was the server's (found: how many).
  static std::string NotFoundText(const TServerSectionMark& mark, size_t found);

  std::string FConfigFilename;
  std::unique_ptr<TConfStore> FStore;  // its Known is what the menus read last
  std::unique_ptr<TFrennIniFile> FConf;
  std::string FWriteError;
  std::string FPassword;
  bool FPasswordPending = false;  // generated, not yet in the file
  // LocalPassword as the Server Manager saw it when it decided to store its own (absent, or empty).
  std::optional<std::string> FPasswordSeen;
  std::string FStartWarning;
};

}  // namespace orvex
