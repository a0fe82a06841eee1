// Waiting credentials and the record of guessing addresses: credentials of a paced address are taken in
// the order they arrived and an address when it is due, addresses due together in the order they queued;
// a connection that goes drops its credentials; an address that never spent holds no record whatever
// other addresses do; connections of guessing addresses are the first closed past the bound before login,
// a player retyping after a refusal keeps its place in line as long as the watchdog lets it retype, and a
// stranger's silent refused connections hold theirs no longer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/FrennRateLimit.h"
#include "host/clients.h"
#include "host/connectionlimits.h"
#include "host/pacedcredentials.h"
#include "host/tcpclientthread.h"

namespace orvex {
namespace {

TEST(PacedCredentials, EachAddressInArrivalOrderEachAddressWhenItIsDue) {
  TOrvexServerClient c[5];
  TPacedCredentials q;
  const std::uint32_t a = 1, b = 2;
  q.Push(a, &c[0], 2000);
  q.Push(b, &c[1], 1000);
  q.Push(a, &c[2], 500);  // its address has a turn already: the time given counts for nothing
  q.Push(a, &c[3], 0);
  EXPECT_TRUE(q.Waiting(a));
  EXPECT_EQ(q.Size(), 4u);
  EXPECT_EQ(q.NextDueMs(), 1000);
  std::uint32_t address = 0;
  EXPECT_EQ(q.PopDue(999, address), nullptr);
  EXPECT_EQ(q.PopDue(1000, address), &c[1]);
  EXPECT_EQ(address, b);
  q.Reschedule(b, 3000);  // nothing more of b: no turn
  EXPECT_FALSE(q.Waiting(b));
  EXPECT_EQ(q.PopDue(1999, address), nullptr);
  EXPECT_EQ(q.PopDue(2000, address), &c[0]);
  EXPECT_EQ(address, a);
  // While a's first is being read, another of a arrives: it goes behind the others.
  q.Push(a, &c[4], 0);
  q.Reschedule(a, 4000);
  EXPECT_EQ(q.NextDueMs(), 4000);
  q.Remove(a, &c[2]);  // its connection closed
  EXPECT_EQ(q.PopDue(4000, address), &c[3]);
  q.Reschedule(a, 4000);  // a right password: the next at once
  EXPECT_EQ(q.PopDue(4000, address), &c[4]);
  q.Reschedule(a, 6000);
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_FALSE(q.Waiting(a));
  EXPECT_EQ(q.NextDueMs(), TPacedCredentials::kNeverMs);
  q.Remove(a, &c[0]);  // not waiting: nothing
}

TEST(PacedCredentials, RemovingTheLastOfAnAddressDropsItsTurn) {
  TOrvexServerClient c[2];
  TPacedCredentials q;
  q.Push(7, &c[0], 100);
  q.Push(8, &c[1], 200);
  q.Remove(7, &c[0]);
  EXPECT_EQ(q.NextDueMs(), 200);
  std::uint32_t address = 0;
  EXPECT_EQ(q.PopDue(1000, address), &c[1]);
  EXPECT_EQ(address, 8u);
}

// Addresses due at the same moment take their turns in the order they queued, whatever their numbers; an
// address that was served queues again behind the others, one whose credentials were put back unserved
// keeps its place.
TEST(PacedCredentials, AddressesDueTogetherTakeTurnsInTheOrderTheyQueued) {
  TOrvexServerClient c[6];
  TPacedCredentials q;
  const std::uint32_t high = 0xFFFFFF01u, low = 5, mid = 0x80000000u;
  q.Push(high, &c[0], 1000);
  q.Push(low, &c[1], 1000);
  q.Push(high, &c[2], 1000);
  q.Push(mid, &c[3], 1000);
  std::uint32_t address = 0;
  EXPECT_EQ(q.PopDue(1000, address), &c[0]) << "the address that queued first, not the lowest";
  q.Reschedule(high, 3000);  // served: behind low and mid
  // low finds no check left: put back, it keeps its place before high.
  EXPECT_EQ(q.PopDue(1000, address), &c[1]);
  EXPECT_EQ(address, low);
  q.PushFront(low, &c[1], 0);
  q.Reschedule(low, 3000);
  EXPECT_EQ(q.PopDue(1000, address), &c[3]);
  q.Reschedule(mid, 3000);  // nothing more of mid
  EXPECT_FALSE(q.Waiting(mid));
  q.Push(mid, &c[4], 3000);  // mid queues again: behind high
  EXPECT_EQ(q.PopDue(3000, address), &c[1]);
  q.Reschedule(low, 5000);
  EXPECT_EQ(q.PopDue(3000, address), &c[2]);
  q.Reschedule(high, 5000);
  EXPECT_EQ(q.PopDue(3000, address), &c[4]);
  q.Reschedule(mid, 5000);
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(q.NextDueMs(), TPacedCredentials::kNeverMs);
  // Dropped while it was being read: nothing is left of it.
  q.Push(low, &c[5], 6000);
  EXPECT_EQ(q.PopDue(6000, address), &c[5]);
  q.Remove(low, &c[5]);
  q.Reschedule(low, 8000);
  EXPECT_FALSE(q.Waiting(low));
}

// The client thread's handling of credentials over the record and its waiting line, on a clock the test
// drives: credentials wait when their address has no check left or credentials of it wait already; read
// (at once, or when their address is due) a right password costs nothing, a wrong one a check, and one
// that finds its shared place spent waits again, first of its address.
class PacingLine {
 public:
  PacingLine(int burst, std::int64_t intervalMs, std::size_t record, std::size_t places)
      : FChecks(burst, intervalMs, record, places) {}

  // A connection of `address` sends credentials at nowMs.
  void Send(std::uint32_t address, TOrvexServerClient* client, bool right, std::int64_t nowMs) {
    FRight[client] = right;
    if (FLine.Waiting(address) || FChecks.Available(address, nowMs) == 0)
      FLine.Push(address, client, FChecks.NextTokenMs(address, nowMs));
    else if (!Check(address, client, nowMs))
      FLine.PushFront(address, client, FChecks.NextTokenMs(address, nowMs));
  }
  // Reads the waiting credentials due at nowMs.
  void Pass(std::int64_t nowMs) {
    std::uint32_t address = 0;
    while (TOrvexServerClient* client = FLine.PopDue(nowMs, address)) {
      if (!Check(address, client, nowMs)) FLine.PushFront(address, client, 0);
      FLine.Reschedule(address, FChecks.NextTokenMs(address, nowMs));
    }
  }
  // The credentials answered so far, in order, and when.
  const std::vector<std::pair<TOrvexServerClient*, std::int64_t>>& Answered() const { return FAnswered; }
  TFrennSourceBuckets& Checks() { return FChecks; }

 private:
  bool Check(std::uint32_t address, TOrvexServerClient* client, std::int64_t nowMs) {
    if (!FRight[client] && !FChecks.Take(address, nowMs)) return false;
    FAnswered.emplace_back(client, nowMs);
    return true;
  }

  TFrennSourceBuckets FChecks;
  TPacedCredentials FLine;
  std::map<const TOrvexServerClient*, bool> FRight;
  std::vector<std::pair<TOrvexServerClient*, std::int64_t>> FAnswered;
};

// The record full of addresses that keep guessing, and 40 more addresses beyond it (numbers low and high)
// that all share one place, each with a wrong password waiting at all times (a new one as soon as the last
// is answered). An honest address of any number mistypes once the line has formed: its typo is answered
// within (the addresses queued before it at its place + 1) checks of the place, and so is the retype it
// sends on that answer. With four places it waits for at most every address queued before it.
struct SharedPlaceCase {
  std::size_t places;
  std::uint32_t honest;
};

class SharedPlaceLine : public ::testing::TestWithParam<SharedPlaceCase> {};

TEST_P(SharedPlaceLine, AnHonestAddressWaitsOnlyForThoseQueuedBeforeItAtItsPlace) {
  constexpr int kBurst = 5;
  constexpr std::int64_t kInterval = 2000, kStepMs = 50;
  constexpr std::size_t kRecord = 8;
  constexpr int kGuessers = 40;
  const SharedPlaceCase param = GetParam();
  PacingLine line(kBurst, kInterval, kRecord, param.places);
  std::int64_t now = 1000;
  const auto keepRecordFull = [&] {
    for (std::uint32_t r = 0; r < kRecord; ++r)
      while (line.Checks().Take(0x0A000000u + r, now)) {
      }
  };
  keepRecordFull();
  // Guessers numbered around the honest one, both below and above it.
  std::vector<std::uint32_t> guessers;
  for (int g = 0; g < kGuessers; ++g)
    guessers.push_back(g % 2 == 0 ? 0x00000100u + static_cast<std::uint32_t>(g)
                                  : 0xFFFF0000u + static_cast<std::uint32_t>(g));
  std::vector<std::unique_ptr<TOrvexServerClient>> connections;
  std::map<const TOrvexServerClient*, std::uint32_t> guessOf;
  const auto guess = [&](std::uint32_t address) {
    connections.push_back(std::make_unique<TOrvexServerClient>());
    guessOf[connections.back().get()] = address;
    line.Send(address, connections.back().get(), false, now);
  };
  for (std::uint32_t g : guessers) guess(g);
  TOrvexServerClient typo, retype;
  std::int64_t typoSentMs = -1, retypeSentMs = -1, typoMs = -1, retypeMs = -1;
  int aheadOfTypo = 0, aheadOfRetype = 0;
  std::size_t seen = 0;
  for (; now < 1000 + 600000 && retypeMs < 0; now += kStepMs) {
    keepRecordFull();
    line.Pass(now);
    for (; seen < line.Answered().size(); ++seen) {
      const auto [client, at] = line.Answered()[seen];
      if (client == &typo) {
        typoMs = at;
        // The retype goes out on the answer: every guessing address is queued again meanwhile.
        retypeSentMs = now;
        aheadOfRetype = kGuessers;
        line.Send(param.honest, &retype, true, now);
      } else if (client == &retype) {
        retypeMs = at;
      } else {
        guess(guessOf.at(client));
      }
    }
    // The typo once the line has formed and the places are spent: every guessing address waits.
    if (typoSentMs < 0 && now >= 1000 + 30000) {
      typoSentMs = now;
      aheadOfTypo = kGuessers;
      line.Send(param.honest, &typo, false, now);
    }
  }
  ASSERT_GE(typoMs, 0) << "the typo was never answered";
  ASSERT_GE(retypeMs, 0) << "the retype was never answered";
  // With one place every guessing address shares the honest one's; with more, at most all of them do.
  const std::int64_t typoBound = (aheadOfTypo + 1) * kInterval + kStepMs;
  const std::int64_t retypeBound = (aheadOfRetype + 1) * kInterval + kStepMs;
  EXPECT_LE(typoMs - typoSentMs, typoBound);
  EXPECT_LE(retypeMs - retypeSentMs, retypeBound);
  if (param.places == 1) {
    // Served in its turn, not merely in time: with every place's check taken, nobody answered is more than
    // a round of the line.
    EXPECT_GE(typoMs - typoSentMs, (aheadOfTypo - 1) * kInterval) << "the typo jumped the line";
  }
  RecordProperty("typoWaitedMs", static_cast<int>(typoMs - typoSentMs));
  RecordProperty("retypeWaitedMs", static_cast<int>(retypeMs - retypeSentMs));
}

INSTANTIATE_TEST_SUITE_P(PlacesAndNumbers, SharedPlaceLine,
                         ::testing::Values(SharedPlaceCase{1, 0x00000001u}, SharedPlaceCase{1, 0x7F000032u},
                                           SharedPlaceCase{1, 0xFFFFFFFEu}, SharedPlaceCase{4, 0x00000002u},
                                           SharedPlaceCase{4, 0xFFFFFFFDu}, SharedPlaceCase{4, 0x9E000001u}),
                         [](const ::testing::TestParamInfo<SharedPlaceCase>& param) {
                           char name[48];
                           std::snprintf(name, sizeof name, "Places%zuAddress%08X", param.param.places,
                                         static_cast<unsigned>(param.param.honest));
                           return std::string(name);
                         });

// 65,536 addresses spending at once each keep their own bucket; an address that never spent has a full
// burst and is due at once, however many others spend.
TEST(FrennSourceBuckets, EveryGuessingAddressUpToTheCapacityKeepsItsOwnBucket) {
  constexpr int kBurst = 5;
  constexpr std::int64_t kInterval = 2000;
  TFrennSourceBuckets record(kBurst, kInterval);
  const std::int64_t now = 100000;
  for (std::uint32_t s = 0; s < 65536; ++s)
    for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(record.Take(0x0A000000u + s, now)) << s;
  EXPECT_EQ(record.Held(now), 65536u);
  for (std::uint32_t s = 0; s < 65536; s += 4099) EXPECT_EQ(record.Available(0x0A000000u + s, now), 0) << s;
  const std::uint32_t honest = 0x0B000001u;
  EXPECT_EQ(record.Available(honest, now), kBurst);
  EXPECT_EQ(record.NextTokenMs(honest, now), now);
  // Beyond the capacity the further spending sources are paced through their shared places: none takes
  // more than a burst; the honest one still holds none.
  for (std::uint32_t s = 0; s < 100; ++s) {
    int taken = 0;
    while (record.Take(0x0C000000u + s, now)) ++taken;
    EXPECT_LE(taken, kBurst) << s;
  }
  EXPECT_EQ(record.Available(honest, now), kBurst);
  // Quiet long enough to refill: the record makes room for new sources again.
  const std::int64_t later = now + kBurst * kInterval;
  EXPECT_EQ(record.Held(later), 0u);
  EXPECT_TRUE(record.Take(0x0D000001u, later));
  EXPECT_EQ(record.Available(0x0D000001u, later), kBurst - 1);
}

// A record of R addresses kept full by addresses that guess without pause, and 20·R + 100 further
// addresses guessing every 250 ms for a minute through 16 shared places: none of them takes more than
// its place allows in a minute (5, then 30 a minute), all of them together no more than the 16 places
// allow; one that found no token learns when its place has one again, and an address that never guessed
// is not slowed.
class SharedPlaces : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SharedPlaces, NoAddressBeyondTheRecordTakesMoreThanItsPlaceAllows) {
  constexpr int kBurst = 5;
  constexpr std::int64_t kInterval = 2000, kMinuteMs = 60000, kStepMs = 250;
  constexpr std::size_t kPlaces = 16;
  constexpr int kPerPlace = kBurst + static_cast<int>(kMinuteMs / kInterval);  // 35
  const std::size_t recordSize = GetParam();
  TFrennSourceBuckets buckets(kBurst, kInterval, recordSize, kPlaces);
  std::int64_t now = 1000;
  for (std::uint32_t r = 0; r < recordSize; ++r) buckets.Take(0x0A000000u + r, now);
  const std::size_t further = 20 * recordSize + 100;
  std::vector<int> taken(further, 0);
  int total = 0;
  for (std::int64_t t = 0; t < kMinuteMs; t += kStepMs, now += kStepMs) {
    if (t % kInterval == 0)  // the record's addresses keep spending, so the record stays full
      for (std::uint32_t r = 0; r < recordSize; ++r) buckets.Take(0x0A000000u + r, now);
    for (std::size_t s = 0; s < further; ++s) {
      const auto source = static_cast<std::uint32_t>(0x0C000000u + s);
      if (buckets.Take(source, now)) {
        ++taken[s];
        ++total;
      } else {
        ASSERT_GT(buckets.NextTokenMs(source, now), now) << "a source without a token is due again at once";
      }
    }
  }
  for (std::size_t s = 0; s < further; ++s) EXPECT_LE(taken[s], kPerPlace) << "address " << s;
  EXPECT_LE(total, static_cast<int>(kPlaces) * kPerPlace) << "the places were not shared";
  EXPECT_GT(total, 0);
  EXPECT_EQ(buckets.Available(0x0B000001u, now), kBurst) << "an address that never guessed";
}

INSTANTIATE_TEST_SUITE_P(RecordSize, SharedPlaces, ::testing::Values(1, 16, 256));

// Past the bound in all, refused connections go first, then waiting ones, each the oldest first; a
// fresh connection goes only when neither is left.
TEST(PreLoginEvictionChoice, ConnectionsOfGuessingAddressesGoFirst) {
  const auto ip = [](std::uint8_t last) { return htonl(0x7F000000u | last); };
  std::vector<TPreLoginEntry> entries = {{ip(1), 1, 0},
                                         {ip(2), 2, kPreLoginWaiting},
                                         {ip(3), 3, kPreLoginRefused},
                                         {ip(4), 4, kPreLoginRefused},
                                         {ip(5), 5, 0}};
  EXPECT_EQ(ChoosePreLoginEviction(entries, 64, 5, 16), -1) << "within the bounds";
  EXPECT_EQ(ChoosePreLoginEviction(entries, 64, 4, 16), 2) << "the oldest refused";
  entries.erase(entries.begin() + 2, entries.begin() + 4);
  EXPECT_EQ(ChoosePreLoginEviction(entries, 64, 2, 16), 1) << "then the oldest waiting";
  entries.erase(entries.begin() + 1);
  EXPECT_EQ(ChoosePreLoginEviction(entries, 64, 1, 16), 0) << "then the oldest of all";
  // The bound per address still comes first.
  std::vector<TPreLoginEntry> oneAddress = {{ip(9), 1, 0}, {ip(9), 2, 0}, {ip(8), 3, kPreLoginRefused}};
  EXPECT_EQ(ChoosePreLoginEviction(oneAddress, 1, 10, 16), 0);
}

// Past the bound per address, the address keeps the connection that waits longest: its oldest refused
// connection goes first, then its oldest that sent no credentials, then the one whose credentials began to
// wait last, whatever the accept order (a player waiting behind guessers that reconnect).
TEST(PreLoginEvictionChoice, PastTheBoundPerAddressTheWaitingPlayerIsKept) {
  const auto ip = [](std::uint8_t last) { return htonl(0x7F000000u | last); };
  const std::uint32_t shared = ip(50);
  // {address, accept order, pacing, wait order}: the player (first) was accepted first and waits since
  // wait order 3; the guessers reconnected after it, and two of them began to wait after it.
  std::vector<TPreLoginEntry> entries = {{shared, 1, kPreLoginWaiting, 3},
                                         {shared, 5, kPreLoginWaiting, 5},
                                         {shared, 6, kPreLoginRefused, 0},
                                         {shared, 7, 0, 0},
                                         {shared, 8, kPreLoginRefused, 0},
                                         {shared, 9, kPreLoginWaiting, 6},
                                         {shared, 3, 0, 0},
                                         {ip(7), 2, kPreLoginRefused, 0}};
  // Each expected index is into the list as it stands after the entries chosen before were closed.
  const struct {
    const char* what;
    int expected;
  } steps[] = {{"the address's oldest refused, not another address's", 2},
               {"its next refused", 3},
               {"then its oldest that sent no credentials", 4},
               {"its next", 2},
               {"then the one that began to wait last", 2},
               {"then the next to last", 1}};
  for (const auto& step : steps) {
    ASSERT_EQ(ChoosePreLoginEviction(entries, 1, 100, 16), step.expected) << step.what;
    entries.erase(entries.begin() + step.expected);
  }
  EXPECT_EQ(ChoosePreLoginEviction(entries, 1, 100, 16), -1) << "the player keeps its place";
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].order, 1u);
}

// Pre-login connections of one address as the client thread's records stand, on a clock the test drives:
// each with a socket (its other end closed), added and closed as the test says.
class PreLoginAddress {
 public:
  explicit PreLoginAddress(std::uint32_t address) : FAddress(htonl(address)) {}

  // A connection that said hello at nowMs and has sent nothing since.
  TOrvexServerClient* Connect(std::int64_t nowMs) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return nullptr;
    ::close(pair[1]);
    auto c = std::make_unique<TOrvexServerClient>();
    c->tcpClient = std::make_unique<TCustomIpClient>();
    c->tcpClient->Adopt(pair[0], sockaddr_in{});
    c->peerAddrNet = FAddress;
    c->softwareId = kPlayerClientType;
    c->dtConnectedMs = nowMs;
    TOrvexServerClient* raw = c.get();
    FClients.Add(std::move(c));
    return raw;
  }
  // Its credentials wait for their turn.
  void Hold(TOrvexServerClient* c) {
    c->credentialsHeld = true;
    c->lineSeq = ++FLineSeq;
  }
  // Answered 201 at nowMs (`waited`: after its credentials waited for their turn).
  void Refuse(TOrvexServerClient* c, std::int64_t nowMs, bool waited) {
    c->credentialsHeld = false;
    ++c->refusals;
    c->refusedMs = nowMs;
    c->lineSeq = ++FLineSeq;
    if (waited) c->waitAnsweredMs = nowMs;
  }
  // Answered 200 at nowMs: logged in.
  void Accept(TOrvexServerClient* c, std::int64_t nowMs) {
    c->credentialsHeld = false;
    c->authenticated = true;
    c->loginMs = nowMs;
  }
  // The connections the watchdog runs off at nowMs, closed.
  std::vector<TOrvexServerClient*> Watchdog(std::int64_t nowMs) {
    std::vector<TOrvexServerClient*> off;
    for (int i = 0; i < FClients.Count(); ++i) {
      TOrvexServerClient* c = FClients.At(i);
      if (WatchdogVerdict(c->softwareId, c->relayPort, c->dtConnectedMs, c->lastPingMs, nowMs,
                          WatchdogAnsweredMs(c), c->credentialsHeld) != TWatchdogVerdict::wvKeep)
        off.push_back(c);
    }
    for (TOrvexServerClient* c : off) FClients.Remove(c);
    return off;
  }
  // The connections closed for the bound per address at nowMs, in the order they were chosen, and whether
  // each was in line.
  struct TClosed {
    const TOrvexServerClient* client;
    bool inLine;
  };
  std::vector<TClosed> EnforceBound(std::int64_t nowMs) {
    std::vector<TClosed> closed;
    int holding = 0;
    while (TOrvexServerClient* victim =
               FClients.PreLoginEviction(kPreLoginPerAddress, kPreLoginMaxPerServer, nowMs, holding)) {
      closed.push_back({victim, InLine(victim, nowMs)});
      FClients.Remove(victim);
    }
    return closed;
  }
  // Whether the connection is in its address's line at nowMs: its credentials wait, or it may still retype.
  static bool InLine(const TOrvexServerClient* c, std::int64_t nowMs) {
    return c->credentialsHeld || (c->refusals > 0 && nowMs - c->refusedMs < kRetypeGraceMs);
  }
  TClients& Clients() { return FClients; }

 private:
  std::uint32_t FAddress;
  TClients FClients;
  std::uint64_t FLineSeq = 0;
};

// Connections of one address past its bound, as the client thread's records stand: a player answered 201
// for a typo keeps its place in line while it retypes (its retype waiting, or for a while before it comes)
// and the address's newest connection goes first; a connection refused and silent for longer goes first.
TEST(PreLoginEvictionOfClients, APlayerRetypingKeepsItsPlaceInLine) {
  constexpr std::int64_t kNow = 100000;
  PreLoginAddress address(0x7F000034u);
  TClients& clients = address.Clients();
  const auto add = [&address](int refusals, std::int64_t refusedMs, bool waiting, std::uint64_t line) {
    TOrvexServerClient* c = address.Connect(kNow);
    if (c == nullptr) return c;
    c->refusals = refusals;
    c->refusedMs = refusedMs;
    c->credentialsHeld = waiting;
    c->lineSeq = line;
    return c;
  };
  // The player was answered 201 2 s ago, first of its address; two guessers wait behind it.
  TOrvexServerClient* player = add(1, kNow - 2000, false, 1);
  ASSERT_NE(player, nullptr);
  TOrvexServerClient* guesser1 = add(0, 0, true, 2);
  TOrvexServerClient* guesser2 = add(0, 0, true, 3);
  int holding = 0;
  EXPECT_EQ(clients.PreLoginEviction(3, 100, kNow, holding), nullptr) << "within the bound";
  TOrvexServerClient* newcomer = add(0, 0, false, 0);
  EXPECT_EQ(clients.PreLoginEviction(3, 100, kNow, holding), newcomer)
      << "the newest, not the retyping player";
  EXPECT_EQ(holding, 4);
  clients.Remove(newcomer);
  // Its retype waits now (placed behind the guessers): the last in line goes, the player stays.
  player->credentialsHeld = true;
  player->lineSeq = 4;
  guesser2->credentialsHeld = false;  // answered: it too retypes, in line from its answer
  guesser2->refusals = 1;
  guesser2->refusedMs = kNow;
  guesser2->lineSeq = 5;
  add(0, 0, true, 6);
  EXPECT_EQ(clients.PreLoginEviction(3, 100, kNow, holding), clients.At(3)) << "the last in line";
  clients.Remove(clients.At(3));
  add(0, 0, true, 7);
  EXPECT_EQ(clients.PreLoginEviction(3, 100, kNow, holding), clients.At(3));
  clients.Remove(clients.At(3));
  // The player's retype answered 201 too: it retypes again, in line from that answer. Refused and silent
  // for the whole grace, the guesser is a stranger's seat, the first to go.
  player->credentialsHeld = false;
  player->refusals = 2;
  player->refusedMs = kNow + 3000;
  player->lineSeq = 8;
  TOrvexServerClient* late = add(0, 0, false, 0);
  EXPECT_EQ(clients.PreLoginEviction(3, 100, kNow + 3000, holding), late) << "both retype still";
  EXPECT_EQ(clients.PreLoginEviction(3, 100, kNow + kRetypeGraceMs, holding), guesser2)
      << "refused and silent for the whole grace";
  EXPECT_NE(clients.PreLoginEviction(3, 100, kNow + kRetypeGraceMs, holding), guesser1);
}

// A player answered 201 for a typo reads the answer and retypes at a human's pace, 15 to 59 s later (the
// watchdog lets it retype for 60 s from the answer, or from its connect when it was answered at once).
// Meanwhile 64 connections of its address arrive and say hello (the same NAT, a stranger's or a LAN
// party's): they are closed for the bound per address, not the player, and the watchdog keeps the player.
TEST(PreLoginEvictionOfClients, APlayerRetypingAtItsOwnPaceKeepsItsPlaceAgainstABurstOfNewcomers) {
  const struct {
    std::int64_t connectedBeforeMs;  // before its answer
    bool waited;                     // its typo waited for its turn
    std::int64_t retypeAfterMs;      // from its answer
  } cases[] = {{1000, false, 15000}, {1000, false, 30000}, {1000, false, 58000},
               {90000, true, 15000}, {90000, true, 30000}, {90000, true, 59000}};
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "waited " << k.waited << ", retype after " << k.retypeAfterMs << " ms");
    constexpr std::int64_t kAnswerMs = 1000000;
    PreLoginAddress address(0x7F000046u);
    TOrvexServerClient* player = address.Connect(kAnswerMs - k.connectedBeforeMs);
    ASSERT_NE(player, nullptr);
    address.Refuse(player, kAnswerMs, k.waited);
    const std::int64_t now = kAnswerMs + k.retypeAfterMs;
    for (int i = 0; i < kPreLoginPerAddress; ++i) ASSERT_NE(address.Connect(now), nullptr);
    EXPECT_TRUE(address.Watchdog(now).empty()) << "the watchdog still lets it retype";
    const auto closed = address.EnforceBound(now);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_NE(closed[0].client, player) << "the player retyping was closed for a newcomer";
  }
}

// The stranger who claims a retyping player's place: connections of a player's address that each send one
// wrong password and then stay silent, the stranger opening a new one whenever one of its connections is
// closed; its guesses are answered at the address's pace (5 at once, then one every 2 s). Beside them a
// player of the address that has logged in, and a newcomer of the address every second. It never touches
// the player who logged in; it keeps a newcomer out only while every other connection of the address is in
// line (its credentials wait, or it was refused less than its time to retype before), and none of its
// connections keeps a place past that time; once it stops opening connections, newcomers of the address get
// in within that time.
TEST(PreLoginEvictionOfClients, SilentRefusedConnectionsHoldTheirPlacesOnlyWhileTheyMayRetype) {
  constexpr std::int64_t kStartMs = 1000000, kStepMs = 1000, kPaceMs = 2000;
  constexpr std::int64_t kStopMs = kStartMs + 300000, kEndMs = kStopMs + kRetypeGraceMs + 60000;
  PreLoginAddress address(0x7F000047u);
  TOrvexServerClient* playing = address.Connect(kStartMs - 5000);
  ASSERT_NE(playing, nullptr);
  address.Accept(playing, kStartMs - 4000);
  playing->relayPort = 1;  // registered on the relay, and it pings
  std::set<const TOrvexServerClient*> stranger;
  std::deque<TOrvexServerClient*> waiting;  // the stranger's guesses, in the order they wait
  int burst = 5, newcomersClosed = 0, newcomersIn = 0;
  std::int64_t nextAnswerMs = kStartMs, lastNewcomerClosedMs = -1;
  for (std::int64_t now = kStartMs; now <= kEndMs; now += kStepMs) {
    playing->lastPingMs = now;
    for (TOrvexServerClient* c : address.Watchdog(now)) {
      ASSERT_NE(c, playing);
      stranger.erase(c);
    }
    // The address's checks answer the stranger's guesses in turn.
    while (!waiting.empty() && (burst > 0 || now >= nextAnswerMs)) {
      if (burst > 0) {
        --burst;
      } else {
        nextAnswerMs = now + kPaceMs;
      }
      address.Refuse(waiting.front(), now, true);
      waiting.pop_front();
    }
    // The stranger fills its places again, one guess each.
    while (now < kStopMs && static_cast<int>(stranger.size()) < kPreLoginPerAddress) {
      TOrvexServerClient* c = address.Connect(now);
      ASSERT_NE(c, nullptr);
      const auto closed = address.EnforceBound(now);
      ASSERT_LE(closed.size(), 1u);
      if (!closed.empty() && closed[0].client == c) break;  // its address's places are all in line
      if (!closed.empty()) {
        ASSERT_FALSE(closed[0].inLine) << "a stranger's newcomer closed a connection in line";
        stranger.erase(closed[0].client);
      }
      stranger.insert(c);
      address.Hold(c);
      waiting.push_back(c);
    }
    // None of the stranger's connections outlives its time to retype: the watchdog closes it then.
    int inLine = 0;
    for (int i = 0; i < address.Clients().Count(); ++i) {
      const TOrvexServerClient* c = address.Clients().At(i);
      if (PreLoginAddress::InLine(c, now)) ++inLine;
      if (stranger.count(c) != 0) {
        EXPECT_TRUE(PreLoginAddress::InLine(c, now)) << "at " << now - kStartMs << " ms";
      }
    }
    // A newcomer of the address: closed only when its address's places are all in line.
    TOrvexServerClient* newcomer = address.Connect(now);
    ASSERT_NE(newcomer, nullptr);
    const auto closed = address.EnforceBound(now);
    if (!closed.empty()) {
      EXPECT_EQ(inLine, kPreLoginPerAddress) << "at " << now - kStartMs << " ms";
    }
    ASSERT_LE(closed.size(), 1u);
    for (const auto& c : closed) {
      ASSERT_NE(c.client, playing) << "the player who logged in";
      if (c.client != newcomer) {
        ASSERT_FALSE(c.inLine) << "a connection in line was closed for a newcomer";
        stranger.erase(c.client);
      }
    }
    if (closed.empty() || closed[0].client != newcomer) {
      ++newcomersIn;
      address.Accept(newcomer, now);  // it logs in; honest logins are not what is measured here
    } else {
      ++newcomersClosed;
      lastNewcomerClosedMs = now;
    }
  }
  EXPECT_GT(newcomersClosed, 0) << "the stranger never held its address's places";
  EXPECT_GT(newcomersIn, 0);
  EXPECT_LT(lastNewcomerClosedMs, kStopMs + kRetypeGraceMs) << "the penalty outlasted the abuse";
  bool kept = false;
  for (int i = 0; i < address.Clients().Count(); ++i) kept = kept || address.Clients().At(i) == playing;
  EXPECT_TRUE(kept) << "the player who logged in lost its connection";
  RecordProperty("newcomersClosed", newcomersClosed);
  RecordProperty("newcomersIn", newcomersIn);
  RecordProperty("lastClosedAfterStopMs", static_cast<int>(lastNewcomerClosedMs - kStopMs));
}

}  // namespace
}  // namespace orvex
