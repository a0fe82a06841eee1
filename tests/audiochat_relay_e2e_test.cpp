// Voice channels of game rooms, against the built orvexserver and the stand-in voice kit next to it:
// the channel a room's first player with voice creates, message 400 after the registration reply,
// the forced deletion when the room empties, and the failure lines with relaying going on.
#include <gtest/gtest.h>

#include <string>

#include "support/OrvexTest.h"
#include "support/WireBytes.h"

namespace orvex::testing {
namespace {

// The log file is written by the logger's own thread: wait until `n` lines hold the text, then
// expect exactly `n`.
void ExpectCount(OrvexProcess& server, const std::string& text, size_t n) {
  WaitUntil([&] { return server.CountInLog(text) >= n; }, 5000);
  EXPECT_EQ(server.CountInLog(text), n) << text;
}

class AudioChatRelay : public OrvexServerTest {
 protected:
  void SetUp() override {
    OrvexServerTest::SetUp();
    voicePort_ = PickFreePort();
    TestIni& ini = Server().Config();
    ini.Set("AudioChat", "Enabled", "1");
    ini.Set("AudioChat", "Port", std::to_string(voicePort_));
    ini.Set("Server1", "AudioChat", "1");
    ini.Set("Server1", "MaxCodec", "1");
    ini.Set("Server1", "MaxCodecQuality", "5");
  }
  LoginParams User(int userId, const std::string& room, bool voice, int codec = 2, int quality = 10) {
    LoginParams p = Params(room);
    p.userId = userId;
    p.name = "P" + std::to_string(userId);
    p.audio = AudioOptions{voice, codec, quality};
    return p;
  }
  void Join(RelayPlayer& p, const LoginParams& params) {
    std::string error;
    ASSERT_TRUE(p.Join(Server().Ports().tcp, params, ClientKind::ckDosBox, {}, &error)) << error;
  }
  // Reads message 400 and checks it byte by byte: header {400, 26, the player's client ID}, then the
  // channel ID (UInt64) and the voice port (UInt16), little-endian; the trailer is checked by Read.
  // channelHex: the eight channel ID bytes as they must come, low byte first.
  void ExpectAudioChatInfo(RelayPlayer& p, const std::string& channelHex) {
    Frame f;
    ASSERT_EQ(p.Tcp.Read(f), ReadStatus::rsOk);
    EXPECT_EQ(f.msgId, 400);
    EXPECT_EQ(f.size, 26);
    EXPECT_EQ(f.clientId, p.Tcp.ClientId());
    // Worked out by hand from the layout; not made by an encoder under test.
    const uint8_t port[2] = {static_cast<uint8_t>(voicePort_ & 0xFF), static_cast<uint8_t>(voicePort_ >> 8)};
    EXPECT_EQ(ToHexLower(f.payload), channelHex + ToHexLower(port, 2));
  }
  void ExpectNoMessage(RelayPlayer& p) {
    Frame f;
    EXPECT_EQ(p.Tcp.Read(f, 300), ReadStatus::rsTimeout) << "message " << f.msgId;
  }
  void ExpectRelayed(RelayPlayer& from, RelayPlayer& to) {
    const std::string marker = "voice-room-data";
    ASSERT_TRUE(from.SendIpx(to.Node(), reinterpret_cast<const uint8_t*>(marker.data()), marker.size()));
    Bytes got;
    ASSERT_EQ(to.Udp.Receive(got, 5000), ReadStatus::rsOk);
    ASSERT_GE(got.size(), kIpxHeaderSize);
    EXPECT_EQ(std::string(got.begin() + kIpxHeaderSize, got.end()), marker);
  }
  uint16_t voicePort_ = 0;
};

TEST_F(AudioChatRelay, ARoomWithVoiceGetsAChannelThatGoesWhenItEmpties) {
  ASSERT_TRUE(StartServer());
  EXPECT_TRUE(Server().WaitForText("Server 1: Listener: Using audio chat server."));
  RelayPlayer a, b, c;
  Join(a, User(1, "room-7", true, 2, 10));  // asks for more than the server allows
  // The kit's first channel after its default channel 1 is 2: under parent 1, named by the network ID,
  // semi-permanent, then codec and quality lowered to MaxCodec 1 and MaxCodecQuality 5.
  ExpectAudioChatInfo(a, "0200000000000000");
  EXPECT_TRUE(Server().WaitForText("Creating audio chat channel..."));
  EXPECT_TRUE(Server().WaitForText("Audio chat channel #2 created."));
  EXPECT_TRUE(Server().WaitForText("Audio Chat: channel #2 \"room-7\" created under #1"));
  EXPECT_TRUE(
      Server().WaitForText("Audio Chat: channel #2 \"room-7\" under #1: codec 0, quality 7, permanent 0, "
                           "semi-permanent 1"));
  EXPECT_TRUE(
      Server().WaitForText("Audio Chat: channel #2 \"room-7\" under #1: codec 1, quality 5, permanent 0, "
                           "semi-permanent 1"));

  Join(b, User(2, "room-7", true));
  ExpectAudioChatInfo(b, "0200000000000000");
  EXPECT_TRUE(Server().WaitForText("Using audio chat channel #2."));
  Join(c, User(3, "room-7", false));
  ExpectNoMessage(c);
  ExpectRelayed(a, c);
  ExpectCount(Server(), "Audio chat channel #2 created.", 1);

  // The last member to leave takes the channel with it, whatever it asked for.
  a.Tcp.Close();
  b.Tcp.Close();
  EXPECT_TRUE(Server().WaitForCount("Disconnect from 127.0.0.1:", 2));
  EXPECT_EQ(Server().CountInLog("Audio chat channel #2 removed."), 0u);
  c.Tcp.Close();
  EXPECT_TRUE(Server().WaitForText("Audio chat channel #2 removed."));
  EXPECT_TRUE(Server().WaitForText("Audio Chat: channel #2 deleted (forced)"));
  EXPECT_TRUE(Server().WaitForText("Network #0 has no more connections and has been removed."));

  // A negative request becomes codec 0 and quality 0, not the highest. The kit's line quoting the
  // channel name, which the player chose, stays on one line.
  RelayPlayer d;
  Join(d, User(4, "room-8\nforged", true, -1, -5));
  Frame f;
  ASSERT_EQ(d.Tcp.Read(f), ReadStatus::rsOk);
  EXPECT_EQ(f.msgId, 400);
  EXPECT_TRUE(
      Server().WaitForText("\"room-8forged\" under #1: codec 0, quality 0, permanent 0, semi-permanent 1"));
  EXPECT_EQ(Server().LogText().find("\nforged"), std::string::npos);
}

TEST_F(AudioChatRelay, ARoomCreatedWithoutVoiceHasNoChannel) {
  ASSERT_TRUE(StartServer());
  RelayPlayer a, b;
  Join(a, User(1, "room-1", false));
  ExpectNoMessage(a);
  Join(b, User(2, "room-1", true));
  ExpectAudioChatInfo(b, "0000000000000000");
  EXPECT_TRUE(Server().WaitForText("Using audio chat channel #0."));
  a.Tcp.Close();
  b.Tcp.Close();
  EXPECT_TRUE(Server().WaitForText("Network #0 has no more connections and has been removed."));
  EXPECT_EQ(Server().CountInLog("Creating audio chat channel..."), 0u);
  EXPECT_EQ(Server().CountInLog("Audio chat channel #"), 0u) << "no delete attempt";
}

TEST_F(AudioChatRelay, ChannelCreationFailsAndRelayingGoesOn) {
  Server().SetEnv("ORVEX_VOICEKIT_FAIL", "channel");
  ASSERT_TRUE(StartServer());
  RelayPlayer a, b;
  Join(a, User(1, "room-1", true));
  ExpectAudioChatInfo(a, "0000000000000000");
  EXPECT_TRUE(Server().WaitForText("Audio chat channel was not created."));
  Join(b, User(2, "room-1", true));
  ExpectAudioChatInfo(b, "0000000000000000");
  ExpectRelayed(a, b);
  ExpectRelayed(b, a);
  a.Tcp.Close();
  b.Tcp.Close();
  EXPECT_TRUE(Server().WaitForText("Network #0 has no more connections and has been removed."));
  EXPECT_EQ(Server().CountInLog("removed."), 1u) << "no channel to delete";
}

TEST_F(AudioChatRelay, ChannelDeletionFailsAndTheRoomGoesAllTheSame) {
  Server().SetEnv("ORVEX_VOICEKIT_FAIL", "delete");
  ASSERT_TRUE(StartServer());
  RelayPlayer a;
  Join(a, User(1, "room-1", true));
  ExpectAudioChatInfo(a, "0200000000000000");
  a.Tcp.Close();
  EXPECT_TRUE(Server().WaitForText("Audio chat channel #2 could not be removed."));
  EXPECT_TRUE(Server().WaitForText("Network #0 has no more connections and has been removed."));
  // The room is made anew; relaying goes on.
  RelayPlayer b, c;
  Join(b, User(2, "room-2", true));
  ExpectAudioChatInfo(b, "0300000000000000");  // channel 2 could not be deleted
  Join(c, User(3, "room-2", false));
  ExpectRelayed(c, b);
}

}  // namespace
}  // namespace orvex::testing
