// The UDP ping server on a real loopback socket. Golden byte strings below were worked out by hand from
// the framed-message layout (header msgId/size/clientId little-endian, text, CRC-32 trailer); they must
// not be regenerated from our own encoder.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/FrennBuffer.h"
#include "foundation/FrennLogger.h"
#include "host/adminserver.h"
#include "support/PingFrames.h"
#include "support/PlayerClient.h"
#include "support/TempDir.h"
#include "support/WireBytes.h"

namespace orvex::testing {
namespace {

// A frame whose trailer is recomputed after a field was changed, to reach the check behind the CRC.
Bytes WithFreshTrailer(Bytes frame) {
  frame.resize(frame.size() - 4);
  PutLe32(frame, Crc32(frame));
  return frame;
}

class PingServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_unique<TFrennLogger>(TFrennLogger::kLogToFile, dir_ / "ping.log",
                                             TFrennLoggerLogLevel::llDebug, false);
    server_ = std::make_unique<TPingServerThread>("127.0.0.1", 0, logger_.get());
    ASSERT_TRUE(server_->Active());
    port_ = server_->Port();
  }

  // Everything the server logged, after it and the logger have stopped.
  std::string StopAndReadLog() {
    server_.reset();
    logger_.reset();
    return TempDir::ReadFile(dir_ / "ping.log");
  }

  TempDir dir_;
  std::unique_ptr<TFrennLogger> logger_;
  std::unique_ptr<TPingServerThread> server_;
  uint16_t port_ = 0;
};

TEST_F(PingServerTest, EchoesTextToEachSender) {
  UdpEndpoint first;
  UdpEndpoint second;
  ASSERT_TRUE(first.SendTo(port_, kRequestAbc));
  Bytes reply;
  ASSERT_EQ(first.Receive(reply, 5000), ReadStatus::rsOk);
  EXPECT_EQ(reply, kReplyAbc);

  auto frame = PingOnce(second, port_, "second sender", 5000);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->msgId, ADMIN_PING_REPLY);
  EXPECT_EQ(frame->clientId, 0);
  EXPECT_EQ(ToText(frame->payload), std::string("second sender") + '\0');
  EXPECT_EQ(first.Receive(reply, 100), ReadStatus::rsTimeout);  // nothing for the other sender
}

TEST_F(PingServerTest, ClientIdIsNotExamined) {
  Bytes request = kRequestAbc;
  request[4] = 0x2A;
  UdpEndpoint client;
  ASSERT_TRUE(client.SendTo(port_, WithFreshTrailer(request)));
  Bytes reply;
  ASSERT_EQ(client.Receive(reply, 5000), ReadStatus::rsOk);
  EXPECT_EQ(reply, kReplyAbc);  // the reply carries clientId 0
}

TEST_F(PingServerTest, BareHeaderIsAnsweredWithTheTrailerBytesAsText) {
  // Header only: FF 00 10 00 + eight zero bytes, then the trailer; the text is what lies between the
  // header and the first 0 byte of the datagram, i.e. the leading non-zero bytes of the trailer.
  const Bytes request = BuildFrame(ADMIN_PING_REQUEST, 0, {});
  ASSERT_EQ(request.size(), 16u);
  std::string text;
  for (size_t i = 12; i < 16 && request[i] != 0; ++i) text.push_back(static_cast<char>(request[i]));
  UdpEndpoint client;
  ASSERT_TRUE(client.SendTo(port_, request));
  Bytes reply;
  ASSERT_EQ(client.Receive(reply, 5000), ReadStatus::rsOk);
  Bytes payload;
  PutCString(payload, text);
  EXPECT_EQ(reply, BuildFrame(ADMIN_PING_REPLY, 0, payload));
}

TEST_F(PingServerTest, MalformedDatagramsAreDroppedSilently) {
  Bytes sizePlusOne = kRequestAbc;
  sizePlusOne[2] = 0x15;
  Bytes code256 = kRequestAbc;
  code256[0] = 0x00;
  code256[1] = 0x01;
  Bytes code257 = code256;
  code257[0] = 0x01;
  Bytes damagedText = kRequestAbc;
  damagedText[13] ^= 0x20;
  Bytes oversized = kRequestAbc;
  oversized.resize(1100, 0x41);
  const struct {
    const char* name;
    Bytes datagram;
  } cases[] = {
      {"empty", {}},
      {"4 bytes", FromHex("FF 00 14 00")},
      {"11 bytes", Bytes(kRequestAbc.begin(), kRequestAbc.begin() + 11)},
      {"size one more than length", WithFreshTrailer(sizePlusOne)},
      {"size one less than length", WithFreshTrailer([&] {
         Bytes b = kRequestAbc;
         b[2] = 0x13;
         return b;
       }())},
      {"code 256", WithFreshTrailer(code256)},
      {"code 257", WithFreshTrailer(code257)},
      {"trailer does not match", damagedText},
      {"longer than 1024 bytes", oversized},
  };
  UdpEndpoint client;
  for (const auto& c : cases) {
    ASSERT_TRUE(client.SendTo(port_, c.datagram.data(), c.datagram.size())) << c.name;
    // Requests are answered in arrival order, so the next reply must belong to the valid request.
    auto frame = PingOnce(client, port_, std::string("after ") + c.name, 5000);
    ASSERT_TRUE(frame) << c.name;
    EXPECT_EQ(ToText(frame->payload), std::string("after ") + c.name + '\0') << c.name;
  }
  Bytes extra;
  EXPECT_EQ(client.Receive(extra, 100), ReadStatus::rsTimeout);
  EXPECT_EQ(StopAndReadLog().find("PING:"), std::string::npos);
}

TEST_F(PingServerTest, PortInUseIsLoggedAndStopIsSafeTwice) {
  TPingServerThread second("127.0.0.1", port_, logger_.get());
  EXPECT_FALSE(second.Active());
  second.Stop();
  second.Stop();
  server_->Stop();
  server_->Stop();
  const std::string log = StopAndReadLog();
  EXPECT_NE(log.find("PING: Unable to bind UDP port " + std::to_string(port_) + ": "), std::string::npos)
      << log;
}

TEST(PingServerReply, WriteReplyLeavesSizeAndTrailerToTheSend) {
  TFrennBuffer buffer(1024);
  TPingServerThread::WriteReply(buffer, ADMIN_PING_REPLY, "abc");
  const Bytes written(buffer.Buffer(), buffer.Buffer() + buffer.Size());
  EXPECT_EQ(written, FromHex("00 01 00 00  00 00 00 00 00 00 00 00  61 62 63 00"));
}

}  // namespace
}  // namespace orvex::testing
