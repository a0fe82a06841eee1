#pragma once

// Admin actions shared by the Server Manager's menus (game servers and settings).
//
// Threads: the Server Manager's main thread.

#include <string>

namespace orvex {

class TFrennData;
class TOrvexAdminClient;

// The admin client's LastError, or, when it says nothing, that the daemon could not be reached.
std::string AdminErrorText(const TOrvexAdminClient& client);
// A text of the daemon or the admin client as the screen shows it: its "\\n" marks as line breaks.
std::string ScreenText(const std::string& text);
// "Reloading servers...", the reload request, then "Reload complete." or, when it failed,
// "  ERROR: <text>" instead. True on success.
bool ReloadServersAndReport(TOrvexAdminClient& client);
// Asks "Reload now? (Y/n) [n]" and on "Y" reloads as above.
void OfferReload(TOrvexAdminClient& client);
// Starts the server and says "Server started." only when the daemon's status then shows it running;
// otherwise it says why not. The status is read into a copy, so the record keeps its own values.
bool StartServerAndReport(TOrvexAdminClient& client, TFrennData& server);

}  // namespace orvex
