/*
 * Converts the framed message header and the voice options record to and from little-endian bytes
 * field by field, so the bytes on the wire do not depend on the host's byte order or on how the
 * packed structs sit in memory. Each encoder or decoder checks the pointer and length first, then
 * calls PutLE or GetLE at fixed offsets: 0, 2 and 4 for the header, and 0, 1 and 5 for the
 * options.
 */
#include "host/orvextypes.h"

#include <cstring>
#include <type_traits>

namespace orvex {

namespace {

template <typename T>
void PutLE(uint8_t* dst, T value) {
  using U = std::make_unsigned_t<T>;
  // Signed values are copied bit for bit into the unsigned type, so the shifts below act on
  // defined unsigned bits.
  U bits;
  std::memcpy(&bits, &value, sizeof(bits));
  for (size_t i = 0; i < sizeof(U); ++i) dst[i] = static_cast<uint8_t>(bits >> (8 * i));
}

template <typename T>
T GetLE(const uint8_t* src) {
  using U = std::make_unsigned_t<T>;
  U bits = 0;
  // Each byte is widened to U before shifting, and the result is cast back because uint16_t
  // promotes to int; bytes 0x34 0x12 read as uint16_t give 0x1234.
  for (size_t i = 0; i < sizeof(U); ++i) bits |= static_cast<U>(static_cast<U>(src[i]) << (8 * i));
  T value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

}  // namespace

bool EncodeServerDataHeader(const TServerDataHeader& header, uint8_t* dst, size_t dstLen) {
  if (dst == nullptr || dstLen < SERVER_DATA_HEADER_SIZE) return false;
  PutLE<uint16_t>(dst, header.msgId);
  PutLE<uint16_t>(dst + 2, header.size);
  // The int64_t fills bytes 4 to 11, so the header ends at byte 12, which is
  // SERVER_DATA_HEADER_SIZE.
  PutLE<int64_t>(dst + 4, header.clientId);
  return true;
}

bool DecodeServerDataHeader(const uint8_t* src, size_t srcLen, TServerDataHeader& header) {
  if (src == nullptr || srcLen < SERVER_DATA_HEADER_SIZE) return false;
  header.msgId = GetLE<uint16_t>(src);
  header.size = GetLE<uint16_t>(src + 2);
  header.clientId = GetLE<int64_t>(src + 4);
  return true;
}

bool EncodeAudioChatOptions(const TServerAudioChatOptions& options, uint8_t* dst, size_t dstLen) {
  if (dst == nullptr || dstLen < SERVER_AUDIO_CHAT_OPTIONS_SIZE) return false;
  dst[0] = options.enabled ? 1 : 0;
  PutLE<int32_t>(dst + 1, options.codec);
  PutLE<int32_t>(dst + 5, options.codecQuality);
  return true;
}

bool DecodeAudioChatOptions(const uint8_t* src, size_t srcLen, TServerAudioChatOptions& options) {
  if (src == nullptr || srcLen < SERVER_AUDIO_CHAT_OPTIONS_SIZE) return false;
  options.enabled = src[0] != 0;
  options.codec = GetLE<int32_t>(src + 1);
  options.codecQuality = GetLE<int32_t>(src + 5);
  return true;
}

}  // namespace orvex
