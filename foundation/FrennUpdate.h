#pragma once

// Update checker: asks the update service whether a newer version of the software exists and can
// download the update file that the service names.
//
// Request: GET https://<host>/checkForUpdates?vid=..&sid=..&mj=..&mr=..&r=..&b=..&force=0|1 with the user
// agent "Mozilla/4.0 (compatible; ICS;) FrennUpdate/2.0.0.50", redirects followed (https only).
// Reply: Base64 of an INI text whose section "Update" holds "ReturnCode" (777 update available with "URL"
// and "FileName", 773 not supported, 774 invalid, 776 no update) .
//
// A download stays inside UpdatePath (a "FileName" that names a folder is refused), comes only from an
// https "URL", and counts as complete only when the service answered with a success status.
//
// Threads: DoUpdateCheck runs on the calling thread and fires the events there; DoUpdateCheckAsync runs
// one check on a thread of its own, whose events then fire on that thread. An instance is used by one
// thread at a time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace orvex {

class TFrennData;
class TFrennHTTPCli;

struct TVersion {
  int Major = 0;
  int Minor = 0;
  int Release = 0;
  int Build = 0;
};

enum class TUpdateMessage {
  umInvalid = 0,
  umNotSupported = 1,
  umNoUpdate = 2,
  umDownloadComplete = 3,
  umUpdateNotFound = 4
};

enum class TUpdateMode { umNormal = 0, umManifest = 1 };

// "a.b.c.d" into a version; fewer than four parts give 0.0.0.0; a part that is not a number gives 0;
// parts after the fourth are ignored.
TVersion StrToVersion(const std::string& text);

class TFrennUpdate {
 public:
  using TUpdateAvailableEvent = std::function<void(TFrennUpdate& sender, bool& download)>;
  using TUpdateMessageEvent = std::function<void(TFrennUpdate& sender, TUpdateMessage msg)>;
  using TDownloadBeginEvent =
      std::function<void(TFrennUpdate& sender, const std::string& fileName, int fileSize)>;
  using TDownloadDataEvent = std::function<void(TFrennUpdate& sender, int64_t rcvdCount)>;
  using TValidateFilesBegin = std::function<void(TFrennUpdate& sender, int fileCount)>;
  using TValidateFile = std::function<void(TFrennUpdate& sender, const std::string& fileName, int filesLeft)>;
  using TValidateComplete = std::function<void(TFrennUpdate& sender, int downloadCount)>;
  using TManifestFileDownload =
      std::function<void(TFrennUpdate& sender, const std::string& fileName, int filesLeft)>;
  using TNotifyEvent = std::function<void(TFrennUpdate& sender)>;

  static constexpr const char* kUpdaterVersion = "2.0.0.50";
  static constexpr const char* kDefaultUpdateHost = "update.orvex.example";
  static constexpr const char* kDefaultBetaUpdateHost = "beta.update.orvex.example";

  TFrennUpdate();
  ~TFrennUpdate();
  TFrennUpdate(const TFrennUpdate&) = delete;
  TFrennUpdate& operator=(const TFrennUpdate&) = delete;

  // One synchronous check on the calling thread. True when the service gave an answer (a return code);
  // false when the request failed, the reply could not be read or the service refused the request as
  // invalid: LastError then says why.
  bool DoUpdateCheck(bool force);
  // Why the latest check gave no answer; empty after one that did.
  const std::string& LastError() const { return FLastError; }
  // One check on a thread of its own (a previous one is waited for first).
  void DoUpdateCheckAsync(bool force);

  void SetVersion(const TVersion& version) { FVersion = version; }
  const TVersion& Version() const { return FVersion; }
  std::string VersionStr() const;

  const std::string& SoftwareID() const { return FSoftwareID; }
  void SetSoftwareID(std::string value) { FSoftwareID = std::move(value); }
  const std::string& VendorID() const { return FVendorID; }
  void SetVendorID(std::string value) { FVendorID = std::move(value); }
  const std::string& UpdatePath() const { return FUpdatePath; }
  // Stored normalised, with a trailing "/".
  void SetUpdatePath(const std::string& value);
  bool AutoDownload() const { return FAutoDownload; }
  void SetAutoDownload(bool value) { FAutoDownload = value; }
  bool CleanUpdatePath() const { return FCleanUpdatePath; }
  void SetCleanUpdatePath(bool value) { FCleanUpdatePath = value; }
  bool Beta() const { return FBeta; }
  void SetBeta(bool value) { FBeta = value; }

  bool UseProxy() const { return FUseProxy; }
  void SetUseProxy(bool value) { FUseProxy = value; }
  void SetProxyHost(std::string value) { FProxyHost = std::move(value); }
  void SetProxyPort(int value) { FProxyPort = value; }
  void SetProxyUsername(std::string value) { FProxyUsername = std::move(value); }
  void SetProxyPassword(std::string value) { FProxyPassword = std::move(value); }

  // Host (and optional ":port") of the update service, release and beta.
  const std::string& UpdateHost() const { return FUpdateHost; }
  void SetUpdateHost(std::string value) { FUpdateHost = std::move(value); }
  const std::string& BetaUpdateHost() const { return FBetaUpdateHost; }
  void SetBetaUpdateHost(std::string value) { FBetaUpdateHost = std::move(value); }
  // Certificate authorities to trust (empty: the system's own) and the HTTP time-outs.
  void SetCAFile(const std::string& fileName);
  void SetTimeoutsMs(int connectTimeoutMs, int responseTimeoutMs);

  // Manifest mode: an encrypted list of files with digests ("Main" {"Version", "DownloadURL"},
  // "RootFiles" and "SubFiles" [{"file", "hash"}]) is compared with the files under ManifestRootPath and
  // every missing or changed file is downloaded. A file is replaced only by a download that came with a
  // success status and carries the listed digest; entries that would leave ManifestRootPath are skipped.
  TUpdateMode UpdateMode() const { return FUpdateMode; }
  void SetUpdateMode(TUpdateMode value) { FUpdateMode = value; }
  void SetManifestKey(std::string value) { FManifestKey = std::move(value); }
  void SetManifestIV(std::string value) { FManifestIV = std::move(value); }
  const std::string& ManifestFilename() const { return FManifestFilename; }
  void SetManifestFilename(std::string value) { FManifestFilename = std::move(value); }
  const std::string& ManifestRootPath() const { return FManifestRootPath; }
  void SetManifestRootPath(std::string value) { FManifestRootPath = std::move(value); }
  // Reads and decrypts the manifest; the version becomes its "Main"/"Version" (0.0.0.0 when the file is
  // missing or cannot be read).
  void LoadManifest(const std::string& fileName);
  // Compares the manifest's files with the local ones and downloads the missing or changed ones. stop
  // (may be null) ends the walk early.
  void ValidateFiles(const std::atomic<bool>* stop);

  TUpdateAvailableEvent OnUpdateAvailable;
  TUpdateMessageEvent OnUpdateMessage;
  TDownloadBeginEvent OnDownloadBegin;
  TDownloadDataEvent OnDownloadData;
  TValidateFilesBegin OnValidateFilesBegin;
  TValidateFile OnValidateFile;
  TValidateComplete OnValidateComplete;
  TManifestFileDownload OnManifestFileDownload;
  TNotifyEvent OnDownloadManifestFilesComplete;

 private:
  void ConfigureHTTP();
  void Message(TUpdateMessage msg);
  void Download(const std::string& url, const std::string& fileName);

  std::string FSoftwareID;
  std::string FUpdatePath;
  bool FUseProxy = false;
  int FProxyPort = 0;
  std::string FProxyHost;
  std::string FProxyPassword;
  std::string FProxyUsername;
  std::string FVendorID;
  TVersion FVersion;
  std::string FUpdateFilename;  // full name of the update file being downloaded
  std::string FLastError;
  std::unique_ptr<TFrennHTTPCli> FHTTPCli;
  bool FAutoDownload = false;
  bool FCleanUpdatePath = false;
  bool FBeta = false;
  std::string FUpdateHost = kDefaultUpdateHost;
  std::string FBetaUpdateHost = kDefaultBetaUpdateHost;
  std::thread FCheckThread;
  std::atomic<bool> FStopCheck{false};
  std::string FManifestKey;
  std::string FManifestIV;
  TUpdateMode FUpdateMode = TUpdateMode::umNormal;
  std::string FManifestFilename;
  std::unique_ptr<TFrennData> FManifest;
  std::string FManifestRootPath;
  const std::atomic<bool>* FRunningStop = nullptr;  // stop flag of the check in progress
};

}  // namespace orvex
