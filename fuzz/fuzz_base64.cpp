// Fuzzes the Base64 decoder (which accepts anything) and the encoder's round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "foundation/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::uint8_t> decoded = orvex::Base64DecodeBytes(text);
  // Every four alphabet characters yield at most three bytes, so the output can never exceed the
  // input length.
  if (decoded.size() > size) std::abort();
  if (orvex::Base64DecodeBytes(orvex::Base64EncodeBytes(decoded)) != decoded) std::abort();
  const std::vector<std::uint8_t> raw(data, data + size);
  // Encoding the raw input as well exercises line breaks and padding on arbitrary lengths.
  if (orvex::Base64DecodeBytes(orvex::Base64EncodeBytes(raw)) != raw) std::abort();
  (void)orvex::Base64Decode(text);
  return 0;
}
