#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvex {

class TFrennSocketBuffer;
class TUdpSocket;
class TFrennUDPCli;
class TFrennWakeEvent;

enum class TFrennUDPClientError { ceNone = 0, ceConnect = 1, ceRead = 2, ceWrite = 3 };

using TFrennUDPClientEvent = std::function<void(TFrennUDPCli& sender, TUdpSocket* socket)>;
using TFrennUDPClientErrorEvent =
    std::function<void(TFrennUDPCli& sender, TUdpSocket* socket, TFrennUDPClientError& errorCode)>;
using TFrennUDPClientReadEvent = std::function<void(TFrennUDPCli& sender, TUdpSocket* socket,
                                                    TFrennSocketBuffer& readBuffer, bool& disconnect)>;
using TFrennUDPClientTimeoutEvent = std::function<void(TFrennUDPCli& sender, TUdpSocket* socket, bool& disconnect)>;
using TFrennUDPClientIdleEvent = std::function<void(TFrennUDPCli& sender, TUdpSocket* socket, bool& disconnect)>;
using TFrennUDPClientBeforeReconnectEvent = std::function<void(TFrennUDPCli& sender, bool& stop)>;
using TFrennUDPClientReconnectedEvent = std::function<void(TFrennUDPCli& sender, TUdpSocket* socket, int attempts)>;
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
// Threads: set the events and properties before Connect. In asynchronous mode the owner may call Buffer,
// Disconnect and the destructor from its own thread while the reader thread runs; it must not send while
// the thread disconnects or reconnects. Disconnect and the destructor wake the reader thread and join it.
class TFrennUDPCli {
 public:
  // headerSizePos: offset of the size field in both buffers (-1: none).
  TFrennUDPCli(int headerSizePos, bool asynchronous);
  virtual ~TFrennUDPCli();
  TFrennUDPCli(const TFrennUDPCli&) = delete;
  TFrennUDPCli& operator=(const TFrennUDPCli&) = delete;

  // Owner thread. False when already connected (nothing changes). Synchronous: the outcome of the
  // connection attempt. Asynchronous: true at once; the reader thread reports the outcome.
  bool Connect(uint16_t bufferSize);
  bool Connect(const std::string& host, uint16_t port, uint16_t bufferSize);
  // Synchronous mode only (asynchronous: false at once, no event). Waits up to timeoutMs (-1: ReadTimeout)
  // for data; fires OnBeforeRead, OnRead and onRead when data came, OnAfterRead; true when data came.
  bool WaitForResponse(int timeoutMs, const TFrennUDPClientReadEventRef& onRead, bool clearBuffer);
  // Owner thread. One send of size bytes; the count is not examined; a failure fires OnError (ceWrite).
  void SendData(const void* buf, uint32_t size);
  // Owner thread. Only when connected: turns both automatic modes off, ends the connection (asynchronous:
  // stops the reader thread, whose last step is the disconnection) and frees the socket.
  void Disconnect();

  TUdpSocket* ClientSocket() const { return FClientSocket.get(); }
  // Null until the first Connect.
  TFrennSocketBuffer* Buffer() const { return FBuffer.get(); }
  TFrennSocketBuffer* ReadBuffer() const { return FReadBuffer.get(); }
  bool Connected() const { return FConnected.load(); }
  bool Async() const { return FAsync; }
  // The code last passed to OnError.
  TFrennUDPClientError LastClientError() const { return FLastError.load(); }

  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& host) { FHost = host; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t port) { FPort = port; }
  const std::string& Address() const { return FAddress; }
  void SetAddress(const std::string& address) { FAddress = address; }
  void* Data() const { return FData; }
  void SetData(void* data) { FData = data; }

  uint32_t ReadTimeout() const { return FReadTimeout.load(); }
  void SetReadTimeout(uint32_t ms) { FReadTimeout.store(ms); }
  uint32_t IdleInterval() const { return FIdleInterval.load(); }
  void SetIdleInterval(uint32_t ms) { FIdleInterval.store(ms); }
  int ReconnectInterval() const { return FReconnectInterval.load(); }
  void SetReconnectInterval(int ms) { FReconnectInterval.store(ms); }
  bool AutoReconnect() const { return FAutoReconnect.load(); }
  void SetAutoReconnect(bool value) { FAutoReconnect.store(value); }
  bool AutoConnectRetry() const { return FAutoConnectRetry.load(); }
  void SetAutoConnectRetry(bool value) { FAutoConnectRetry.store(value); }

  void SetOnConnect(TFrennUDPClientEvent e) { FOnConnect = std::move(e); }
  void SetOnDisconnect(TFrennUDPClientEvent e) { FOnDisconnect = std::move(e); }
  void SetOnError(TFrennUDPClientErrorEvent e) { FOnError = std::move(e); }
  void SetOnRead(TFrennUDPClientReadEvent e) { FOnRead = std::move(e); }
  void SetOnReady(TFrennUDPClientEvent e) { FOnReady = std::move(e); }
  void SetOnConnecting(TFrennUDPClientEvent e) { FOnConnecting = std::move(e); }
  void SetOnDisconnecting(TFrennUDPClientEvent e) { FOnDisconnecting = std::move(e); }
  void SetOnAfterRead(TFrennUDPClientEvent e) { FOnAfterRead = std::move(e); }
  void SetOnBeforeRead(TFrennUDPClientEvent e) { FOnBeforeRead = std::move(e); }
  void SetOnAfterWrite(TFrennUDPClientEvent e) { FOnAfterWrite = std::move(e); }
  void SetOnBeforeWrite(TFrennUDPClientEvent e) { FOnBeforeWrite = std::move(e); }
  void SetOnReadTimeout(TFrennUDPClientTimeoutEvent e) { FOnReadTimeout = std::move(e); }
  void SetOnIdle(TFrennUDPClientIdleEvent e) { FOnIdle = std::move(e); }
  void SetOnBeforeReconnect(TFrennUDPClientBeforeReconnectEvent e) { FOnBeforeReconnect = std::move(e); }
  void SetOnReconnected(TFrennUDPClientReconnectedEvent e) { FOnReconnected = std::move(e); }

 private:
  class TFrennUDPClientThread;
  friend class TFrennUDPClientThread;

  // One connecting sequence (synchronous: retried at once with AutoConnectRetry until it succeeds or
  // OnBeforeReconnect says stop). Thread of the mode.
  bool DoConnect();
  // Waits for data (the reader thread also for its stop request, through wake); in asynchronous mode fires
  // the read events. Thread of the mode.
  bool ReadData(int timeoutMs, const TFrennWakeEvent* wake);
  // Fires the disconnect events and closes the socket. Thread of the mode.
  void DoDisconnect();
  void ReportError(TFrennUDPClientError code);
  void StopThread();
  // Reader thread body.
  void ThreadExecute(TFrennUDPClientThread& thread);

  std::unique_ptr<TUdpSocket> FClientSocket;
  int FHeaderSizePos;
  bool FAsync;
  std::unique_ptr<TFrennUDPClientThread> FFrennUDPClientThread;
  uint16_t FPort = 0;
  std::string FHost;
  TFrennUDPClientEvent FOnConnect, FOnDisconnect;
  TFrennUDPClientErrorEvent FOnError;
  TFrennUDPClientReadEvent FOnRead;
  TFrennUDPClientEvent FOnReady;
  std::string FAddress;
  std::atomic<bool> FConnected{false};
  std::atomic<TFrennUDPClientError> FLastError{TFrennUDPClientError::ceNone};
  TFrennUDPClientEvent FOnConnecting, FOnDisconnecting;
  std::atomic<uint32_t> FReadTimeout{30000};
  std::atomic<uint32_t> FIdleInterval{0};
  uint32_t FIdleTime = 0;  // thread of the mode
  TFrennUDPClientEvent FOnAfterRead, FOnBeforeRead, FOnAfterWrite, FOnBeforeWrite;
  std::unique_ptr<TFrennSocketBuffer> FBuffer;
  std::unique_ptr<TFrennSocketBuffer> FReadBuffer;
  TFrennUDPClientTimeoutEvent FOnReadTimeout;
  void* FData = nullptr;
  std::atomic<bool> FAutoReconnect{false};
  std::atomic<bool> FAutoConnectRetry{false};
  TFrennUDPClientIdleEvent FOnIdle;
  bool FAsyncReadDisconnect = false;  // thread of the mode
  TFrennUDPClientBeforeReconnectEvent FOnBeforeReconnect;
  TFrennUDPClientReconnectedEvent FOnReconnected;
  std::atomic<int> FReconnectInterval{1000};
};

}  // namespace orvex
