// The configuration store given random files (whole, cut short anywhere or at a line end inside a section,
// sections doubled or dropped, NumServers unreadable, removed, lowered or raised, anything) and random
// changes: a write never leaves a file that lost a section or a key its writer knew, but those its own
// changes delete, nor NumServers unreadable where its writer read a number; a write that is not made leaves
// the file as it was and what the writer knows as it was; a write that is made leaves the file as the writer
// now knows it, and whole when what it knew was whole. libFuzzer prints the seed of a run and takes it back
// with -seed=N; a failing input is kept as a file.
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
  switch (in.ConsumeIntegralInRange(0, 7)) {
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

// Whether a change of the write deletes the key: a plain section's by its name, a game server's key by
// its name in any server's section.
bool WriteDeletes(const std::vector<TConfChange>& changes, const std::string& section,
                  const std::string& key) {
  for (const TConfChange& c : changes) {
    if (c.kind == TConfChangeKind::ckAddServer) continue;
    for (const TConfKey& k : c.keys) {
      if (k.wanted || !orvex::SameText(TFrennIniFile::AsWritten(k.key), key)) continue;
      if (k.section.name.empty() ? IsServerSection(section)
                                 : orvex::SameText(TFrennIniFile::AsWritten(k.section.name), section))
        return true;
    }
  }
  return false;
}

bool CountOf(const TFrennIniFile& ini, int& count) {
  if (!ini.ValueExists(SECTION_ORVEX_SERVER, "NumServers")) return false;
  count = ini.ReadInteger(SECTION_ORVEX_SERVER, "NumServers", 0);
  return count == ini.ReadInteger(SECTION_ORVEX_SERVER, "NumServers", 1);
}

// Key by key: a write never leaves a file that lost a key its writer knew in a section the file still
// holds (but those its changes delete), nor NumServers lost or unreadable where it read a number. A game
// server's section is compared with the same server's: found by its ID (or name and ports) where that
// names one section on both sides, else by its name when the write deletes no server. A section an add
// replaced is one beyond the count the writer read (no game server it knew).
void CheckKeys(const TFrennIniFile& knownIni, const TFrennIniFile& written,
               const std::vector<TConfChange>& changes, const std::vector<std::string>& erased,
               const std::string& known, const std::string& fileText, const TConfWriteResult& r) {
  bool deletes = false;
  bool adds = false;
  bool namesCount = false;
  for (const TConfChange& c : changes) {
    deletes = deletes || c.kind == TConfChangeKind::ckDeleteServer;
    adds = adds || c.kind == TConfChangeKind::ckAddServer;
    if (c.kind == TConfChangeKind::ckAddServer || c.kind == TConfChangeKind::ckDeleteServer)
      namesCount = true;
    for (const TConfKey& k : c.keys) namesCount = namesCount || orvex::SameText(k.key, "NumServers");
  }
  int knownCount = 0;
  const bool countRead = CountOf(knownIni, knownCount);
  int writtenCount = 0;
  if (countRead && !namesCount && !CountOf(written, writtenCount))
    Fail("the write left NumServers lost or unreadable where the writer read a number", known, fileText, r);
  // A server is its ID, or without one its name and ports.
  const auto idOf = [](const TFrennIniFile& ini, const std::string& section) {
    const std::string id = orvex::TrimText(ini.ReadString(section, "ID", ""));
    if (!id.empty()) return "I" + id;
    return "N" + orvex::TrimText(ini.ReadString(section, "Name", "")) + "\n" +
           std::to_string(ini.ReadInteger(section, "TCPPort", 0)) + "\n" +
           std::to_string(ini.ReadInteger(section, "RelayPort", 0));
  };
  const auto sectionOfId = [&idOf](const TFrennIniFile& ini, const std::string& id) {
    std::string found;
    int n = 0;
    for (const std::string& s : ini.ReadSections())
      if (IsServerSection(s) && idOf(ini, s) == id && ++n == 1) found = s;
    return n == 1 ? found : std::string();
  };
  for (const std::string& section : knownIni.ReadSections()) {
    bool erasedHere = false;  // erased by the write (and maybe made again by one of its keys)
    for (const std::string& e : erased) erasedHere = erasedHere || orvex::SameText(e, section);
    if (erasedHere) continue;
    std::string there = section;
    if (IsServerSection(section)) {
      // A server deleted and one added in the same write may take its number and its identity: the
      // sections are judged above, the keys not.
      if (adds && deletes) continue;
      if (adds && std::atoi(section.c_str() + 6) > (countRead ? knownCount : 0)) continue;
      const std::string id = idOf(knownIni, section);
      const std::string found = sectionOfId(knownIni, id).empty() ? std::string() : sectionOfId(written, id);
      if (!found.empty()) {
        there = found;  // wherever a delete or another writer moved it
      } else if (deletes) {
        continue;  // deleted, or its identity changed by another writer
      }
    }
    if (!written.SectionExists(there)) continue;
    for (const std::string& key : knownIni.ReadSection(section)) {
      if (written.ValueExists(there, key) || WriteDeletes(changes, section, key)) continue;
      if (orvex::SameText(section, SECTION_ORVEX_SERVER) && orvex::SameText(key, "NumServers") && namesCount)
        continue;
      Fail("the write lost " + key + " in [" + section + "], which the writer knew", known, fileText, r);
    }
  }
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
  const std::string fileText = PickFile(in, knownText);
  Put(fileText);
  if (in.ConsumeBool()) store.Read();  // the writer looked at the file just before (a menu drawn)
  const std::string known = store.Known().GetText();
  const bool knownWhole = store.Known().ParsesWhole();
  const std::vector<TConfChange> changes = PickChanges(in, store.Known());

  const TConfWriteResult r = store.Write(changes, 0);
  if (r.changes.size() != changes.size()) Fail("one result per change", known, fileText, r);
  // What the writer knows is the file as it is (its read took it, or it was so): nothing there was lost.
  const auto fileIni = Parse(fileText);
  if (r.status == TConfWriteStatus::wsFileChanged && known == fileIni->GetText() &&
      knownWhole == fileIni->ParsesWhole())
    Fail("a write refused the very file its writer knows", known, fileText, r);
  if (r.status != TConfWriteStatus::wsWritten) {
    if (FileBytes() != fileText) Fail("the file changed without a write", known, fileText, r);
    const std::string nowKnown = store.Known().GetText();
    if (r.status == TConfWriteStatus::wsUnchanged ? nowKnown != Parse(fileText)->GetText()
                                                  : nowKnown != known)
      Fail("what the writer knows after a write that was not made", known, fileText, r);
    return 0;
  }
  TFrennIniFile written(ConfPath());
  if (store.Known().GetText() != written.GetText())
    Fail("the writer does not know what it wrote", known, fileText, r);
  if (knownWhole && !written.ParsesWhole()) Fail("a write left the file not whole", known, fileText, r);
  // Every section the writer knew is there, but those the write's own deletes took away: a plain section
  // it erases, and one name Server<k> per server deleted (a delete renumbers those above).
  const auto knownIni = Parse(known);
  int deletes = 0;
  std::vector<std::string> erased;
  for (const TConfChange& c : changes) {
    if (c.kind == TConfChangeKind::ckDeleteServer) ++deletes;
    if (c.kind == TConfChangeKind::ckEraseSection) erased.push_back(TFrennIniFile::AsWritten(c.section));
  }
  int serversGone = 0;
  for (const std::string& section : knownIni->ReadSections()) {
    if (written.SectionExists(section)) continue;
    bool expected = false;
    for (const std::string& e : erased) expected = expected || orvex::SameText(e, section);
    if (expected) continue;
    if (IsServerSection(section) && ++serversGone <= deletes) continue;
    Fail("the write lost [" + section + "], which the writer knew", known, fileText, r);
  }
  CheckKeys(*knownIni, written, changes, erased, known, fileText, r);
  return 0;
}
