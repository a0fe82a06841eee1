/*
 * Implements the HTTP client by loading libcurl at run time with dlopen and dlsym, once per
 * process, and driving one easy handle per object. Get, GetFile, Delete, Post and Put pass through
 * DoGetOrDelete or DoPostOrPut. These call PrepareRequest to build the header list and then
 * ExecuteRequest, which sets every option on the handle again, runs the transfer and turns the
 * outcome into a status code, or -1 with LastError. During the transfer libcurl calls three static
 * callbacks with the object as user data: HeaderCallback resets the reply at each status line,
 * WriteCallback stores the body under a size limit, and ProgressCallback enforces Abort and the
 * no-data limit. The FReply* fields are shared between ExecuteRequest and these callbacks and are
 * reset before each transfer.
 */
#include "foundation/FrennHTTPCli.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include "foundation/FrennUtils.h"

namespace orvex {

namespace {

// The few libcurl declarations used here, so that no libcurl headers are needed to build. The values are
// libcurl's stable ABI numbers (option type base + index).
using CURL = void;
// Only pointers to a list are handled, so an incomplete type is enough.
struct curl_slist;
using curl_off_t = int64_t;

// The type base tells easy_setopt what its variadic argument must be: a long, a pointer, a
// function pointer or a curl_off_t.
constexpr int kOptLong = 0;
constexpr int kOptObject = 10000;
constexpr int kOptFunction = 20000;
constexpr int kOptOffT = 30000;

constexpr int CURLOPT_WRITEDATA = kOptObject + 1;
constexpr int CURLOPT_URL = kOptObject + 2;
constexpr int CURLOPT_PROXY = kOptObject + 4;
constexpr int CURLOPT_ERRORBUFFER = kOptObject + 10;
constexpr int CURLOPT_WRITEFUNCTION = kOptFunction + 11;
constexpr int CURLOPT_POSTFIELDS = kOptObject + 15;
constexpr int CURLOPT_USERAGENT = kOptObject + 18;
constexpr int CURLOPT_HTTPHEADER = kOptObject + 23;
constexpr int CURLOPT_HEADERDATA = kOptObject + 29;
constexpr int CURLOPT_COOKIEFILE = kOptObject + 31;
constexpr int CURLOPT_CUSTOMREQUEST = kOptObject + 36;
constexpr int CURLOPT_NOPROGRESS = kOptLong + 43;
constexpr int CURLOPT_POST = kOptLong + 47;
constexpr int CURLOPT_FOLLOWLOCATION = kOptLong + 52;
constexpr int CURLOPT_PROXYPORT = kOptLong + 59;
constexpr int CURLOPT_CAINFO = kOptObject + 65;
constexpr int CURLOPT_MAXREDIRS = kOptLong + 68;
constexpr int CURLOPT_HEADERFUNCTION = kOptFunction + 79;
constexpr int CURLOPT_HTTPGET = kOptLong + 80;
constexpr int CURLOPT_NOSIGNAL = kOptLong + 99;
constexpr int CURLOPT_TIMEOUT_MS = kOptLong + 155;
constexpr int CURLOPT_CONNECTTIMEOUT_MS = kOptLong + 156;
constexpr int CURLOPT_PROXYUSERNAME = kOptObject + 175;
constexpr int CURLOPT_PROXYPASSWORD = kOptObject + 176;
constexpr int CURLOPT_PROTOCOLS = kOptLong + 181;
constexpr int CURLOPT_REDIR_PROTOCOLS = kOptLong + 182;
constexpr int CURLOPT_XFERINFODATA = kOptObject + 57;
constexpr int CURLOPT_XFERINFOFUNCTION = kOptFunction + 219;
// An off_t option takes a 64-bit curl_off_t argument, which is why ExecuteRequest casts the body
// size before passing it.
constexpr int CURLOPT_POSTFIELDSIZE_LARGE = kOptOffT + 120;

constexpr long CURLPROTO_HTTPS = 1L << 1;
constexpr long CURL_GLOBAL_ALL = 3;
constexpr size_t CURL_ERROR_SIZE = 256;

// The base tells easy_getinfo what its pointer argument points to: a char*, a long or a
// curl_off_t.
constexpr int CURLINFO_STRING = 0x100000;
constexpr int CURLINFO_LONG = 0x200000;
constexpr int CURLINFO_OFF_T = 0x600000;
constexpr int CURLINFO_RESPONSE_CODE = CURLINFO_LONG + 2;
constexpr int CURLINFO_CONTENT_TYPE = CURLINFO_STRING + 18;
constexpr int CURLINFO_CONTENT_LENGTH_DOWNLOAD_T = CURLINFO_OFF_T + 15;

// ok is set only when every symbol resolved and global initialisation returned 0, so every user
// checks ok before calling any pointer.
struct TCurlApi {
  void* handle = nullptr;
  int (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  int (*easy_setopt)(CURL*, int, ...) = nullptr;
  int (*easy_perform)(CURL*) = nullptr;
  int (*easy_getinfo)(CURL*, int, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(int) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  bool ok = false;
};

template <typename T>
bool Bind(void* lib, const char* name, T& fn) {
  // A missing symbol leaves fn null and returns false.
  fn = reinterpret_cast<T>(dlsym(lib, name));
  return fn != nullptr;
}

// call_once makes loading and global initialisation run once, even when the first calls come from
// several threads at the same moment. A failed load leaves ok false for the rest of the process
// and is not retried.
const TCurlApi& Curl() {
  static TCurlApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    // Names are tried in order and the first one dlopen accepts is used; RTLD_LOCAL keeps its
    // symbols out of the global namespace.
    for (const char* name : {"libcurl.so.5", "libcurl.so.4", "libcurl.so.3", "libcurl.so"}) {
      api.handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (api.handle != nullptr) break;
    }
    if (api.handle == nullptr) return;
    void* h = api.handle;
    // The && chain stops at the first missing symbol, which leaves ok false.
    bool all =
        Bind(h, "curl_global_init", api.global_init) && Bind(h, "curl_easy_init", api.easy_init) &&
        Bind(h, "curl_easy_setopt", api.easy_setopt) && Bind(h, "curl_easy_perform", api.easy_perform) &&
        Bind(h, "curl_easy_getinfo", api.easy_getinfo) && Bind(h, "curl_easy_cleanup", api.easy_cleanup) &&
        Bind(h, "curl_easy_strerror", api.easy_strerror) &&
        Bind(h, "curl_slist_append", api.slist_append) && Bind(h, "curl_slist_free_all", api.slist_free_all);
    // Global initialisation is not thread-safe in older libcurl versions: it happens once, here.
    api.ok = all && api.global_init(CURL_GLOBAL_ALL) == 0;
  });
  return api;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '+' becomes a space, and a '%' followed by two hex digits becomes that byte; anything else,
// including a '%' without two hex digits after it, is copied unchanged. Example: "a%2Bb+c" gives
// "a+b c".
std::string UrlDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Returns the value of the first entry whose name matches without regard to case, or an empty
// string, so an absent entry and an empty one read the same.
std::string Lookup(const std::vector<std::pair<std::string, std::string>>& list, const std::string& name) {
  for (const auto& [key, value] : list)
    if (SameText(key, name)) return value;
  return {};
}

// A match is updated where it stands, and an empty value erases it; a new name is appended. The
// list therefore keeps the order in which names were first set, and that is the order in which
// they are sent.
void Store(std::vector<std::pair<std::string, std::string>>& list, const std::string& name,
           const std::string& value) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (SameText(it->first, name)) {
      if (value.empty())
        list.erase(it);
      else
        it->second = value;
      return;
    }
  }
  if (!value.empty()) list.emplace_back(name, value);
}

// text followed by the name=value pairs, all joined by "&" (text alone when there are no pairs).
std::string JoinFields(std::string text, const std::vector<std::pair<std::string, std::string>>& fields) {
  // Example: "x=1" with the fields a=2 and b=3 gives "x=1&a=2&b=3". Values are joined as stored,
  // already URL-encoded by the setters.
  if (fields.empty()) return text;
  if (!text.empty()) text += '&';
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += '&';
    text += fields[i].first + "=" + fields[i].second;
  }
  return text;
}

// Used only when the status line brought no reason phrase, as in an HTTP/2 status line; an unknown
// code gives "".
const char* DefaultStatusText(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace

bool IsHttpsURL(const std::string& url) {
  static const char kScheme[] = "https://";
  if (url.size() <= 8) return false;
  for (size_t i = 0; i < 8; ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kScheme[i]) return false;
  }
  return true;
}

TFrennHTTPCli::TFrennHTTPCli(std::string userAgent, bool noCookies)
    : FUserAgent(std::move(userAgent)), FNoCookies(noCookies) {
  // When loading failed or easy_init returns null, FClient stays null and every request fails in
  // ExecuteRequest with the library message.
  const TCurlApi& api = Curl();
  if (api.ok) FClient = api.easy_init();
}

TFrennHTTPCli::~TFrennHTTPCli() {
  if (FClient != nullptr) Curl().easy_cleanup(FClient);
  if (FReplyFile != nullptr) std::fclose(FReplyFile);
}

bool TFrennHTTPCli::LibraryAvailable() { return Curl().ok; }

// Only stores the values; they are applied by the next ExecuteRequest.
void TFrennHTTPCli::ConfigProxy(const std::string& host, int port, const std::string& username,
                                const std::string& password) {
  FProxyHost = host;
  FProxyPort = port;
  FProxyUsername = username;
  FProxyPassword = password;
}

int TFrennHTTPCli::Get() { return DoGetOrDelete(false, {}); }
int TFrennHTTPCli::GetFile(const std::string& fileName) { return DoGetOrDelete(false, fileName); }
int TFrennHTTPCli::Delete() { return DoGetOrDelete(true, {}); }
int TFrennHTTPCli::Post() { return DoPostOrPut(false); }
int TFrennHTTPCli::Put() { return DoPostOrPut(true); }

std::string TFrennHTTPCli::GetHeader(const std::string& name) const { return Lookup(FHeaders, name); }
void TFrennHTTPCli::SetHeader(const std::string& name, const std::string& value) {
  Store(FHeaders, name, value);
}
std::string TFrennHTTPCli::GetQueryField(const std::string& fieldName) const {
  return UrlDecode(Lookup(FQueryFields, fieldName));
}
void TFrennHTTPCli::SetQueryField(const std::string& fieldName, const std::string& value) {
  Store(FQueryFields, fieldName, URLEncode(value, false));
}
std::string TFrennHTTPCli::GetFormField(const std::string& fieldName) const {
  return UrlDecode(Lookup(FFormFields, fieldName));
}
void TFrennHTTPCli::SetFormField(const std::string& fieldName, const std::string& value) {
  Store(FFormFields, fieldName, URLEncode(value, false));
}

// The name is trimmed, and a file is opened only for a GET with a name that is not blank; a DELETE
// ignores fileName. "wb" empties an existing file before the request starts.
int TFrennHTTPCli::DoGetOrDelete(bool isDelete, const std::string& fileName) {
  try {
    PrepareRequest(false);
    std::string name = TrimText(fileName);
    bool toFile = !name.empty() && !isDelete;
    std::FILE* file = nullptr;
    if (toFile) {
      file = std::fopen(name.c_str(), "wb");
      if (file == nullptr) {
        FLastError = "Cannot create file \"" + name + "\". " + std::strerror(errno);
        return -1;
      }
    }
    int result =
        ExecuteRequest(isDelete ? TFrennHTTPRequestType::crtDelete : TFrennHTTPRequestType::crtGet, file);
    // FReplyFile is cleared before the close, so the destructor cannot close the same FILE a
    // second time. A failing fclose (for example, a flush that hits a full disk) turns a
    // successful status into -1; a request that had already failed keeps its own message.
    if (file != nullptr) {
      FReplyFile = nullptr;
      if (std::fclose(file) != 0 && result != -1) {
        FLastError = std::string("Cannot write the reply file. ") + std::strerror(errno);
        result = -1;
      }
    }
    return result;
  } catch (const std::exception& e) {
    FLastError = e.what();
    return -1;
  }
}

// FSendContent is cleared after success and failure alike; by then ExecuteRequest has already
// taken its POSTFIELDS pointer off the handle.
int TFrennHTTPCli::DoPostOrPut(bool isPut) {
  int result;
  try {
    PrepareRequest(true);
    FSendContent = BuildRequestBody();
    result = ExecuteRequest(isPut ? TFrennHTTPRequestType::crtPut : TFrennHTTPRequestType::crtPost, nullptr);
  } catch (const std::exception& e) {
    FLastError = e.what();
    result = -1;
  }
  FSendContent.clear();
  return result;
}

// Referer and Content-Type are written into FHeaders itself, so they stay there and GetHeader
// shows them afterwards. An empty FReferer leaves an earlier Referer in place, while an empty
// FContentType removes Content-Type through Store.
void TFrennHTTPCli::PrepareRequest(bool withContent) {
  if (!FReferer.empty()) SetHeader("Referer", FReferer);
  if (withContent) SetHeader("Content-Type", FContentType);
  FHeaderList.clear();
  // A header line must stay one line: control characters in a name or value are dropped.
  for (const auto& [name, value] : FHeaders)
    FHeaderList.emplace_back(StripControlChars(name), StripControlChars(value));
  // The user agent, redirect switch, proxy and cookie store are handed to libcurl in ExecuteRequest.
}

std::string TFrennHTTPCli::BuildQueryString() const { return JoinFields(FQuery, FQueryFields); }

std::string TFrennHTTPCli::BuildRequestBody() const { return JoinFields(FContent, FFormFields); }

std::string TFrennHTTPCli::BuildRequestURL() const {
  std::string q = BuildQueryString();
  if (FURL.find('?') == std::string::npos) return q.empty() ? FURL : FURL + "?" + q;
  if (!FURL.empty() && FURL.back() == '&') return FURL + q;
  return q.empty() ? FURL : FURL + "&" + q;
}

// WriteCallback calls this once per reply with readCount 0. Because FBytesReceived is still 0
// then, that call records the announced length (-1 when unknown) and fires OnDownloadBegin. Every
// call stores the running total and fires OnDownloadData with it.
void TFrennHTTPCli::ReceiveDataHandler(int64_t announced, int64_t readCount) {
  if (FBytesReceived == 0 && readCount == 0) {
    FResponseContentLength = announced;
    if (OnDownloadBegin) OnDownloadBegin(*this);
  }
  FBytesReceived = readCount;
  if (OnDownloadData) OnDownloadData(*this, readCount);
}

// libcurl hands over one header line per call, CRLF included. For "HTTP/1.1 404 Not Found\r\n" the
// reason is the trimmed text after the second space, "Not Found". "HTTP/2 200\r\n" has one space,
// so the reason stays empty and DefaultStatusText supplies it later. Returning anything other than
// n would make libcurl abort.
size_t TFrennHTTPCli::HeaderCallback(char* data, size_t size, size_t count, void* self) {
  auto* cli = static_cast<TFrennHTTPCli*>(self);
  size_t n = size * count;
  std::string line(data, n);
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new reply begins (after a redirect or an interim reply): what came before belongs to another one.
    size_t sp = line.find(' ');
    size_t sp2 = sp == std::string::npos ? sp : line.find(' ', sp + 1);
    cli->FReplyStatusText = sp2 == std::string::npos ? std::string() : TrimText(line.substr(sp2 + 1));
    cli->FReplyBody.clear();
    // Buffered bytes are flushed, then the file is cut to zero and rewound, so it holds only the
    // body of the final reply. A failed cut is reported as a write failure.
    if (cli->FReplyFile != nullptr) {
      std::fflush(cli->FReplyFile);
      if (ftruncate(fileno(cli->FReplyFile), 0) != 0) cli->FReplyWriteFailed = true;
      std::rewind(cli->FReplyFile);
    }
    cli->FReplyDataBegun = false;
    cli->FBytesReceived = 0;
  }
  return n;
}

size_t TFrennHTTPCli::WriteCallback(char* data, size_t size, size_t count, void* self) {
  auto* cli = static_cast<TFrennHTTPCli*>(self);
  size_t n = size * count;
  // The limit follows the destination and is checked before anything is stored, so no more than
  // limit bytes are kept. Example: with 16 MiB minus 100 bytes received, a 200-byte chunk is
  // refused.
  const int64_t limit = cli->FReplyFile != nullptr ? cli->FMaxFileBytes : cli->FMaxReplyBytes;
  if (cli->FBytesReceived + static_cast<int64_t>(n) > limit) {
    cli->FReplyTooLarge = true;
    return 0;  // makes libcurl stop with a write error
  }
  try {
    if (cli->FReplyFile != nullptr) {
      if (std::fwrite(data, 1, n, cli->FReplyFile) != n) {
        cli->FReplyWriteFailed = true;
        return 0;  // makes libcurl stop with a write error
      }
    } else {
      cli->FReplyBody.append(data, n);
    }
    // The announced length is asked for on every chunk; it is -1 when libcurl does not know it or
    // the call fails.
    curl_off_t announced = -1;
    if (Curl().easy_getinfo(cli->FClient, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != 0)
      announced = -1;
    if (!cli->FReplyDataBegun) {
      cli->FReplyDataBegun = true;
      cli->ReceiveDataHandler(announced, 0);
    }
    // ReceiveDataHandler stores this total in FBytesReceived, and the size check of the next chunk
    // reads it there.
    cli->ReceiveDataHandler(announced, cli->FBytesReceived + static_cast<int64_t>(n));
  } catch (...) {
    cli->FReplyWriteFailed = true;
    return 0;
  }
  return n;
}

// libcurl calls this repeatedly during the transfer, also while no data moves, so both Abort and
// the no-data limit are noticed without waiting for bytes.
int TFrennHTTPCli::ProgressCallback(void* self, int64_t dlTotal, int64_t dlNow, int64_t ulTotal,
                                    int64_t ulNow) {
  (void)dlTotal;
  (void)ulTotal;
  auto* cli = static_cast<TFrennHTTPCli*>(self);
  if (cli->FAbort.load()) {
    cli->FReplyAborted = true;
    return 1;  // abort
  }
  auto now = std::chrono::steady_clock::now();
  // Any change in the sum of downloaded and uploaded bytes resets the idle clock. Example: with a
  // limit of 60000 ms, a sum that stays at 5000 for more than 60 s aborts the transfer and sets
  // FReplyTimedOut.
  int64_t moved = dlNow + ulNow;
  if (moved != cli->FLastTransferred) {
    cli->FLastTransferred = moved;
    cli->FLastActivity = now;
    return 0;
  }
  if (now - cli->FLastActivity > std::chrono::milliseconds(cli->FResponseTimeoutMs)) {
    cli->FReplyTimedOut = true;
    return 1;  // abort
  }
  return 0;
}

int TFrennHTTPCli::ExecuteRequest(TFrennHTTPRequestType requestType, std::FILE* file) {
  const TCurlApi& api = Curl();
  // Reset first, so that even the early failures below leave BytesReceived at 0.
  FBytesReceived = 0;
  if (!api.ok || FClient == nullptr) {
    FLastError = "The HTTP library (libcurl) could not be loaded.";
    return -1;
  }
  if (FAbort.load()) {
    FLastError = "The request was cancelled.";
    return -1;
  }
  std::string url = BuildRequestURL();
  CURL* c = FClient;
  // The handle keeps its settings between requests, so every option is set anew below. A certificate
  // file that is dropped again needs a fresh handle to get the system's authorities back.
  if (FCAFile != FAppliedCAFile) {
    // A fresh handle has no cookie store, so FCookieStoreOn is reset and the store is switched on
    // again further down; cookies gathered on the old handle are gone.
    if (FCAFile.empty()) {
      api.easy_cleanup(FClient);
      FClient = api.easy_init();
      FCookieStoreOn = false;
      if (FClient == nullptr) {
        FLastError = "Out of memory.";
        return -1;
      }
      c = FClient;
    } else {
      api.easy_setopt(c, CURLOPT_CAINFO, FCAFile.c_str());
    }
    FAppliedCAFile = FCAFile;
  }
  // The buffer lives in this frame; it is taken off the handle again right after the transfer.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when requests run on
  // several threads.
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  // With both masks set to the https bit, an http URL or a redirect to http fails inside libcurl.
  api.easy_setopt(c, CURLOPT_PROTOCOLS, CURLPROTO_HTTPS);
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS, CURLPROTO_HTTPS);
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, FFollowRedirects ? 1L : 0L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(FConnectTimeoutMs));
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(FRequestTimeoutMs));
  api.easy_setopt(c, CURLOPT_USERAGENT, FUserAgent.empty() ? nullptr : FUserAgent.c_str());
  // Credentials are passed only when the host, the username and the password are all set; null
  // clears any that an earlier request left on the handle.
  const bool proxyCredentials = !FProxyHost.empty() && !FProxyUsername.empty() && !FProxyPassword.empty();
  // An empty proxy means none, also none from the environment.
  api.easy_setopt(c, CURLOPT_PROXY, FProxyHost.c_str());
  // Port 0 leaves the choice of port to libcurl.
  api.easy_setopt(c, CURLOPT_PROXYPORT, static_cast<long>(FProxyHost.empty() ? 0 : FProxyPort));
  api.easy_setopt(c, CURLOPT_PROXYUSERNAME, proxyCredentials ? FProxyUsername.c_str() : nullptr);
  api.easy_setopt(c, CURLOPT_PROXYPASSWORD, proxyCredentials ? FProxyPassword.c_str() : nullptr);
  // The in-memory cookie store is switched on once per handle (it outlives the reset above); a client
  // without cookies never switches it on, which is the same as emptying it before every request.
  if (!FNoCookies && !FCookieStoreOn) {
    api.easy_setopt(c, CURLOPT_COOKIEFILE, "");
    FCookieStoreOn = true;
  }

  curl_slist* headers = nullptr;
  bool hasContentType = false;
  for (const auto& [name, value] : FHeaderList) {
    if (SameText(name, "Content-Type")) hasContentType = true;
    std::string line = name + ": " + value;
    curl_slist* next = api.slist_append(headers, line.c_str());
    // When an append fails part way, the list built so far is freed and the request fails before
    // any byte is sent.
    if (next == nullptr) {
      api.slist_free_all(headers);
      FLastError = "Out of memory.";
      return -1;
    }
    headers = next;
  }
  // A header name with nothing after its colon makes libcurl drop that header. "Content-Type:"
  // stops its default form type, and "Expect:" stops it from waiting for a 100 Continue.
  if (!hasContentType &&
      (requestType == TFrennHTTPRequestType::crtPost || requestType == TFrennHTTPRequestType::crtPut)) {
    headers = api.slist_append(headers, "Content-Type:");  // no form type added by libcurl
  }
  if (requestType == TFrennHTTPRequestType::crtPost || requestType == TFrennHTTPRequestType::crtPut) {
    headers = api.slist_append(headers, "Expect:");  // the body goes out at once
  }
  api.easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  // HTTPGET switches the handle back to GET after an earlier POST or PUT. CUSTOMREQUEST then
  // renames the method for DELETE and PUT. A null CUSTOMREQUEST restores the default name, so a
  // GET that follows a DELETE is not sent as DELETE.
  switch (requestType) {
    case TFrennHTTPRequestType::crtGet:
    case TFrennHTTPRequestType::crtDelete:
      api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
      break;
    case TFrennHTTPRequestType::crtPost:
    case TFrennHTTPRequestType::crtPut:
      api.easy_setopt(c, CURLOPT_POST, 1L);
      // Setting the size before the pointer makes libcurl use the size and not strlen, so the body
      // may hold zero bytes. FSendContent must stay unchanged until the transfer ends.
      api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(FSendContent.size()));
      api.easy_setopt(c, CURLOPT_POSTFIELDS, FSendContent.c_str());
      break;
  }
  const char* customRequest = requestType == TFrennHTTPRequestType::crtDelete ? "DELETE"
                              : requestType == TFrennHTTPRequestType::crtPut  ? "PUT"
                                                                              : nullptr;
  api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, customRequest);

  // Cleared before the transfer, because the callbacks read and write these fields.
  FReplyBody.clear();
  FReplyFile = file;
  FReplyStatusText.clear();
  FReplyDataBegun = false;
  FReplyWriteFailed = false;
  FReplyTooLarge = false;
  FReplyAborted = false;
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, &TFrennHTTPCli::WriteCallback);
  api.easy_setopt(c, CURLOPT_WRITEDATA, static_cast<void*>(this));
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, &TFrennHTTPCli::HeaderCallback);
  api.easy_setopt(c, CURLOPT_HEADERDATA, static_cast<void*>(this));
  // A request that moves no byte for the response limit is given up (ProgressCallback).
  FReplyTimedOut = false;
  FLastActivity = std::chrono::steady_clock::now();
  FLastTransferred = 0;
  api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &TFrennHTTPCli::ProgressCallback);
  api.easy_setopt(c, CURLOPT_XFERINFODATA, static_cast<void*>(this));
  api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  // The call blocks until the transfer ends; every callback runs on this thread during it.
  int code = api.easy_perform(c);
  FReplyFile = nullptr;
  // The header list, body and error buffer are about to be freed or to go out of scope; unsetting
  // them leaves the handle holding no dangling pointers between requests.
  api.easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<void*>(nullptr));
  api.easy_setopt(c, CURLOPT_POSTFIELDS, static_cast<void*>(nullptr));
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, static_cast<void*>(nullptr));
  api.slist_free_all(headers);

  // An abort from a callback also comes back from libcurl as an error code. The flags are
  // therefore checked first, in this order, to give the more specific message, and libcurl's own
  // text is used only when none of them is set.
  if (code != 0 || FReplyWriteFailed || FReplyTooLarge) {
    if (FReplyAborted)
      FLastError = "The request was cancelled.";
    else if (FReplyTooLarge)
      FLastError = "The reply is larger than " +
                   std::to_string(file != nullptr ? FMaxFileBytes : FMaxReplyBytes) + " bytes.";
    else if (FReplyTimedOut)
      FLastError =
          "Operation timed out after " + std::to_string(FResponseTimeoutMs) + " milliseconds without data";
    else if (FReplyWriteFailed)
      FLastError = "Cannot write the reply.";
    else
      FLastError = errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(api.easy_strerror(code));
    FReplyBody.clear();
    return -1;
  }
  // A status that is not 2xx still counts as success here; LastError then holds its reason, for
  // example "Not Found" for 404.
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  FLastError = FReplyStatusText.empty() ? DefaultStatusText(status) : FReplyStatusText;
  // For a reply written to a file, and for any failed request, Response keeps its earlier value.
  if (file == nullptr) FResponse = std::move(FReplyBody);
  FReplyBody.clear();
  char* contentType = nullptr;
  // The string belongs to libcurl and is copied at once. Example: "text/html; charset=utf-8" gives
  // "text/html".
  if (api.easy_getinfo(c, CURLINFO_CONTENT_TYPE, &contentType) == 0 && contentType != nullptr) {
    // The MIME type only, without parameters such as the character set.
    std::string type = contentType;
    FResponseContentType = TrimText(type.substr(0, type.find(';')));
  } else {
    FResponseContentType.clear();
  }
  // Fires only for a request that succeeded.
  if (OnDownloadEnd) OnDownloadEnd(*this);
  return static_cast<int>(status);
}

}  // namespace orvex
