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

}  // namespace orvex::testing
