/*
 * Connects the datagram client and runs its reader thread's connect loop on the shared
 * event-client core. Each Connect replaces both buffers with buffers of the requested size, the
 * write buffer bound to the client socket, before FinishConnect.
 */
#include "foundation/FrennUDPCli.h"

#include "foundation/FrennBuffer.h"
#include "foundation/FrennSockets.h"

namespace orvex {

TFrennUDPCli::TFrennUDPCli(int headerSizePos, bool asynchronous)
    : TFrennEventClient(headerSizePos, asynchronous) {}

TFrennUDPCli::~TFrennUDPCli() { Shutdown(); }

bool TFrennUDPCli::Connect(const std::string& host, uint16_t port, uint16_t bufferSize) {
  SetHost(host);
  SetPort(port);
  return Connect(bufferSize);
}

bool TFrennUDPCli::Connect(uint16_t bufferSize) {
  if (!BeginConnect()) return false;
  // Replacing the buffers frees the old ones, so pointers from an earlier Buffer or ReadBuffer
  // call no longer point to live buffers.
  FBuffer = std::make_unique<TFrennSocketBuffer>(FClientSocket.get(), FHeaderSizePos, bufferSize);
  FReadBuffer = std::make_unique<TFrennSocketBuffer>(nullptr, FHeaderSizePos, bufferSize);
  return FinishConnect();
}

// Synchronous mode: the bytes read before are dropped when new data becomes readable.
void TFrennUDPCli::SyncDataReadable() { FReadBuffer->Clear(); }

bool TFrennUDPCli::ThreadConnect(TFrennUDPClientThread& thread, int& attempts) {
  for (;;) {
    if (thread.Terminated()) return false;
    if (DoConnect()) {
      // The count reported is always the constant 2, not attempts.
      if (attempts > 0 && FOnReconnected) FOnReconnected(*this, FClientSocket.get(), 2);
      return true;
    }
    // Without AutoConnectRetry any failure ends the loop; with it, each retry waits
    // ReconnectInterval, and a signalled reconnect event ends the loop.
    if (!AutoConnectRetry()) return false;
    if (thread.ReconnectEvent().Wait(ReconnectInterval())) return false;
  }
}

}  // namespace orvex
