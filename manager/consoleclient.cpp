#include "manager/consoleclient.h"

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>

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

// Puts the terminal's mode back on every way out of the Server Manager. A prompt turns the echo off while
// a password is typed and turns it back on when it returns; a signal that ends the process meanwhile
// would skip that, so the mode seen at the start is also restored by the signals that end the process,
// which then end it as before. (A hang-up is ignored and ends the input instead.)
class TTerminalRestore {
 public:
  TTerminalRestore() {
    if (&ConsoleIn() != &std::cin || ::isatty(STDIN_FILENO) != 1) return;
    if (::tcgetattr(STDIN_FILENO, &sSaved) != 0) return;
    FActive = true;
    struct sigaction action {};
    action.sa_handler = &TTerminalRestore::OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;  // the default action again for the re-raised signal
    for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &action, &FPrevious[i]);
  }
  ~TTerminalRestore() {
    if (!FActive) return;
    for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &FPrevious[i], nullptr);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &sSaved);
  }
  TTerminalRestore(const TTerminalRestore&) = delete;
  TTerminalRestore& operator=(const TTerminalRestore&) = delete;

 private:
  static constexpr size_t kSignalCount = 3;
  static constexpr int kSignals[kSignalCount] = {SIGINT, SIGTERM, SIGQUIT};

  // Async-signal-safe: tcsetattr and raise only. The signal is blocked while this runs, so the raised
  // one is delivered, with its default action, as soon as it returns.
  static void OnSignal(int sig) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &sSaved);
    ::raise(sig);
  }

  static inline termios sSaved{};  // written before the handlers are installed, then only read
  bool FActive = false;
  struct sigaction FPrevious[kSignalCount] {};
};

}  // namespace

TOrvexConsoleClient::TOrvexConsoleClient(TOrvexServers& servers) : FServers(servers) {}

TOrvexConsoleClient::~TOrvexConsoleClient() {
  FMainMenu.reset();
  FClient.reset();
}

void TOrvexConsoleClient::Start() {
  TIgnoreHangup ignoreHangup;
  TTerminalRestore terminalRestore;
  std::ostream& out = ConsoleOut();
  out << "Orvex Server Manager is starting..." << std::endl;
  out << "Using configuration file: [" << FServers.ConfFilename() << "]" << std::endl;
  FClient = std::make_unique<TOrvexAdminClient>(FServers.ConfFilename());
  out << "Using port: [" << FClient->Port() << "]" << std::endl;
  if (!FClient->StartWarning().empty()) out << FClient->StartWarning() << std::endl;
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

void TOrvexConsoleClient::SetDaemonLogPath(const std::string& logPath) {
  FDaemonLogPath = TrimText(logPath);
  FDaemonLogPathKnown = true;
}

std::string TOrvexConsoleClient::WatchLogFilename() {
  std::string folder = FDaemonLogPathKnown ? FDaemonLogPath : FCommandLineLogPath;
  if (FDaemonLogPathKnown && folder.empty()) folder = FServers.AppPath() + "log";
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
