#include "manager/consoleclient.h"

#include <signal.h>
#include <sys/stat.h>

#include <exception>
#include <ostream>

#include "foundation/FrennData.h"
#include "foundation/FrennUtils.h"
#include "host/orvexservers.h"
#include "manager/adminclient.h"
#include "manager/tailProcessor.h"

namespace orvex {

namespace {

bool FolderExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Ignores SIGHUP while the Server Manager runs, so a hung-up terminal ends the input (and so the menus)
// instead of the process.
class TIgnoreHangup {
 public:
  TIgnoreHangup() { ::sigaction(SIGHUP, &kIgnore, &FPrevious); }
  ~TIgnoreHangup() { ::sigaction(SIGHUP, &FPrevious, nullptr); }
  TIgnoreHangup(const TIgnoreHangup&) = delete;
  TIgnoreHangup& operator=(const TIgnoreHangup&) = delete;

 private:
  static inline const struct sigaction kIgnore = [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return action;
  }();
  struct sigaction FPrevious {};
};

}  // namespace

TOrvexConsoleClient::TOrvexConsoleClient(TOrvexServers& servers) : FServers(servers) {}

TOrvexConsoleClient::~TOrvexConsoleClient() {
  FMainMenu.reset();
  FClient.reset();
}

void TOrvexConsoleClient::Start() {
  TIgnoreHangup ignoreHangup;
  std::ostream& out = ConsoleOut();
  out << "Orvex Server Manager is starting..." << std::endl;
  out << "Using configuration file: [" << FServers.ConfFilename() << "]" << std::endl;
  FClient = std::make_unique<TOrvexAdminClient>(FServers.ConfFilename());
  out << "Using port: [" << FClient->Port() << "]" << std::endl;
  try {
    BuildMainMenu();
    out << "Started." << std::endl;
    FMainMenu->Display(false);
  } catch (...) {
    FMainMenu.reset();
    FClient.reset();
    throw;
  }
  FMainMenu.reset();
  FClient.reset();
}

void TOrvexConsoleClient::BuildMainMenu() {
  FMainMenu = std::make_unique<TFrennConsoleMenu>("Main Menu", "Selection", nullptr, nullptr, nullptr, false,
                                                  nullptr);
  using Method = void (TOrvexConsoleClient::*)(TFrennConsoleMenuItem&, TFrennData*, TFrennData*, bool&,
                                               std::string&, TFrennConsoleMenuItem*&);
  auto add = [this](const std::string& caption, Method method) {
    FMainMenu->AddItem(caption, [this, method](TFrennConsoleMenuItem& item, TFrennData* data, TFrennData* prevData,
                                               bool& exit, std::string& msg, TFrennConsoleMenuItem*& next) {
      (this->*method)(item, data, prevData, exit, msg, next);
    });
  };
  add("Orvex Credentials", &TOrvexConsoleClient::MenuItemOrvexCredentials);
  add("Audio Chat Settings", &TOrvexConsoleClient::MenuItemAudioChatSettings);
  add("Admin Server Settings", &TOrvexConsoleClient::MenuItemRemoteAdminServerSettings);
  add("Game Servers", &TOrvexConsoleClient::MenuItemGameServers);
  add("Log Settings", &TOrvexConsoleClient::MenuItemLogSettings);
  add("Watch Log", &TOrvexConsoleClient::MenuItemWatchLog);
  add("Check For Updates", &TOrvexConsoleClient::MenuItemCheckForUpdates);
  FMainMenu->AddItem("-", TFrennConsoleMenuItemFunction());
  add("Submit Bug Report", &TOrvexConsoleClient::MenuItemSubmitBugReport);
  add("Submit Feature Request", &TOrvexConsoleClient::MenuItemSubmitFeatureRequest);
}

void TOrvexConsoleClient::MenuItemCheckForUpdates(TFrennConsoleMenuItem&, TFrennData*, TFrennData*, bool&,
                                                  std::string&, TFrennConsoleMenuItem*&) {
  ConsoleOut() << std::endl;
  FServers.CheckForUpdates(true);
}

std::string TOrvexConsoleClient::WatchLogFilename() {
  std::string folder = FCommandLineLogPath;
  if (folder.empty()) {
    std::unique_ptr<TFrennData> settings =
        FClient ? FClient->GetLogSettings() : TOrvexAdminClient(FServers.ConfFilename()).GetLogSettings();
    folder = settings->GetStringValue("LogPath");
    if (folder.empty()) folder = FServers.AppPath() + "log";
  }
  if (!FolderExists(folder)) folder = "/var/log/";
  return NormalizePath(folder, true) + "orvexserver.log";
}

void TOrvexConsoleClient::MenuItemWatchLog(TFrennConsoleMenuItem&, TFrennData*, TFrennData*, bool&,
                                           std::string& msg, TFrennConsoleMenuItem*&) {
  const std::string file = WatchLogFilename();
  std::ostream& out = ConsoleOut();
  out << "\nAttempting to watch log at [" << file << "]..." << std::endl;
  std::unique_ptr<TTailProcessor> follower;
  try {
    follower = std::make_unique<TTailProcessor>(file, true);
  } catch (const std::exception& e) {
    out << e.what() << std::endl;
    return;
  }
  out << "Watching (press enter to quit)..." << std::endl;
  follower->Start();
  // Lines typed meanwhile go into msg (not shown); an empty line, or the end of the input, ends watching.
  while (ConsoleReadLine(msg) && !msg.empty()) {
  }
  follower->WaitFor();
  follower.reset();
  out << "Watching complete." << std::endl;
}

}  // namespace orvex
