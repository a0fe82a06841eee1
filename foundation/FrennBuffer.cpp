/*
 * Implements the fixed-capacity message buffer and its socket-bound subclass. Every read goes
 * through Take, which checks against the written size FSize, while every write checks against the
 * capacity FMaxSize. Typed values are built one byte at a time, lowest byte first, whatever the
 * host byte order. Compress and Decompress replace the contents in place through zlib. For the
 * socket buffer, DoSend patches the size word, places the CRC-32 trailer just past FSize, sends,
 * then clears or removes the trailer; each receive sets FSize to the count and can check the
 * trailer.
 */
#include "foundation/FrennBuffer.h"

#include <zlib.h>

#include <bit>
#include <cstring>
#include <vector>

#include "foundation/crc32.h"

namespace orvex {

namespace {
// A CRC-32 trailer is four bytes, stored lowest byte first.
constexpr uint16_t kTrailerSize = 4;
// One chunk is larger than any uint16_t capacity, so the first chunk that fills completely ends
// the inflate loop.
constexpr size_t kInflateChunk = 1048576;
}  // namespace

// A zero capacity still allocates one byte so Buffer() is never null, but with FMaxSize 0 no write
// fits; () zero-fills the bytes.
TFrennBuffer::TFrennBuffer(uint16_t bufSize)
    : FBuffer(new uint8_t[bufSize == 0 ? 1 : bufSize]()), FMaxSize(bufSize) {}

TFrennBuffer::~TFrennBuffer() = default;

// The position is clamped to the capacity, not the written size; past FSize, Remaining() is 0 and
// the next Take marks the buffer malformed.
void TFrennBuffer::SetPosition(uint16_t value) noexcept { FBufPos = value > FMaxSize ? FMaxSize : value; }

void TFrennBuffer::SetSize(uint16_t value) noexcept {
  FSize = value > FMaxSize ? FMaxSize : value;
  FMalformed = false;
  FOverflowed = false;
}

// Zeroes the whole capacity, not just the written bytes.
void TFrennBuffer::Clear() noexcept {
  std::memset(FBuffer.get(), 0, FMaxSize);
  FBufPos = 0;
  FSize = 0;
  FMalformed = false;
  FOverflowed = false;
}

const uint8_t* TFrennBuffer::Take(uint16_t n) noexcept {
  // FBufPos > FSize is tested first so the unsigned subtraction cannot wrap. With FSize 10,
  // position 8 and n 4: 2 < 4, so the buffer is marked malformed and the position moves to 10.
  if (FBufPos > FSize || FSize - FBufPos < n) {
    FMalformed = true;
    if (FBufPos < FSize) FBufPos = FSize;
    return nullptr;
  }
  const uint8_t* at = FBuffer.get() + FBufPos;
  // Cannot wrap: FBufPos + n is at most FSize.
  FBufPos = static_cast<uint16_t>(FBufPos + n);
  return at;
}

bool TFrennBuffer::Read(void* buf, uint16_t size) noexcept {
  // A zero-length read succeeds without touching the position or the marks.
  if (size == 0) return true;
  const uint8_t* at = Take(size);
  if (!at) {
    std::memset(buf, 0, size);
    return false;
  }
  std::memcpy(buf, at, size);
  return true;
}

bool TFrennBuffer::Write(const void* buf, uint16_t size) noexcept {
  if (size == 0) return true;
  // FOverflowed stays set until Clear, SetSize or a receive, so a single refused field makes
  // DoSend drop the message.
  if (FBufPos > FMaxSize || FMaxSize - FBufPos < size) {
    FOverflowed = true;
    return false;
  }
  std::memcpy(FBuffer.get() + FBufPos, buf, size);
  FBufPos = static_cast<uint16_t>(FBufPos + size);
  // The written size grows by what was written, wherever the position stood, but never past the
  // capacity.
  unsigned grown = unsigned{FSize} + size;
  // Writing 3 bytes at position 4 of a 10-byte message gives size 13 even though only bytes 4..6
  // changed.
  FSize = static_cast<uint16_t>(grown > FMaxSize ? FMaxSize : grown);
  return true;
}

template <typename T>
T TFrennBuffer::ReadLE() noexcept {
  const uint8_t* at = Take(sizeof(T));
  if (!at) return T{};
  std::make_unsigned_t<T> value = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    value |= static_cast<std::make_unsigned_t<T>>(uint64_t{at[i]} << (8 * i));
  return static_cast<T>(value);
}

template <typename T>
bool TFrennBuffer::WriteLE(T value) noexcept {
  uint8_t bytes[sizeof(T)];
  auto raw = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(uint64_t{raw} >> (8 * i));
  return Write(bytes, sizeof(T));
}

int8_t TFrennBuffer::ReadInt8() noexcept { return ReadLE<int8_t>(); }
uint8_t TFrennBuffer::ReadUInt8() noexcept { return ReadLE<uint8_t>(); }
bool TFrennBuffer::ReadBool() noexcept { return ReadLE<uint8_t>() != 0; }
char TFrennBuffer::ReadAnsiChar() noexcept { return static_cast<char>(ReadLE<uint8_t>()); }
int16_t TFrennBuffer::ReadInt16() noexcept { return ReadLE<int16_t>(); }
uint16_t TFrennBuffer::ReadUInt16() noexcept { return ReadLE<uint16_t>(); }
int32_t TFrennBuffer::ReadInt32() noexcept { return ReadLE<int32_t>(); }
uint32_t TFrennBuffer::ReadUInt32() noexcept { return ReadLE<uint32_t>(); }
int64_t TFrennBuffer::ReadInt64() noexcept { return ReadLE<int64_t>(); }
uint64_t TFrennBuffer::ReadUInt64() noexcept { return ReadLE<uint64_t>(); }
// Always eight bytes, whatever the platform's pointer width.
int64_t TFrennBuffer::ReadPtrInt() noexcept { return ReadLE<int64_t>(); }
// The IEEE bit pattern moves through an unsigned integer of the same width and is reinterpreted
// unchanged.
float TFrennBuffer::ReadFloat32() noexcept { return std::bit_cast<float>(ReadLE<uint32_t>()); }
double TFrennBuffer::ReadFloat64() noexcept { return std::bit_cast<double>(ReadLE<uint64_t>()); }

// The search for the 0 covers only the written bytes. The new position is at most FSize because
// the 0 lies below it. With no 0, the position jumps to FSize; when the position is already at or
// past the end, it stays where it is.
std::string TFrennBuffer::ReadAnsiString() {
  if (FBufPos < FSize) {
    const uint8_t* start = FBuffer.get() + FBufPos;
    const void* nul = std::memchr(start, 0, FSize - FBufPos);
    if (nul) {
      auto length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - start);
      FBufPos = static_cast<uint16_t>(FBufPos + length + 1);
      return std::string(reinterpret_cast<const char*>(start), length);
    }
    FBufPos = FSize;
  }
  FMalformed = true;
  return {};
}

// A short read gives 0, which ReadLE returns, so the mask is cleared.
void TFrennBuffer::ReadBitMask8(TFrennBitMask8& mask) noexcept { mask.SetValue(ReadLE<uint8_t>()); }
void TFrennBuffer::ReadBitMask16(TFrennBitMask16& mask) noexcept { mask.SetValue(ReadLE<uint16_t>()); }
void TFrennBuffer::ReadBitMask32(TFrennBitMask32& mask) noexcept { mask.SetValue(ReadLE<uint32_t>()); }
bool TFrennBuffer::WriteBitMask8(const TFrennBitMask8& mask) noexcept { return WriteLE(mask.Value()); }
bool TFrennBuffer::WriteBitMask16(const TFrennBitMask16& mask) noexcept { return WriteLE(mask.Value()); }
bool TFrennBuffer::WriteBitMask32(const TFrennBitMask32& mask) noexcept { return WriteLE(mask.Value()); }

bool TFrennBuffer::WriteInt8(int8_t value) noexcept { return WriteLE(value); }
bool TFrennBuffer::WriteUInt8(uint8_t value) noexcept { return WriteLE(value); }
bool TFrennBuffer::WriteBool(bool value) noexcept { return WriteLE<uint8_t>(value ? 1 : 0); }
bool TFrennBuffer::WriteAnsiChar(char value) noexcept { return WriteLE(static_cast<uint8_t>(value)); }
bool TFrennBuffer::WriteInt16(int16_t value) noexcept { return WriteLE(value); }
bool TFrennBuffer::WriteUInt16(uint16_t value) noexcept { return WriteLE(value); }
bool TFrennBuffer::WriteInt32(int32_t value) noexcept { return WriteLE(value); }
bool TFrennBuffer::WriteUInt32(uint32_t value) noexcept { return WriteLE(value); }
bool TFrennBuffer::WriteInt64(int64_t value) noexcept { return WriteLE(value); }
bool TFrennBuffer::WriteUInt64(uint64_t value) noexcept { return WriteLE(value); }
bool TFrennBuffer::WritePtrInt(int64_t value) noexcept { return WriteLE(value); }
bool TFrennBuffer::WriteFloat32(float value) noexcept { return WriteLE(std::bit_cast<uint32_t>(value)); }
bool TFrennBuffer::WriteFloat64(double value) noexcept { return WriteLE(std::bit_cast<uint64_t>(value)); }

// strlen stops at the first embedded 0. The room check is done in size_t, so a text over 65535
// bytes is refused rather than truncated by the cast. It also covers the terminator, so both
// Writes below succeed together: with capacity 10 and position 6, "abcd" needs 5 bytes and is
// refused.
bool TFrennBuffer::WriteAnsiString(const std::string& value) noexcept {
  size_t length = std::strlen(value.c_str());
  if (FBufPos > FMaxSize || size_t{FMaxSize} - FBufPos < length + 1) {
    FOverflowed = true;
    return false;
  }
  Write(value.data(), static_cast<uint16_t>(length));
  const uint8_t zero = 0;
  return Write(&zero, 1);
}

bool TFrennBuffer::Insert(uint16_t position, const void* buf, uint16_t size) noexcept {
  if (size == 0) return true;
  // Checked against the capacity only, so bytes may land beyond FSize; a failure does not set
  // Overflowed.
  if (position > FMaxSize || FMaxSize - position < size) return false;
  std::memcpy(FBuffer.get() + position, buf, size);
  return true;
}

bool TFrennBuffer::CopyFromBuffer(const TFrennBuffer& buffer, uint16_t size) noexcept {
  // Only a smaller non-zero size limits the copy: with 20 bytes remaining, size 8 copies 8 and
  // size 30 copies 20.
  uint16_t count = buffer.Remaining();
  if (count == 0) return true;
  if (size != 0 && size < count) count = size;
  if (&buffer == this) {
    // Copying a buffer into itself keeps Write's room check and size growth, without a memcpy
    // between overlapping ranges.
    if (FBufPos > FMaxSize || FMaxSize - FBufPos < count) {
      FOverflowed = true;
      return false;
    }
    std::memmove(FBuffer.get() + FBufPos, FBuffer.get() + FBufPos, count);  // reads and writes coincide
    FBufPos = static_cast<uint16_t>(FBufPos + count);
    unsigned grown = unsigned{FSize} + count;
    FSize = static_cast<uint16_t>(grown > FMaxSize ? FMaxSize : grown);
    return true;
  }
  // Write refuses the copy whole and sets Overflowed when it does not fit.
  return Write(buffer.Buffer() + buffer.Position(), count);
}

// Ignores the position and always starts at offset 0.
std::string TFrennBuffer::AsAnsiString() const {
  const auto* start = reinterpret_cast<const char*>(FBuffer.get());
  const void* nul = std::memchr(start, 0, FSize);
  size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - start) : FSize;
  return std::string(start, length);
}

// Compresses the FSize bytes from offset 0 into a temporary vector of compressBound size and
// copies the result back only when it fits. Position 0 lets the result be read again. The catch
// turns an allocation failure into false with the buffer unchanged.
bool TFrennBuffer::Compress() {
  try {
    uLongf outLength = compressBound(FSize);
    std::vector<uint8_t> out(outLength);
    if (compress2(out.data(), &outLength, FBuffer.get(), FSize, Z_BEST_COMPRESSION) != Z_OK) return false;
    if (outLength == 0 || outLength > FMaxSize) return false;
    std::memcpy(FBuffer.get(), out.data(), outLength);
    FSize = static_cast<uint16_t>(outLength);
    FBufPos = 0;
    return true;
  } catch (...) {
    return false;
  }
}

bool TFrennBuffer::Decompress() {
  try {
    // Zero initialisation leaves zalloc, zfree and opaque null, which selects zlib's default
    // allocator.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    std::vector<uint8_t> out;
    std::vector<uint8_t> chunk(kInflateChunk);
    stream.next_in = FBuffer.get();
    stream.avail_in = FSize;
    int status = Z_OK;
    // Stop as soon as the output could no longer fit, so a small bomb cannot grow without bound.
    while (status == Z_OK && out.size() <= FMaxSize) {
      stream.next_out = chunk.data();
      stream.avail_out = static_cast<uInt>(chunk.size());
      status = inflate(&stream, Z_NO_FLUSH);
      size_t produced = chunk.size() - stream.avail_out;
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(produced));
      // Z_BUF_ERROR means no further progress, and Z_OK with nothing produced and no input left
      // means the stream is cut short; both leave status short of Z_STREAM_END, so the function
      // returns false.
      if (status == Z_BUF_ERROR || (status == Z_OK && produced == 0 && stream.avail_in == 0)) break;
    }
    // The inflate state is released before the result is judged, so the false return below does
    // not keep it.
    inflateEnd(&stream);
    // Anything but a complete stream whose output is non-empty and fits the capacity leaves the
    // buffer unchanged.
    if (status != Z_STREAM_END || out.empty() || out.size() > FMaxSize) return false;
    std::memcpy(FBuffer.get(), out.data(), out.size());
    FSize = static_cast<uint16_t>(out.size());
    FBufPos = 0;
    return true;
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------------------
// TFrennSocketBuffer

TFrennSocketBuffer::TFrennSocketBuffer(TCustomIpClient* socket, int headerSizePos, uint16_t bufSize)
    : TFrennBuffer(bufSize), FSocket(socket), FHeaderSizePos(headerSizePos) {}

int TFrennSocketBuffer::Send(bool clearAfterSend, bool calcCRC, int startPos) {
  return DoSend(TSendKind::skStream, FSocket, nullptr, clearAfterSend, calcCRC, startPos);
}

int TFrennSocketBuffer::Send(TCustomIpClient* socket, bool clearAfterSend, bool calcCRC, int startPos) {
  return DoSend(TSendKind::skStream, socket, nullptr, clearAfterSend, calcCRC, startPos);
}

int TFrennSocketBuffer::SendTo(const TSockAddrIn& sockAddrTo, bool clearAfterSend, bool calcCRC,
                               int startPos) {
  return DoSend(TSendKind::skDatagram, FSocket, &sockAddrTo, clearAfterSend, calcCRC, startPos);
}

int TFrennSocketBuffer::SendTo(TCustomIpClient* socket, const TSockAddrIn& sockAddrTo, bool clearAfterSend,
                               bool calcCRC, int startPos) {
  return DoSend(TSendKind::skDatagram, socket, &sockAddrTo, clearAfterSend, calcCRC, startPos);
}

int TFrennSocketBuffer::SendNoWait(TCustomIpClient* socket, bool clearAfterSend, bool calcCRC) {
  return DoSend(TSendKind::skNoWait, socket, nullptr, clearAfterSend, calcCRC, 0);
}

int TFrennSocketBuffer::DoSend(TSendKind kind, TCustomIpClient* socket, const TSockAddrIn* to,
                               bool clearAfterSend, bool calcCRC, int startPos) {
  // This returns before the Clear at the end, so an empty buffer or a missing socket keeps its
  // contents even with clearAfterSend.
  if (FSize == 0 || socket == nullptr) return 0;
  // A message that lost a field to the capacity, or has no room for its trailer, is never sent: the
  // peer would read it out of step.
  bool fits = !FOverflowed && (!calcCRC || FMaxSize - FSize >= kTrailerSize);
  int result = 0;
  if (fits) {
    uint16_t messageSize = FSize;
    // The size word is patched only when both of its bytes lie inside the written bytes, lowest
    // byte first, and it counts the trailer: 40 written bytes with CRC give 44, stored as 2C 00.
    if (FHeaderSizePos >= 0 && FHeaderSizePos + 2 <= FSize) {
      auto total = static_cast<uint16_t>(calcCRC ? FSize + kTrailerSize : FSize);
      FBuffer[static_cast<size_t>(FHeaderSizePos)] = static_cast<uint8_t>(total);
      FBuffer[static_cast<size_t>(FHeaderSizePos) + 1] = static_cast<uint8_t>(total >> 8);
    }
    if (calcCRC) {
      uint32_t crc = 0;
      // The CRC covers the size word, so the patch above must come first.
      CRC32Update(FBuffer.get(), FSize, crc);
      // The trailer goes right after the written bytes, wherever the position was left.
      for (int i = 0; i < 4; ++i)
        FBuffer[size_t{FSize} + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
      messageSize = static_cast<uint16_t>(FSize + kTrailerSize);
      // With a trailer the whole message is sent, because the CRC covers all of it.
      startPos = 0;
    } else if (startPos < 0) {
      startPos = 0;
    }
    // A startPos at or beyond the message length gives a count of zero or less; nothing is sent
    // and the result is 0.
    int count = int{messageSize} - startPos;
    if (count > 0) {
      const uint8_t* data = FBuffer.get() + startPos;
      switch (kind) {
        case TSendKind::skStream:
          result = socket->SendBuf(data, count);
          break;
        case TSendKind::skDatagram:
          result = socket->SendTo(data, count, *to);
          break;
        case TSendKind::skNoWait:
          result = socket->SendBufNoWait(data, count);
          break;
      }
    }
    if (calcCRC && !clearAfterSend) {
      // FSize never included the trailer, so zeroing it and setting the position to FSize restores
      // the message as written, and the next send computes a new trailer.
      std::memset(FBuffer.get() + FSize, 0, kTrailerSize);
      FBufPos = FSize;
    }
  }
  // Also runs when the message did not fit, so an overflowed message is discarded when
  // clearAfterSend is set.
  if (clearAfterSend) Clear();
  return result;
}

uint16_t TFrennSocketBuffer::RequestSize(int size) const noexcept {
  return (size < 0 || size > FMaxSize) ? FMaxSize : static_cast<uint16_t>(size);
}

int TFrennSocketBuffer::AfterReceive(int n, bool calcCRC) noexcept {
  // A negative count gives an empty buffer but is still returned; FCRCPassed is reset so a failed
  // or unchecked receive never reports a pass.
  FSize = n > 0 ? static_cast<uint16_t>(n) : 0;
  FBufPos = 0;
  FMalformed = false;
  FOverflowed = false;
  FCRCPassed = false;
  if (calcCRC) CheckCRC();
  return n;
}

void TFrennSocketBuffer::CheckCRC() noexcept {
  FCRCPassed = false;
  // The trailer stays inside the written size, so position and size are not changed. With 44
  // bytes, the CRC of bytes 0..39 is compared with bytes 40..43.
  if (FSize < kTrailerSize) return;
  uint16_t body = static_cast<uint16_t>(FSize - kTrailerSize);
  const uint8_t* t = FBuffer.get() + body;
  uint32_t trailer = uint32_t{t[0]} | (uint32_t{t[1]} << 8) | (uint32_t{t[2]} << 16) | (uint32_t{t[3]} << 24);
  uint32_t crc = 0;
  CRC32Update(FBuffer.get(), body, crc);
  FCRCPassed = trailer == crc;
}

int TFrennSocketBuffer::ReadFromSocket(TCustomIpClient* socket, int size, bool calcCRC) {
  // Without a socket this gives -1 and an empty buffer, and the trailer is not checked.
  if (!socket) return AfterReceive(-1, false);
  int n = socket->ReceiveBuf(FBuffer.get(), RequestSize(size));
  return AfterReceive(n, calcCRC);
}

int TFrennSocketBuffer::ReadFromSocket(TCustomIpClient* socket, TSockAddrIn& sockAddrIn, int size,
                                       bool calcCRC) {
  if (!socket) return AfterReceive(-1, false);
  socklen_t len = sizeof sockAddrIn;
  int n = socket->ReceiveFrom(FBuffer.get(), RequestSize(size), sockAddrIn, len);
  return AfterReceive(n, calcCRC);
}

int TFrennSocketBuffer::ReadFromSocket(TSockAddrIn& sockAddrIn, int size, bool calcCRC) {
  // Receives on the socket bound at construction or by SetSocket.
  return ReadFromSocket(FSocket, sockAddrIn, size, calcCRC);
}

}  // namespace orvex
