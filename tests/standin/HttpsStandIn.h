#pragma once

// Test helper: a real HTTPS server on loopback (tests/support/https_standin.py) with a certificate
// authority and a server certificate for "localhost" made at start. It answers from a table of routes and
// records every request. Usable from unit tests (pass CaFile() to the client) and from whole-program
// tests (write Url()/HostPort() and CaFile() into the configuration).

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace orvex::test {

struct TRecordedRequest {
  std::string method;
  std::string path;  // with the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Value of a header (name without regard to case); empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The body parsed as JSON (discarded value when it is not JSON).
  nlohmann::json Json() const;
};

class THttpsStandIn {
 public:
  THttpsStandIn();
  ~THttpsStandIn();
  THttpsStandIn(const THttpsStandIn&) = delete;
  THttpsStandIn& operator=(const THttpsStandIn&) = delete;

  // Starts the server; false (with the reason on stderr) when it could not be started.
  bool Start();
  void Stop();

  // Route key: "METHOD /path" or "/path"; reply: see https_standin.py (status, body, json, body_b64, headers,
  // stall, close, delay_ms, hold_file, or a list of replies served in turn).
  void SetRoute(const std::string& key, const nlohmann::json& reply);
  void SetDefault(const nlohmann::json& reply);
  // Forgets every route and the default.
  void ClearRoutes();

  std::vector<TRecordedRequest> Requests() const;
  void ClearRequests();

  int Port() const { return FPort; }
  std::string HostPort() const { return "localhost:" + std::to_string(FPort); }
  std::string Url() const { return "https://" + HostPort(); }
  const std::string& CaFile() const { return FCaFile; }
  const std::string& Dir() const { return FDir; }

  // Makes a certificate authority and a server certificate for localhost/127.0.0.1 in dir.
  static bool MakeCertificates(const std::string& dir);

 private:
  void WriteTable();

  std::string FDir;
  std::string FCaFile;
  std::string FTablePath;
  std::string FLogPath;
  nlohmann::json FTable;
  pid_t FPid = -1;
  int FPort = 0;
};

// A loopback TCP port on which nothing listens (for refused connections).
int UnusedLoopbackPort();

}  // namespace orvex::test
