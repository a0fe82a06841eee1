#pragma once
// Bounds on the connections of a game server that are not players yet. Connections that have not
// logged in (before the hello, after it, or refused) cost a descriptor, a client record and a place in
// the client thread's poll each, and anyone can open them: each game server keeps at most
// PreLoginBound() of them, at most kPreLoginPerAddress from one IPv4 address. Past the bound per address
// one of that address is closed (refused first, then idle, then the last in line: ChoosePreLoginEviction);
// past the bound in all, the oldest of an address holding more
// than kPreLoginFairShare, else the oldest of all. A stranger's connections from few addresses thus
// make room first, and one spread over many addresses must open as many connections as the bound in
// all, within the time a player needs to log in, to close that player's (a LAN party behind one
// address included).
//
// Logins that have not registered on the relay yet count toward MaxConnections like every login; while
// they fill the game server, a new login takes the place of the oldest login of another address that has
// stayed unregistered for kLoginRegistrationGraceMs, however many logins that address holds
// (TClients::LoginEviction): a client registers a moment after its login is accepted, so a login still
// registering keeps its place, and no login holds a place unregistered for longer against a newcomer.
//
// TConnectionBudget shares the process's descriptors among the running game servers, after room for
// what the host keeps open besides them (see the constants) and for every game server's logins, so
// that neither the admin port, the web client nor a configuration write ever finds the process out of
// descriptors because of strangers, and a game server's listener always has a descriptor for a new
// connection.

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace orvex {

// Descriptors the host keeps besides its game servers: standard streams, log and pid files, the
// configuration file while it is written, the host's web client and update check, name lookups, the
// ping server and the voice kit.
inline constexpr int kHostDescriptors = 64;
// Descriptors of the admin port: its listener, its wake-up, the connections it keeps (64) and the one it
// accepts above them before it closes the idle one, with a few to spare.
inline constexpr int kAdminDescriptors = 72;
// Descriptors of one game server besides its players: listener, wake-ups, relay socket, web client.
inline constexpr int kServerDescriptors = 16;
// Connections a game server may accept above its bounds while its client thread has not yet closed the
// ones that make room.
inline constexpr int kAcceptSlack = 32;
// Connections that have not logged in, per game server: at most this many (the client thread polls each of
// them on every pass), at least this many even when descriptors are short (then the host warns at its load).
inline constexpr int kPreLoginMaxPerServer = 1024;
inline constexpr int kPreLoginMinPerServer = 16;
// Below this many per game server the host warns that the descriptor limit is too low.
inline constexpr int kPreLoginWantedPerServer = 64;
// Connections that have not logged in from one IPv4 address, per game server: room for a LAN party
// behind one NAT that logs in together.
inline constexpr int kPreLoginPerAddress = 64;
// Past the bound in all, an address holding more than this many connections that have not logged in
// gives up its oldest before anyone's oldest goes: a LAN party this large competes only by age.
inline constexpr int kPreLoginFairShare = 16;
// A connection that has not registered on the relay is run off by the watchdog this long after its connect,
// or after its answer 200 or the answer to credentials of it that waited, when later (WatchdogVerdict): its
// time to log in, or to retype.
inline constexpr std::int64_t kLoginTimeMs = 60000;
// A connection answered with a refusal that has sent nothing since is a player retyping for as long as the
// watchdog lets it retype: it keeps its place in its address's line (its answer's), as its retype will when
// it comes. A human reads the refusal and types again at its own pace; a stranger's silent connection holds
// its place no longer than the watchdog keeps it anyway. Refused and silent for longer, a connection would
// count as refused, among the first closed for the bounds (the watchdog runs it off first).
inline constexpr std::int64_t kRetypeGraceMs = kLoginTimeMs;
// A login that has not registered on the relay for this long may be closed to make room for a login
// of another address; before that it is a client still registering.
inline constexpr std::int64_t kLoginRegistrationGraceMs = 10000;
// A player is alive while its connection stands: the transport finds a client that vanished without a
// FIN (its machine crashed, a route was lost, a NAT forgot it). Every accepted connection probes a peer
// silent for kPlayerKeepAliveIdleS, then every kPlayerKeepAliveIntervalS, and fails once the probes or
// data it sent went unanswered for kPlayerUserTimeoutMs: about 45 s after its last traffic, in any case
// within 60 s. An idle client inside the watchdog's 300 s costs a probe now and then and stays.
inline constexpr int kPlayerKeepAliveIdleS = 15;
inline constexpr int kPlayerKeepAliveIntervalS = 10;
inline constexpr int kPlayerKeepAliveProbes = 3;
inline constexpr int kPlayerUserTimeoutMs = 45000;

// The process's current (soft) limit of open files; 0 when it cannot be read.
std::uint64_t CurrentOpenFileLimit();

// One connection that is not a player yet, as the eviction choice sees it.
struct TPreLoginEntry {
  std::uint32_t address = 0;  // IPv4, network order
  std::uint64_t order = 0;    // accept order: lower is older
  // How it stands with the pacing of passwords: kPreLoginWaiting while it is in its address's line (its
  // credentials wait for a check, or it retypes after a refusal: TClients::PreLoginEviction),
  // kPreLoginRefused when a login of it was refused and it is not in line, else 0.
  int paced = 0;
  // For a waiting entry, its place in its address's line: higher is later.
  std::uint64_t waitOrder = 0;
};
inline constexpr int kPreLoginWaiting = 1;
inline constexpr int kPreLoginRefused = 2;

// The connection to close so that at most `perAddress` entries share an address and at most `total`
// remain, -1 when the entries are within both bounds. Past `perAddress`, of the address holding the most
// (of the oldest such address on a tie): its oldest entry that was refused a login, else its oldest that
// sent no credentials, else the one last in line, so a player waiting (or retyping) behind guessers of its
// own address keeps its place in the queue however often they reconnect. Past `total`: the
// oldest of the entries that were refused a login, else of those whose credentials wait for a check (so
// connections of guessing addresses never make a fresh connection be closed); with neither, while an address
// holds more than `fairShare`, the oldest entry of the address holding the most, else the oldest entry of
// all. Pure; any thread.
int ChoosePreLoginEviction(const std::vector<TPreLoginEntry>& entries, int perAddress, int total,
                           int fairShare);

// The descriptors of the process, shared by the running game servers. Thread safe.
class TConnectionBudget {
 public:
  // `descriptors`: the process's limit of open files.
  explicit TConnectionBudget(std::uint64_t descriptors);
  std::uint64_t Descriptors() const;
  void SetDescriptors(std::uint64_t descriptors);
  // A game server that starts joins with the counted players it allows; it leaves when it stops.
  void Join(const void* server, int maxConnections);
  void Leave(const void* server);
  // Connections before login each running game server may hold now.
  int PreLoginBound() const;
  // The descriptors the running game servers need, with kPreLoginWantedPerServer connections before
  // login each, and what the host keeps besides them.
  std::uint64_t Needed() const;
  // Counted players the running game servers allow in all.
  int CountedPlayers() const;

 private:
  int BoundLocked() const;  // the caller holds FCS

  mutable std::mutex FCS;
  std::uint64_t FDescriptors;                     // guarded by FCS
  std::unordered_map<const void*, int> FServers;  // guarded by FCS: running server -> MaxConnections
};

}  // namespace orvex
