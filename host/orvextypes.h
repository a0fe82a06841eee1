#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/FrennBitMask.h"

namespace orvex {

// The two records are packed to mirror the wire. Copy a field into a local before binding a reference
// to it (for example when passing it to a function taking const T&): a packed field may be misaligned.
#pragma pack(push, 1)
// Header of every framed message: 12 bytes, little-endian on the wire.
struct TServerDataHeader {
  uint16_t msgId = 0;    // command or reply code
  uint16_t size = 0;     // whole message length: header, payload and 4-byte CRC trailer
  int64_t clientId = 0;  // player's client ID; 0 in the admin and ping protocols
};

// A player's voice request, carried raw (9 bytes) inside the credentials message.
struct TServerAudioChatOptions {
  bool enabled = false;      // 1 byte, 0 or 1
  int32_t codec = 0;         // 0..2
  int32_t codecQuality = 0;  // 0..10
};
#pragma pack(pop)

static_assert(sizeof(TServerDataHeader) == 12, "the framed header is 12 bytes");
static_assert(sizeof(TServerAudioChatOptions) == 9, "the audio options record is 9 bytes");

inline constexpr size_t SERVER_DATA_HEADER_SIZE = 12;
inline constexpr size_t SERVER_AUDIO_CHAT_OPTIONS_SIZE = 9;

// Field-by-field little-endian encoding of the two records. Each returns false (and touches
// nothing) when the given length is shorter than the record. Thread safe.
bool EncodeServerDataHeader(const TServerDataHeader& header, uint8_t* dst, size_t dstLen);
bool DecodeServerDataHeader(const uint8_t* src, size_t srcLen, TServerDataHeader& header);
bool EncodeAudioChatOptions(const TServerAudioChatOptions& options, uint8_t* dst, size_t dstLen);
// The enabled byte reads as true for any value other than 0.
bool DecodeAudioChatOptions(const uint8_t* src, size_t srcLen, TServerAudioChatOptions& options);

// Kind of a report sent from the Server Manager.
enum class TReportType : uint8_t { rtBug = 0, rtFeature = 1 };

// Platform flags as bits of a 16-bit mask. Not thread safe.
class TOrvexPlatforms : public TFrennBitMask16 {
 public:
  using TFrennBitMask16::TFrennBitMask16;

  bool DOSBox() const { return GetBit(0); }
  void SetDOSBox(bool v) { SetBit(0, v); }
  bool DOS() const { return GetBit(1); }
  void SetDOS(bool v) { SetBit(1, v); }
  bool Win3() const { return GetBit(2); }
  void SetWin3(bool v) { SetBit(2, v); }
  bool Win9xMe() const { return GetBit(3); }
  void SetWin9xMe(bool v) { SetBit(3, v); }
  bool WinNt4() const { return GetBit(4); }
  void SetWinNt4(bool v) { SetBit(4, v); }
  bool Win2k() const { return GetBit(5); }
  void SetWin2k(bool v) { SetBit(5, v); }
  bool WinXp() const { return GetBit(6); }
  void SetWinXp(bool v) { SetBit(6, v); }
  bool WinVista() const { return GetBit(7); }
  void SetWinVista(bool v) { SetBit(7, v); }
  bool Win7() const { return GetBit(8); }
  void SetWin7(bool v) { SetBit(8, v); }
  bool Win8() const { return GetBit(9); }
  void SetWin8(bool v) { SetBit(9, v); }
  bool Win10() const { return GetBit(10); }
  void SetWin10(bool v) { SetBit(10, v); }
  bool Win11() const { return GetBit(11); }
  void SetWin11(bool v) { SetBit(11, v); }

  bool DOSAndWin9xMe() const { return DOS() && Win9xMe(); }
  bool DOSBoxOnly() const { return DOSBox() && !DOS(); }
};

}  // namespace orvex
