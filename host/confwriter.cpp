/*
 * Writes every change the daemon makes to the configuration file through one owned store, and
 * keeps in memory any change whose write fails. Write and LoadChanges put the kept changes (FKept)
 * ahead of the new ones in a single store write, so kept changes always go first and in order, and
 * the results after the kept count belong to the caller's changes. A failed write leaves FKept in
 * place, logs each kept change once and starts a retry thread that calls WriteKept every
 * kRetryEveryMs whenever the operations lock is free. The pending default copy
 * (FDefaultCopyPending) follows the same path as a write with no changes. StopRetry, also run by
 * the destructor, ends that thread.
 */
#include "host/confwriter.h"

#include <chrono>
#include <exception>
#include <utility>

#include "foundation/FrennFileLock.h"
#include "foundation/FrennIniFile.h"
#include "foundation/FrennUtils.h"
#include "host/orvexconfig.h"
#include "host/orvexconsts.h"
#include "host/tcpclientthread.h"  // SteadyClockMs

namespace orvex {

namespace {

// Added to every failure line of a change that is kept, by both Keep and Write.
constexpr const char* kWriterKeptUntilWritten =
    "Kept in memory and used meanwhile; written at the next write of the configuration that succeeds.";
// While the default configuration waits to be copied into place, how often the writer says so.
constexpr int64_t kWriterDefaultCopyLogEveryMs = 5000;

// Joins with "; " between items: {"a", "b"} gives "a; b", and an empty list gives "".
std::string WriterJoinWhat(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : "; ") + item;
  return text;
}

}  // namespace

// The two mutexes are held by reference and must outlive the writer; the store is owned.
TConfWriter::TConfWriter(std::string confFilename, std::string defaultFilename,
                         std::recursive_mutex& operationsLock, std::recursive_mutex& hostLock, TLogFunc log)
    : FOperationsCS(operationsLock),
      FCS(hostLock),
      FLog(std::move(log)),
      FStore(std::make_unique<TConfStore>(std::move(confFilename), std::move(defaultFilename))) {}

// Joins the retry thread before the members are destroyed, so the thread never runs on a dead
// writer.
TConfWriter::~TConfWriter() { StopRetry(); }

void TConfWriter::CopyDefault() {
  // A write over the missing file starts from the default (the store's rule), so the copy is a write with
  // no change: it waits for the lock like any other kept change, and the daemon runs on the default
  // meanwhile.
  std::lock_guard lock(FCS);
  FStore->AllowDefaultCopy();
  // Set before the write so Write does not return early on an empty change list.
  FDefaultCopyPending = true;
  // One attempt with the short wait; if it fails, Write logs the wait and starts the retry thread.
  WriteKept(kRetryWaitMs);
}

void TConfWriter::WriteKeptAtExit() {
  std::lock_guard lock(FCS);
  // The longer wait at exit; nothing more is done when everything got written.
  if (WriteKept(TFrennFileLock::kDefaultWaitMs)) return;
  if (const std::string line = NeverWrittenLine(); !line.empty()) FLog(line);
  // Cleared so that a retry that still runs finds nothing to write.
  FKept.clear();
  FDefaultCopyPending = false;
}

std::string TConfWriter::NeverWrittenLine() const {
  std::vector<std::string> what;
  // The pending default copy is listed before the kept changes, which follow in the order they
  // were kept.
  if (FDefaultCopyPending) what.push_back(Format("the copy of %s into place", CONF_DEFAULT_FILE_NAME));
  for (const TKeptChange& kept : FKept) what.push_back(kept.change.what);
  if (what.empty()) return std::string();
  return "[ERROR] Never written to the configuration file: " + WriterJoinWhat(what) + ".";
}

void TConfWriter::ApplyKept(TFrennIniFile& ini) const {
  for (const TKeptChange& kept : FKept) TConfStore::Apply(ini, {kept.change});
}

std::vector<TConfChangeStatus> TConfWriter::LoadChanges(TFrennIniFile* ini, std::vector<TKeptChange> changes,
                                                        int waitMs, bool alwaysTry) {
  // Every status starts as crNotTried, which is what the caller sees for a change that ends up
  // kept.
  std::vector<TConfChangeStatus> statuses(changes.size(), TConfChangeStatus::crNotTried);
  if (changes.empty()) return statuses;
  // Applied before any write, so the load runs with these values whether they are written or kept.
  if (ini != nullptr)
    for (const TKeptChange& c : changes) TConfStore::Apply(*ini, {c.change});
  std::lock_guard lock(FCS);
  // While anything is kept, a new write would wait for a lock that earlier attempts did not get,
  // so the new changes queue behind the kept ones for the retry; alwaysTry writes anyway.
  if (!alwaysTry && (!FKept.empty() || FDefaultCopyPending)) {
    Keep(std::move(changes), "changes kept earlier are not written yet.");
    return statuses;
  }
  const TConfWriteResult written = Write(changes, waitMs);
  if (!written.Ok()) {
    // Keep logs each change and marks it logged, so a later failure in Write does not log it a
    // second time.
    Keep(std::move(changes), WriteFailure(written));
    return statuses;
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    const TConfChangeResult& r = written.changes[i];
    statuses[i] = r.status;
    // Only crConflict and crNotFound need more than their status; crNotFound is only logged.
    if (r.status != TConfChangeStatus::crConflict && r.status != TConfChangeStatus::crNotFound) continue;
    LogDropped(changes[i].change, r);
    if (r.status != TConfChangeStatus::crConflict) continue;
    // The load goes on with what the file holds.
    if (ini != nullptr) {
      const std::vector<TConfKey>& keys = changes[i].change.keys;
      // fileValues lines up with the change's keys; a key without a value is absent from the file
      // and is deleted from ini.
      for (size_t k = 0; k < keys.size() && k < r.fileValues.size(); ++k) {
        if (keys[k].section.name.empty()) continue;
        if (r.fileValues[k])
          ini->WriteString(keys[k].section.name, keys[k].key, *r.fileValues[k]);
        else
          ini->DeleteKey(keys[k].section.name, keys[k].key);
      }
    }
    // Runs after ini already holds the file's values.
    if (changes[i].onConflict) changes[i].onConflict(r);
  }
  return statuses;
}

void TConfWriter::Keep(std::vector<TKeptChange> changes, const std::string& why) {
  for (TKeptChange& c : changes) {
    FLog("[ERROR] Not written to the configuration file: " + c.change.what + ": " + why + "  " +
         kWriterKeptUntilWritten);
    // Write's failure path skips logged entries, so each kept change is reported as failing once.
    c.logged = true;
    FKept.push_back(std::move(c));
  }
  // Without the retry thread, kept changes would wait for the next caller's write.
  EnsureRetry();
}

std::string TConfWriter::WriteFailure(const TConfWriteResult& result) {
  // A failure without a reason gets the generic text.
  std::string why =
      result.reason.empty() ? std::string("the configuration file could not be written.") : result.reason;
  return why;
}

TConfWriter::TSaveResult TConfWriter::SaveFailure(const TConfWriteResult& written) {
  TSaveResult result;
  // A file still being written by another program fails like a held lock: saving again once it is done
  // helps, reloading the servers does not.
  result.outcome = TSaveOutcome::soFailed;
  result.reason = WriteFailure(written);
  return result;
}

void TConfWriter::LogDropped(const TConfChange& change, const TConfChangeResult& result) {
  if (result.status == TConfChangeStatus::crConflict)
    FLog("Not written to the configuration file: " + change.what + ": another writer changed it meanwhile" +
         (result.reason.empty() ? std::string() : " (" + result.reason + ")") + "; the file's values stay.");
  else
    FLog("Not written to the configuration file: " + change.what + ": " +
         (result.reason.empty() ? std::string("its game server's section is not in the file")
                                : result.reason) +
         ".");
}

TConfWriteResult TConfWriter::Write(const std::vector<TKeptChange>& changes, int waitMs) {
  std::vector<TConfChange> all;
  for (const TKeptChange& k : FKept) all.push_back(k.change);
  // Kept changes take indexes 0 to keptCount-1, and the caller's changes follow at keptCount plus
  // their own index.
  for (const TKeptChange& c : changes) all.push_back(c.change);
  TConfWriteResult result;
  result.status = TConfWriteStatus::wsUnchanged;
  // Nothing to write and no copy pending: answers wsUnchanged without touching the store, and with
  // no change results.
  if (all.empty() && !FDefaultCopyPending) return result;
  // The store refuses a write over a missing file (it never makes one again), but for the copy of the
  // default at a first start.
  const TConfWriteResult written = FStore->Write(all, waitMs);
  if (!written.lockNote.empty()) FLog(written.lockNote);
  if (!written.taken.empty()) FLog("WARNING: " + written.taken);
  result.status = written.status;
  result.reason = written.reason;
  // Taken before FKept is swapped out below.
  const size_t keptCount = FKept.size();
  // A change that the store answered no result for gets a default result.
  auto resultOf = [&written](size_t i) {
    return i < written.changes.size() ? written.changes[i] : TConfChangeResult{};
  };
  if (!written.Ok()) {
    const std::string why = WriteFailure(written);
    for (TKeptChange& k : FKept) {
      // Each kept change is logged once, however many attempts fail.
      if (k.logged) continue;
      k.logged = true;
      FLog("[ERROR] Not written to the configuration file: " + k.change.what + ": " + why + "  " +
           kWriterKeptUntilWritten);
    }
    if (FDefaultCopyPending) {
      const int64_t nowMs = SteadyClockMs();
      // Logs the first time, then at most every 5000 ms. For example, after a line at 1000 ms, an
      // attempt at 3000 ms stays silent and one at 7000 ms logs again.
      if (!FDefaultCopyLogged || nowMs - FDefaultCopyLoggedMs >= kWriterDefaultCopyLogEveryMs) {
        FLog(
            Format("WARNING: There is no configuration file yet: waiting for its lock to copy %s into place "
                   "(%s)  "
                   "The servers run on the default configuration meanwhile.",
                   CONF_DEFAULT_FILE_NAME, why.c_str()));
        FDefaultCopyLogged = true;
        FDefaultCopyLoggedMs = nowMs;
      }
    }
    EnsureRetry();
    // One empty result for each caller change, so result.changes matches their count on failure
    // too.
    for (size_t i = 0; i < changes.size(); ++i) result.changes.push_back(TConfChangeResult{});
    return result;
  }
  std::vector<std::string> late;
  // A late notice only when the wait was announced: a file made from the default reports the copy
  // as written now, while a file made by another writer is reported instead.
  if (FDefaultCopyPending && FDefaultCopyLogged && written.madeFromDefault)
    late.push_back(Format("the copy of %s into place", CONF_DEFAULT_FILE_NAME));
  else if (FDefaultCopyPending && FDefaultCopyLogged)
    FLog(Format("Another writer made the configuration file meanwhile: %s was not copied into place.",
                CONF_DEFAULT_FILE_NAME));
  // Cleared after any successful write, whether or not the default was copied.
  FDefaultCopyPending = false;
  std::vector<TKeptChange> kept;
  // Empties FKept, so only the changes that onNotFound keeps again return to it.
  kept.swap(FKept);
  for (size_t i = 0; i < keptCount; ++i) {
    const TConfChangeResult r = resultOf(i);
    // Done; listed as written late only when its failure had been logged.
    if (r.status == TConfChangeStatus::crApplied || r.status == TConfChangeStatus::crAlready) {
      if (kept[i].logged) late.push_back(kept[i].change.what);
      continue;
    }
    // onNotFound may point the change's keys at the section as it is now named; when it answers
    // true, the change is kept again, together with its logged flag.
    if (r.status == TConfChangeStatus::crNotFound && kept[i].onNotFound &&
        kept[i].onNotFound(kept[i].change)) {
      FKept.push_back(std::move(kept[i]));
      continue;
    }
    // Any other result drops the change with a line, and a conflict also hands the file's values
    // to onConflict.
    LogDropped(kept[i].change, r);
    if (r.status == TConfChangeStatus::crConflict && kept[i].onConflict) kept[i].onConflict(r);
  }
  if (!FKept.empty()) EnsureRetry();
  if (!late.empty()) FLog("Written to the configuration file now: " + WriterJoinWhat(late) + ".");
  // The caller's results come after those of the kept changes.
  for (size_t i = 0; i < changes.size(); ++i) result.changes.push_back(resultOf(keptCount + i));
  // Runs only when the file was actually written, not on wsUnchanged.
  if (written.status == TConfWriteStatus::wsWritten && OnWritten) OnWritten();
  return result;
}

bool TConfWriter::WriteKept(int waitMs) {
  // Answers true at once when nothing is pending.
  if (!FKept.empty() || FDefaultCopyPending) Write({}, waitMs);
  return FKept.empty() && !FDefaultCopyPending;
}

std::unique_ptr<TFrennIniFile> TConfWriter::KnownCopy() const {
  // An in-memory copy: Known's text with the kept changes applied in order.
  auto copy = std::make_unique<TFrennIniFile>(std::string());
  copy->SetText(FStore->Known().GetText());
  for (const TKeptChange& kept : FKept) TConfStore::Apply(*copy, {kept.change});
  return copy;
}

void TConfWriter::EnsureRetry() {
  std::lock_guard retry(FRetryMutex);
  // The thread runs until StopRetry, so at most one exists, and once the writer stops it never
  // starts again.
  if (FRetryThread.joinable() || FRetryStop) return;
  FRetryThread = std::thread([this] { RetryExecute(); });
}

void TConfWriter::RetryExecute() {
  std::unique_lock wait(FRetryMutex);
  while (!FRetryStop) {
    // Wakes after kRetryEveryMs or on StopRetry's notify; FRetryStop is checked again because the
    // wait can also end spuriously.
    FRetryCond.wait_for(wait, std::chrono::milliseconds(kRetryEveryMs));
    if (FRetryStop) break;
    // Released before the other locks, both to keep FRetryMutex last in the lock order and because
    // Write calls EnsureRetry, which takes this non-recursive mutex.
    wait.unlock();
    try {
      // Never while a load, an unload or an admin command runs: they write (and wait) themselves.
      std::unique_lock operations(FOperationsCS, std::try_to_lock);
      if (operations.owns_lock()) {
        std::lock_guard lock(FCS);
        WriteKept(kRetryWaitMs);
      }
    } catch (const std::exception& e) {
      // Logged and swallowed, so one failure does not end the retry thread.
      FLog(std::string("[ERROR] Unhandled exception in the configuration retry: [") + e.what() + "]");
    }
    // Taken again for the loop's check and the next wait.
    wait.lock();
  }
}

void TConfWriter::StopRetry() {
  std::thread retry;
  {
    std::lock_guard lock(FRetryMutex);
    FRetryStop = true;
    // The thread is moved out under the mutex and joined outside it. The running thread needs
    // FRetryMutex to see the stop, and a second call finds no thread to join.
    retry.swap(FRetryThread);
  }
  FRetryCond.notify_all();
  if (retry.joinable()) retry.join();
}

}  // namespace orvex
