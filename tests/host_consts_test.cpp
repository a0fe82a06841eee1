#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>

#include "host/orvexconsts.h"
#include "host/orvextypes.h"

namespace orvex {
namespace {

TEST(OrvexConsts, RelayKindTexts) {
  EXPECT_EQ(RelayProtocolToString(1), "UDP");
  EXPECT_EQ(RelayTypeToString(1), "IPXNet");
  EXPECT_EQ(RelayTypeToKey(1), "ipx");
  EXPECT_EQ(RelayProtocolToString(2), "TCP");
  EXPECT_EQ(RelayTypeToString(2), "");
  EXPECT_EQ(RelayTypeToKey(2), "");  // a type-2 server is written with an empty key
  EXPECT_EQ(RelayProtocolToString(0), "");
  EXPECT_EQ(RelayTypeToString(3), "");
}

TEST(OrvexConsts, CodecNamesAndBitrates) {
  EXPECT_EQ(CodecToString(0), "Speex Narrowband (8kHz)");
  EXPECT_EQ(CodecToString(2), "Speex Ultra-Wideband (32kHz)");
  EXPECT_EQ(CodecToString(3), "");
  struct Case {
    int codec, quality, bitrate;
  };
  for (const Case& c :
       {Case{0, 0, 2150}, Case{0, 10, 24600}, Case{1, 10, 42400}, Case{2, 10, 44200}, Case{2, 0, 5750},
        Case{1, 7, 23800}, Case{1, -1, 0}, Case{1, 11, 0}, Case{3, 5, 0}, Case{-1, 5, 0}}) {
    EXPECT_EQ(GetCodecBitrate(c.codec, c.quality), c.bitrate) << c.codec << "/" << c.quality;
  }
}

TEST(OrvexConsts, FormatBitrateOneDecimalWithGrouping) {
  EXPECT_EQ(FormatBitrate(8000), "8.0 kbps");
  EXPECT_EQ(FormatBitrate(24600), "24.6 kbps");
  EXPECT_EQ(FormatBitrate(0), "0.0 kbps");
  EXPECT_EQ(FormatBitrate(1234500), "1,234.5 kbps");
  EXPECT_EQ(FormatBitrate(2147483647), "2,147,483.6 kbps");
  EXPECT_EQ(FormatBitrate(-1500), "-1.5 kbps");
  EXPECT_EQ(FormatBitrate(-40), "0.0 kbps");  // rounds to zero: no sign
}

TEST(OrvexConsts, BaseKeyIs32LettersAndDigits) {
  const std::string key = BASE_KEY;
  ASSERT_EQ(key.size(), 32u);
  for (char ch : key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << ch;
}

// Golden bytes worked out by hand from the record layouts (msgId Word, size Word, clientId Int64;
// enabled byte, codec Int32, quality Int32; all little-endian). Do not regenerate them from the encoder.
TEST(OrvexTypes, ServerDataHeaderGoldenBytes) {
  const std::array<uint8_t, 12> golden = {0x67, 0x00, 0x2A, 0x00, 0x08, 0x07,
                                          0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  TServerDataHeader header;
  header.msgId = 103;
  header.size = 42;
  header.clientId = 0x0102030405060708;
  std::array<uint8_t, 12> out{};
  ASSERT_TRUE(EncodeServerDataHeader(header, out.data(), out.size()));
  EXPECT_EQ(out, golden);

  // Fields of a packed record are copied out before comparing: a reference to one may be misaligned.
  TServerDataHeader back;
  ASSERT_TRUE(DecodeServerDataHeader(golden.data(), golden.size(), back));
  EXPECT_EQ(uint16_t{back.msgId}, 103);
  EXPECT_EQ(uint16_t{back.size}, 42);
  EXPECT_EQ(int64_t{back.clientId}, 0x0102030405060708);

  // A negative client ID is two's complement; the ping reply code 65535 fills the Word.
  const std::array<uint8_t, 12> negative = {0xFF, 0xFF, 0x10, 0x00, 0xFE, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(DecodeServerDataHeader(negative.data(), negative.size(), back));
  EXPECT_EQ(uint16_t{back.msgId}, 65535);
  EXPECT_EQ(uint16_t{back.size}, 16);
  EXPECT_EQ(int64_t{back.clientId}, -2);

  EXPECT_FALSE(DecodeServerDataHeader(golden.data(), 11, back));
  EXPECT_FALSE(EncodeServerDataHeader(header, out.data(), 11));
}

TEST(OrvexTypes, AudioChatOptionsGoldenBytes) {
  const std::array<uint8_t, 9> golden = {0x01, 0x02, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00};
  TServerAudioChatOptions options;
  options.enabled = true;
  options.codec = 2;
  options.codecQuality = 10;
  std::array<uint8_t, 9> out{};
  ASSERT_TRUE(EncodeAudioChatOptions(options, out.data(), out.size()));
  EXPECT_EQ(out, golden);

  TServerAudioChatOptions back;
  ASSERT_TRUE(DecodeAudioChatOptions(golden.data(), golden.size(), back));
  EXPECT_TRUE(bool{back.enabled});
  EXPECT_EQ(int32_t{back.codec}, 2);
  EXPECT_EQ(int32_t{back.codecQuality}, 10);
  EXPECT_FALSE(DecodeAudioChatOptions(golden.data(), 8, back));
}

}  // namespace
}  // namespace orvex
