// Fuzzes the reading of Rise of the Triad datagrams: the data part and the
// game packet of a datagram, set-up records, server packet sizes, and the
// packet server's player search fed with a series of datagrams.
//
// Input: records of a 2-byte little-endian length followed by that many bytes,
// each one datagram as the relay hands it over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "rott/rottipx.h"

namespace {

class NullLink : public orvex::TIPXGameServerLink {
 public:
  bool IsActive() override { return true; }
  int GetClientCount() override { return 1; }
  void SendIPXPacket(const std::uint8_t* data, std::size_t len) override {
    if (len < 38 || len > orvex::kIpxMaxDatagram) std::abort();
    sum += data[len - 1];
  }
  void GameServerLog(const std::string&) override {}
  unsigned sum = 0;
};

void ReadOne(const std::uint8_t* data, std::size_t len) {
  orvex::TRottDatagramData d;
  if (!orvex::RottDatagramData(data, len, d)) return;
  if (d.data < data || d.data + d.length > data + len) std::abort();
  orvex::TSetupData s;
  (void)orvex::ReadSetupData(d.data, static_cast<std::size_t>(d.length), s);
  orvex::TRottGamePacket g;
  if (orvex::RottGamePacket(d, g)) {
    if (g.length < 1 || static_cast<std::size_t>(g.length) > orvex::kRottDataSize) std::abort();
    const int size = orvex::RottServerPacketSize(g.data, static_cast<std::size_t>(g.length));
    if (g.data[0] == orvex::ptServer && size > g.length) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  NullLink link;
  // No thread: the search state is fed by the datagrams alone.
  auto server = std::make_unique<orvex::TROTTIPXGameServer>(link, static_cast<std::int16_t>(1 + size % 11));
  server->Init();
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t n = data[at] | (data[at + 1] << 8);
    at += 2;
    const std::size_t take = n < size - at ? n : size - at;
    ReadOne(data + at, take);
    server->ProcessPacket(data + at, take);
    at += take;
  }
  return 0;
}
