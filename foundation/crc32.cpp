/*
 * Computes the reflected CRC-32 a byte at a time from a table built at compile time. The caller
 * keeps the register and can feed a message in pieces.
 */
#include "foundation/crc32.h"

#include <array>

namespace orvex {

namespace {

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    // Each entry is the byte's remainder after eight shift-and-XOR steps.
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
    table[i] = value;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

void CRC32Update(const void* data, std::size_t length, uint32_t& crc) noexcept {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t value = crc;
  // The low register byte XOR the input byte selects the entry.
  for (std::size_t i = 0; i < length; ++i) value = (value >> 8) ^ kCrcTable[(value ^ bytes[i]) & 0xFFu];
  crc = value;
}

}  // namespace orvex
