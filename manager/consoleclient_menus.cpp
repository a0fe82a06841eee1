// The menus behind the main menu's settings, game servers and report items. Until they are built, each of
// these items shows the main menu again.
#include "manager/consoleclient.h"

namespace orvex {

// Each action here has the TFrennConsoleMenuItemFunction shape that BuildMainMenu's add lambda
// calls through a member pointer. Every parameter is unnamed, so none is read or changed, and the
// exit flag keeps whatever value the menu passed in.
void TOrvexConsoleClient::MenuItemOrvexCredentials(TFrennConsoleMenuItem&, TFrennData*, TFrennData*, bool&,
                                                   std::string&, TFrennConsoleMenuItem*&) {}

void TOrvexConsoleClient::MenuItemAudioChatSettings(TFrennConsoleMenuItem&, TFrennData*, TFrennData*, bool&,
                                                    std::string&, TFrennConsoleMenuItem*&) {}

void TOrvexConsoleClient::MenuItemRemoteAdminServerSettings(TFrennConsoleMenuItem&, TFrennData*, TFrennData*,
                                                            bool&, std::string&, TFrennConsoleMenuItem*&) {}

// This body uses neither FClient nor FServers, so choosing the item sends no request to the host
// and reads or writes no file.
void TOrvexConsoleClient::MenuItemGameServers(TFrennConsoleMenuItem&, TFrennData*, TFrennData*, bool&,
                                              std::string&, TFrennConsoleMenuItem*&) {}

void TOrvexConsoleClient::MenuItemLogSettings(TFrennConsoleMenuItem&, TFrennData*, TFrennData*, bool&,
                                              std::string&, TFrennConsoleMenuItem*&) {}

// Like the settings items above, the two report items print nothing and ask nothing before control
// returns to the main menu.
void TOrvexConsoleClient::MenuItemSubmitBugReport(TFrennConsoleMenuItem&, TFrennData*, TFrennData*, bool&,
                                                  std::string&, TFrennConsoleMenuItem*&) {}

void TOrvexConsoleClient::MenuItemSubmitFeatureRequest(TFrennConsoleMenuItem&, TFrennData*, TFrennData*, bool&,
                                                       std::string&, TFrennConsoleMenuItem*&) {}

}  // namespace orvex
