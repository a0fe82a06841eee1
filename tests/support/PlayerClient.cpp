/*
 * Test client for the server's protocols: messages framed with a little-endian header and CRC-32
 * trailer, encrypted login credentials, a TCP player session, UDP endpoints for pings and relay
 * traffic, and IPX packets carried over that relay. PlayerClient connects over TCP, buffers
 * received bytes in FPending and cuts whole frames out of them by their size field. Its Login
 * sends hello and then credentials, and keeps the client ID and reply. RelayPlayer combines a
 * PlayerClient and a UdpEndpoint: it logs in over TCP to learn the relay port, registers over UDP,
 * then sends IPX packets from the node that the registration settled on.
 */
#include "support/PlayerClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace orvex::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 so poll returns at once after the deadline; a negative timeout would make poll wait
// without limit.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Retries poll after EINTR; true only when poll reports the descriptor ready, which includes
// hangup and error so the following recv can see them.
bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

}  // namespace

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The size field counts the whole frame, 12 header bytes plus payload plus 4 CRC bytes; e.g. the
// payload "abc" with its NUL gives 20 (0x14). The CRC covers header and payload, so it is appended
// last.
Bytes BuildFrame(uint16_t msgId, int64_t clientId, const Bytes& payload) {
  Bytes out;
  PutLe16(out, msgId);
  PutLe16(out, static_cast<uint16_t>(12 + payload.size() + 4));
  PutLe64(out, static_cast<uint64_t>(clientId));
  out.insert(out.end(), payload.begin(), payload.end());
  PutLe32(out, Crc32(out));
  return out;
}

std::optional<Frame> ParseFrame(const Bytes& datagram) {
  // 16 bytes is an empty frame. Anything shorter is rejected, as is a size field that differs from
  // the datagram length or a CRC mismatch; the payload is what lies between header and trailer.
  if (datagram.size() < 16) return std::nullopt;
  Frame frame;
  frame.msgId = GetLe16(datagram, 0);
  frame.size = GetLe16(datagram, 2);
  frame.clientId = static_cast<int64_t>(GetLe64(datagram, 4));
  if (frame.size != datagram.size()) return std::nullopt;
  if (Crc32(datagram.data(), datagram.size() - 4) != GetLe32(datagram, datagram.size() - 4))
    return std::nullopt;
  frame.payload.assign(datagram.begin() + 12, datagram.end() - 4);
  return frame;
}

const char* ToString(ReadStatus status) {
  switch (status) {
    case ReadStatus::rsOk:
      return "ok";
    case ReadStatus::rsTimeout:
      return "time-out";
    case ReadStatus::rsClosed:
      return "closed";
    case ReadStatus::rsBadFrame:
      return "bad frame";
  }
  // For values outside the enum.
  return "?";
}

// Strings go through JsonText, and userId and os are written as bare numbers; the key order is
// fixed.
std::string CredentialsJson(const LoginParams& p) {
  return "{\"User\":" + JsonText(p.user) + ",\"Password\":" + JsonText(p.password) +
         ",\"Name\":" + JsonText(p.name) + ",\"Country\":" + JsonText(p.country) +
         ",\"UserID\":" + std::to_string(p.userId) + ",\"Game\":" + JsonText(p.game) +
         ",\"OS\":" + std::to_string(p.os) + "}";
}

std::string CredentialsBlock(const std::string& baseKey, const std::string& networkId,
                             const std::string& json) {
  // The AES key is the lower-case hex MD5 of the base key followed by the network ID, so both must
  // match the server's; the IV is the first 16 characters of kCredentialIvText, and the ciphertext
  // is Base64 in lines.
  std::string key = Md5HexLower(baseKey + networkId);
  std::string iv = std::string(kCredentialIvText).substr(0, 16);
  return Base64Lines(Aes256CbcZeroFillHex(json, key, iv));
}

Bytes CredentialsPayload(const LoginParams& p) {
  Bytes out;
  PutCString(out, p.networkId);
  // Network ID and credentials block as NUL-terminated strings. A non-empty p.json is encrypted as
  // given in place of the JSON built from the fields.
  PutCString(out, CredentialsBlock(p.baseKey, p.networkId, p.json.empty() ? CredentialsJson(p) : p.json));
  // Then one audio-enabled byte, codec, quality and server type as 32-bit little-endian values,
  // and the game parameter as 16 bits.
  out.push_back(p.audio.enabled ? 1 : 0);
  PutLe32(out, static_cast<uint32_t>(p.audio.codec));
  PutLe32(out, static_cast<uint32_t>(p.audio.codecQuality));
  PutLe32(out, static_cast<uint32_t>(p.gameServerType));
  PutLe16(out, static_cast<uint16_t>(p.gameParam));
  return out;
}

std::optional<LoginReply> ParseLoginReply(const Frame& frame) {
  // 9 bytes is the least a reply can hold: relay port (2), node (6) and at least the NUL of the
  // welcome text; a welcome text without a NUL rejects the whole reply.
  if (frame.msgId != static_cast<uint16_t>(MsgId::miLoginAccepted) || frame.payload.size() < 9)
    return std::nullopt;
  LoginReply reply;
  reply.relayPort = GetLe16(frame.payload, 0);
  std::memcpy(reply.node.data(), frame.payload.data() + 2, 6);
  auto end = std::find(frame.payload.begin() + 8, frame.payload.end(), uint8_t{0});
  if (end == frame.payload.end()) return std::nullopt;
  reply.welcomeBase64.assign(frame.payload.begin() + 8, end);
  return reply;
}

std::optional<AudioChatInfo> ParseAudioChatInfo(const Frame& frame) {
  // Exactly 10 bytes: a 64-bit value followed by a 16-bit one, both little-endian.
  if (frame.msgId != static_cast<uint16_t>(MsgId::miAudioChatInfo) || frame.payload.size() != 10)
    return std::nullopt;
  return AudioChatInfo{GetLe64(frame.payload, 0), GetLe16(frame.payload, 8)};
}

// ---- PlayerClient ----

PlayerClient::~PlayerClient() { Close(); }

bool PlayerClient::Connect(uint16_t port, const std::string& host, int timeoutMs, uint8_t sourceOctet) {
  return ConnectSource(port, host, timeoutMs, sourceOctet != 1,
                       (INADDR_LOOPBACK & 0xFFFFFF00u) | sourceOctet);
}

bool PlayerClient::ConnectFrom(uint16_t port, uint32_t sourceAddr, int timeoutMs) {
  return ConnectSource(port, "127.0.0.1", timeoutMs, true, sourceAddr);
}

bool PlayerClient::ConnectSource(uint16_t port, const std::string& host, int timeoutMs, bool bindSource,
                                 uint32_t sourceAddr) {
  // Any earlier connection is closed and its buffered bytes and client ID are dropped, so a
  // reconnect carries no leftover state.
  Close();
  FPending.clear();
  FClientId = 0;
  // Non-blocking so that connect can be bounded by timeoutMs through poll; the socket stays
  // non-blocking afterwards, which SendRaw and Read handle.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  if (bindSource) {
    sockaddr_in source = Loopback(0);
    source.sin_addr.s_addr = htonl(sourceAddr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return false;
    }
  }
  sockaddr_in addr = Loopback(port);
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // EINPROGRESS means the handshake goes on; the socket counts as connected only when it becomes
  // writable within the timeout and SO_ERROR reads 0.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, timeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
      rc = 0;
  }
  if (rc != 0) {
    ::close(fd);
    return false;
  }
  // TCP_NODELAY sends each small frame at once instead of holding it back to coalesce.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  FFd = fd;
  return true;
}

void PlayerClient::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

void PlayerClient::Abort() {
  CloseWithReset(FFd);
  FFd = -1;
}

// SO_LINGER with a zero timeout makes close send a reset instead of the normal FIN, discarding
// unsent data; a negative descriptor is ignored.
void CloseWithReset(int fd) {
  if (fd < 0) return;
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

uint16_t PlayerClient::LocalPort() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // 0 when not connected or when getsockname fails.
  if (FFd < 0 || ::getsockname(FFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// Loops until every byte is sent; on EAGAIN it waits up to 5 s for room. MSG_NOSIGNAL turns a
// write to a closed peer into an error instead of SIGPIPE.
bool PlayerClient::SendRaw(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(FFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{FFd, POLLOUT, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool PlayerClient::SendFrame(uint16_t msgId, int64_t clientId, const Bytes& payload) {
  return SendRaw(BuildFrame(msgId, clientId, payload));
}

bool PlayerClient::SendHello(uint8_t clientType, int64_t clientId) {
  // The hello payload is the single client-type byte.
  return SendFrame(static_cast<uint16_t>(MsgId::miHello), clientId, Bytes{clientType});
}

bool PlayerClient::SendCredentials(const LoginParams& params) {
  // Uses the client ID that the answer to hello assigned in Login, or 0 before that.
  return SendFrame(static_cast<uint16_t>(MsgId::miCredentials), FClientId, CredentialsPayload(params));
}

bool PlayerClient::SendPing() { return SendFrame(static_cast<uint16_t>(MsgId::miPlayerPing), FClientId, {}); }

ReadStatus PlayerClient::Read(Frame& frame, int timeoutMs) {
  if (FFd < 0) return ReadStatus::rsClosed;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Once 4 bytes are buffered, the size field at offset 2 tells how long the frame is. A size
    // below 16 can never be a frame, so it is reported as bad instead of waited on; bytes past one
    // frame stay buffered for the next call.
    if (FPending.size() >= 4) {
      size_t size = GetLe16(FPending, 2);
      if (size < 16) return ReadStatus::rsBadFrame;
      if (FPending.size() >= size) {
        Bytes one(FPending.begin(), FPending.begin() + static_cast<std::ptrdiff_t>(size));
        FPending.erase(FPending.begin(), FPending.begin() + static_cast<std::ptrdiff_t>(size));
        auto parsed = ParseFrame(one);
        // The bytes of a frame that fails ParseFrame are already removed, so the next Read starts
        // after it.
        if (!parsed) return ReadStatus::rsBadFrame;
        frame = std::move(*parsed);
        return ReadStatus::rsOk;
      }
    }
    // One deadline covers every recv, so a frame split across several segments must still complete
    // within timeoutMs.
    if (!WaitReadable(FFd, RemainingMs(deadline))) return ReadStatus::rsTimeout;
    uint8_t chunk[4096];
    ssize_t n = ::recv(FFd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // recv returning 0 is an orderly close and a negative value is another error; both read as
    // closed.
    if (n <= 0) return ReadStatus::rsClosed;
    FPending.insert(FPending.end(), chunk, chunk + n);
  }
}

// Reads and drops data until the peer closes or recv fails; true at once when this side has no
// socket, false when the deadline passes first.
bool PlayerClient::WaitClosed(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (FFd < 0) return true;
    if (!WaitReadable(FFd, RemainingMs(deadline))) return false;
    uint8_t chunk[4096];
    ssize_t n = ::recv(FFd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
  }
}

// Hello first, then its answer, whose clientId becomes FClientId, then the credentials and a
// miLoginAccepted reply. With pastServerFull, a miServerFull answer to hello is accepted as well
// and the credentials are sent anyway.
bool PlayerClient::Login(const LoginParams& params, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (FFd < 0) return fail("not connected");
  if (!SendHello()) return fail("hello not sent");
  Frame frame;
  ReadStatus st = Read(frame);
  if (st != ReadStatus::rsOk) return fail(std::string("no answer to hello: ") + ToString(st));
  const bool full = frame.msgId == static_cast<uint16_t>(MsgId::miServerFull) && params.pastServerFull;
  if (frame.msgId != static_cast<uint16_t>(MsgId::miHelloAccepted) && !full)
    return fail("hello answered " + std::to_string(frame.msgId));
  FClientId = frame.clientId;
  if (!SendCredentials(params)) return fail("credentials not sent");
  st = Read(frame);
  if (st != ReadStatus::rsOk) return fail(std::string("no answer to credentials: ") + ToString(st));
  auto reply = ParseLoginReply(frame);
  if (!reply) return fail("credentials answered " + std::to_string(frame.msgId));
  // FReply keeps the relay port and node that RelayPlayer uses.
  FReply = *reply;
  return true;
}

// ---- UdpEndpoint ----

UdpEndpoint::UdpEndpoint(uint16_t port, uint8_t hostOctet) : FHostOctet(hostOctet) { Open(port); }

// The new socket gets a kernel-chosen port on the same host octet; the old port is given up.
void UdpEndpoint::Reopen() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
  FPort = 0;
  Open(0);
}

void UdpEndpoint::Open(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr = Loopback(port);
  // Binds 127.0.0.<FHostOctet>; with port 0 the kernel chooses, and getsockname reads back the
  // port that is stored in FPort.
  addr.sin_addr.s_addr = htonl((INADDR_LOOPBACK & 0xFFFFFF00u) | FHostOctet);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  // A 4 MiB receive buffer, which the kernel may cap, lets bursts of relay datagrams wait until
  // the test reads them.
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  FFd = fd;
  FPort = ntohs(addr.sin_port);
}

UdpEndpoint::~UdpEndpoint() {
  if (FFd >= 0) ::close(FFd);
}

bool UdpEndpoint::SendTo(uint16_t port, const uint8_t* data, size_t length) {
  sockaddr_in addr = Loopback(port);
  return ::sendto(FFd, data, length, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
         static_cast<ssize_t>(length);
}

ReadStatus UdpEndpoint::Receive(Bytes& datagram, int timeoutMs, uint16_t* fromPort) {
  if (FFd < 0) return ReadStatus::rsClosed;
  if (!WaitReadable(FFd, timeoutMs)) return ReadStatus::rsTimeout;
  // Sized for the largest UDP datagram, then cut to the received length; each call takes one
  // datagram.
  datagram.resize(65536);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(FFd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) {
    datagram.clear();
    return ReadStatus::rsClosed;
  }
  datagram.resize(static_cast<size_t>(n));
  if (fromPort) *fromPort = ntohs(from.sin_port);
  return ReadStatus::rsOk;
}

// One ping request with client ID 0 and the text NUL-terminated. Any reply that parses as a frame
// is returned, whatever its msgId; nullopt on a send failure, a timeout or a bad frame.
std::optional<Frame> PingOnce(UdpEndpoint& socket, uint16_t pingPort, const std::string& text,
                              int timeoutMs) {
  Bytes payload;
  PutCString(payload, text);
  if (!socket.SendTo(pingPort, BuildFrame(static_cast<uint16_t>(MsgId::miPingRequest), 0, payload)))
    return std::nullopt;
  Bytes datagram;
  if (socket.Receive(datagram, timeoutMs) != ReadStatus::rsOk) return std::nullopt;
  return ParseFrame(datagram);
}

// ---- IPX ----

Bytes BuildIpx(const IpxHeader& h, const uint8_t* data, size_t dataLength,
               std::optional<uint16_t> overrideLength) {
  Bytes out;
  out.reserve(kIpxHeaderSize + dataLength);
  // IPX fields are big-endian, unlike the frames: checksum, length, transport control and packet
  // type, then destination and source as a 4-byte network, 6-byte node and 2-byte socket.
  // overrideLength lets a test write a length field that disagrees with the data.
  PutBe16(out, h.checkSum);
  PutBe16(out, overrideLength ? *overrideLength : static_cast<uint16_t>(kIpxHeaderSize + dataLength));
  out.push_back(h.transControl);
  out.push_back(h.pType);
  for (const IpxAddress* a : {&h.dest, &h.src}) {
    PutBe32(out, a->network);
    out.insert(out.end(), a->node.begin(), a->node.end());
    PutBe16(out, a->socket);
  }
  if (dataLength) out.insert(out.end(), data, data + dataLength);
  return out;
}

std::optional<IpxHeader> ParseIpxHeader(const Bytes& d) {
  // The length field is read as written and not checked against d.size().
  if (d.size() < kIpxHeaderSize) return std::nullopt;
  IpxHeader h;
  h.checkSum = GetBe16(d, 0);
  h.length = GetBe16(d, 2);
  h.transControl = d[4];
  h.pType = d[5];
  size_t offset = 6;
  for (IpxAddress* a : {&h.dest, &h.src}) {
    a->network = GetBe32(d, offset);
    std::memcpy(a->node.data(), d.data() + offset + 4, 6);
    a->socket = GetBe16(d, offset + 10);
    offset += 12;
  }
  return h;
}

IpxNode LoopbackNode(uint16_t udpPort, uint8_t hostOctet) {
  // The node is the IPv4 address 127.0.0.<octet> followed by the UDP port, high byte first; e.g.
  // port 8080 (0x1F90) on octet 1 gives 127, 0, 0, 1, 31, 144.
  return IpxNode{127, 0, 0, hostOctet, static_cast<uint8_t>(udpPort >> 8), static_cast<uint8_t>(udpPort)};
}

bool IsBroadcast(const IpxNode& node) {
  // Only the first four bytes of the node are checked.
  return node[0] == 0xFF && node[1] == 0xFF && node[2] == 0xFF && node[3] == 0xFF;
}

bool RelayPlayer::SendRegistration(ClientKind kind, const IpxNode& nativeNode) {
  IpxHeader h;
  // A bare IPX header with no data: the destination is network 9999 with the node from the login
  // reply, the source network carries the client kind, and both sockets are 2.
  h.dest.network = 9999;
  h.dest.node = Tcp.Reply().node;
  h.dest.socket = 2;
  h.src.network = static_cast<uint32_t>(kind);
  h.src.node = nativeNode;
  h.src.socket = 2;
  return Udp.SendTo(FRelayPort, BuildIpx(h, nullptr, 0));
}

bool RelayPlayer::Join(uint16_t tcpPort, const LoginParams& params, ClientKind kind, IpxNode nativeNode,
                       std::string* error, int timeoutMs) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // The UDP socket is checked before any TCP work; the login supplies the relay port that Register
  // sends to.
  if (!Udp.IsOpen()) return fail("no UDP socket");
  if (!Login(tcpPort, params, error)) return false;
  return Register(kind, nativeNode, error, timeoutMs);
}

bool RelayPlayer::Login(uint16_t tcpPort, const LoginParams& params, std::string* error) {
  if (!Tcp.Connect(tcpPort, "127.0.0.1", 5000, FHostOctet)) {
    if (error) *error = "TCP connect failed";
    return false;
  }
  if (!Tcp.Login(params, error)) return false;
  FRelayPort = Tcp.Reply().relayPort;
  return true;
}

bool RelayPlayer::Register(ClientKind kind, IpxNode nativeNode, std::string* error, int timeoutMs) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (!SendRegistration(kind, nativeNode)) return fail("registration not sent");
  Bytes reply;
  ReadStatus st = Udp.Receive(reply, timeoutMs);
  if (st != ReadStatus::rsOk) return fail(std::string("no registration reply: ") + ToString(st));
  auto header = ParseIpxHeader(reply);
  // The reply must be exactly one IPX header with no data after it.
  if (!header || reply.size() != kIpxHeaderSize) return fail("registration reply is not a bare IPX header");
  FRegistrationReply = reply;
  // A DOSBox client's node is derived from its own UDP address and port; other kinds keep the
  // native node they registered with.
  FNode = kind == ClientKind::ckDosBox ? LoopbackNode(Udp.LocalPort(), FHostOctet) : nativeNode;
  return true;
}

bool RelayPlayer::SendIpx(const IpxNode& dest, const uint8_t* data, size_t length) {
  IpxHeader h;
  // Network 0 and socket 0x4000 on both ends, from the node Register settled on; FRelayPort and
  // FNode are set only after Login and Register.
  h.dest.network = 0;
  h.dest.node = dest;
  h.dest.socket = 0x4000;
  h.src.network = 0;
  h.src.node = FNode;
  h.src.socket = 0x4000;
  return Udp.SendTo(FRelayPort, BuildIpx(h, data, length));
}

}  // namespace orvex::testing
