#include "host/orvexconsts.h"

#include <cstddef>
#include <cstdlib>

namespace orvex {

namespace {

constexpr int kCodecBitrates[3][11] = {
    {2150, 3950, 5950, 8000, 8000, 11000, 11000, 15000, 15000, 18200, 24600},
    {3950, 5750, 7750, 9800, 12800, 16800, 20600, 23800, 27800, 34400, 42400},
    {5750, 7550, 9550, 11600, 14600, 18600, 22400, 25600, 29600, 36200, 44200},
};

}  // namespace

std::string RelayProtocolToString(int relayType) {
  switch (relayType) {
    case RELAY_TYPE_IPX:
      return "UDP";
    case RELAY_TYPE_TCP:
      return "TCP";
    default:
      return "";
  }
}

std::string RelayTypeToString(int relayType) { return relayType == RELAY_TYPE_IPX ? "IPXNet" : ""; }

std::string RelayTypeToKey(int relayType) { return relayType == RELAY_TYPE_IPX ? "ipx" : ""; }

std::string CodecToString(int codec) {
  switch (codec) {
    case 0:
      return "Speex Narrowband (8kHz)";
    case 1:
      return "Speex Wideband (16kHz)";
    case 2:
      return "Speex Ultra-Wideband (32kHz)";
    default:
      return "";
  }
}

int GetCodecBitrate(int codec, int quality) {
  if (codec < 0 || codec > 2 || quality < 0 || quality > 10) return 0;
  return kCodecBitrates[codec][quality];
}

std::string FormatBitrate(int bitrate) {
  // Round to tenths of a kbps (hundreds of bit/s) away from zero, as "%.1f" would.
  const long long tenths = (static_cast<long long>(std::llabs(bitrate)) + 50) / 100;
  const std::string whole = std::to_string(tenths / 10);
  // Built front to back by appending only: a comma before every group of three digits from the right.
  std::string text;
  text.reserve(whole.size() + whole.size() / 3 + 8);
  if (bitrate < 0 && tenths != 0) text += '-';
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) text += ',';
    text += whole[i];
  }
  text += '.';
  text += static_cast<char>('0' + tenths % 10);
  text += " kbps";
  return text;
}

}  // namespace orvex
