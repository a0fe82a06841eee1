#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace orvex {

class TFrennSocketBuffer;
class TTcpClient;
class TFrennTcpCli;

enum class TFrennClientError { ceNone = 0, ceConnect = 1, ceRead = 2, ceWrite = 3 };

// Event types of the TCP client. Sender is always the client object; Socket is its current socket.
using TFrennClientEvent = std::function<void(TFrennTcpCli& sender, TTcpClient* socket)>;
using TFrennClientErrorEvent =
    std::function<void(TFrennTcpCli& sender, TTcpClient* socket, TFrennClientError& errorCode)>;
using TFrennClientReadEvent = std::function<void(TFrennTcpCli& sender, TTcpClient* socket,
                                                 TFrennSocketBuffer& readBuffer, bool& disconnect)>;
using TFrennClientTimeoutEvent = std::function<void(TFrennTcpCli& sender, TTcpClient* socket, bool& disconnect)>;
using TFrennClientIdleEvent = std::function<void(TFrennTcpCli& sender, TTcpClient* socket, bool& disconnect)>;
using TFrennClientBeforeReconnectEvent = std::function<void(TFrennTcpCli& sender, bool& stop)>;
using TFrennClientReconnectedEvent = std::function<void(TFrennTcpCli& sender, TTcpClient* socket, int attempts)>;
using TFrennTCPClientReadEventRef = TFrennClientReadEvent;

// Wakes a waiting reader thread: a manual-reset event over an eventfd, so that a thread can wait for it
// and for a socket in one poll. Only a stop request sets it.
class TFrennWakeEvent {
 public:
  TFrennWakeEvent();
  ~TFrennWakeEvent();
  TFrennWakeEvent(const TFrennWakeEvent&) = delete;
  TFrennWakeEvent& operator=(const TFrennWakeEvent&) = delete;

  // Any thread.
  void Set();
  // Waits up to timeoutMs for the event; true when it is set.
  bool Wait(int timeoutMs) const;
  // Waits up to timeoutMs for input (or the urgent-data condition) on socketFd or for the event.
  // Result: -1 the wait failed, 0 time-out, 1 the socket is ready, 2 the event is set.
  // readable and urgent report the socket's state when it is ready.
  int WaitSocket(int socketFd, int timeoutMs, bool& readable, bool& urgent) const;
  int Handle() const { return FFd; }

 private:
  int FFd = -1;
};

// A TCP client that reports everything through events: connecting, connected, ready, data readable,
// read time-out, idle, errors, disconnecting, disconnected, reconnecting.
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
class TFrennTcpCli {
 public:
  // headerSizePos: offset of the size field in both 1024-byte buffers (-1: none).
  TFrennTcpCli(int headerSizePos, bool asynchronous);
  virtual ~TFrennTcpCli();
  TFrennTcpCli(const TFrennTcpCli&) = delete;
  TFrennTcpCli& operator=(const TFrennTcpCli&) = delete;

  // Owner thread. False when already connected (nothing changes). Synchronous: the outcome of the
  // connection attempt. Asynchronous: true at once; the reader thread reports the outcome.
  bool Connect();
  bool Connect(const std::string& host, uint16_t port);
  // Synchronous mode only (asynchronous: false at once, no event). Waits up to timeoutMs (-1: ReadTimeout)
  // for data; fires OnBeforeRead, OnRead and onRead when data came, OnAfterRead; true when data came.
  bool WaitForResponse(int timeoutMs, const TFrennTCPClientReadEventRef& onRead, bool clearBuffer);
  // Owner thread. One send of size bytes; the count is not examined; a failure fires OnError (ceWrite).
  void SendData(const void* buf, uint32_t size);
  // Owner thread. Only when connected: turns both automatic modes off, ends the connection (asynchronous:
  // stops the reader thread, whose last step is the disconnection) and frees the socket.
  void Disconnect();

  TTcpClient* ClientSocket() const { return FClientSocket.get(); }
  TFrennSocketBuffer& Buffer() const { return *FBuffer; }
  TFrennSocketBuffer& ReadBuffer() const { return *FReadBuffer; }
  bool Connected() const { return FConnected.load(); }
  bool Async() const { return FAsync; }
  // The code last passed to OnError.
  TFrennClientError LastClientError() const { return FLastError.load(); }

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
  // Longest wait for a connection attempt in ms; 0 (the default) leaves it to the system.
  uint32_t ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(uint32_t ms) { FConnectTimeout = ms; }

  void SetOnConnect(TFrennClientEvent e) { FOnConnect = std::move(e); }
  void SetOnDisconnect(TFrennClientEvent e) { FOnDisconnect = std::move(e); }
  void SetOnError(TFrennClientErrorEvent e) { FOnError = std::move(e); }
  void SetOnRead(TFrennClientReadEvent e) { FOnRead = std::move(e); }
  void SetOnReady(TFrennClientEvent e) { FOnReady = std::move(e); }
  void SetOnConnecting(TFrennClientEvent e) { FOnConnecting = std::move(e); }
  void SetOnConnectFailed(TFrennClientEvent e) { FOnConnectFailed = std::move(e); }
  void SetOnDisconnecting(TFrennClientEvent e) { FOnDisconnecting = std::move(e); }
  void SetOnAfterRead(TFrennClientEvent e) { FOnAfterRead = std::move(e); }
  void SetOnBeforeRead(TFrennClientEvent e) { FOnBeforeRead = std::move(e); }
  void SetOnAfterWrite(TFrennClientEvent e) { FOnAfterWrite = std::move(e); }
  void SetOnBeforeWrite(TFrennClientEvent e) { FOnBeforeWrite = std::move(e); }
  void SetOnReadTimeout(TFrennClientTimeoutEvent e) { FOnReadTimeout = std::move(e); }
  void SetOnIdle(TFrennClientIdleEvent e) { FOnIdle = std::move(e); }
  void SetOnBeforeReconnect(TFrennClientBeforeReconnectEvent e) { FOnBeforeReconnect = std::move(e); }
  void SetOnReconnected(TFrennClientReconnectedEvent e) { FOnReconnected = std::move(e); }

 private:
  class TFrennClientThread;
  friend class TFrennClientThread;

  // One connecting sequence (synchronous: retried at once with AutoConnectRetry until it succeeds or
  // OnBeforeReconnect says stop). Thread of the mode.
  bool DoConnect();
  // Waits for data (the reader thread also for its stop request, through wake); in asynchronous mode fires
  // the read events. Thread of the mode.
  bool ReadData(int timeoutMs, const TFrennWakeEvent* wake);
  // Fires the disconnect events and closes the socket. Thread of the mode.
  void DoDisconnect();
  void ReportError(TFrennClientError code);
  void StopThread();
  // Reader thread body.
  void ThreadExecute(TFrennClientThread& thread);

  std::unique_ptr<TTcpClient> FClientSocket;
  bool FAsync;
  std::unique_ptr<TFrennClientThread> FFrennClientThread;
  uint16_t FPort = 0;
  std::string FHost;
  TFrennClientEvent FOnConnect, FOnDisconnect;
  TFrennClientErrorEvent FOnError;
  TFrennClientReadEvent FOnRead;
  TFrennClientEvent FOnReady;
  std::string FAddress;
  std::atomic<bool> FConnected{false};
  std::atomic<TFrennClientError> FLastError{TFrennClientError::ceNone};
  TFrennClientEvent FOnConnecting, FOnConnectFailed, FOnDisconnecting;
  std::atomic<uint32_t> FReadTimeout{30000};
  std::atomic<uint32_t> FIdleInterval{0};
  uint32_t FIdleTime = 0;  // thread of the mode
  TFrennClientEvent FOnAfterRead, FOnBeforeRead, FOnAfterWrite, FOnBeforeWrite;
  std::unique_ptr<TFrennSocketBuffer> FBuffer;
  std::unique_ptr<TFrennSocketBuffer> FReadBuffer;
  TFrennClientTimeoutEvent FOnReadTimeout;
  void* FData = nullptr;
  std::atomic<bool> FAutoReconnect{false};
  std::atomic<bool> FAutoConnectRetry{false};
  TFrennClientIdleEvent FOnIdle;
  bool FAsyncReadDisconnect = false;  // thread of the mode
  TFrennClientBeforeReconnectEvent FOnBeforeReconnect;
  TFrennClientReconnectedEvent FOnReconnected;
  std::atomic<int> FReconnectInterval{1000};
  uint32_t FConnectTimeout = 0;
};

}  // namespace orvex
