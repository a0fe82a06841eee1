#pragma once

// The Server Manager's access to the host: admin requests to the running host's admin port, and direct
// reads and writes of the configuration file.
//
// Admin protocol (framed messages, clientId 0, one TCP connection per request):
//   request: header {code, size, 0}, the local password and a server ID as zero-terminated strings, then
//            the command's own fields; CRC-32 trailer.
//   reply:   header {code, size, 0}, a server ID string, then the code's fields; CRC-32 trailer.
//
// Data objects are TFrennData objects whose members carry the configuration keys' names. A server object
// (GetServer) has Index, ID, Name, Host, RelayType, TCPPort, RelayPort, MaxConnections, Password,
// NoPlayerRooms, FriendPrivateAccess, FriendRooms, WelcomeMessage, AudioChat, MaxCodec, MaxCodecQuality,
// HidePings; the operations add Updated, Added, Online, NumConnections and NumGameRooms.
//
// The configuration file has one writer in this process: a TManagerConfWriter (manager/managerconfwriter.h)
// that the client owns, which reads the file for the menus and writes it (the settings, the direct writes
// of game servers, the generated local password); the client itself never reads the file for a write.
// A save through the daemon sends the whole record: the fields the operator changed with their new
// values, every other field with the value the file holds now (read again just before the request), so
// that only the operator's fields are a change to the daemon. A changed field that another writer
// changed meanwhile is refused here already, with the field named.
// The local password that the writer generated at creation (LocalPassword empty) and could not store yet
// is tried again before each request; StartWarning says so.
//
// Every request connects with a bounded time-out and waits a bounded time for its reply; a host that cannot
// be reached or does not answer makes the request fail with a LastError saying so (UpdateServer and
// AddServer then write the file directly when it was not reached, and UpdateLogSettings has already stored
// it). When the wait ends without a reply the connection is closed: the daemon does not carry out a request
// whose connection closed before it took it up, and LastError tells the operator so.
//
// A game server without an ID (not registered) can be named to the host only by the empty ID, which the
// host takes for the first loaded server without one. So such a server is named that way only when the
// client can be sure that this is the one the host takes (CanNameServer):
//   - it is the one section without an ID in the file, which the host loads its servers from;
//   - no Server Manager has added or deleted a game server in the file alone (the host did not) since the
//     host last loaded its servers: such a change marks the file (KEY_SERVERS_CHANGED), and the host's
//     next load, a successful ReloadServers for one, removes the mark;
//   - the host's status of its first server without ID agrees with the section: the MaxConnections at
//     which the host's load runs the section (its connection limits applied, PlanServerLoad, with its
//     voice kit started or not: the admin port does not tell which, and a kit that failed to start takes
//     the voice limit away), the section's own, or the value the host keeps until a restart after this
//     client had it update that server.
// Otherwise stop, start and status are refused with a LastError saying why, and an update or a delete goes
// to the file, with ReloadNeeded set on the server object when the host may be running it (or when a
// reload of all servers would let the server be named again). A refused status sets NotNamed on the
// object and takes none of the host's figures, which may be another server's.
//
// A menu draw asks the host several things; BeginBudget bounds them all together: each waits at most for
// what is left of the budget, and once the host was not reached or did not answer, the remaining requests
// fail at once with the same result, without being sent.
//
// Threads: one thread (the menu thread) uses an object, one operation at a time; each blocks until done.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/FrennTcpCli.h"
#include "foundation/FrennUDPCli.h"
#include "host/adminprotocol.h"

namespace orvex {

class TFrennData;
class TFrennIniFile;
class TManagerConfWriter;

// The UDP ping client of the admin client (synchronous, size field at offset 2).
class TOrvexServerPingClient : public TFrennUDPCli {
 public:
  TOrvexServerPingClient() : TFrennUDPCli(2, false) {}
};

class TOrvexAdminClient : public TFrennTcpCli {
 public:
  // Default waits: a connection attempt, a request's reply, and the reply to a reload of all servers.
  static constexpr uint32_t kConnectTimeoutMs = 5000;
  static constexpr int kReplyTimeoutMs = 30000;
  static constexpr int kReloadTimeoutMs = 120000;

  // Reads AdminPort, PingPort, LocalPassword and LocalAddress of the file (through the writer); an empty
  // LocalPassword is replaced by a new one, written to the file (see above). The requests go to LocalAddress
  // (127.0.0.1 when it is no valid IPv4 address) on AdminPort. Throws nothing.
  explicit TOrvexAdminClient(const std::string& confFilename);
  ~TOrvexAdminClient() override;

  const std::string& ConfigFilename() const;
  const std::string& LastError() const { return FLastError; }
  // What the operator must know after the creation ("" for nothing): the generated local password could
  // not be stored yet, and why.
  const std::string& StartWarning() const;
  int PingPort() const { return FPingPort; }

  // Shorter waits (tests). A reply wait applies to every request, the reload's included.
  void SetReplyTimeouts(int replyTimeoutMs, int reloadTimeoutMs);

  // Bounds the requests until EndBudget to budgetMs in all (see above).
  void BeginBudget(int budgetMs);
  void EndBudget();
  // Within a budget: the host was not reached (refused, or no connection in time) or did not answer.
  bool HostUnreachable() const { return FBudgetFailed == TRequestResult::rrNotConnected; }
  bool HostSilent() const { return FBudgetFailed == TRequestResult::rrNoReply; }
  // Why the last connection to the host failed ("Connection refused", "no connection in time").
  std::string ConnectErrorText() const;

  // The daemon refused this client's password (reply 400): from then on GetServerStatus asks it no more
  // and gives StatusUnknown, so that drawing the list never locks this address out of the admin port,
  // until the operator acts (ResetPasswordRefused: the game servers menu opened again). Other requests
  // are still sent when the operator asks for them.
  bool PasswordRefused() const { return FPasswordRefused; }
  void ResetPasswordRefused() { FPasswordRefused = false; }
  // Why the status is unknown and what to do, for the screen (one text).
  std::string PasswordRefusedText() const;

  // Within a budget in which no status was asked (every server of the list is one the host cannot be told
  // about): one status request for the host's first server without ID, only to learn whether the daemon
  // answers on its admin port, so that HostUnreachable, HostSilent and PasswordRefused say so. Nothing when
  // the password was refused already.
  void CheckDaemon();

  // True when the host can be told which server is meant: it has an ID, or the client can be sure that the
  // host's first server without one is this one (see above; asks the host for that server's status). When
  // not, LastError says why and ReloadNeeded on the server tells whether a reload would change that.
  // Reads the file into a copy of its own: what the menus read, which a write is judged against, stays.
  bool CanNameServer(TFrennData& server);
  // What a game server's TCP port says to a player's hello (for a server that cannot be named to the
  // host): 1 a game server answered, 0 nothing listens, -1 no answer. Counts against the budget.
  int ProbeGameServer(int tcpPort);

  // Configuration operations, made by the writer (manager/managerconfwriter.h). The Get operations read the
  // file through its store and return a new object owned by the caller; the Update operations write the
  // fields changed since and return true, or set LastError to what was not saved and why and return false.
  // None throws.
  std::unique_ptr<TFrennData> GetOrvexCredentials();                  // {Username, Password, RestrictToIP}
  // A changed Username or Password also empties the AccessToken that the Get read (see above).
  bool UpdateOrvexCredentials(TFrennData& creds);
  std::unique_ptr<TFrennData> GetAudioChatSettings();                 // {Enabled, Port}
  bool UpdateAudioChatSettings(TFrennData& settings);
  std::unique_ptr<TFrennData> GetRemoteAdminServerSettings();         // {Port, Password}
  bool UpdateRemoteAdminServerSettings(TFrennData& settings);         // the client's own Port stays
  std::unique_ptr<TFrennData> GetLogSettings();                       // {LogPath, LogLevel}
  // Stores LogPath and LogLevel where changed, then asks the host to use them (request 264). True once the
  // file was stored, unless the host answers with a failure code.
  bool UpdateLogSettings(TFrennData& settings);
  // An array of {Index, ID, Name, TCPPort}, one per game-server section 1 .. NumServers.
  std::unique_ptr<TFrennData> GetServerIDs();
  // The server object of section Server<index>; nullptr when that section does not exist.
  std::unique_ptr<TFrennData> GetServer(int index);

  // Request operations (one admin request each).
  // 260; falls back to a direct update of the file (also for a server that cannot be named, or that the
  // host does not run).
  bool UpdateServer(TFrennData& server);
  bool AddServer(TFrennData& server);        // 261; falls back to a direct add to the file
  bool StopServer(TFrennData& server);       // 258; false for a server that cannot be named
  bool StartServer(TFrennData& server);      // 257; false for a server that cannot be named
  // 259; a server the host does not run, or that cannot be named, is deleted from the file.
  bool DeleteServer(TFrennData& server);
  // 262; false for a server that cannot be named. Online false when the host does not run it; with no
  // reply, StatusUnknown true.
  bool GetServerStatus(TFrennData& server);
  bool ReloadServers();                      // 263
  // UDP ping of the host's ping port, up to 2000 ms; true when any answer came.
  bool PingServer(const std::string& serverId);

  // Direct file operations (also used as fallbacks above); false on any failure, with the reason in
  // WriteError. The update writes the fields changed since the server object was read.
  bool AddServerToFile(TFrennData& server);
  bool UpdateServerInFile(TFrennData& server);
  bool DeleteServerFromFile(TFrennData& server);

  // The code and the ID of the last reply read (0 / empty before any).
  int ResponseCode() const { return FResponseCode; }
  const std::string& ReplyServerID() const { return FServerID; }
  // Why the last direct file operation wrote nothing ("" when it wrote).
  const std::string& WriteError() const;

 private:
  // What became of a request: no connection, no reply in time, a reply read, or it could not be sent (its
  // message in LastError).
  enum class TRequestResult { rrNotConnected, rrNoReply, rrReply, rrFailed };
  // Writes a request's own fields after its header.
  using TFieldWriter = std::function<void(TFrennSocketBuffer&)>;

  // Whether the host's first server without ID is a given server without one, and if not, why.
  enum class TNaming { nmNamed, nmNoReply, nmOtherUnregistered, nmServersChanged, nmSettingsDiffer };
  // The fields of a status reply (code 276), as far as one came.
  struct TStatusReply {
    int code = 0;
    bool online = false;
    int maxConnections = 0;
    int numConnections = 0;
    int numGameRooms = 0;
  };

  // LastError := the writer's WriteError when a save through it wrote nothing, else "".
  bool Saved(bool written);
  // The text of a 500 reply: what was not made (FOperation) and, where it can tell, why.
  std::string FailedOnHostText() const;
  // Request 262 for id; a reply's fields go to status.
  TRequestResult AskStatus(const std::string& id, TStatusReply& status);
  // For a server without ID: whether the host's first server without one is this one. Asks the host for
  // that server's status (res and status: what came) unless the file or this client's own changes already
  // tell that it cannot be sure.
  TNaming NameWithoutId(TFrennData& server, TRequestResult& res, TStatusReply& status);
  // Why a server without ID was not named, for the messages: one clause that ends in a full stop.
  std::string NamingReason(TNaming naming) const;
  // Sets LastError and ReloadNeeded for a server that was not named.
  void RefuseNaming(TFrennData& server, TNaming naming);

  // Left of the budget in ms (INT_MAX without one).
  int BudgetLeftMs() const;
  // For a server that cannot be named and was changed in the file: whether the host may run it (it
  // answers that it holds a server without ID, or does not answer), which then needs a reload.
  void MarkReloadNeeded(TFrennData& server);

  // The request-and-reply sequence of every admin request: connects, sends the request (header, password,
  // ID, then what writeFields adds), waits for the reply and reads it (code and ID). The connection is
  // closed again before it returns, unless keepReply and a reply came: then the caller reads the reply's
  // further fields from ReadBuffer() and disconnects. Throws nothing: a request that cannot be sent gives
  // rrFailed with LastError set.
  TRequestResult Exchange(uint16_t code, const std::string& id, const TFieldWriter& writeFields, int waitMs,
                          bool keepReply);
  // Exchange for a request with no fields of its own whose result is its decoded reply; a host not reached
  // or silent gives false with the message saying so.
  bool Ask(uint16_t code, const std::string& id, int waitMs);
  // Exchange without the catch (throws when the request is too large to be sent).
  TRequestResult Request(uint16_t code, const std::string& id, const TFieldWriter& writeFields, int waitMs,
                         bool keepReply);
  void WriteRequestHeader(uint16_t code, const std::string& id);
  void WriteServerRequestHeader(TFrennData& server, uint16_t code);
  void WriteServerSettings(TFrennSocketBuffer& buffer, TFrennData& server);
  void ReadReply(TFrennSocketBuffer& readBuffer);
  bool DecodeReply();
  void SetNotReached();
  void SetNoReply();
  // True when the request was answered; otherwise sets the message for a server not reached or silent (a
  // request not sent has its message already).
  bool Answered(TRequestResult res);
  // Stop or start: on success the server's run state follows (counts back to 0).
  bool RunStateRequest(TFrennData& server, uint16_t code, bool online);
  bool DirectUpdateResult(bool written, bool& flag, TFrennData& server, const char* flagName);
  std::string HostPort() const;

  // The one writer of the configuration file in this process.
  std::unique_ptr<TManagerConfWriter> FWriter;
  int FResponseCode = 0;
  uint16_t FMaxClients = 0;
  std::string FServerID;
  std::string FReplyReason;  // what a 406 or 500 reply says was not written and why ("" when it says nothing)
  std::string FLastError;
  int FConnectError = 0;   // errno of the last failed connection; 0: none reported (a time-out)
  std::string FOperation;  // what the request in progress makes ("save this server"), for its failure
  int FPingPort = 9666;
  int FReplyTimeoutMs = kReplyTimeoutMs;
  int FReloadTimeoutMs = kReloadTimeoutMs;
  bool FBudgetActive = false;
  std::chrono::steady_clock::time_point FBudgetEnd;
  TRequestResult FBudgetFailed = TRequestResult::rrReply;  // rrReply: no failure in this budget
  // After an update through the host of the server without ID in section FPendingIndex: the
  // MaxConnections that the host keeps for it until it restarts (FPendingIndex 0: none).
  int FPendingIndex = 0;
  int FPendingMaxConnections = 0;
  // The figures of the last disagreement found by NameWithoutId, for its message.
  int FHostMaxConnections = 0;
  int FSectionMaxConnections = 0;
  // What the host's load makes of the section's maximum with its voice kit started, and without (the kit
  // failed to start); 0: not loaded.
  int FLoadMaxConnections = 0;
  int FLoadMaxConnectionsWithoutKit = 0;
  bool FPasswordRefused = false;  // see PasswordRefused
};

}  // namespace orvex
