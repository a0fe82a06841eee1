#pragma once

// The client object through which the program talks to the Orvex web service: the host's login, each game
// server's registration, status and connection counts, and the Server Manager's bug and feature reports.
// Requests and replies are those of THoviClient; this class fixes the consumer identity, the user agent
// ("Mozilla/5.0 (compatible;) OrvexServer/<version>") and the members of each operation.
//
// The consumer key and secret are settings (ConsumerKey, ConsumerSecret); the values below are only their
// defaults.
//
// Threads: as THoviClient (any thread; one request at a time per object).

#include <string>

#include "webclient/hoviclient.h"

namespace orvex {

inline constexpr const char* DEFAULT_WEB_SERVICE_URL = "https://api.orvex.example";
inline constexpr const char* DEFAULT_CONSUMER_KEY = "5e0f7c1d9b2a6e4f8c3d0b7a1f6e2c9d";
inline constexpr const char* DEFAULT_CONSUMER_SECRET = "0c9e3a7f5d1b8e2c6a4f0d9b3e7c1a5f";
inline constexpr const char* DEFAULT_CLIENT_CONSUMER_KEY = "7d2b9f4e1c6a0e8d3f5b9c2a7e1d4f6b";
inline constexpr const char* DEFAULT_CLIENT_CONSUMER_SECRET = "9a4c1e7b3f0d6a2e8c5f1b9d4a7e0c3f";

struct TWebServiceSettings {
  std::string url = DEFAULT_WEB_SERVICE_URL;  // scheme, host and optional port; no trailing "/"
  std::string consumerKey = DEFAULT_CONSUMER_KEY;
  std::string consumerSecret = DEFAULT_CONSUMER_SECRET;
  std::string caFile;  // extra certificate authorities; empty: the system's own
};

class TOrvexHoviServerClient : public THoviClient {
 public:
  // Server mode (isClient false) with the given consumer key and secret.
  TOrvexHoviServerClient(const std::string& site, const std::string& version, bool isClient,
                         const std::string& consumerKey = DEFAULT_CONSUMER_KEY,
                         const std::string& consumerSecret = DEFAULT_CONSUMER_SECRET);
  // Server mode from the settings (URL, consumer identity, certificate authorities).
  TOrvexHoviServerClient(const TWebServiceSettings& settings, const std::string& version);

  bool IsClient() const { return FIsClient; }
  const std::string& Version() const { return FVersion; }

  // data: the server record without "ID"; dataIn receives the reply ("ID", "AlreadyRegistered", ...).
  bool registerServer(TFrennData& data, TFrennData& dataIn);
  // data: "ID" and the server record.
  bool updateServer(TFrennData& data);
  bool deleteServer(const std::string& id);
  bool updateServerHost(const std::string& id);
  bool updateServerOnlineStatus(const std::string& id, bool online);
  bool updateServerConnectionCount(const std::string& id, int count, bool isDisconnect,
                                   const std::string& networkId, int networkConnectionCount, int userId);
  // Severity and reproducibility (the names of the report form's choices) go out in lower case; the texts
  // the operator typed (summary, description, steps) go out as typed.
  bool reportBug(const std::string& summary, const std::string& description, const std::string& severity,
                 const std::string& reproducibility, const std::string& stepsToReproduce);
  bool requestFeature(const std::string& summary, const std::string& description);

 private:
  bool FIsClient;
  std::string FVersion;
};

}  // namespace orvex
