#pragma once

#include <memory>
#include <string>

#include "manager/FrennConsoleMenu.h"

namespace orvex {

class TOrvexAdminClient;
class TOrvexServers;

// The Server Manager: the interactive text console of `orvexserver -m`. It edits the configuration file
// and controls the running host through its admin port; it hosts no game server itself. Start prints the
// start lines, creates the admin client, shows the main menu until the operator leaves it (an empty line,
// or the end of the input), and frees both again.
//
// The menu actions below have the signature of TFrennConsoleMenuItemFunction; each runs on the main
// thread and leaves its exit flag false, so the main menu is shown again.
//
// Threads: the main thread only; "Watch Log" runs the log follower's thread while it lasts.
class TOrvexConsoleClient {
 public:
  explicit TOrvexConsoleClient(TOrvexServers& servers);
  ~TOrvexConsoleClient();
  TOrvexConsoleClient(const TOrvexConsoleClient&) = delete;
  TOrvexConsoleClient& operator=(const TOrvexConsoleClient&) = delete;

  // Runs the Server Manager until the operator leaves the main menu. A hung-up terminal ends it like the
  // end of the input (SIGHUP is ignored while it runs). The terminal's mode is restored on the way out,
  // also when SIGINT, SIGTERM or SIGQUIT ends the process.
  void Start();

  // The log folder given on the command line, which the host's log then uses whatever LogPath says;
  // "Watch Log" follows it. Empty (the default): the configured folder.
  void SetCommandLineLogPath(const std::string& folder) { FCommandLineLogPath = folder; }
  // The log folder the daemon was told to use (a Log Settings save that the daemon took); it moves its
  // log there at once, whatever the command line said. Empty: "log" under the application folder.
  void SetDaemonLogPath(const std::string& logPath);
  // The file "Watch Log" follows: orvexserver.log in the folder the daemon was last told to use in this
  // run, else in the command line's folder, else in the configured LogPath, else in "log" under the
  // application folder; when that folder does not exist, under /var/log/.
  std::string WatchLogFilename();

  TOrvexAdminClient* Client() const { return FClient.get(); }
  TFrennConsoleMenu* MainMenu() const { return FMainMenu.get(); }
  TOrvexServers& Servers() const { return FServers; }

  void MenuItemOrvexCredentials(TFrennConsoleMenuItem& item, TFrennData* data, TFrennData* prevData, bool& exit,
                                std::string& msg, TFrennConsoleMenuItem*& next);
  void MenuItemAudioChatSettings(TFrennConsoleMenuItem& item, TFrennData* data, TFrennData* prevData, bool& exit,
                                 std::string& msg, TFrennConsoleMenuItem*& next);
  void MenuItemRemoteAdminServerSettings(TFrennConsoleMenuItem& item, TFrennData* data, TFrennData* prevData,
                                         bool& exit, std::string& msg, TFrennConsoleMenuItem*& next);
  void MenuItemGameServers(TFrennConsoleMenuItem& item, TFrennData* data, TFrennData* prevData, bool& exit,
                           std::string& msg, TFrennConsoleMenuItem*& next);
  void MenuItemLogSettings(TFrennConsoleMenuItem& item, TFrennData* data, TFrennData* prevData, bool& exit,
                           std::string& msg, TFrennConsoleMenuItem*& next);
  void MenuItemWatchLog(TFrennConsoleMenuItem& item, TFrennData* data, TFrennData* prevData, bool& exit,
                        std::string& msg, TFrennConsoleMenuItem*& next);
  void MenuItemCheckForUpdates(TFrennConsoleMenuItem& item, TFrennData* data, TFrennData* prevData, bool& exit,
                               std::string& msg, TFrennConsoleMenuItem*& next);
  void MenuItemSubmitBugReport(TFrennConsoleMenuItem& item, TFrennData* data, TFrennData* prevData, bool& exit,
                               std::string& msg, TFrennConsoleMenuItem*& next);
  void MenuItemSubmitFeatureRequest(TFrennConsoleMenuItem& item, TFrennData* data, TFrennData* prevData,
                                    bool& exit, std::string& msg, TFrennConsoleMenuItem*& next);

 private:
  // The main menu with its nine items and the separator.
  void BuildMainMenu();

  std::unique_ptr<TOrvexAdminClient> FClient;   // while Start runs
  std::unique_ptr<TFrennConsoleMenu> FMainMenu;  // while Start runs
  TOrvexServers& FServers;                       // not owned
  TFrennConsoleMenu* FServerMenu = nullptr;      // the game servers menu while it is shown
  std::string FCommandLineLogPath;
  std::string FDaemonLogPath;
  bool FDaemonLogPathKnown = false;
};

}  // namespace orvex
