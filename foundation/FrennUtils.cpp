/*
 * Free helpers for text, paths, files and random GUIDs, built on POSIX calls and the standard
 * library. The only state shared between calls is the libuuid generator, which LoadUuidGenerator
 * resolves once per process. GetAppPath passes the invocation name through FolderPart and
 * NormalizePath and falls back to the /proc/self/exe link. ReadTextFile is built on
 * LoadStringsFromFile, and NewGUIDString feeds libuuid or getrandom bytes into GUIDToString.
 * CopyFile reports failure by returning false and DeleteDirectory ignores it, while
 * LoadStringsFromFile and SecureRandomBytes throw.
 */
#include "foundation/FrennUtils.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace orvex {

namespace fs = std::filesystem;

namespace {

// Returns the folder of the resolved executable path, ending in "/", or empty when the link cannot
// be read; readlink writes no terminator, so the string is built from the returned length n.
std::string ReadExeLink() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  if (n <= 0) return std::string();
  return FolderPart(std::string(buf, static_cast<size_t>(n)));
}

std::string ReadArg0() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg0;
  std::getline(in, arg0, '\0');
  return arg0;
}

// write may take fewer bytes than asked, so the loop advances past each partial write until len
// reaches zero; EINTR is retried and any other error returns false.
bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

using TUuidGenerate = void (*)(unsigned char*);

// std::call_once lets concurrent first callers load the library only once; the result is reused by
// every later call, and it is nullptr when the library or uuid_generate_random is absent.
TUuidGenerate LoadUuidGenerator() {
  static std::once_flag once;
  static TUuidGenerate generate = nullptr;
  std::call_once(once, [] {
    // The handle stays loaded for the life of the process.
    if (void* lib = dlopen("libuuid.so.1", RTLD_NOW | RTLD_LOCAL)) {
      generate = reinterpret_cast<TUuidGenerate>(dlsym(lib, "uuid_generate_random"));
    }
  });
  return generate;
}

// getrandom may deliver fewer bytes than asked, so it is called until len bytes are filled; EINTR
// retries, and any other failure throws std::system_error carrying errno.
void SecureRandomBytes(uint8_t* out, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = getrandom(out + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string NormalizePath(const std::string& path, bool addTrailing) {
  std::string result = TrimText(path);
  // The empty check must come before back(), which needs a character; with addTrailing, "  a\b "
  // becomes "a/b/".
  if (result.empty()) return result;
  for (char& c : result) {
    if (c == '\\') c = '/';
  }
  if (addTrailing && result.back() != '/') result += '/';
  return result;
}

std::string detail::AppPathFromArg0(const std::string& arg0) {
  // Example: "/opt/app/bin/tool" gives "/opt/app/bin/", while "tool" gives an empty folder and
  // "./tool" gives "./", and both fall back to the executable link.
  std::string folder = NormalizePath(FolderPart(arg0), true);
  // A relative folder would point elsewhere once the working folder changes, so only an absolute
  // invocation path is taken as it stands.
  if (folder.empty() || folder.front() != '/') folder = ReadExeLink();
  return folder;
}

std::string GetAppPath() { return detail::AppPathFromArg0(ReadArg0()); }

bool CopyFile(const std::string& source, const std::string& target) {
  if (source == target) return false;
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat srcStat {};
  struct stat dstStat {};
  // The device and inode comparison also catches hard links and differently spelled names of one
  // file, which the string comparison above misses.
  if (fstat(in, &srcStat) != 0 || (stat(target.c_str(), &dstStat) == 0 && dstStat.st_dev == srcStat.st_dev &&
                                   dstStat.st_ino == srcStat.st_ino)) {
    // Two names for one file: truncating the target would destroy the source.
    close(in);
    return false;
  }
  // The size is fixed before the target is opened, and the loop runs until that many bytes have
  // been copied, so a read that returns 0 earlier counts as failure.
  off_t size = lseek(in, 0, SEEK_END);
  if (size < 0 || lseek(in, 0, SEEK_SET) != 0) {
    close(in);
    return false;
  }
  int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    close(in);
    return false;
  }
  char buffer[2048];
  bool ok = true;
  off_t remaining = size;
  while (remaining > 0) {
    ssize_t n = read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !WriteAll(out, buffer, static_cast<size_t>(n))) {
      ok = false;  // the source shrank or could not be read or written: the copy is incomplete
      break;
    }
    remaining -= n;
  }
  if (ok) {
    // Both the access and the modification time of the target are set to the source's modification
    // time; a failure here is ignored.
    struct timespec times[2] = {srcStat.st_mtim, srcStat.st_mtim};
    futimens(out, times);
  }
  // close can report a write error that surfaced late, so a failed close also makes the copy fail.
  if (close(out) != 0) ok = false;
  close(in);
  return ok;
}

std::string URLEncode(const std::string& text, bool strict) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Each byte is judged on its own, so a multibyte UTF-8 character becomes one %XX per byte, the
  // longest expansion reserved above. Example: "a b!" gives "a+b!" in plain form and "a%20b%21" in
  // strict form.
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("!$'()*-.@_", c) != nullptr;
    if (c == 0) keep = false;  // strchr would find the terminator
    if (c == ' ') {
      out += strict ? "%20" : "+";
    } else if (keep && !(strict && (c == '!' || c == '$'))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string TrimText(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return text.substr(begin, end - begin);
}

std::uint32_t NextCodePoint(const char* text, std::size_t size, std::size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char c = p[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t need = 0;
  std::uint32_t cp = 0;
  std::uint32_t minCp = 0;
  // Lead bytes C0 and C1 (always overlong) and F5 to FF match no branch, so need stays 0 and the
  // byte reads as U+FFFD.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1Fu, minCp = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0Fu, minCp = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07u, minCp = 0x10000;
  }
  // The last continuation byte sits at i + need, so that index must lie inside the text.
  bool ok = need > 0 && i + need < size;
  // Example: C3 A9 starts with cp = 0x03 and need 1; (0x03 << 6) | 0x29 gives 0xE9, above minCp
  // 0x80, so U+00E9 is returned and i advances by 2.
  for (std::size_t k = 1; ok && k <= need; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) ok = false;
    cp = (cp << 6) | (p[i + k] & 0x3Fu);
  }
  // minCp rejects overlong forms, such as E0 80 80 decoding to 0, which is below 0x800.
  if (ok && (cp < minCp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
  if (!ok) {
    // On failure only the lead byte is consumed, so the bytes after it are decoded afresh.
    ++i;
    return 0xFFFD;
  }
  i += need + 1;
  return cp;
}

void AppendHexLower(std::string& out, const std::uint8_t* bytes, std::size_t count) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kLowerHex[bytes[i] >> 4]);
    out.push_back(kLowerHex[bytes[i] & 0x0F]);
  }
}

std::string Format(const char* fmt, ...) {
  // One pass into a stack buffer suffices for nearly every line; a longer one is formatted again.
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The first vsnprintf consumes ap, so the copy is needed for a second pass. Example: a
  // 1500-character result is truncated in buf, the string is resized to 1500 and formatted again.
  // A negative n (an encoding error) or zero gives "".
  va_copy(again, ap);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::string result;
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
    result.assign(buf, static_cast<size_t>(n));
  } else if (n > 0) {
    result.resize(static_cast<size_t>(n));
    // The bound size + 1 lets vsnprintf write its terminator onto the string's own terminating
    // character.
    std::vsnprintf(result.data(), result.size() + 1, fmt, again);
  }
  va_end(again);
  return result;
}

std::string StripControlChars(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 32 && u != 127) out += c;
  }
  return out;
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Only A-Z are folded, by adding 32 ('A' 65 becomes 'a' 97); all other bytes must match
    // exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string AsciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return text;
}

std::string FolderPart(const std::string& path) {
  size_t slash = path.rfind('/');
  // Example: "a/b/c.txt" gives "a/b/", "/x" gives "/", and "name" gives "".
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 32 || c == 127 || c == '/' || c == '\\') return false;
  return true;
}

std::string IfThen(bool condition, const std::string& whenTrue, const std::string& whenFalse) {
  return condition ? whenTrue : whenFalse;
}

void DeleteDirectory(const std::string& path, bool deleteSelf) {
  std::string folder = NormalizePath(path, true);
  if (folder.empty()) return;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // Entries are collected first and removed afterwards, so the listing is not altered while it is
  // read; a listing error ends the collection quietly.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  for (const fs::directory_entry& entry : entries) {
    std::error_code statEc;
    // is_directory follows a symbolic link, so without the is_symlink test a link to a folder
    // would be emptied instead of unlinked.
    if (entry.is_directory(statEc) && !entry.is_symlink(statEc)) {
      DeleteDirectory(folder + entry.path().filename().string(), true);
    } else {
      unlink(entry.path().c_str());
    }
  }
  // rmdir fails when anything inside could not be deleted, and that failure is ignored.
  if (deleteSelf) rmdir(folder.c_str());
}

std::string detail::GUIDToString(const std::array<uint8_t, 16>& b, bool braced) {
  // The first three groups are written byte-reversed, so bytes 00 01 02 03 begin the text as
  // "03020100"; with braced, dashes before output bytes 4, 6, 8 and 10 give the 8-4-4-4-12
  // grouping.
  static const int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (braced) out += '{';
  for (int i = 0; i < 16; ++i) {
    if (braced && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    uint8_t v = b[static_cast<size_t>(kOrder[i])];
    out += kHex[v >> 4];
    out += kHex[v & 0x0F];
  }
  if (braced) out += '}';
  return out;
}

std::string NewGUIDString(bool braced) {
  std::array<uint8_t, 16> bytes{};
  if (TUuidGenerate generate = LoadUuidGenerator()) {
    generate(bytes.data());
  } else {
    SecureRandomBytes(bytes.data(), bytes.size());
  }
  return detail::GUIDToString(bytes, braced);
}

void LoadStringsFromFile(const std::string& fileName, std::vector<std::string>& lines) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) {
    throw std::runtime_error("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // lines is cleared only once the file has opened, so a throw leaves it untouched; a leading
  // UTF-8 byte-order mark is skipped by starting at offset 3.
  lines.clear();
  size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (pos < text.size()) {
    size_t eol = text.find_first_of("\r\n", pos);
    if (eol == std::string::npos) eol = text.size();
    lines.push_back(text.substr(pos, eol - pos));
    pos = eol;
    // A CR, an LF or a CR LF pair ends one line, so "a\r\n\r\nb" gives "a", "", "b", and a final
    // line break adds no empty line.
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
}

std::string ReadTextFile(const std::string& fileName) {
  std::vector<std::string> lines;
  LoadStringsFromFile(fileName, lines);
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

std::uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  // When the soft limit already equals the hard limit, it is answered unchanged.
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) != 0 && lim.rlim_max == RLIM_INFINITY) {
      // An unlimited hard limit still ends at the kernel's own ceiling.
      std::ifstream ceiling("/proc/sys/fs/nr_open");
      unsigned long long n = 0;
      if (ceiling >> n) {
        want.rlim_cur = static_cast<rlim_t>(n);
        setrlimit(RLIMIT_NOFILE, &want);
      }
    }
    // The limit is read back so that the answer is what the system granted, whichever attempt
    // succeeded; 0 means getrlimit failed.
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  }
  return lim.rlim_cur;
}

}  // namespace orvex
