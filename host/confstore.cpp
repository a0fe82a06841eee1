#include "host/confstore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <exception>
#include <set>
#include <utility>

#include "foundation/FrennIniFile.h"
#include "foundation/FrennUtils.h"
#include "host/orvexconfig.h"

namespace orvex {

namespace {

constexpr const char kStoreServerPrefix[] = "Server";
constexpr const char kStoreBom[] = "\xEF\xBB\xBF";

// An INI object over a text, bound to no file (what a writer knows is never written itself).
std::unique_ptr<TFrennIniFile> StoreIniOf(const std::string& text) {
  auto ini = std::make_unique<TFrennIniFile>(std::string());
  ini->SetText(text);
  return ini;
}

// The number k of a section named Server<k> (spelled as ServerSectionName spells it); 0 for any other.
int StoreServerNumber(const std::string& name) {
  const size_t prefix = sizeof(kStoreServerPrefix) - 1;
  if (name.size() <= prefix || !SameText(name.substr(0, prefix), kStoreServerPrefix)) return 0;
  int k = 0;
  const char* first = name.data() + prefix;
  const char* end = name.data() + name.size();
  const auto [ptr, ec] = std::from_chars(first, end, k);
  if (ec != std::errc() || ptr != end || k < 1 || !SameText(name, ServerSectionName(k))) return 0;
  return k;
}

// Whether a section is one writers delete: a game server's Server<k>, or a legacy ACServer<n> that the
// audio chat migration erases.
bool StoreWritersDelete(const std::string& name) {
  if (StoreServerNumber(name) > 0) return true;
  const size_t prefix = sizeof("ACServer") - 1;
  if (name.size() <= prefix || !SameText(name.substr(0, prefix), "ACServer")) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::set<int> StoreServerNumbers(const TFrennIniFile& ini) {
  std::set<int> numbers;
  for (const std::string& name : ini.ReadSections())
    if (const int k = StoreServerNumber(name)) numbers.insert(k);
  return numbers;
}

// How a change's results name a game server.
std::string StoreMarkText(const TServerSectionMark& mark) {
  if (!mark.id.empty()) return "the game server with ID \"" + mark.id + "\"";
  return "the game server \"" + TrimText(mark.name) + "\" (TCP port " + std::to_string(mark.tcpPort) +
         ", relay port " + std::to_string(mark.relayPort) + ") without an ID";
}

// Whether a name, as written, reads back as itself: not empty, and not taken for a comment, a section
// header or a byte-order mark by the parser.
bool StoreWritableName(const std::string& name, bool key) {
  if (name.empty() || name.compare(0, 3, kStoreBom) == 0) return false;
  if (key) return name.find('=') == std::string::npos && name.front() != ';' && name.front() != '[';
  return true;
}

// The first Server<k> (1 <= k <= NumServers of file) that file lacks while known had it, or while known
// did not miss it too (k beyond known's NumServers): a file that names more game servers than it holds,
// as one cut short at a line end does. "" when there is none, else the end of a sentence starting "it ".
std::string StoreServerGap(const TFrennIniFile& known, const TFrennIniFile& file) {
  const int fileCount = std::max(ReadNumServers(file), 0);
  const int knownCount = std::max(ReadNumServers(known), 0);
  const std::set<int> held = StoreServerNumbers(file);
  int gap = 0;
  for (const int k : StoreServerNumbers(known)) {
    if (k > fileCount) break;
    if (!held.count(k)) {
      gap = k;
      break;
    }
  }
  if (gap == 0 && fileCount > knownCount) {
    int k = knownCount + 1;  // at most held.size() steps
    while (k <= fileCount && held.count(k)) ++k;
    if (k <= fileCount) gap = k;
  }
  if (gap == 0) return std::string();
  return "names " + std::to_string(fileCount) + " game servers (NumServers) but holds no [" +
         ServerSectionName(gap) + "]";
}

// Why a whole copy read without the lock may not become what the writer knows: it names a game server
// it lacks where known did not, lost NumServers, or lost a section that no writer deletes (only an
// editor's half-written file, or a hand deletion, loses those). "" when it may.
std::string StoreLooksCut(const TFrennIniFile& known, const TFrennIniFile& copy) {
  std::string why = StoreServerGap(known, copy);
  if (!why.empty()) return why;
  if (known.ValueExists(SECTION_ORVEX_SERVER, "NumServers") &&
      !copy.ValueExists(SECTION_ORVEX_SERVER, "NumServers"))
    return "no longer holds NumServers";
  return copy.LostSince(known, StoreWritersDelete);
}

// Everything a write must refuse: what file lost against known, the sections this write deletes itself
// aside. "" when it may be written.
std::string StoreJudge(const TFrennIniFile& known, const TFrennIniFile& file,
                       const std::vector<TConfChange>& changes) {
  std::set<std::string> erased;
  int deletedMeanwhile = 0;  // servers this write deletes that another writer deleted already
  for (const TConfChange& c : changes) {
    if (c.kind == TConfChangeKind::ckEraseSection)
      erased.insert(AsciiLower(TFrennIniFile::AsWritten(c.section)));
    if (c.kind == TConfChangeKind::ckDeleteServer && FindServerSections(file, c.server).empty() &&
        !FindServerSections(known, c.server).empty())
      ++deletedMeanwhile;
  }
  // A deletion renumbers: the highest sections' names are the ones that went.
  std::set<int> renumbered;
  const std::set<int> knownNumbers = StoreServerNumbers(known);
  for (auto it = knownNumbers.rbegin(); it != knownNumbers.rend() && deletedMeanwhile > 0;
       ++it, --deletedMeanwhile)
    renumbered.insert(*it);
  std::string what = file.LostSince(known, [&](const std::string& section) {
    return erased.count(AsciiLower(section)) > 0 || renumbered.count(StoreServerNumber(section)) > 0;
  });
  const std::string gap = StoreServerGap(known, file);
  if (!gap.empty()) what += what.empty() ? gap : "; and it " + gap;
  return what;
}

// Where one key of a change lives in the file as it is now.
struct TStoreKeyPlace {
  std::string section;
  int server = 0;
};

// Resolves the section of a key; false with the reason when it is not there exactly once or cannot be
// written.
bool StoreResolve(const TFrennIniFile& ini, const TConfKey& key, TStoreKeyPlace& place, std::string& why) {
  const std::string keyName = TFrennIniFile::AsWritten(key.key);
  if (!StoreWritableName(keyName, true)) {
    why = "the key name \"" + keyName + "\" cannot be written";
    return false;
  }
  if (!key.section.name.empty()) {
    place.section = TFrennIniFile::AsWritten(key.section.name);
    place.server = 0;
    if (!StoreWritableName(place.section, false)) {
      why = "the section name \"" + place.section + "\" cannot be written";
      return false;
    }
    if (StoreServerNumber(place.section) > 0) {
      why = "[" + place.section + "] is a game server's section, named by its identity only";
      return false;
    }
    return true;
  }
  const std::vector<int> found = FindServerSections(ini, key.section.server);
  if (found.size() != 1) {
    why = found.empty() ? "the file holds no section of " + StoreMarkText(key.section.server)
                        : "the file holds " + std::to_string(found.size()) + " sections of " +
                              StoreMarkText(key.section.server);
    return false;
  }
  place.server = found.front();
  place.section = ServerSectionName(place.server);
  return true;
}

std::optional<std::string> StoreValueOf(const TFrennIniFile& ini, const std::string& section,
                                        const std::string& key) {
  if (!ini.ValueExists(section, key)) return std::nullopt;
  return ini.ReadString(section, key, "");
}

std::optional<std::string> StoreAsWritten(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return TFrennIniFile::AsWritten(*value);
}

// The compare-and-set of a change's keys: on success `sets` holds the keys to write (place and index).
// Answers crApplied when some key is to be written, crAlready when none, or the reason of a drop.
TConfChangeStatus StorePlanKeys(const TFrennIniFile& ini, const std::vector<TConfKey>& keys,
                                std::vector<std::pair<TStoreKeyPlace, size_t>>& sets,
                                TConfChangeResult& result) {
  std::vector<TStoreKeyPlace> places(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string why;
    if (!StoreResolve(ini, keys[i], places[i], why)) {
      result.reason = TFrennIniFile::AsWritten(keys[i].key) + ": " + why;
      return TConfChangeStatus::crNotFound;
    }
  }
  std::string conflicts;
  std::vector<std::optional<std::string>> values;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string key = TFrennIniFile::AsWritten(keys[i].key);
    values.push_back(StoreValueOf(ini, places[i].section, key));
    if (values.back() == StoreAsWritten(keys[i].wanted)) continue;
    if (values.back() == StoreAsWritten(keys[i].seen)) {
      sets.emplace_back(places[i], i);
      continue;
    }
    conflicts += (conflicts.empty() ? "[" : ", [") + places[i].section + "] " + key;
  }
  if (!keys.empty() && places.front().server > 0) result.serverIndex = places.front().server;
  if (!conflicts.empty()) {
    result.fileValues = std::move(values);
    result.reason = conflicts + " changed meanwhile by another writer; the change was not written";
    sets.clear();
    return TConfChangeStatus::crConflict;
  }
  return sets.empty() ? TConfChangeStatus::crAlready : TConfChangeStatus::crApplied;
}

void StoreSetKeys(TFrennIniFile& ini, const std::vector<TConfKey>& keys,
                  const std::vector<std::pair<TStoreKeyPlace, size_t>>& sets) {
  for (const auto& [place, i] : sets) {
    const std::string key = TFrennIniFile::AsWritten(keys[i].key);
    if (keys[i].wanted) {
      ini.WriteString(place.section, key, *keys[i].wanted);
    } else {
      ini.DeleteKey(place.section, key);
    }
  }
}

TConfChangeResult StoreAddServer(TFrennIniFile& ini, const TConfChange& change) {
  TConfChangeResult result;
  bool anyValue = false;
  for (const TConfKey& key : change.keys) {
    const std::string keyName = TFrennIniFile::AsWritten(key.key);
    if (!StoreWritableName(keyName, true)) {
      result.status = TConfChangeStatus::crNotFound;
      result.reason = "the key name \"" + keyName + "\" cannot be written";
      return result;
    }
    anyValue = anyValue || key.wanted.has_value();
  }
  const int count = std::max(ReadNumServers(ini), 0);
  if (!anyValue || count == INT_MAX) {
    result.status = TConfChangeStatus::crNotFound;
    result.reason = anyValue ? "NumServers cannot be raised" : "a new game server needs at least one key";
    return result;
  }
  const int n = count + 1;
  const std::string section = ServerSectionName(n);
  // A section left beyond the count (NumServers lowered by hand) must not lend its keys, an ID above all,
  // to the new server: it is replaced.
  ini.EraseSection(section);
  ini.WriteInteger(SECTION_ORVEX_SERVER, "NumServers", n);
  for (const TConfKey& key : change.keys)
    if (key.wanted) ini.WriteString(section, TFrennIniFile::AsWritten(key.key), *key.wanted);
  result.status = TConfChangeStatus::crApplied;
  result.serverIndex = n;
  return result;
}

// Deletes Server<k>; those above it up to NumServers move down by one (each keeps its place in the file,
// its comments and nothing of the section below) and NumServers is lowered. A section beyond NumServers
// goes alone.
void StoreDeleteServer(TFrennIniFile& ini, int k) {
  const int count = std::max(ReadNumServers(ini), 0);
  ini.EraseSection(ServerSectionName(k));
  if (k > count) return;
  for (const int j : StoreServerNumbers(ini))  // in order; the numbers, not the count (any number typed)
    if (j > k && j <= count) ini.RenameSection(ServerSectionName(j), ServerSectionName(j - 1));
  ini.WriteInteger(SECTION_ORVEX_SERVER, "NumServers", count - 1);
}

TConfChangeResult StoreApplyOne(TFrennIniFile& ini, const TConfChange& change) {
  if (change.kind == TConfChangeKind::ckAddServer) return StoreAddServer(ini, change);
  TConfChangeResult result;
  std::vector<std::pair<TStoreKeyPlace, size_t>> sets;
  result.status = StorePlanKeys(ini, change.keys, sets, result);
  if (result.status == TConfChangeStatus::crNotFound || result.status == TConfChangeStatus::crConflict)
    return result;

  int deleteServer = 0;
  std::string eraseSection;
  if (change.kind == TConfChangeKind::ckDeleteServer) {
    const std::vector<int> found = FindServerSections(ini, change.server);
    if (found.size() != 1) {
      result.status = TConfChangeStatus::crNotFound;
      result.reason = found.empty() ? "the file holds no section of " + StoreMarkText(change.server)
                                    : "the file holds " + std::to_string(found.size()) + " sections of " +
                                          StoreMarkText(change.server);
      return result;
    }
    deleteServer = found.front();
    result.serverIndex = deleteServer;
  } else if (change.kind == TConfChangeKind::ckEraseSection) {
    const std::string name = TFrennIniFile::AsWritten(change.section);
    if (!StoreWritableName(name, false) || StoreServerNumber(name) > 0) {
      result.status = TConfChangeStatus::crNotFound;
      result.reason =
          "[" + name + "] is not a plain section (a game server's section is deleted by identity)";
      return result;
    }
    if (ini.SectionExists(name)) {
      if (SectionText(ini, change.section) != change.sectionText) {
        result.status = TConfChangeStatus::crConflict;
        for (const TConfKey& key : change.keys)
          result.fileValues.push_back(StoreValueOf(ini, TFrennIniFile::AsWritten(key.section.name),
                                                   TFrennIniFile::AsWritten(key.key)));
        result.reason = "[" + name + "] changed meanwhile by another writer; it was not erased";
        return result;
      }
      eraseSection = name;
    }
  }
  StoreSetKeys(ini, change.keys, sets);
  if (deleteServer > 0) {
    StoreDeleteServer(ini, deleteServer);
    result.status = TConfChangeStatus::crApplied;
  }
  if (!eraseSection.empty()) {
    ini.EraseSection(eraseSection);
    result.status = TConfChangeStatus::crApplied;
  }
  return result;
}

bool StoreFileMissing(const std::string& fileName) {
  struct stat st {};
  return ::stat(fileName.c_str(), &st) != 0 && errno == ENOENT;
}

// The file as it is now; when it does not exist, the default's text.
std::unique_ptr<TFrennIniFile> StoreReadCopy(const std::string& fileName,
                                             const std::string& defaultFileName) {
  auto copy = std::make_unique<TFrennIniFile>(fileName);
  if (copy->LoadError() == 0 && !defaultFileName.empty() && StoreFileMissing(fileName)) {
    const TFrennIniFile defaults(defaultFileName);
    if (defaults.LoadError() == 0) copy->SetText(defaults.GetText());
  }
  return copy;
}

void StoreNotTried(TConfWriteResult& result, size_t count) {
  result.changes.assign(count, TConfChangeResult{});
}

}  // namespace

TConfSection TConfSection::Named(std::string section) {
  TConfSection s;
  s.name = std::move(section);
  return s;
}

TConfSection TConfSection::Server(TServerSectionMark mark) {
  TConfSection s;
  s.server = std::move(mark);
  return s;
}

std::string SectionText(const TFrennIniFile& ini, const std::string& section) {
  if (!ini.SectionExists(section)) return std::string();
  std::string text = "[" + section + "]\n";
  for (const std::string& key : ini.ReadSection(section))
    text += key + "=" + ini.ReadString(section, key, "") + "\n";
  return text;
}

TConfStore::TConfStore(std::string fileName, std::string defaultFileName)
    : FFileName(std::move(fileName)), FDefaultFileName(std::move(defaultFileName)), FKnown(StoreIniOf("")) {}

TConfStore::~TConfStore() = default;

const TFrennIniFile& TConfStore::Known() const { return *FKnown; }

void TConfStore::SetKnown(const std::string& text) { FKnown = StoreIniOf(text); }

std::unique_ptr<TFrennIniFile> TConfStore::Read() {
  std::unique_ptr<TFrennIniFile> copy = StoreReadCopy(FFileName, FDefaultFileName);
  if (copy->LoadError() == 0 && copy->ParsesWhole() && StoreLooksCut(*FKnown, *copy).empty())
    FKnown = StoreIniOf(copy->GetText());
  return copy;
}

std::unique_ptr<TFrennIniFile> TConfStore::ReadAsKnown() {
  std::unique_ptr<TFrennIniFile> copy = StoreReadCopy(FFileName, FDefaultFileName);
  if (copy->LoadError() == 0 && copy->ParsesWhole()) FKnown = StoreIniOf(copy->GetText());
  return copy;
}

std::vector<TConfChangeResult> TConfStore::Apply(TFrennIniFile& ini,
                                                 const std::vector<TConfChange>& changes) {
  std::vector<TConfChangeResult> results;
  results.reserve(changes.size());
  for (const TConfChange& change : changes) results.push_back(StoreApplyOne(ini, change));
  return results;
}

TConfWriteResult TConfStore::Write(const std::vector<TConfChange>& changes, int waitMs) {
  TConfWriteResult result;
  StoreNotTried(result, changes.size());
  try {
    std::unique_ptr<TFrennFileLock> lock;
    try {
      lock = std::make_unique<TFrennFileLock>(FFileName, waitMs);
    } catch (const TFileLockBusy& e) {
      result.status = TConfWriteStatus::wsLockBusy;
      result.reason = std::string(e.what()) + " Nothing was written.";
      return result;
    }
    result.lockNote = lock->Note();
    auto file = std::make_unique<TFrennIniFile>(FFileName);
    if (file->LoadError() != 0) {
      result.status = TConfWriteStatus::wsFailed;
      result.reason = "Cannot read the file \"" + FFileName + "\". " + std::strerror(file->LoadError()) +
                      ". Nothing was written.";
      return result;
    }
    // A missing file starts from the default, and is always written: no write creates a file that holds
    // less than the default.
    bool fromDefault = false;
    if (!FDefaultFileName.empty() && StoreFileMissing(FFileName)) {
      struct stat st {};
      const int err = ::stat(FDefaultFileName.c_str(), &st) != 0 ? errno : 0;
      const TFrennIniFile defaults(FDefaultFileName);
      if (err != 0 || defaults.LoadError() != 0) {
        result.status = TConfWriteStatus::wsFailed;
        result.reason = "The file \"" + FFileName + "\" does not exist and its default \"" +
                        FDefaultFileName + "\" cannot be read (" +
                        std::strerror(err != 0 ? err : defaults.LoadError()) + "). Nothing was written.";
        return result;
      }
      file->SetText(defaults.GetText());
      fromDefault = true;
    }
    const std::string lost = StoreJudge(*FKnown, *file, changes);
    if (!lost.empty()) {
      result.status = TConfWriteStatus::wsFileChanged;
      result.reason = "The file \"" + FFileName + "\" changed since it was read: it " + lost +
                      ". Another program may be half way through writing it; nothing was written. Sections "
                      "deleted on purpose count once the file is read again (a reload of the configuration).";
      return result;
    }
    std::vector<TConfChangeResult> results = Apply(*file, changes);
    const bool changed = fromDefault || std::any_of(results.begin(), results.end(), [](const auto& r) {
                           return r.status == TConfChangeStatus::crApplied;
                         });
    if (changed) file->UpdateFile();
    result.status = changed ? TConfWriteStatus::wsWritten : TConfWriteStatus::wsUnchanged;
    result.madeFromDefault = fromDefault;
    result.changes = std::move(results);
    FKnown = std::move(file);
  } catch (const std::exception& e) {
    result.status = TConfWriteStatus::wsFailed;
    result.reason = std::string(e.what()) + " Nothing was written.";
    StoreNotTried(result, changes.size());
  } catch (...) {
    result.status = TConfWriteStatus::wsFailed;
    result.reason = "The file \"" + FFileName + "\" could not be written. Nothing was written.";
    StoreNotTried(result, changes.size());
  }
  return result;
}

}  // namespace orvex
