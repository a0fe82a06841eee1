#include "host/adminserver.h"

#include <sys/socket.h>

#include <cstring>
#include <exception>

#include "foundation/FrennBuffer.h"
#include "foundation/FrennSockets.h"

namespace orvex {

namespace {

constexpr uint16_t kPingBufferSize = 1024;
constexpr int kHeaderSize = 12;
constexpr int kSizeFieldPos = 2;
constexpr int kIdleWaitMs = 1000;

}  // namespace

TPingServerThread::TPingServerThread(const std::string& localAddress, uint16_t port, TFrennLogger* logger)
    : FUDPServer(std::make_unique<TUdpSocket>()), FLogger(logger) {
  FUDPServer->SetBlockMode(TSocketBlockMode::bmBlocking);
  FUDPServer->SetLocalHost(localAddress);
  FUDPServer->SetLocalPort(std::to_string(port));
  int bindError = 0;
  FUDPServer->SetOnError([&bindError](TBaseSocket&, int socketError) { bindError = socketError; });
  FUDPServer->SetActive(true);
  FUDPServer->SetOnError(nullptr);
  if (FUDPServer->Active() && bindError == 0) {
    FBound = true;
    FPort = static_cast<uint16_t>(std::stoi(FUDPServer->LocalPort()));
  } else {
    Log("Unable to bind UDP port " + std::to_string(port) + ": " + std::strerror(bindError),
        TFrennLoggerLogLevel::llMinimal);
    FUDPServer->Close();
  }
  FThread = std::thread([this] { Execute(); });
}

TPingServerThread::~TPingServerThread() { Stop(); }

void TPingServerThread::Stop() {
  if (!FThread.joinable()) return;
  FTerminated.store(true);
  // Wakes the thread's wait at once (also on an unconnected datagram socket); the descriptor itself is
  // closed only after the thread has ended.
  if (FUDPServer->Active()) ::shutdown(FUDPServer->Handle(), SHUT_RDWR);
  FThread.join();
  FUDPServer->Close();
  FBound = false;
}

void TPingServerThread::Log(const std::string& message, TFrennLoggerLogLevel level) {
  if (FLogger) FLogger->Log("PING: " + message, level);
}

void TPingServerThread::WriteReply(TFrennBuffer& buffer, uint16_t code, const std::string& text) {
  buffer.WriteUInt16(code);
  buffer.WriteUInt16(0);
  buffer.WriteInt64(0);
  buffer.WriteAnsiString(text);
}

void TPingServerThread::Execute() {
  try {
    TFrennSocketBuffer readBuffer(nullptr, kSizeFieldPos, kPingBufferSize);
    TFrennSocketBuffer sendBuffer(FUDPServer.get(), kSizeFieldPos, kPingBufferSize);
    while (!FTerminated.load() && FUDPServer->Active()) {
      bool readReady = false;
      bool exceptFlag = false;
      if (!FUDPServer->Select(&readReady, nullptr, &exceptFlag, kIdleWaitMs) || !readReady || exceptFlag)
        continue;
      if (FTerminated.load()) break;
      TSockAddrIn sender{};
      const int n = readBuffer.ReadFromSocket(FUDPServer.get(), sender, -1, true);
      if (n < kHeaderSize || n > kPingBufferSize || !readBuffer.CRCPassed()) continue;
      const uint16_t msgId = readBuffer.ReadUInt16();
      const uint16_t size = readBuffer.ReadUInt16();
      if (size != n || msgId != ADMIN_PING_REQUEST) continue;
      try {
        readBuffer.ReadInt64();  // clientId, not examined
        // The text ends at the first 0 byte within the datagram, or at its end (a bare header and
        // trailer gives the trailer's bytes); nothing beyond the datagram is read.
        const uint8_t* begin = readBuffer.Buffer() + kHeaderSize;
        const void* zero = std::memchr(begin, 0, static_cast<size_t>(n - kHeaderSize));
        const size_t length = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - begin)
                                   : static_cast<size_t>(n - kHeaderSize);
        const std::string text(reinterpret_cast<const char*>(begin), length);
        sendBuffer.Clear();
        WriteReply(sendBuffer, ADMIN_PING_REPLY, text);
        sendBuffer.SendTo(sender, true, true);  // a failed send is not retried
      } catch (const std::exception& e) {
        Log(std::string("[ERROR] Unhandled exception: [") + e.what() + "]", TFrennLoggerLogLevel::llDebug);
      }
    }
  } catch (const std::exception& e) {
    Log(std::string("[ERROR] Unhandled exception: [") + e.what() + "]", TFrennLoggerLogLevel::llDebug);
  } catch (...) {
    Log("[ERROR] Unhandled exception: [unknown]", TFrennLoggerLogLevel::llDebug);
  }
}

}  // namespace orvex
