#pragma once
// IPX datagrams as the relay carries them over UDP: a 30-byte header whose
// multi-byte fields are big-endian, then up to 1394 bytes of game data.
//
// Every routine here works on a pointer and a length that it checks; none of
// them throws or allocates, so the relay's per-datagram path can use them.
// Thread safety: free functions over caller-owned memory; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/net.h"

namespace orvex {

inline constexpr std::size_t kIpxHeaderSize = 30;
inline constexpr std::size_t kIpxMaxDatagram = 1424;  // size of TIPXBuffer
inline constexpr std::uint16_t kIpxRegistrationSocket = 2;
inline constexpr std::uint32_t kIpxRegistrationNetwork = 9999;

// Big-endian field access at a pointer (callers check the length first); inline, like the
// network-order routines they use.
inline std::uint16_t IpxReadBE16(const std::uint8_t* p) { return ReadBigEndian16(p); }
inline std::uint32_t IpxReadBE32(const std::uint8_t* p) { return ReadBigEndian32(p); }
inline void IpxWriteBE16(std::uint16_t v, std::uint8_t* p) { WriteBigEndian16(v, p); }
inline void IpxWriteBE32(std::uint32_t v, std::uint8_t* p) { WriteBigEndian32(v, p); }

// A 6-byte IPX node: a plain node, or an IPv4 address (4 bytes, network order)
// followed by a port (2 bytes) where the relay stands one in for a node.
struct TIPXNode {
  std::uint8_t bytes[6] = {0, 0, 0, 0, 0, 0};

  bool operator==(const TIPXNode& other) const { return std::memcmp(bytes, other.bytes, 6) == 0; }
  // A node whose first four bytes are 0xFF addresses every member.
  bool IsBroadcast() const {
    return bytes[0] == 0xFF && bytes[1] == 0xFF && bytes[2] == 0xFF && bytes[3] == 0xFF;
  }
  // The six bytes as one number, for hashing.
  std::uint64_t Key() const {
    std::uint64_t k = 0;
    for (std::uint8_t b : bytes) k = (k << 8) | b;
    return k;
  }
  static TIPXNode FromBytes(const std::uint8_t* p) {
    TIPXNode n;
    std::memcpy(n.bytes, p, 6);
    return n;
  }
};
static_assert(sizeof(TIPXNode) == 6);

struct TIPXAddress {
  std::uint32_t network = 0;
  TIPXNode node;
  std::uint16_t socket = 0;
};

// The header, decoded. The wire layout (offsets):
//   0 checkSum, 2 length, 4 transControl, 5 pType,
//   6 dest.network, 10 dest.node, 16 dest.socket,
//   18 src.network, 22 src.node, 28 src.socket.
struct TIPXHeader {
  std::uint16_t checkSum = 0;
  std::uint16_t length = 0;
  std::uint8_t transControl = 0;
  std::uint8_t pType = 0;
  TIPXAddress dest;
  TIPXAddress src;
};

namespace ipxoff {
inline constexpr std::size_t kCheckSum = 0;
inline constexpr std::size_t kLength = 2;
inline constexpr std::size_t kTransControl = 4;
inline constexpr std::size_t kPType = 5;
inline constexpr std::size_t kDestNetwork = 6;
inline constexpr std::size_t kDestNode = 10;
inline constexpr std::size_t kDestSocket = 16;
inline constexpr std::size_t kSrcNetwork = 18;
inline constexpr std::size_t kSrcNode = 22;
inline constexpr std::size_t kSrcSocket = 28;
}  // namespace ipxoff

// Decodes the header; false (and `out` untouched) when fewer than 30 bytes.
bool IpxParseHeader(const std::uint8_t* data, std::size_t len, TIPXHeader& out);
// Encodes the header into 30 bytes; false when `cap` is below 30.
bool IpxWriteHeader(const TIPXHeader& h, std::uint8_t* out, std::size_t cap);

enum class TIPXDatagramKind { dkDrop, dkRegistration, dkRelay };

// What the relay does with a received datagram of `len` bytes: drop it unless
// it holds 30 to 1424 bytes and its length field equals `len`; a datagram to
// socket 2 of network 9999 is a registration, any other is relayed.
TIPXDatagramKind IpxClassify(const std::uint8_t* data, std::size_t len);

// The client kinds a registration's source network names.
enum class TIPXClientKind { ckUnknown, ckDOSBox, ckNativeDOS, ckNativeWin9x };
TIPXClientKind IpxClientKindFromNetwork(std::uint32_t srcNetwork);
// The log text of a kind ("DOSBox Client", ...); empty for ckUnknown.
const char* IpxClientKindText(TIPXClientKind kind);

// The 30-byte registration reply: checkSum 0xFFFF, length 30, destination
// network 0, the player's node, socket 2; source network 1, the server's node,
// socket 2.
void IpxBuildRegistrationReply(const TIPXNode& playerNode, const TIPXNode& serverNode,
                               std::uint8_t out[kIpxHeaderSize]);

// A node made of an IPv4 address and a port, both given in network order as
// they sit in a sockaddr_in.
TIPXNode IpxNodeFromSockAddr(std::uint32_t addrNetOrder, std::uint16_t portNetOrder);

}  // namespace orvex
