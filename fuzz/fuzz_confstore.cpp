// The configuration store given random files and random changes. The file as it stands is the operator's:
// whatever an operator's edit made of what the writer knew (anything, cut short anywhere, sections doubled
// or dropped, NumServers edited, a note line, CRLF, a byte-order mark), a write is never refused, and the
// file after is the file before with only the changes applied (TConfStore::Apply on the file's own text),
// so every byte outside its keys stays; a write never loses a section the file held but those its own
// deletes and erases take; a file that looks like a save under way (every proper beginning of what the
// writer knew among them) is waited for, then kept as it stands; but a file that stays empty, or cut short
// inside a line, is refused and left byte for byte.
//
// Beside the text, the file system: during the wait the path may be removed, replaced by a link to a file,
// by a link to nothing, by an empty file or by a named pipe. A path that is gone or a link to nothing ends
// the wait refused and stays so (nothing is made); a pipe is refused without blocking and stays; an empty
// file is refused; a link is followed, its file written and the link kept.
//
// Then the INI writers (set, delete, erase, rename) on the text written: every key they do not name reads
// the same afterwards, and the one they name reads as they made it.
//
// The store's waits run on a clock of the target's own, so no input sleeps. libFuzzer prints the seed of
// a run and takes it back with -seed=N; a failing input is kept as a file.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/FrennIniFile.h"
#include "foundation/FrennUtils.h"
#include "host/confstore.h"
#include "host/orvexconfig.h"

namespace {

using orvex::SECTION_ORVEX_SERVER;
using orvex::TConfChange;
using orvex::TConfChangeKind;
using orvex::TConfChangeStatus;
using orvex::TConfKey;
using orvex::TConfSection;
using orvex::TConfStore;
using orvex::TConfWriteResult;
using orvex::TConfWriteStatus;
using orvex::TFrennIniFile;
using orvex::TServerSectionMark;

std::string gFolder;

void RemoveFolder() {
  if (gFolder.empty()) return;
  ::unlink((gFolder + "/orvexserver.conf").c_str());
  ::unlink((gFolder + "/orvexserver.conf.lock").c_str());
  ::unlink((gFolder + "/real/target.conf").c_str());
  ::rmdir((gFolder + "/real").c_str());
  ::rmdir(gFolder.c_str());
}

const std::string& ConfPath() {
  static const std::string path = [] {
    std::string pattern =
        std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/fuzz_confstore_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    gFolder = pattern;
    std::atexit(RemoveFolder);
    return pattern + "/orvexserver.conf";
  }();
  return path;
}

std::string TargetPath() { return ConfPath().substr(0, ConfPath().rfind('/')) + "/real/target.conf"; }

// The path made a plain file again (whatever an earlier input left there).
void Reset() {
  ::unlink(ConfPath().c_str());
  ::unlink(TargetPath().c_str());
}

void Put(const std::string& text) { std::ofstream(ConfPath(), std::ios::binary | std::ios::trunc) << text; }

// What stands at the path: a file, a link (to a file, or to nothing), a pipe, or nothing.
enum class PathKind { pkFile, pkLink, pkDanglingLink, pkPipe, pkMissing, pkOther };
PathKind KindAt() {
  struct stat st {};
  if (::lstat(ConfPath().c_str(), &st) != 0) return PathKind::pkMissing;
  if (S_ISLNK(st.st_mode))
    return ::stat(ConfPath().c_str(), &st) == 0 ? PathKind::pkLink : PathKind::pkDanglingLink;
  if (S_ISFIFO(st.st_mode)) return PathKind::pkPipe;
  return S_ISREG(st.st_mode) ? PathKind::pkFile : PathKind::pkOther;
}

// What happens to the path during the wait for a save under way.
enum class PathEvent { peNone, peRemoved, peLinkToFile, peLinkToNothing, peEmptied, pePipe };
void Happen(PathEvent event, const std::string& text) {
  const std::string folder = ConfPath().substr(0, ConfPath().rfind('/'));
  switch (event) {
    case PathEvent::peNone:
      return;
    case PathEvent::peRemoved:
      ::unlink(ConfPath().c_str());
      return;
    case PathEvent::peLinkToFile:
      ::mkdir((folder + "/real").c_str(), 0700);
      std::ofstream(TargetPath(), std::ios::binary | std::ios::trunc) << text;
      ::unlink(ConfPath().c_str());
      if (::symlink(TargetPath().c_str(), ConfPath().c_str()) != 0) std::abort();
      return;
    case PathEvent::peLinkToNothing:
      ::unlink(ConfPath().c_str());
      if (::symlink((folder + "/gone.conf").c_str(), ConfPath().c_str()) != 0) std::abort();
      return;
    case PathEvent::peEmptied:
      Put("");
      return;
    case PathEvent::pePipe:
      ::unlink(ConfPath().c_str());
      if (::mkfifo(ConfPath().c_str(), 0600) != 0) std::abort();
      return;
  }
}

std::string FileBytes() {
  std::ifstream in(ConfPath(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

[[noreturn]] void Fail(const std::string& what, const std::string& known, const std::string& before,
                       const TConfWriteResult& r) {
  const std::string report = "fuzz_confstore: " + what + "\n--- known:\n" + known + "\n--- file before:\n" +
                             before + "\n--- file after:\n" + FileBytes() + "\n--- status " +
                             std::to_string(static_cast<int>(r.status)) + ": " + r.reason + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::abort();
}

// Server<k>, spelled as the numbered name is.
bool IsServerSection(const std::string& name) {
  if (name.size() <= 6 || !orvex::SameText(name.substr(0, 6), "Server")) return false;
  if (name.find_first_not_of("0123456789", 6) != std::string::npos || name.size() > 15) return false;
  return orvex::SameText(name, orvex::ServerSectionName(std::atoi(name.c_str() + 6)));
}

std::unique_ptr<TFrennIniFile> Parse(const std::string& text) {
  auto ini = std::make_unique<TFrennIniFile>(std::string());
  ini->SetText(text);
  return ini;
}

// A game server of the text, as a writer that read it names it; or one made up.
TServerSectionMark PickMark(FuzzedDataProvider& in, const TFrennIniFile& ini) {
  TServerSectionMark mark;
  const int k = in.ConsumeIntegralInRange(0, 4);
  if (k > 0 && ini.SectionExists(orvex::ServerSectionName(k)) && in.ConsumeBool()) {
    const std::string section = orvex::ServerSectionName(k);
    mark.id = orvex::TrimText(ini.ReadString(section, "ID", ""));
    mark.name = ini.ReadString(section, "Name", "");
    mark.tcpPort = ini.ReadInteger(section, "TCPPort", 0);
    mark.relayPort = ini.ReadInteger(section, "RelayPort", 0);
    return mark;
  }
  static const char* const kIds[] = {"", "reg-1", "reg-2", "reg-3"};
  static const char* const kNames[] = {"Alpha", "Bravo", "Charlie", ""};
  mark.id = kIds[in.ConsumeIntegralInRange(0, 3)];
  mark.name = kNames[in.ConsumeIntegralInRange(0, 3)];
  mark.tcpPort = in.ConsumeIntegralInRange(1000, 1004);
  mark.relayPort = in.ConsumeIntegralInRange(2000, 2004);
  return mark;
}

std::optional<std::string> PickValue(FuzzedDataProvider& in, const std::optional<std::string>& seen) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return std::nullopt;
    case 1:
      return seen;
    case 2:
      return std::string("1");
    case 3:
      return std::string("reg-") + std::to_string(in.ConsumeIntegralInRange(1, 4));
    default:
      return in.ConsumeRandomLengthString(12);
  }
}

TConfKey PickKey(FuzzedDataProvider& in, const TFrennIniFile& known) {
  static const char* const kSections[] = {"OrvexServer", "Login", "AudioChat",
                                          "ACServer1",   "Extra", "Server1"};
  static const char* const kKeys[] = {"NumServers", "LocalPassword", "Username", "AccessToken", "ID",
                                      "Name",       "TCPPort",       "Password", "a=b",         ""};
  TConfKey key;
  if (in.ConsumeBool()) {
    key.section = TConfSection::Server(PickMark(in, known));
  } else {
    key.section = TConfSection::Named(kSections[in.ConsumeIntegralInRange(0, 5)]);
  }
  key.key = kKeys[in.ConsumeIntegralInRange(0, 9)];
  // Mostly what the writer saw in what it knew, so that changes get through.
  std::optional<std::string> knownValue;
  std::string section = key.section.name;
  if (section.empty()) {
    const std::vector<int> found = orvex::FindServerSections(known, key.section.server);
    if (found.size() == 1) section = orvex::ServerSectionName(found.front());
  }
  if (!section.empty() && known.ValueExists(section, key.key))
    knownValue = known.ReadString(section, key.key, "");
  key.seen = in.ConsumeIntegralInRange(0, 3) > 0 ? knownValue : PickValue(in, knownValue);
  key.wanted = PickValue(in, knownValue);
  return key;
}

std::vector<TConfChange> PickChanges(FuzzedDataProvider& in, const TFrennIniFile& known) {
  std::vector<TConfChange> changes(in.ConsumeIntegralInRange(0, 6));
  for (TConfChange& c : changes) {
    c.what = "fuzz";
    c.kind = static_cast<TConfChangeKind>(in.ConsumeIntegralInRange(0, 3));
    const int keys = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < keys; ++i) c.keys.push_back(PickKey(in, known));
    if (c.kind == TConfChangeKind::ckDeleteServer) c.server = PickMark(in, known);
    if (c.kind == TConfChangeKind::ckEraseSection) {
      static const char* const kErased[] = {"ACServer1", "ACServer2", "Extra", "Login", "Server2"};
      c.section = kErased[in.ConsumeIntegralInRange(0, 4)];
      c.sectionText =
          in.ConsumeBool() ? orvex::SectionText(known, c.section) : in.ConsumeRandomLengthString(40);
    }
  }
  return changes;
}

// The text cut at one of its line ends: an editor saving in place, paused after a whole line (inside a
// section as often as between two).
std::string CutAtLineEnd(FuzzedDataProvider& in, const std::string& text) {
  std::vector<size_t> ends;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') ends.push_back(i + 1);
  if (ends.empty()) return std::string();
  return text.substr(0, ends[in.ConsumeIntegralInRange<size_t>(0, ends.size() - 1)]);
}

// NumServers edited by hand: a note after the number (unreadable), the line removed, or a lower number.
std::string EditCount(FuzzedDataProvider& in, const std::string& knownText) {
  auto ini = Parse(knownText);
  const long long count = ini->ReadInteger(SECTION_ORVEX_SERVER, "NumServers", 0);
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      ini->WriteString(SECTION_ORVEX_SERVER, "NumServers", std::to_string(count) + " ; servers");
      break;
    case 1:
      ini->DeleteKey(SECTION_ORVEX_SERVER, "NumServers");
      break;
    case 2:
      ini->WriteString(SECTION_ORVEX_SERVER, "NumServers",
                       std::to_string(count - in.ConsumeIntegralInRange(1, 3)));
      break;
    default:
      ini->WriteString(SECTION_ORVEX_SERVER, "NumServers",
                       std::to_string(count + in.ConsumeIntegralInRange(1, 2)));
  }
  return ini->GetText();
}

// The file another writer or an editor left, from what the writer knew.
std::string PickFile(FuzzedDataProvider& in, const std::string& knownText) {
  switch (in.ConsumeIntegralInRange(0, 8)) {
    case 8: {  // one line edited by hand: commented out, deleted, a note put before it, a header noted
      std::vector<std::string> lines;
      size_t pos = 0;
      while (pos < knownText.size()) {
        const size_t end = knownText.find('\n', pos);
        lines.push_back(knownText.substr(pos, end == std::string::npos ? std::string::npos : end + 1 - pos));
        pos = end == std::string::npos ? knownText.size() : end + 1;
      }
      if (lines.empty()) return knownText;
      std::string& line = lines[in.ConsumeIntegralInRange<size_t>(0, lines.size() - 1)];
      switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
          line = ";" + line;
          break;
        case 1:
          line.clear();
          break;
        case 2:
          line = "a note of the operator\n" + line;
          break;
        default:
          if (const size_t close = line.find(']'); close != std::string::npos)
            line.insert(close + 1, " ; note");
      }
      std::string text;
      for (const std::string& l : lines) text += l;
      return text;
    }
    case 6:
      return CutAtLineEnd(in, in.ConsumeBool() ? knownText : Parse(knownText)->GetText());
    case 7:
      return in.ConsumeBool() ? EditCount(in, knownText) : CutAtLineEnd(in, EditCount(in, knownText));
    case 0:
      return knownText;
    case 1:  // cut short, as an editor saving in place leaves it for a moment
      return knownText.substr(0, in.ConsumeIntegralInRange<size_t>(0, knownText.size()));
    case 2: {  // a section doubled: a second header of a name already there, with keys of its own
      auto ini = Parse(knownText);
      const std::vector<std::string> sections = ini->ReadSections();
      if (sections.empty()) return knownText;
      const std::string& name = sections[in.ConsumeIntegralInRange<size_t>(0, sections.size() - 1)];
      return knownText + "\n[" + name + "]\n" + in.ConsumeRandomLengthString(60) + "\n";
    }
    case 3: {  // a section gone: deleted by hand, or a server deleted and the others renumbered
      auto ini = Parse(knownText);
      const std::vector<std::string> sections = ini->ReadSections();
      if (sections.empty()) return knownText;
      if (in.ConsumeBool()) {
        TConfChange del;
        del.kind = TConfChangeKind::ckDeleteServer;
        del.server = PickMark(in, *ini);
        TConfStore::Apply(*ini, {del});
      } else {
        ini->EraseSection(sections[in.ConsumeIntegralInRange<size_t>(0, sections.size() - 1)]);
      }
      return ini->GetText();
    }
    case 4:
      return in.ConsumeRandomLengthString(400);
    default:  // another writer's change of one value
    {
      auto ini = Parse(knownText);
      TConfStore::Apply(*ini,
                        {TConfChange{"other", TConfChangeKind::ckKeys, {PickKey(in, *ini)}, {}, {}, {}}});
      return ini->GetText();
    }
  }
}

// Whether text holds nothing but blanks.
bool Blank(const std::string& text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) > ' ') return false;
  return true;
}

// Whether text stops inside a line of known: its last line has no line end and is a proper beginning of
// one of known's lines.
bool StopsInALine(const std::string& known, const std::string& text) {
  if (text.empty() || text.back() == '\n' || text.back() == '\r') return false;
  const size_t start = text.find_last_of("\r\n");
  const std::string last = start == std::string::npos ? text : text.substr(start + 1);
  size_t pos = 0;
  while (pos < known.size()) {
    size_t end = known.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = known.size();
    if (end - pos > last.size() && known.compare(pos, last.size(), last) == 0) return true;
    pos = end + 1;
  }
  return false;
}

// A name the INI writers can write and read back as itself.
std::string PickName(FuzzedDataProvider& in, bool section) {
  static const char* const kSections[] = {"OrvexServer", "Login", "Server1", "Server2", "Extra", "login"};
  static const char* const kKeys[] = {"NumServers", "ID", "Name", "TCPPort", "Password", "name", "Key"};
  if (in.ConsumeIntegralInRange(0, 3) > 0)
    return section ? kSections[in.ConsumeIntegralInRange(0, 5)] : kKeys[in.ConsumeIntegralInRange(0, 6)];
  std::string name = in.ConsumeRandomLengthString(8);
  std::string clean;
  for (const char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.') clean += c;
  return clean.empty() ? std::string("k") : clean;
}

// Every key of ini as the readers give it: (section, key) in lower case to the value read.
std::map<std::pair<std::string, std::string>, std::string> Keys(const TFrennIniFile& ini) {
  std::map<std::pair<std::string, std::string>, std::string> keys;
  for (const std::string& section : ini.ReadSections())
    for (const std::string& key : ini.ReadSection(section))
      keys[{orvex::AsciiLower(section), orvex::AsciiLower(key)}] = ini.ReadString(section, key, "");
  return keys;
}

[[noreturn]] void FailIni(const std::string& what, const std::string& before, const std::string& after) {
  const std::string report =
      "fuzz_confstore: INI writer: " + what + "\n--- before:\n" + before + "\n--- after:\n" + after + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::abort();
}

// One INI writer on text: every key it does not name reads the same afterwards.
void FuzzIniWriter(FuzzedDataProvider& in, const std::string& text) {
  auto ini = Parse(text);
  const auto before = Keys(*ini);
  const std::string section = PickName(in, true);
  const std::string key = PickName(in, false);
  const std::string s = orvex::AsciiLower(section);
  const std::string k = orvex::AsciiLower(key);
  std::string to;
  const int op = in.ConsumeIntegralInRange(0, 3);
  std::string value;
  switch (op) {
    case 0:
      value = in.ConsumeRandomLengthString(20);
      ini->WriteString(section, key, value);
      break;
    case 1:
      ini->DeleteKey(section, key);
      break;
    case 2:
      ini->EraseSection(section);
      break;
    default:
      to = PickName(in, true);
      ini->RenameSection(section, to);
  }
  const std::string written = ini->GetText();
  const auto after = Keys(*Parse(written));  // as the next reader of the file sees it
  const bool renamed = op == 3 && !before.empty() && ini->SectionExists(to) && !ini->SectionExists(section);
  const std::string t = orvex::AsciiLower(to);
  for (const auto& [name, v] : before) {
    const bool named = (op == 0 || op == 1) ? name == std::make_pair(s, k)
                       : op == 2            ? name.first == s
                                            : renamed && name.first == s;
    if (named) continue;
    const auto it = after.find(name);
    if (it == after.end() || it->second != v)
      FailIni("[" + name.first + "] " + name.second + " does not read the same", text, written);
  }
  switch (op) {
    case 0: {
      const auto it = after.find({s, k});
      if (it == after.end() || it->second != TFrennIniFile::AsWritten(value))
        FailIni("the key set does not read as written", text, written);
      break;
    }
    case 1:
      if (after.count({s, k})) FailIni("a deleted key still reads (a copy left behind)", text, written);
      break;
    case 2:
      for (const auto& [name, v] : after)
        if (name.first == s) FailIni("an erased section still holds keys", text, written);
      break;
    default:
      if (renamed)
        for (const auto& [name, v] : before)
          if (name.first == s && (!after.count({t, name.second}) || after.at({t, name.second}) != v))
            FailIni("a renamed section lost a key", text, written);
  }
}

// Line by line, the lines of `before` that the write did not name are in `after`, in their order and
// with their bytes: what a write changes is its keys' lines, the sections it adds, deletes or erases, and
// NumServers (an add or a delete).
bool KeepsOtherLines(const std::string& before, const std::string& after,
                     const std::vector<TConfChange>& changes) {
  for (const TConfChange& c : changes)
    if (c.kind != TConfChangeKind::ckKeys) return true;  // sections move: Apply's result is compared whole
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find_first_of("\r\n", pos);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(pos, end - pos));
      pos = end;
      if (pos < text.size() && text[pos] == '\r') ++pos;
      if (pos < text.size() && text[pos] == '\n') ++pos;
    }
    return out;
  };
  const auto named = [&changes](const std::string& line) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    std::string key = orvex::TrimText(line.substr(0, eq));
    if (key.compare(0, 3, "\xEF\xBB\xBF") == 0) key = orvex::TrimText(key.substr(3));
    for (const TConfChange& c : changes)
      for (const TConfKey& k : c.keys)
        if (orvex::SameText(TFrennIniFile::AsWritten(k.key), key)) return true;
    return false;
  };
  const std::vector<std::string> out = lines(after);
  size_t j = 0;
  for (const std::string& line : lines(before)) {
    if (named(line)) continue;
    while (j < out.size() && out[j] != line) ++j;
    if (j == out.size()) return false;
    ++j;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Reset();
  const std::string knownText = in.ConsumeRandomLengthString(3000);
  TConfStore store(ConfPath());
  // How the writer came to know it: told outright, or read whole from the file.
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      store.SetKnown(knownText);
      break;
    case 1:
      Put(knownText);
      store.Read();
      break;
    default:
      Put(knownText);
      store.ReadAsKnown();
  }
  // The store's waits: a clock of its own that the waits advance at once; what happens to the path comes
  // at the first look again.
  int64_t nowMs = 0;
  int64_t waitedMs = 0;
  PathEvent event = PathEvent::peNone;
  std::string fileText;
  orvex::TConfClock clock;
  clock.nowMs = [&nowMs] { return nowMs; };
  clock.sleepMs = [&](int ms) {
    nowMs += ms;
    waitedMs += ms;
    if (waitedMs == ms) Happen(event, fileText);
  };
  store.SetClock(clock);
  fileText = PickFile(in, knownText);
  switch (in.ConsumeIntegralInRange(0, 3)) {  // the form an editor may give it
    case 1: {
      std::string crlf;
      for (char c : fileText) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      fileText = crlf;
      break;
    }
    case 2:
      fileText = "\xEF\xBB\xBF" + fileText;
      break;
    case 3:
      if (!fileText.empty() && fileText.back() == '\n') fileText.pop_back();
      break;
    default:
      break;
  }
  Put(fileText);
  if (in.ConsumeBool()) store.Read();  // the writer looked at the file just before (a menu drawn)
  event = static_cast<PathEvent>(in.ConsumeIntegralInRange(0, 5));
  const std::string known = store.Known().GetText();
  const std::vector<TConfChange> changes = PickChanges(in, store.Known());
  const auto fileIni = Parse(fileText);
  const bool cut = TConfStore::LooksCutShort(store.Known(), *fileIni);
  const bool prefix =
      !known.empty() && fileText.size() < known.size() && known.compare(0, fileText.size(), fileText) == 0;
  if (!cut) event = PathEvent::peNone;  // only a wait gives the path time to change

  const TConfWriteResult r = store.Write(changes, 0);
  if (r.changes.size() != changes.size()) Fail("one result per change", known, fileText, r);
  if (prefix && !cut)
    Fail("a beginning of what the writer knew was not taken for a save under way", known, fileText, r);
  if (cut != (waitedMs > 0))
    Fail("a write waited for a file that is no save under way, or not for one that is", known, fileText, r);
  // The path's own fate: nothing is made where the file went, a pipe is never read, nothing is written
  // over an empty file or one that stays cut inside a line.
  switch (event) {
    case PathEvent::peRemoved:
    case PathEvent::peLinkToNothing:
      if (r.Ok() || r.reason.find("No such file or directory") == std::string::npos)
        Fail("a write went on over a file that went away", known, fileText, r);
      if (KindAt() != (event == PathEvent::peRemoved ? PathKind::pkMissing : PathKind::pkDanglingLink))
        Fail("a file was made where the file went away", known, fileText, r);
      return 0;
    case PathEvent::pePipe:
      if (r.Ok() || KindAt() != PathKind::pkPipe)
        Fail("a pipe at the path was not refused", known, fileText, r);
      return 0;
    case PathEvent::peEmptied:
      fileText.clear();
      break;
    default:
      break;
  }
  if (Blank(fileText) || (cut && StopsInALine(known, fileText))) {
    if (r.Ok() || !r.taken.empty())
      Fail("a write went over an empty or half-written file", known, fileText, r);
    if (FileBytes() != fileText) Fail("a refused write changed the file", known, fileText, r);
    if (store.Known().GetText() != known)
      Fail("a refused write changed what the writer knows", known, fileText, r);
    return 0;
  }
  if (!r.Ok()) Fail("a write was refused", known, fileText, r);
  if (cut != !r.taken.empty()) Fail("a file waited for was not taken as it stands", known, fileText, r);
  if (event == PathEvent::peLinkToFile && KindAt() != PathKind::pkLink)
    Fail("the write did not keep the link", known, fileText, r);
  // The file after is the file before with the changes applied, nothing else.
  const auto expected = Parse(fileText);
  const std::vector<orvex::TConfChangeResult> applied = TConfStore::Apply(*expected, changes);
  for (size_t i = 0; i < changes.size(); ++i)
    if (applied[i].status != r.changes[i].status) Fail("a result differs from Apply's", known, fileText, r);
  const std::string after = FileBytes();
  if (r.status == TConfWriteStatus::wsWritten ? after != expected->GetText() : after != fileText)
    Fail("the write changed more than its changes", known, fileText, r);
  if (store.Known().GetText() != after)
    Fail("the writer does not know the file as it left it", known, fileText, r);
  if (!KeepsOtherLines(fileText, after, changes))
    Fail("a line the write did not name changed", known, fileText, r);
  // Every section the file held is there, but those the write's own erases took away; and as many game
  // servers as the file held, less those the write deleted and more those it added (a delete renumbers
  // the servers above the one it takes away).
  std::vector<std::string> erased;
  int serverDelta = 0;
  for (size_t i = 0; i < changes.size(); ++i) {
    const TConfChange& c = changes[i];
    const bool done = r.changes[i].status == TConfChangeStatus::crApplied;
    if (c.kind == TConfChangeKind::ckEraseSection) erased.push_back(TFrennIniFile::AsWritten(c.section));
    if (done && c.kind == TConfChangeKind::ckDeleteServer) --serverDelta;
    if (done && c.kind == TConfChangeKind::ckAddServer) ++serverDelta;
  }
  const TFrennIniFile written(ConfPath());
  const auto servers = [](const TFrennIniFile& ini) {
    int n = 0;
    for (const std::string& section : ini.ReadSections()) n += IsServerSection(section) ? 1 : 0;
    return n;
  };
  if (servers(written) != servers(*fileIni) + serverDelta)
    Fail("the write lost a game server's section, which the file held", known, fileText, r);
  for (const std::string& section : fileIni->ReadSections()) {
    if (written.SectionExists(section) || IsServerSection(section)) continue;
    bool expectedGone = false;
    for (const std::string& e : erased) expectedGone = expectedGone || orvex::SameText(e, section);
    if (!expectedGone) Fail("the write lost [" + section + "], which the file held", known, fileText, r);
  }
  // The INI writers on what was written.
  while (in.remaining_bytes() > 0) FuzzIniWriter(in, after);
  return 0;
}
