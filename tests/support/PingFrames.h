// The ping request with the text "abc" and the server's reply to it, shared by the ping server's
// socket tests and the whole-program ones. Worked out by hand from the framed-message layout (header
// msgId/size/clientId little-endian, text, CRC-32 trailer); they must not be regenerated from our own
// encoder.
#pragma once

#include "support/WireBytes.h"

namespace orvex::testing {

inline const Bytes kRequestAbc = FromHex("FF 00 14 00  00 00 00 00 00 00 00 00  61 62 63 00  EC 3D 76 F4");
inline const Bytes kReplyAbc = FromHex("00 01 14 00  00 00 00 00 00 00 00 00  61 62 63 00  D3 DF FC 40");

}  // namespace orvex::testing
