#include "host/confstore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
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

// NumServers of ini as a number: false when it is absent or not a number (it then reads as 0).
bool StoreCountOf(const TFrennIniFile& ini, int& count) {
  if (!ini.ValueExists(SECTION_ORVEX_SERVER, "NumServers")) return false;
  count = ini.ReadInteger(SECTION_ORVEX_SERVER, "NumServers", 0);
  return count == ini.ReadInteger(SECTION_ORVEX_SERVER, "NumServers", 1);
}

// What file did to the count of game servers that known read as a number: lost it, holds one that is not
// a number, or a lower one while it still holds a section known counted above it (the count lowered by
// hand: a new server would take that section's place), but for the sections in `deleting` (the write
// deletes them). "" when nothing, else the end of a sentence starting "it ".
std::string StoreCountLost(const TFrennIniFile& known, const TFrennIniFile& file,
                           const std::set<int>& deleting) {
  int knownCount = 0;
  if (!StoreCountOf(known, knownCount)) return std::string();
  if (!file.ValueExists(SECTION_ORVEX_SERVER, "NumServers"))
    return "no longer holds NumServers, which was " + std::to_string(knownCount) + " when it was read";
  int fileCount = 0;
  if (!StoreCountOf(file, fileCount)) {
    std::string value = file.ReadString(SECTION_ORVEX_SERVER, "NumServers", "");
    if (value.size() > 40) value = value.substr(0, 40) + "...";
    return "holds NumServers=" + value + ", which is not a number (it was " + std::to_string(knownCount) +
           " when it was read)";
  }
  if (fileCount >= knownCount) return std::string();
  for (const int k : StoreServerNumbers(known)) {
    if (k <= std::max(fileCount, 0) || k > knownCount || !file.SectionExists(ServerSectionName(k)) ||
        deleting.count(k))
      continue;
    return "names " + std::to_string(fileCount) + " game servers (NumServers), " +
           std::to_string(knownCount) + " when it was read, but still holds [" + ServerSectionName(k) + "]";
  }
  return std::string();
}

// How a game server's section is told apart from the others: its ID, or without one its name and ports
// (as IsServerSection compares them).
std::string StoreIdentity(const TFrennIniFile& ini, int k) {
  const std::string section = ServerSectionName(k);
  const std::string id = TrimText(ini.ReadString(section, "ID", ""));
  if (!id.empty()) return "I" + id;
  return "N" + TrimText(ini.ReadString(section, "Name", "")) + '\n' +
         std::to_string(ini.ReadInteger(section, "TCPPort", 0)) + '\n' +
         std::to_string(ini.ReadInteger(section, "RelayPort", 0));
}

// Where file holds each game server of known now (none: nowhere known): the one section with its
// identity, wherever another writer's delete moved it, where known too holds that identity once; else,
// when no identity points there, the section of its own number (a server renamed, or one cut short before
// its ID). Keys are judged between these sections.
std::map<int, int> StoreServerPlaces(const TFrennIniFile& known, const TFrennIniFile& file) {
  std::map<std::string, std::vector<int>> byIdentity;
  const std::set<int> fileNumbers = StoreServerNumbers(file);
  for (const int j : fileNumbers) byIdentity[StoreIdentity(file, j)].push_back(j);
  std::map<int, int> places;
  std::set<int> taken;
  const std::set<int> knownNumbers = StoreServerNumbers(known);
  std::map<std::string, int> knownIdentities;
  for (const int k : knownNumbers) ++knownIdentities[StoreIdentity(known, k)];
  for (const int k : knownNumbers) {
    const std::string identity = StoreIdentity(known, k);
    const auto it = byIdentity.find(identity);
    if (knownIdentities[identity] != 1 || it == byIdentity.end() || it->second.size() != 1 ||
        taken.count(it->second.front()))
      continue;
    places[k] = it->second.front();
    taken.insert(it->second.front());
  }
  for (const int k : knownNumbers)
    if (!places.count(k) && fileNumbers.count(k) && !taken.count(k)) places[k] = k;
  return places;
}

// Names what file lost of known, in known's order: the sections it lacks but those `gone` answers true
// for, and the keys it lacks in a section it holds (a game server's in the section StoreServerPlaces
// finds) but those `keyGone` answers true for; or, when known parsed whole (knownWhole: known may be a
// copy), that file does not. "" when
// nothing, else the end of a sentence starting "it ", worded as TFrennIniFile::LostSince words it.
std::string StoreLost(const TFrennIniFile& known, bool knownWhole, const TFrennIniFile& file,
                      const std::function<bool(const std::string&)>& gone,
                      const std::function<bool(const std::string&, const std::string&)>& keyGone) {
  const std::map<int, int> places = StoreServerPlaces(known, file);
  // A file cut short in a line is said so; the keys its cut line and those after it lost are not named.
  const bool cutInALine = knownWhole && !file.ParsesWhole();
  TFrennIniFile::TLostNames lost;
  for (const std::string& section : known.ReadSections()) {
    if (!file.SectionExists(section)) {
      if (!gone(section)) lost.Note("[" + section + "]");
      continue;
    }
    if (cutInALine) continue;
    std::string there = section;
    if (const int k = StoreServerNumber(section)) {
      const auto place = places.find(k);
      if (place == places.end()) continue;  // its name holds another server now; judged as that one
      there = ServerSectionName(place->second);
    }
    std::set<std::string> named;
    for (const std::string& key : known.ReadSection(section)) {
      if (file.ValueExists(there, key) || keyGone(section, key) || !named.insert(AsciiLower(key)).second)
        continue;
      lost.Note(key + " in [" + section + "]");
    }
  }
  return lost.Reason(cutInALine);
}

// Whether the last section of copy, where a file cut short at a line end ends, lost keys that known held
// there (a game server's compared with the same server in known, StoreServerPlaces).
bool StoreLastSectionCut(const TFrennIniFile& known, const TFrennIniFile& copy) {
  const std::vector<std::string> sections = copy.ReadSections();
  if (sections.empty()) return false;
  const std::string& last = sections.back();
  std::string before = last;
  if (const int n = StoreServerNumber(last)) {
    before.clear();
    for (const auto& [k, j] : StoreServerPlaces(known, copy))
      if (j == n) before = ServerSectionName(k);
    if (before.empty()) return false;  // a server another writer added
  }
  for (const std::string& key : known.ReadSection(before))
    if (!copy.ValueExists(last, key)) return true;
  return false;
}

// Why a whole copy read without the lock may not become what the writer knows: it names a game server
// it lacks where known did not, lost NumServers or holds one that is not a number where known read one,
// lost a section that no writer deletes (only an editor's half-written file, or a hand deletion, loses
// those), or its last section lost keys (as a file cut short at a line end inside it does). "" when it
// may. A count lowered, a game server deleted and keys deleted from a section that is not the last count
// at this read; so the write judgement below, stricter, never passes what this read refused.
std::string StoreLooksCut(const TFrennIniFile& known, const TFrennIniFile& copy) {
  std::string why = StoreServerGap(known, copy);
  if (!why.empty()) return why;
  int knownCount = 0;
  int copyCount = 0;
  if (StoreCountOf(known, knownCount) && !StoreCountOf(copy, copyCount))
    return "no longer holds NumServers as a number";
  why =
      copy.LostSince(known, StoreWritersDelete, [](const std::string&, const std::string&) { return true; });
  if (!why.empty()) return why;
  return StoreLastSectionCut(known, copy) ? "lost keys of its last section" : std::string();
}

void StoreDeleteServer(TFrennIniFile& ini, int k);

// Everything a write must refuse: what file lost against known, section by section and key by key, and
// what it did to the count; the sections and keys this write deletes itself aside. "" when it may be
// written.
std::string StoreJudge(const TFrennIniFile& known, const TFrennIniFile& file,
                       const std::vector<TConfChange>& changes) {
  // What the writer knew, with the servers this write deletes that another writer deleted already: taken
  // away as a delete does, those above moving down.
  std::unique_ptr<TFrennIniFile> expected = StoreIniOf(known.GetText());
  std::set<std::string> erased;
  std::set<int> deleting;  // the file's sections this write deletes
  for (const TConfChange& c : changes) {
    if (c.kind == TConfChangeKind::ckEraseSection)
      erased.insert(AsciiLower(TFrennIniFile::AsWritten(c.section)));
    if (c.kind != TConfChangeKind::ckDeleteServer) continue;
    const std::vector<int> there = FindServerSections(file, c.server);
    if (there.size() == 1) deleting.insert(there.front());
    if (!there.empty()) continue;
    const std::vector<int> found = FindServerSections(*expected, c.server);
    if (found.size() == 1) StoreDeleteServer(*expected, found.front());
  }
  // The keys this write deletes.
  std::set<std::pair<std::string, std::string>> deletedKeys;
  for (const TConfChange& c : changes) {
    if (c.kind == TConfChangeKind::ckAddServer) continue;
    for (const TConfKey& key : c.keys) {
      if (key.wanted) continue;
      std::string section = TFrennIniFile::AsWritten(key.section.name);
      if (key.section.name.empty()) {
        const std::vector<int> found = FindServerSections(*expected, key.section.server);
        if (found.size() != 1) continue;
        section = ServerSectionName(found.front());
      }
      deletedKeys.emplace(AsciiLower(section), AsciiLower(TFrennIniFile::AsWritten(key.key)));
    }
  }
  int knownCount = 0;
  const bool countJudged = StoreCountOf(*expected, knownCount);
  std::string what = StoreLost(
      *expected, known.ParsesWhole(), file,
      [&](const std::string& section) { return erased.count(AsciiLower(section)) > 0; },
      [&](const std::string& section, const std::string& key) {
        if (countJudged && SameText(section, SECTION_ORVEX_SERVER) && SameText(key, "NumServers"))
          return true;  // judged as the count, below
        return deletedKeys.count({AsciiLower(section), AsciiLower(key)}) > 0;
      });
  for (const std::string& more : {StoreCountLost(*expected, file, deleting), StoreServerGap(*expected, file)})
    if (!more.empty()) what += what.empty() ? more : "; and it " + more;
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
      result.reason =
          "The file \"" + FFileName + "\" changed since it was read: it " + lost +
          ". Another program may be half way through writing it; nothing was written. Sections, "
          "keys or a count of servers changed on purpose count once the file is read again (a reload "
          "of the configuration).";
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
  } catch (const TIniWriteFailed& e) {
    // Only a rewrite in place that could not put the old text back leaves the file other than it was.
    result.status = TConfWriteStatus::wsFailed;
    result.reason = std::string(e.what()) + (e.FileUnchanged() ? " Nothing was written." : "");
    StoreNotTried(result, changes.size());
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
