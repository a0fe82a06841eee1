// Clients that speak to a running orvexserver the way the players' program and the Server Manager's
// ping do: framed TCP messages of the player protocol, raw IPX datagrams on the relay port and framed
// ping datagrams. Every message is built by hand from its byte layout (see WireBytes.h).
// Each object is used by one thread at a time.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "support/WireBytes.h"

namespace orvex::testing {

inline constexpr const char* kPlayerUserName = "hopper";
// IV text of the credential block; its first 16 characters are the CBC vector.
inline constexpr const char* kCredentialIvText = "9a4c1e7b3f0d6a2e8c5f1b9d4a7e0c3f";

enum class MsgId : uint16_t {
  miHelloAccepted = 100,
  miCredentials = 103,
  miHello = 104,
  miLoginAccepted = 200,
  miLoginRefused = 201,
  miPingRequest = 255,
  miPingReply = 256,
  miServerFull = 300,
  miAudioChatInfo = 400,
  miPlayerPing = 65535,
};

// One framed message: 12-byte header (msgId, size, clientId; little-endian), payload, CRC-32 trailer.
struct Frame {
  uint16_t msgId = 0;
  uint16_t size = 0;
  int64_t clientId = 0;
  Bytes payload;
};

// Header with size = 12 + payload + 4, the payload, and the trailer over everything before it.
Bytes BuildFrame(uint16_t msgId, int64_t clientId, const Bytes& payload);
// Checks the size field against the length and the trailer; nullopt when either fails.
std::optional<Frame> ParseFrame(const Bytes& datagram);

enum class ReadStatus { rsOk, rsTimeout, rsClosed, rsBadFrame };
const char* ToString(ReadStatus status);

struct AudioOptions {
  bool enabled = false;
  int32_t codec = 0;
  int32_t codecQuality = 0;
};

struct LoginParams {
  std::string baseKey;  // the server's PlayerBaseKey
  std::string networkId = "room-1";
  std::string user = kPlayerUserName;
  std::string password;
  std::string name = "Player";
  std::string country = "DE";
  int userId = 1;
  std::string game = "TestGame";
  int os = 2;
  AudioOptions audio;
  int32_t gameServerType = 0;
  int16_t gameParam = 0;
  std::string json;  // when not empty, the credential block's JSON text instead of the members above
  // Login goes on to the credentials after a hello answered 300 (the server is full), as a client does
  // that comes back in place of its own login.
  bool pastServerFull = false;
};

// The JSON object of the credential block (members User, Password, Name, Country, UserID, Game, OS).
std::string CredentialsJson(const LoginParams& params);
// Base64 (CR LF lines) of the hex AES-256-CBC cipher text of `json`; the key is the lowercase MD5 hex
// of baseKey + networkId taken as 32 ASCII bytes.
std::string CredentialsBlock(const std::string& baseKey, const std::string& networkId,
                             const std::string& json);
// Payload of message 103.
Bytes CredentialsPayload(const LoginParams& params);

// Payload of reply 200.
struct LoginReply {
  uint16_t relayPort = 0;
  std::array<uint8_t, 6> node{};  // IPv4 (first octet first) + TCP port (low byte first)
  std::string welcomeBase64;
};
std::optional<LoginReply> ParseLoginReply(const Frame& frame);

// Payload of message 400: UInt64 voice channel ID, UInt16 voice server port.
struct AudioChatInfo {
  uint64_t channelId = 0;
  uint16_t voicePort = 0;
};
std::optional<AudioChatInfo> ParseAudioChatInfo(const Frame& frame);

class PlayerClient {
 public:
  PlayerClient() = default;
  ~PlayerClient();
  PlayerClient(const PlayerClient&) = delete;
  PlayerClient& operator=(const PlayerClient&) = delete;

  // `sourceOctet` other than 1 connects from 127.0.0.`sourceOctet` (another player address on loopback).
  bool Connect(uint16_t port, const std::string& host = "127.0.0.1", int timeoutMs = 5000,
               uint8_t sourceOctet = 1);
  // Connects from the loopback address `sourceAddr` (host order, within 127.0.0.0/8), bound explicitly:
  // many player addresses on one machine.
  bool ConnectFrom(uint16_t port, uint32_t sourceAddr, int timeoutMs = 5000);
  void Close();
  // Closes with a reset: a flood of short connections leaves no TIME_WAIT behind to use up the
  // loopback ports that other tests connect from.
  void Abort();
  bool IsConnected() const { return FFd >= 0; }
  uint16_t LocalPort() const;

  bool SendRaw(const Bytes& bytes);
  bool SendFrame(uint16_t msgId, int64_t clientId, const Bytes& payload);
  bool SendHello(uint8_t clientType = '$', int64_t clientId = 0);
  bool SendCredentials(const LoginParams& params);  // with the client ID from reply 100
  bool SendPing();

  // Reads one whole message, reassembling partial reads; rsBadFrame for a wrong size or trailer.
  ReadStatus Read(Frame& frame, int timeoutMs = 5000);
  // True when the server closes the connection within the time (messages before that are skipped).
  bool WaitClosed(int timeoutMs = 5000);

  // hello → 100 → credentials → 200. Sets ClientId() and LoginReply(); false on any other answer.
  bool Login(const LoginParams& params, std::string* error = nullptr);

  int64_t ClientId() const { return FClientId; }
  void SetClientId(int64_t id) { FClientId = id; }
  const struct LoginReply& Reply() const { return FReply; }

 private:
  bool ConnectSource(uint16_t port, const std::string& host, int timeoutMs, bool bindSource,
                     uint32_t sourceAddr);

  int FFd = -1;
  int64_t FClientId = 0;
  Bytes FPending;  // bytes received beyond the last whole message
  struct LoginReply FReply;
};

// 127.0.0.1:`port`.
sockaddr_in Loopback(uint16_t port);

// Closes a connected TCP socket with a reset instead of the orderly close (no TIME_WAIT).
void CloseWithReset(int fd);

// A loopback UDP socket bound to a free port (or to `port` when it is not 0) of 127.0.0.1, or of
// 127.0.0.`hostOctet` to send from another address.
class UdpEndpoint {
 public:
  explicit UdpEndpoint(uint16_t port = 0, uint8_t hostOctet = 1);
  ~UdpEndpoint();
  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;

  // Closes the socket and binds a new one to a free port (a NAT that moved the player).
  void Reopen();
  bool IsOpen() const { return FFd >= 0; }
  int Fd() const { return FFd; }
  uint16_t LocalPort() const { return FPort; }
  bool SendTo(uint16_t port, const uint8_t* data, size_t length);
  bool SendTo(uint16_t port, const Bytes& data) { return SendTo(port, data.data(), data.size()); }
  // One datagram (up to 65535 bytes); rsTimeout when none arrives in time.
  ReadStatus Receive(Bytes& datagram, int timeoutMs, uint16_t* fromPort = nullptr);

 private:
  void Open(uint16_t port);

  int FFd = -1;
  uint16_t FPort = 0;
  uint8_t FHostOctet = 1;
};

// Sends a ping request with `text` and waits for the reply frame; nullopt on time-out.
std::optional<Frame> PingOnce(UdpEndpoint& socket, uint16_t pingPort, const std::string& text, int timeoutMs);

// ---- IPX over UDP ----------------------------------------------------------------------------
inline constexpr size_t kIpxHeaderSize = 30;
using IpxNode = std::array<uint8_t, 6>;

struct IpxAddress {
  uint32_t network = 0;
  IpxNode node{};
  uint16_t socket = 0;
};

struct IpxHeader {
  uint16_t checkSum = 0xFFFF;
  uint16_t length = 0;
  uint8_t transControl = 0;
  uint8_t pType = 0;
  IpxAddress dest;
  IpxAddress src;
};

// Big-endian header + data; `length` is set to the datagram size unless overrideLength is given.
Bytes BuildIpx(const IpxHeader& header, const uint8_t* data, size_t dataLength,
               std::optional<uint16_t> overrideLength = std::nullopt);
std::optional<IpxHeader> ParseIpxHeader(const Bytes& datagram);

enum class ClientKind : uint32_t { ckDosBox = 0, ckNativeDos = 129, ckNativeWin9x = 149 };

// The node a DOSBox registration to network 9999 / socket 2 from 127.0.0.`hostOctet`:`udpPort` gives the
// player.
IpxNode LoopbackNode(uint16_t udpPort, uint8_t hostOctet = 1);
bool IsBroadcast(const IpxNode& node);

// A logged-in player with its own relay socket, on 127.0.0.1 or another loopback address 127.0.0.`hostOctet`
// (its TCP connection and its relay socket both).
class RelayPlayer {
 public:
  explicit RelayPlayer(uint8_t hostOctet = 1) : Udp(0, hostOctet), FHostOctet(hostOctet) {}

  PlayerClient Tcp;
  UdpEndpoint Udp;

  // Login over TCP, then the registration datagram; waits for the bare 30-byte reply and sets Node().
  // For native kinds `nativeNode` is the source node sent (and kept) as the player's node.
  bool Join(uint16_t tcpPort, const LoginParams& params, ClientKind kind = ClientKind::ckDosBox,
            IpxNode nativeNode = {}, std::string* error = nullptr, int timeoutMs = 5000);
  // The login over TCP alone (Join's first half); Register follows when the test wants it.
  bool Login(uint16_t tcpPort, const LoginParams& params, std::string* error = nullptr);
  // The registration datagram from Udp, then its reply; sets Node(). After Join, a new registration
  // (from a reopened Udp, say).
  bool Register(ClientKind kind = ClientKind::ckDosBox, IpxNode nativeNode = {}, std::string* error = nullptr,
                int timeoutMs = 5000);
  bool SendRegistration(ClientKind kind, const IpxNode& nativeNode);
  // A game datagram from this player's node to `dest` (socket 0x4000 both sides).
  bool SendIpx(const IpxNode& dest, const uint8_t* data, size_t length);
  const IpxNode& Node() const { return FNode; }
  uint16_t RelayPort() const { return FRelayPort; }
  const Bytes& RegistrationReply() const { return FRegistrationReply; }

 private:
  uint8_t FHostOctet = 1;
  IpxNode FNode{};
  uint16_t FRelayPort = 0;
  Bytes FRegistrationReply;
};

}  // namespace orvex::testing
