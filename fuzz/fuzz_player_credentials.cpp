// Fuzzes the decoding of a player's credentials block (Base64, hexadecimal
// cipher text, AES, JSON). Text that is not hexadecimal raises, as the client
// thread expects; nothing else may escape or crash.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "host/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string block(reinterpret_cast<const char*>(data), size);
  try {
    const orvex::TPlayerCredentials c =
        orvex::DecodePlayerCredentials("Qm7TzR2vXk9LpW4hNc8JdF3sYb6GtE1a", "room-1", block);
    (void)orvex::SanitizeForLog(c.name);
  } catch (const std::exception&) {
  }
  return 0;
}
