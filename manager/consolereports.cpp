// Bug reports and feature requests from the Server Manager: the dialogue on the console, then one
// submission to the Orvex web service (session, login, report, logout) with the account of the
// configuration file, asking for user name and password when they are missing or refused. Answers given
// here are never written back to the file, and nothing of a report reaches the log.
#include <exception>
#include <memory>
#include <ostream>

#include "foundation/FrennData.h"
#include "foundation/FrennIniFile.h"
#include "foundation/FrennUtils.h"
#include "host/orvexconfig.h"
#include "host/orvexservers.h"
#include "manager/FrennConsoleMenu.h"
#include "manager/adminclient.h"
#include "manager/consoleclient.h"
#include "manager/consoleeditors.h"
#include "manager/consolefields.h"
#include "manager/reportclient.h"

namespace orvex {

namespace {

// Choice lists of a bug report; the stored value is the chosen entry's caption.
const std::vector<std::string> kSeverities = {"Trivial", "Text", "Minor", "Major", "Crash"};
const std::vector<std::string> kReproducibilities = {"Always", "Sometimes", "Random", "Have not tried",
                                                     "Unable to reproduce"};

// A choice that must be answered, keys 1..n; the caption of the chosen entry, "" when the input ended.
std::string ChooseText(const std::string& caption, const std::vector<std::string>& entries) {
  std::vector<TConsoleChoice> choices;
  for (size_t i = 0; i < entries.size(); ++i) choices.push_back({std::to_string(i + 1), entries[i]});
  const std::string key = ChooseConsole(caption, "Selection", choices);
  for (const TConsoleChoice& c : choices)
    if (c.key == key) return c.caption;
  return "";
}

// A text prompt whose answer goes into the member; false for an empty answer.
bool AskReportText(const std::string& prompt, TFrennData& report, const std::string& member) {
  std::string input;
  if (!TFrennConsoleMenuItem::ReadConsole(prompt, input)) return false;
  report.SetStringValue(member, input);
  return true;
}

void PromptWebCredentials(std::string& username, std::string& password) {
  std::string input;
  if (!username.empty()) {
    if (TFrennConsoleMenuItem::ReadConsole(Format("Username [%s]", username.c_str()), input))
      username = input;
  } else {
    TFrennConsoleMenuItem::ReadConsole("Username", input);
    username = input;
  }
  ReadSecretConsole("Password", input);
  password = input;
}

bool WebServiceLogin(TOrvexReportClient& web, std::string& username, std::string& password,
                     bool restrictToIP) {
  std::ostream& out = ConsoleOut();
  out << " Connecting to Orvex..." << std::endl;
  if (!web.Connect()) {
    out << " Unable to connect to Orvex\n";
    return false;
  }
  out << " Connected!\n";
  for (;;) {
    out << " Logging in..." << std::endl;
    if (username.empty() || password.empty()) PromptWebCredentials(username, password);
    if (ConsoleInputEnded()) return false;
    if (web.Login(username, password, restrictToIP)) {
      out << " Login successful!\n";
      return true;
    }
    password.clear();
    out << " " << web.LastDescription() << "\n\n";
    std::string input;
    bool again = true;
    if (!TFrennConsoleMenuItem::ReadConsole("Try again?", input, true, "y", "n", again, true)) return false;
    if (!again) return false;
  }
}

void SubmitReport(TOrvexAdminClient& client, TOrvexServers& servers, TOrvexReportKind kind,
                  TFrennData& report) {
  std::ostream& out = ConsoleOut();
  try {
    std::unique_ptr<TFrennData> creds = client.GetOrvexCredentials();
    std::string username = creds->AsString("Username");
    std::string password = creds->AsString("Password");
    const bool restrictToIP = creds->AsBool("RestrictToIP");
    creds.reset();
    TOrvexReportClient web(ReadWebServiceSettings(*servers.GetIniFile()), servers.Version());
    if (!WebServiceLogin(web, username, password, restrictToIP)) {
      out << " Report cancelled.\n";
      return;
    }
    const bool sent = web.Submit(kind, report);
    if (!sent)
      out << " Failed to submit report.\n";
    else if (kind == TOrvexReportKind::rkBug)
      out << " Thank you!  Your bug report has been submitted.\n";
    else
      out << " Thank you!  Your feature request has been submitted.\n";
    out << " Logging out..." << std::endl;
    web.Logout();
    out << " Logged out.\n";
  } catch (const std::exception& e) {
    out << " " << e.what() << "\n Report cancelled.\n";
  }
}

}  // namespace

void TOrvexConsoleClient::MenuItemSubmitBugReport(TFrennConsoleMenuItem&, TFrennData*, TFrennData*, bool&,
                                                  std::string&, TFrennConsoleMenuItem*&) {
  TFrennData report;
  if (!AskReportText("Summary", report, "Summary")) return;
  if (!AskReportText("Description", report, "Description")) return;
  const std::string severity = ChooseText("Severity", kSeverities);
  if (severity.empty()) return;
  report.SetStringValue("Severity", severity);
  const std::string reproducibility = ChooseText("Reproducibility", kReproducibilities);
  if (reproducibility.empty()) return;
  report.SetStringValue("Reproducibility", reproducibility);
  if (!AskReportText("Steps to Reproduce", report, "StepsToReproduce")) return;
  SubmitReport(*FClient, FServers, TOrvexReportKind::rkBug, report);
}

void TOrvexConsoleClient::MenuItemSubmitFeatureRequest(TFrennConsoleMenuItem&, TFrennData*, TFrennData*,
                                                       bool&, std::string&, TFrennConsoleMenuItem*&) {
  TFrennData report;
  if (!AskReportText("Summary", report, "Summary")) return;
  if (!AskReportText("Description", report, "Description")) return;
  SubmitReport(*FClient, FServers, TOrvexReportKind::rkFeature, report);
}

}  // namespace orvex
