#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "foundation/FrennLogger.h"

namespace orvex {

class TFrennBuffer;
class TUdpSocket;

// Message codes of the UDP ping protocol (framed messages with clientId 0).
inline constexpr uint16_t ADMIN_PING_REQUEST = 255;
inline constexpr uint16_t ADMIN_PING_REPLY = 256;

// The UDP ping server: answers every well-formed ping request (code 255) with code 256 and the same
// text, sent back to the request's sender. Malformed datagrams (shorter than a header, a size field that
// differs from the datagram length, a trailer that does not match, any other code) are dropped without
// a line or a reply. One thread owns the socket and both message buffers.
//
// The host creates it as the first step of every load (also a reload) and destroys it when it unloads:
//   FPingServer = std::make_unique<TPingServerThread>(FLocalAddress, pingPort, &Logger());
//   Log("Ping server started on UDP port: " + ...);
//   ...
//   FPingServer.reset();  // Stop(): the socket is shut down, the thread joined, then the socket closed
//   Log("Ping server stopped.");
class TPingServerThread {
 public:
  // Host thread. Creates the blocking UDP socket on localAddress (empty: all local addresses) and port,
  // binds it and starts the thread at once. A socket that cannot be bound is logged ("PING: ...", the
  // port and the reason) and closed; the thread then ends at once and no ping is answered.
  // logger may be null (no lines); it must outlive this object.
  TPingServerThread(const std::string& localAddress, uint16_t port, TFrennLogger* logger);
  // Host thread. Stop().
  ~TPingServerThread();
  TPingServerThread(const TPingServerThread&) = delete;
  TPingServerThread& operator=(const TPingServerThread&) = delete;

  // Host thread. Tells the thread to end, wakes it (shuts the socket down), joins it, then closes the
  // socket. Safe to call twice.
  void Stop();

  // Host thread. True when the socket was bound (until Stop).
  bool Active() const { return FBound; }
  // Host thread. The bound UDP port (the chosen one when 0 was asked for); 0 when not bound.
  uint16_t Port() const { return FPort; }

  // Any thread. One line "PING: <message>" at the given level.
  void Log(const std::string& message, TFrennLoggerLogLevel level);

  // Header {code, size 0, clientId 0} and the text as a zero-terminated string; the size and the trailer
  // are added by the send.
  static void WriteReply(TFrennBuffer& buffer, uint16_t code, const std::string& text);

 private:
  // Ping thread.
  void Execute();

  std::unique_ptr<TUdpSocket> FUDPServer;  // used by the ping thread between start and join only
  TFrennLogger* FLogger;                   // not owned
  bool FBound = false;
  uint16_t FPort = 0;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;  // last: started when everything above exists
};

}  // namespace orvex
