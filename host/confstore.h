#pragma once

// The one way to change orvexserver.conf. Several writers share the file: this daemon (its loads, its
// admin commands, its kept changes), Server Managers writing it directly, an operator's editor. Each
// writer owns one TConfStore; nothing else reads the file for a write or writes it.
//
// A write is a list of changes. A change names the values it changes and what its writer last saw there:
// each key (in a plain section, or in a game server's section found by identity, host/serversection.h)
// with the value seen (or absent) and the value wanted (or deleted). Under the file's lock the store reads
// the file, applies every change that still holds to the file as it is and writes it once:
//   - The file as it is belongs to the operator: a key or section deleted or commented out, a note line, a
//     count of servers edited, a missing final line end are edits, kept and never a reason to refuse. A
//     write changes the lines of its own keys and sections only; every other byte stays (line ends,
//     byte-order mark, blank lines and comments included).
//   - One shape is a save under way, not an edit (LooksCutShort, judged against Known: the file as the
//     writer last saw it): the beginning of a text and nothing after it. The file is a beginning of
//     Known's text, or its last line has lost its line end or is the beginning of a longer line of Known,
//     or it no longer holds the last section or key of Known. Such a file is read again until it stays
//     the same for kCutSettleMs (an editor that pauses a few seconds inside its save is never written
//     over); then it is taken as it stands, and the result's `taken` says what it no longer holds. A file
//     that still changes after kCutGiveUpMs: nothing is written (wsFileChanged).
//   - A change is applied whole or not at all. Each of its keys must hold what the writer saw, or already
//     hold what it wants; a key another writer changed meanwhile is never overwritten: the change is
//     dropped (crConflict) and its result carries the file's value of every key, which the writer then
//     takes where it runs on it. A game-server section that is not found exactly once drops the change
//     (crNotFound).
//   - An add never writes over a section the file holds (crNotFound, the reason says what to do).
//   - Nothing is written but over a text read whole: a path that is missing (a link to nothing included),
//     empty, not a regular file or unreadable refuses every write with its reason, and a file that goes
//     missing during the wait for a save under way ends the wait so. After the wait, a file that stayed
//     empty or cut short in a line is refused too. The one exception is the daemon's first start into a
//     folder that holds no configuration (AllowDefaultCopy): the write starts from the default's text and
//     always writes (a Write with no changes is the copy into place).
// After a write the file holds exactly what the results say; Known is then the text written.
//
// Threads: an object belongs to one thread at a time (the caller serialises its use).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/FrennFileLock.h"
#include "host/serversection.h"

namespace orvex {

class TFrennIniFile;
struct TConfFileText;

// Where a key lives: a plain section by name, or a game server's section by identity.
struct TConfSection {
  std::string name;           // a plain section ("OrvexServer", "Login", "AudioChat"); empty for a server
  TServerSectionMark server;  // used when name is empty

  static TConfSection Named(std::string section);
  static TConfSection Server(TServerSectionMark mark);
};

// One key a change names. Values compare as the file stores them: exactly, letter case included, after
// the writers' rule (CR and LF become a blank, blanks at both ends go: TFrennIniFile::AsWritten) is
// applied to seen and wanted alike, so a value seen in a copy compares equal to the file's. Section and
// key names compare without regard to letter case, as the parser's. A key name that cannot be written
// as a key (empty, holding "=", starting with ";" or "[") or a plain section named Server<k> drops the
// change (crNotFound).
struct TConfKey {
  TConfSection section;
  std::string key;
  std::optional<std::string> seen;    // what the writer last saw; nullopt: the key was absent
  std::optional<std::string> wanted;  // what it wants; nullopt: the key is deleted
};

enum class TConfChangeKind {
  ckKeys,          // keys only
  ckAddServer,     // a new game-server section, Server<NumServers + 1> of the file as it is, with `keys`
                   // (their section is ignored, seen too); NumServers raised by one
  ckDeleteServer,  // the game-server section `server` names is deleted, those above it move down by one,
                   // NumServers lowered by one
  ckEraseSection,  // the plain section `section` is erased while its text (SectionText) is `sectionText`
};
// ckAddServer: at least one key must have a value; when the file holds Server<NumServers + 1> already (a
// server parked beyond the count) the change is dropped (crNotFound) and the reason says what to do.
// ckDeleteServer, ckEraseSection: `keys` (may be empty) are compare-and-set like ckKeys and written in the
// same change, before the section goes. An erase of a section the file no longer holds is crAlready.

// One change: what a writer decided, applied whole or not at all.
struct TConfChange {
  std::string what;  // names the change in log lines and replies
  TConfChangeKind kind = TConfChangeKind::ckKeys;
  std::vector<TConfKey> keys;
  TServerSectionMark server;  // ckDeleteServer
  std::string section;        // ckEraseSection
  std::string sectionText;    // ckEraseSection
};

enum class TConfChangeStatus {
  crApplied,   // the file holds the change now
  crAlready,   // the file held what it wants already; nothing to write for it
  crConflict,  // a key was changed by another writer meanwhile: dropped, fileValues tells what it holds
  crNotFound,  // its game-server section is not in the file exactly once: dropped
  crNotTried,  // the write as a whole failed (see TConfWriteResult)
};

struct TConfChangeResult {
  TConfChangeStatus status = TConfChangeStatus::crNotTried;
  std::string reason;  // for crConflict / crNotFound: which keys or section, for a log line or a screen
  // For crConflict: the file's value of each key of the change, in the order of keys (nullopt: absent).
  std::vector<std::optional<std::string>> fileValues;
  int serverIndex = 0;  // ckAddServer: the number the new section got; ckKeys on a server: its number
};

enum class TConfWriteStatus {
  wsWritten,      // the file was written (some changes may have been dropped: see each result)
  wsUnchanged,    // nothing was to be written (every change already held or was dropped)
  wsLockBusy,     // the lock was not taken within the wait; nothing was written
  wsFileChanged,  // the file looked cut short and was still changing after the wait; nothing was written
  wsFailed,       // the file could not be read or written; nothing was written, unless reason says
                  // that a rewrite in place could not put the old text back
};

struct TConfWriteResult {
  TConfWriteStatus status = TConfWriteStatus::wsFailed;
  std::string reason;                      // for every status but wsWritten / wsUnchanged
  std::string lockNote;                    // what taking the lock did to its lock file, for the log, or ""
  bool madeFromDefault = false;            // the file was missing and was written as the default's copy
  std::string taken;  // a line for the log when a file that looked cut short was taken as it stands, or ""
  std::vector<TConfChangeResult> changes;  // one per change, in order
  bool Ok() const { return status == TConfWriteStatus::wsWritten || status == TConfWriteStatus::wsUnchanged; }
};

// Where a store takes the time and its waits from (tests and the fuzz target drive them).
struct TConfClock {
  std::function<int64_t()> nowMs;  // a steady clock
  std::function<void(int)> sleepMs;
  static TConfClock Steady();
};

class TConfStore {
 public:
  static constexpr int kCutSettleMs = 5000;   // a file that looks cut short and stays so is taken
  static constexpr int kCutGiveUpMs = 11000;  // a file that looks cut short and still changes: refused
  static constexpr int kCutPollMs = 200;

  // fileName: the configuration file. defaultFileName: the file a write starts from when fileName does
  // not exist ("" for none).
  explicit TConfStore(std::string fileName, std::string defaultFileName = "");
  ~TConfStore();
  TConfStore(const TConfStore&) = delete;
  TConfStore& operator=(const TConfStore&) = delete;

  // Every read and write goes through the door (host/confdoor.h): the path opened once, a link followed
  // and kept, anything but a regular file refused without blocking.
  //
  // A copy of the file as it is now (without the lock), owned by the caller; when the file does not exist
  // and the store has never read one, the default's text (a daemon's first start runs on it). The copy
  // becomes Known unless it looks cut short against Known (LooksCutShort), so a read of a save under way
  // never makes a write over it pass.
  std::unique_ptr<TFrennIniFile> Read();
  // Like Read, but the copy always becomes Known (the daemon's start).
  std::unique_ptr<TFrennIniFile> ReadAsKnown();
  // Like Read, but Known stays; any thread (the store's fields it reads are atomic or fixed). why, when
  // given: "" or why the path could not be read (not a regular file, an error): the copy is then empty.
  std::unique_ptr<TFrennIniFile> ReadCopy(std::string* why = nullptr) const;
  // The text a reload runs on, judged as a write judges the file (without the lock): missing, empty, not a
  // regular file or unreadable: refused (wsFailed, reason); a save under way is waited for like a write
  // waits for it (wsFileChanged when it still changes or stays cut short in a line). On success
  // (wsUnchanged) text holds the whole file; Known is the caller's to set.
  TConfWriteResult ReadForLoad(std::string& text);
  // The daemon's first start into a folder that holds no configuration: the next write over a missing
  // file starts from the default (its copy into place). Without this, and once a file was read, a missing
  // file is never made: a write over it is refused.
  void AllowDefaultCopy();
  // What the writer last saw (see above).
  const TFrennIniFile& Known() const;
  // Takes `text` as what the writer knows (a writer that runs on a copy of its own, such as the
  // daemon's load with its kept changes, says what it started from).
  void SetKnown(const std::string& text);

  // Under the file's lock (waited for at most waitMs): reads the file, judges it against Known, applies
  // the changes in order to the file as it is and writes it once when anything changed.
  TConfWriteResult Write(const std::vector<TConfChange>& changes,
                         int waitMs = TFrennFileLock::kDefaultWaitMs);

  // Applies the changes to a copy the caller holds (no lock, no file): what the writer runs with while
  // its changes wait to be written. Same rules as Write, results likewise.
  static std::vector<TConfChangeResult> Apply(TFrennIniFile& ini, const std::vector<TConfChange>& changes);

  const std::string& FileName() const { return FFileName; }
  void SetClock(TConfClock clock);

  // Whether file has the shape of a save under way of a text after known (see above).
  static bool LooksCutShort(const TFrennIniFile& known, const TFrennIniFile& file);

 private:
  // Reads the file again while it looks cut short, until it stays the same (true, with result.taken set
  // when it was taken so) or still changes (false, result says why).
  // forLoad: the reasons speak of a reload, not a write.
  bool WaitWhileCut(std::unique_ptr<TFrennIniFile>& file, TConfFileText& door, TConfWriteResult& result,
                    bool forLoad);
  // The file through the door; a missing one reads as the default while no file was known.
  std::unique_ptr<TFrennIniFile> ReadDoor(TConfFileText& file) const;

  std::string FFileName;
  std::string FDefaultFileName;
  std::unique_ptr<TFrennIniFile> FKnown;
  TConfClock FClock = TConfClock::Steady();
  // The store has read the file as a regular file once: a missing file is never made again.
  mutable std::atomic<bool> FKnewFile{false};
  bool FMayCopyDefault = false;  // see AllowDefaultCopy
};

// A section's keys and values in file order, as one text ("[name]\nkey=value\n..."); empty when absent.
std::string SectionText(const TFrennIniFile& ini, const std::string& section);

}  // namespace orvex
