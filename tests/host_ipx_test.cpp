/*
 * Checks the IPX header helpers against hand-worked bytes: building the registration reply,
 * parsing a header and writing it back, sorting a received datagram into drop, relay or
 * registration, and naming client kinds by network number. The golden reply is built, parsed,
 * rewritten byte for byte and then classified, and each round trip must match it exactly.
 */
#include <gtest/gtest.h>

#include <vector>

#include "host/ipx.h"

namespace orvex {
namespace {

// Golden bytes worked out by hand from the header layout; do not regenerate
// them from IpxBuildRegistrationReply.
// DOSBox player seen at 10.0.0.5:40000, server node 192.168.1.2:10450.
const std::uint8_t kReplyGolden[30] = {
    0xFF, 0xFF,                          // checkSum
    0x00, 0x1E,                          // length 30
    0x00, 0x00,                          // transControl, pType
    0x00, 0x00, 0x00, 0x00,              // dest network 0
    0x0A, 0x00, 0x00, 0x05, 0x9C, 0x40,  // dest node 10.0.0.5 port 40000
    0x00, 0x02,                          // dest socket 2
    0x00, 0x00, 0x00, 0x01,              // src network 1
    0xC0, 0xA8, 0x01, 0x02, 0x28, 0xD2,  // src node 192.168.1.2 port 10450
    0x00, 0x02,                          // src socket 2
};

TEST(IpxHeader, RegistrationReplyMatchesGoldenBytes) {
  const TIPXNode player = IpxNodeFromSockAddr(0x0500000Au, 0x409Cu);  // as a little-endian host holds them
  const std::uint8_t serverBytes[6] = {0xC0, 0xA8, 0x01, 0x02, 0x28, 0xD2};
  std::uint8_t out[30];
  IpxBuildRegistrationReply(player, TIPXNode::FromBytes(serverBytes), out);
  EXPECT_EQ(0, std::memcmp(out, kReplyGolden, 30));

  TIPXHeader h;
  ASSERT_TRUE(IpxParseHeader(kReplyGolden, 30, h));
  EXPECT_EQ(h.checkSum, 0xFFFF);
  EXPECT_EQ(h.length, 30);
  EXPECT_EQ(h.dest.network, 0u);
  EXPECT_EQ(h.dest.socket, 2);
  EXPECT_EQ(h.src.network, 1u);
  EXPECT_EQ(h.src.node, TIPXNode::FromBytes(serverBytes));
  std::uint8_t again[30];
  ASSERT_TRUE(IpxWriteHeader(h, again, sizeof again));
  EXPECT_EQ(0, std::memcmp(again, kReplyGolden, 30));
  // 29 bytes is one short of the 30-byte header, so both parse and write must refuse it.
  EXPECT_FALSE(IpxParseHeader(kReplyGolden, 29, h));
  EXPECT_FALSE(IpxWriteHeader(h, again, 29));
}

// Fills the datagram with 0x5A and, only when it holds a whole header, writes the length at offset
// 2, the destination network at 6 and the destination socket at 16, big-endian.
std::vector<std::uint8_t> Datagram(std::size_t size, std::uint16_t lengthField, std::uint32_t destNet,
                                   std::uint16_t destSocket) {
  std::vector<std::uint8_t> d(size, 0x5A);
  if (size >= 30) {
    IpxWriteBE16(lengthField, d.data() + 2);
    IpxWriteBE32(destNet, d.data() + 6);
    IpxWriteBE16(destSocket, d.data() + 16);
  }
  return d;
}

TEST(IpxHeader, ClassifiesBySizeLengthFieldAndDestination) {
  struct Case {
    const char* name;
    std::size_t size;
    int lengthDelta;
    std::uint32_t destNet;
    std::uint16_t destSocket;
    TIPXDatagramKind want;
  };
  // Together the cases show that 30 to 1424 bytes are accepted, that the length field must equal
  // the received size exactly, and that only network 9999 with socket 2 is a registration, while
  // either one alone is relayed.
  const Case cases[] = {
      {"29 bytes", 29, 0, 1, 0x4000, TIPXDatagramKind::dkDrop},
      {"bare header", 30, 0, 1, 0x4000, TIPXDatagramKind::dkRelay},
      {"largest", 1424, 0, 1, 0x4000, TIPXDatagramKind::dkRelay},
      {"1425 bytes", 1425, 0, 1, 0x4000, TIPXDatagramKind::dkDrop},
      {"length one more", 100, 1, 1, 0x4000, TIPXDatagramKind::dkDrop},
      {"length one less", 100, -1, 1, 0x4000, TIPXDatagramKind::dkDrop},
      {"registration", 30, 0, 9999, 2, TIPXDatagramKind::dkRegistration},
      {"socket 2 other network", 30, 0, 9998, 2, TIPXDatagramKind::dkRelay},
      {"network 9999 other socket", 30, 0, 9999, 3, TIPXDatagramKind::dkRelay},
  };
  for (const Case& c : cases) {
    // The length field is the size plus the delta, so a 100-byte case with delta 1 claims 101.
    auto d = Datagram(c.size, static_cast<std::uint16_t>(static_cast<int>(c.size) + c.lengthDelta), c.destNet,
                      c.destSocket);
    EXPECT_EQ(IpxClassify(d.data(), d.size()), c.want) << c.name;
  }
  // The reply goes to network 0, so as a received datagram it would be relayed.
  EXPECT_EQ(IpxClassify(kReplyGolden, 30), TIPXDatagramKind::dkRelay);
  std::uint8_t flipped[30];
  std::memcpy(flipped, kReplyGolden, 30);
  // The big-endian length becomes 31 against 30 received bytes, so the datagram is dropped.
  flipped[3] = 0x1F;  // length field no longer 30
  EXPECT_EQ(IpxClassify(flipped, 30), TIPXDatagramKind::dkDrop);
}

TEST(IpxHeader, ClientKindsAndBroadcast) {
  EXPECT_STREQ(IpxClientKindText(IpxClientKindFromNetwork(0)), "DOSBox Client");
  EXPECT_STREQ(IpxClientKindText(IpxClientKindFromNetwork(129)), "Native DOS Client");
  EXPECT_STREQ(IpxClientKindText(IpxClientKindFromNetwork(149)), "Native Win9x/ME Client");
  EXPECT_STREQ(IpxClientKindText(IpxClientKindFromNetwork(7)), "");
  // bc ends in 0x00 0x01 yet is a broadcast, and almost differs only in its fourth byte, so the
  // test expects the first four bytes to decide it.
  const std::uint8_t bc[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01};
  const std::uint8_t almost[6] = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF};
  EXPECT_TRUE(TIPXNode::FromBytes(bc).IsBroadcast());
  EXPECT_FALSE(TIPXNode::FromBytes(almost).IsBroadcast());
}

}  // namespace
}  // namespace orvex
