/*
 * Checks TFrennBuffer, a bounded byte store with a position, little-endian field readers and
 * writers, and Malformed and Overflowed flags. Also checks TFrennSocketBuffer, which sends its
 * contents through a TUdpSocket, patches a 16-bit size field, appends a CRC-32 trailer and checks
 * that trailer on receipt. Sends and receives go through real loopback sockets, and framed
 * messages are compared with the hand-worked kGoldenPing bytes. The CRC-32 routine and the address
 * and byte-order helpers are tested here as well.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/FrennBuffer.h"
#include "foundation/crc32.h"
#include "foundation/net.h"

using namespace orvex;

namespace {

using Bytes = std::vector<uint8_t>;

// Worked out by hand from the framed layout: msgId 255, size 20, clientId 0, the string "abc" with its
// 0 byte, then the CRC-32 (reflected, register starting at 0, no final XOR) of the 16 bytes before it.
// Do not regenerate these bytes from our own encoder.
const Bytes kGoldenPing = {0xFF, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x00, 0x00, 0x61, 0x62, 0x63, 0x00, 0xEC, 0x3D, 0x76, 0xF4};

// Copies only bytes 0 to Size−1; storage past the written size is left out.
Bytes Contents(const TFrennBuffer& buffer) { return Bytes(buffer.Buffer(), buffer.Buffer() + buffer.Size()); }

// Clearing first makes Size equal the new bytes, and rewinding lets reads and CheckCRC start at
// byte 0.
void Load(TFrennBuffer& buffer, const Bytes& bytes) {
  buffer.Clear();
  buffer.Write(bytes.data(), static_cast<uint16_t>(bytes.size()));
  buffer.SetPosition(0);
}

// A pair of UDP sockets on loopback: the buffer's sends and receives go through real sockets.
struct UdpPair {
  // Both sockets bind to loopback port "0", so the system picks free ports. Socket errors are
  // collected so tests can assert that none occurred.
  TUdpSocket a, b;
  std::vector<int> errors;
  UdpPair() {
    for (TUdpSocket* s : {&a, &b}) {
      s->SetLocalHost("127.0.0.1");
      s->SetLocalPort("0");
      s->SetOnError([this](TBaseSocket&, int err) { errors.push_back(err); });
      s->Open();
    }
  }
  const TSockAddrIn& AddrOfB() const { return b.LocalAddr(); }
};

// Writes 16 bytes: 2 for msgId, 2 for the size, 8 for clientId and 4 for "abc" with its 0 byte.
// These match the first 16 bytes of kGoldenPing.
void WritePingHeaderAndText(TFrennBuffer& buffer) {
  buffer.WriteUInt16(255);  // msgId
  buffer.WriteUInt16(0);    // size, patched on send
  buffer.WriteInt64(0);     // clientId
  buffer.WriteAnsiString("abc");
}

}  // namespace

TEST(Crc32, CheckValuesFromZero) {
  struct Case {
    const char* text;
    uint32_t expected;
  } cases[] = {{"123456789", 0x2DFD2D88u}, {"abc", 0xCA6598D0u}, {"", 0u}};
  for (const Case& c : cases) {
    uint32_t crc = 0;
    // The register starts at 0 and is updated in place, so the empty text leaves it at 0.
    CRC32Update(c.text, std::strlen(c.text), crc);
    EXPECT_EQ(crc, c.expected) << c.text;
  }
  // Updating in pieces gives the same as one pass; zero bytes leave the value alone.
  uint32_t crc = 0;
  CRC32Update("1234", 4, crc);
  CRC32Update("", 0, crc);
  CRC32Update("56789", 5, crc);
  EXPECT_EQ(crc, 0x2DFD2D88u);
}

TEST(FrennBuffer, FramedPingMatchesGoldenBytesOnTheWire) {
  UdpPair pair;
  // With 2 as the second argument, the size lands at offset 2 right after msgId, as in the golden
  // bytes. 1024 is the capacity.
  TFrennSocketBuffer send(&pair.a, 2, 1024);
  WritePingHeaderAndText(send);
  // 20 bytes are sent: 16 written plus the 4-byte trailer, and the patched size field also counts
  // the trailer. The first true clears the buffer after sending, and the second adds the CRC.
  EXPECT_EQ(send.SendTo(pair.AddrOfB(), true, true), 20);
  // Cleared after the send: empty and all zero.
  EXPECT_EQ(send.Size(), 0);
  EXPECT_EQ(send.Position(), 0);
  EXPECT_EQ(Bytes(send.Buffer(), send.Buffer() + 1024), Bytes(1024, 0));

  TFrennSocketBuffer receive(&pair.b, 2, 1024);
  TSockAddrIn from{};
  // A length of −1 lets the receive take up to the buffer's capacity, and true asks for the
  // trailer to be checked.
  ASSERT_EQ(receive.ReadFromSocket(from, -1, true), 20);
  EXPECT_EQ(Contents(receive), kGoldenPing);
  EXPECT_TRUE(receive.CRCPassed());
  EXPECT_EQ(from.sin_port, pair.a.LocalAddr().sin_port);
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  EXPECT_EQ(receive.ReadUInt16(), 255);
  EXPECT_EQ(receive.ReadUInt16(), 20);
  EXPECT_EQ(receive.ReadInt64(), 0);
  EXPECT_EQ(receive.ReadAnsiString(), "abc");
  // The trailer bytes EC 3D 76 F4 read little-endian give 0xF4763DEC.
  EXPECT_EQ(receive.ReadUInt32(), 0xF4763DECu);  // the trailer itself
  EXPECT_FALSE(receive.Malformed());
  // A read past the end yields 0 and sets Malformed; reads that fit never set it.
  EXPECT_EQ(receive.ReadUInt8(), 0);  // exhausted
  EXPECT_TRUE(receive.Malformed());
  EXPECT_TRUE(pair.errors.empty());
}

TEST(FrennBuffer, AnyFlippedByteFailsTheCrcCheck) {
  TFrennSocketBuffer buffer(nullptr, 2, 1024);
  Load(buffer, kGoldenPing);
  buffer.CheckCRC();
  EXPECT_TRUE(buffer.CRCPassed());
  for (size_t i = 0; i < kGoldenPing.size(); ++i) {
    Bytes flipped = kGoldenPing;
    // Flipping one bit in any of the 20 bytes, the trailer included, must fail the check.
    flipped[i] ^= 0x01;
    Load(buffer, flipped);
    buffer.CheckCRC();
    EXPECT_FALSE(buffer.CRCPassed()) << "byte " << i;
  }
}

TEST(FrennBuffer, CrcResultIsResetOnEveryReceive) {
  UdpPair pair;
  TFrennSocketBuffer receive(&pair.b, 2, 1024);
  TSockAddrIn from{};
  auto sendRaw = [&](const Bytes& bytes) {
    ASSERT_EQ(pair.a.SendTo(bytes.data(), static_cast<int>(bytes.size()), pair.AddrOfB()),
              static_cast<int>(bytes.size()));
  };
  struct Case {
    Bytes datagram;
    bool calcCRC;
    bool passed;
  } cases[] = {
      {kGoldenPing, true, true},
      {{0x61, 0x62, 0x63}, true, false},  // too short for a trailer: no stale "passed" from before
      {kGoldenPing, true, true},
      {kGoldenPing, false, false},  // no check asked: no stale "passed"
      {{0, 0, 0, 0}, true, true},   // CRC over zero bytes is 0
      {{1, 0, 0, 0}, true, false},
  };
  for (const Case& c : cases) {
    sendRaw(c.datagram);
    ASSERT_EQ(receive.ReadFromSocket(from, -1, c.calcCRC), static_cast<int>(c.datagram.size()));
    EXPECT_EQ(receive.CRCPassed(), c.passed) << c.datagram.size() << " bytes, calcCRC " << c.calcCRC;
  }
}

TEST(FrennBuffer, SendKeepingTheBufferSendsTheSameMessageAgain) {
  UdpPair pair;
  TFrennSocketBuffer send(&pair.a, 2, 1024);
  TFrennSocketBuffer receive(&pair.b, 2, 1024);
  TSockAddrIn from{};
  WritePingHeaderAndText(send);
  for (int round = 0; round < 2; ++round) {
    // With keep-buffer (false), the trailer is removed after sending but the patched size field
    // remains. The second round therefore sends identical bytes.
    EXPECT_EQ(send.SendTo(pair.AddrOfB(), false, true), 20);
    // Back to the message without its trailer, size field patched.
    EXPECT_EQ(send.Size(), 16);
    EXPECT_EQ(send.Position(), 16);
    EXPECT_EQ(Contents(send), Bytes(kGoldenPing.begin(), kGoldenPing.begin() + 16));
    EXPECT_EQ(send.Buffer()[16], 0);
    ASSERT_EQ(receive.ReadFromSocket(from, -1, true), 20);
    EXPECT_EQ(Contents(receive), kGoldenPing);
  }
}

TEST(FrennBuffer, StartPositionAndEmptySends) {
  UdpPair pair;
  // −1 as the size-field argument means SendTo patches nothing, so raw datagrams go out as
  // written.
  TFrennSocketBuffer send(&pair.a, -1, 1424);
  TFrennSocketBuffer receive(&pair.b, -1, 1424);
  TSockAddrIn from{};

  // Nothing written: nothing sent, buffer untouched.
  EXPECT_EQ(send.SendTo(pair.AddrOfB(), true, true), 0);
  TFrennSocketBuffer noSocket(nullptr, 2, 1024);
  noSocket.WriteUInt8(7);
  // With no socket nothing is sent, and the buffer is not cleared even though clearing was asked.
  EXPECT_EQ(noSocket.Send(true, true), 0);
  EXPECT_EQ(noSocket.Size(), 1);

  // Without a size field and CRC a datagram goes out unchanged; startPos skips its head.
  const Bytes raw = {1, 2, 3, 4, 5};
  send.Write(raw.data(), 5);
  // Start position 2 skips the first two bytes, so 3 of the 5 go out.
  EXPECT_EQ(send.SendTo(pair.AddrOfB(), false, false, 2), 3);
  ASSERT_EQ(receive.ReadFromSocket(from, -1, false), 3);
  EXPECT_EQ(Contents(receive), Bytes({3, 4, 5}));
  EXPECT_EQ(Contents(send), raw);  // no size field patched, no trailer left behind
  // A negative start position sends from the beginning: all 5 bytes.
  EXPECT_EQ(send.SendTo(pair.AddrOfB(), true, false, -5), 5);
  ASSERT_EQ(receive.ReadFromSocket(from, -1, false), 5);
  EXPECT_EQ(Contents(receive), raw);

  // With the CRC the start position is ignored: the whole framed message goes out.
  TFrennSocketBuffer framed(&pair.a, 2, 1024);
  WritePingHeaderAndText(framed);
  EXPECT_EQ(framed.SendTo(pair.AddrOfB(), true, true, 2), 20);
  ASSERT_EQ(receive.ReadFromSocket(from, -1, true), 20);
  EXPECT_EQ(Contents(receive), kGoldenPing);
}

TEST(FrennBuffer, ReceiveNeverTakesMoreThanTheCapacity) {
  UdpPair pair;
  TFrennSocketBuffer receive(&pair.b, 2, 1024);
  TSockAddrIn from{};
  Bytes big(1500, 0xAB);
  ASSERT_EQ(pair.a.SendTo(big.data(), 1500, pair.AddrOfB()), 1500);
  // The 1500-byte datagram is cut to the 1024-byte capacity even when 2000 is allowed, and the cut
  // message fails the CRC.
  EXPECT_EQ(receive.ReadFromSocket(from, 2000, true), 1024);
  EXPECT_EQ(receive.Size(), 1024);
  EXPECT_FALSE(receive.CRCPassed());
}

TEST(FrennBuffer, FailedReceiveReturnsMinusOneAndLeavesNothing) {
  TUdpSocket closed;  // never opened: the receive fails with EBADF
  int error = 0;
  closed.SetOnError([&](TBaseSocket&, int err) { error = err; });
  TFrennSocketBuffer buffer(&closed, 2, 1024);
  Load(buffer, kGoldenPing);
  buffer.CheckCRC();
  TSockAddrIn from{};
  // A failed receive returns −1, empties the buffer, resets an earlier CRC pass and reports EBADF
  // through the error callback.
  EXPECT_EQ(buffer.ReadFromSocket(from, -1, true), -1);
  EXPECT_EQ(buffer.Size(), 0);
  EXPECT_EQ(buffer.Position(), 0);
  EXPECT_FALSE(buffer.CRCPassed());
  EXPECT_EQ(error, EBADF);
}

TEST(FrennBuffer, FieldEncodingsAreLittleEndian) {
  // Hand-worked encodings of each writer.
  struct Case {
    const char* name;
    void (*write)(TFrennBuffer&);
    Bytes expected;
  } cases[] = {
      {"Int8 -1", [](TFrennBuffer& b) { b.WriteInt8(-1); }, {0xFF}},
      {"Bool true", [](TFrennBuffer& b) { b.WriteBool(true); }, {0x01}},
      {"Bool false", [](TFrennBuffer& b) { b.WriteBool(false); }, {0x00}},
      {"AnsiChar A", [](TFrennBuffer& b) { b.WriteAnsiChar('A'); }, {0x41}},
      {"Int16 -2", [](TFrennBuffer& b) { b.WriteInt16(-2); }, {0xFE, 0xFF}},
      {"UInt16 0x1234", [](TFrennBuffer& b) { b.WriteUInt16(0x1234); }, {0x34, 0x12}},
      {"Int32 -2", [](TFrennBuffer& b) { b.WriteInt32(-2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"UInt32", [](TFrennBuffer& b) { b.WriteUInt32(0x01020304); }, {0x04, 0x03, 0x02, 0x01}},
      {"Int64", [](TFrennBuffer& b) { b.WriteInt64(0x0102030405060708); }, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"UInt64 max", [](TFrennBuffer& b) { b.WriteUInt64(~0ull); }, Bytes(8, 0xFF)},
      {"PtrInt -1", [](TFrennBuffer& b) { b.WritePtrInt(-1); }, Bytes(8, 0xFF)},
      {"Float32 1.0", [](TFrennBuffer& b) { b.WriteFloat32(1.0f); }, {0x00, 0x00, 0x80, 0x3F}},
      {"Float64 -2.0", [](TFrennBuffer& b) { b.WriteFloat64(-2.0); }, {0, 0, 0, 0, 0, 0, 0x00, 0xC0}},
      {"AnsiString empty", [](TFrennBuffer& b) { b.WriteAnsiString(""); }, {0x00}},
      {"AnsiString Hi", [](TFrennBuffer& b) { b.WriteAnsiString("Hi"); }, {0x48, 0x69, 0x00}},
      {"BitMask8", [](TFrennBuffer& b) { b.WriteBitMask8(TFrennBitMask8(uint8_t{0x81})); }, {0x81}},
      {"BitMask16",
       [](TFrennBuffer& b) { b.WriteBitMask16(TFrennBitMask16(uint16_t{0x8001})); },
       {0x01, 0x80}},
      {"BitMask32",
       [](TFrennBuffer& b) { b.WriteBitMask32(TFrennBitMask32(uint32_t{0x80000001})); },
       {0x01, 0x00, 0x00, 0x80}},
  };
  for (const Case& c : cases) {
    TFrennBuffer buffer(16);
    c.write(buffer);
    EXPECT_EQ(Contents(buffer), c.expected) << c.name;
    // Each writer advances the position by exactly the bytes it adds.
    EXPECT_EQ(buffer.Position(), c.expected.size()) << c.name;
  }
}

TEST(FrennBuffer, ReadersGiveBackWhatWasWritten) {
  TFrennBuffer buffer(128);
  buffer.WriteInt8(-5);
  buffer.WriteUInt8(250);
  buffer.WriteUInt8(2);  // read back as a Boolean: any non-zero byte is true
  buffer.WriteAnsiChar('z');
  buffer.WriteInt16(-30000);
  buffer.WriteUInt16(60000);
  buffer.WriteInt32(-2000000000);
  buffer.WriteUInt32(4000000000u);
  buffer.WriteInt64(-9000000000000000000);
  buffer.WriteUInt64(18000000000000000000ull);
  buffer.WritePtrInt(-42);
  buffer.WriteFloat32(1.5f);
  buffer.WriteFloat64(-0.25);
  buffer.WriteAnsiString("");
  buffer.WriteAnsiString("text");
  buffer.WriteBitMask8(TFrennBitMask8(uint8_t{0x05}));
  buffer.WriteBitMask16(TFrennBitMask16(uint16_t{0xBEEF}));
  buffer.WriteBitMask32(TFrennBitMask32(uint32_t{0xDEADBEEF}));
  buffer.SetPosition(0);
  EXPECT_EQ(buffer.ReadInt8(), -5);
  EXPECT_EQ(buffer.ReadUInt8(), 250);
  EXPECT_TRUE(buffer.ReadBool());
  EXPECT_EQ(buffer.ReadAnsiChar(), 'z');
  EXPECT_EQ(buffer.ReadInt16(), -30000);
  EXPECT_EQ(buffer.ReadUInt16(), 60000);
  EXPECT_EQ(buffer.ReadInt32(), -2000000000);
  EXPECT_EQ(buffer.ReadUInt32(), 4000000000u);
  EXPECT_EQ(buffer.ReadInt64(), -9000000000000000000);
  EXPECT_EQ(buffer.ReadUInt64(), 18000000000000000000ull);
  EXPECT_EQ(buffer.ReadPtrInt(), -42);
  EXPECT_EQ(buffer.ReadFloat32(), 1.5f);
  EXPECT_EQ(buffer.ReadFloat64(), -0.25);
  EXPECT_EQ(buffer.ReadAnsiString(), "");
  EXPECT_EQ(buffer.ReadAnsiString(), "text");
  TFrennBitMask8 mask8(true);
  TFrennBitMask16 mask16;
  TFrennBitMask32 mask32;
  buffer.ReadBitMask8(mask8);
  buffer.ReadBitMask16(mask16);
  buffer.ReadBitMask32(mask32);
  EXPECT_EQ(mask8.Value(), 0x05);
  EXPECT_EQ(mask16.Value(), 0xBEEF);
  EXPECT_EQ(mask32.Value(), 0xDEADBEEFu);
  // Reading every field back ends exactly at Size, with no short read along the way.
  EXPECT_EQ(buffer.Position(), buffer.Size());
  EXPECT_FALSE(buffer.Malformed());
}

TEST(FrennBuffer, ShortReadsGiveZeroOrEmptyAndMarkMalformed) {
  struct Case {
    const char* name;
    Bytes written;
    bool (*readIsEmpty)(TFrennBuffer&);
  } cases[] = {
      {"UInt8 of nothing", {}, [](TFrennBuffer& b) { return b.ReadUInt8() == 0; }},
      {"UInt16 of 1 byte", {0xFF}, [](TFrennBuffer& b) { return b.ReadUInt16() == 0; }},
      {"UInt32 of 3 bytes", {1, 2, 3}, [](TFrennBuffer& b) { return b.ReadUInt32() == 0; }},
      {"Int64 of 7 bytes", Bytes(7, 0xFF), [](TFrennBuffer& b) { return b.ReadInt64() == 0; }},
      {"Float64 of 4 bytes", Bytes(4, 0x40), [](TFrennBuffer& b) { return b.ReadFloat64() == 0.0; }},
      {"string without its 0 byte",
       {'a', 'b', 'c'},
       [](TFrennBuffer& b) { return b.ReadAnsiString().empty(); }},
      {"string of nothing", {}, [](TFrennBuffer& b) { return b.ReadAnsiString().empty(); }},
  };
  for (const Case& c : cases) {
    TFrennBuffer buffer(16);
    // Bytes beyond the written size are present in the storage but must never be read.
    std::memset(buffer.Buffer(), 0x77, 16);
    if (!c.written.empty()) buffer.Write(c.written.data(), static_cast<uint16_t>(c.written.size()));
    buffer.SetPosition(0);
    EXPECT_TRUE(c.readIsEmpty(buffer)) << c.name;
    EXPECT_TRUE(buffer.Malformed()) << c.name;
    // A failed read moves the position to Size, so later reads also fail instead of resuming
    // mid-field.
    EXPECT_EQ(buffer.Position(), buffer.Size()) << c.name;
  }
  // A raw Read that does not fit fills the caller's bytes with zeros.
  TFrennBuffer buffer(8);
  buffer.WriteUInt16(0xABCD);
  buffer.SetPosition(0);
  uint8_t out[4] = {9, 9, 9, 9};
  // A raw Read that does not fit returns false and zeroes the caller's bytes.
  EXPECT_FALSE(buffer.Read(out, 4));
  EXPECT_EQ(Bytes(out, out + 4), Bytes(4, 0));
  buffer.Clear();
  // Clear also resets the Malformed flag set by the failed Read.
  EXPECT_FALSE(buffer.Malformed());
}

TEST(FrennBuffer, WritesStayWithinTheCapacity) {
  TFrennSocketBuffer buffer(nullptr, 2, 8);
  EXPECT_TRUE(buffer.WriteUInt32(1));
  EXPECT_TRUE(buffer.WriteUInt16(2));
  // 6 + 4 = 10 exceeds the capacity of 8, so nothing of the field is written and Overflowed is
  // set.
  EXPECT_FALSE(buffer.WriteUInt32(3));  // 6 + 4 > 8: refused whole
  EXPECT_EQ(buffer.Size(), 6);
  EXPECT_EQ(buffer.Position(), 6);
  EXPECT_TRUE(buffer.Overflowed());
  EXPECT_FALSE(buffer.WriteAnsiString("abc"));  // 6 + 4 > 8
  EXPECT_EQ(buffer.Size(), 6);
  EXPECT_FALSE(buffer.Insert(6, "abc", 3));
  buffer.SetPosition(60000);
  // SetPosition and SetSize clamp to the capacity of 8.
  EXPECT_EQ(buffer.Position(), 8);
  buffer.SetSize(60000);
  EXPECT_EQ(buffer.Size(), 8);

  // A message that lost a field is never sent, nor one without room for its trailer.
  UdpPair pair;
  buffer.SetSocket(&pair.a);
  buffer.Clear();
  buffer.WriteUInt32(1);
  buffer.WriteUInt32(2);
  buffer.WriteUInt8(3);  // refused
  // A buffer that refused a write is never sent. The refused send still empties the buffer and its
  // flag, as the size of 6 after the next writes shows.
  EXPECT_EQ(buffer.SendTo(pair.AddrOfB(), true, false), 0);
  buffer.WriteUInt32(1);
  buffer.WriteUInt16(2);  // 6 bytes: a trailer would need 10
  // The 6 bytes plus a 4-byte trailer would need 10 of the 8 bytes, so nothing is sent and the
  // buffer keeps its 6 bytes.
  EXPECT_EQ(buffer.SendTo(pair.AddrOfB(), false, true), 0);
  EXPECT_EQ(buffer.Size(), 6);
  EXPECT_EQ(buffer.SendTo(pair.AddrOfB(), true, false), 6);  // without a trailer it fits
}

TEST(FrennBuffer, TrailerFollowsTheWrittenBytesWhateverThePosition) {
  UdpPair pair;
  TFrennSocketBuffer send(&pair.a, 2, 1024);
  TFrennSocketBuffer receive(&pair.b, 2, 1024);
  WritePingHeaderAndText(send);
  send.SetPosition(4);  // a caller that moved the position back must not get a broken message
  // The trailer and size are placed after Size bytes, not at the position, so the message still
  // matches the golden bytes.
  EXPECT_EQ(send.SendTo(pair.AddrOfB(), true, true), 20);
  TSockAddrIn from{};
  ASSERT_EQ(receive.ReadFromSocket(from, -1, true), 20);
  EXPECT_EQ(Contents(receive), kGoldenPing);
}

TEST(FrennBuffer, InsertCopyAndText) {
  TFrennBuffer source(16);
  source.WriteAnsiString("hello");
  source.SetPosition(1);
  TFrennBuffer target(16);
  target.WriteUInt8('>');
  // Copies 3 bytes from the source's position 1 ("ell") onto the end of target without moving the
  // source's position.
  EXPECT_TRUE(target.CopyFromBuffer(source, 3));
  EXPECT_EQ(source.Position(), 1);
  EXPECT_EQ(target.AsAnsiString(), ">ell");
  // With no count given, everything from the source's position onward is copied: "ello" and its 0
  // byte, bringing Size to 9.
  EXPECT_TRUE(target.CopyFromBuffer(source));  // all remaining: "ello" and its 0 byte
  EXPECT_EQ(target.Size(), 9);
  EXPECT_EQ(target.AsAnsiString(), ">ellello");
  EXPECT_TRUE(target.Insert(0, "<", 1));
  EXPECT_EQ(target.AsAnsiString(), "<ellello");
  EXPECT_EQ(target.Position(), 9);
  TFrennBuffer small(4);
  // The 5 remaining source bytes exceed the capacity of 4, so nothing is copied.
  EXPECT_FALSE(small.CopyFromBuffer(source));  // 5 bytes do not fit
  EXPECT_EQ(small.Size(), 0);
}

TEST(FrennBuffer, CompressAndDecompress) {
  TFrennBuffer buffer(1024);
  std::string text;
  for (int i = 0; i < 40; ++i) text += "the same line again and again. ";
  text.resize(1000);
  buffer.Write(text.data(), 1000);
  ASSERT_TRUE(buffer.Compress());
  // 1000 bytes of repeated text compress to under 100; Compress rewinds the position to 0.
  EXPECT_LT(buffer.Size(), 100);
  EXPECT_EQ(buffer.Buffer()[0], 0x78);  // zlib header, maximum compression
  EXPECT_EQ(buffer.Buffer()[1], 0xDA);
  EXPECT_EQ(buffer.Position(), 0);
  ASSERT_TRUE(buffer.Decompress());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.Buffer()), buffer.Size()), text);

  // Not zlib data: refused, unchanged.
  TFrennBuffer junk(16);
  junk.WriteAnsiString("not zlib");
  // Data that is not zlib is refused and the buffer keeps its text.
  EXPECT_FALSE(junk.Decompress());
  EXPECT_EQ(junk.AsAnsiString(), "not zlib");

  // Output larger than the capacity: refused, unchanged.
  buffer.Compress();
  TFrennBuffer narrow(512);
  narrow.Write(buffer.Buffer(), buffer.Size());
  uint16_t size = narrow.Size();
  // The 1000 decompressed bytes would not fit the 512-byte capacity, so Decompress refuses and
  // leaves the size as it was.
  EXPECT_FALSE(narrow.Decompress());
  EXPECT_EQ(narrow.Size(), size);

  TFrennBuffer empty(16);
  EXPECT_FALSE(empty.Decompress());
}

TEST(NetRoutines, AddressesAndByteOrder) {
  const uint8_t loopback[4] = {127, 0, 0, 1};
  uint32_t address;
  std::memcpy(&address, loopback, 4);
  EXPECT_EQ(IPToString(address), "127.0.0.1");
  EXPECT_EQ(IPToString(0xFFFFFFFFu), "255.255.255.255");
  // The address is read byte by byte from memory, so on a little-endian host 0x0100000A prints as
  // 10.0.0.1.
  EXPECT_EQ(IPToString(0x0100000Au), "10.0.0.1");
  EXPECT_EQ(Swap16(0x1234), 0x3412);
  EXPECT_EQ(Swap32(0x12345678u), 0x78563412u);

  uint8_t bytes[6] = {};
  // WriteBigEndian32 stores the value high byte first at the given pointer and returns the
  // byte-swapped value: 0x0000270F gives 0x0F270000.
  EXPECT_EQ(WriteBigEndian32(0x0000270F, bytes + 1), 0x0F270000u);
  EXPECT_EQ(Bytes(bytes, bytes + 6), Bytes({0, 0x00, 0x00, 0x27, 0x0F, 0}));
  EXPECT_EQ(ReadBigEndian32(bytes + 1), 0x0000270Fu);
  EXPECT_EQ(WriteBigEndian16(0x1F90, bytes), 0x901F);
  EXPECT_EQ(bytes[0], 0x1F);
  EXPECT_EQ(bytes[1], 0x90);
  EXPECT_EQ(ReadBigEndian16(bytes), 0x1F90);

  PackedIP source{0x0100007Fu, 0x5E24};
  PackedIP copy{};
  CopyIPAddress(source, copy);
  EXPECT_EQ(copy.host, source.host);
  EXPECT_EQ(copy.port, source.port);
  uint8_t node[6] = {};
  CopyIPAddress(source, node);
  // The node gets the 4 host bytes followed by the port's 2 bytes as held in memory, so 0x5E24
  // becomes 24 5E.
  EXPECT_EQ(Bytes(node, node + 6), Bytes({0x7F, 0, 0, 1, 0x24, 0x5E}));
}
