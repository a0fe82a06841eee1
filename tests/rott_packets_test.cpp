// Rise of the Triad packets: sizes, the CRC-16, the reading of received
// datagrams and the framing of the server's datagrams.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rott/rottpackets.h"

namespace orvex {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RottPackets, SizeTableByType) {
  struct Case {
    int type, size;
  };
  const Case cases[] = {{0, 0},   {1, 16},   {2, 12}, {3, 12},  {4, 44},  {5, 8},   {6, 8},    {7, 0},
                        {8, 12},  {9, 0},    {10, 8}, {11, 8},  {12, 11}, {13, 0},  {14, 0},   {15, 20},
                        {16, 20}, {17, 296}, {18, 2}, {19, 8},  {20, 8},  {21, 28}, {22, 273}, {23, 8},
                        {24, 8},  {25, 8},   {26, 0}, {200, 0}, {255, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(RottPacketSizeOfType(static_cast<std::uint8_t>(c.type)), c.size) << "type " << c.type;
}

TEST(RottPackets, ServerPacketSizeMeasuresItsSubPackets) {
  // Type 12, three bytes, time 7, two players, then two 16-byte moves.
  Bytes s = {12, 25, 25, 25, 7, 0, 0, 0, 2};
  Bytes move(16, 0);
  move[0] = 1;
  s.insert(s.end(), move.begin(), move.end());
  s.insert(s.end(), move.begin(), move.end());
  EXPECT_EQ(RottServerPacketSize(s.data(), s.size()), 9 + 16 + 16);
  // A sub-packet that would end beyond what is there, or has no size, measures 0.
  EXPECT_EQ(RottServerPacketSize(s.data(), s.size() - 1), 0);
  s[9 + 16] = 9;
  EXPECT_EQ(RottServerPacketSize(s.data(), s.size()), 0);
  // Any other type is measured by its type.
  const std::uint8_t fixup[1] = {3};
  EXPECT_EQ(RottServerPacketSize(fixup, 1), 12);
}

TEST(RottPackets, Crc16CheckValueAndTable) {
  const char* check = "123456789";
  EXPECT_EQ(CalculateCRC16(reinterpret_cast<const std::uint8_t*>(check), 9), 0xBB3D);
  EXPECT_EQ(CalculateCRC16(reinterpret_cast<const std::uint8_t*>(check), 0), 0);
  EXPECT_EQ(Crc16TableEntry(0), 0x0000);
  EXPECT_EQ(Crc16TableEntry(1), 0xC0C1);
  EXPECT_EQ(Crc16TableEntry(2), 0xC181);
  EXPECT_EQ(Crc16TableEntry(128), 0xA001);
  EXPECT_EQ(Crc16TableEntry(255), 0x4040);
}

TEST(RottPackets, SetupRecordNeedsTenBytes) {
  // client 1, player 2, command 4, extra 0x6402, 3 players; little-endian.
  const std::uint8_t rec[10] = {0x01, 0x00, 0x02, 0x00, 0x04, 0x00, 0x02, 0x64, 0x03, 0x00};
  TSetupData s;
  ASSERT_TRUE(ReadSetupData(rec, 10, s));
  EXPECT_EQ(s.client, 1);
  EXPECT_EQ(s.playernumber, 2);
  EXPECT_EQ(s.command, 4);
  EXPECT_EQ(s.extra, 0x6402);
  EXPECT_EQ(s.numplayers, 3);
  EXPECT_FALSE(ReadSetupData(rec, 9, s));
  std::uint8_t out[10];
  WriteSetupData(s, out);
  EXPECT_EQ(0, std::memcmp(out, rec, 10));
}

// Golden datagram worked out by hand from the framing: the server's search
// broadcast of a 2-player game, packet clock -1. Do not regenerate it from
// RottBuildDatagram.
const std::uint8_t kSearchGolden[48] = {
    0xFF, 0xFF, 0x00, 0x30, 0x00, 0x00,                          // checkSum, length 48, transControl, pType
    0x00, 0x00, 0x00, 0x00,                                      // dest network
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,                          // dest node: broadcast
    0x88, 0x2A,                                                  // dest socket
    0x00, 0x00, 0x00, 0x00,                                      // src network
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01,                          // src node: the server
    0x88, 0x2A,                                                  // src socket
    0xFF, 0xFF, 0xFF, 0xFF,                                      // packet clock -1
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00,  // client 0, 0, command 1, 0, 2 players
    0x00, 0x00, 0x00, 0x00,                                      // Int32 0
};

// A resend request {type 2, time 100, 1 packet} with its CRC-16 (0xE0FF,
// worked out bit by bit apart from the table), sent to node 7F 00 00 01 9C 40
// with packet clock 5.
const std::uint8_t kRequestGolden[52] = {
    0xFF, 0xFF, 0x00, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // length 52
    0x7F, 0x00, 0x00, 0x01, 0x9C, 0x40, 0x88, 0x2A,              // dest node, socket
    0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x88, 0x2A,
    0x05, 0x00, 0x00, 0x00,                                                  // clock 5
    0x02, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // the request
    0xFF, 0xE0,                                                              // CRC-16, low byte first
    0x00, 0x00, 0x00, 0x00,
};

TEST(RottPackets, ServerDatagramsMatchGoldenBytes) {
  const std::uint8_t rec[10] = {0, 0, 0, 0, 1, 0, 0, 0, 2, 0};
  std::uint8_t out[1424];
  ASSERT_EQ(RottBuildDatagram(RottBroadcastNode(), -1, rec, 10, false, out, sizeof out), 48u);
  EXPECT_EQ(0, std::memcmp(out, kSearchGolden, 48));

  const std::uint8_t req[12] = {2, 0, 0, 0, 100, 0, 0, 0, 1, 0, 0, 0};
  const std::uint8_t node[6] = {0x7F, 0x00, 0x00, 0x01, 0x9C, 0x40};
  ASSERT_EQ(RottBuildDatagram(TIPXNode::FromBytes(node), 5, req, 12, true, out, sizeof out), 52u);
  EXPECT_EQ(0, std::memcmp(out, kRequestGolden, 52));
  // Too large for the capacity: nothing built.
  EXPECT_EQ(RottBuildDatagram(TIPXNode::FromBytes(node), 5, req, 12, true, out, 51), 0u);
}

TEST(RottPackets, ReadRulesOfReceivedDatagrams) {
  // The golden request read back as a game packet: length 12, CRC good, clock 5.
  TRottDatagramData d;
  ASSERT_TRUE(RottDatagramData(kRequestGolden, sizeof kRequestGolden, d));
  EXPECT_EQ(d.length, 14);
  EXPECT_EQ(d.clock, 5);
  EXPECT_EQ(d.source, RottServerNode());
  TRottGamePacket g;
  ASSERT_TRUE(RottGamePacket(d, g));
  EXPECT_EQ(g.length, 12);
  EXPECT_FALSE(g.bad);

  // One flipped byte of the packet: read, but marked bad.
  Bytes flipped(kRequestGolden, kRequestGolden + sizeof kRequestGolden);
  flipped[38] ^= 0x01;
  ASSERT_TRUE(RottDatagramData(flipped.data(), flipped.size(), d));
  ASSERT_TRUE(RottGamePacket(d, g));
  EXPECT_TRUE(g.bad);

  // IPX length 38 or less: nothing; length 40 (L = 2): no game packet.
  Bytes dg(kSearchGolden, kSearchGolden + sizeof kSearchGolden);
  for (std::uint16_t len : {0, 30, 38}) {
    dg[2] = static_cast<std::uint8_t>(len >> 8);
    dg[3] = static_cast<std::uint8_t>(len);
    EXPECT_FALSE(RottDatagramData(dg.data(), dg.size(), d)) << len;
  }
  dg[3] = 40;
  ASSERT_TRUE(RottDatagramData(dg.data(), dg.size(), d));
  EXPECT_EQ(d.length, 2);
  EXPECT_FALSE(RottGamePacket(d, g));
  // A length field whose data part ends beyond what was received: nothing.
  dg[2] = 0x01;
  dg[3] = 0x00;
  EXPECT_FALSE(RottDatagramData(dg.data(), dg.size(), d));

  // A game packet larger than the receive area (1385 bytes + CRC) is not read.
  Bytes big(1424, 0);
  big[2] = 1424 >> 8;
  big[3] = 1424 & 0xFF;
  ASSERT_TRUE(RottDatagramData(big.data(), big.size(), d));
  EXPECT_EQ(d.length, 1386);
  EXPECT_TRUE(RottGamePacket(d, g));  // 1384 bytes fit
  d.length = 1387;                    // what a longer datagram would claim
  EXPECT_FALSE(RottGamePacket(d, g));
}

}  // namespace
}  // namespace orvex
