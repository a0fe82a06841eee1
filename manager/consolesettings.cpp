// The settings menus of the Server Manager: the web account, audio chat, admin server and log settings.
// Each edits a record read from the configuration file through the admin client and writes it back with
// "Save Changes".
#include <functional>
#include <memory>
#include <ostream>

#include "foundation/FrennData.h"
#include "manager/FrennConsoleMenu.h"
#include "manager/adminclient.h"
#include "manager/consoleactions.h"
#include "manager/consoleclient.h"
#include "manager/consoleeditors.h"
#include "manager/consolefields.h"

namespace orvex {

namespace {

// Describes one settings menu; read and update are admin client members called through the client,
// and fields is held by reference, so what it names must outlive every menu built from it.
struct TSettingsMenu {
  std::string caption;
  // A null record means there is nothing to show: ShowSettingsMenu then returns without a menu.
  std::unique_ptr<TFrennData> (TOrvexAdminClient::*read)();
  // False on failure, after which AdminErrorText(client) gives the reason.
  bool (TOrvexAdminClient::*update)(TFrennData&);
  const std::vector<TConsoleField>& fields;
  // Builds the lines printed above the menu from the data the menu passes in.
  std::vector<std::string> (*header)(TFrennData&);
  std::string updating;              // the line before the update
  std::vector<std::string> updated;  // the lines after a successful update
  bool offerReload;                  // the running daemon reads these settings only when it (re)loads
};

using TOnSaved = std::function<void(TFrennData& settings)>;

// Declining the confirmation leaves exit untouched, so the menu stays open; once confirmed, exit
// is set before the update, so the menu closes whether or not the update succeeds.
void SaveSettings(TOrvexAdminClient& client, const TSettingsMenu& m, TFrennData& settings, bool& exit,
                  const TOnSaved& onSaved) {
  if (!ConfirmConsole()) return;
  exit = true;
  std::ostream& out = ConsoleOut();
  out << "\n" << m.updating << std::endl;
  if (!(client.*m.update)(settings)) {
    out << AdminErrorText(client) << "\n";
    return;
  }
  WriteLines(m.updated);
  // Runs only after a successful update, and before any reload offer.
  if (onSaved) onSaved(settings);
  if (!m.offerReload) return;
  out << "WARNING - These changes won't take effect until the servers are reloaded.\n";
  OfferReload(client);
}

// Edit items and Save Changes both work on record, so the edits are what gets saved; the menu
// itself is given a separate clone.
void ShowSettingsMenu(TOrvexAdminClient& client, const TSettingsMenu& m, const TOnSaved& onSaved = nullptr) {
  std::unique_ptr<TFrennData> record = (client.*m.read)();
  if (!record) return;
  auto header = m.header;
  auto menu = std::make_unique<TFrennConsoleMenu>(
      m.caption, "Edit",
      [header](TFrennConsoleMenu&, TFrennData* data) {
        // The header pointer is captured by value, so this lambda does not depend on m.
        if (data != nullptr) WriteLines(header(*data));
      },
      nullptr, record->Clone().release(), true, nullptr);
  AddFieldItems(*menu, m.fields, *record);
  menu->AddItem("-", TFrennConsoleMenuItemFunction());
  menu->AddItem(
      "Save Changes",
      [&client, &m, &onSaved](TFrennConsoleMenuItem&, TFrennData* data, TFrennData*, bool& exit, std::string&,
                              TFrennConsoleMenuItem*&) {
        if (data != nullptr) SaveSettings(client, m, *data, exit, onSaved);
      },
      record.get());
  menu->Display(false);
  menu.reset();  // before the working copy it points at
}

}  // namespace

void TOrvexConsoleClient::MenuItemOrvexCredentials(TFrennConsoleMenuItem&, TFrennData*, TFrennData*, bool&,
                                                   std::string&, TFrennConsoleMenuItem*&) {
  // Static, so the field list and texts are built once, on the first call, and shared by every
  // later call.
  static const TSettingsMenu menu{"Orvex Credentials",
                                  &TOrvexAdminClient::GetOrvexCredentials,
                                  &TOrvexAdminClient::UpdateOrvexCredentials,
                                  CredentialsFields(),
                                  CredentialsHeaderLines,
                                  "Updating Orvex credentials...",
                                  {"Orvex credentials have been updated."},
                                  true};
  ShowSettingsMenu(*FClient, menu);
}

void TOrvexConsoleClient::MenuItemAudioChatSettings(TFrennConsoleMenuItem&, TFrennData*, TFrennData*, bool&,
                                                    std::string&, TFrennConsoleMenuItem*&) {
  static const TSettingsMenu menu{"Audio Chat Settings",
                                  &TOrvexAdminClient::GetAudioChatSettings,
                                  &TOrvexAdminClient::UpdateAudioChatSettings,
                                  AudioChatFields(),
                                  AudioChatHeaderLines,
                                  "Updating audio chat settings...",
                                  {"Audio chat settings have been updated."},
                                  true};
  ShowSettingsMenu(*FClient, menu);
}

void TOrvexConsoleClient::MenuItemRemoteAdminServerSettings(TFrennConsoleMenuItem&, TFrennData*, TFrennData*,
                                                            bool&, std::string&, TFrennConsoleMenuItem*&) {
  // offerReload is false: these settings need a restart, not a reload, so the warning comes from
  // the updated lines instead of OfferReload.
  static const TSettingsMenu menu{
      "Admin Server Settings",
      &TOrvexAdminClient::GetRemoteAdminServerSettings,
      &TOrvexAdminClient::UpdateRemoteAdminServerSettings,
      AdminServerFields(),
      AdminServerHeaderLines,
      "Updating admin server settings...",
      {"Admin server settings have been updated.",
       "WARNING - These changes won't take effect until the server is restarted."},
      false};
  ShowSettingsMenu(*FClient, menu);
}

void TOrvexConsoleClient::MenuItemLogSettings(TFrennConsoleMenuItem&, TFrennData*, TFrennData*, bool&,
                                              std::string&, TFrennConsoleMenuItem*&) {
  // No reload offer here either; the daemon is told of a new log folder by the response code
  // checked in the callback below.
  static const TSettingsMenu menu{"Log Settings",
                                  &TOrvexAdminClient::GetLogSettings,
                                  &TOrvexAdminClient::UpdateLogSettings,
                                  LogSettingsFields(),
                                  LogSettingsHeaderLines,
                                  "Updating log settings...",
                                  {"Log settings have been updated."},
                                  false};
  std::unique_ptr<TFrennData> before = FClient->GetLogSettings();
  // Read before the menu opens; when the read fails, the old path counts as empty, so any
  // non-empty saved path is taken as a change (before "logs", saved "logs": no note; before
  // unreadable, saved "logs": note).
  const std::string pathBefore = before ? before->GetStringValue("LogPath") : std::string();
  // The daemon took the new folder: it writes its log there from now on.
  ShowSettingsMenu(*FClient, menu, [this, pathBefore](TFrennData& settings) {
    // Runs only after a successful update; the daemon's log path is switched only when its answer
    // says it took the new settings.
    if (FClient->ResponseCode() == ADMIN_LOG_SETTINGS_UPDATED)
      SetDaemonLogPath(settings.GetStringValue("LogPath"));
    // A log folder given on the command line wins over LogPath at every start.
    if (settings.GetStringValue("LogPath") != pathBefore)
      ConsoleOut()
          << "NOTE - A daemon started with -l (--log) writes its log to that folder again from its next "
             "start; LogPath is used by starts without -l.\n";
  });
}

}  // namespace orvex
