#pragma once

#include <cstdint>
#include <string>

#include "foundation/FrennEventClient.h"

namespace orvex {

class TTcpClient;
class TFrennTcpCli;

// The shared core over the TCP client's types, and its event types under the TCP client's names. Sender is
// always the client object; Socket is its current socket.
using TFrennTcpCliCore = TFrennEventClient<TFrennTcpCli, TTcpClient>;
using TFrennClientEvent = TFrennTcpCliCore::TEvent;
using TFrennClientErrorEvent = TFrennTcpCliCore::TErrorEvent;
using TFrennClientReadEvent = TFrennTcpCliCore::TReadEvent;
using TFrennClientTimeoutEvent = TFrennTcpCliCore::TTimeoutEvent;
using TFrennClientIdleEvent = TFrennTcpCliCore::TIdleEvent;
using TFrennClientBeforeReconnectEvent = TFrennTcpCliCore::TBeforeReconnectEvent;
using TFrennClientReconnectedEvent = TFrennTcpCliCore::TReconnectedEvent;
using TFrennTCPClientReadEventRef = TFrennClientReadEvent;

// A TCP client that reports everything through events: connecting, connected, ready, data readable,
// read time-out, idle, errors, disconnecting, disconnected, reconnecting. The events, properties, waits,
// sends and the reader thread are those of TFrennEventClient; this class adds its 1024-byte buffers,
// OnConnectFailed, a connect time-out, and its reader thread's way of reconnecting.
//
// Synchronous mode: the caller connects, writes a request into Buffer, sends it and waits for one reply
// with WaitForResponse; every event fires on the caller's thread.
// Asynchronous mode: Connect starts a reader thread that connects, waits for data, fires the read events
// and, with AutoReconnect, reconnects after a loss (OnBeforeReconnect, a wait of ReconnectInterval,
// OnReconnected with the number of attempts); every event fires on that thread.
//
// The client does not read the socket itself: an OnRead handler pulls the bytes with ReadFromSocket of the
// read buffer on the socket the event passes; a handler that reads 0 bytes (the peer closed) sets the
// disconnect flag.
//
// Threads: as TFrennEventClient.
class TFrennTcpCli : public TFrennTcpCliCore {
 public:
  // headerSizePos: offset of the size field in both 1024-byte buffers (-1: none).
  TFrennTcpCli(int headerSizePos, bool asynchronous);
  virtual ~TFrennTcpCli();

  // Owner thread. False when already connected (nothing changes). Synchronous: the outcome of the
  // connection attempt. Asynchronous: true at once; the reader thread reports the outcome.
  bool Connect();
  bool Connect(const std::string& host, uint16_t port);

  TFrennSocketBuffer& Buffer() const { return *FBuffer; }
  TFrennSocketBuffer& ReadBuffer() const { return *FReadBuffer; }

  // Longest wait for a connection attempt in ms; 0 (the default) leaves it to the system.
  uint32_t ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(uint32_t ms) { FConnectTimeout = ms; }

  void SetOnConnectFailed(TFrennClientEvent e) { FOnConnectFailed = std::move(e); }

 private:
  friend TFrennTcpCliCore;

  // Fires OnConnectFailed. Thread of the mode.
  void ConnectAttemptFailed();
  // Reader thread: after a loss with AutoReconnect, OnBeforeReconnect and a wait of ReconnectInterval
  // before each attempt; with AutoConnectRetry alone, the next attempt at once. Counts the attempts.
  bool ThreadConnect(TFrennClientThread& thread, int& attempts);

  TFrennClientEvent FOnConnectFailed;
  uint32_t FConnectTimeout = 0;
};

}  // namespace orvex
