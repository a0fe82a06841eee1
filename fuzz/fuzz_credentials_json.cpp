// Fuzzes the reading of a player's decrypted credentials: the JSON object whose members the client
// thread reads through the JSON tree's conversions. Any text must read without a crash, a sanitizer
// report or an exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/tcpclientthread.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string json(reinterpret_cast<const char*>(data), size);
  const orvex::TPlayerCredentials c = orvex::ParsePlayerCredentials(json);
  (void)orvex::SanitizeForLog(c.name);
  (void)orvex::OsName(c.os);
  return 0;
}
