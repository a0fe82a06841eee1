// Checks of the test harness itself, so that whole-program tests built on it can be trusted.
// Every expected byte string here was worked out by hand from the message layouts (or taken from the
// published test vectors of the algorithm); they must not be regenerated from any encoder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "support/OrvexProcess.h"
#include "support/PlayerClient.h"
#include "support/WireBytes.h"

namespace orvex::testing {
namespace {

// Both values assume the register starts at 0 and has no final XOR, as declared in WireBytes.h, so
// they cannot be swapped for check values of variants that preset or invert the register.
TEST(HarnessWire, Crc32CheckValues) {
  EXPECT_EQ(Crc32(FromText("123456789")), 0x2DFD2D88u);
  EXPECT_EQ(Crc32(FromText("abc")), 0xCA6598D0u);
  EXPECT_EQ(Crc32(nullptr, 0, 0x12345678u), 0x12345678u);  // zero bytes leave the register unchanged
}

TEST(HarnessWire, FramedPingRequestGolden) {
  // The 20 bytes are a 2-byte message ID 255 and a 2-byte size 20, both little-endian, then 8 zero
  // bytes, the 4-byte payload "abc" plus its 0 byte, and a 4-byte CRC at the end. The size field
  // counts the whole frame: 12 header bytes + 4 payload + 4 CRC = 20.
  const Bytes golden = FromHex("FF 00 14 00 00 00 00 00 00 00 00 00 61 62 63 00 EC 3D 76 F4");
  Bytes payload;
  PutCString(payload, "abc");
  EXPECT_EQ(BuildFrame(255, 0, payload), golden);

  // Parsing the same golden bytes checks the decoder against the hand-worked layout independently
  // of BuildFrame.
  auto frame = ParseFrame(golden);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->msgId, 255);
  EXPECT_EQ(frame->size, 20);
  EXPECT_EQ(frame->payload, payload);

  // Each byte is covered by the ID, the size or the CRC, so a single flipped bit anywhere must
  // make the frame fail to parse.
  for (size_t i = 0; i < golden.size(); ++i) {
    Bytes flipped = golden;
    flipped[i] ^= 0x01;
    EXPECT_FALSE(ParseFrame(flipped)) << "byte " << i;
  }
  // A frame one byte shorter than its size field claims must also be rejected.
  EXPECT_FALSE(ParseFrame(Bytes(golden.begin(), golden.end() - 1)));
}

TEST(HarnessWire, Base64LineBreaks) {
  // Six input bytes give exactly two 4-character groups with no padding, five bytes give one "=",
  // and two bytes give "Zm8=".
  EXPECT_EQ(Base64Lines("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Lines("fooba"), "Zm9vYmE=");
  EXPECT_EQ(Base64Lines("fo"), "Zm8=");
  EXPECT_EQ(Base64Lines(""), "");
  // 57 input bytes are 19 groups of 3, which is exactly 76 output characters, one full line.
  const std::string a57(57, 'a');
  const std::string line76 = [] {
    std::string s;
    for (int i = 0; i < 19; ++i) s += "YWFh";  // "aaa"
    return s;
  }();
  // Because the line is full, CR LF follows even though no more data comes.
  EXPECT_EQ(Base64Lines(a57), line76 + "\r\n");
  // The 58th byte starts a second line and is padded to "YQ==".
  EXPECT_EQ(Base64Lines(a57 + "a"), line76 + "\r\nYQ==");
  // 44 bytes are 14 whole groups plus 2 bytes, so 15 groups or 60 characters, below 76, and no
  // line break is added.
  EXPECT_EQ(Base64Lines(std::string(44, 'a')).size(), 60u);
  // The decoder skips the CR LF and accepts the final group without its "=" padding.
  EXPECT_EQ(ToText(Base64Decode(line76 + "\r\nYQ")), a57 + "a");
}

TEST(HarnessWire, Md5AndAesVectors) {
  EXPECT_EQ(Md5HexLower(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5HexLower("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // FIPS-197 C.3; CBC with an all-zero vector equals ECB for one block.
  const Bytes key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
  const std::string iv(16, '\0');
  // One 16-byte block under an all-zero vector yields 32 hex characters.
  EXPECT_EQ(Aes256CbcZeroFillHex(ToText(plain), ToText(key), iv), "8ea2b7ca516745bfeafc49904b496089");
  // Zero fill: 17 bytes give two blocks, an empty text one block.
  EXPECT_EQ(Aes256CbcZeroFillHex(std::string(17, 'x'), ToText(key), iv).size(), 64u);
  EXPECT_EQ(Aes256CbcZeroFillHex("", ToText(key), iv).size(), 32u);
}

// The credentials block is checked by decrypting it with harness code, not by comparing it with a
// second encoding.
TEST(HarnessWire, CredentialsBlockDecryptsWithDerivedKey) {
  LoginParams p;
  p.baseKey = kTestBaseKey;
  p.networkId = "net-7";
  p.password = "pw";
  const std::string credentials = CredentialsJson(p);
  EXPECT_EQ(credentials,
            "{\"User\":\"hopper\",\"Password\":\"pw\",\"Name\":\"Player\",\"Country\":\"DE\",\"UserID\":1,"
            "\"Game\":\"TestGame\",\"OS\":2}");
  // The block is Base64 text whose decoded form is lowercase hex of the ciphertext, which is why
  // the next lines decode twice.
  const std::string block = CredentialsBlock(p.baseKey, p.networkId, credentials);
  const std::string hex = ToText(Base64Decode(block));
  // Each 16-byte cipher block gives 32 hex characters, so a whole number of blocks means a length
  // divisible by 32.
  ASSERT_EQ(hex.size() % 32, 0u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The MD5 digest in hex is 32 characters, matching the 32-byte key that Aes256CbcDecryptHex
  // requires.
  const std::string key = Md5HexLower(std::string(kTestBaseKey) + "net-7");
  EXPECT_EQ(Aes256CbcDecryptHex(hex, key, "9a6ac6e17fa1b5e9"), credentials);
  // A key derived from another network ID must not recover the text, so the network ID is part of
  // the key.
  EXPECT_NE(Aes256CbcDecryptHex(hex, Md5HexLower(std::string(kTestBaseKey) + "net-8"), "9a6ac6e17fa1b5e9"),
            credentials);

  // Payload layout: network ID, block, 9 option bytes, Int32 type, Int16 parameter.
  p.audio = {true, 2, 7};
  p.gameServerType = 1;
  p.gameParam = 4;
  const Bytes payload = CredentialsPayload(p);
  // The tail is the 9 option bytes (a flag byte and two 32-bit values), the 32-bit server type and
  // the 16-bit parameter, 15 bytes in all.
  const size_t tail = 1 + 4 + 4 + 4 + 2;
  ASSERT_GT(payload.size(), tail);
  // audio {true, 2, 7} gives 01, then 2 and 7 as little-endian 32-bit values, then type 1 and
  // parameter 4 in the same byte order.
  EXPECT_EQ(Bytes(payload.end() - tail, payload.end()), FromHex("01 02000000 07000000 01000000 0400"));
  // The payload starts with the network ID "net-7" as a C string, 5 characters plus the 0 byte.
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 6), FromHex("6e 65 74 2d 37 00"));
}

TEST(HarnessWire, LoginReplyLayout) {
  // 200: relay port 10450 LE, 127.0.0.1, TCP port 0x1234 low byte first, welcome "SGk=" (Base64 of "Hi").
  const Bytes payload = FromHex("D2 28  7F 00 00 01  34 12  53 47 6B 3D 00");
  Frame frame;
  frame.msgId = 200;
  frame.payload = payload;
  auto reply = ParseLoginReply(frame);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->relayPort, 10450);
  // The node is the four address bytes followed by the two port bytes exactly as they appear in
  // the payload.
  EXPECT_EQ(reply->node, (IpxNode{0x7F, 0, 0, 1, 0x34, 0x12}));
  EXPECT_EQ(reply->welcomeBase64, "SGk=");
  frame.payload.pop_back();  // no terminating zero
  EXPECT_FALSE(ParseLoginReply(frame));
}

TEST(HarnessWire, AudioChatInfoLayout) {
  // 400 for client ID 5: channel 0x0102030405060708, voice port 9987 (0x2703), both little-endian.
  auto frame = ParseFrame(BuildFrame(400, 5, FromHex("08 07 06 05 04 03 02 01  03 27")));
  ASSERT_TRUE(frame);
  auto info = ParseAudioChatInfo(*frame);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->channelId, 0x0102030405060708u);
  EXPECT_EQ(info->voicePort, 9987);
  // Without the last port byte the payload is too short and must be refused.
  frame->payload.pop_back();
  EXPECT_FALSE(ParseAudioChatInfo(*frame));
}

TEST(HarnessWire, IpxRegistrationGolden) {
  IpxHeader h;
  h.dest.network = 9999;
  h.dest.node = {0x7F, 0, 0, 1, 0x34, 0x12};
  h.dest.socket = 2;
  h.src.network = 129;
  h.src.node = {1, 2, 3, 4, 5, 6};
  h.src.socket = 2;
  // These are IPX header fields, big-endian: checksum FFFF, length 0x1E = 30, transport control,
  // packet type, destination network 0x270F = 9999, node and socket, then source network 0x81 =
  // 129, node and socket.
  const Bytes golden = FromHex(
      "FF FF  00 1E  00  00  00 00 27 0F  7F 00 00 01 34 12  00 02  00 00 00 81  01 02 03 04 05 06  00 02");
  EXPECT_EQ(BuildIpx(h, nullptr, 0), golden);
  const uint8_t data[2] = {0xAB, 0xCD};
  Bytes withData = BuildIpx(h, data, 2);
  // The length field covers header plus data: 30 + 2 = 32.
  EXPECT_EQ(GetBe16(withData, 2), 32);
  EXPECT_EQ(withData.back(), 0xCD);
  auto parsed = ParseIpxHeader(golden);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->dest.network, 9999u);
  EXPECT_EQ(parsed->src.network, 129u);
  EXPECT_EQ(parsed->src.node, h.src.node);
  // 40000 is 0x9C40, which the loopback node stores high byte first after 127.0.0.1.
  EXPECT_EQ(LoopbackNode(40000), (IpxNode{127, 0, 0, 1, 0x9C, 0x40}));
}

TEST(HarnessConfig, IniOverridesIgnoreCase) {
  TestIni ini("[OrvexServer]\nPingPort = 9666\n; comment\n[Server1]\nTCPPort=10\n");
  TestIni overrides("[orvexserver]\npingport=1234\n[Server2]\nTCPPort=20\n");
  // Section and key names match regardless of case, so the lower-case overrides replace the
  // existing PingPort value while a new section is added.
  ini.Merge(overrides);
  EXPECT_EQ(ini.Get("OrvexServer", "PingPort"), "1234");
  EXPECT_EQ(ini.Get("SERVER1", "tcpport"), "10");
  EXPECT_EQ(ini.Get("Server2", "TCPPort"), "20");
  ini.Remove("Server1", "TCPPort");
  EXPECT_FALSE(ini.Get("Server1", "TCPPort"));
  // The written text keeps the original spelling of the section and key, writes no blanks around
  // "=", and begins with the first section.
  EXPECT_EQ(ini.Text().find("[OrvexServer]\nPingPort=1234\n"), 0u);
}

TEST(HarnessConfig, FreePortsAreDistinct) {
  OrvexProcess process;
  const ServerPorts& p = process.Ports();
  // The set holds only distinct values, so a size of 4 proves that no two ports collide.
  std::set<uint16_t> ports{p.ping, p.admin, p.tcp, p.relay};
  EXPECT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports.count(0), 0u);
  // The chosen relay port has to be written into the configuration the server will read.
  EXPECT_EQ(process.Config().Get("Server1", "RelayPort"), std::to_string(p.relay));
}

// The process fixture, driven with a stand-in script instead of the server.
std::string WriteScript(const OrvexProcess& process, const std::string& body) {
  // The script lives in the fixture's own folder, so each test gets a separate copy.
  const std::string path = process.Dir() + "/fake.sh";
  // The shebang line lets the process fixture run the file directly once chmod has set the execute
  // bits.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(HarnessProcess, StartsWaitsAndStopsWithEnter) {
  OrvexProcess probe;  // only for a folder to put the script in
  // The script prints the ready line, then blocks on read until Stop sends a line, then writes to
  // stderr and exits 0.
  const std::string script = WriteScript(probe,
                                         "echo 'Orvex Server Daemon is listening...'\nread line\n"
                                         "echo stopped >&2\nexit 0\n");
  OrvexProcess process(script);
  std::string error;
  ASSERT_TRUE(process.Start(&error)) << error;
  EXPECT_TRUE(process.Running());
  EXPECT_EQ(process.CountInLog("is listening..."), 1u);  // the console echo counts before the file has it
  // Stop sends Enter and waits up to 5000 for the exit; the read in the script is what makes this
  // path testable.
  TProcessResult result = process.Stop(5000);
  EXPECT_TRUE(CleanExit(result)) << Describe(result);
  EXPECT_EQ(process.StderrText(), "stopped\n");
  EXPECT_FALSE(process.SanitizerReported());
  EXPECT_NE(process.Describe().find("stopped"), std::string::npos);
}

TEST(HarnessProcess, ReportsEarlyEndBadStatusAndSanitizerLines) {
  OrvexProcess probe;
  const std::string script =
      WriteScript(probe, "echo 'WARNING: ThreadSanitizer: data race (pid=1)' >&2\nexit 3\n");
  OrvexProcess process(script);
  std::string error;
  // The script exits before printing the awaited text, so Start must report that the process ended
  // rather than wait for the full timeout.
  EXPECT_FALSE(process.Start(&error, "is listening...", 5000));
  EXPECT_NE(error.find("ended"), std::string::npos) << error;
  TProcessResult result = process.WaitExit(5000);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_FALSE(CleanExit(result));
  // The ThreadSanitizer line on stderr is detected even though the process failed to start.
  EXPECT_TRUE(process.SanitizerReported());
}

TEST(HarnessProcess, KillsAHangingProcess) {
  OrvexProcess probe;
  // exec replaces the shell with sleep, so the process being stopped is the sleeping one itself
  // and it ignores Enter.
  const std::string script = WriteScript(probe, "echo 'is listening...'\nexec sleep 30\n");
  OrvexProcess process(script);
  ASSERT_TRUE(process.Start());
  // The limit of 300 runs out long before the 30-second sleep ends, so Stop has to report a
  // timeout and kill the process.
  TProcessResult result = process.Stop(300);
  EXPECT_TRUE(result.timedOut);
  EXPECT_FALSE(CleanExit(result));
}

}  // namespace
}  // namespace orvex::testing
