/*
 * Encodes and decodes the 30-byte IPX header carried over UDP, and judges each received datagram
 * for the relay. It also maps a registration's source network to a client kind and its log text,
 * and builds the registration reply. ReadAddress and WriteAddress handle the 12-byte network, node
 * and socket block that appears twice in the header, so parsing and writing share one layout
 * through the ipxoff offsets. Every routine works on a caller-owned buffer and keeps no state.
 */
#include "host/ipx.h"

namespace orvex {

namespace {

// Reads 12 bytes at p: a big-endian network, six node bytes as they stand, and a big-endian
// socket. The caller makes sure all 12 bytes exist.
void ReadAddress(const std::uint8_t* p, TIPXAddress& a) {
  a.network = IpxReadBE32(p);
  a.node = TIPXNode::FromBytes(p + 4);
  a.socket = IpxReadBE16(p + 10);
}

void WriteAddress(const TIPXAddress& a, std::uint8_t* p) {
  IpxWriteBE32(a.network, p);
  // Node bytes are copied raw, not byte-swapped, so a node built by IpxNodeFromSockAddr goes on
  // the wire in the order it was built.
  std::memcpy(p + 4, a.node.bytes, 6);
  IpxWriteBE16(a.socket, p + 10);
}

}  // namespace

bool IpxParseHeader(const std::uint8_t* data, std::size_t len, TIPXHeader& out) {
  // This one length check covers every fixed-offset read below; the last of them, the source
  // socket, ends at byte 30.
  if (data == nullptr || len < kIpxHeaderSize) return false;
  out.checkSum = IpxReadBE16(data + ipxoff::kCheckSum);
  out.length = IpxReadBE16(data + ipxoff::kLength);
  out.transControl = data[ipxoff::kTransControl];
  out.pType = data[ipxoff::kPType];
  ReadAddress(data + ipxoff::kDestNetwork, out.dest);
  ReadAddress(data + ipxoff::kSrcNetwork, out.src);
  return true;
}

bool IpxWriteHeader(const TIPXHeader& h, std::uint8_t* out, std::size_t cap) {
  if (out == nullptr || cap < kIpxHeaderSize) return false;
  IpxWriteBE16(h.checkSum, out + ipxoff::kCheckSum);
  IpxWriteBE16(h.length, out + ipxoff::kLength);
  out[ipxoff::kTransControl] = h.transControl;
  out[ipxoff::kPType] = h.pType;
  WriteAddress(h.dest, out + ipxoff::kDestNetwork);
  WriteAddress(h.src, out + ipxoff::kSrcNetwork);
  return true;
}

TIPXDatagramKind IpxClassify(const std::uint8_t* data, std::size_t len) {
  if (data == nullptr || len < kIpxHeaderSize || len > kIpxMaxDatagram) return TIPXDatagramKind::dkDrop;
  // The length field must equal the UDP payload size exactly. For example, a 40-byte datagram
  // whose field says 30 is dropped, as is a 30-byte one whose field says 40.
  if (IpxReadBE16(data + ipxoff::kLength) != len) return TIPXDatagramKind::dkDrop;
  // Both the socket and the network must match; a datagram to socket 2 on any other network is
  // relayed.
  if (IpxReadBE16(data + ipxoff::kDestSocket) == kIpxRegistrationSocket &&
      IpxReadBE32(data + ipxoff::kDestNetwork) == kIpxRegistrationNetwork)
    return TIPXDatagramKind::dkRegistration;
  return TIPXDatagramKind::dkRelay;
}

TIPXClientKind IpxClientKindFromNetwork(std::uint32_t srcNetwork) {
  switch (srcNetwork) {
    case 0:
      return TIPXClientKind::ckDOSBox;
    case 129:
      return TIPXClientKind::ckNativeDOS;
    case 149:
      return TIPXClientKind::ckNativeWin9x;
    default:
      return TIPXClientKind::ckUnknown;
  }
}

const char* IpxClientKindText(TIPXClientKind kind) {
  switch (kind) {
    case TIPXClientKind::ckDOSBox:
      return "DOSBox Client";
    case TIPXClientKind::ckNativeDOS:
      return "Native DOS Client";
    case TIPXClientKind::ckNativeWin9x:
      return "Native Win9x/ME Client";
    default:
      return "";
  }
}

void IpxBuildRegistrationReply(const TIPXNode& playerNode, const TIPXNode& serverNode,
                               std::uint8_t out[kIpxHeaderSize]) {
  TIPXHeader h;
  h.checkSum = 0xFFFF;
  // The reply is only a header, with no data after it.
  h.length = static_cast<std::uint16_t>(kIpxHeaderSize);
  h.dest.network = 0;
  h.dest.node = playerNode;
  h.dest.socket = kIpxRegistrationSocket;
  h.src.network = 1;
  h.src.node = serverNode;
  h.src.socket = kIpxRegistrationSocket;
  // The result is not checked: the capacity passed is exactly the header size, so only a null out
  // could fail.
  IpxWriteHeader(h, out, kIpxHeaderSize);
}

TIPXNode IpxNodeFromSockAddr(std::uint32_t addrNetOrder, std::uint16_t portNetOrder) {
  TIPXNode n;
  // Both values are copied in memory order, so the node holds the address bytes and then the port,
  // high byte first, exactly as they sit in a sockaddr_in.
  std::memcpy(n.bytes, &addrNetOrder, 4);
  std::memcpy(n.bytes + 4, &portNetOrder, 2);
  return n;
}

}  // namespace orvex
