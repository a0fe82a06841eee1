// The game servers menu of the Server Manager: the list of configured game servers with their status at
// the daemon, a server's edit menu with its field editors and its actions, and the add-server wizard.
#include <cstdlib>
#include <memory>
#include <ostream>

#include "foundation/FrennData.h"
#include "foundation/FrennUtils.h"
#include "manager/FrennConsoleMenu.h"
#include "manager/adminclient.h"
#include "manager/consoleactions.h"
#include "manager/consoleclient.h"
#include "manager/consoleeditors.h"
#include "manager/consolefields.h"

namespace orvex {

namespace {

using TAction = TFrennConsoleMenuItemFunction;

// What one draw of the game servers list waits for the daemon, in all.
constexpr int kDrawBudgetMs = 5000;

std::ostream& Out() { return ConsoleOut(); }

// An action that needs only its item's data (the working copy) and the exit flag.
template <typename F>
TAction DataAction(F f) {
  return [f](TFrennConsoleMenuItem&, TFrennData* data, TFrennData*, bool& exit, std::string&,
             TFrennConsoleMenuItem*&) {
    if (data != nullptr) f(*data, exit);
  };
}

void ServerDetailsHeader(TFrennConsoleMenu&, TFrennData* data) {
  if (data != nullptr) WriteLines(ServerDetailsLines(*data));
}

void ReloadServersAction(TOrvexAdminClient& client) {
  Out() << "\n Reloadiong all servers includes:\n   - Audio chat server\n   - Game servers\n";
  if (!ConfirmConsole()) return;
  Out() << "\n";
  ReloadServersAndReport(client);
}

// A stop, start, restart, save or delete that failed: why, and the reload when only a reload of all
// servers lets the daemon be asked about (or change) this server again.
void ReportFailure(TOrvexAdminClient& client, TFrennData& server) {
  Out() << AdminErrorText(client) << "\n";
  if (server.AsBool("ReloadNeeded")) OfferReload(client);
}

// Save Changes of the edit menu and of the wizard's verify menu. Closes the menu after any confirmed try.
void SaveServer(TOrvexAdminClient& client, TFrennData& server, bool& exit) {
  if (!ConfirmConsole()) return;
  exit = true;
  Out() << "\n";
  if (!server.AsString("ID").empty() || server.AsInteger("Index") != 0) {
    Out() << "Updating server..." << std::endl;
    if (!client.UpdateServer(server)) {
      ReportFailure(client, server);
      return;
    }
    if (!client.LastError().empty()) {  // written straight to the file: the daemon did not take it
      Out() << ScreenText(client.LastError()) << "\n";
      if (server.AsBool("ReloadNeeded")) OfferReload(client);
      return;
    }
    Out() << "Server configuration has been updated.\n"
          << "WARNING - Changes to this server won't take effect until it's restarted.\n";
    if (!ConfirmConsole("Restart now? (Y/n) [n]")) return;
    Out() << "\nStopping server..." << std::endl;
    if (!client.StopServer(server)) {
      ReportFailure(client, server);
      return;
    }
    Out() << "Server stopped.\nStarting server..." << std::endl;
    StartServerAndReport(client, server);
    return;
  }
  Out() << "Adding server..." << std::endl;
  if (!client.AddServer(server)) {
    // The verify menu stays, with every answer, so that a refused setting can be changed and saved again.
    // A reload never helps an add (the reason says what does), and it would disconnect every player.
    Out() << AdminErrorText(client) << "\n";
    exit = false;
    return;
  }
  Out() << "Server configuration has been updated.\n";
  if (!client.LastError().empty()) Out() << ScreenText(client.LastError()) << "\n";
}

void StopServerAction(TOrvexAdminClient& client, TFrennData& server) {
  if (!ConfirmConsole()) return;
  Out() << "\nStopping server..." << std::endl;
  if (client.StopServer(server))
    Out() << "Server stopped.\n";
  else
    ReportFailure(client, server);
}

void StartServerAction(TOrvexAdminClient& client, TFrennData& server) {
  Out() << "\nStarting server..." << std::endl;
  StartServerAndReport(client, server);
}

void RestartServerAction(TOrvexAdminClient& client, TFrennData& server) {
  if (!ConfirmConsole()) return;
  Out() << "\nStopping server..." << std::endl;
  if (!client.StopServer(server)) {
    ReportFailure(client, server);
    return;
  }
  Out() << "Server stopped.\nStarting server..." << std::endl;
  StartServerAndReport(client, server);
}

void DeleteServerAction(TOrvexAdminClient& client, TFrennData& server, bool& exit) {
  if (!ConfirmConsole()) return;
  Out() << "\nDeleting server..." << std::endl;
  if (!client.DeleteServer(server)) {
    ReportFailure(client, server);
    return;
  }
  if (client.LastError().empty()) {
    Out() << "Server deleted.\n";
  } else {  // deleted from the file only: the daemon may still run it
    Out() << ScreenText(client.LastError()) << "\n";
    if (server.AsBool("ReloadNeeded")) OfferReload(client);
  }
  server.SetBoolValue("Deleted", true);
  exit = true;
}

// A menu over a server record: the menu owns the reference copy (a deep copy of the record, shown in its
// header); the record itself is the working copy that the items edit.
std::unique_ptr<TFrennConsoleMenu> NewServerMenu(const std::string& caption, const std::string& prompt,
                                                 TFrennData& record) {
  auto menu = std::make_unique<TFrennConsoleMenu>(caption, prompt, ServerDetailsHeader, nullptr,
                                                  record.Clone().release(), true, nullptr);
  AddFieldItems(*menu, ServerFields(), record);
  return menu;
}

// The edit menu of the server of a list entry. The list is rebuilt when it returns (a deleted server
// is gone, a renamed one shows its new name), so nothing here touches the list's items.
void EditServer(TOrvexAdminClient& client, TFrennData& entry) {
  std::unique_ptr<TFrennData> record = client.GetServer(entry.AsInteger("Index"));
  if (!record) {
    Out() << "Server does not exist.\n";
    return;
  }
  TFrennData& server = *record;
  auto menu = NewServerMenu(server.AsString("Name") + " / Edit", "Edit", server);
  menu->AddItem("-", TAction());
  menu->AddItem("Stop", DataAction([&client](TFrennData& s, bool&) { StopServerAction(client, s); }),
                &server);
  menu->AddItem("Start", DataAction([&client](TFrennData& s, bool&) { StartServerAction(client, s); }),
                &server);
  menu->AddItem("Restart", DataAction([&client](TFrennData& s, bool&) { RestartServerAction(client, s); }),
                &server);
  menu->AddItem("-", TAction());
  menu->AddItem("Delete",
                DataAction([&client](TFrennData& s, bool& exit) { DeleteServerAction(client, s, exit); }),
                &server);
  menu->AddItem("-", TAction());
  menu->AddItem("Save Changes",
                DataAction([&client](TFrennData& s, bool& exit) { SaveServer(client, s, exit); }), &server);
  menu->Display(false);
  menu.reset();  // before the working copy it points at
}

// Reads an integer prompt that takes its default on an empty answer; false when the input ended.
bool AskInteger(const std::string& prompt, int defaultValue, int rangeStart, int rangeEnd, TFrennData& record,
                const std::string& member) {
  std::string input;
  int value = defaultValue;
  if (!TFrennConsoleMenuItem::ReadConsole(prompt, input, defaultValue, rangeStart, rangeEnd, value, true))
    return false;
  record.SetIntValue(member, value);
  return true;
}

bool AskYesNo(const std::string& prompt, bool defaultValue, TFrennData& record, const std::string& member) {
  std::string input;
  bool value = defaultValue;
  if (!TFrennConsoleMenuItem::ReadConsole(prompt, input, defaultValue, "y", "n", value, true)) return false;
  record.SetBoolValue(member, value);
  return true;
}

void AskText(const std::string& prompt, TFrennData& record, const std::string& member, bool secret = false) {
  std::string input;
  if (secret ? ReadSecretConsole(prompt, input) : TFrennConsoleMenuItem::ReadConsole(prompt, input))
    record.SetStringValue(member, input);
}

// Asks a choice that must be answered and stores its key as a number; false when the input ended.
bool AskChoice(const std::string& caption, const std::vector<TConsoleChoice>& choices, TFrennData& record,
               const std::string& member) {
  const std::string key = ChooseConsole(caption, "Selection", choices);
  if (key.empty()) return false;
  record.SetIntValue(member, std::atoi(key.c_str()));
  return true;
}

void AddServerWizard(TOrvexAdminClient& client) {
  Out() << "\nAdd New Server\n";
  auto record = std::make_unique<TFrennData>();
  TFrennData& s = *record;
  AskText("Name", s, "Name");
  AskText("Host", s, "Host");
  if (!AskChoice("Relay Type", RelayTypeChoices(), s, "RelayType")) return;
  if (!AskInteger("TCP Port", 6000, 1, 65535, s, "TCPPort")) return;
  if (!AskInteger("Relay Port", 10450, 1, 65535, s, "RelayPort")) return;
  if (!AskInteger("Max Connections", 16, 2, 512, s, "MaxConnections")) return;
  AskText("Password", s, "Password", true);
  if (!AskYesNo("Enable No Player Rooms", false, s, "NoPlayerRooms")) return;
  if (!AskYesNo("Enable Friend Private Access", false, s, "FriendPrivateAccess")) return;
  if (!AskYesNo("Enable Friend Rooms", false, s, "FriendRooms")) return;
  AskText("Welcome Message", s, "WelcomeMessage");
  if (!AskYesNo("Enable Audio Chat", true, s, "AudioChat")) return;
  if (s.AsBool("AudioChat")) {
    if (!AskChoice("Audio Chat Codec", CodecChoices(), s, "MaxCodec")) return;
    if (!AskChoice("Audio Chat Codec Quality", CodecQualityChoices(s.AsInteger("MaxCodec")), s,
                   "MaxCodecQuality"))
      return;
  }
  if (!AskYesNo("Enable Hide Pings", true, s, "HidePings")) return;
  if (ConsoleInputEnded()) return;

  auto menu = NewServerMenu("Verify New Server Configuration", "Selection", s);
  menu->AddItem("-", TAction());
  menu->AddItem("Save Changes",
                DataAction([&client](TFrennData& r, bool& exit) { SaveServer(client, r, exit); }), &s);
  menu->Display(false);
  menu.reset();
}

// Reads the status of every server of the list from the daemon, all within one wait: a server with an ID,
// or a server without one that the daemon can be sure to take for it, by a status request; any other
// server without an ID by its game port, since the daemon cannot be asked about it (and its figures may be
// another server's).
void ReadStatuses(TOrvexAdminClient& client, TFrennData& list) {
  client.BeginBudget(kDrawBudgetMs);
  bool asked = false;  // whether the daemon was asked about a server of the list
  for (int i = 0; i < list.Count(); ++i) {
    TFrennData* entry = list.GetItem(i);
    if (entry == nullptr) continue;
    if (client.GetServerStatus(*entry)) {
      asked = true;
      continue;
    }
    const bool named = !entry->AsBool("NotNamed");
    if (named) {
      asked = true;
      // Not reached on the file's admin port: the server's game port tells whether it runs (below).
      if (!client.HostUnreachable()) continue;
    }
    if (client.HostSilent()) {
      entry->SetBoolValue("StatusUnknown", true);
    } else {
      const int probe = client.ProbeGameServer(entry->AsInteger("TCPPort"));
      entry->SetBoolValue("StatusUnknown", probe < 0);
      entry->SetBoolValue("Online", probe > 0);
      entry->SetBoolValue("Probed", true);
    }
  }
  // Every server was probed: whether the daemon answers on its admin port (one without it, or another
  // program there, is shown as such above the list, never as a daemon that runs these servers).
  if (!asked && list.Count() > 0 && !client.HostSilent() && !client.HostUnreachable()) client.CheckDaemon();
  if (client.HostUnreachable()) {
    // No daemon on the file's admin port, yet a game port answers: a daemon this Manager cannot ask runs
    // it (one started before its AdminPort was changed, say). Its status is unknown, never offline.
    for (int i = 0; i < list.Count(); ++i) {
      TFrennData* entry = list.GetItem(i);
      if (entry == nullptr || !entry->AsBool("Online")) continue;
      entry->SetBoolValue("Online", false);
      entry->SetBoolValue("StatusUnknown", true);
    }
  }
  client.EndBudget();
}

void GameServersMenuHeader(TOrvexAdminClient& client) {
  const std::string daemon = client.Host() + ":" + std::to_string(client.Port());
  if (client.PasswordRefused())
    Out() << " " << client.PasswordRefusedText() << "\n";
  else if (client.HostSilent())
    Out() << " The Orvex Server daemon at [" << daemon << "] did not answer.\n";
  else if (client.HostUnreachable())
    Out()
        << " The Orvex Server daemon at [" << daemon << "] could not be reached.\n"
        << " Reason=[" << client.ConnectErrorText() << "].  A server whose game port answers shows Status "
        << "Unknown: a changed AdminPort takes effect at the daemon's next start, so a daemon started before "
        << "the change still listens on its old port.\n";
}

void GameServersMenuGetItems(TOrvexAdminClient& client, TFrennConsoleMenu& menu) {
  menu.AddItem("0", "Add Server",
               [&client](TFrennConsoleMenuItem&, TFrennData*, TFrennData*, bool&, std::string&,
                         TFrennConsoleMenuItem*&) { AddServerWizard(client); });
  menu.AddItem("-", TAction());
  std::unique_ptr<TFrennData> list = client.GetServerIDs();
  if (list) ReadStatuses(client, *list);
  // A header only when the daemon did not answer: it says so above the list.
  TFrennConsoleMenuHeaderFunction header;
  if (client.HostSilent() || client.HostUnreachable() || client.PasswordRefused())
    header = [&client](TFrennConsoleMenu&, TFrennData*) { GameServersMenuHeader(client); };
  menu.SetHeaderFunc(std::move(header));
  for (int i = 0; list && i < list->Count(); ++i) {
    TFrennData* element = list->GetItem(i);
    if (element == nullptr) continue;
    menu.AddItem("", DataAction([&client](TFrennData& entry, bool&) { EditServer(client, entry); }),
                 element->Clone().release(), true,
                 [](TFrennConsoleMenuItem&, const std::string&, TFrennData* entry) {
                   return entry == nullptr ? std::string() : ServerStatusCaption(*entry);
                 });
  }
  menu.AddItem("-", TAction());
  menu.AddItem("`", "Refresh", TAction());
  menu.AddItem("!", "Reload Servers",
               [&client](TFrennConsoleMenuItem&, TFrennData*, TFrennData*, bool&, std::string&,
                         TFrennConsoleMenuItem*&) { ReloadServersAction(client); });
}

}  // namespace

std::string ScreenText(const std::string& text) {
  // The daemon's texts mark a line break as the two characters "\\n" (the wire keeps them); the screen
  // shows two lines.
  std::string screen;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      screen += '\n';
      ++i;
    } else {
      screen += text[i];
    }
  }
  return screen;
}

std::string AdminErrorText(const TOrvexAdminClient& client) {
  if (!client.LastError().empty()) return ScreenText(client.LastError());
  return "The Orvex Server daemon could not be reached.";
}

bool ReloadServersAndReport(TOrvexAdminClient& client) {
  Out() << "Reloading servers..." << std::endl;
  if (!client.ReloadServers()) {
    Out() << "  ERROR: " << AdminErrorText(client) << "\n";
    return false;
  }
  Out() << "Reload complete.\n";
  // A reload logs in with the file's credentials when it holds no access token; a login that worked
  // leaves one there. Without one the servers are not listed, which the daemon says only in its log.
  std::unique_ptr<TFrennData> login = client.GetOrvexCredentials();
  if (login && !TrimText(login->AsString("Username")).empty() &&
      TrimText(login->AsString("AccessToken")).empty())
    Out() << "WARNING - No access token is stored after the reload: the daemon's login to the Orvex web "
             "service failed (or its token is not written yet), so the servers are not listed for players.  "
             "The daemon's log gives the reason (Watch Log).\n";
  return true;
}

void OfferReload(TOrvexAdminClient& client) {
  if (!ConfirmConsole("Reload now? (Y/n) [n]")) return;
  Out() << "\n";
  ReloadServersAndReport(client);
}

bool StartServerAndReport(TOrvexAdminClient& client, TFrennData& server) {
  if (!client.StartServer(server)) {
    ReportFailure(client, server);
    return false;
  }
  std::unique_ptr<TFrennData> status = server.Clone();
  if (!client.GetServerStatus(*status)) {
    Out() << "The server's status could not be read: " << AdminErrorText(client) << "\n";
    return false;
  }
  if (!status->AsBool("Online")) {
    Out() << "Server failed to start. Make sure ports are not in use by another process.\n";
    return false;
  }
  Out() << "Server started.\n";
  return true;
}

void TOrvexConsoleClient::MenuItemGameServers(TFrennConsoleMenuItem&, TFrennData*, TFrennData*, bool&,
                                              std::string&, TFrennConsoleMenuItem*&) {
  TOrvexAdminClient& client = *FClient;
  // Opening the menu is the operator's act after a refused password: the daemon is asked again.
  client.ResetPasswordRefused();
  TFrennConsoleMenu menu("Game Servers", "Selection", nullptr, nullptr, nullptr, false, nullptr);
  menu.SetOnGetItems([&client](TFrennConsoleMenu& m, TFrennData*) { GameServersMenuGetItems(client, m); });
  FServerMenu = &menu;
  menu.Display(false);
  FServerMenu = nullptr;
}

}  // namespace orvex
