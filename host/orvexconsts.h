#pragma once

#include <string>

namespace orvex {

// Program version text and its parts.
inline constexpr const char* ORVEX_VERSION_TEXT = "4.1.4.0";
inline constexpr int ORVEX_VERSION_MAJOR = 4;
inline constexpr int ORVEX_VERSION_MINOR = 1;
inline constexpr int ORVEX_VERSION_RELEASE = 4;
inline constexpr int ORVEX_VERSION_BUILD = 0;
// The product name word of the start and version lines, and the build's word size.
inline constexpr const char* ORVEX_PRODUCT_KIND = "Daemon";
inline constexpr const char* ORVEX_PLATFORM_BITS = "64-bit";

// Identifiers of this product at the update service (32 lowercase hexadecimal digits each).
inline constexpr const char* UPDATE_VENDOR_ID = "6f3a9c2e81d54b07a2e9f41c0b7d3e58";
inline constexpr const char* UPDATE_SOFTWARE_ID = "d19e4b72c03a4f8e9b61a5c7e2f08d34";

// Default base key of the player-credential decryption; it must equal the key of the players' client.
inline constexpr const char* BASE_KEY = "Qm7TzR2vXk9LpW4hNc8JdF3sYb6GtE1a";

// Relay kinds: 1 is the IPX relay over UDP (the one kind loaded from the configuration).
inline constexpr int RELAY_TYPE_IPX = 1;
inline constexpr int RELAY_TYPE_TCP = 2;

// Thread safe (pure functions).
std::string RelayProtocolToString(int relayType);  // "UDP", "TCP" or empty
std::string RelayTypeToString(int relayType);      // "IPXNet" or empty
std::string RelayTypeToKey(int relayType);         // "ipx" or empty
std::string CodecToString(int codec);              // display name of a voice codec 0..2, else empty
// Speex bit rate in bit/s; 0 for a codec outside 0..2 or a quality outside 0..10.
int GetCodecBitrate(int codec, int quality);
// "%.1n kbps": bit/s divided by 1000, one decimal, digits grouped by ",".
std::string FormatBitrate(int bitrate);

}  // namespace orvex
