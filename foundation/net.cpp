/*
 * Formats an IPv4 address as dotted text and copies the six packed bytes of a PackedIP.
 */
#include "foundation/net.h"

#include <cstdio>
#include <cstring>

namespace orvex {

std::string IPToString(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address & 0xFFu, (address >> 8) & 0xFFu,
                (address >> 16) & 0xFFu, (address >> 24) & 0xFFu);
  return text;
}

void CopyIPAddress(const PackedIP& source, PackedIP& destination) noexcept {
  // memmove still works when source and destination are the same object.
  std::memmove(&destination, &source, sizeof(PackedIP));
}

void CopyIPAddress(const PackedIP& source, uint8_t (&destination)[6]) noexcept {
  std::memcpy(destination, &source, sizeof(PackedIP));
}

}  // namespace orvex
