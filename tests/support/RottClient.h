// A scripted Rise of the Triad game client for whole-program tests and benchmarks: it logs in with
// game-server type 1, registers on the relay and then speaks the game's packets with the in-process
// packet server: the player search, the preamble, time sync and one command per tick. Every packet is
// built by hand from its byte layout, with a bitwise CRC-16 apart from the server's table.
// Each object is used by one thread at a time.
#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/PlayerClient.h"
#include "support/WireBytes.h"

namespace orvex::testing {

// CRC-16/ARC (reflected 0xA001, initial 0, no final XOR), bit by bit.
uint16_t Crc16Arc(const uint8_t* data, size_t length);
inline uint16_t Crc16Arc(const Bytes& data) { return Crc16Arc(data.data(), data.size()); }

inline constexpr IpxNode kRottServerNode = {1, 1, 1, 1, 1, 1};

// One datagram of the packet server taken apart: the data part is either a set-up record (no CRC)
// or a game packet followed by its CRC-16; the caller knows which phase it is in.
struct RottDatagram {
  IpxNode dest{};
  IpxNode src{};
  int32_t clock = 0;
  Bytes raw;
  // The data part (IPX length - 38 bytes from offset 34).
  Bytes Data() const;
  // The data part without its last two bytes; crcOk tells whether they are its CRC-16.
  Bytes Game(bool* crcOk = nullptr) const;
};

// The 16-byte command a scripted client sends for tick `t`: type 1, the tick, its player number.
Bytes RottMove(int32_t t, int player);
// A record {client, playernumber, command, extra, numplayers} of five little-endian SmallInts.
Bytes RottSetup(int client, int number, int command, int extra = 0, int players = 0);

class RottClient {
 public:
  PlayerClient Tcp;
  UdpEndpoint Udp;

  // Login (game-server type 1, `params.gameParam` players), then the registration; waits for the
  // bare 30-byte reply, dropping game datagrams of the server that may come first.
  bool Join(uint16_t tcpPort, LoginParams params, std::string* error = nullptr, int timeoutMs = 5000);
  const IpxNode& Node() const { return FNode; }
  // The registration datagram (again): its bare reply carries no game data, so a script passes it over.
  bool SendRegistration();

  // A datagram from this client's node to the server's node with `data` (and its CRC when asked).
  bool Send(const Bytes& data, bool withCrc, int32_t clock = 0);
  std::optional<RottDatagram> Receive(int timeoutMs);

  // The player search: announce and take the number (0 when none came), confirm it, and wait for
  // the end of the search (which comes once every player has confirmed).
  int Announce(int timeoutMs = 5000);
  bool Confirm(int number) { return Send(RottSetup(1, number, 4), false); }
  bool WaitSearchEnd(int timeoutMs = 5000) { return WaitSetup(5, timeoutMs); }
  // Waits for a set-up record of the server with this command (1: a search round), dropping
  // every other datagram.
  bool WaitSetup(int command, int timeoutMs);

 private:
  IpxNode FNode{};
  uint16_t FRelayPort = 0;
};

// A client's part once the game has started, driven by the datagrams it receives: it answers sync
// packets (phases 0 to 3 and 6 are sent back), takes the start packet's clock time, sends its command
// for every tick from the first game tick on, `window` ticks ahead of the server packets it received,
// and answers a request for commands with a fixup holding them.
class RottPlayerScript {
 public:
  explicit RottPlayerScript(int number) : FNumber(number) {}

  void Handle(RottClient& client, const RottDatagram& datagram);

  int window = 4;
  std::set<int32_t> skip;      // ticks whose command is only sent when asked for
  int32_t quitAt = INT32_MAX;  // the tick whose command is a quit (type 6); none after it
  bool keepPackets = true;

  // What came in.
  int32_t startClock = INT32_MIN;
  int startPackets = 0;
  std::vector<int> syncPhases;
  std::vector<int32_t> serverTicks;               // ticks of the server packets, in arrival order
  std::vector<uint64_t> serverTimesNs;            // steady clock at each server packet
  std::map<int32_t, Bytes> serverPackets;         // when keepPackets
  std::vector<std::pair<int32_t, int>> requests;  // (tick, count) of the requests for commands
  std::vector<Bytes> fixups;                      // server packets resent to this client
  int crcFailures = 0;

  int32_t FirstTick() const { return startClock + 70; }

 private:
  void SendCommand(RottClient& client, int32_t t);
  Bytes Command(int32_t t) const;

  int FNumber;
  int32_t FNextCommand = INT32_MIN;
};

}  // namespace orvex::testing
