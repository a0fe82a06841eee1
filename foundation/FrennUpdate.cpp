#include "foundation/FrennUpdate.h"

#include <cstdio>
#include <exception>
#include <vector>

#include "foundation/FrennHTTPCli.h"
#include "foundation/FrennIniFile.h"
#include "foundation/FrennUtils.h"
#include "foundation/base64.h"

namespace orvex {

namespace {

std::string Trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
  return text.substr(b, e - b);
}

// A decimal integer of the whole text, else 0.
int ToInt(const std::string& text) {
  if (text.empty() || text.size() > 10) return 0;
  size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (i == text.size()) return 0;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    v = v * 10 + (text[i] - '0');
  }
  if (text[0] == '-') v = -v;
  return v > INT32_MAX || v < INT32_MIN ? 0 : static_cast<int>(v);
}

// The update file must be a plain name inside the update folder.
bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 32 || c == 127 || c == '/' || c == '\\') return false;
  return true;
}

}  // namespace

TVersion StrToVersion(const std::string& text) {
  TVersion v;
  std::string t = Trim(text);
  if (t.empty()) t = "0.0.0.0";
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = t.find('.', start);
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

TFrennUpdate::TFrennUpdate() : FHTTPCli(std::make_unique<TFrennHTTPCli>("", true)) {}

TFrennUpdate::~TFrennUpdate() {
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
  if (FCheckThread.joinable()) FCheckThread.join();
  FCheckThread = std::thread([this, force] {
    try {
      DoUpdateCheck(force);
    } catch (...) {
      // A handler that throws ends this check only.
    }
  });
}

void TFrennUpdate::DoUpdateCheck(bool force) {
  ConfigureHTTP();
  if (!FUpdatePath.empty() && FCleanUpdatePath) DeleteDirectory(FUpdatePath, false);

  char url[1024];
  std::snprintf(url, sizeof(url), "https://%s/checkForUpdates?vid=%s&sid=%s&mj=%d&mr=%d&r=%d&b=%d&force=%d",
                (FBeta ? FBetaUpdateHost : FUpdateHost).c_str(), FVendorID.c_str(), FSoftwareID.c_str(),
                FVersion.Major, FVersion.Minor, FVersion.Release, FVersion.Build, force ? 1 : 0);
  FHTTPCli->SetURL(url);
  if (FHTTPCli->Get() == -1) {
    Message(TUpdateMessage::umUpdateNotFound);
    return;
  }

  TFrennIniFile reply("");
  reply.SetText(Base64Decode(Trim(FHTTPCli->Response())));
  int returnCode = reply.ReadInteger("Update", "ReturnCode", 0);
  std::string downloadUrl = reply.ReadString("Update", "URL", "");
  std::string fileName = reply.ReadString("Update", "FileName", "");

  switch (returnCode) {
    case 777:
      break;
    case 773:
      Message(TUpdateMessage::umNotSupported);
      return;
    case 774:
      Message(TUpdateMessage::umInvalid);
      return;
    case 776:
      Message(TUpdateMessage::umNoUpdate);
      return;
    default:
      return;
  }

  bool download = FAutoDownload;
  if (!download && OnUpdateAvailable) OnUpdateAvailable(*this, download);
  if (download) Download(downloadUrl, fileName);
}

void TFrennUpdate::Download(const std::string& url, const std::string& fileName) {
  if (!IsHttpsURL(url) || !IsPlainFileName(fileName)) {
    Message(TUpdateMessage::umUpdateNotFound);
    return;
  }
  FHTTPCli->SetURL(url);
  FUpdateFilename = FUpdatePath + fileName;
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
  if (status < 200 || status > 299) {
    // A failed download or an error page is no update file.
    std::remove(FUpdateFilename.c_str());
    Message(TUpdateMessage::umUpdateNotFound);
    return;
  }
  Message(TUpdateMessage::umDownloadComplete);
}

}  // namespace orvex
