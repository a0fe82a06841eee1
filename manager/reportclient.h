#pragma once

// The web side of the Server Manager's bug reports and feature requests: one submission's client of the
// Orvex web service. It is made from the configuration file's web service settings (WebServiceURL,
// ConsumerKey, ConsumerSecret, CAFile), presents itself as the server program, and bounds every request
// with the same connect and no-data limits as the host's own web requests. An address other than https is
// refused by the web client itself, so such a submission fails at its first step.
//
// Each step (session, login, report) succeeds only when the service answered with its reply envelope and a
// status of success; a reply that is not the envelope, a failed request and anything the web layer throws
// count as a failure of that step, with a description for the operator. Nothing here writes to the log:
// neither the report's text nor the account's password or token.
//
// Threads: the Server Manager's main thread; one submission at a time per object.

#include <memory>
#include <string>

#include "webclient/orvexhoviserverclient.h"

namespace orvex {

class TFrennData;

enum class TOrvexReportKind { rkBug = 0, rkFeature = 1 };

class TOrvexReportClient {
 public:
  TOrvexReportClient(const TWebServiceSettings& settings, const std::string& version);
  // Logs out when still logged in (also after a login whose reply could not be read).
  ~TOrvexReportClient();
  TOrvexReportClient(const TOrvexReportClient&) = delete;
  TOrvexReportClient& operator=(const TOrvexReportClient&) = delete;

  // The limits of every request (the host's by default).
  void SetTimeoutsMs(int connectTimeoutMs, int responseTimeoutMs);

  bool Connect();
  bool Login(const std::string& username, const std::string& password, bool restrictToIP);
  // Bug: Summary, Description, Severity, Reproducibility, StepsToReproduce; feature: Summary, Description.
  bool Submit(TOrvexReportKind kind, TFrennData& report);
  // Ends the session; the service's answer does not matter.
  void Logout();

  // What went wrong in the last step that failed: the service's status description, the HTTP client's
  // error, or a note that the reply could not be read.
  const std::string& LastDescription() const { return FLastDescription; }

 private:
  // Runs one step: its result, the envelope check and the description of a failure.
  template <typename Step>
  bool Run(Step step);

  std::unique_ptr<TOrvexHoviServerClient> FWeb;
  std::string FLastDescription;
};

}  // namespace orvex
