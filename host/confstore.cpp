#include "host/confstore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "foundation/FrennIniFile.h"
#include "foundation/FrennUtils.h"
#include "host/confdoor.h"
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

// The last item of known in file order (a section header, or a key with its section) is in file: a game
// server's section found where StoreServerPlaces finds it.
bool StoreLastItemHeld(const TFrennIniFile& known, const TFrennIniFile& file) {
  std::string section;
  std::string key;
  if (!known.LastItem(section, key)) return true;
  std::string there = section;
  if (const int k = StoreServerNumber(section)) {
    const std::map<int, int> places = StoreServerPlaces(known, file);
    const auto place = places.find(k);
    if (place == places.end()) return false;
    there = ServerSectionName(place->second);
  }
  return key.empty() ? file.SectionExists(there) : file.ValueExists(there, key);
}

// Whether text ends inside a line: its last line has no line end and is the beginning of a longer line of
// known (a save stopped half way through a line; a complete last line without its line end is not).
bool StoreCutInALine(const std::string& known, const std::string& text) {
  if (text.empty() || text.back() == '\n' || text.back() == '\r') return false;
  const size_t start = text.find_last_of("\r\n");
  const std::string last = start == std::string::npos ? text : text.substr(start + 1);
  for (size_t pos = 0; pos < known.size();) {
    size_t end = known.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = known.size();
    if (end - pos > last.size() && known.compare(pos, last.size(), last) == 0) return true;
    pos = end + 1;
  }
  return false;
}

// Whether text's last line is cut short: it has no line end where known had one at its end, or it is
// the beginning of a longer line of known.
bool StoreLastLineCut(const std::string& known, const std::string& text) {
  if (text.empty() || text.back() == '\n' || text.back() == '\r') return false;
  if (!known.empty() && (known.back() == '\n' || known.back() == '\r')) return true;
  return StoreCutInALine(known, text);
}

// What a file taken as it stands no longer holds of known, for the log: the end of a sentence starting
// "it ".
std::string StoreCutLoss(const TFrennIniFile& known, const TFrennIniFile& file) {
  const auto none = [](const std::string&) { return false; };
  const auto noKey = [](const std::string&, const std::string&) { return false; };
  std::string lost = StoreLost(known, false, file, none, noKey);
  if (lost.empty()) lost = "ends before the end it had when it was read";
  return lost;
}

// Where one key of a change lives in the file as it is now.
struct TStoreKeyPlace {
  std::string section;
  int server = 0;
};

// The one section of the file as it is now that is the server mark names (FindServerSections: a parked
// copy never stands in for a counted section); 0 with the reason when it is not there exactly once.
int StoreFindServer(const TFrennIniFile& ini, const TServerSectionMark& mark, std::string& why) {
  const std::vector<int> found = FindServerSections(ini, mark);
  if (found.size() == 1) return found.front();
  why = found.empty()
            ? "the file holds no section of " + StoreMarkText(mark)
            : "the file holds " + std::to_string(found.size()) + " sections of " + StoreMarkText(mark);
  return 0;
}

// A server's section looked up once per change: the keys of one change name the same server.
struct TStoreServerFound {
  TServerSectionMark mark;
  int server = 0;
  std::string why;
};

// Resolves the section of a key; false with the reason when it is not there exactly once or cannot be
// written. found keeps the last server looked up.
bool StoreResolve(const TFrennIniFile& ini, const TConfKey& key, TStoreKeyPlace& place, std::string& why,
                  std::optional<TStoreServerFound>& found) {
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
  if (!found || !(found->mark == key.section.server)) {
    found = TStoreServerFound{key.section.server, 0, {}};
    found->server = StoreFindServer(ini, found->mark, found->why);
  }
  if (found->server == 0) {
    why = found->why;
    return false;
  }
  place.server = found->server;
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
                                TConfChangeResult& result, std::optional<TStoreServerFound>& found) {
  std::vector<TStoreKeyPlace> places(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string why;
    if (!StoreResolve(ini, keys[i], places[i], why, found)) {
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
  // A section beyond the count is a server the operator parked there (or one the daemon still counts
  // after the count was lowered by hand): it is never written over.
  if (ini.SectionExists(section)) {
    int readable = 0;
    result.status = TConfChangeStatus::crNotFound;
    if (ini.ValueExists(SECTION_ORVEX_SERVER, "NumServers") &&
        ini.ReadInteger(SECTION_ORVEX_SERVER, "NumServers", 0) ==
            ini.ReadInteger(SECTION_ORVEX_SERVER, "NumServers", 1) &&
        (readable = ini.ReadInteger(SECTION_ORVEX_SERVER, "NumServers", 0)) >= 0)
      result.reason =
          "the configuration file already holds [" + section +
          "] beyond its NumServers=" + std::to_string(readable) +
          ", where the new server would go; a server parked there is kept. To run it, set NumServers "
          "to " +
          std::to_string(n) +
          "; to add a new server, give that section another name. Then add the "
          "server again";
    else
      result.reason =
          "the configuration file's NumServers is missing or not a number, so the new server would go "
          "into [" +
          section +
          "], which the file already holds; it is kept. Write the number of game servers "
          "in NumServers, then add the server again";
    return result;
  }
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
  std::optional<TStoreServerFound> found;
  result.status = StorePlanKeys(ini, change.keys, sets, result, found);
  if (result.status == TConfChangeStatus::crNotFound || result.status == TConfChangeStatus::crConflict)
    return result;

  int deleteServer = 0;
  std::string eraseSection;
  if (change.kind == TConfChangeKind::ckDeleteServer) {
    deleteServer = found && found->mark == change.server ? found->server
                                                         : StoreFindServer(ini, change.server, result.reason);
    if (deleteServer == 0) {
      result.status = TConfChangeStatus::crNotFound;
      return result;
    }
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

// An INI copy of what the door read (empty for anything but a text).
std::unique_ptr<TFrennIniFile> StoreIniOfFile(const TConfFileText& file) {
  return StoreIniOf(file.kind == TConfFileKind::fkText ? file.text : std::string());
}

// Why a path the door judged cannot be written or loaded ("" when it holds a text that is not empty).
std::string StoreRefusal(const std::string& fileName, const TConfFileText& file, bool knewFile) {
  const std::string cannot = "Cannot read the configuration file " + fileName + ": ";
  switch (file.kind) {
    case TConfFileKind::fkText:
      if (file.Empty()) return "The configuration file " + fileName + " is empty: it holds no configuration.";
      return std::string();
    case TConfFileKind::fkMissing:
      return cannot + std::strerror(ENOENT) +
             (knewFile ? " (it was moved or deleted; it is never made again)." : ".");
    case TConfFileKind::fkNotAFile:
    case TConfFileKind::fkUnreadable:
      return cannot + file.reason + ".";
  }
  return std::string();
}

void StoreNotTried(TConfWriteResult& result, size_t count) {
  result.changes.assign(count, TConfChangeResult{});
}

}  // namespace

TConfClock TConfClock::Steady() {
  TConfClock clock;
  clock.nowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  clock.sleepMs = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  return clock;
}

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

void TConfStore::SetClock(TConfClock clock) { FClock = std::move(clock); }

bool TConfStore::LooksCutShort(const TFrennIniFile& known, const TFrennIniFile& file) {
  const std::string knownText = known.GetText();
  const std::string text = file.GetText();
  if (knownText.empty() || text == knownText) return false;
  if (text.size() < knownText.size() && knownText.compare(0, text.size(), text) == 0) return true;
  return StoreLastLineCut(knownText, text) || !StoreLastItemHeld(known, file);
}

std::unique_ptr<TFrennIniFile> TConfStore::ReadDoor(TConfFileText& file) const {
  file = OpenConfFile(FFileName);
  if (file.kind == TConfFileKind::fkText) FKnewFile = true;
  std::unique_ptr<TFrennIniFile> copy = StoreIniOfFile(file);
  // Until the store has known a file, in a folder that holds no configuration (not even a link to nothing:
  // the operator's file is gone, not yet to be made), the daemon's first start runs on the default.
  struct stat named {};
  if (file.kind == TConfFileKind::fkMissing && !FKnewFile && !FDefaultFileName.empty() &&
      ::lstat(FFileName.c_str(), &named) != 0 && errno == ENOENT) {
    const TConfFileText defaults = OpenConfFile(FDefaultFileName);
    if (defaults.kind == TConfFileKind::fkText) copy->SetText(defaults.text);
  }
  return copy;
}

std::unique_ptr<TFrennIniFile> TConfStore::ReadCopy(std::string* why) const {
  TConfFileText file;
  std::unique_ptr<TFrennIniFile> copy = ReadDoor(file);
  if (why != nullptr)
    *why = file.kind == TConfFileKind::fkNotAFile || file.kind == TConfFileKind::fkUnreadable
               ? StoreRefusal(FFileName, file, FKnewFile)
               : std::string();
  return copy;
}

std::unique_ptr<TFrennIniFile> TConfStore::Read() {
  TConfFileText file;
  std::unique_ptr<TFrennIniFile> copy = ReadDoor(file);
  if (file.kind == TConfFileKind::fkText && !LooksCutShort(*FKnown, *copy))
    FKnown = StoreIniOf(copy->GetText());
  return copy;
}

std::unique_ptr<TFrennIniFile> TConfStore::ReadAsKnown() {
  TConfFileText file;
  std::unique_ptr<TFrennIniFile> copy = ReadDoor(file);
  if (file.kind != TConfFileKind::fkNotAFile && file.kind != TConfFileKind::fkUnreadable)
    FKnown = StoreIniOf(copy->GetText());
  return copy;
}

TConfWriteResult TConfStore::ReadForLoad(std::string& text) {
  TConfWriteResult result;
  result.status = TConfWriteStatus::wsFailed;
  TConfFileText door;
  std::unique_ptr<TFrennIniFile> file = ReadDoor(door);
  // An empty file may be a save under way (an editor that truncated it): the wait judges it.
  if (door.kind != TConfFileKind::fkText) {
    result.reason = StoreRefusal(FFileName, door, FKnewFile);
    return result;
  }
  if (!WaitWhileCut(file, door, result, true)) return result;
  text = file->GetText();
  result.status = TConfWriteStatus::wsUnchanged;
  return result;
}

void TConfStore::AllowDefaultCopy() { FMayCopyDefault = true; }

bool TConfStore::WaitWhileCut(std::unique_ptr<TFrennIniFile>& file, TConfFileText& door,
                              TConfWriteResult& result, bool forLoad) {
  // A reload's caller says that nothing was reloaded.
  const std::string nothing = forLoad ? std::string() : " Nothing was written.";
  const std::string again = forLoad ? "Reload again" : "Save again";
  const int64_t startMs = FClock.nowMs();
  int64_t sameSinceMs = startMs;
  const bool wasCut = LooksCutShort(*FKnown, *file);
  while (LooksCutShort(*FKnown, *file)) {
    const int64_t nowMs = FClock.nowMs();
    if (nowMs - sameSinceMs >= kCutSettleMs) {
      result.taken = "The configuration file \"" + FFileName + "\" stayed the same for " +
                     std::to_string(kCutSettleMs / 1000) +
                     " s looking cut short: it is taken as it stands (it " + StoreCutLoss(*FKnown, *file) +
                     ").";
      break;
    }
    if (nowMs - startMs >= kCutGiveUpMs) {
      result.status = TConfWriteStatus::wsFileChanged;
      result.reason = "The file \"" + FFileName + "\" is still being written by another program (it " +
                      StoreCutLoss(*FKnown, *file) + ", and changed during the last " +
                      std::to_string(kCutGiveUpMs / 1000) + " s)." + nothing + " " + again +
                      " once that program has finished writing it.";
      return false;
    }
    FClock.sleepMs(kCutPollMs);
    TConfFileText reread = OpenConfFile(FFileName);
    // A file that went missing, or was put aside for something else, ends the wait: nothing is made.
    if (reread.kind != TConfFileKind::fkText) {
      result.status = TConfWriteStatus::wsFailed;
      result.reason = StoreRefusal(FFileName, reread, true) + nothing;
      return false;
    }
    if (reread.text != file->GetText()) sameSinceMs = FClock.nowMs();
    file = StoreIniOf(reread.text);
    door = std::move(reread);
  }
  // What a save under way left: a text cut short in a line, or nothing, is never loaded nor written over.
  if (door.Empty()) {
    result.status = TConfWriteStatus::wsFailed;
    result.reason = StoreRefusal(FFileName, door, true) + nothing;
    result.taken.clear();
    return false;
  }
  if (wasCut && StoreCutInALine(FKnown->GetText(), file->GetText())) {
    result.status = TConfWriteStatus::wsFileChanged;
    result.reason = "The file \"" + FFileName + "\" stayed cut short in a line for " +
                    std::to_string(kCutSettleMs / 1000) +
                    " s: its last line has no line end and is the beginning of a longer line it held "
                    "(another program may have stopped half way through saving it)." +
                    nothing + " Mend its last line (if it is as you mean it, end it with a line end), then " +
                    (forLoad ? "reload" : "save") + " again.";
    result.taken.clear();
    return false;
  }
  return true;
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
    TConfFileText door;
    std::unique_ptr<TFrennIniFile> file = ReadDoor(door);
    // A missing file is made only once, as the default's copy at the daemon's first start (into a folder
    // that held no configuration); once a file was known, one that is gone is never made again.
    bool fromDefault = false;
    struct stat named {};
    if (door.kind == TConfFileKind::fkMissing && FMayCopyDefault && !FKnewFile && !FDefaultFileName.empty() &&
        ::lstat(FFileName.c_str(), &named) != 0 && errno == ENOENT) {
      const TConfFileText defaults = OpenConfFile(FDefaultFileName);
      if (defaults.kind != TConfFileKind::fkText) {
        result.status = TConfWriteStatus::wsFailed;
        result.reason = "The file \"" + FFileName + "\" does not exist and its default \"" +
                        FDefaultFileName + "\" cannot be read (" +
                        (defaults.kind == TConfFileKind::fkMissing ? std::string(std::strerror(ENOENT))
                                                                   : defaults.reason) +
                        "). Nothing was written.";
        return result;
      }
      file->SetText(defaults.text);
      door.target = FFileName;
      fromDefault = true;
    }
    if (!fromDefault) {
      // Nothing is written but over a text read whole and loadable. An empty file may be a save under way
      // (an editor that truncated it): the wait judges it.
      if (door.kind != TConfFileKind::fkText) {
        const std::string why = StoreRefusal(FFileName, door, FKnewFile);
        result.status = TConfWriteStatus::wsFailed;
        result.reason = why + " Nothing was written.";
        return result;
      }
      // Only a file that looks like a save under way is waited for; any other change is the operator's.
      if (!WaitWhileCut(file, door, result, false)) return result;
    }
    std::vector<TConfChangeResult> results = Apply(*file, changes);
    const bool changed = fromDefault || std::any_of(results.begin(), results.end(), [](const auto& r) {
                           return r.status == TConfChangeStatus::crApplied;
                         });
    if (changed) TFrennIniFile::WriteText(door.target, file->GetText());
    if (fromDefault) {
      FKnewFile = true;
      FMayCopyDefault = false;
    }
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
