#pragma once

#include <cstdint>
#include <string>

#include "foundation/FrennEventClient.h"

namespace orvex {

class TFrennSocketBuffer;
class TUdpSocket;
class TFrennUDPCli;

// The error codes are those of the TCP client.
using TFrennUDPClientError = TFrennClientError;

// The shared core over the UDP client's types, and its event types under the UDP client's names.
using TFrennUDPCliCore = TFrennEventClient<TFrennUDPCli, TUdpSocket>;
using TFrennUDPClientEvent = TFrennUDPCliCore::TEvent;
using TFrennUDPClientErrorEvent = TFrennUDPCliCore::TErrorEvent;
using TFrennUDPClientReadEvent = TFrennUDPCliCore::TReadEvent;
using TFrennUDPClientTimeoutEvent = TFrennUDPCliCore::TTimeoutEvent;
using TFrennUDPClientIdleEvent = TFrennUDPCliCore::TIdleEvent;
using TFrennUDPClientBeforeReconnectEvent = TFrennUDPCliCore::TBeforeReconnectEvent;
using TFrennUDPClientReconnectedEvent = TFrennUDPCliCore::TReconnectedEvent;
using TFrennUDPClientReadEventRef = TFrennUDPClientReadEvent;

// The datagram twin of TFrennTcpCli: the same events, modes and operations over a UDP socket connected to
// one server address, so that plain sends and receives go to and come from that peer only. Differences:
// - no OnConnectFailed; opening the socket counts as connected (a datagram socket has no handshake), so a
//   missing server shows only as read time-outs;
// - the buffers are made by each Connect with the capacity it is given (none before the first Connect);
// - in synchronous mode the read buffer is cleared as soon as data is readable;
// - the reader thread waits ReconnectInterval after every failed attempt (with AutoConnectRetry), reconnects
//   at once after a loss (with AutoReconnect), never fires OnBeforeReconnect, and fires OnReconnected with
//   2 after every connection but its first.
//
// Synchronous mode: the caller connects, writes a request into Buffer, sends it and waits for one reply
// with WaitForResponse; every event fires on the caller's thread.
// Asynchronous mode: Connect starts a reader thread that connects, waits for data, fires the read events
// and, with AutoReconnect, reconnects after a loss; every event fires on that thread.
//
// The client does not read the socket itself: an OnRead handler pulls the bytes with ReadFromSocket of the
// read buffer on the socket the event passes; a handler that reads 0 bytes (the peer closed) sets the
// disconnect flag.
//
// Threads: as TFrennEventClient.
class TFrennUDPCli : public TFrennUDPCliCore {
 public:
  // headerSizePos: offset of the size field in both buffers (-1: none).
  TFrennUDPCli(int headerSizePos, bool asynchronous);
  virtual ~TFrennUDPCli();

  // Owner thread. False when already connected (nothing changes). Makes new buffers of bufferSize bytes.
  // Synchronous: the outcome of the connection attempt. Asynchronous: true at once; the reader thread
  // reports the outcome.
  bool Connect(uint16_t bufferSize);
  bool Connect(const std::string& host, uint16_t port, uint16_t bufferSize);

  // Null until the first Connect.
  TFrennSocketBuffer* Buffer() const { return FBuffer.get(); }
  TFrennSocketBuffer* ReadBuffer() const { return FReadBuffer.get(); }

 private:
  friend TFrennUDPCliCore;
  using TFrennUDPClientThread = TFrennClientThread;

  // Synchronous mode: the read buffer is emptied as soon as data is readable.
  void SyncDataReadable();
  // Reader thread: after every failed attempt (with AutoConnectRetry) a wait of ReconnectInterval; after
  // a loss the next attempt at once; OnReconnected with 2 for every connection but the first.
  bool ThreadConnect(TFrennUDPClientThread& thread, int& attempts);
};

}  // namespace orvex
