#pragma once
// The core of the event-driven clients (TFrennTcpCli over a TCP socket, TFrennUDPCli over a connected UDP
// socket): the fields, the event setters, the connecting sequence, the wait for data, the synchronous
// wait for a reply, the send, the disconnection and the reader thread with its read loop. The two clients
// differ only in their socket and event types, in how they make their buffers, and in how their reader
// threads go about a failed or lost connection; each client states those parts itself.
//
// A client derives as `class TFrennTcpCli : public TFrennEventClient<TFrennTcpCli, TTcpClient>` and gives the
// core, as private members that the core reaches as a friend:
// - bool ThreadConnect(TFrennClientThread& thread, int& attempts): the reader thread's connecting step;
//   true once connected, false to end the thread. attempts is 0 until the thread's first loss and 1 after
//   each loss; the client may count its failed attempts in it.
// - optionally void ConnectAttemptFailed(): fires after a failed attempt (before OnBeforeReconnect);
// - optionally void SyncDataReadable(): runs in synchronous mode as soon as data is readable.
// The core is compiled once, for the two clients, in FrennEventClient.cpp.
//
// Threads: set the events and properties before Connect. Synchronous mode: every event fires on the
// caller's thread. Asynchronous mode: every event fires on the reader thread, while the owner may call
// Buffer, Disconnect and the destructor from its own thread; it must not send while the thread disconnects
// or reconnects. Disconnect and the destructor wake the reader thread and join it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace orvex {

class TFrennSocketBuffer;

// The code an error event passes (both clients).
enum class TFrennClientError { ceNone = 0, ceConnect = 1, ceRead = 2, ceWrite = 3 };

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

template <class TClient, class TSocket>
class TFrennEventClient {
 public:
  // Event types. Sender is always the client object; Socket is its current socket.
  using TEvent = std::function<void(TClient& sender, TSocket* socket)>;
  using TErrorEvent = std::function<void(TClient& sender, TSocket* socket, TFrennClientError& errorCode)>;
  using TReadEvent =
      std::function<void(TClient& sender, TSocket* socket, TFrennSocketBuffer& readBuffer, bool& disconnect)>;
  using TTimeoutEvent = std::function<void(TClient& sender, TSocket* socket, bool& disconnect)>;
  using TIdleEvent = std::function<void(TClient& sender, TSocket* socket, bool& disconnect)>;
  using TBeforeReconnectEvent = std::function<void(TClient& sender, bool& stop)>;
  using TReconnectedEvent = std::function<void(TClient& sender, TSocket* socket, int attempts)>;

  TFrennEventClient(const TFrennEventClient&) = delete;
  TFrennEventClient& operator=(const TFrennEventClient&) = delete;

  // Synchronous mode only (asynchronous, or before the first Connect: false at once, no event). Waits up
  // to timeoutMs (-1: ReadTimeout) for data; fires OnBeforeRead, OnRead and onRead when data came,
  // OnAfterRead; disconnects when a handler asked to; true when data came.
  bool WaitForResponse(int timeoutMs, const TReadEvent& onRead, bool clearBuffer);
  // Owner thread. One send of size bytes; the count is not examined; a failure fires OnError (ceWrite).
  void SendData(const void* buf, uint32_t size);
  // Owner thread. Only when connected: turns both automatic modes off, ends the connection (asynchronous:
  // stops the reader thread, whose last step is the disconnection) and frees the socket.
  void Disconnect();

  TSocket* ClientSocket() const { return FClientSocket.get(); }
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

  void SetOnConnect(TEvent e) { FOnConnect = std::move(e); }
  void SetOnDisconnect(TEvent e) { FOnDisconnect = std::move(e); }
  void SetOnError(TErrorEvent e) { FOnError = std::move(e); }
  void SetOnRead(TReadEvent e) { FOnRead = std::move(e); }
  void SetOnReady(TEvent e) { FOnReady = std::move(e); }
  void SetOnConnecting(TEvent e) { FOnConnecting = std::move(e); }
  void SetOnDisconnecting(TEvent e) { FOnDisconnecting = std::move(e); }
  void SetOnAfterRead(TEvent e) { FOnAfterRead = std::move(e); }
  void SetOnBeforeRead(TEvent e) { FOnBeforeRead = std::move(e); }
  void SetOnAfterWrite(TEvent e) { FOnAfterWrite = std::move(e); }
  void SetOnBeforeWrite(TEvent e) { FOnBeforeWrite = std::move(e); }
  void SetOnReadTimeout(TTimeoutEvent e) { FOnReadTimeout = std::move(e); }
  void SetOnIdle(TIdleEvent e) { FOnIdle = std::move(e); }
  void SetOnBeforeReconnect(TBeforeReconnectEvent e) { FOnBeforeReconnect = std::move(e); }
  void SetOnReconnected(TReconnectedEvent e) { FOnReconnected = std::move(e); }

 protected:
  // The reader thread of asynchronous mode: starts at once and runs the core's thread body.
  class TFrennClientThread {
   public:
    explicit TFrennClientThread(TFrennEventClient& client) : FFrennClient(&client) {
      FThread = std::thread([this] {
        FFrennClient->ThreadExecute(*this);
        FFrennClient = nullptr;  // the thread forgets its client when it ends
      });
    }
    ~TFrennClientThread() { Stop(); }
    TFrennClientThread(const TFrennClientThread&) = delete;
    TFrennClientThread& operator=(const TFrennClientThread&) = delete;

    // Tells the thread to stop, wakes it and joins it. Safe twice.
    void Stop() {
      if (!FTerminated.exchange(true)) FReconnectEvent.Set();
      if (FThread.joinable()) FThread.join();
    }
    bool Terminated() const { return FTerminated.load(); }
    const TFrennWakeEvent& ReconnectEvent() const { return FReconnectEvent; }

   private:
    TFrennEventClient* FFrennClient;
    TFrennWakeEvent FReconnectEvent;
    std::atomic<bool> FTerminated{false};
    std::thread FThread;  // last: started when everything above exists
  };

  // headerSizePos: offset of the size field in both buffers (-1: none). The client makes the buffers.
  TFrennEventClient(int headerSizePos, bool asynchronous);
  // Frees the read buffer, the send buffer and the socket. The client's own destructor has already
  // called Shutdown, so that no reader thread reaches a client that is half gone.
  ~TFrennEventClient();

  // The first half of Connect, owner thread: false when already connected (nothing changes). Otherwise
  // stops a reader thread that is still trying, frees the previous socket and makes a blocking one for
  // Host and Port; the client then sets up its buffers on it and calls FinishConnect.
  bool BeginConnect();
  // Synchronous: the connecting sequence's result. Asynchronous: starts the reader thread, true at once.
  bool FinishConnect();
  // The connecting sequence (synchronous: retried at once with AutoConnectRetry, from the opening of the
  // socket on, until it succeeds or OnBeforeReconnect says stop). Thread of the mode.
  bool DoConnect();
  // Disconnects when connected and stops the reader thread in every case. Safe twice.
  void Shutdown();

  // Default hooks (see the header comment).
  void ConnectAttemptFailed() {}
  void SyncDataReadable() {}

  std::unique_ptr<TSocket> FClientSocket;
  int FHeaderSizePos;
  std::unique_ptr<TFrennSocketBuffer> FBuffer;
  std::unique_ptr<TFrennSocketBuffer> FReadBuffer;
  TBeforeReconnectEvent FOnBeforeReconnect;
  TReconnectedEvent FOnReconnected;

 private:
  TClient& Self() { return static_cast<TClient&>(*this); }
  // Waits for data (the reader thread also for its stop request, through wake); in asynchronous mode fires
  // the read events. Thread of the mode.
  bool ReadData(int timeoutMs, const TFrennWakeEvent* wake);
  // Fires the disconnect events and closes the socket. Thread of the mode.
  void DoDisconnect();
  void ReportError(TFrennClientError code);
  void ClearBuffers();
  void StopThread();
  // Reader thread body: connect (the client's step), read until the connection ends, disconnect, and
  // with AutoReconnect go round again.
  void ThreadExecute(TFrennClientThread& thread);
  // Waits for data and fires the time-out and idle events until the connection ends or a handler asks
  // to disconnect. Reader thread.
  void ReadLoop(const TFrennClientThread& thread);

  bool FAsync;
  std::unique_ptr<TFrennClientThread> FFrennClientThread;
  uint16_t FPort = 0;
  std::string FHost;
  TEvent FOnConnect, FOnDisconnect;
  TErrorEvent FOnError;
  TReadEvent FOnRead;
  TEvent FOnReady;
  std::string FAddress;
  std::atomic<bool> FConnected{false};
  std::atomic<TFrennClientError> FLastError{TFrennClientError::ceNone};
  TEvent FOnConnecting, FOnDisconnecting;
  std::atomic<uint32_t> FReadTimeout{30000};
  std::atomic<uint32_t> FIdleInterval{0};
  uint32_t FIdleTime = 0;  // thread of the mode
  TEvent FOnAfterRead, FOnBeforeRead, FOnAfterWrite, FOnBeforeWrite;
  TTimeoutEvent FOnReadTimeout;
  void* FData = nullptr;
  std::atomic<bool> FAutoReconnect{false};
  std::atomic<bool> FAutoConnectRetry{false};
  TIdleEvent FOnIdle;
  bool FAsyncReadDisconnect = false;  // thread of the mode
  std::atomic<int> FReconnectInterval{1000};
};

}  // namespace orvex
