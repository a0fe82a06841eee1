#include "foundation/FrennTcpCli.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "foundation/FrennBuffer.h"
#include "foundation/FrennSockets.h"

namespace orvex {

// ---- TFrennWakeEvent ----

namespace {

int PollRetry(pollfd* fds, nfds_t count, int timeoutMs) {
  for (;;) {
    const int n = ::poll(fds, count, timeoutMs);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

TFrennWakeEvent::TFrennWakeEvent() : FFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TFrennWakeEvent::~TFrennWakeEvent() {
  if (FFd >= 0) ::close(FFd);
}

void TFrennWakeEvent::Set() {
  if (FFd < 0) return;
  const uint64_t one = 1;
  // Never drained: once set the event stays set (manual reset, only a stop request sets it).
  [[maybe_unused]] ssize_t n = ::write(FFd, &one, sizeof one);
}

bool TFrennWakeEvent::Wait(int timeoutMs) const {
  if (FFd < 0) return false;
  pollfd entry{FFd, POLLIN, 0};
  return PollRetry(&entry, 1, timeoutMs) > 0 && (entry.revents & POLLIN) != 0;
}

int TFrennWakeEvent::WaitSocket(int socketFd, int timeoutMs, bool& readable, bool& urgent) const {
  readable = urgent = false;
  pollfd entries[2] = {{socketFd, POLLIN | POLLPRI, 0}, {FFd, POLLIN, 0}};
  const int n = PollRetry(entries, FFd >= 0 ? 2 : 1, timeoutMs);
  if (n < 0) return -1;
  if (n == 0) return 0;
  if (FFd >= 0 && (entries[1].revents & POLLIN) != 0) return 2;
  if ((entries[0].revents & POLLNVAL) != 0) return -1;
  readable = (entries[0].revents & (POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR)) != 0;
  urgent = (entries[0].revents & POLLPRI) != 0;
  return 1;
}

// ---- reader thread ----

class TFrennTcpCli::TFrennClientThread {
 public:
  explicit TFrennClientThread(TFrennTcpCli& client) : FFrennClient(&client) {
    FThread = std::thread([this] {
      FFrennClient->ThreadExecute(*this);
      FFrennClient = nullptr;  // the thread forgets its client when it ends
    });
  }
  ~TFrennClientThread() { Stop(); }

  // Tells the thread to stop, wakes it and joins it. Safe twice.
  void Stop() {
    if (!FTerminated.exchange(true)) FReconnectEvent.Set();
    if (FThread.joinable()) FThread.join();
  }
  bool Terminated() const { return FTerminated.load(); }
  const TFrennWakeEvent& ReconnectEvent() const { return FReconnectEvent; }

 private:
  TFrennTcpCli* FFrennClient;
  TFrennWakeEvent FReconnectEvent;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;  // last: started when everything above exists
};

// ---- TFrennTcpCli ----

TFrennTcpCli::TFrennTcpCli(int headerSizePos, bool asynchronous)
    : FAsync(asynchronous),
      FBuffer(std::make_unique<TFrennSocketBuffer>(nullptr, headerSizePos, 1024)),
      FReadBuffer(std::make_unique<TFrennSocketBuffer>(nullptr, headerSizePos, 1024)) {}

TFrennTcpCli::~TFrennTcpCli() {
  if (Connected()) Disconnect();
  StopThread();
  FReadBuffer.reset();
  FBuffer.reset();
  FClientSocket.reset();
}

void TFrennTcpCli::StopThread() {
  if (FFrennClientThread) {
    FFrennClientThread->Stop();
    FFrennClientThread.reset();
  }
}

void TFrennTcpCli::ReportError(TFrennClientError code) {
  FLastError.store(code);
  if (FOnError) FOnError(*this, FClientSocket.get(), code);
}

bool TFrennTcpCli::Connect(const std::string& host, uint16_t port) {
  FHost = host;
  FPort = port;
  return Connect();
}

bool TFrennTcpCli::Connect() {
  if (Connected()) return false;
  // A reader thread still trying must end before the socket it uses goes away.
  if (FAsync && FFrennClientThread) {
    StopThread();
    FBuffer->Clear();
    FReadBuffer->Clear();
  }
  FBuffer->SetSocket(nullptr);
  FClientSocket.reset();
  FAsyncReadDisconnect = false;
  FIdleTime = 0;

  FClientSocket = std::make_unique<TTcpClient>();
  FClientSocket->SetRemoteHost(FHost);
  FClientSocket->SetRemotePort(std::to_string(FPort));
  FClientSocket->SetBlockMode(TSocketBlockMode::bmBlocking);
  if (FConnectTimeout > 0) {
    // A blocking connect gives up after the send time-out (Linux), so a silent address cannot hold it.
    const uint32_t ms = FConnectTimeout;
    FClientSocket->SetOnCreateHandle([ms](TBaseSocket& socket) {
      timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
      ::setsockopt(socket.Handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    });
  }
  FBuffer->SetSocket(FClientSocket.get());

  if (!FAsync) return DoConnect();
  FFrennClientThread = std::make_unique<TFrennClientThread>(*this);
  return true;
}

bool TFrennTcpCli::DoConnect() {
  try {
    for (;;) {
      FConnected.store(false);
      FLastError.store(TFrennClientError::ceNone);
      if (FOnConnecting) FOnConnecting(*this, FClientSocket.get());
      FClientSocket->Close();
      FClientSocket->Open();
      if (FClientSocket->Connected()) {
        FConnected.store(true);
        if (FAsync) FAsyncReadDisconnect = false;
        if (FOnConnect) FOnConnect(*this, FClientSocket.get());
        if (FOnReady) FOnReady(*this, FClientSocket.get());
        return true;
      }
      if (!AutoConnectRetry()) ReportError(TFrennClientError::ceConnect);
      if (FOnConnectFailed) FOnConnectFailed(*this, FClientSocket.get());
      bool stop = false;
      if (!FAsync && FOnBeforeReconnect) FOnBeforeReconnect(*this, stop);
      if (FAsync || !AutoConnectRetry() || stop) return false;
    }
  } catch (...) {
    return false;
  }
}

bool TFrennTcpCli::ReadData(int timeoutMs, const TFrennWakeEvent* wake) {
  if (timeoutMs < 0) timeoutMs = static_cast<int>(ReadTimeout());
  if (!FClientSocket) return false;
  bool readable = false, urgent = false;
  if (wake) {
    // The reader thread also wakes for a stop request.
    if (wake->WaitSocket(FClientSocket->Handle(), timeoutMs, readable, urgent) != 1)
      return false;
  } else if (!FClientSocket->Select(&readable, nullptr, &urgent, timeoutMs)) {
    return false;
  }
  if (urgent) {
    ReportError(TFrennClientError::ceRead);
    return false;
  }
  if (!readable) return false;
  FIdleTime = 0;
  if (FAsync) {
    if (FOnBeforeRead) FOnBeforeRead(*this, FClientSocket.get());
    if (FOnRead) {
      FOnRead(*this, FClientSocket.get(), *FReadBuffer, FAsyncReadDisconnect);
      FReadBuffer->Clear();
    }
    if (FOnAfterRead) FOnAfterRead(*this, FClientSocket.get());
  }
  return true;
}

bool TFrennTcpCli::WaitForResponse(int timeoutMs, const TFrennTCPClientReadEventRef& onRead, bool clearBuffer) {
  if (FAsync) return false;
  const bool r = ReadData(timeoutMs, nullptr);
  bool disconnect = false;
  if (FOnBeforeRead) FOnBeforeRead(*this, FClientSocket.get());
  if (r) {
    if (FOnRead) FOnRead(*this, FClientSocket.get(), *FReadBuffer, disconnect);
    if (!onRead && clearBuffer) FReadBuffer->Clear();
  }
  if (r && onRead && !disconnect) {
    onRead(*this, FClientSocket.get(), *FReadBuffer, disconnect);
    if (clearBuffer) FReadBuffer->Clear();
  }
  if (FOnAfterRead) FOnAfterRead(*this, FClientSocket.get());
  if (disconnect) DoDisconnect();
  return r;
}

void TFrennTcpCli::SendData(const void* buf, uint32_t size) {
  if (!FClientSocket) return;
  if (FOnBeforeWrite) FOnBeforeWrite(*this, FClientSocket.get());
  try {
    if (FClientSocket->SendBuf(buf, static_cast<int>(size)) < 0) ReportError(TFrennClientError::ceWrite);
  } catch (...) {
    ReportError(TFrennClientError::ceWrite);
  }
  if (FOnAfterWrite) FOnAfterWrite(*this, FClientSocket.get());
}

void TFrennTcpCli::DoDisconnect() {
  if (!Connected()) return;
  if (FOnDisconnecting) FOnDisconnecting(*this, FClientSocket.get());
  if (FClientSocket && FClientSocket->Connected()) FClientSocket->Disconnect();
  FConnected.store(false);
  if (FOnDisconnect) FOnDisconnect(*this, FClientSocket.get());
  if (!FAsync) {
    FBuffer->Clear();
    FReadBuffer->Clear();
  }
}

void TFrennTcpCli::Disconnect() {
  if (!Connected()) return;
  SetAutoReconnect(false);
  SetAutoConnectRetry(false);
  if (FAsync) {
    StopThread();
    // A thread ended by a failing handler may have left the connection open; it is gone now.
    DoDisconnect();
    FBuffer->Clear();
    FReadBuffer->Clear();
  } else {
    DoDisconnect();
  }
  FBuffer->SetSocket(nullptr);
  FClientSocket.reset();
}

void TFrennTcpCli::ThreadExecute(TFrennClientThread& thread) {
  int attempts = 0;
  try {
    while (!thread.Terminated()) {
      // Connect (or reconnect after a loss or a failed attempt).
      if (AutoReconnect() && attempts > 0) {
        bool stop = false;
        if (FOnBeforeReconnect) FOnBeforeReconnect(*this, stop);
        if (stop) return;
        if (thread.ReconnectEvent().Wait(ReconnectInterval())) return;
      }
      if (thread.Terminated()) return;
      if (!DoConnect()) {
        if (attempts == 0 && !AutoConnectRetry()) return;
        attempts = attempts >= 2147483646 ? 1 : attempts + 1;
        continue;
      }
      if (attempts > 0 && FOnReconnected) FOnReconnected(*this, FClientSocket.get(), attempts);

      // Read loop.
      try {
        while (!thread.Terminated() && FClientSocket->Connected()) {
          if (ReadData(static_cast<int>(ReadTimeout()), &thread.ReconnectEvent())) {
            if (FAsyncReadDisconnect) break;
            continue;
          }
          if (thread.Terminated()) break;
          if (FOnReadTimeout) FOnReadTimeout(*this, FClientSocket.get(), FAsyncReadDisconnect);
          if (FAsyncReadDisconnect) break;
          FIdleTime += ReadTimeout();
          if (FIdleTime >= IdleInterval()) {
            if (FOnIdle) FOnIdle(*this, FClientSocket.get(), FAsyncReadDisconnect);
            FIdleTime = 0;
            if (FAsyncReadDisconnect) break;
          }
        }
      } catch (...) {
        // A failing handler ends the connection like a loss.
      }
      DoDisconnect();
      attempts = 1;
      if (!AutoReconnect()) return;
    }
  } catch (...) {
    // A failing reconnect handler ends the thread.
  }
}

}  // namespace orvex
