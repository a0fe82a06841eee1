#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex {

// Reflected CRC-32 (polynomial 0xEDB88320), table driven. The framed messages start the register at 0
// and apply no final XOR, so "123456789" gives 0x2DFD2D88. Over zero bytes crc is left unchanged.
// Thread safe (pure function over a constant table).
void CRC32Update(const void* data, std::size_t length, uint32_t& crc) noexcept;

}  // namespace orvex
