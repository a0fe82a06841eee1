/*
 * Wraps one submission's web service client: Connect, Login and Submit each pass their web call to
 * Run, which reports true only when the call succeeded and the reply carried its status envelope.
 * A false call, a reply without the envelope, or any exception becomes false, with a description
 * kept in FLastDescription. Logout stands outside Run.
 */
#include "manager/reportclient.h"

#include <exception>

#include "foundation/FrennData.h"
#include "foundation/FrennHTTPCli.h"

namespace orvex {

namespace {

constexpr const char* kUnreadableReply = "The Orvex web service sent a reply that could not be read.";

}  // namespace

TOrvexReportClient::TOrvexReportClient(const TWebServiceSettings& settings, const std::string& version)
    : FWeb(std::make_unique<TOrvexHoviServerClient>(settings, version)) {
  // Each new client starts with the HTTP client's default limits until SetTimeoutsMs replaces
  // them.
  FWeb->SetTimeoutsMs(TFrennHTTPCli::kDefaultConnectTimeoutMs, TFrennHTTPCli::kDefaultResponseTimeoutMs);
}

// The web client logs out by itself when it is still logged in.
TOrvexReportClient::~TOrvexReportClient() = default;

void TOrvexReportClient::SetTimeoutsMs(int connectTimeoutMs, int responseTimeoutMs) {
  FWeb->SetTimeoutsMs(connectTimeoutMs, responseTimeoutMs);
}

template <typename Step>
bool TOrvexReportClient::Run(Step step) {
  // Cleared on every step, so after a success LastDescription is empty.
  FLastDescription.clear();
  try {
    if (!step()) {
      FLastDescription = FWeb->Status().description;
      return false;
    }
    // A call can return true without a readable reply, so the envelope is checked only after it
    // succeeds.
    if (!FWeb->LastReplyHadStatus()) {
      FLastDescription = kUnreadableReply;
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    FLastDescription = e.what();
  } catch (...) {
    FLastDescription = kUnreadableReply;
  }
  return false;
}

bool TOrvexReportClient::Connect() {
  return Run([&] { return FWeb->getSession(); });
}

bool TOrvexReportClient::Login(const std::string& username, const std::string& password, bool restrictToIP) {
  return Run([&] { return FWeb->login(username, password, restrictToIP); });
}

bool TOrvexReportClient::Submit(TOrvexReportKind kind, TFrennData& report) {
  // Any kind other than rkBug is sent as a feature request.
  if (kind == TOrvexReportKind::rkBug)
    return Run([&] {
      return FWeb->reportBug(report.AsString("Summary"), report.AsString("Description"),
                             report.AsString("Severity"), report.AsString("Reproducibility"),
                             report.AsString("StepsToReproduce"));
    });
  return Run(
      [&] { return FWeb->requestFeature(report.AsString("Summary"), report.AsString("Description")); });
}

void TOrvexReportClient::Logout() {
  // Any exception is dropped, and LastDescription keeps its previous value.
  try {
    FWeb->logout();
  } catch (...) {
  }
}

}  // namespace orvex
