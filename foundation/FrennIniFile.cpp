#include "foundation/FrennIniFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "foundation/FrennFileRewrite.h"
#include "foundation/FrennUtils.h"

namespace orvex {

namespace {

const char kBom[] = "\xEF\xBB\xBF";

// Where the one warning of an in-place rewrite goes (set by the program's host), and whether it was given.
std::mutex WarningMutex;
std::function<void(const std::string&)> WarningHandler;
std::atomic<bool> InPlaceWarned{false};

// Told of every key a reader asks for (SetIniReadObserver); nullptr: nobody.
std::atomic<TIniReadObserver> ReadObserver{nullptr};

void NoteRead(const std::string& section, const std::string& key) {
  if (const TIniReadObserver observer = ReadObserver.load(std::memory_order_acquire)) observer(section, key);
}

// A written name or value must stay on its line.
std::string OneLine(const std::string& s) {
  std::string r = s;
  for (char& c : r) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return r;
}

bool ParseInteger(const std::string& text, int& out) {
  if (text.empty()) return false;
  const char* p = text.data();
  const char* end = p + text.size();
  if (text.size() > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(p + 2, end, v, 16);
    if (ec != std::errc() || ptr != end || v > 0xFFFFFFFFull) return false;
    out = static_cast<int>(static_cast<uint32_t>(v));
    return true;
  }
  if (*p == '+') ++p;  // from_chars accepts only '-'
  if (p == end) return false;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(p, end, v, 10);
  if (ec != std::errc() || ptr != end || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// See TFrennIniFile::ParsesWhole.
bool TextParsesWhole(const std::string& text) {
  if (text.empty()) return true;
  if (text.back() != '\n' && text.back() != '\r') return false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find_first_of("\r\n", pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = TrimText(text.substr(pos, eol - pos));
    while (line.compare(0, 3, kBom) == 0) line = TrimText(line.substr(3));
    pos = eol + 1;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos || TrimText(line.substr(0, eq)).empty()) return false;
  }
  return true;
}

}  // namespace

TFrennIniFile::TFrennIniFile(std::string fileName) : FFileName(std::move(fileName)) { Reload(); }

TFrennIniFile::~TFrennIniFile() = default;

void TFrennIniFile::Reload() {
  FLoadError = 0;
  std::string text;
  const int fd = ::open(FFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) FLoadError = errno;
  } else {
    char chunk[8192];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n > 0) {
        text.append(chunk, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        FLoadError = errno;
        break;
      }
    }
    ::close(fd);
  }
  SetText(FLoadError == 0 ? text : std::string());
}

bool TFrennIniFile::Edit(const std::function<bool(TFrennIniFile&)>& change, int waitMs) {
  TFrennFileLock lock(FFileName, waitMs);
  // What this writer knew of the file: it is kept when nothing may be written, so that a second try is
  // judged against it again and not against the file that was refused.
  std::vector<std::string> preamble = FPreamble;
  std::vector<TSection> sections = FSections;
  const bool whole = FWhole;
  const int loadError = FLoadError;
  const auto keepOwnCopy = [&] {
    FPreamble = std::move(preamble);
    FSections = std::move(sections);
    FWhole = whole;
    FLoadError = loadError;
  };
  Reload();
  if (FLoadError != 0) {
    const int err = FLoadError;
    keepOwnCopy();
    throw std::runtime_error("Cannot read file \"" + FFileName + "\". " + std::strerror(err));
  }
  TFrennIniFile knownCopy(std::string{});
  knownCopy.FPreamble = preamble;
  knownCopy.FSections = sections;
  knownCopy.FWhole = whole;
  const std::string what = LostSince(knownCopy);
  if (!what.empty()) {
    keepOwnCopy();
    throw TIniFileChanged(
        "The file \"" + FFileName + "\" changed since it was read: it " + what +
        ". Another program may be writing it, or has deleted sections; nothing was written. "
        "Read it again once it is complete.");
  }
  if (!change(*this)) return false;
  UpdateFile();
  return true;
}

std::string TFrennIniFile::LostSince(
    const TFrennIniFile& known, const std::function<bool(const std::string&)>& expectedGone,
    const std::function<bool(const std::string&, const std::string&)>& keyExpectedGone) const {
  // A file cut short in a line is said so; the keys its cut line and those after it lost are not named.
  const bool cutInALine = known.FWhole && !FWhole;
  TLostNames lost;
  for (const TSection& sec : known.FSections) {
    const TSection* now = FindSection(sec.name);
    if (now == nullptr) {
      if (!expectedGone || !expectedGone(sec.name)) lost.Note("[" + sec.name + "]");
      continue;
    }
    if (cutInALine) continue;
    for (const TLine& line : sec.lines) {
      if (!line.isKey || FindKey(*now, line.key) != nullptr) continue;
      if (keyExpectedGone && keyExpectedGone(sec.name, line.key)) continue;
      // A key written twice in known is one key: named once.
      if (FindKey(sec, line.key) != &line) continue;
      lost.Note(line.key + " in [" + sec.name + "]");
    }
  }
  return lost.Reason(cutInALine);
}

void TFrennIniFile::TLostNames::Note(const std::string& what) {
  if (FCount++ < kLostNamed) FNamed += (FCount == 1 ? "" : ", ") + what;
}

std::string TFrennIniFile::TLostNames::Reason(bool cutInALine) const {
  if (FCount > 0)
    return "no longer holds " + FNamed +
           (FCount > kLostNamed ? " and " + std::to_string(FCount - kLostNamed) + " more" : std::string()) +
           (FCount > 1 ? ", which were" : ", which was") + " there when it was read";
  if (cutInALine)
    return "is cut short in a line, or holds a line that is neither a section, a key nor a comment";
  return std::string();
}

void TFrennIniFile::SetText(const std::string& text) {
  FWhole = TextParsesWhole(text);
  FPreamble.clear();
  FSections.clear();
  size_t pos = 0;
  TSection* current = nullptr;
  while (pos < text.size()) {
    size_t eol = text.find_first_of("\r\n", pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = TrimText(text.substr(pos, eol - pos));
    while (line.compare(0, 3, kBom) == 0) line = TrimText(line.substr(3));  // never part of an item
    pos = eol;
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;

    if (line.empty()) continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      std::string name = TrimText(line.substr(1, line.size() - 2));
      current = FindSection(name);
      if (current == nullptr) {
        FSections.push_back(TSection{name, {}});
        current = &FSections.back();
      }
      continue;
    }
    TLine item;
    size_t eq = line.find('=');
    if (line.front() != ';' && eq != std::string::npos && current != nullptr) {
      item.isKey = true;
      item.key = TrimText(line.substr(0, eq));
      item.value = TrimText(line.substr(eq + 1));
    } else {
      item.key = line;
    }
    if (current != nullptr) {
      current->lines.push_back(std::move(item));
    } else {
      FPreamble.push_back(std::move(item.key));
    }
  }
}

std::string TFrennIniFile::GetText() const {
  std::string out;
  for (const std::string& l : FPreamble) out += l + "\n";
  bool first = FPreamble.empty();
  for (const TSection& sec : FSections) {
    if (!first) out += "\n";
    first = false;
    out += "[" + sec.name + "]\n";
    for (const TLine& l : sec.lines) {
      if (l.isKey) {
        out += l.key + "=" + l.value + "\n";
      } else {
        out += l.key + "\n";
      }
    }
  }
  return out;
}

TFrennIniFile::TSection* TFrennIniFile::FindSection(const std::string& section) {
  for (TSection& sec : FSections) {
    if (SameText(sec.name, section)) return &sec;
  }
  return nullptr;
}

const TFrennIniFile::TSection* TFrennIniFile::FindSection(const std::string& section) const {
  for (const TSection& sec : FSections) {
    if (SameText(sec.name, section)) return &sec;
  }
  return nullptr;
}

const TFrennIniFile::TLine* TFrennIniFile::FindKey(const TSection& sec, const std::string& key) {
  for (const TLine& l : sec.lines) {
    if (l.isKey && SameText(l.key, key)) return &l;
  }
  return nullptr;
}

std::string TFrennIniFile::ReadString(const std::string& section, const std::string& key,
                                      const std::string& def) const {
  NoteRead(section, key);
  const TSection* sec = FindSection(section);
  if (sec == nullptr) return def;
  const TLine* l = FindKey(*sec, key);
  return l != nullptr ? l->value : def;
}

int TFrennIniFile::ReadInteger(const std::string& section, const std::string& key, int def) const {
  int v = 0;
  return ParseInteger(ReadString(section, key, ""), v) ? v : def;
}

bool TFrennIniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void TFrennIniFile::WriteString(const std::string& section, const std::string& key,
                                const std::string& value) {
  TSection* sec = FindSection(section);
  if (sec == nullptr) {
    FSections.push_back(TSection{TrimText(OneLine(section)), {}});
    sec = &FSections.back();
  }
  std::string v = TrimText(OneLine(value));
  for (TLine& l : sec->lines) {
    if (l.isKey && SameText(l.key, key)) {
      l.value = std::move(v);
      return;
    }
  }
  sec->lines.push_back(TLine{true, TrimText(OneLine(key)), std::move(v)});
}

void TFrennIniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
  WriteString(section, key, std::to_string(value));
}

void TFrennIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

bool TFrennIniFile::SectionExists(const std::string& section) const {
  return FindSection(section) != nullptr;
}

bool TFrennIniFile::ValueExists(const std::string& section, const std::string& key) const {
  NoteRead(section, key);
  const TSection* sec = FindSection(section);
  return sec != nullptr && FindKey(*sec, key) != nullptr;
}

std::vector<std::string> TFrennIniFile::ReadSection(const std::string& section) const {
  std::vector<std::string> keys;
  if (const TSection* sec = FindSection(section)) {
    for (const TLine& l : sec->lines) {
      if (l.isKey) keys.push_back(l.key);
    }
  }
  return keys;
}

std::vector<std::string> TFrennIniFile::ReadSections() const {
  std::vector<std::string> names;
  for (const TSection& sec : FSections) names.push_back(sec.name);
  return names;
}

void TFrennIniFile::EraseSection(const std::string& section) {
  for (auto it = FSections.begin(); it != FSections.end(); ++it) {
    if (SameText(it->name, section)) {
      FSections.erase(it);
      return;
    }
  }
}

void TFrennIniFile::RenameSection(const std::string& from, const std::string& to) {
  TSection* sec = FindSection(from);
  if (sec == nullptr || FindSection(to) != nullptr) return;
  sec->name = AsWritten(to);
}

std::string TFrennIniFile::AsWritten(const std::string& text) { return TrimText(OneLine(text)); }

void TFrennIniFile::DeleteKey(const std::string& section, const std::string& key) {
  TSection* sec = FindSection(section);
  if (sec == nullptr) return;
  for (auto it = sec->lines.begin(); it != sec->lines.end(); ++it) {
    if (it->isKey && SameText(it->key, key)) {
      sec->lines.erase(it);
      return;
    }
  }
}

namespace {

constexpr const char kTempMarker[] = ".tmp-";
constexpr std::size_t kTempRandomChars = 6;  // the XXXXXX of mkstemp

// The file a write of fileName replaces: the target of a symbolic link, else the name itself.
std::string WriteTarget(const std::string& fileName) {
  struct stat st {};
  if (lstat(fileName.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = realpath(fileName.c_str(), nullptr)) {
      std::string target = real;
      std::free(real);
      return target;
    }
  }
  return fileName;
}

// Folder part (with its slash, empty for a bare name) and name part of a path.
std::pair<std::string, std::string> SplitFolderAndName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// Why the rewrite in place failed, which was tried because no temporary file could be made (tempError).
std::string InPlaceFailure(const std::string& target, int tempError,
                           const TFrennFileRewrite::TResult& rewrite) {
  std::string why = "Cannot write file \"" + target +
                    "\" in place (no temporary file can be made beside it: " + std::strerror(tempError) +
                    "): " + rewrite.reason + ".";
  if (!rewrite.unchanged)
    why += " Its earlier text could not be put back (" + rewrite.restoreReason +
           "): the file may now hold part of the new text over the old one. Check it and mend it by hand.";
  return why;
}

}  // namespace

std::string TFrennIniFile::TemporaryPattern(const std::string& target) {
  const auto [folder, name] = SplitFolderAndName(target);
  return folder + "." + name + kTempMarker + std::string(kTempRandomChars, 'X');
}

int TFrennIniFile::RemoveStaleTemporaries(const std::string& fileName, int minAgeSec) {
  const std::string target = WriteTarget(fileName);
  const auto [folder, name] = SplitFolderAndName(target);
  // A copy belongs to this account, or to the file's owner when it was given the file's owner.
  struct stat file {};
  const uid_t fileOwner = ::stat(target.c_str(), &file) == 0 ? file.st_uid : ::geteuid();
  const std::string prefix = "." + name + kTempMarker;
  const std::string dirName = folder.empty() ? std::string(".") : folder;
  DIR* dir = ::opendir(dirName.c_str());
  if (dir == nullptr) return 0;
  const int dirFd = ::dirfd(dir);
  const std::time_t now = std::time(nullptr);
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string entryName = entry->d_name;
    if (entryName.size() != prefix.size() + kTempRandomChars ||
        entryName.compare(0, prefix.size(), prefix) != 0)
      continue;
    bool random = true;
    for (std::size_t i = prefix.size(); i < entryName.size(); ++i)
      random = random && std::isalnum(static_cast<unsigned char>(entryName[i])) != 0;
    if (!random) continue;
    struct stat st {};
    if (::fstatat(dirFd, entryName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != fileOwner)) continue;
    if (now - st.st_mtime < minAgeSec) continue;
    if (::unlinkat(dirFd, entryName.c_str(), 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

void TFrennIniFile::UpdateFile() {
  if (FLoadError != 0) {
    // The copy in memory is not the file's content: writing it would replace what could not be read.
    throw std::runtime_error("Cannot write file \"" + FFileName + "\": it could not be read. " +
                             std::strerror(FLoadError));
  }
  const std::string target = WriteTarget(FFileName);
  auto fail = [&target](const std::string& tmp, int err) {
    if (!tmp.empty()) unlink(tmp.c_str());
    throw TIniWriteFailed("Cannot create file \"" + target + "\". " + std::strerror(err) + ".", true);
  };

  const std::string text = GetText();
  // A hidden name of its own, so that a copy left by a process killed while writing (it holds every
  // secret of the file) can be told apart and removed at the next start (RemoveStaleTemporaries).
  std::string tmpName = TemporaryPattern(target);
  int fd = mkostemp(tmpName.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) {
    // No temporary file beside it (a folder this account may not write, or no inode free): the file
    // itself is rewritten when it may be written. Should that fail, its reason is the one to give.
    const int err = errno;
    const TFrennFileRewrite::TResult rewrite = TFrennFileRewrite().Rewrite(target, text);
    if (!rewrite.written) throw TIniWriteFailed(InPlaceFailure(target, err, rewrite), rewrite.unchanged);
    if (!InPlaceWarned.exchange(true)) {
      const std::string warning = "WARNING: No temporary file can be created beside \"" + target +
                                  "\"; the file was rewritten in place.";
      std::lock_guard lock(WarningMutex);
      if (WarningHandler) WarningHandler(warning);
    }
    FWhole = TextParsesWhole(text);
    return;
  }
  // The replacement keeps the owner of the file it replaces (an operator's tool running as root must
  // not leave a file the service account can no longer read). When that is not permitted the file
  // simply gets this process's owner.
  struct stat old {};
  if (stat(target.c_str(), &old) == 0) {
    int ignored = fchown(fd, old.st_uid, old.st_gid);
    (void)ignored;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      fail(tmpName, err);
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) {
    int err = errno;
    close(fd);
    fail(tmpName, err);
  }
  if (close(fd) != 0) fail(tmpName, errno);
  if (rename(tmpName.c_str(), target.c_str()) != 0) fail(tmpName, errno);
  FWhole = TextParsesWhole(text);
}

void SetIniFileWarningHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(WarningMutex);
  WarningHandler = std::move(handler);
}

void SetIniReadObserver(TIniReadObserver observer) {
  ReadObserver.store(observer, std::memory_order_release);
}

std::unique_ptr<TFrennIniFile> OpenIniFile(const std::string& fileName) {
  return std::make_unique<TFrennIniFile>(fileName);
}

}  // namespace orvex
