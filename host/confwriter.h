#pragma once

// How the daemon writes orvexserver.conf. Every change the daemon makes to the file (a load's migrations,
// the generated local password, the access token, the voice kit's key pair, registration IDs, the copy of
// the default, admin adds, updates and deletes) is a TConfChange written through the one TConfStore this
// writer owns, which judges the file under its lock against what the daemon knows (the store's Known: the
// file as the last load read it and as the daemon wrote it since). The registry (TOrvexServers), the
// admin server through it, and the voice kit's key pair at a load call it.
//
// A change whose write fails (the lock held by another writer for longer than the wait, the file changed
// or cut short, a write failure) is kept here, in order, and the daemon runs with it meanwhile (it is
// applied to every copy the daemon reads). A kept change keeps the values its writer saw when it decided:
// it is written as it was made, never rebuilt from a later read. It goes first into the next write that
// succeeds (a save, a delete, a registration, a load), or into the retry that a thread of the writer
// makes every few seconds; each is then reported as written ("Written to the configuration file now:
// ..."), or dropped with a line when another writer changed its keys meanwhile, and its onConflict takes
// the file's values where the daemon runs on them.
//
// Threads: every method but the constructor, the destructor and StopRetry is called with the host lock
// (hostLock) held, by the main thread (loads), the admin server's thread (its commands, under the
// operations lock) or the retry thread. The retry thread is the writer's own: it takes the operations lock
// (only when free: a load, an unload or an admin command writes and waits itself), then the host lock.
// OnWritten and every onConflict run on the thread that writes, under the host lock. Lock order: the
// operations lock, the host lock, then FRetryMutex (taken last, never before another).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/confstore.h"

namespace orvex {

class TFrennIniFile;

class TConfWriter {
 public:
  // How long the retry's attempts and a load's writes behind kept changes wait for the file's lock.
  static constexpr int kRetryWaitMs = 100;
  // How often the retry thread tries the kept changes.
  static constexpr int kRetryEveryMs = 2000;

  using TLogFunc = std::function<void(const std::string&)>;

  // A change the daemon meant to write, with what it does when another writer changed its keys meanwhile.
  struct TKeptChange {
    TConfChange change;
    // Dropped for another writer's values (crConflict): the daemon takes them where it runs on them.
    std::function<void(const TConfChangeResult&)> onConflict;
    bool logged = false;  // its failure was logged (once)
    // Kept, and dropped because its game-server section is not in the file (crNotFound): may name the
    // section its server has now (another writer renamed it meanwhile) in the change's keys, which keep
    // the values its writer saw; true: kept again and tried at the next write.
    std::function<bool(TConfChange&)> onNotFound;
  };

  // How a write of the configuration for an admin command ended.
  enum class TSaveOutcome {
    soSaved,    // the file holds the change
    soChanged,  // refused: the file lost what the daemon knew, or another writer changed the same keys
    soFailed,   // the file could not be written now (its lock held too long, a save of another program
                // still under way, a read or write failure)
  };
  struct TSaveResult {
    TSaveOutcome outcome = TSaveOutcome::soFailed;
    std::string reason;  // for soChanged / soFailed: what was not written and why, for the log and the reply
  };

  // confFilename: the configuration file; defaultFilename: the default beside it that a write over a
  // missing file starts from ("" for none). log: one line at the minimal level (any thread).
  TConfWriter(std::string confFilename, std::string defaultFilename, std::recursive_mutex& operationsLock,
              std::recursive_mutex& hostLock, TLogFunc log);
  // Stops the retry thread.
  ~TConfWriter();
  TConfWriter(const TConfWriter&) = delete;
  TConfWriter& operator=(const TConfWriter&) = delete;

  // After every write that wrote the file (wsWritten), under the host lock: the registry's servers take
  // the numbers their sections have in the file as written.
  std::function<void()> OnWritten;

  // The store: its Known and its reads (the load's ReadAsKnown).
  TConfStore& Store() { return *FStore; }
  const TFrennIniFile& Known() const { return FStore->Known(); }
  // Whether changes (or the copy of the default) are kept.
  bool HasKept() const { return !FKept.empty() || FDefaultCopyPending; }

  // Writes the kept changes, then `changes`, in one write of the store waiting at most waitMs for the lock
  // (the default copy goes with it). On success every kept change is done (written, or dropped with a
  // line) and OnWritten runs; on failure the kept ones stay and their failure is logged once. Answers the
  // write's result with the results of `changes` only.
  TConfWriteResult Write(const std::vector<TKeptChange>& changes, int waitMs);
  // A load's writer: applies the changes to ini (what the load runs with) and writes them after the kept
  // ones; a change that cannot be written now is kept and the load goes on with it. A change dropped for
  // another writer's values gives ini those values and calls its onConflict. While changes are kept
  // already, the new ones are kept without a write (a write waits for the lock; the retry thread writes
  // them), unless alwaysTry. Answers each change's status (crNotTried: kept). Takes the host lock.
  std::vector<TConfChangeStatus> LoadChanges(TFrennIniFile* ini, std::vector<TKeptChange> changes, int waitMs,
                                             bool alwaysTry = false);
  // Keeps changes that were not written, with the log line that says so.
  void Keep(std::vector<TKeptChange> changes, const std::string& why);
  // Logs a change that a write dropped (crConflict / crNotFound).
  void LogDropped(const TConfChange& change, const TConfChangeResult& result);
  // Writes the kept changes (and the default copy), waiting at most waitMs; true when nothing is kept any
  // more.
  bool WriteKept(int waitMs);
  // The copy of the default into place, kept and tried once at once (the daemon runs on the default
  // meanwhile). Takes the host lock.
  void CopyDefault();
  // The final unload's last chance for the kept changes: what still cannot be written is logged as never
  // written and forgotten. Takes the host lock.
  void WriteKeptAtExit();
  // The line that says what is kept and was never written ("" when nothing is kept). The caller holds the
  // host lock.
  std::string NeverWrittenLine() const;
  // Applies the kept changes to a copy the daemon reads.
  void ApplyKept(TFrennIniFile& ini) const;
  // A copy of what the daemon knows of the file, with the kept changes applied: what its writes are
  // judged against ("seen").
  std::unique_ptr<TFrennIniFile> KnownCopy() const;

  // The reason a write failed, for a log line; for a file that lost what the daemon knew, with what the
  // operator does when that was meant.
  static std::string WriteFailure(const TConfWriteResult& result);
  // An admin command's result for a write that was not made (status neither written nor unchanged):
  // always soFailed, a file still being written by another program included (saving again helps).
  static TSaveResult SaveFailure(const TConfWriteResult& written);

  // Any thread: stops the retry thread (and keeps it from starting again). Safe to call twice.
  void StopRetry();

 private:
  // Starts the retry thread unless it runs (or the writer stops).
  void EnsureRetry();
  // The retry thread: every few seconds, while changes are kept and no operation runs, one attempt with a
  // short wait for the lock. Never a game server's thread.
  void RetryExecute();

  std::recursive_mutex& FOperationsCS;
  std::recursive_mutex& FCS;  // the host lock: guards everything below but the retry's fields
  TLogFunc FLog;
  std::unique_ptr<TConfStore> FStore;
  std::vector<TKeptChange> FKept;
  // The copy of the default configuration into place waits (see CopyDefault).
  bool FDefaultCopyPending = false;
  bool FDefaultCopyLogged = false;
  int64_t FDefaultCopyLoggedMs = 0;  // when the writer last said it waits for the lock to copy it
  std::thread FRetryThread;
  std::mutex FRetryMutex;  // guards FRetryStop and FRetryThread
  std::condition_variable FRetryCond;
  bool FRetryStop = false;
};

}  // namespace orvex
