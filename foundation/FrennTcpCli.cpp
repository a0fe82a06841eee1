/*
 * Connects the event-driven TCP client and runs its reader thread's connect loop on the shared
 * core. Each Connect brackets its own setup between BeginConnect and FinishConnect: an optional
 * send time-out on the new socket, then binding the write buffer to the client socket.
 * ThreadConnect keeps its attempt count in the caller's variable across calls.
 */
#include "foundation/FrennTcpCli.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "foundation/FrennBuffer.h"
#include "foundation/FrennSockets.h"

namespace orvex {

TFrennTcpCli::TFrennTcpCli(int headerSizePos, bool asynchronous)
    : TFrennEventClient(headerSizePos, asynchronous) {
  // Both buffers start with no socket, and Connect binds only the write buffer.
  FBuffer = std::make_unique<TFrennSocketBuffer>(nullptr, headerSizePos, 1024);
  FReadBuffer = std::make_unique<TFrennSocketBuffer>(nullptr, headerSizePos, 1024);
}

TFrennTcpCli::~TFrennTcpCli() { Shutdown(); }

bool TFrennTcpCli::Connect(const std::string& host, uint16_t port) {
  SetHost(host);
  SetPort(port);
  return Connect();
}

bool TFrennTcpCli::Connect() {
  if (!BeginConnect()) return false;
  // The hook is installed only for a nonzero time-out, so 0 keeps the system's default.
  if (FConnectTimeout > 0) {
    // A blocking connect gives up after the send time-out (Linux), so a silent address cannot hold it.
    const uint32_t ms = FConnectTimeout;
    FClientSocket->SetOnCreateHandle([ms](TBaseSocket& socket) {
      // Splits milliseconds into seconds and microseconds; for example, 2500 ms gives 2 s and
      // 500000 µs.
      timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
      ::setsockopt(socket.Handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    });
  }
  FBuffer->SetSocket(FClientSocket.get());
  return FinishConnect();
}

void TFrennTcpCli::ConnectAttemptFailed() {
  if (FOnConnectFailed) FOnConnectFailed(*this, FClientSocket.get());
}

bool TFrennTcpCli::ThreadConnect(TFrennClientThread& thread, int& attempts) {
  for (;;) {
    // Attempts above 0 follow a loss: OnBeforeReconnect may set stop, and a signalled reconnect
    // event also ends the loop. With AutoConnectRetry alone, the next attempt runs at once.
    if (AutoReconnect() && attempts > 0) {
      bool stop = false;
      if (FOnBeforeReconnect) FOnBeforeReconnect(*this, stop);
      if (stop || thread.ReconnectEvent().Wait(ReconnectInterval())) return false;
    }
    if (thread.Terminated()) return false;
    if (DoConnect()) {
      if (attempts > 0 && FOnReconnected) FOnReconnected(*this, FClientSocket.get(), attempts);
      return true;
    }
    // A failed first attempt is retried only with AutoConnectRetry. Once attempts is above 0,
    // failures keep looping until stop or termination.
    if (attempts == 0 && !AutoConnectRetry()) return false;
    // Wraps back to 1 one step below INT32_MAX so the count never overflows; for example,
    // 2147483646 becomes 1.
    attempts = attempts >= 2147483646 ? 1 : attempts + 1;
  }
}

}  // namespace orvex
