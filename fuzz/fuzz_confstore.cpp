// The configuration store given random files and random changes. The file as it stands is the operator's:
// whatever an operator's edit made of what the writer knew (anything, cut short anywhere, sections doubled
// or dropped, NumServers edited, a note line, CRLF, a byte-order mark), a write is never refused, and the
// file after is the file before with only the changes applied (TConfStore::Apply on the file's own text),
// so every byte outside its keys stays; a write never loses a section the file held but those its own
// deletes and erases take; a file that looks like a save under way (every proper beginning of what the
// writer knew among them) is waited for, then kept as it stands. The store's waits run on a clock of the
// target's own, so no input sleeps. libFuzzer prints the seed of a run and takes it back with -seed=N; a
// failing input is kept as a file.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

void Put(const std::string& text) { std::ofstream(ConfPath(), std::ios::binary | std::ios::trunc) << text; }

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
  // The store's waits: a clock of its own that the waits advance at once.
  int64_t nowMs = 0;
  int64_t waitedMs = 0;
  orvex::TConfClock clock;
  clock.nowMs = [&nowMs] { return nowMs; };
  clock.sleepMs = [&](int ms) {
    nowMs += ms;
    waitedMs += ms;
  };
  store.SetClock(clock);
  std::string fileText = PickFile(in, knownText);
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
  const std::string known = store.Known().GetText();
  const std::vector<TConfChange> changes = PickChanges(in, store.Known());
  const auto fileIni = Parse(fileText);
  const bool cut = TConfStore::LooksCutShort(store.Known(), *fileIni);
  const bool prefix =
      !known.empty() && fileText.size() < known.size() && known.compare(0, fileText.size(), fileText) == 0;

  const TConfWriteResult r = store.Write(changes, 0);
  if (r.changes.size() != changes.size()) Fail("one result per change", known, fileText, r);
  if (!r.Ok()) Fail("a write was refused", known, fileText, r);
  if (prefix && !cut)
    Fail("a beginning of what the writer knew was not taken for a save under way", known, fileText, r);
  if (cut != (waitedMs > 0) || cut != !r.taken.empty())
    Fail("a write waited for a file that is no save under way, or not for one that is", known, fileText, r);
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
  return 0;
}
