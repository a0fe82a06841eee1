#include "foundation/net.h"

#include <cstdio>
#include <cstring>

namespace orvex {

std::string IPToString(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address & 0xFFu, (address >> 8) & 0xFFu,
                (address >> 16) & 0xFFu, (address >> 24) & 0xFFu);
  return text;
}

void CopyIPAddress(const PackedIP& source, PackedIP& destination) noexcept {
  std::memmove(&destination, &source, sizeof(PackedIP));
}

void CopyIPAddress(const PackedIP& source, uint8_t (&destination)[6]) noexcept {
  std::memcpy(destination, &source, sizeof(PackedIP));
}

uint16_t ReadBigEndian16(const void* source) noexcept {
  const auto* b = static_cast<const uint8_t*>(source);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t ReadBigEndian32(const void* source) noexcept {
  const auto* b = static_cast<const uint8_t*>(source);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

uint16_t WriteBigEndian16(uint16_t value, void* destination) noexcept {
  auto* b = static_cast<uint8_t*>(destination);
  b[0] = static_cast<uint8_t>(value >> 8);
  b[1] = static_cast<uint8_t>(value);
  uint16_t stored;
  std::memcpy(&stored, b, sizeof stored);
  return stored;
}

uint32_t WriteBigEndian32(uint32_t value, void* destination) noexcept {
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
