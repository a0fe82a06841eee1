// Fuzzes the relay's reading of a received datagram: classification, header
// decoding and the re-encoding of a decoded header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/ipx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const orvex::TIPXDatagramKind kind = orvex::IpxClassify(data, size);
  orvex::TIPXHeader h;
  const bool parsed = orvex::IpxParseHeader(data, size, h);
  if (kind != orvex::TIPXDatagramKind::dkDrop && (!parsed || h.length != size)) std::abort();
  if (parsed) {
    std::uint8_t again[orvex::kIpxHeaderSize];
    if (!orvex::IpxWriteHeader(h, again, sizeof again)) std::abort();
    if (std::memcmp(again, data, orvex::kIpxHeaderSize) != 0) std::abort();
    (void)orvex::IpxClientKindFromNetwork(h.src.network);
    (void)h.dest.node.IsBroadcast();
  }
  return 0;
}
