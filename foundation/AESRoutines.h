#pragma once

// AES block cipher (128-, 192- and 256-bit keys) in ECB and CBC mode over "byte-carrying" text.
//
// Byte-carrying text: every character stands for one byte, the low 8 bits of its UTF-16 code unit.
// Texts are UTF-8 std::string in memory, so a text is decoded to UTF-16 units first and each unit gives
// its low byte (U+00E9 gives 0xE9, U+20AC gives 0xAC; invalid UTF-8 reads as U+FFFD, giving 0xFD).
// Decryption returns one character per byte, with the byte as its code: bytes 0x80..0xFF come back as
// the two-byte UTF-8 form of U+0080..U+00FF, so encrypting the result again gives the same bytes.
// Cipher text is lowercase hexadecimal. Zero fill by default; PKCS#7 when padding is switched on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvex {

using TAesBlock = std::array<std::uint8_t, 16>;

// The bytes carried by a text (low byte of each UTF-16 unit of the UTF-8 text).
std::vector<std::uint8_t> ByteTextToBytes(const std::string& text);
// The text carrying the given bytes (one character per byte, code = byte), as UTF-8.
std::string BytesToByteText(std::span<const std::uint8_t> bytes);

// One instance is used by one thread at a time (a decryption writes the decryption schedule).
// Errors are std::runtime_error with the messages "Invalid number of key bits",
// "Invalid number of key bytes" and "RK Offset overflow."; a bad hexadecimal pair in cipher-text or
// plain-text input raises std::invalid_argument.
class TAesEncryption {
 public:
  TAesEncryption();
  ~TAesEncryption();

  // PKCS#7 padding instead of zero fill, both directions. False after construction.
  bool GetPadding() const { return FPad; }
  void SetPadding(bool value) { FPad = value; }
  // 10, 12 or 14 once a key is set.
  int GetRounds() const { return FRounds; }
  bool HasKey() const { return !FEncryptRK.empty(); }

  // Key from the low byte of each character (16, 24 or 32 characters). A 32-digit hexadecimal digest
  // passed here is a 256-bit key made of the digits' character codes.
  void SetKeyString(const std::string& aKey);
  // Key from hexadecimal digit pairs (32, 48 or 64 digits; a trailing odd digit is ignored; a character
  // that is not a hexadecimal digit counts as 0).
  void SetKeyHex(const std::string& aKey);
  // Shared key setup: bits must be 128, 192 or 256 and key must hold at least bits / 8 bytes.
  // On failure the instance has no key.
  void AesSetupKey(std::span<const std::uint8_t> key, int bits);

  // ECB. Encryptions return empty text when no key is set (EncryptBytes raises instead).
  std::string EncryptString(const std::string& aString);
  std::string DecryptString(const std::string& aString);
  std::string EncryptHex(const std::string& aHex);
  std::string DecryptHex(const std::string& aString);
  std::string EncryptBytes(std::span<const std::uint8_t> aBytes);

  // CBC; the vector's first 16 characters form the first chaining block (missing ones count as 0).
  std::string EncryptStringCBC(const std::string& aString, const std::string& aInitVec);
  std::string DecryptStringCBC(const std::string& aString, const std::string& aInitVec);
  std::string EncryptHexCBC(const std::string& aHex, const std::string& aInitVec);
  std::string DecryptHexCBC(const std::string& aHex, const std::string& aInitVec);

  // PKCS#7 on byte-carrying text, in place.
  static void pad(std::string& aString);
  static void unpad(std::string& aString);

  // Hexadecimal (either case) to byte-carrying text; a trailing odd digit is ignored.
  static std::string hexToString(const std::string& Hex);
  // Each character's code as upper-case hexadecimal, at least two digits.
  static std::string StringToHex(const std::string& Str);
  // 32 random letters and digits.
  static std::string GenerateIV();

 private:
  void PrepareDecryptKey();
  void EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const;
  void DecryptBlock(const std::uint8_t* in, std::uint8_t* out) const;
  std::string EncryptBytesImpl(std::vector<std::uint8_t> data, const std::uint8_t* initVec, bool pad);
  std::string DecryptBytesImpl(const std::vector<std::uint8_t>& data, const std::uint8_t* initVec);

  std::vector<std::uint32_t> FEncryptRK;
  std::vector<std::uint32_t> FDecryptRK;
  int FRounds = 0;
  bool FPad = false;
};

// One-shot CBC with a key text (as SetKeyString). Safe on any thread: each call has its own instance.
std::string AesEncryptCBC(const std::string& aString, const std::string& aKey, const std::string& aInitVec);
// An empty aHex gives empty text without looking at the key.
std::string AesDecryptCBC(const std::string& aHex, const std::string& aKey, const std::string& aInitVec);

}  // namespace orvex
