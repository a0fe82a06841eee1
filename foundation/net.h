#pragma once

#include <cstdint>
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

// Big-endian (network order) access at a pointer; the pointer needs no alignment.
uint16_t ReadBigEndian16(const void* source) noexcept;
uint32_t ReadBigEndian32(const void* source) noexcept;
// Stores value in network order at destination and returns the stored bytes read as a host-order
// integer (the swapped value on this little-endian machine).
uint16_t WriteBigEndian16(uint16_t value, void* destination) noexcept;
uint32_t WriteBigEndian32(uint32_t value, void* destination) noexcept;

}  // namespace orvex
