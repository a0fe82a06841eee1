#include "foundation/FrennUDPCli.h"

#include <thread>

#include "foundation/FrennBuffer.h"
#include "foundation/FrennSockets.h"
#include "foundation/FrennTcpCli.h"  // TFrennWakeEvent

namespace orvex {

class TFrennUDPCli::TFrennUDPClientThread {
 public:
  explicit TFrennUDPClientThread(TFrennUDPCli& client) : FFrennClient(&client) {
    FThread = std::thread([this] {
      FFrennClient->ThreadExecute(*this);
      FFrennClient = nullptr;
    });
  }
  ~TFrennUDPClientThread() { Stop(); }

  void Stop() {
    if (!FTerminated.exchange(true)) FReconnectEvent.Set();
    if (FThread.joinable()) FThread.join();
  }
  bool Terminated() const { return FTerminated.load(); }
  const TFrennWakeEvent& ReconnectEvent() const { return FReconnectEvent; }

 private:
  TFrennUDPCli* FFrennClient;
  TFrennWakeEvent FReconnectEvent;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;  // last
};

TFrennUDPCli::TFrennUDPCli(int headerSizePos, bool asynchronous)
    : FHeaderSizePos(headerSizePos), FAsync(asynchronous) {}

TFrennUDPCli::~TFrennUDPCli() {
  if (Connected()) Disconnect();
  StopThread();
  FReadBuffer.reset();
  FBuffer.reset();
  FClientSocket.reset();
}

void TFrennUDPCli::StopThread() {
  if (FFrennUDPClientThread) {
    FFrennUDPClientThread->Stop();
    FFrennUDPClientThread.reset();
  }
}

void TFrennUDPCli::ReportError(TFrennUDPClientError code) {
  FLastError.store(code);
  if (FOnError) FOnError(*this, FClientSocket.get(), code);
}

bool TFrennUDPCli::Connect(const std::string& host, uint16_t port, uint16_t bufferSize) {
  FHost = host;
  FPort = port;
  return Connect(bufferSize);
}

bool TFrennUDPCli::Connect(uint16_t bufferSize) {
  if (Connected()) return false;
  if (FAsync && FFrennUDPClientThread) StopThread();
  FBuffer.reset();
  FReadBuffer.reset();
  FClientSocket.reset();
  FAsyncReadDisconnect = false;
  FIdleTime = 0;

  FClientSocket = std::make_unique<TUdpSocket>();
  FClientSocket->SetRemoteHost(FHost);
  FClientSocket->SetRemotePort(std::to_string(FPort));
  FClientSocket->SetBlockMode(TSocketBlockMode::bmBlocking);
  FBuffer = std::make_unique<TFrennSocketBuffer>(FClientSocket.get(), FHeaderSizePos, bufferSize);
  FReadBuffer = std::make_unique<TFrennSocketBuffer>(nullptr, FHeaderSizePos, bufferSize);

  if (!FAsync) return DoConnect();
  FFrennUDPClientThread = std::make_unique<TFrennUDPClientThread>(*this);
  return true;
}

bool TFrennUDPCli::DoConnect() {
  try {
    for (;;) {
      FConnected.store(false);
      FLastError.store(TFrennUDPClientError::ceNone);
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
      if (!AutoConnectRetry()) ReportError(TFrennUDPClientError::ceConnect);
      bool stop = false;
      if (!FAsync && FOnBeforeReconnect) FOnBeforeReconnect(*this, stop);
      if (FAsync || !AutoConnectRetry() || stop) return false;
    }
  } catch (...) {
    return false;
  }
}

bool TFrennUDPCli::ReadData(int timeoutMs, const TFrennWakeEvent* wake) {
  if (timeoutMs < 0) timeoutMs = static_cast<int>(ReadTimeout());
  if (!FClientSocket) return false;
  bool readable = false, urgent = false;
  if (wake) {
    // The reader thread also wakes for a stop request.
    if (wake->WaitSocket(FClientSocket->Handle(), timeoutMs, readable,
                                                           urgent) != 1)
      return false;
  } else if (!FClientSocket->Select(&readable, nullptr, &urgent, timeoutMs)) {
    return false;
  }
  if (urgent) {
    ReportError(TFrennUDPClientError::ceRead);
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
  } else {
    FReadBuffer->Clear();
  }
  return true;
}

bool TFrennUDPCli::WaitForResponse(int timeoutMs, const TFrennUDPClientReadEventRef& onRead, bool clearBuffer) {
  if (FAsync || !FReadBuffer) return false;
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

void TFrennUDPCli::SendData(const void* buf, uint32_t size) {
  if (!FClientSocket) return;
  if (FOnBeforeWrite) FOnBeforeWrite(*this, FClientSocket.get());
  try {
    if (FClientSocket->SendBuf(buf, static_cast<int>(size)) < 0) ReportError(TFrennUDPClientError::ceWrite);
  } catch (...) {
    ReportError(TFrennUDPClientError::ceWrite);
  }
  if (FOnAfterWrite) FOnAfterWrite(*this, FClientSocket.get());
}

void TFrennUDPCli::DoDisconnect() {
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

void TFrennUDPCli::Disconnect() {
  if (!Connected()) return;
  SetAutoReconnect(false);
  SetAutoConnectRetry(false);
  if (FAsync) {
    StopThread();
    DoDisconnect();
    FBuffer->Clear();
    FReadBuffer->Clear();
  } else {
    DoDisconnect();
  }
  FBuffer->SetSocket(nullptr);
  FClientSocket.reset();
}

void TFrennUDPCli::ThreadExecute(TFrennUDPClientThread& thread) {
  bool first = true;
  try {
    while (!thread.Terminated()) {
      if (!DoConnect()) {
        if (!AutoConnectRetry()) return;
        if (thread.ReconnectEvent().Wait(ReconnectInterval())) return;
        continue;
      }
      if (!first && FOnReconnected) FOnReconnected(*this, FClientSocket.get(), 2);
      first = false;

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
      }
      DoDisconnect();
      if (!AutoReconnect()) return;
    }
  } catch (...) {
  }
}

}  // namespace orvex
