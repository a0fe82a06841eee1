/*
 * Implements the packet helpers: a CRC-16 table built at compile time, a size table by type byte,
 * and the reading, framing and checking of set-up records and datagrams. A received datagram goes
 * through RottDatagramData for its data part, then RottGamePacket splits off the CRC and checks
 * it. RottServerPacketSize walks a server packet's sub-packets, and RottBuildDatagram frames
 * outgoing packets. No state is shared; each call touches only the caller's buffers.
 */
#include "rott/rottpackets.h"

#include <array>

namespace orvex {

namespace {

constexpr std::array<std::uint16_t, 256> MakeCrc16Table() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001u : crc >> 1;
    t[i] = static_cast<std::uint16_t>(crc);
  }
  return t;
}

constexpr std::array<std::uint16_t, 256> kCrc16Table = MakeCrc16Table();
// Pins two entries so that a change to the generator loop stops the build.
static_assert(kCrc16Table[1] == 0xC0C1 && kCrc16Table[255] == 0x4040);

// Sizes by type byte; 0 = no size.
constexpr std::array<std::int16_t, 26> kSizes = {
    0,    // 0
    16,   // 1  move
    12,   // 2  request
    12,   // 3  fixup
    44,   // 4  text
    8,    // 5  pause
    8,    // 6  quit
    0,    // 7  sync
    12,   // 8  remote ridicule
    0,    // 9
    8,    // 10
    8,    // 11
    11,   // 12 server packet header
    0,    // 13 start
    0,    // 14
    20,   // 15 game description
    20,   // 16 start game
    296,  // 17 game master
    2,    // 18 game ack
    8,    // 19 exit
    8,    // 20 game end
    28,   // 21 check sync
    273,  // 22 move with sound
    8,    // 23
    8,    // 24 end game
    8,    // 25
};

void WriteI16(std::int16_t v, std::uint8_t* p) { RottWriteU16(static_cast<std::uint16_t>(v), p); }
std::int16_t ReadI16(const std::uint8_t* p) { return static_cast<std::int16_t>(RottReadU16(p)); }

}  // namespace

// Each field is a little-endian UInt16 read as signed, so bytes FF FF give -1.
bool ReadSetupData(const std::uint8_t* data, std::size_t len, TSetupData& out) {
  if (data == nullptr || len < kSetupDataSize) return false;
  out.client = ReadI16(data);
  out.playernumber = ReadI16(data + 2);
  out.command = ReadI16(data + 4);
  out.extra = ReadI16(data + 6);
  out.numplayers = ReadI16(data + 8);
  return true;
}

void WriteSetupData(const TSetupData& s, std::uint8_t out[kSetupDataSize]) {
  WriteI16(s.client, out);
  WriteI16(s.playernumber, out + 2);
  WriteI16(s.command, out + 4);
  WriteI16(s.extra, out + 6);
  WriteI16(s.numplayers, out + 8);
}

// A type of 26 or more gives 0, the same as a type without a size, so callers treat both alike.
int RottPacketSizeOfType(std::uint8_t type) { return type < kSizes.size() ? kSizes[type] : 0; }

int RottServerPacketSize(const std::uint8_t* pkt, std::size_t len) {
  if (pkt == nullptr || len == 0) return 0;
  if (pkt[rottoff::kType] != ptServer) return RottPacketSizeOfType(pkt[rottoff::kType]);
  // At least 9 bytes are needed so that the count at offset 8 can be read; a count of 0 then gives
  // 9.
  if (len < rottoff::kSubPackets) return 0;
  std::size_t at = rottoff::kSubPackets;
  const int count = pkt[rottoff::kNumPackets];
  // Example: count 2 with a move (16) and a quit (8) gives at = 9, 25, 33, and 33 is returned.
  for (int i = 0; i < count; ++i) {
    if (at >= len) return 0;
    const int size = RottPacketSizeOfType(pkt[at]);
    if (size == 0 || at + static_cast<std::size_t>(size) > len) return 0;
    at += static_cast<std::size_t>(size);
  }
  return static_cast<int>(at);
}

std::uint16_t CalculateCRC16(const std::uint8_t* data, std::size_t count) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < count; ++i)
    crc = static_cast<std::uint16_t>(kCrc16Table[(data[i] ^ crc) & 0xFF] ^ (crc >> 8));
  return crc;
}

std::uint16_t Crc16TableEntry(std::uint8_t index) { return kCrc16Table[index]; }

bool RottDatagramData(const std::uint8_t* datagram, std::size_t len, TRottDatagramData& out) {
  if (datagram == nullptr || len < kRottDataOffset) return false;
  // The big-endian length field minus 38 is cast to signed 16 bits, so a field of 30 gives -8 and
  // is refused below.
  const int l = static_cast<std::int16_t>(IpxReadBE16(datagram + ipxoff::kLength) - kRottFraming);
  if (l <= 0) return false;
  if (kRottDataOffset + static_cast<std::size_t>(l) > len) return false;
  out.data = datagram + kRottDataOffset;
  out.length = l;
  out.clock = RottReadI32(datagram + kRottClockOffset);
  out.source = TIPXNode::FromBytes(datagram + ipxoff::kSrcNode);
  return true;
}

bool RottGamePacket(const TRottDatagramData& d, TRottGamePacket& out) {
  // At least one packet byte must precede the 2-byte CRC. A CRC mismatch only sets bad; the packet
  // is still returned for the caller to judge.
  if (d.data == nullptr || d.length <= 2) return false;
  const int n = d.length - 2;
  if (static_cast<std::size_t>(n) > kRottDataSize) return false;
  out.data = d.data;
  out.length = n;
  out.bad = CalculateCRC16(d.data, static_cast<std::size_t>(n)) != RottReadU16(d.data + n);
  return true;
}

std::size_t RottBuildDatagram(const TIPXNode& dest, std::int32_t clock, const std::uint8_t* data,
                              std::size_t size, bool withCRC, std::uint8_t* out, std::size_t cap) {
  // Example: a 16-byte move with a CRC needs 16 + 38 + 2 = 56 bytes.
  const std::size_t total = size + kRottFraming + (withCRC ? 2 : 0);
  if (total > cap || total > kIpxMaxDatagram) return 0;
  // Zeroing first leaves transControl, pType, both networks and the trailing Int32 at 0 without
  // writing them.
  std::memset(out, 0, total);
  IpxWriteBE16(0xFFFF, out + ipxoff::kCheckSum);
  IpxWriteBE16(static_cast<std::uint16_t>(total), out + ipxoff::kLength);
  std::memcpy(out + ipxoff::kDestNode, dest.bytes, 6);
  IpxWriteBE16(kRottSocket, out + ipxoff::kDestSocket);
  // The source node is the server's own, the same six 0x01 bytes that RottServerNode gives.
  std::memset(out + ipxoff::kSrcNode, 0x01, 6);
  IpxWriteBE16(kRottSocket, out + ipxoff::kSrcSocket);
  RottWriteI32(clock, out + kRottClockOffset);
  if (size != 0) std::memcpy(out + kRottDataOffset, data, size);
  std::size_t at = kRottDataOffset + size;
  if (withCRC) {
    RottWriteU16(CalculateCRC16(data, size), out + at);
    at += 2;
  }
  // The trailing Int32 0 is already cleared.
  return total;
}

}  // namespace orvex
