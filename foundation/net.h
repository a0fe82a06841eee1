#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace orvex {

// An IPv4 address and a UDP port standing in for an IPX node address (6 bytes, no padding). The relay
// decides the byte order of the contents. All routines here are thread safe.
#pragma pack(push, 1)
struct PackedIP {
  uint32_t host;
  uint16_t port;
};
#pragma pack(pop)
static_assert(sizeof(PackedIP) == 6, "PackedIP must be 6 bytes");

using TIPAddress = PackedIP;

// "%d.%d.%d.%d" of the four bytes of address, the lowest-valued byte first, so an address held in
// network order prints in its usual dotted form.
std::string IPToString(uint32_t address);

// Copies the 6 bytes (host, then port).
void CopyIPAddress(const PackedIP& source, PackedIP& destination) noexcept;
// The same for a raw 6-byte node address (e.g. the node field of an IPX header).
void CopyIPAddress(const PackedIP& source, uint8_t (&destination)[6]) noexcept;

constexpr uint16_t Swap16(uint16_t value) noexcept {
  return static_cast<uint16_t>((value >> 8) | (value << 8));
}
constexpr uint32_t Swap32(uint32_t value) noexcept {
  return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) | (value << 24);
}

// Big-endian (network order) access at a pointer; the pointer needs no alignment. Inline: the relay
// reads its datagram headers with them.
inline uint16_t ReadBigEndian16(const void* source) noexcept {
  const auto* b = static_cast<const uint8_t*>(source);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

inline uint32_t ReadBigEndian32(const void* source) noexcept {
  const auto* b = static_cast<const uint8_t*>(source);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// Stores value in network order at destination and returns the stored bytes read as a host-order
// integer (the swapped value on this little-endian machine).
inline uint16_t WriteBigEndian16(uint16_t value, void* destination) noexcept {
  auto* b = static_cast<uint8_t*>(destination);
  b[0] = static_cast<uint8_t>(value >> 8);
  b[1] = static_cast<uint8_t>(value);
  uint16_t stored;
  std::memcpy(&stored, b, sizeof stored);
  return stored;
}

inline uint32_t WriteBigEndian32(uint32_t value, void* destination) noexcept {
  auto* b = static_cast<uint8_t*>(destination);
  b[0] = static_cast<uint8_t>(value >> 24);
  b[1] = static_cast<uint8_t>(value >> 16);
  b[2] = static_cast<uint8_t>(value >> 8);
  b[3] = static_cast<uint8_t>(value);
  uint32_t stored;
  std::memcpy(&stored, b, sizeof stored);
  return stored;
}

}  // namespace orvex
