/*
 * Builds and takes apart wire bytes for tests: it writes integers little- or big-endian and reads
 * them back, and it converts to and from text, hex and base64. It also computes a bitwise CRC-32,
 * an MD5 hex digest and AES-256-CBC through OpenSSL's EVP calls. The readers return 0 when the
 * field does not fit in the data. The cipher helpers turn padding off and work in whole 16-byte
 * blocks: encryption fills the text with zero bytes, and decryption strips trailing zero bytes.
 */
#include "support/WireBytes.h"

#include <openssl/evp.h>

#include <memory>

namespace orvex::testing {

// The register is neither preset nor inverted here, so calls can be chained over split data. The
// usual CRC-32 is ~Crc32(data, n, 0xFFFFFFFF).
uint32_t Crc32(const uint8_t* data, size_t length, uint32_t crc) {
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

// Low byte first: 0x1234 gives 34 12. PutBe16 gives 12 34.
void PutLe16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}
void PutLe32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void PutLe64(Bytes& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void PutBe16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}
void PutBe32(Bytes& out, uint32_t value) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

namespace {
uint64_t GetLe(const Bytes& data, size_t offset, int count) {
  // Written so that offset + count cannot overflow. Data that is too short reads as 0, which looks
  // the same as a real zero.
  if (offset > data.size() || data.size() - offset < static_cast<size_t>(count)) return 0;
  uint64_t value = 0;
  // Walks from the last byte to the first: the bytes 34 12 give 0x1234.
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | data[offset + i];
  return value;
}
uint64_t GetBe(const Bytes& data, size_t offset, int count) {
  if (offset > data.size() || data.size() - offset < static_cast<size_t>(count)) return 0;
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | data[offset + i];
  return value;
}
}  // namespace

uint16_t GetLe16(const Bytes& data, size_t offset) { return static_cast<uint16_t>(GetLe(data, offset, 2)); }
uint32_t GetLe32(const Bytes& data, size_t offset) { return static_cast<uint32_t>(GetLe(data, offset, 4)); }
uint64_t GetLe64(const Bytes& data, size_t offset) { return GetLe(data, offset, 8); }
uint16_t GetBe16(const Bytes& data, size_t offset) { return static_cast<uint16_t>(GetBe(data, offset, 2)); }
uint32_t GetBe32(const Bytes& data, size_t offset) { return static_cast<uint32_t>(GetBe(data, offset, 4)); }

void PutCString(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

Bytes FromText(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string ToText(const Bytes& data) { return std::string(data.begin(), data.end()); }

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Anything that is not a hex digit is skipped, so "12 ab" and "12:AB" both give 12 AB. A last
// unpaired digit is dropped.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  int high = -1;
  for (char c : hex) {
    int v = HexValue(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

std::string ToHexLower(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

std::string Md5HexLower(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Its return value is not checked; length comes back as 16 for MD5.
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  return ToHexLower(digest, length);
}

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Pads with "=" and puts CR LF after every 19 groups, which is 76 characters a line. With 57 bytes
// the line ends in CR LF even at the end of the text.
std::string Base64Lines(const uint8_t* data, size_t length) {
  std::string out;
  size_t groups = 0;
  for (size_t i = 0; i < length; i += 3) {
    // A last group of the single byte 0x4D gives the triple 0x4D0000 and the text "TQ==".
    uint32_t triple = static_cast<uint32_t>(data[i]) << 16;
    size_t have = length - i < 3 ? length - i : 3;
    if (have > 1) triple |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (have > 2) triple |= data[i + 2];
    out.push_back(kAlphabet[(triple >> 18) & 63]);
    out.push_back(kAlphabet[(triple >> 12) & 63]);
    out.push_back(have > 1 ? kAlphabet[(triple >> 6) & 63] : '=');
    out.push_back(have > 2 ? kAlphabet[triple & 63] : '=');
    if (++groups % 19 == 0) out += "\r\n";
  }
  return out;
}

// Characters outside the alphabet are skipped, among them "=" and line ends. Fewer than 8 bits
// left over at the end are dropped.
Bytes Base64Decode(std::string_view text) {
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const char* p = nullptr;
    for (const char* a = kAlphabet; *a; ++a)
      if (*a == c) p = a;
    if (!p) continue;
    acc = (acc << 6) | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Outputs the top 8 of the bits collected and keeps the rest in the low bits for the next
      // byte.
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

namespace {
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

bool RunCipher(bool encrypt, const Bytes& in, std::string_view key, std::string_view iv, Bytes& out) {
  // With padding off, the input must be whole blocks. Only the first 16 bytes of iv are used.
  if (key.size() != 32 || iv.size() < 16 || in.size() % 16 != 0) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const uint8_t*>(key.data()),
                        reinterpret_cast<const uint8_t*>(iv.data()), encrypt ? 1 : 0) != 1)
    return false;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One extra block of room, because EVP_CipherUpdate and EVP_CipherFinal_ex may together need it;
  // the resize cuts the buffer to what was written.
  out.assign(in.size() + 16, 0);
  int n1 = 0;
  int n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) return false;
  out.resize(static_cast<size_t>(n1 + n2));
  return true;
}
}  // namespace

std::string Aes256CbcZeroFillHex(std::string_view plain, std::string_view key, std::string_view iv) {
  Bytes in(plain.begin(), plain.end());
  // Empty text still gives one block of zeros. Seventeen bytes give two blocks, 64 hex characters.
  size_t blocks = in.empty() ? 1 : (in.size() + 15) / 16;
  in.resize(blocks * 16, 0);
  Bytes out;
  if (!RunCipher(true, in, key, iv, out)) return {};
  return ToHexLower(out);
}

std::string Aes256CbcDecryptHex(std::string_view hex, std::string_view key, std::string_view iv) {
  Bytes out;
  if (!RunCipher(false, FromHex(hex), key, iv, out)) return {};
  while (!out.empty() && out.back() == 0) out.pop_back();
  return ToText(out);
}

}  // namespace orvex::testing
