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

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Where the item of a line starts and ends: blanks and byte-order marks at its start and blanks at its
// end left out.
void ItemBounds(const std::string& raw, size_t& begin, size_t& end) {
  begin = 0;
  end = raw.size();
  for (;;) {
    while (begin < end && IsBlank(raw[begin])) ++begin;
    if (raw.compare(begin, 3, kBom) != 0) break;
    begin += 3;
  }
  while (end > begin && IsBlank(raw[end - 1])) --end;
}

// The closing bracket of a section header in raw[begin, end) (raw[begin] is '['): the first ']' after
// which the line holds nothing or a comment. npos when the line is no header.
size_t HeaderClose(const std::string& raw, size_t begin, size_t end) {
  for (size_t p = raw.find(']', begin + 1); p != std::string::npos && p < end; p = raw.find(']', p + 1)) {
    size_t rest = p + 1;
    while (rest < end && IsBlank(raw[rest])) ++rest;
    if (rest == end || raw[rest] == ';' || raw[rest] == '#') return p;
  }
  return std::string::npos;
}

// See TFrennIniFile::ParsesWhole.
bool TextParsesWhole(const std::string& text) {
  if (text.empty()) return true;
  if (text.back() != '\n' && text.back() != '\r') return false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find_first_of("\r\n", pos);
    if (eol == std::string::npos) eol = text.size();
    const std::string raw = text.substr(pos, eol - pos);
    pos = eol + 1;
    size_t begin = 0;
    size_t end = 0;
    ItemBounds(raw, begin, end);
    if (begin == end || raw[begin] == ';' || raw[begin] == '#') continue;
    if (raw[begin] == '[' && HeaderClose(raw, begin, end) != std::string::npos) continue;
    const size_t eq = raw.find('=', begin);
    if (eq == std::string::npos || eq >= end || TrimText(raw.substr(begin, eq - begin)).empty()) return false;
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
  std::vector<TLine> lines = FLines;
  const std::string eolStyle = FEol;
  const bool whole = FWhole;
  const int loadError = FLoadError;
  const auto keepOwnCopy = [&] {
    FLines = std::move(lines);
    FHeadersValid = false;
    FEol = eolStyle;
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
  knownCopy.FLines = lines;
  knownCopy.FHeadersValid = false;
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
  for (const std::string& section : known.ReadSections()) {
    if (!SectionExists(section)) {
      if (!expectedGone || !expectedGone(section)) lost.Note("[" + section + "]");
      continue;
    }
    if (cutInALine) continue;
    std::vector<std::string> named;
    for (const std::string& key : known.ReadSection(section)) {
      if (ValueExists(section, key)) continue;
      if (keyExpectedGone && keyExpectedGone(section, key)) continue;
      // A key written twice in known is one key: named once.
      bool again = false;
      for (const std::string& n : named) again = again || SameText(n, key);
      if (again) continue;
      named.push_back(key);
      lost.Note(key + " in [" + section + "]");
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

TFrennIniFile::TLine TFrennIniFile::ParseLine(std::string raw, std::string eol, bool inSection) {
  TLine line;
  line.raw = std::move(raw);
  line.eol = std::move(eol);
  const std::string& r = line.raw;
  size_t begin = 0;
  size_t end = 0;
  ItemBounds(r, begin, end);
  if (begin == end) return line;
  if (r[begin] == '[') {
    const size_t close = HeaderClose(r, begin, end);
    if (close != std::string::npos) {
      line.kind = TLineKind::lkHeader;
      size_t nameBegin = begin + 1;
      size_t nameEnd = close;
      while (nameBegin < nameEnd && IsBlank(r[nameBegin])) ++nameBegin;
      while (nameEnd > nameBegin && IsBlank(r[nameEnd - 1])) --nameEnd;
      line.name = r.substr(nameBegin, nameEnd - nameBegin);
      line.nameBegin = nameBegin;
      line.nameEnd = nameEnd;
      return line;
    }
  }
  const size_t eq = r.find('=', begin);
  if (!inSection || r[begin] == ';' || eq == std::string::npos || eq >= end) return line;
  line.kind = TLineKind::lkKey;
  line.name = TrimText(r.substr(begin, eq - begin));
  size_t valueBegin = eq + 1;
  while (valueBegin < end && IsBlank(r[valueBegin])) ++valueBegin;
  line.value = r.substr(valueBegin, end - valueBegin);
  line.valueBegin = valueBegin;
  return line;
}

void TFrennIniFile::SetText(const std::string& text) {
  FWhole = TextParsesWhole(text);
  FLines.clear();
  FHeadersValid = false;
  FEol = "\n";
  bool eolSeen = false;
  bool inSection = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find_first_of("\r\n", pos);
    if (eol == std::string::npos) eol = text.size();
    size_t next = eol;
    if (next < text.size() && text[next] == '\r') ++next;
    if (next < text.size() && text[next] == '\n') ++next;
    TLine line = ParseLine(text.substr(pos, eol - pos), text.substr(eol, next - eol), inSection);
    if (!eolSeen && !line.eol.empty()) {
      FEol = line.eol;
      eolSeen = true;
    }
    inSection = inSection || line.kind == TLineKind::lkHeader;
    FLines.push_back(std::move(line));
    pos = next;
  }
}

std::string TFrennIniFile::GetText() const {
  std::string out;
  for (const TLine& l : FLines) out += l.raw + l.eol;
  return out;
}

const std::vector<size_t>& TFrennIniFile::Headers() const {
  if (!FHeadersValid) {
    FHeaders.clear();
    for (size_t i = 0; i < FLines.size(); ++i)
      if (FLines[i].kind == TLineKind::lkHeader) FHeaders.push_back(i);
    FHeadersValid = true;
  }
  return FHeaders;
}

void TFrennIniFile::ForSectionLines(const std::string& section,
                                    const std::function<void(size_t)>& visit) const {
  const std::vector<size_t>& headers = Headers();
  for (size_t h = 0; h < headers.size(); ++h) {
    if (!SameText(FLines[headers[h]].name, section)) continue;
    const size_t end = h + 1 < headers.size() ? headers[h + 1] : FLines.size();
    for (size_t i = headers[h]; i < end; ++i) visit(i);
  }
}

size_t TFrennIniFile::FindKeyLine(const std::string& section, const std::string& key) const {
  const std::vector<size_t>& headers = Headers();
  for (size_t h = 0; h < headers.size(); ++h) {
    if (!SameText(FLines[headers[h]].name, section)) continue;
    const size_t end = h + 1 < headers.size() ? headers[h + 1] : FLines.size();
    for (size_t i = headers[h] + 1; i < end; ++i)
      if (FLines[i].kind == TLineKind::lkKey && SameText(FLines[i].name, key)) return i;
  }
  return std::string::npos;
}

void TFrennIniFile::InsertLine(size_t at, TLine line) {
  line.eol = FEol;
  if (at >= FLines.size()) {
    at = FLines.size();
    if (!FLines.empty() && FLines.back().eol.empty()) {
      FLines.back().eol = FEol;
      line.eol.clear();
    }
  }
  FLines.insert(FLines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
  FHeadersValid = false;
}

void TFrennIniFile::RemoveLines(const std::vector<bool>& gone) {
  const bool noFinalEnd = !FLines.empty() && FLines.back().eol.empty();
  std::vector<TLine> kept;
  for (size_t i = 0; i < FLines.size(); ++i)
    if (!gone[i]) kept.push_back(std::move(FLines[i]));
  FLines = std::move(kept);
  FHeadersValid = false;
  if (noFinalEnd && !FLines.empty()) FLines.back().eol.clear();
}

std::string TFrennIniFile::ReadString(const std::string& section, const std::string& key,
                                      const std::string& def) const {
  NoteRead(section, key);
  const size_t i = FindKeyLine(section, key);
  return i != std::string::npos ? FLines[i].value : def;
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
  const std::string v = TrimText(OneLine(value));
  const size_t found = FindKeyLine(section, key);
  if (found != std::string::npos) {
    TLine& l = FLines[found];
    l.raw = l.raw.substr(0, l.valueBegin) + v;
    l.value = v;
    return;
  }
  const std::string name = TrimText(OneLine(key));
  TLine line = ParseLine(name + "=" + v, FEol, true);
  // A new key goes after the section's last key (or its header): comments and blank lines that end the
  // section stay above the next one.
  size_t at = std::string::npos;
  ForSectionLines(section, [&](size_t i) {
    if (at == std::string::npos || FLines[i].kind == TLineKind::lkKey) at = i + 1;
  });
  if (at == std::string::npos) {
    if (!FLines.empty() && !TrimText(FLines.back().raw).empty()) InsertLine(FLines.size(), TLine{});
    InsertLine(FLines.size(), ParseLine("[" + TrimText(OneLine(section)) + "]", FEol, true));
    at = FLines.size();
  }
  InsertLine(at, std::move(line));
}

void TFrennIniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
  WriteString(section, key, std::to_string(value));
}

void TFrennIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

bool TFrennIniFile::SectionExists(const std::string& section) const {
  for (const size_t h : Headers())
    if (SameText(FLines[h].name, section)) return true;
  return false;
}

bool TFrennIniFile::ValueExists(const std::string& section, const std::string& key) const {
  NoteRead(section, key);
  return FindKeyLine(section, key) != std::string::npos;
}

std::vector<std::string> TFrennIniFile::ReadSection(const std::string& section) const {
  std::vector<std::string> keys;
  ForSectionLines(section, [&](size_t i) {
    if (FLines[i].kind == TLineKind::lkKey) keys.push_back(FLines[i].name);
  });
  return keys;
}

std::vector<std::string> TFrennIniFile::ReadSections() const {
  std::vector<std::string> names;
  for (const size_t h : Headers()) {
    const TLine& l = FLines[h];
    bool seen = false;
    for (const std::string& n : names) seen = seen || SameText(n, l.name);
    if (!seen) names.push_back(l.name);
  }
  return names;
}

bool TFrennIniFile::LastItem(std::string& section, std::string& key) const {
  section.clear();
  key.clear();
  bool any = false;
  for (const TLine& l : FLines) {
    if (l.kind == TLineKind::lkHeader) {
      section = l.name;
      key.clear();
      any = true;
    } else if (l.kind == TLineKind::lkKey) {
      key = l.name;
    }
  }
  return any;
}

void TFrennIniFile::EraseSection(const std::string& section) {
  std::vector<bool> gone(FLines.size(), false);
  bool any = false;
  ForSectionLines(section, [&](size_t i) { gone[i] = any = true; });
  if (any) RemoveLines(gone);
}

void TFrennIniFile::RenameSection(const std::string& from, const std::string& to) {
  if (!SectionExists(from) || SectionExists(to)) return;
  const std::string name = AsWritten(to);
  for (TLine& l : FLines) {
    if (l.kind != TLineKind::lkHeader || !SameText(l.name, from)) continue;
    l.raw = l.raw.substr(0, l.nameBegin) + name + l.raw.substr(l.nameEnd);
    l.name = name;
    l.nameEnd = l.nameBegin + name.size();
  }
}

std::string TFrennIniFile::AsWritten(const std::string& text) { return TrimText(OneLine(text)); }

void TFrennIniFile::DeleteKey(const std::string& section, const std::string& key) {
  // A key written twice (under one header, or under two headers of the section) goes in every copy: a
  // copy left behind would read as the key again.
  std::vector<bool> gone(FLines.size(), false);
  bool any = false;
  ForSectionLines(section, [&](size_t i) {
    if (FLines[i].kind == TLineKind::lkKey && SameText(FLines[i].name, key)) gone[i] = any = true;
  });
  if (any) RemoveLines(gone);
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
  const std::string text = GetText();
  WriteText(WriteTarget(FFileName), text);
  FWhole = TextParsesWhole(text);
}

void TFrennIniFile::WriteText(const std::string& target, const std::string& text) {
  auto fail = [&target](const std::string& tmp, int err) {
    if (!tmp.empty()) unlink(tmp.c_str());
    throw TIniWriteFailed("Cannot create file \"" + target + "\". " + std::strerror(err) + ".", true);
  };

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
    // Past a file size limit this answers EFBIG (the process ignores SIGXFSZ): the copy goes, the file
    // stays as it was.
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
