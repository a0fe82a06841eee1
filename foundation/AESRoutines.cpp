/*
 * Implements the AES block cipher and runs it in ECB and CBC modes over text and hexadecimal
 * input. The S-boxes and the combined round tables are all built at compile time from GF(2^8)
 * arithmetic. Text is taken as UTF-16 code units, and each unit contributes its low byte. A key
 * must be set first: AesSetupKey builds only the encryption schedule, and the first decryption
 * derives the decryption schedule from it. Encryption yields lowercase hex, while decryption
 * yields bytes re-encoded as UTF-8 text with one code point per byte.
 */
#include "foundation/AESRoutines.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

#include "foundation/FrennUtils.h"
#include "foundation/net.h"

namespace orvex {

namespace {

// ---- Constant tables, computed by the compiler from the field arithmetic of GF(2^8) ----

constexpr std::uint8_t XTime(std::uint8_t x) {
  // Multiplies by 2 in GF(2^8), reducing by 0x1B when the top bit leaves, e.g. 0x80 gives 0x1B.
  return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00));
}

// Shift-and-add product: each set bit of b XORs in the current a, which doubles every step, so
// GfMul(s, 3) equals s ^ XTime(s).
constexpr std::uint8_t GfMul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t result = 0;
  while (b != 0) {
    if (b & 1) result ^= a;
    a = XTime(a);
    b >>= 1;
  }
  return result;
}

// Called here with n from 1 to 4 only.
constexpr std::uint8_t Rotl8(std::uint8_t x, int n) {
  return static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}

struct TSBoxes {
  std::array<std::uint8_t, 256> Fwd{};
  std::array<std::uint8_t, 256> Inv{};
};

constexpr TSBoxes MakeSBoxes() {
  // Walks the multiplicative group with generator 3: p runs over 3^i while q runs over its inverse
  // 3^-i, so the S-box entry of p is the affine transformation of q. Zero has no inverse and maps to 0x63.
  TSBoxes boxes;
  std::uint8_t p = 1;
  std::uint8_t q = 1;
  do {
    p = static_cast<std::uint8_t>(p ^ XTime(p));
    q = static_cast<std::uint8_t>(q ^ (q << 1));
    q = static_cast<std::uint8_t>(q ^ (q << 2));
    q = static_cast<std::uint8_t>(q ^ (q << 4));
    if (q & 0x80) q ^= 0x09;
    // Affine step: q XOR its rotations by 1 to 4, XOR 0x63.
    const std::uint8_t s =
        static_cast<std::uint8_t>(q ^ Rotl8(q, 1) ^ Rotl8(q, 2) ^ Rotl8(q, 3) ^ Rotl8(q, 4) ^ 0x63);
    boxes.Fwd[p] = s;
  } while (p != 1);
  // Zero is never reached by p, so it is set after the loop.
  boxes.Fwd[0] = 0x63;
  // Fwd is a permutation, so swapping index and value fills every Inv entry.
  for (int x = 0; x < 256; ++x)
    boxes.Inv[boxes.Fwd[static_cast<std::size_t>(x)]] = static_cast<std::uint8_t>(x);
  return boxes;
}

constexpr TSBoxes kSBoxes = MakeSBoxes();
constexpr const std::array<std::uint8_t, 256>& kSBox = kSBoxes.Fwd;
constexpr const std::array<std::uint8_t, 256>& kInvSBox = kSBoxes.Inv;
// Spot-checks known entries, so a slip in the generation fails the build.
static_assert(kSBoxes.Fwd[0x00] == 0x63 && kSBoxes.Fwd[0x53] == 0xED && kSBoxes.Inv[0x63] == 0x00);

// Packs big-endian, with b0 as the most significant byte.
constexpr std::uint32_t Word(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  return (std::uint32_t{b0} << 24) | (std::uint32_t{b1} << 16) | (std::uint32_t{b2} << 8) | b3;
}

// Each Enc or Dec table k is table k-1 rotated right by one byte.
constexpr std::uint32_t Ror8(std::uint32_t w) { return (w >> 8) | (w << 24); }

using TTable = std::array<std::uint32_t, 256>;
struct TRoundTables {
  std::array<TTable, 4> Enc{};  // SubBytes + ShiftRows + MixColumns for each byte position
  std::array<TTable, 4> Dec{};  // the inverses
};

constexpr TRoundTables MakeRoundTables() {
  TRoundTables t;
  for (int x = 0; x < 256; ++x) {
    const std::uint8_t s = kSBoxes.Fwd[static_cast<std::size_t>(x)];
    const std::uint8_t si = kSBoxes.Inv[static_cast<std::size_t>(x)];
    // The bytes (2s, s, s, 3s) form the MixColumns column for a byte in row 0, and each rotation
    // moves it one row down; Dec uses the InvMixColumns factors 14, 9, 13 and 11 on the inverse
    // S-box.
    std::uint32_t e = Word(GfMul(s, 2), s, s, GfMul(s, 3));
    std::uint32_t d = Word(GfMul(si, 14), GfMul(si, 9), GfMul(si, 13), GfMul(si, 11));
    for (std::size_t k = 0; k < 4; ++k) {
      t.Enc[k][static_cast<std::size_t>(x)] = e;
      t.Dec[k][static_cast<std::size_t>(x)] = d;
      e = Ror8(e);
      d = Ror8(d);
    }
  }
  return t;
}

constexpr TRoundTables kTables = MakeRoundTables();

inline std::uint8_t B(std::uint32_t w, int byteIndex) {  // byteIndex 0 = most significant
  return static_cast<std::uint8_t>(w >> (24 - 8 * byteIndex));
}

// Block bytes are read big-endian, so byte 0 of a block is the top byte of state word s0.
inline std::uint32_t LoadBE(const std::uint8_t* p) { return ReadBigEndian32(p); }
inline void StoreBE(std::uint8_t* p, std::uint32_t w) { WriteBigEndian32(w, p); }

// Applies the S-box to each byte of a key-schedule word.
std::uint32_t SubWord(std::uint32_t w) {
  return Word(kSBox[B(w, 0)], kSBox[B(w, 1)], kSBox[B(w, 2)], kSBox[B(w, 3)]);
}

// ---- Text as UTF-16 code units ----

// Decodes UTF-8 into UTF-16 units; each byte of an invalid sequence reads as U+FFFD.
std::u16string Utf8ToUnits(const std::string& text) {
  std::u16string units;
  units.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // The loop relies on this call moving i past each sequence it decodes.
    std::uint32_t cp = NextCodePoint(text.data(), text.size(), i);
    // Splits into a surrogate pair, e.g. U+1F600 gives 0xD83D and then 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  return units;
}

int HexDigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Hexadecimal text to bytes; a pair that is not a hexadecimal number raises.
std::vector<std::uint8_t> HexToBytes(const std::string& hex) {
  const std::u16string units = Utf8ToUnits(hex);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(units.size() / 2);
  // Reads pairs of units, so a trailing odd digit is dropped: "ABC" gives {0xAB}.
  for (std::size_t i = 0; i + 1 < units.size(); i += 2) {
    const int hi = HexDigitValue(units[i]);
    const int lo = HexDigitValue(units[i + 1]);
    if (hi < 0 || lo < 0) {
      // Units outside printable ASCII appear as '?' in the error text.
      const auto shown = [](char16_t u) { return u >= 0x20 && u < 0x7F ? static_cast<char>(u) : '?'; };
      throw std::invalid_argument(std::string("'$") + shown(units[i]) + shown(units[i + 1]) +
                                  "' is not a valid integer value");
    }
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

// Chaining block from the first 16 characters of a vector; missing characters give 0.
TAesBlock InitVecBlock(const std::string& initVec) {
  TAesBlock block{};
  const std::u16string units = Utf8ToUnits(initVec);
  // Longer vectors are cut at 16 units and shorter ones zero-filled: "abc" gives 61 62 63 followed
  // by 13 zeros.
  for (std::size_t i = 0; i < block.size() && i < units.size(); ++i) {
    block[i] = static_cast<std::uint8_t>(units[i] & 0xFF);
  }
  return block;
}

void PadBytes(std::vector<std::uint8_t>& data) {
  // k is between 1 and 16; 20 bytes get 12 bytes of value 12, and a multiple of 16 gets a whole
  // extra block of 16s.
  const std::size_t k = 16 - data.size() % 16;
  data.insert(data.end(), k, static_cast<std::uint8_t>(k));
}

// Inputs under one block are left alone, and a last byte above 16 means no padding; removal stops
// at the first byte unequal to c, and c of 0 removes nothing.
void UnpadBytes(std::vector<std::uint8_t>& data) {
  if (data.size() < 16) return;
  const std::uint8_t c = data.back();
  if (c > 16) return;
  for (int removed = 0; removed < c && !data.empty() && data.back() == c; ++removed) data.pop_back();
}

}  // namespace

std::vector<std::uint8_t> ByteTextToBytes(const std::string& text) {
  const std::u16string units = Utf8ToUnits(text);
  std::vector<std::uint8_t> bytes(units.size());
  // Only the low byte of each unit survives, so U+0101 becomes 0x01.
  for (std::size_t i = 0; i < units.size(); ++i) bytes[i] = static_cast<std::uint8_t>(units[i] & 0xFF);
  return bytes;
}

std::string BytesToByteText(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // Bytes from 0x80 up become the two-byte UTF-8 form of the same code point (0xE9 gives C3 A9),
    // which ByteTextToBytes reads back to the original byte.
    if (b < 0x80) {
      text.push_back(static_cast<char>(b));
    } else {
      text.push_back(static_cast<char>(0xC0 | (b >> 6)));
      text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return text;
}

TAesEncryption::TAesEncryption() = default;

TAesEncryption::~TAesEncryption() {
  // Leave no key material behind in freed memory.
  std::fill(FEncryptRK.begin(), FEncryptRK.end(), 0u);
  std::fill(FDecryptRK.begin(), FDecryptRK.end(), 0u);
}

void TAesEncryption::AesSetupKey(std::span<const std::uint8_t> key, int bits) {
  // Cleared before validation, so a rejected key leaves the object keyless rather than holding the
  // old key.
  FEncryptRK.clear();
  FDecryptRK.clear();
  FRounds = 0;
  if (bits != 128 && bits != 192 && bits != 256) throw std::runtime_error("Invalid number of key bits");
  // Longer keys are accepted and the bytes beyond bits/8 are ignored.
  if (key.size() < static_cast<std::size_t>(bits / 8))
    throw std::runtime_error("Invalid number of key bytes");

  // Key sizes 128, 192 and 256 give nk 4, 6 and 8, rounds 10, 12 and 14, and 44, 52 and 60
  // schedule words.
  const std::size_t nk = static_cast<std::size_t>(bits / 32);
  const int rounds = static_cast<int>(nk) + 6;
  const std::size_t total = static_cast<std::size_t>(bits / 8 + 28);  // 4 * (rounds + 1)
  std::vector<std::uint32_t> rk(total);
  for (std::size_t i = 0; i < nk; ++i) rk[i] = LoadBE(key.data() + 4 * i);
  std::uint8_t rcon = 0x01;
  for (std::size_t i = nk; i < total; ++i) {
    std::uint32_t temp = rk[i - 1];
    // Every nk-th word gets RotWord, SubWord and the round constant, which doubles in GF(2^8) each
    // time: 1, 2, 4 … 0x80, 0x1B, 0x36.
    if (i % nk == 0) {
      temp = SubWord((temp << 8) | (temp >> 24)) ^ (std::uint32_t{rcon} << 24);
      rcon = XTime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      temp = SubWord(temp);
    }
    rk[i] = rk[i - nk] ^ temp;
  }
  // FDecryptRK stays empty here, so the next decryption rebuilds it for this key.
  FEncryptRK = std::move(rk);
  FRounds = rounds;
}

void TAesEncryption::SetKeyString(const std::string& aKey) {
  const std::vector<std::uint8_t> key = ByteTextToBytes(aKey);
  // The key's length in bytes sets its size, so only 16, 24 or 32 units pass AesSetupKey; any
  // other length throws.
  AesSetupKey(key, static_cast<int>(key.size() * 8));
}

void TAesEncryption::SetKeyHex(const std::string& aKey) {
  const std::u16string units = Utf8ToUnits(aKey);
  std::vector<std::uint8_t> key(units.size() / 2);
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = HexDigitValue(units[2 * i]);
    const int lo = HexDigitValue(units[2 * i + 1]);
    // A non-hex digit counts as 0, so "1G" gives 0x10, and an odd trailing digit is dropped.
    key[i] = static_cast<std::uint8_t>((hi < 0 ? 0 : hi) * 16 + (lo < 0 ? 0 : lo));
  }
  AesSetupKey(key, static_cast<int>(key.size() * 8));
}

// Equivalent inverse cipher: round keys in reverse order, InvMixColumns on all but the first and last.
void TAesEncryption::PrepareDecryptKey() {
  // Does nothing without a key or when the schedule is already built; AesSetupKey empties
  // FDecryptRK, so a new key always forces a rebuild.
  if (FEncryptRK.empty() || FDecryptRK.size() == FEncryptRK.size()) return;
  const std::size_t total = FEncryptRK.size();
  std::vector<std::uint32_t> drk(total);
  for (std::size_t r = 0; r <= static_cast<std::size_t>(FRounds); ++r) {
    // Copies the round keys four words at a time, last round first.
    for (std::size_t k = 0; k < 4; ++k) drk[4 * r + k] = FEncryptRK[total - 4 * (r + 1) + k];
  }
  for (std::size_t i = 4; i < total - 4; ++i) {
    const std::uint32_t w = drk[i];
    // Dec tables already apply the inverse S-box, so indexing them through kSBox cancels it and
    // leaves plain InvMixColumns on the key word.
    drk[i] = kTables.Dec[0][kSBox[B(w, 0)]] ^ kTables.Dec[1][kSBox[B(w, 1)]] ^
             kTables.Dec[2][kSBox[B(w, 2)]] ^ kTables.Dec[3][kSBox[B(w, 3)]];
  }
  FDecryptRK = std::move(drk);
}

void TAesEncryption::EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const {
  // Throws when no key is set.
  if (FEncryptRK.size() < static_cast<std::size_t>(4 * (FRounds + 1)) || FEncryptRK.empty()) {
    throw std::runtime_error("RK Offset overflow.");
  }
  const std::uint32_t* rk = FEncryptRK.data();
  const auto& te = kTables.Enc;
  std::uint32_t s0 = LoadBE(in) ^ rk[0];
  std::uint32_t s1 = LoadBE(in + 4) ^ rk[1];
  std::uint32_t s2 = LoadBE(in + 8) ^ rk[2];
  std::uint32_t s3 = LoadBE(in + 12) ^ rk[3];
  // Each middle round does SubBytes, MixColumns and the round key in four lookups per column, and
  // taking byte k from word s(i+k) does ShiftRows.
  for (int r = 1; r < FRounds; ++r) {
    rk += 4;
    const std::uint32_t t0 = te[0][B(s0, 0)] ^ te[1][B(s1, 1)] ^ te[2][B(s2, 2)] ^ te[3][B(s3, 3)] ^ rk[0];
    const std::uint32_t t1 = te[0][B(s1, 0)] ^ te[1][B(s2, 1)] ^ te[2][B(s3, 2)] ^ te[3][B(s0, 3)] ^ rk[1];
    const std::uint32_t t2 = te[0][B(s2, 0)] ^ te[1][B(s3, 1)] ^ te[2][B(s0, 2)] ^ te[3][B(s1, 3)] ^ rk[2];
    const std::uint32_t t3 = te[0][B(s3, 0)] ^ te[1][B(s0, 1)] ^ te[2][B(s1, 2)] ^ te[3][B(s2, 3)] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  // The last round has no MixColumns, so it uses the bare S-box; all of in is read before out is
  // written, so both may be the same buffer.
  rk += 4;
  StoreBE(out, Word(kSBox[B(s0, 0)], kSBox[B(s1, 1)], kSBox[B(s2, 2)], kSBox[B(s3, 3)]) ^ rk[0]);
  StoreBE(out + 4, Word(kSBox[B(s1, 0)], kSBox[B(s2, 1)], kSBox[B(s3, 2)], kSBox[B(s0, 3)]) ^ rk[1]);
  StoreBE(out + 8, Word(kSBox[B(s2, 0)], kSBox[B(s3, 1)], kSBox[B(s0, 2)], kSBox[B(s1, 3)]) ^ rk[2]);
  StoreBE(out + 12, Word(kSBox[B(s3, 0)], kSBox[B(s0, 1)], kSBox[B(s1, 2)], kSBox[B(s2, 3)]) ^ rk[3]);
}

void TAesEncryption::DecryptBlock(const std::uint8_t* in, std::uint8_t* out) const {
  // Needs FDecryptRK from PrepareDecryptKey, which DecryptBytesImpl calls first.
  const std::uint32_t* rk = FDecryptRK.data();
  const auto& td = kTables.Dec;
  std::uint32_t s0 = LoadBE(in) ^ rk[0];
  std::uint32_t s1 = LoadBE(in + 4) ^ rk[1];
  std::uint32_t s2 = LoadBE(in + 8) ^ rk[2];
  std::uint32_t s3 = LoadBE(in + 12) ^ rk[3];
  for (int r = 1; r < FRounds; ++r) {
    rk += 4;
    // Inverse ShiftRows takes the columns in the opposite rotation, s3 before s1.
    const std::uint32_t t0 = td[0][B(s0, 0)] ^ td[1][B(s3, 1)] ^ td[2][B(s2, 2)] ^ td[3][B(s1, 3)] ^ rk[0];
    const std::uint32_t t1 = td[0][B(s1, 0)] ^ td[1][B(s0, 1)] ^ td[2][B(s3, 2)] ^ td[3][B(s2, 3)] ^ rk[1];
    const std::uint32_t t2 = td[0][B(s2, 0)] ^ td[1][B(s1, 1)] ^ td[2][B(s0, 2)] ^ td[3][B(s3, 3)] ^ rk[2];
    const std::uint32_t t3 = td[0][B(s3, 0)] ^ td[1][B(s2, 1)] ^ td[2][B(s1, 2)] ^ td[3][B(s0, 3)] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  StoreBE(out, Word(kInvSBox[B(s0, 0)], kInvSBox[B(s3, 1)], kInvSBox[B(s2, 2)], kInvSBox[B(s1, 3)]) ^ rk[0]);
  StoreBE(out + 4,
          Word(kInvSBox[B(s1, 0)], kInvSBox[B(s0, 1)], kInvSBox[B(s3, 2)], kInvSBox[B(s2, 3)]) ^ rk[1]);
  StoreBE(out + 8,
          Word(kInvSBox[B(s2, 0)], kInvSBox[B(s1, 1)], kInvSBox[B(s0, 2)], kInvSBox[B(s3, 3)]) ^ rk[2]);
  StoreBE(out + 12,
          Word(kInvSBox[B(s3, 0)], kInvSBox[B(s2, 1)], kInvSBox[B(s1, 2)], kInvSBox[B(s0, 3)]) ^ rk[3]);
}

// Shared by ECB (initVec null) and CBC: at least one block, the last one zero-filled.
std::string TAesEncryption::EncryptBytesImpl(std::vector<std::uint8_t> data, const std::uint8_t* initVec,
                                             bool pad) {
  std::string result;
  // With no key this returns an empty string rather than throwing.
  if (FEncryptRK.empty()) return result;
  if (pad) PadBytes(data);
  // Unpadded empty input still yields one all-zero block, i.e. 32 hex digits.
  const std::size_t blocks = data.empty() ? 1 : (data.size() + 15) / 16;
  result.reserve(blocks * 32);
  TAesBlock chain{};
  if (initVec != nullptr) std::memcpy(chain.data(), initVec, chain.size());
  for (std::size_t b = 0; b < blocks; ++b) {
    TAesBlock block{};
    const std::size_t offset = b * 16;
    // A partial tail is zero-filled: 20 unpadded bytes give two blocks, the second ending in 12
    // zeros.
    const std::size_t take = offset < data.size() ? std::min<std::size_t>(16, data.size() - offset) : 0;
    if (take > 0) std::memcpy(block.data(), data.data() + offset, take);
    if (initVec != nullptr) {
      for (std::size_t k = 0; k < block.size(); ++k) block[k] ^= chain[k];
    }
    // Writing into chain makes this ciphertext the XOR input of the next block in CBC.
    EncryptBlock(block.data(), chain.data());
    AppendHexLower(result, chain.data(), chain.size());
  }
  return result;
}

std::string TAesEncryption::DecryptBytesImpl(const std::vector<std::uint8_t>& data,
                                             const std::uint8_t* initVec) {
  PrepareDecryptKey();
  if (data.empty() || FDecryptRK.empty()) return std::string();
  // A partial final block is zero-filled before it is decrypted.
  const std::size_t blocks = (data.size() + 15) / 16;
  std::vector<std::uint8_t> plain(blocks * 16);
  TAesBlock chain{};
  if (initVec != nullptr) std::memcpy(chain.data(), initVec, chain.size());
  for (std::size_t b = 0; b < blocks; ++b) {
    TAesBlock cipher{};
    const std::size_t offset = b * 16;
    std::memcpy(cipher.data(), data.data() + offset, std::min<std::size_t>(16, data.size() - offset));
    std::uint8_t* out = plain.data() + offset;
    DecryptBlock(cipher.data(), out);
    if (initVec != nullptr) {
      for (std::size_t k = 0; k < chain.size(); ++k) out[k] ^= chain[k];
      // Keeps the raw ciphertext, not the decrypted block, as the next chaining value.
      chain = cipher;
    }
  }
  // Without padding, every trailing zero byte is stripped, whether from the zero fill or from the
  // end of the plaintext itself.
  if (FPad) {
    UnpadBytes(plain);
  } else {
    while (!plain.empty() && plain.back() == 0) plain.pop_back();
  }
  return BytesToByteText(plain);
}

std::string TAesEncryption::EncryptString(const std::string& aString) {
  return EncryptBytesImpl(ByteTextToBytes(aString), nullptr, FPad);
}

std::string TAesEncryption::DecryptString(const std::string& aString) {
  // The ciphertext is read as byte text, not hex; hex from the encrypt methods goes to DecryptHex.
  return DecryptBytesImpl(ByteTextToBytes(aString), nullptr);
}

std::string TAesEncryption::EncryptHex(const std::string& aHex) {
  return EncryptBytesImpl(HexToBytes(aHex), nullptr, FPad);
}

std::string TAesEncryption::DecryptHex(const std::string& aString) {
  return DecryptBytesImpl(HexToBytes(aString), nullptr);
}

std::string TAesEncryption::EncryptBytes(std::span<const std::uint8_t> aBytes) {
  std::string result;
  // Empty input yields an empty string here, not the single zero block that EncryptBytesImpl would
  // produce.
  if (aBytes.empty()) return result;
  if (FEncryptRK.empty()) throw std::runtime_error("RK Offset overflow.");
  // Never padded, whatever the padding switch says.
  return EncryptBytesImpl(std::vector<std::uint8_t>(aBytes.begin(), aBytes.end()), nullptr, false);
}

std::string TAesEncryption::EncryptStringCBC(const std::string& aString, const std::string& aInitVec) {
  // Only the low bytes of the first 16 characters of the vector are used.
  const TAesBlock iv = InitVecBlock(aInitVec);
  return EncryptBytesImpl(ByteTextToBytes(aString), iv.data(), FPad);
}

std::string TAesEncryption::DecryptStringCBC(const std::string& aString, const std::string& aInitVec) {
  const TAesBlock iv = InitVecBlock(aInitVec);
  return DecryptBytesImpl(ByteTextToBytes(aString), iv.data());
}

std::string TAesEncryption::EncryptHexCBC(const std::string& aHex, const std::string& aInitVec) {
  const TAesBlock iv = InitVecBlock(aInitVec);
  return EncryptBytesImpl(HexToBytes(aHex), iv.data(), FPad);
}

std::string TAesEncryption::DecryptHexCBC(const std::string& aHex, const std::string& aInitVec) {
  const TAesBlock iv = InitVecBlock(aInitVec);
  return DecryptBytesImpl(HexToBytes(aHex), iv.data());
}

void TAesEncryption::pad(std::string& aString) {
  // Counts UTF-16 units, not bytes, so a multibyte character counts once and a surrogate pair
  // twice.
  const std::size_t k = 16 - Utf8ToUnits(aString).size() % 16;
  aString.append(k, static_cast<char>(k));
}

void TAesEncryption::unpad(std::string& aString) {
  // Codes 0..16 are single UTF-8 bytes, so the tail can be read bytewise.
  if (Utf8ToUnits(aString).size() < 16 || aString.empty()) return;
  const auto c = static_cast<unsigned char>(aString.back());
  if (c > 16) return;
  for (unsigned removed = 0;
       removed < c && !aString.empty() && static_cast<unsigned char>(aString.back()) == c; ++removed) {
    aString.pop_back();
  }
}

std::string TAesEncryption::hexToString(const std::string& Hex) { return BytesToByteText(HexToBytes(Hex)); }

std::string TAesEncryption::StringToHex(const std::string& Str) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string result;
  for (const char16_t unit : Utf8ToUnits(Str)) {
    if (unit > 0xFF) {
      // Units above 0xFF get three or four digits with no leading zero, so the width varies:
      // U+0101 gives "101" and U+20AC gives "20AC".
      if (unit > 0xFFF) result.push_back(kUpperHex[(unit >> 12) & 0xF]);
      result.push_back(kUpperHex[(unit >> 8) & 0xF]);
    }
    result.push_back(kUpperHex[(unit >> 4) & 0xF]);
    result.push_back(kUpperHex[unit & 0xF]);
  }
  return result;
}

std::string TAesEncryption::GenerateIV() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One of three ranges with equal chance (lower case, upper case, digits), then a position in it.
  static constexpr int kRangeStart[3] = {0, 26, 52};
  static constexpr int kRangeSize[3] = {26, 26, 10};
  // Each thread seeds its own generator once, on first use.
  thread_local std::mt19937 generator{
      std::random_device{}() ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
  std::string result;
  // Produces 32 characters although InitVecBlock reads only the first 16; because the three ranges
  // are equally likely, each digit has a 1/30 chance against 1/78 for each letter.
  for (int i = 0; i < 32; ++i) {
    const int range = std::uniform_int_distribution<int>(0, 2)(generator);
    const int pos = std::uniform_int_distribution<int>(0, kRangeSize[range] - 1)(generator);
    result.push_back(kChars[kRangeStart[range] + pos]);
  }
  return result;
}

std::string AesEncryptCBC(const std::string& aString, const std::string& aKey, const std::string& aInitVec) {
  // Builds a fresh object per call, so the key must be 16, 24 or 32 characters or SetKeyString
  // throws.
  TAesEncryption aes;
  aes.SetKeyString(aKey);
  return aes.EncryptStringCBC(aString, aInitVec);
}

std::string AesDecryptCBC(const std::string& aHex, const std::string& aKey, const std::string& aInitVec) {
  // Empty input returns before the key is checked, so a bad key does not throw here.
  if (aHex.empty()) return std::string();
  TAesEncryption aes;
  aes.SetKeyString(aKey);
  return aes.DecryptHexCBC(aHex, aInitVec);
}

}  // namespace orvex
