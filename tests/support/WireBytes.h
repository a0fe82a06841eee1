// Byte-level helpers of the test harness. They are written independently of the server's own
// encoders (bitwise CRC instead of a table, a hand-rolled Base64, OpenSSL for MD5 and AES) so that a
// test built on them cannot agree with a mistake in the code it checks.
// All functions are pure and may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::testing {

using Bytes = std::vector<uint8_t>;

// Reflected CRC-32, polynomial 0xEDB88320, register starting at `crc`, no final XOR.
uint32_t Crc32(const uint8_t* data, size_t length, uint32_t crc = 0);
inline uint32_t Crc32(const Bytes& data) { return Crc32(data.data(), data.size()); }

void PutLe16(Bytes& out, uint16_t value);
void PutLe32(Bytes& out, uint32_t value);
void PutLe64(Bytes& out, uint64_t value);
void PutBe16(Bytes& out, uint16_t value);
void PutBe32(Bytes& out, uint32_t value);
// Reads return 0 when the range lies outside the data.
uint16_t GetLe16(const Bytes& data, size_t offset);
uint32_t GetLe32(const Bytes& data, size_t offset);
uint64_t GetLe64(const Bytes& data, size_t offset);
uint16_t GetBe16(const Bytes& data, size_t offset);
uint32_t GetBe32(const Bytes& data, size_t offset);
// Appends the text and one 0 byte.
void PutCString(Bytes& out, std::string_view text);

Bytes FromText(std::string_view text);
std::string ToText(const Bytes& data);
// "ff 00 14" (blanks optional) to bytes; used for golden vectors in tests.
Bytes FromHex(std::string_view hex);
std::string ToHexLower(const uint8_t* data, size_t length);
inline std::string ToHexLower(const Bytes& data) { return ToHexLower(data.data(), data.size()); }

std::string Md5HexLower(std::string_view text);
// Base64 with CR LF after every 76 output characters (so also at the very end when the input is a
// multiple of 57 bytes).
std::string Base64Lines(const uint8_t* data, size_t length);
inline std::string Base64Lines(std::string_view text) {
  return Base64Lines(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
// Decodes Base64, skipping every character outside the alphabet.
Bytes Base64Decode(std::string_view text);

// AES-256-CBC over `plain` zero-filled to a whole number of blocks (at least one), returned as
// lowercase hexadecimal. `key` must be 32 bytes, `iv` at least 16 (the first 16 are used).
std::string Aes256CbcZeroFillHex(std::string_view plain, std::string_view key, std::string_view iv);
// Inverse of the above, trailing zero bytes removed; empty on failure.
std::string Aes256CbcDecryptHex(std::string_view hex, std::string_view key, std::string_view iv);

}  // namespace orvex::testing
