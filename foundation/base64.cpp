/*
 * Converts bytes to Base64 and back. Encoding uses the 64-character alphabet. Decoding goes
 * through a 256-entry reverse table built at compile time, in which every byte outside the
 * alphabet maps to -1 and is skipped. The text and file forms wrap the two byte-level routines:
 * Base64Decode passes the decoded bytes through SanitizeUtf8, file encoding reads the whole file
 * first, and file decoding decodes everything before it creates the file. Failures to open, read
 * or write a file raise std::system_error carrying errno.
 */
#include "foundation/base64.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "foundation/FrennUtils.h"

namespace orvex {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kGroupsPerLine = 19;  // 76 characters

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  // Every entry starts at -1, so only the 64 alphabet characters decode; the loop below then
  // stores each character's index.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr std::array<std::int8_t, 256> kDecode = MakeDecodeTable();

// Replaces every byte of an invalid UTF-8 sequence by U+FFFD.
std::string SanitizeUtf8(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  text.reserve(bytes.size());
  const auto* p = reinterpret_cast<const char*>(bytes.data());
  std::size_t i = 0;
  // The loop ends only if NextCodePoint moves i forward on every call; the bytes between start and
  // the new i are one code point.
  while (i < bytes.size()) {
    const std::size_t start = i;
    // A U+FFFD in the text has these same three bytes.
    if (NextCodePoint(p, bytes.size(), i) == 0xFFFD) {
      text.append("\xEF\xBF\xBD");
    } else {
      text.append(p + start, i - start);
    }
  }
  return text;
}

std::vector<std::uint8_t> ReadWholeFile(const std::string& fileName) {
  std::ifstream file(fileName, std::ios::binary);
  if (!file)
    throw std::system_error(errno, std::generic_category(), "Unable to open file \"" + fileName + "\"");
  // The extra parentheses make this a vector built from the iterator pair rather than a function
  // declaration; the iterators read every byte unformatted.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Only badbit counts as a read failure; reaching end of file is the normal stop.
  if (file.bad())
    throw std::system_error(errno, std::generic_category(), "Unable to read file \"" + fileName + "\"");
  return bytes;
}

}  // namespace

std::string Base64EncodeBytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Four characters per started group of three bytes, plus CR LF per 57 bytes (19 groups); for
  // example, 57 bytes reserve 76 + 2 = 78.
  out.reserve((bytes.size() + 2) / 3 * 4 + bytes.size() / 57 * 2);
  std::size_t i = 0;
  int groups = 0;
  // Only complete three-byte groups are handled here, and each may be followed by a line break; i
  // stops at the 0 to 2 leftover bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
    if (++groups == kGroupsPerLine) {
      out.append("\r\n");
      groups = 0;
    }
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The tail is padded with zero bits: one byte "M" gives "TQ==", two bytes "Ma" give "TWE=".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::vector<std::uint8_t> Base64DecodeBytes(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int count = 0;
  for (const char ch : text) {
    const std::int8_t v = kDecode[static_cast<unsigned char>(ch)];
    // Padding, CR, LF and any other character are dropped, so text after an "=" still decodes as
    // further groups.
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      bytes.push_back(static_cast<std::uint8_t>(acc >> 16));
      bytes.push_back(static_cast<std::uint8_t>(acc >> 8));
      bytes.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      count = 0;
    }
  }
  // A last incomplete group gives the whole bytes it holds.
  if (count == 2) {
    // Two characters hold 12 bits, and the top 8 form one byte; for example, "TQ" gives 19 * 64 +
    // 16 = 1232, and 1232 >> 4 = 77 (0x4D). A single leftover character holds only 6 bits and
    // yields nothing.
    bytes.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (count == 3) {
    // Three characters hold 18 bits: two whole bytes and two spare low bits; the casts drop the
    // higher bits.
    bytes.push_back(static_cast<std::uint8_t>(acc >> 10));
    bytes.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return bytes;
}

std::string Base64Encode(const std::string& text) {
  return Base64EncodeBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string Base64Decode(const std::string& text) { return SanitizeUtf8(Base64DecodeBytes(text)); }

std::string Base64EncodeFile(const std::string& fileName) {
  return Base64EncodeBytes(ReadWholeFile(fileName));
}

void Base64DecodeToFile(const std::string& text, const std::string& fileName) {
  const std::vector<std::uint8_t> bytes = Base64DecodeBytes(text);
  // The file is opened only after decoding, and any existing contents are discarded.
  std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
  if (!file)
    throw std::system_error(errno, std::generic_category(), "Unable to create file \"" + fileName + "\"");
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a failed write shows up in the stream state checked next.
  file.close();
  if (!file)
    throw std::system_error(errno, std::generic_category(), "Unable to write file \"" + fileName + "\"");
}

}  // namespace orvex
