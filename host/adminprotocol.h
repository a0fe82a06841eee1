#pragma once
// Request and reply codes of the admin port, shared by the admin server and the Server Manager's
// admin client.

#include <cstdint>

namespace orvex {

inline constexpr uint16_t ADMIN_START_SERVER = 257;
inline constexpr uint16_t ADMIN_STOP_SERVER = 258;
inline constexpr uint16_t ADMIN_DELETE_SERVER = 259;
inline constexpr uint16_t ADMIN_UPDATE_SERVER = 260;
inline constexpr uint16_t ADMIN_ADD_SERVER = 261;
inline constexpr uint16_t ADMIN_GET_SERVER_STATUS = 262;
inline constexpr uint16_t ADMIN_RELOAD_SERVERS = 263;
inline constexpr uint16_t ADMIN_UPDATE_LOG_SETTINGS = 264;
inline constexpr uint16_t ADMIN_SERVER_STOPPED = 270;
inline constexpr uint16_t ADMIN_SERVER_STARTED = 271;
inline constexpr uint16_t ADMIN_SERVER_DELETED = 272;
inline constexpr uint16_t ADMIN_SERVER_UPDATED = 273;
inline constexpr uint16_t ADMIN_SERVER_ADDED = 274;
inline constexpr uint16_t ADMIN_SERVER_NOT_STARTED = 275;
inline constexpr uint16_t ADMIN_SERVER_STATUS = 276;
inline constexpr uint16_t ADMIN_SERVERS_RELOADED = 277;
inline constexpr uint16_t ADMIN_LOG_SETTINGS_UPDATED = 278;
inline constexpr uint16_t ADMIN_SERVER_NOT_FOUND = 300;
inline constexpr uint16_t ADMIN_AUTH_FAILED = 400;
inline constexpr uint16_t ADMIN_MAX_CONNECTIONS_EXCEEDED = 401;
inline constexpr uint16_t ADMIN_MAX_CONNECTIONS_TOO_LOW = 402;
inline constexpr uint16_t ADMIN_TCP_PORT_IN_USE = 403;
inline constexpr uint16_t ADMIN_RELAY_PORT_IN_USE = 404;
inline constexpr uint16_t ADMIN_AUDIO_CHAT_MAX_EXCEEDED = 405;
// Reply to 259, 260 and 261: nothing was written, because the configuration file no longer holds the
// server's section as the host loaded it (another writer moved, deleted or changed it since), lost a
// section the host knew or is cut short (an editor half way through saving it), or another writer changed
// the same fields of the server meanwhile; a reload of all servers makes the host's servers the file's
// again. After the ID comes a zero-terminated text that says what was not written and why. A section that
// holds the server's ID with another server's name and ports (IDs edited by hand) is not the server's: the
// text names both.
// Every 500 reply carries such a text after its ID, too: why the command failed (a write of 259, 260 or 261
// that failed, the file's lock held too long, say; a reload (263) without a configuration file it can read,
// which leaves every running server running).
inline constexpr uint16_t ADMIN_SERVER_SECTION_CHANGED = 406;
inline constexpr uint16_t ADMIN_UNHANDLED_EXCEPTION = 500;

}  // namespace orvex
