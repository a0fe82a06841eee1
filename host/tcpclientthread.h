#pragma once
// The player protocol of a game server: one client thread reads, checks and
// answers the framed messages of every player of its game server, runs the
// watchdog and disconnects players. Messages are built and checked in the
// foundation's framed message buffers (header: msgId, size at offset 2,
// clientId; CRC-32 trailer).

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FrennBuffer.h"
#include "foundation/FrennEvent.h"
#include "foundation/FrennRateLimit.h"
#include "host/clients.h"
#include "host/pacedcredentials.h"

namespace orvex {

class TOrvexServer;

// Milliseconds of a monotonic clock; injected so tests can drive deadlines.
using TClockMs = std::function<std::int64_t()>;
std::int64_t SteadyClockMs();

// The fixed user name of the players' client program and the IV text of the
// credentials block (its first 16 characters form the CBC vector).
inline constexpr const char* kPlayerUserName = "hopper";
inline constexpr const char* kCredentialsIvText = "9a4c1e7b3f0d6a2e8c5f1b9d4a7e0c3f";

// Refused logins: a connection whose credentials were refused kRefusedLoginsPerConnection times (a wrong
// password, a claim refused, a full server) is closed. Wrong game passwords: an IPv4 address has
// kPasswordBurst checks of a wrong password, then one more every kPasswordRefillMs (TFrennSourceBuckets):
// beyond that, and while credentials of the address wait, its credentials wait unread for their turn, in
// the order they arrived (TPacedCredentials), so one address tests at most kPasswordBurst + 30 passwords a
// minute, the right password behind G waiting credentials is checked after G checks at most, and an
// address that sent no wrong password is never slowed. A right password costs nothing. Beyond the
// record's addresses, an address spends the checks of the place it shares with others: a wrong password
// that finds none left is not answered and waits again, first of its address (WaitAgain). Credentials
// answered after a wait, whatever the answer, leave the connection its whole watchdog time from then.
inline constexpr int kRefusedLoginsPerConnection = 3;
inline constexpr int kPasswordBurst = 5;
inline constexpr std::int64_t kPasswordRefillMs = 2000;

// Whether a message belongs to a player: its client ID is non-zero and equals
// the header's, or the message is a hello (104) with client ID 0.
bool ClientIdAccepted(std::int64_t playerId, std::uint16_t msgId, std::int64_t headerClientId);

// What the watchdog does with a player at `nowMs` (whole seconds elapsed):
// no hello after 5 s, or no registration 60 s after connecting -> wvRanOff, the 60 s counted instead from
// `answeredMs` when it is later (its login's answer 200, or the answer, whatever it was, to credentials of
// it that waited for their turn; 0 for neither), and never while its credentials wait for their check
// (`waiting`); registered and 300 s since the last ping -> wvTimedOut.
enum class TWatchdogVerdict { wvKeep, wvRanOff, wvTimedOut };
TWatchdogVerdict WatchdogVerdict(std::uint8_t softwareId, std::uint16_t relayPort, std::int64_t connectedMs,
                                 std::int64_t lastPingMs, std::int64_t nowMs, std::int64_t answeredMs = 0,
                                 bool waiting = false);
// The `answeredMs` of WatchdogVerdict for a client (the caller holds the client list lock).
std::int64_t WatchdogAnsweredMs(const TOrvexServerClient* client);

// A new client ID: positive and unique among the live clients of the process
// (a process-wide counter, not an address). Thread safe.
std::int64_t NewClientId();

// Replaces control characters of a player-supplied text by '?', so it cannot
// break or forge a log line. Thread safe.
std::string SanitizeForLog(const std::string& text);

// The outcome of the framing checks of one assembled message.
struct TFrameCheck {
  bool sizeMismatch = false;  // bytes read differ from the size field
  bool crcFail = false;       // the trailer is not the CRC of the bytes before it
  bool tooShort = false;      // the size field is below 16
  bool Accepted() const { return !sizeMismatch && !crcFail && !tooShort; }
};
// Checks the written bytes of `message` (the bytes read) against the size
// field that announced them; runs the buffer's trailer check.
TFrameCheck CheckFrame(TFrennSocketBuffer& message, std::uint16_t sizeField);

// Clears the buffer and writes a message header {msgId, size 0 (patched at
// the send), clientId}; the fields follow.
void BeginMessage(TFrennBuffer& buffer, std::uint16_t msgId, std::int64_t clientId);

// Sends the message written in `message` (size patched, trailer added) to a
// player's non-blocking socket without waiting, then clears the buffer. A
// message that does not fit into the socket's send buffer is dropped (false);
// one that went out only in part leaves the stream unusable, so the
// connection is shut down, and the next read finds it closed. Any thread that
// owns the buffer.
bool SendWholeMessage(TFrennSocketBuffer& message, TCustomIpClient* socket);

// Decrypted player credentials (the members of the JSON object; a member that
// is absent reads as empty text or 0).
struct TPlayerCredentials {
  std::string user, password, name, country, game;
  std::int32_t userId = 0;
  std::int64_t os = 0;
};
// Base64 -> hexadecimal AES-256-CBC cipher text -> JSON. The key is the MD5 hex
// (lowercase) of baseKey + networkId. Throws std::runtime_error when the
// decoded text is not hexadecimal pairs; text that is not JSON gives empty
// members.
TPlayerCredentials DecodePlayerCredentials(const std::string& baseKey, const std::string& networkId,
                                           const std::string& block);
// The decrypted JSON object, its members read through the JSON tree's
// conversions ("Password":1234 is the text 1234, "UserID":"42" the number 42).
TPlayerCredentials ParsePlayerCredentials(const std::string& json);
// "Windows", "Linux", "MacOS" for 1..3, else empty.
std::string OsName(std::int64_t os);

// The client thread of one game server. The listener thread makes and starts
// it; the game server's Stop ends it after the listener. Players are freed
// only by this thread inside DisconnectClient (under the client list lock)
// and by the game server's Stop after every thread has ended.
class TTcpClientThread {
 public:
  explicit TTcpClientThread(TOrvexServer* srvObj);
  ~TTcpClientThread();  // Stop
  TTcpClientThread(const TTcpClientThread&) = delete;
  TTcpClientThread& operator=(const TTcpClientThread&) = delete;

  // Starts the thread. The thread that made the object.
  void Start();
  // Terminates, wakes and joins the thread; safe to call twice. Not from the thread itself.
  void Stop();
  // Wakes the thread for a new player. Any thread.
  void Wake();

 private:
  void Execute();
  void Pass();
  void ReadClientMessage(TOrvexServerClient* client);
  void ProcessClientType(TOrvexServerClient* client);
  void ProcessCredentials(TOrvexServerClient* client);
  void ProcessPing(TOrvexServerClient* client);
  // The older logins of the client's user in its room (IsDuplicateLogin), registered or not, that its
  // login replaces, into FDuplicates; false when one of them may not be replaced (MayReplaceLogin: a live
  // login of another address), and the login is then refused. The caller holds the client list lock.
  bool CollectDuplicates(const TOrvexServerClient* client);
  // Closes the logins CollectDuplicates found; the caller holds the client list lock.
  void DropDuplicateClients(TOrvexServerClient* client);
  // Whether the client's whole message in its buffer is credentials that must wait for their turn: its
  // address has no check of a wrong password left now (FPasswordChecks), or credentials of its address
  // wait already (FPaced).
  bool CredentialsPaced(const TOrvexServerClient* client);
  // Reads the waiting credentials whose turn has come, in the order they arrived; the others wait.
  void ReleaseHeldCredentials();
  // Holds the client's whole credentials for their turn (FPaced), behind those of its address (or before
  // them: `first`), watching its peer's leaving (FHeldLeaving); Unhold ends that.
  void Hold(TOrvexServerClient* client, bool first = false);
  void Unhold(TOrvexServerClient* client);
  // The client's credentials just read found no check left for their wrong password: they wait again,
  // unanswered, first of their address.
  void WaitAgain(TOrvexServerClient* client);
  // Closes the held clients whose peer has left.
  void DropLeavingHeld();
  // A login of the client was refused: a few end its connection; until then it is a player retyping, in
  // line from this answer (kRetypeGraceMs).
  void CountRefusal(TOrvexServerClient* client);
  // Handles one message of the client, or its time-out, with the client thread's failure line.
  void Serve(TOrvexServerClient* client, bool expired);
  void Watchdog();
  // Closes connections that have not logged in above the game server's bounds (ChoosePreLoginEviction)
  // when connections were accepted since the last check (or a second passed: the host's share may have
  // changed).
  void EnforcePreLoginBounds();
  // The logins other than `client` that MaxConnections counts.
  int OtherLogins(const TOrvexServerClient* client);
  // Whether a login of `client` fits under `maxConnections` logins once the `replacing` logins it
  // replaces have gone: there is a place, or logins fill the game server and one of another address that
  // has stayed unregistered long enough makes room (TClients::LoginEviction), which `evict` closes.
  bool RoomForLogin(TOrvexServerClient* client, int maxConnections, bool evict, int replacing = 0);
  void DisconnectClient(TOrvexServerClient* client);
  void SendBare(TOrvexServerClient* client, std::uint16_t msgId);
  void Log(const std::string& msg, const TOrvexServerClient* client, int level);
  // The lines a player causes are always logged once it has logged in; before that they go through the
  // game server's limit of stranger lines, all the lines of one message (or one time-out) together.
  bool StrangerLineAllowed(const TOrvexServerClient* client);
  void StrangerLog(const std::string& msg, const TOrvexServerClient* client, int level);
  int PacketErrorLevel(const TOrvexServerClient* client) const { return client->UserID > 0 ? 1 : 2; }

  TOrvexServer* srvObj;  // the game server; not owned
  // Every reply is built here and cleared after its send (thread only).
  TFrennSocketBuffer sendBuffer{nullptr, kFrameSizeFieldPos, kPlayerBufferSize};
  // The whole message being checked and read (thread only).
  TFrennSocketBuffer readBuffer{nullptr, kFrameSizeFieldPos, kPlayerBufferSize};
  TEvent FNoClientIdleEvent;
  int FWakeFd = -1;  // eventfd: written by Wake, read only by this thread
  // epoll set of the clients whose credentials are held: reports their peer's leaving (thread only).
  int FHeldLeaving = -1;
  std::atomic<bool> FTerminate{false};
  std::int64_t FIdleMs = 0;  // thread only
  std::uint64_t FBoundsAccepted = 0;  // thread only: accept count at the last bounds check
  std::int64_t FBoundsCheckedMs = 0;  // thread only: time of the last bounds check
  TFrennLogGroup FStrangerLines;  // thread only: begun for each message and each time-out
  // Checks of wrong passwords per IPv4 address (thread only).
  TFrennSourceBuckets FPasswordChecks{kPasswordBurst, kPasswordRefillMs};
  TFrennRateLimit FPacingLogLimit{1, 10000};  // the line saying an address's passwords are paced
  // Per-pass poll set (thread only).
  std::vector<::pollfd> FPollFds;
  std::vector<TOrvexServerClient*> FPollClients;
  // Credentials waiting for their turn (thread only); a client is in it while credentialsHeld is set.
  TPacedCredentials FPaced;
  // The client whose waiting credentials are being read now, past their turn (thread only).
  const TOrvexServerClient* FReleased = nullptr;
  // Bytes of the whole message in readBuffer, its trailer included (thread only).
  std::uint16_t FReadBytes = 0;
  // Places given in the addresses' lines so far (thread only): each client's lineSeq.
  std::uint64_t FLineSeq = 0;
  // The logins the login being handled closes (thread only).
  std::vector<TOrvexServerClient*> FDuplicates;
  std::thread FThread;
};

}  // namespace orvex
