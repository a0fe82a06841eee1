#pragma once

// The one HTTP client of the program: a small object over libcurl, which is loaded at run time.
// It keeps the pieces of a request between calls, performs GET, GET into a file, POST, PUT and DELETE,
// and returns the HTTP status code, or -1 when the request failed (the reason is then in LastError).
// It never throws.
//
// Only https is spoken (also after a redirect), certificates are always checked, no proxy is taken from
// the environment, and every request is bounded by a connect limit and a response limit (60 s each by
// default), a limit on the whole request (120 s by default) and a limit on the size of its reply (16 MiB
// by default; 256 MiB for a reply written to a file), so that a stalled, trickling or endless reply cannot
// hold the caller or fill its memory. Abort cuts the request in progress short from another thread.
//
// Threads: an instance serves one request at a time on the calling thread; it is not shared between
// threads without a lock held by its owner. The download events run on the thread making the request.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orvex {

// True when url starts with "https://" (letter case ignored) and names something after it.
bool IsHttpsURL(const std::string& url);

enum class TFrennHTTPRequestType { crtGet = 0, crtPost = 1, crtPut = 2, crtDelete = 3 };

class TFrennHTTPCli {
 public:
  using TNotifyEvent = std::function<void(TFrennHTTPCli& sender)>;
  using TFrennDocDataEvent = std::function<void(TFrennHTTPCli& sender, int64_t len)>;

  static constexpr int kDefaultConnectTimeoutMs = 60000;
  static constexpr int kDefaultResponseTimeoutMs = 60000;
  static constexpr int kDefaultRequestTimeoutMs = 120000;
  static constexpr int64_t kDefaultMaxReplyBytes = int64_t{16} << 20;
  static constexpr int64_t kDefaultMaxFileBytes = int64_t{256} << 20;
  static constexpr int kMaxRedirects = 5;

  TFrennHTTPCli(std::string userAgent, bool noCookies);
  ~TFrennHTTPCli();
  TFrennHTTPCli(const TFrennHTTPCli&) = delete;
  TFrennHTTPCli& operator=(const TFrennHTTPCli&) = delete;

  // True when libcurl could be loaded (tried once per process).
  static bool LibraryAvailable();

  void ClearHeaders() { FHeaders.clear(); }
  void ClearQueryFields() { FQueryFields.clear(); }
  void ClearFormFields() { FFormFields.clear(); }
  void ConfigProxy(const std::string& host, int port, const std::string& username,
                   const std::string& password);

  int Get();
  int GetFile(const std::string& fileName);
  int Post();
  int Put();
  int Delete();

  // Names are matched without regard to case. Setting an empty value removes the entry.
  std::string GetHeader(const std::string& name) const;
  void SetHeader(const std::string& name, const std::string& value);
  // Values are stored URL-encoded and read back decoded.
  std::string GetQueryField(const std::string& fieldName) const;
  void SetQueryField(const std::string& fieldName, const std::string& value);
  std::string GetFormField(const std::string& fieldName) const;
  void SetFormField(const std::string& fieldName, const std::string& value);

  const std::string& URL() const { return FURL; }
  void SetURL(std::string value) { FURL = std::move(value); }
  const std::string& Query() const { return FQuery; }
  void SetQuery(std::string value) { FQuery = std::move(value); }
  const std::string& Content() const { return FContent; }
  void SetContent(std::string value) { FContent = std::move(value); }
  const std::string& ContentType() const { return FContentType; }
  void SetContentType(std::string value) { FContentType = std::move(value); }
  const std::string& UserAgent() const { return FUserAgent; }
  void SetUserAgent(std::string value) { FUserAgent = std::move(value); }
  const std::string& Referer() const { return FReferer; }
  void SetReferer(std::string value) { FReferer = std::move(value); }
  bool FollowRedirects() const { return FFollowRedirects; }
  void SetFollowRedirects(bool value) { FFollowRedirects = value; }

  const std::string& ProxyHost() const { return FProxyHost; }
  void SetProxyHost(std::string value) { FProxyHost = std::move(value); }
  int ProxyPort() const { return FProxyPort; }
  void SetProxyPort(int value) { FProxyPort = value; }
  const std::string& ProxyUsername() const { return FProxyUsername; }
  void SetProxyUsername(std::string value) { FProxyUsername = std::move(value); }
  const std::string& ProxyPassword() const { return FProxyPassword; }
  void SetProxyPassword(std::string value) { FProxyPassword = std::move(value); }

  // File of certificate authorities to trust; empty: the system's own.
  const std::string& CAFile() const { return FCAFile; }
  void SetCAFile(std::string value) { FCAFile = std::move(value); }
  // Limit for setting up the connection (TCP and TLS), and limit for a reply that brings no data.
  int ConnectTimeoutMs() const { return FConnectTimeoutMs; }
  void SetConnectTimeoutMs(int value) { FConnectTimeoutMs = value; }
  int ResponseTimeoutMs() const { return FResponseTimeoutMs; }
  void SetResponseTimeoutMs(int value) { FResponseTimeoutMs = value; }
  // Limit for the whole request: connecting, sending and receiving the reply.
  int RequestTimeoutMs() const { return FRequestTimeoutMs; }
  void SetRequestTimeoutMs(int value) { FRequestTimeoutMs = value; }
  // Most bytes of a reply body kept in memory, and of one written to a file; a longer reply fails the
  // request.
  int64_t MaxReplyBytes() const { return FMaxReplyBytes; }
  void SetMaxReplyBytes(int64_t value) { FMaxReplyBytes = value; }
  int64_t MaxFileBytes() const { return FMaxFileBytes; }
  void SetMaxFileBytes(int64_t value) { FMaxFileBytes = value; }

  // Any thread: the request in progress, and every later one until ClearAbort, fails at once (within
  // about a second) with "The request was cancelled.".
  void Abort() { FAbort = true; }
  void ClearAbort() { FAbort = false; }

  const std::string& Response() const { return FResponse; }
  const std::string& ResponseContentType() const { return FResponseContentType; }
  int64_t ResponseContentLength() const { return FResponseContentLength; }
  int64_t BytesReceived() const { return FBytesReceived; }
  // Message of the last failure, or status text of the last reply.
  const std::string& LastError() const { return FLastError; }

  TNotifyEvent OnDownloadBegin;
  TFrennDocDataEvent OnDownloadData;
  TNotifyEvent OnDownloadEnd;

 private:
  using TNameValueList = std::vector<std::pair<std::string, std::string>>;

  int DoGetOrDelete(bool isDelete, const std::string& fileName);
  int DoPostOrPut(bool isPut);
  void PrepareRequest(bool withContent);
  int ExecuteRequest(TFrennHTTPRequestType requestType, std::FILE* file);
  std::string BuildRequestURL() const;
  std::string BuildQueryString() const;
  std::string BuildRequestBody() const;
  void ReceiveDataHandler(int64_t announced, int64_t readCount);

  static size_t WriteCallback(char* data, size_t size, size_t count, void* self);
  static size_t HeaderCallback(char* data, size_t size, size_t count, void* self);
  static int ProgressCallback(void* self, int64_t dlTotal, int64_t dlNow, int64_t ulTotal, int64_t ulNow);

  void* FClient = nullptr;  // libcurl easy handle, owned
  TNameValueList FHeaders;
  TNameValueList FQueryFields;
  TNameValueList FFormFields;
  std::string FURL;
  std::string FQuery;
  std::string FResponse;
  std::string FResponseContentType;
  int64_t FResponseContentLength = 0;
  int64_t FBytesReceived = 0;
  std::string FContent;
  std::string FContentType = "application/x-www-form-urlencoded";
  std::string FUserAgent;
  bool FNoCookies = false;
  bool FCookieStoreOn = false;
  int FProxyPort = 0;
  std::string FProxyHost;
  std::string FProxyPassword;
  std::string FProxyUsername;
  bool FFollowRedirects = false;
  std::string FLastError;
  TNameValueList FHeaderList;  // headers as handed to libcurl, rebuilt before each request
  std::string FReferer;
  std::string FSendContent;  // body of a POST or PUT, emptied after each
  std::string FCAFile;
  std::string FAppliedCAFile;  // the certificate file the handle holds
  int FConnectTimeoutMs = kDefaultConnectTimeoutMs;
  int FResponseTimeoutMs = kDefaultResponseTimeoutMs;
  int FRequestTimeoutMs = kDefaultRequestTimeoutMs;
  int64_t FMaxReplyBytes = kDefaultMaxReplyBytes;
  int64_t FMaxFileBytes = kDefaultMaxFileBytes;
  std::atomic<bool> FAbort{false};

  // State of the request in progress.
  std::string FReplyBody;
  std::FILE* FReplyFile = nullptr;
  std::string FReplyStatusText;
  bool FReplyDataBegun = false;
  bool FReplyWriteFailed = false;
  bool FReplyTimedOut = false;
  bool FReplyTooLarge = false;
  bool FReplyAborted = false;
  std::chrono::steady_clock::time_point FLastActivity;
  int64_t FLastTransferred = 0;
};

}  // namespace orvex
