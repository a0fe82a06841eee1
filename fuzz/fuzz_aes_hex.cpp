// Fuzzes the hexadecimal and text decoding in front of the AES cipher: arbitrary text decrypted as
// hexadecimal cipher text under a fixed key, in ECB and CBC, with and without PKCS#7 padding.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "foundation/AESRoutines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  orvex::TAesEncryption aes;
  aes.SetKeyString("0123456789abcdef0123456789abcdef");
  try {
    (void)orvex::TAesEncryption::hexToString(text);
    (void)aes.DecryptHex(text);
    (void)aes.DecryptHexCBC(text, "fedcba9876543210");
    aes.SetPadding(true);
    (void)aes.DecryptHex(text);
  } catch (const std::invalid_argument&) {
    // a pair that is not a hexadecimal number
  }
  (void)aes.DecryptString(text);
  (void)orvex::TAesEncryption::StringToHex(text);
  try {
    orvex::TAesEncryption keyed;
    keyed.SetKeyHex(text);
    keyed.SetKeyString(text);
  } catch (const std::runtime_error&) {
    // a key of the wrong length
  }
  return 0;
}
