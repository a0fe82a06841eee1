// A raw client of the admin port for whole-program tests: it sends bytes exactly as given and reads each
// reply as the bytes that arrived, so tests compare both against golden frames worked out by hand.
// An object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "support/WireBytes.h"

namespace orvex::testing {

class AdminConn {
 public:
  AdminConn() = default;
  ~AdminConn();
  AdminConn(const AdminConn&) = delete;
  AdminConn& operator=(const AdminConn&) = delete;

  // Connects to 127.0.0.1:port; with `source` the connection comes from that loopback address
  // (for example 127.0.0.2, a peer that is not the local address).
  bool Connect(uint16_t port, const std::string& source = {}, int timeoutMs = 5000);
  void Close();
  // Closes with a reset (no TIME_WAIT), for floods of short connections.
  void Abort();
  bool IsConnected() const { return FFd >= 0; }

  bool Send(const Bytes& bytes);
  // One whole reply: the 12-byte header, then as many bytes as its size field says. Empty on time-out,
  // on a closed connection or on a size field below 12.
  Bytes ReadReply(int timeoutMs = 10000);
  // Sends the request and reads its reply.
  Bytes Ask(const Bytes& request, int timeoutMs = 10000) {
    return Send(request) ? ReadReply(timeoutMs) : Bytes{};
  }
  // True when the server closes the connection within the time (bytes before that are skipped).
  bool WaitClosed(int timeoutMs = 5000);

 private:
  bool ReadExactly(uint8_t* out, size_t length, int timeoutMs);
  int FFd = -1;
};

// A framed request: header (code, size, clientId 0), the fields, CRC-32 trailer.
Bytes AdminFrame(uint16_t code, const Bytes& fields);

// What a server record request (260 update, 261 add) carries, as the admin protocol lays it out.
struct AdminServerRecord {
  std::string id;  // "" for an add, or a server without ID
  std::string name;
  std::string gamePassword;
  uint16_t tcpPort = 0;
  uint16_t relayPort = 0;
  uint16_t maxConnections = 64;
  std::string welcome;
};
// A 260 or 261 request with the admin password `password`: relay type 1, NoPlayerRooms and HidePings on,
// no audio chat, codec 2 at quality 7.
Bytes AdminServerRecordFrame(uint16_t code, const std::string& password, const AdminServerRecord& record);

// The code of a reply, 0 for one too short to hold it.
int AdminReplyCode(const Bytes& reply);
// The zero-terminated text after the ID of a reply (a 406 or 500 of a failed save says there what was not
// written and why); "" when the reply holds none.
std::string AdminReplyReason(const Bytes& reply);
// Whether something accepts connections on 127.0.0.1:port within a second.
bool PortListens(uint16_t port);

}  // namespace orvex::testing
