/*
 * Checks the TAesEncryption class and the free AesEncryptCBC/AesDecryptCBC helpers against
 * published vectors, hand-worked cases and OpenSSL. A key comes either from hex digits or from
 * text whose characters each give one key byte, and its length of 16, 24 or 32 bytes picks 10, 12
 * or 14 rounds; any other length throws and leaves the object without a key. Without padding,
 * encryption fills the last block with zero bytes and returns lowercase hex, and decryption drops
 * trailing code-0 characters. With PKCS#7 padding switched on, a whole padding block can be added
 * and is removed again. The random comparison prints its seed so that a failing run can be
 * replayed through ORVEX_TEST_SEED.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/AESRoutines.h"
#include "support/WireBytes.h"

namespace orvex {
namespace {

using orvex::testing::ToHexLower;

// StringToHex returns uppercase digits, as the "0A" case shows, so expected plain hex is
// upper-cased before comparing. Going through unsigned char keeps std::toupper from getting a
// negative value for bytes above 127.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// FIPS-197 appendix C example vectors (must not be regenerated from our own cipher).
TEST(AesCipher, StandardVectorsAllKeySizes) {
  // Each case pairs a hex key with the round count its length should select (16, 24 or 32 bytes
  // give 10, 12 or 14) and the expected lowercase cipher block.
  struct Case {
    const char* key;
    int rounds;
    const char* cipher;
  };
  // One 16-byte plain block is shared by all three key sizes, so only the key changes between
  // cases.
  const char* plain = "00112233445566778899aabbccddeeff";
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", 10, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", 12, "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 14,
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const Case& c : cases) {
    // Labels any failure inside the loop with the key that produced it.
    SCOPED_TRACE(c.key);
    TAesEncryption aes;
    aes.SetKeyHex(c.key);
    EXPECT_EQ(aes.GetRounds(), c.rounds);
    EXPECT_EQ(aes.EncryptHex(plain), c.cipher);
    // DecryptHex returns characters rather than hex, so StringToHex turns them back into digits
    // for the comparison.
    EXPECT_EQ(TAesEncryption::StringToHex(aes.DecryptHex(c.cipher)), Upper(plain));
    // Upper-case cipher text digits decrypt the same.
    EXPECT_EQ(TAesEncryption::StringToHex(aes.DecryptHex(Upper(c.cipher))), Upper(plain));
  }
}

// The test starts from a valid 16-character key, so each failed SetKeyString can be seen to drop
// the earlier key rather than keep it. The rejected lengths are 15, 17, 0 and 64 characters.
TEST(AesCipher, WrongKeyLengthRaisesAndLeavesNoKey) {
  TAesEncryption aes;
  aes.SetKeyString("0123456789abcdef");
  for (const std::string& key :
       std::vector<std::string>{"0123456789abcde", "0123456789abcdefg", "", std::string(64, 'k')}) {
    SCOPED_TRACE(key);
    try {
      aes.SetKeyString(key);
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid number of key bits");
    }
    EXPECT_FALSE(aes.HasKey());
    // Without a key the string encryptors return an empty string instead of throwing.
    EXPECT_EQ(aes.EncryptString("abc"), "");
    EXPECT_EQ(aes.EncryptStringCBC("abc", "0123456789abcdef"), "");
  }
  // "0011" gives only 2 key bytes, so the hex path rejects it as well.
  EXPECT_THROW(aes.SetKeyHex("0011"), std::runtime_error);
  const std::vector<std::uint8_t> shortKey(8, 1);
  try {
    // AesSetupKey checks the byte count against the bit count it is given: 8 bytes against 128
    // bits raises a different message from the text setters.
    aes.AesSetupKey(shortKey, 128);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid number of key bytes");
  }
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  // With no key set, EncryptBytes throws rather than returning an empty string as EncryptString
  // does.
  EXPECT_THROW(aes.EncryptBytes(bytes), std::runtime_error);
}

TEST(AesCipher, HexKeyDigits) {
  TAesEncryption exact, oddDigit, badDigit, zeros;
  exact.SetKeyHex("000102030405060708090a0b0c0d0e0f");
  // The 33 digits make 16 whole bytes, so the key stays 128-bit (10 rounds) and encrypts exactly
  // like the 32-digit key.
  oddDigit.SetKeyHex("000102030405060708090A0B0C0D0E0F7");  // 33 digits: the last one is ignored
  EXPECT_EQ(oddDigit.GetRounds(), 10);
  EXPECT_EQ(oddDigit.EncryptHex("00"), exact.EncryptHex("00"));
  badDigit.SetKeyHex("0G0z00000000000000000000000000zz");  // letters beyond F count as 0
  zeros.SetKeyHex(std::string(32, '0'));
  // Both keys must give the same cipher, because every non-hex digit in badDigit counts as 0.
  EXPECT_EQ(badDigit.EncryptHex("00"), zeros.EncryptHex("00"));
}

// Each character of a key gives the low byte of its UTF-16 code unit.
TEST(AesCipher, KeyTextTakesLowByteOfEachUtf16Unit) {
  // "é" is U+00E9 -> E9, "€" is U+20AC -> AC, U+1F600 is the pair D83D DE00 -> 3D 00.
  const std::string key =
      "k\xC3\xA9y\xE2\x82\xAC"
      "0123456789"
      "\xF0\x9F\x98\x80";
  TAesEncryption byText, byHex;
  // The key text is 16 UTF-16 units: k, é, y, €, ten digits and the two units of the surrogate
  // pair. That gives 16 bytes, hence 10 rounds.
  byText.SetKeyString(key);
  byHex.SetKeyHex("6be979ac303132333435363738393d00");
  EXPECT_EQ(byText.GetRounds(), 10);
  EXPECT_EQ(byText.EncryptString("secret"), byHex.EncryptString("secret"));

  // A 32-digit digest as key text is a 256-bit key made of the digits' character codes.
  TAesEncryption digestKey, digestBytes;
  // 32 characters give 32 key bytes and so 14 rounds. Because each byte is the character's own
  // code, StringToHex of the same text yields the equivalent hex key.
  digestKey.SetKeyString("d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(digestKey.GetRounds(), 14);
  digestBytes.SetKeyHex(TAesEncryption::StringToHex("d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_EQ(digestKey.EncryptString("x"), digestBytes.EncryptString("x"));
}

TEST(AesCipher, ByteCarryingPlainText) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string iv = "fedcba9876543210";
  // Codes up to 255 come back as the same characters.
  const std::string latin = "{\"user\":\"Ren\xC3\xA9\",\"x\":\"\xC3\xBF\"}";
  // Each of these characters has a code of at most 255, so the UTF-8 text survives the
  // one-byte-per-character round trip.
  EXPECT_EQ(AesDecryptCBC(AesEncryptCBC(latin, key, iv), key, iv), latin);
  // A character above 255 keeps only its low byte: U+20AC comes back as U+00AC.
  EXPECT_EQ(AesDecryptCBC(AesEncryptCBC("\xE2\x82\xAC", key, iv), key, iv), "\xC2\xAC");
  // Trailing characters of code 0 are removed after decryption, inner ones stay.
  EXPECT_EQ(AesDecryptCBC(AesEncryptCBC(std::string("a\0b\0\0", 5), key, iv), key, iv),
            std::string("a\0b", 3));
  // An invalid key length on the decrypt side gives an empty result instead of an exception; the
  // test would fail if one escaped.
  EXPECT_EQ(AesDecryptCBC("", "bad key length", iv), "");
}

TEST(AesCipher, BlockCountsAndEmptyInput) {
  TAesEncryption aes;
  aes.SetKeyString("0123456789abcdef");
  // Hex output has 32 digits per 16-byte block. Empty text still gives one zero-filled block, 16
  // characters give one block, and 17 give two (64 digits).
  EXPECT_EQ(aes.EncryptString("").size(), 32u);
  EXPECT_EQ(aes.EncryptString(std::string(16, 'a')).size(), 32u);
  EXPECT_EQ(aes.EncryptString(std::string(17, 'a')).size(), 64u);
  // EncryptBytes of no bytes gives no blocks at all, unlike EncryptString, which always gives at
  // least one.
  EXPECT_EQ(aes.EncryptBytes({}), "");
  EXPECT_EQ(aes.DecryptString(""), "");
  EXPECT_EQ(AesEncryptCBC("", "0123456789abcdef", "0123456789abcdef").size(), 32u);
  // ECB of an empty text is the encrypted all-zero block; its decryption strips to empty text.
  EXPECT_EQ(aes.EncryptString(""), aes.EncryptHex(std::string(32, '0')));
  EXPECT_EQ(aes.DecryptHex(aes.EncryptString("")), "");
  // A cipher text that is not a whole number of blocks is completed with zero bytes.
  const std::string c = aes.EncryptString("abc");
  // The 20 digits are 10 bytes; adding 12 '0' digits completes the 32-digit block, and the
  // decryption must be the same as for the truncated block.
  EXPECT_EQ(aes.DecryptHex(c.substr(0, 20)), aes.DecryptHex(c.substr(0, 20) + std::string(12, '0')));
}

TEST(AesCipher, Pkcs7Padding) {
  TAesEncryption aes;
  aes.SetKeyString("0123456789abcdef");
  aes.SetPadding(true);
  const std::string block(16, 'q');
  // With padding on, a full 16-character block gets a second block of padding, so 32 bytes make 64
  // hex digits.
  const std::string c = aes.EncryptString(block);
  EXPECT_EQ(c.size(), 64u);
  EXPECT_EQ(aes.DecryptHex(c), block);
  const std::string withZeros("ab\0\0", 4);
  // Padding replaces the stripping of trailing zeros, so the inner and trailing code-0 characters
  // come back intact.
  EXPECT_EQ(aes.DecryptHex(aes.EncryptString(withZeros)), withZeros);
  const std::vector<std::uint8_t> sixteen(16, 'q');
  // Only the first 32 digits match, because the unpadded EncryptBytes yields just the data block.
  EXPECT_EQ(aes.EncryptBytes(sixteen), c.substr(0, 32));  // EncryptBytes never pads
  aes.SetPadding(false);
  EXPECT_EQ(aes.DecryptHex(c).size(), 32u);  // the padding block stays: 16 characters of code 16

  std::string s = "short\x03\x03\x03";  // shorter than 16 characters: unchanged
  TAesEncryption::unpad(s);
  EXPECT_EQ(s, "short\x03\x03\x03");
  s = std::string(15, 'a') + "\x11";  // code 17: unchanged
  TAesEncryption::unpad(s);
  EXPECT_EQ(s.size(), 16u);
  s = std::string(14, 'a') + "\x04\x04";  // removes at most c characters equal to c
  TAesEncryption::unpad(s);
  EXPECT_EQ(s, std::string(14, 'a'));
  s = std::string(16, 'z');
  TAesEncryption::pad(s);
  EXPECT_EQ(s, std::string(16, 'z') + std::string(16, '\x10'));
  s = "\xC3\xA9";  // one character
  TAesEncryption::pad(s);
  // Padding counts characters, not UTF-8 bytes: one character leaves 15 to fill, so 15 characters
  // of code 15 are added.
  EXPECT_EQ(s, "\xC3\xA9" + std::string(15, '\x0f'));
}

TEST(AesCipher, HexConversions) {
  // A lone digit cannot form a byte, so it is dropped and nothing is left.
  EXPECT_EQ(TAesEncryption::hexToString("4"), "");
  EXPECT_EQ(TAesEncryption::hexToString("4A6b"), "Jk");
  EXPECT_EQ(TAesEncryption::hexToString("ff0"), "\xC3\xBF");  // code 255, trailing odd digit ignored
  // Unlike SetKeyHex, which counts bad digits as 0, hexToString and the hex decrypt/encrypt paths
  // throw std::invalid_argument.
  EXPECT_THROW(TAesEncryption::hexToString("GG"), std::invalid_argument);
  TAesEncryption aes;
  aes.SetKeyString("0123456789abcdef");
  EXPECT_THROW(aes.DecryptHex("zz"), std::invalid_argument);
  EXPECT_THROW(aes.EncryptHexCBC("0x", "0123456789abcdef"), std::invalid_argument);
  EXPECT_EQ(TAesEncryption::StringToHex("\n"), "0A");
  // Characters up to 255 give two digits (a → 61, é → E9). € gives four digits (20AC), its full
  // code.
  EXPECT_EQ(TAesEncryption::StringToHex("a\xC3\xA9\xE2\x82\xAC"), "61E920AC");

  const std::string iv = TAesEncryption::GenerateIV();
  ASSERT_EQ(iv.size(), 32u);
  // GenerateIV must give 32 letters or digits; the CBC test shows that only the first 16
  // characters of a vector are used.
  for (char c : iv) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << iv;
}

TEST(AesCipher, CbcChainsAndUsesFirstSixteenVectorCharacters) {
  TAesEncryption aes;
  aes.SetKeyString("0123456789abcdef");
  const std::string twoBlocks(32, 'A');
  const std::string ecb = aes.EncryptString(twoBlocks);
  // Under ECB, two equal plain blocks encrypt to equal cipher halves. Under CBC, chaining makes
  // the halves differ.
  EXPECT_EQ(ecb.substr(0, 32), ecb.substr(32));
  const std::string cbc = aes.EncryptStringCBC(twoBlocks, "abcdefghijklmnop");
  EXPECT_NE(cbc.substr(0, 32), cbc.substr(32));
  // Characters past the 16th of the vector have no effect on the result.
  EXPECT_EQ(aes.EncryptStringCBC(twoBlocks, "abcdefghijklmnopQRSTUVWXYZ012345"), cbc);
  EXPECT_EQ(aes.DecryptHexCBC(cbc, "abcdefghijklmnop"), twoBlocks);
  // DecryptStringCBC takes raw cipher characters, so hexToString supplies the same cipher as the
  // hex variant.
  EXPECT_EQ(aes.DecryptStringCBC(TAesEncryption::hexToString(cbc), "abcdefghijklmnop"), twoBlocks);
}

// Our cipher against OpenSSL over random keys, vectors and texts (zero-filled blocks, no padding).
std::vector<std::uint8_t> OpenSslEncrypt(const std::vector<std::uint8_t>& key,
                                         const std::vector<std::uint8_t>* iv,
                                         std::vector<std::uint8_t> plain) {
  // The OpenSSL cipher is chosen by key length and by whether a vector is given. The caller only
  // produces 16-, 24- or 32-byte keys, so cipher is never left null.
  const EVP_CIPHER* cipher = nullptr;
  if (key.size() == 16) cipher = iv ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
  if (key.size() == 24) cipher = iv ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
  if (key.size() == 32) cipher = iv ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
  // This mirrors the zero fill of the class under test: empty input becomes one zero block, and 17
  // bytes become 32.
  plain.resize(plain.empty() ? 16 : (plain.size() + 15) / 16 * 16, 0);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv ? iv->data() : nullptr);
  // Padding is off because the plain text is already whole blocks and the class under test adds
  // none.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // The extra 16 bytes leave the room that EVP_EncryptUpdate may need beyond the input length.
  std::vector<std::uint8_t> out(plain.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

TEST(AesCipher, MatchesOpenSslOnRandomInput) {
  const char* env = std::getenv("ORVEX_TEST_SEED");
  // A given seed replays a failing run; without one, each run draws a fresh seed from
  // std::random_device.
  const unsigned seed = env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : std::random_device{}();
  std::cout << "AesCipher random seed: " << seed << " (set ORVEX_TEST_SEED to replay)\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto randomBytes = [&](std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  };
  for (int round = 0; round < 300; ++round) {
    // rng() % 3 picks 0, 1 or 2, giving key lengths of 16, 24 or 32 bytes.
    const std::size_t keyLen = std::size_t{16} + 8 * (rng() % 3);
    const auto key = randomBytes(keyLen);
    const auto iv = randomBytes(16);
    // Plain lengths of 0 to 99 bytes cover the empty case, exact blocks and partial last blocks.
    auto plain = randomBytes(rng() % 100);
    // The byte-text form is what lets the text-keyed API work on the same bytes OpenSSL receives,
    // which the assertions below depend on.
    const std::string keyText = BytesToByteText(key);
    const std::string ivText = BytesToByteText(iv);
    const std::string plainText = BytesToByteText(plain);

    TAesEncryption aes;
    aes.SetKeyString(keyText);
    const std::string ecb = aes.EncryptString(plainText);
    const std::string cbc = aes.EncryptStringCBC(plainText, ivText);
    // ToHexLower puts OpenSSL's bytes in the same lowercase hex form that the encryptors return.
    ASSERT_EQ(ecb, ToHexLower(OpenSslEncrypt(key, nullptr, plain))) << "round " << round;
    ASSERT_EQ(cbc, ToHexLower(OpenSslEncrypt(key, &iv, plain))) << "round " << round;

    while (!plain.empty() && plain.back() == 0) plain.pop_back();
    // Trailing zero bytes were removed from plain just before this, because decryption drops
    // trailing code-0 characters and cannot tell them apart from block fill.
    ASSERT_EQ(aes.DecryptHex(ecb), BytesToByteText(plain)) << "round " << round;
    ASSERT_EQ(AesDecryptCBC(cbc, keyText, ivText), BytesToByteText(plain)) << "round " << round;
  }
}

}  // namespace
}  // namespace orvex
