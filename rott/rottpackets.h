#pragma once
// Rise of the Triad network packets as the game's clients send them inside IPX
// datagrams, and the CRC-16 that protects them.
//
// Datagram layout, both directions (offsets; everything after the 30-byte IPX
// header is little-endian):
//   0  IPX header, its length field the whole datagram length
//   30 Int32 the sender's packet clock
//   34 n bytes: a game packet, or a 10-byte set-up record
//   34+n UInt16 CRC-16 of the n bytes (game packets only)
//   then Int32 0
// So the IPX length is n + 38 without a CRC and n + 40 with one.
//
// Every routine here is a free function over caller-owned memory with a length
// it checks; none throws or allocates. Safe from any thread.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/ipx.h"

namespace orvex {

// ---- sizes and limits -------------------------------------------------------------------------

// The largest game packet that fits a 1424-byte datagram with its framing
// (1424 - 30 - 4 - 2 - 4): the receive area and every packet buffer.
inline constexpr std::size_t kRottDataSize = 1384;
inline constexpr std::size_t kRottFraming = 38;       // header, clock and trailing zero
inline constexpr std::size_t kRottClockOffset = 30;   // the sender's packet clock
inline constexpr std::size_t kRottDataOffset = 34;    // the packet itself
inline constexpr std::uint16_t kRottSocket = 0x882A;  // both sockets of every datagram
inline constexpr int kRottMaxPlayers = 11;            // players the game tables hold
inline constexpr int kRottNodeSlots = 15;             // server, 13 players, broadcast
inline constexpr int kRottBroadcastSlot = 14;
inline constexpr int kRottRing = 256;  // ticks every game table remembers
inline constexpr int kRottTicIntervalMs = 1000 / 35;

// ---- set-up record (the player search) -----------------------------------------------------

inline constexpr std::size_t kSetupDataSize = 10;
enum TSetupCommand : std::int16_t {
  scSearch = 1,    // server, broadcast
  scAnnounce = 2,  // client
  scAssign = 3,    // server, to one node
  scConfirm = 4,   // client
  scFinished = 5,  // server, broadcast
  scNewNode = 6,   // server, broadcast
};

// TSetupData: five SmallInt at 0 client, 2 playernumber, 4 command, 6 extra, 8 numplayers.
struct TSetupData {
  std::int16_t client = 0;
  std::int16_t playernumber = 0;
  std::int16_t command = 0;
  std::int16_t extra = 0;
  std::int16_t numplayers = 0;
};
// Reads a record from the first 10 of `len` bytes; false when fewer were received.
bool ReadSetupData(const std::uint8_t* data, std::size_t len, TSetupData& out);
void WriteSetupData(const TSetupData& s, std::uint8_t out[kSetupDataSize]);

// ---- game packets --------------------------------------------------------------------------

// Type bytes (the first byte of every game packet).
enum TRottPacketType : std::uint8_t {
  ptMove = 1,
  ptRequest = 2,
  ptFixup = 3,
  ptText = 4,
  ptPause = 5,
  ptQuit = 6,
  ptSync = 7,
  ptRemoteRidicule = 8,
  ptServer = 12,
  ptStart = 13,
  ptGameDescription = 15,
  ptStartGame = 16,
  ptGameMaster = 17,
  ptGameAck = 18,
  ptExit = 19,
  ptGameEnd = 20,
  ptCheckSync = 21,
  ptMoveWithSound = 22,
  ptEndGame = 24,
};

// Record offsets used by the server.
namespace rottoff {
inline constexpr std::size_t kType = 0;
inline constexpr std::size_t kTime = 4;        // Int32 of most packets; `phase` of types 7 and 13
inline constexpr std::size_t kNumPackets = 8;  // Byte of types 2, 3 and 12
inline constexpr std::size_t kSubPackets = 9;  // sub-packets of types 3 and 12
inline constexpr std::size_t kSyncPhase = 4;
inline constexpr std::size_t kSyncClockTime = 8;
inline constexpr std::size_t kSyncDelta = 12;
}  // namespace rottoff

inline constexpr std::size_t kMoveSize = 16;        // fixed part of TMoveType
inline constexpr std::size_t kRequestSize = 12;     // TCOM_RequestType
inline constexpr std::size_t kSyncPacketSize = 48;  // Tsyncpackettype
inline constexpr std::size_t kGamePlayerSize = 20;  // TCOM_GamePlayerType
inline constexpr std::size_t kGameMasterSize = 296;
inline constexpr std::size_t kGameAckSize = 2;
inline constexpr std::size_t kTextSize = 44;          // the largest command a player's slot keeps
inline constexpr std::size_t kMoveSoundSize = 273;    // a player command buffer
inline constexpr std::size_t kServerHeaderSize = 11;  // what the size table says of type 12
inline constexpr std::size_t kFixupHeaderSize = 9;    // type, 3 zero bytes, time, numpackets

// The size of a game packet of this type; 0 for a type without a size
// (0, 7, 9, 13, 14, 26..255).
int RottPacketSizeOfType(std::uint8_t type);

// Size of a server packet (type 12) of `len` bytes: 9 plus the sizes of its
// `numpackets` sub-packets measured one after the other; for any other type
// the size of its type. 0 when a sub-packet has no size or would end beyond
// `len`.
int RottServerPacketSize(const std::uint8_t* pkt, std::size_t len);

// CRC-16/ARC: reflected polynomial 0xA001, initial 0, no final XOR. A count of
// 0 gives 0.
std::uint16_t CalculateCRC16(const std::uint8_t* data, std::size_t count);
// Entry i of the table CalculateCRC16 uses.
std::uint16_t Crc16TableEntry(std::uint8_t index);

// Little-endian fields of game packets.
inline std::int32_t RottReadI32(const std::uint8_t* p) {
  std::uint32_t v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                    (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  return static_cast<std::int32_t>(v);
}
inline void RottWriteI32(std::int32_t value, std::uint8_t* p) {
  const auto v = static_cast<std::uint32_t>(value);
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint16_t RottReadU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline void RottWriteU16(std::uint16_t v, std::uint8_t* p) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// ---- datagrams -------------------------------------------------------------------------------

// The data part of a received datagram: the IPX length field minus 38, read as
// a signed 16-bit value. Nothing when that is 0 or less or the datagram holds
// fewer bytes than the length field claims.
struct TRottDatagramData {
  const std::uint8_t* data = nullptr;  // at offset 34 of the datagram
  int length = 0;                      // L
  std::int32_t clock = 0;              // the sender's packet clock
  TIPXNode source;                     // the source node
};
bool RottDatagramData(const std::uint8_t* datagram, std::size_t len, TRottDatagramData& out);

// A game packet taken from the data part: the last two of the L bytes are the
// CRC-16 of the others. False when L is 2 or less, or the packet is larger
// than the receive area (kRottDataSize).
struct TRottGamePacket {
  const std::uint8_t* data = nullptr;
  int length = 0;  // L - 2
  bool bad = false;
};
bool RottGamePacket(const TRottDatagramData& d, TRottGamePacket& out);

// Builds a datagram of the server to `dest`: checkSum 0xFFFF, the length,
// transControl and pType 0, destination network 0, `dest`, socket 0x882A;
// source network 0, node 01 01 01 01 01 01, socket 0x882A; then `clock`, the
// `size` packet bytes, their CRC-16 when `withCRC`, and an Int32 0. Returns
// the datagram length, or 0 when it would not fit `cap` bytes.
std::size_t RottBuildDatagram(const TIPXNode& dest, std::int32_t clock, const std::uint8_t* data,
                              std::size_t size, bool withCRC, std::uint8_t* out, std::size_t cap);

// The server's own node and the broadcast node.
inline TIPXNode RottServerNode() {
  TIPXNode n;
  std::memset(n.bytes, 0x01, 6);
  return n;
}
inline TIPXNode RottBroadcastNode() {
  TIPXNode n;
  std::memset(n.bytes, 0xFF, 6);
  return n;
}

}  // namespace orvex
