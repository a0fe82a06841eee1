#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/FrennBitMask.h"
#include "foundation/FrennSockets.h"

namespace orvex {

// Fixed-capacity message buffer with a read/write position and typed little-endian readers and
// writers. Every access stays inside the capacity and every read inside the written size:
// - a write that does not fit is refused whole (nothing changes) and marks the buffer Overflowed();
// - a read that would pass the written size yields zero / empty, moves the position to the written
//   size and marks the buffer Malformed().
// Both marks are cleared by Clear, SetSize and every receive. Nothing here throws or allocates after
// construction (except the readers that return a std::string, and Compress/Decompress).
// Threads: no lock; one thread at a time (its owner's).
class TFrennBuffer {
 public:
  explicit TFrennBuffer(uint16_t bufSize);
  virtual ~TFrennBuffer();
  TFrennBuffer(const TFrennBuffer&) = delete;
  TFrennBuffer& operator=(const TFrennBuffer&) = delete;

  uint16_t Position() const noexcept { return FBufPos; }
  void SetPosition(uint16_t value) noexcept;  // clamped to the capacity
  uint16_t Size() const noexcept { return FSize; }
  void SetSize(uint16_t value) noexcept;  // clamped to the capacity; clears the marks
  uint16_t MaxSize() const noexcept { return FMaxSize; }
  uint8_t* Buffer() noexcept { return FBuffer.get(); }
  const uint8_t* Buffer() const noexcept { return FBuffer.get(); }
  // Bytes left to read: written size minus position (0 when the position is past it).
  uint16_t Remaining() const noexcept { return FBufPos < FSize ? static_cast<uint16_t>(FSize - FBufPos) : 0; }
  bool Malformed() const noexcept { return FMalformed; }
  bool Overflowed() const noexcept { return FOverflowed; }

  // Zeroes every byte; position and written size := 0; clears the marks.
  void Clear() noexcept;
  // Copies size bytes from the position; a short read fills buf with zeros (see above).
  bool Read(void* buf, uint16_t size) noexcept;
  // Copies size bytes to the position; position and written size += size.
  bool Write(const void* buf, uint16_t size) noexcept;

  int8_t ReadInt8() noexcept;
  uint8_t ReadUInt8() noexcept;
  bool ReadBool() noexcept;  // any non-zero byte is true
  char ReadAnsiChar() noexcept;
  int16_t ReadInt16() noexcept;
  uint16_t ReadUInt16() noexcept;
  int32_t ReadInt32() noexcept;
  uint32_t ReadUInt32() noexcept;
  int64_t ReadInt64() noexcept;
  uint64_t ReadUInt64() noexcept;
  int64_t ReadPtrInt() noexcept;
  float ReadFloat32() noexcept;
  double ReadFloat64() noexcept;
  // The bytes up to the next 0 byte; position moves past the 0. Without a 0 before the written size
  // the result is empty and the buffer is Malformed.
  std::string ReadAnsiString();
  // Whole mask values: 1, 2 and 4 bytes. A short read leaves the mask 0.
  void ReadBitMask8(TFrennBitMask8& mask) noexcept;
  void ReadBitMask16(TFrennBitMask16& mask) noexcept;
  void ReadBitMask32(TFrennBitMask32& mask) noexcept;

  bool WriteInt8(int8_t value) noexcept;
  bool WriteUInt8(uint8_t value) noexcept;
  bool WriteBool(bool value) noexcept;  // stores 0 or 1
  bool WriteAnsiChar(char value) noexcept;
  bool WriteInt16(int16_t value) noexcept;
  bool WriteUInt16(uint16_t value) noexcept;
  bool WriteInt32(int32_t value) noexcept;
  bool WriteUInt32(uint32_t value) noexcept;
  bool WriteInt64(int64_t value) noexcept;
  bool WriteUInt64(uint64_t value) noexcept;
  bool WritePtrInt(int64_t value) noexcept;
  bool WriteFloat32(float value) noexcept;
  bool WriteFloat64(double value) noexcept;
  // Its bytes then one 0 byte, no length prefix (an embedded 0 ends the text there).
  bool WriteAnsiString(const std::string& value) noexcept;
  bool WriteBitMask8(const TFrennBitMask8& mask) noexcept;
  bool WriteBitMask16(const TFrennBitMask16& mask) noexcept;
  bool WriteBitMask32(const TFrennBitMask32& mask) noexcept;

  // Overwrites size bytes at offset position; moves nothing, changes neither position nor size.
  bool Insert(uint16_t position, const void* buf, uint16_t size) noexcept;
  // Copies the other buffer's remaining bytes (at most size when size > 0) to this position; the
  // other buffer's position does not move. Refused whole when they do not fit.
  bool CopyFromBuffer(const TFrennBuffer& buffer, uint16_t size = 0) noexcept;
  // The written bytes as text, ending early at a 0 byte.
  std::string AsAnsiString() const;
  // zlib format, maximum level; false (buffer unchanged) when the result is empty, larger than the
  // capacity, or zlib fails.
  bool Compress();
  bool Decompress();

 protected:
  std::unique_ptr<uint8_t[]> FBuffer;
  uint16_t FBufPos = 0;
  uint16_t FMaxSize = 0;
  uint16_t FSize = 0;
  bool FMalformed = false;
  bool FOverflowed = false;

 private:
  // Points at n readable bytes at the position and advances, or marks the buffer malformed.
  const uint8_t* Take(uint16_t n) noexcept;
  template <typename T>
  T ReadLE() noexcept;
  template <typename T>
  bool WriteLE(T value) noexcept;
};

// A message buffer bound to a socket. Sends patch the Word size field at headerSizePos (-1: none) and,
// with calcCRC, append the CRC-32 trailer; receives take one chunk and, with calcCRC, check the trailer.
// A framed message: 12-byte header (msgId Word, size Word at 2, clientId Int64), fields, CRC-32 over all
// bytes before it (register starting at 0), size = the whole length including the trailer.
// Threads: no lock; one thread at a time.
class TFrennSocketBuffer : public TFrennBuffer {
 public:
  TFrennSocketBuffer(TCustomIpClient* socket, int headerSizePos, uint16_t bufSize);

  TCustomIpClient* Socket() const noexcept { return FSocket; }
  void SetSocket(TCustomIpClient* socket) noexcept { FSocket = socket; }
  int HeaderSizePos() const noexcept { return FHeaderSizePos; }
  // Result of the trailer check of the latest receive (false unless it asked for the check and got
  // at least 4 bytes that matched).
  bool CRCPassed() const noexcept { return FCRCPassed; }

  // Sends the written bytes from startPos (ignored with calcCRC) in one call. Result: bytes sent, 0 when
  // nothing was sent (empty buffer, no socket, or the message overflowed / leaves no room for the
  // trailer), -1 when the send failed. Afterwards: Clear when clearAfterSend, else the trailer is taken
  // off again so the same message can be sent once more.
  int Send(bool clearAfterSend, bool calcCRC, int startPos = 0);
  int Send(TCustomIpClient* socket, bool clearAfterSend, bool calcCRC, int startPos = 0);
  // The same with one datagram to sockAddrTo.
  int SendTo(const TSockAddrIn& sockAddrTo, bool clearAfterSend, bool calcCRC, int startPos = 0);
  int SendTo(TCustomIpClient* socket, const TSockAddrIn& sockAddrTo, bool clearAfterSend, bool calcCRC,
             int startPos = 0);
  // The same as Send but never blocks: a message that cannot go out at once is dropped and 0 returned.
  // On a stream a result between 0 and the message length means only part went out (the stream is then
  // out of step and the caller should drop the connection).
  int SendNoWait(TCustomIpClient* socket, bool clearAfterSend, bool calcCRC);

  // One stream receive of at most size bytes (the capacity when size < 0 or larger) into offset 0.
  // Written size := the count (0 on failure), position := 0. Returns the count, 0 at end of connection,
  // -1 on failure.
  int ReadFromSocket(TCustomIpClient* socket, int size, bool calcCRC);
  // One datagram receive; sockAddrIn receives the sender. A longer datagram is cut to the request.
  int ReadFromSocket(TCustomIpClient* socket, TSockAddrIn& sockAddrIn, int size, bool calcCRC);
  int ReadFromSocket(TSockAddrIn& sockAddrIn, int size, bool calcCRC);

  // Checks the trailer of the current written bytes (used after a receive; also by tests and fuzzers).
  void CheckCRC() noexcept;

 private:
  enum class TSendKind { skStream, skDatagram, skNoWait };
  int DoSend(TSendKind kind, TCustomIpClient* socket, const TSockAddrIn* to, bool clearAfterSend,
             bool calcCRC, int startPos);
  int AfterReceive(int n, bool calcCRC) noexcept;
  uint16_t RequestSize(int size) const noexcept;

  TCustomIpClient* FSocket;  // not owned
  int FHeaderSizePos;
  bool FCRCPassed = false;
};

}  // namespace orvex
