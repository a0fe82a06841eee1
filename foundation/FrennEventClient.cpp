/*
 * Implements the client core shared by the TCP and UDP clients, and the eventfd wake-up that their
 * reader thread waits on. A connect runs BeginConnect, then the client's buffer setup, then
 * FinishConnect. FinishConnect either runs DoConnect on the caller's thread or starts a reader
 * thread that cycles through the client's ThreadConnect, ReadLoop and DoDisconnect. ReadData is
 * the single wait point, and on the reader thread it also wakes for a stop request. The socket is
 * freed only once that thread has been joined.
 */
#include "foundation/FrennEventClient.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/FrennBuffer.h"
#include "foundation/FrennSockets.h"
#include "foundation/FrennTcpCli.h"
#include "foundation/FrennUDPCli.h"

namespace orvex {

// ---- TFrennWakeEvent ----

namespace {

// Repeats poll with the same timeout when a signal interrupts it; any other failure returns -1
// with errno set.
int PollRetry(pollfd* fds, nfds_t count, int timeoutMs) {
  for (;;) {
    const int n = ::poll(fds, count, timeoutMs);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

// If eventfd fails, FFd stays -1: Set does nothing, Wait returns false, and WaitSocket polls the
// socket alone.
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

// When the stop event and the socket are both ready, the event wins and 2 is returned, so a
// stopping reader thread runs no read handlers.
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

// ---- TFrennEventClient ----

template <class C, class S>
TFrennEventClient<C, S>::TFrennEventClient(int headerSizePos, bool asynchronous)
    : FHeaderSizePos(headerSizePos), FAsync(asynchronous) {}

template <class C, class S>
TFrennEventClient<C, S>::~TFrennEventClient() {
  StopThread();  // already done by the client's destructor; never leaves a thread running
  FReadBuffer.reset();
  FBuffer.reset();
  FClientSocket.reset();
}

template <class C, class S>
void TFrennEventClient<C, S>::Shutdown() {
  // Disconnect stops the reader thread only when connected; StopThread also catches a thread that
  // is still trying to connect.
  if (Connected()) Disconnect();
  StopThread();
}

template <class C, class S>
void TFrennEventClient<C, S>::StopThread() {
  if (FFrennClientThread) {
    FFrennClientThread->Stop();
    FFrennClientThread.reset();
  }
}

template <class C, class S>
void TFrennEventClient<C, S>::ClearBuffers() {
  if (FBuffer) FBuffer->Clear();
  if (FReadBuffer) FReadBuffer->Clear();
}

template <class C, class S>
void TFrennEventClient<C, S>::ReportError(TFrennClientError code) {
  // Stored first, so LastClientError already holds the code inside OnError; the handler's
  // reference points at this local copy, not at FLastError.
  FLastError.store(code);
  if (FOnError) FOnError(Self(), FClientSocket.get(), code);
}

template <class C, class S>
bool TFrennEventClient<C, S>::BeginConnect() {
  if (Connected()) return false;
  // A reader thread still trying must end before the socket it uses goes away.
  if (FAsync && FFrennClientThread) {
    StopThread();
    ClearBuffers();
  }
  if (FBuffer) FBuffer->SetSocket(nullptr);
  FClientSocket.reset();
  // A disconnect request left over from the previous connection must not end the new one, and idle
  // counting starts over.
  FAsyncReadDisconnect = false;
  FIdleTime = 0;

  FClientSocket = std::make_unique<S>();
  FClientSocket->SetRemoteHost(FHost);
  FClientSocket->SetRemotePort(std::to_string(FPort));
  FClientSocket->SetBlockMode(TSocketBlockMode::bmBlocking);
  return true;
}

template <class C, class S>
bool TFrennEventClient<C, S>::FinishConnect() {
  // In asynchronous mode the return only says the thread started; connecting happens in the
  // client's ThreadConnect on that thread.
  if (!FAsync) return DoConnect();
  FFrennClientThread = std::make_unique<TFrennClientThread>(*this);
  return true;
}

template <class C, class S>
bool TFrennEventClient<C, S>::DoConnect() {
  try {
    FConnected.store(false);
    FLastError.store(TFrennClientError::ceNone);
    if (FOnConnecting) FOnConnecting(Self(), FClientSocket.get());
    for (;;) {
      FClientSocket->Close();
      FClientSocket->Open();
      if (FClientSocket->Connected()) {
        FConnected.store(true);
        if (FAsync) FAsyncReadDisconnect = false;
        if (FOnConnect) FOnConnect(Self(), FClientSocket.get());
        if (FOnReady) FOnReady(Self(), FClientSocket.get());
        return true;
      }
      // With AutoConnectRetry on, a failed attempt fires no OnError, whether or not the sequence
      // goes on.
      if (!AutoConnectRetry()) ReportError(TFrennClientError::ceConnect);
      Self().ConnectAttemptFailed();
      bool stop = false;
      if (!FAsync && FOnBeforeReconnect) FOnBeforeReconnect(Self(), stop);
      // A synchronous retry opens the socket again at once: no second OnConnecting, and the last error
      // stays.
      if (FAsync || !AutoConnectRetry() || stop) return false;
    }
  } catch (...) {
    return false;
  }
}

template <class C, class S>
bool TFrennEventClient<C, S>::ReadData(int timeoutMs, const TFrennWakeEvent* wake) {
  if (timeoutMs < 0) timeoutMs = static_cast<int>(ReadTimeout());
  if (!FClientSocket) return false;
  bool readable = false, urgent = false;
  if (wake) {
    // The reader thread also wakes for a stop request.
    if (wake->WaitSocket(FClientSocket->Handle(), timeoutMs, readable, urgent) != 1) return false;
  } else if (!FClientSocket->Select(&readable, nullptr, &urgent, timeoutMs)) {
    return false;
  }
  // Urgent data is reported as a read error and is never handed to a read handler.
  if (urgent) {
    ReportError(TFrennClientError::ceRead);
    return false;
  }
  if (!readable) return false;
  FIdleTime = 0;
  if (FAsync) {
    if (FOnBeforeRead) FOnBeforeRead(Self(), FClientSocket.get());
    if (FOnRead) {
      FOnRead(Self(), FClientSocket.get(), *FReadBuffer, FAsyncReadDisconnect);
      // Cleared after each OnRead call; with no OnRead set, the buffer is left as it is.
      FReadBuffer->Clear();
    }
    if (FOnAfterRead) FOnAfterRead(Self(), FClientSocket.get());
  } else {
    // Synchronous mode only reports readiness here; WaitForResponse fires the read events itself.
    Self().SyncDataReadable();
  }
  return true;
}

template <class C, class S>
bool TFrennEventClient<C, S>::WaitForResponse(int timeoutMs, const TReadEvent& onRead, bool clearBuffer) {
  if (FAsync || !FReadBuffer) return false;
  const bool r = ReadData(timeoutMs, nullptr);
  bool disconnect = false;
  // OnBeforeRead and OnAfterRead fire even when the wait timed out or failed.
  if (FOnBeforeRead) FOnBeforeRead(Self(), FClientSocket.get());
  if (r) {
    if (FOnRead) FOnRead(Self(), FClientSocket.get(), *FReadBuffer, disconnect);
    // Without onRead the clear follows OnRead at once; with onRead it waits until onRead has seen
    // the same buffer.
    if (!onRead && clearBuffer) FReadBuffer->Clear();
  }
  if (r && onRead && !disconnect) {
    onRead(Self(), FClientSocket.get(), *FReadBuffer, disconnect);
    if (clearBuffer) FReadBuffer->Clear();
  }
  if (FOnAfterRead) FOnAfterRead(Self(), FClientSocket.get());
  if (disconnect) DoDisconnect();
  return r;
}

template <class C, class S>
void TFrennEventClient<C, S>::SendData(const void* buf, uint32_t size) {
  if (!FClientSocket) return;
  if (FOnBeforeWrite) FOnBeforeWrite(Self(), FClientSocket.get());
  try {
    // A short send is not retried; only a negative count or an exception reports ceWrite.
    if (FClientSocket->SendBuf(buf, static_cast<int>(size)) < 0) ReportError(TFrennClientError::ceWrite);
  } catch (...) {
    ReportError(TFrennClientError::ceWrite);
  }
  if (FOnAfterWrite) FOnAfterWrite(Self(), FClientSocket.get());
}

template <class C, class S>
void TFrennEventClient<C, S>::DoDisconnect() {
  // After the reader thread's own DoDisconnect the flag is already false, so the later call from
  // Disconnect fires no second set of events.
  if (!Connected()) return;
  if (FOnDisconnecting) FOnDisconnecting(Self(), FClientSocket.get());
  if (FClientSocket && FClientSocket->Connected()) FClientSocket->Disconnect();
  FConnected.store(false);
  if (FOnDisconnect) FOnDisconnect(Self(), FClientSocket.get());
  if (!FAsync) ClearBuffers();
}

template <class C, class S>
void TFrennEventClient<C, S>::Disconnect() {
  if (!Connected()) return;
  SetAutoReconnect(false);
  SetAutoConnectRetry(false);
  if (FAsync) {
    StopThread();
    // A thread ended by a failing handler may have left the connection open; it is gone now.
    DoDisconnect();
    ClearBuffers();
  } else {
    DoDisconnect();
  }
  if (FBuffer) FBuffer->SetSocket(nullptr);
  FClientSocket.reset();
}

template <class C, class S>
void TFrennEventClient<C, S>::ThreadExecute(TFrennClientThread& thread) {
  int attempts = 0;
  try {
    while (!thread.Terminated()) {
      if (!Self().ThreadConnect(thread, attempts)) return;
      ReadLoop(thread);
      DoDisconnect();
      attempts = 1;
      // Read after every loss, so switching AutoReconnect off from a handler ends the thread after
      // this connection.
      if (!AutoReconnect()) return;
    }
  } catch (...) {
    // A failing reconnect handler ends the thread.
  }
}

template <class C, class S>
void TFrennEventClient<C, S>::ReadLoop(const TFrennClientThread& thread) {
  try {
    while (!thread.Terminated() && FClientSocket->Connected()) {
      if (ReadData(static_cast<int>(ReadTimeout()), &thread.ReconnectEvent())) {
        if (FAsyncReadDisconnect) return;
        continue;
      }
      // ReadData also returns false when the stop event woke it; no time-out event fires then.
      if (thread.Terminated()) return;
      if (FOnReadTimeout) FOnReadTimeout(Self(), FClientSocket.get(), FAsyncReadDisconnect);
      if (FAsyncReadDisconnect) return;
      // Idle time grows by one read timeout per empty wait and resets when data arrives. With
      // ReadTimeout 30000 and IdleInterval 90000, OnIdle fires on the third time-out in a row
      // (30000, 60000, 90000). With IdleInterval 0 it fires after every time-out.
      FIdleTime += ReadTimeout();
      if (FIdleTime >= IdleInterval()) {
        if (FOnIdle) FOnIdle(Self(), FClientSocket.get(), FAsyncReadDisconnect);
        FIdleTime = 0;
        if (FAsyncReadDisconnect) return;
      }
    }
  } catch (...) {
    // A failing handler ends the connection like a loss.
  }
}

// The members are defined only in this file, so each client type is instantiated here.
template class TFrennEventClient<TFrennTcpCli, TTcpClient>;  // TFrennTcpCliCore
template class TFrennEventClient<TFrennUDPCli, TUdpSocket>;  // TFrennUDPCliCore

}  // namespace orvex
