/*
 * Asks an update service over HTTPS whether a newer version exists, downloads the file it names,
 * and in manifest mode brings the files under a root path in line with an encrypted manifest.
 * DoUpdateCheck builds the request from the version and IDs, decodes the Base64 INI reply and acts
 * on its return code, either downloading or firing a message event. In manifest mode it loads the
 * manifest before the request and runs ValidateFiles after it. DoUpdateCheckAsync runs the same
 * check on one worker thread, whose stop flag reaches ValidateFiles through FRunningStop.
 */
#include "foundation/FrennUpdate.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "foundation/AESRoutines.h"
#include "foundation/FrennData.h"
#include "foundation/FrennHTTPCli.h"
#include "foundation/FrennIniFile.h"
#include "foundation/FrennUtils.h"
#include "foundation/base64.h"
#include "foundation/rsamd5.h"

namespace orvex {

namespace {

// A decimal integer of the whole text, else 0.
int ToInt(const std::string& text) {
  // Ten characters at most keeps the long long far from overflow; "3000000000" passes here but
  // fails the int range check below and gives 0.
  if (text.empty() || text.size() > 10) return 0;
  size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  // A lone "-" or "+" has no digits and gives 0.
  if (i == text.size()) return 0;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    v = v * 10 + (text[i] - '0');
  }
  if (text[0] == '-') v = -v;
  // For example, "-2147483648" fits and is kept, while "2147483648" is out of range and gives 0.
  return v > INT32_MAX || v < INT32_MIN ? 0 : static_cast<int>(v);
}

}  // namespace

TVersion StrToVersion(const std::string& text) {
  TVersion v;
  std::string t = TrimText(text);
  // Blank text becomes four zero parts, which gives 0.0.0.0.
  if (t.empty()) t = "0.0.0.0";
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = t.find('.', start);
    // Empty parts are kept, so "1..2.3" has four parts and its empty second part converts to 0.
    parts.push_back(t.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 4) return v;
  v.Major = ToInt(parts[0]);
  v.Minor = ToInt(parts[1]);
  v.Release = ToInt(parts[2]);
  v.Build = ToInt(parts[3]);
  return v;
}

// The manifest root defaults to the application's path.
TFrennUpdate::TFrennUpdate()
    : FHTTPCli(std::make_unique<TFrennHTTPCli>("", true)), FManifestRootPath(GetAppPath()) {}

TFrennUpdate::~TFrennUpdate() {
  // Only ValidateFiles reads the flag, between files, so join also waits for any HTTP request in
  // progress.
  FStopCheck = true;
  if (FCheckThread.joinable()) FCheckThread.join();
}

std::string TFrennUpdate::VersionStr() const {
  return std::to_string(FVersion.Major) + "." + std::to_string(FVersion.Minor) + "." +
         std::to_string(FVersion.Release) + "." + std::to_string(FVersion.Build);
}

void TFrennUpdate::SetUpdatePath(const std::string& value) { FUpdatePath = NormalizePath(value, true); }

void TFrennUpdate::SetCAFile(const std::string& fileName) { FHTTPCli->SetCAFile(fileName); }

void TFrennUpdate::SetTimeoutsMs(int connectTimeoutMs, int responseTimeoutMs) {
  FHTTPCli->SetConnectTimeoutMs(connectTimeoutMs);
  FHTTPCli->SetResponseTimeoutMs(responseTimeoutMs);
}

void TFrennUpdate::ConfigureHTTP() {
  FHTTPCli->SetUserAgent(std::string("Mozilla/4.0 (compatible; ICS;) FrennUpdate/") + kUpdaterVersion);
  FHTTPCli->SetFollowRedirects(true);
  if (FUseProxy) FHTTPCli->ConfigProxy(FProxyHost, FProxyPort, FProxyUsername, FProxyPassword);
}

void TFrennUpdate::Message(TUpdateMessage msg) {
  if (OnUpdateMessage) OnUpdateMessage(*this, msg);
}

void TFrennUpdate::DoUpdateCheckAsync(bool force) {
  // The previous check is joined before the flag is reset, so two checks never run on one
  // FStopCheck.
  if (FCheckThread.joinable()) FCheckThread.join();
  FStopCheck = false;
  FCheckThread = std::thread([this, force] {
    // Set on the worker so that DoUpdateCheck hands this stop flag to ValidateFiles; a synchronous
    // check with none running passes null and cannot be stopped.
    FRunningStop = &FStopCheck;
    try {
      DoUpdateCheck(force);
    } catch (...) {
      // A handler that throws ends this check only.
    }
    FRunningStop = nullptr;
  });
}

bool TFrennUpdate::DoUpdateCheck(bool force) {
  FLastError.clear();
  ConfigureHTTP();
  // Cleaning happens before the request, so it also runs when the check then fails.
  if (!FUpdatePath.empty() && FCleanUpdatePath) DeleteDirectory(FUpdatePath, false);
  const bool manifestMode = FUpdateMode == TUpdateMode::umManifest;
  if (manifestMode) LoadManifest(FManifestFilename);

  char url[1024];
  // snprintf cuts a longer URL to 1023 characters.
  std::snprintf(url, sizeof(url), "https://%s/checkForUpdates?vid=%s&sid=%s&mj=%d&mr=%d&r=%d&b=%d&force=%d",
                (FBeta ? FBetaUpdateHost : FUpdateHost).c_str(), FVendorID.c_str(), FSoftwareID.c_str(),
                FVersion.Major, FVersion.Minor, FVersion.Release, FVersion.Build, force ? 1 : 0);
  FHTTPCli->SetURL(url);
  const int status = FHTTPCli->Get();
  // -1 means no HTTP response at all; any other status, even an error, goes on to be parsed.
  if (status == -1) {
    FLastError = FHTTPCli->LastError().empty() ? std::string("no connection") : FHTTPCli->LastError();
    Message(TUpdateMessage::umUpdateNotFound);
    return false;
  }

  TFrennIniFile reply("");
  // A body that is not a Base64 INI text has no ReturnCode, so the default 0 below treats it as no
  // answer.
  reply.SetText(Base64Decode(TrimText(FHTTPCli->Response())));
  int returnCode = reply.ReadInteger("Update", "ReturnCode", 0);
  std::string downloadUrl = reply.ReadString("Update", "URL", "");
  std::string fileName = reply.ReadString("Update", "FileName", "");

  switch (returnCode) {
    case 777: {
      // With AutoDownload the handler is not asked; otherwise it may set download to true.
      bool download = FAutoDownload;
      if (!download && OnUpdateAvailable) OnUpdateAvailable(*this, download);
      if (download) Download(downloadUrl, fileName);
      break;
    }
    case 773:
      Message(TUpdateMessage::umNotSupported);
      break;
    case 774:
      FLastError = "the update service refused the request as invalid";
      Message(TUpdateMessage::umInvalid);
      break;
    case 776:
      Message(TUpdateMessage::umNoUpdate);
      break;
    case 0:  // no return code: not an answer of the update service
      FLastError = "no answer from the update service (HTTP " + std::to_string(status) +
                   (FHTTPCli->LastError().empty() ? "" : " " + FHTTPCli->LastError()) + ")";
      break;
    // Any other code passes silently and counts as an answer.
    default:
      break;
  }
  // Runs after every parsed reply, with the manifest Download may have just reloaded, but not
  // after the -1 return above.
  if (manifestMode) ValidateFiles(FRunningStop);
  // False only when 774 or 0 set an error; a failed download still returns true.
  return FLastError.empty();
}

void TFrennUpdate::Download(const std::string& url, const std::string& fileName) {
  // Both checks run before anything is set or written.
  if (!IsHttpsURL(url) || !IsPlainFileName(fileName)) {
    Message(TUpdateMessage::umUpdateNotFound);
    return;
  }
  FHTTPCli->SetURL(url);
  FUpdateFilename = FUpdatePath + fileName;
  // The handlers forward progress as this object's events and are cleared after GetFile, even
  // after a throw, so later requests fire none.
  FHTTPCli->OnDownloadBegin = [this](TFrennHTTPCli& cli) {
    if (OnDownloadBegin)
      OnDownloadBegin(*this, FUpdateFilename, static_cast<int>(cli.ResponseContentLength()));
  };
  FHTTPCli->OnDownloadData = [this](TFrennHTTPCli& cli, int64_t) {
    if (OnDownloadData) OnDownloadData(*this, cli.BytesReceived());
  };
  int status;
  try {
    status = FHTTPCli->GetFile(FUpdateFilename);
  } catch (...) {
    status = -1;  // a throwing handler ends the download
  }
  FHTTPCli->OnDownloadBegin = nullptr;
  FHTTPCli->OnDownloadData = nullptr;
  // Any status outside 200–299, including -1 from a throw, deletes whatever was written.
  if (status < 200 || status > 299) {
    // A failed download or an error page is no update file.
    std::remove(FUpdateFilename.c_str());
    Message(TUpdateMessage::umUpdateNotFound);
    return;
  }
  if (FUpdateMode == TUpdateMode::umManifest) {
    // The download is the new manifest.
    CopyFile(FUpdateFilename, FManifestFilename);
    std::remove(FUpdateFilename.c_str());
    LoadManifest(FManifestFilename);
  }
  Message(TUpdateMessage::umDownloadComplete);
}

void TFrennUpdate::LoadManifest(const std::string& fileName) {
  // The old manifest and version are dropped first, so a missing file leaves an empty manifest and
  // 0.0.0.0.
  FManifest = std::make_unique<TFrennData>();
  FVersion = TVersion{};
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  try {
    // The AES key is the MD5 of vendor ID, software ID, key and IV joined with ";", and the IV is
    // passed on unchanged.
    const std::string key = MD5String(FVendorID + ";" + FSoftwareID + ";" + FManifestKey + ";" + FManifestIV);
    FManifest->SetAsJSON(AesDecryptCBC(Base64Decode(text.str()), key, FManifestIV));
  } catch (const std::exception&) {
    FManifest = std::make_unique<TFrennData>();  // a manifest that cannot be read lists nothing
  }
  FVersion = StrToVersion(FManifest->AsObject("Main")->AsString("Version"));
}

namespace {

// A manifest path that stays below the root: relative, without "." or ".." parts, no control characters.
bool IsSafeRelativePath(const std::string& path) {
  // Rejects absolute paths, empty parts (so "a//b" and a trailing slash fail), "." and "..";
  // "lib/x.so" passes and "../x" fails.
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  size_t start = 0;
  // The <= also checks the part after the last separator: for "a/", the second pass sees an empty
  // part and fails.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  for (unsigned char c : path)
    if (c < 32 || c == 127) return false;
  return true;
}

std::string Slashes(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

}  // namespace

void TFrennUpdate::ValidateFiles(const std::atomic<bool>* stop) {
  if (!FManifest) return;
  auto stopped = [stop] { return stop != nullptr && stop->load(); };
  // Each file is fetched from DownloadURL plus its relative path, with a slash added when the base
  // has none.
  std::string base = FManifest->AsObject("Main")->AsString("DownloadURL");
  if (!base.empty() && base.back() != '/') base += '/';
  struct TEntry {
    std::string file, hash;
  };
  std::vector<TEntry> entries;
  // Both lists go into one walk, RootFiles first.
  for (const char* list : {"RootFiles", "SubFiles"}) {
    TFrennData* array = FManifest->AsObject(list);
    for (int i = 0; i < array->Count(); ++i) {
      TFrennData* item = array->Items(i);
      entries.push_back({item->AsString("file"), item->AsString("hash")});
    }
  }
  int count = static_cast<int>(entries.size());
  if (OnValidateFilesBegin) OnValidateFilesBegin(*this, count);
  std::vector<TEntry> toDownload;
  for (const TEntry& e : entries) {
    // Unsafe entries are neither checked nor downloaded, but they still count down and fire
    // OnValidateFile.
    if (IsSafeRelativePath(e.file)) {
      const std::string local = FManifestRootPath + Slashes(e.file);
      std::error_code ec;
      // A missing or non-regular file counts as changed without hashing; an error while hashing
      // also counts as changed.
      bool differs = !std::filesystem::is_regular_file(local, ec);
      if (!differs) {
        try {
          differs = MD5File(local) != e.hash;
        } catch (const std::exception&) {
          differs = true;
        }
      }
      if (differs) toDownload.push_back(e);
    }
    // count reaches 0 at the last entry; three entries report 2, 1 and 0.
    --count;
    if (OnValidateFile) OnValidateFile(*this, e.file, count);
    // A stop ends the walk with no OnValidateComplete and no downloads.
    if (stopped()) return;
  }
  if (OnValidateComplete) OnValidateComplete(*this, static_cast<int>(toDownload.size()));
  if (toDownload.empty()) return;

  // Reapplies agent and proxy and clears the progress handlers, so these downloads report only
  // through OnManifestFileDownload.
  ConfigureHTTP();
  FHTTPCli->OnDownloadBegin = nullptr;
  FHTTPCli->OnDownloadData = nullptr;
  count = static_cast<int>(toDownload.size());
  for (const TEntry& e : toDownload) {
    const std::string local = FManifestRootPath + Slashes(e.file);
    const std::string part = local + ".part";
    std::error_code ec;
    // Missing folders are created, and its error code is ignored.
    std::filesystem::create_directories(std::filesystem::path(local).parent_path(), ec);
    // Backslashes become slashes, and the path is URL-encoded before it is joined to the base.
    FHTTPCli->SetURL(base + URLEncode(Slashes(e.file), true));
    const int status = FHTTPCli->GetFile(part);
    // Only a good download with the listed digest replaces the local file.
    bool good = status >= 200 && status <= 299;
    if (good) {
      try {
        good = MD5File(part) == e.hash;
      } catch (const std::exception&) {
        good = false;
      }
    }
    // rename replaces the existing local file, and its error code is ignored.
    if (good)
      std::filesystem::rename(part, local, ec);
    else
      std::remove(part.c_str());
    // Counts down like the validation walk, failed downloads included.
    --count;
    if (OnManifestFileDownload) OnManifestFileDownload(*this, e.file, count);
    // A stop skips OnDownloadManifestFilesComplete.
    if (stopped()) return;
  }
  if (OnDownloadManifestFilesComplete) OnDownloadManifestFilesComplete(*this);
}

}  // namespace orvex
