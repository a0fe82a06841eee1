// Feeds arbitrary bytes to the framed-message reader as one received message: header, size check,
// CRC check, then typed reads chosen by the data itself until the message is exhausted.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/FrennBuffer.h"

using namespace orvex;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckBounds(const TFrennBuffer& buffer) {
  Check(buffer.Size() <= buffer.MaxSize());
  Check(buffer.Position() <= buffer.MaxSize());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TFrennSocketBuffer buffer(nullptr, 2, 1024);
  // A receive never takes more than the capacity.
  auto n = static_cast<uint16_t>(size > buffer.MaxSize() ? buffer.MaxSize() : size);
  buffer.Clear();
  buffer.Write(data, n);
  buffer.SetPosition(0);
  buffer.CheckCRC();

  uint16_t msgId = buffer.ReadUInt16();
  uint16_t sizeField = buffer.ReadUInt16();
  int64_t clientId = buffer.ReadInt64();
  (void)msgId;
  (void)clientId;
  bool accepted = n >= 16 && sizeField == n && buffer.CRCPassed();
  if (n < 12) Check(buffer.Malformed());
  CheckBounds(buffer);
  // An accepted message's fields end where its trailer starts.
  if (accepted) buffer.SetSize(static_cast<uint16_t>(n - 4));

  // Typed reads, each chosen by the next byte, over the fields (and, for rejected input, whatever is
  // left). Every read must stay inside the written bytes.
  int guard = 0;
  while (buffer.Remaining() > 0 && !buffer.Malformed() && guard++ < 2048) {
    uint16_t before = buffer.Position();
    switch (buffer.ReadUInt8() % 12) {
      case 0:
        buffer.ReadInt8();
        break;
      case 1:
        buffer.ReadBool();
        break;
      case 2:
        buffer.ReadInt16();
        break;
      case 3:
        buffer.ReadUInt16();
        break;
      case 4:
        buffer.ReadInt32();
        break;
      case 5:
        buffer.ReadUInt32();
        break;
      case 6:
        buffer.ReadInt64();
        break;
      case 7:
        buffer.ReadUInt64();
        break;
      case 8:
        buffer.ReadFloat32();
        break;
      case 9:
        buffer.ReadFloat64();
        break;
      case 10: {
        std::string text = buffer.ReadAnsiString();
        Check(text.size() < buffer.Size());
        Check(text.find('\0') == std::string::npos);
        break;
      }
      default: {
        uint8_t raw[8];
        buffer.Read(raw, sizeof raw);
        break;
      }
    }
    Check(buffer.Position() > before);
    CheckBounds(buffer);
  }
  Check(buffer.Position() <= buffer.Size());
  return 0;
}
