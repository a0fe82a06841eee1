/*
 * Test client for a game played through the relay: it logs in over TCP, registers its UDP socket
 * as a DOSBox node, then trades IPX datagrams on socket 0x882A with kRottServerNode. Each sent
 * body is a little-endian clock, the game bytes, an optional CRC-16/ARC trailer and four zero
 * bytes, and RottDatagram unpacks that layout on receipt. RottPlayerScript reacts to each server
 * packet by its first byte: it keeps commands `window` ticks ahead, echoes sync phases and answers
 * requests for missed ticks with fixups.
 */
#include "support/RottClient.h"

#include <chrono>

namespace orvex::testing {

namespace {

void PutI32At(Bytes& b, size_t at, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(u >> (8 * i));
}
int32_t GetI32(const Bytes& b, size_t at) { return static_cast<int32_t>(GetLe32(b, at)); }

uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

// CRC-16/ARC: reflected polynomial 0xA001, initial value 0, no final xor.
uint16_t Crc16Arc(const uint8_t* data, size_t length) {
  unsigned c = 0;
  for (size_t i = 0; i < length; ++i) {
    c ^= data[i];
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
  }
  return static_cast<uint16_t>(c);
}

Bytes RottDatagram::Data() const {
  if (raw.size() < 34) return {};
  // The IPX length counts the 30-byte header, the 4-byte clock and the 4 trailing zero bytes, so
  // 38 is taken off. For example, a length of 52 gives 14 data bytes at offsets 34..47. The result
  // is empty when the datagram is short or the length reaches past its end.
  const int l = static_cast<int>(GetBe16(raw, 2)) - 38;
  if (l <= 0 || 34 + static_cast<size_t>(l) > raw.size()) return {};
  return Bytes(raw.begin() + 34, raw.begin() + 34 + l);
}

Bytes RottDatagram::Game(bool* crcOk) const {
  Bytes d = Data();
  if (d.size() < 3) {
    if (crcOk) *crcOk = false;
    return {};
  }
  // The last two data bytes are the CRC, low byte first. Fewer than 3 bytes means no game bytes,
  // and crcOk is false.
  const uint16_t crc = static_cast<uint16_t>(d[d.size() - 2] | (d[d.size() - 1] << 8));
  d.resize(d.size() - 2);
  if (crcOk) *crcOk = crc == Crc16Arc(d);
  return d;
}

// 16-byte move: type 1, the tick little-endian at offset 4, the player number at offset 8.
Bytes RottMove(int32_t t, int player) {
  Bytes b(16, 0);
  b[0] = 1;
  PutI32At(b, 4, t);
  b[8] = static_cast<uint8_t>(player);
  return b;
}

// Five little-endian 16-bit fields, 10 bytes in all, the size that Announce and WaitSetup look
// for.
Bytes RottSetup(int client, int number, int command, int extra, int players) {
  Bytes b;
  for (int v : {client, number, command, extra, players}) PutLe16(b, static_cast<uint16_t>(v));
  return b;
}

bool RottClient::Join(uint16_t tcpPort, LoginParams params, std::string* error, int timeoutMs) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // Params is taken by value, so forcing game server type 1 leaves the caller's copy unchanged.
  params.gameServerType = 1;
  if (!Udp.IsOpen()) return fail("no UDP socket");
  if (!Tcp.Connect(tcpPort)) return fail("TCP connect failed");
  if (!Tcp.Login(params, error)) return false;
  FRelayPort = Tcp.Reply().relayPort;
  if (!SendRegistration()) return fail("registration not sent");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    Bytes reply;
    if (Udp.Receive(reply, 200) != ReadStatus::rsOk) continue;
    // Only the bare 30-byte header counts as the registration reply; any other datagram is skipped
    // until the deadline. The node is then derived from the local UDP port on 127.0.0.1.
    if (reply.size() == kIpxHeaderSize) {
      FNode = LoopbackNode(Udp.LocalPort());
      return true;
    }
  }
  return fail("no registration reply");
}

bool RottClient::SendRegistration() {
  IpxHeader h;
  h.dest.network = 9999;
  h.dest.node = Tcp.Reply().node;
  h.dest.socket = 2;
  h.src.network = 0;  // DOSBox: the node is the UDP endpoint
  h.src.socket = 2;
  return Udp.SendTo(FRelayPort, BuildIpx(h, nullptr, 0));
}

bool RottClient::Send(const Bytes& data, bool withCrc, int32_t clock) {
  Bytes body;
  PutLe32(body, static_cast<uint32_t>(clock));
  body.insert(body.end(), data.begin(), data.end());
  // The CRC covers the game bytes only, not the clock.
  if (withCrc) PutLe16(body, Crc16Arc(data));
  PutLe32(body, 0);
  IpxHeader h;
  h.dest.node = kRottServerNode;
  h.dest.socket = 0x882A;
  h.src.node = FNode;
  h.src.socket = 0x882A;
  return Udp.SendTo(FRelayPort, BuildIpx(h, body.data(), body.size()));
}

std::optional<RottDatagram> RottClient::Receive(int timeoutMs) {
  RottDatagram d;
  if (Udp.Receive(d.raw, timeoutMs) != ReadStatus::rsOk || d.raw.size() < 34) return std::nullopt;
  // The destination node follows its 4-byte network at offset 6, the source node starts at offset
  // 22, and the clock comes right after the 30-byte header.
  for (size_t i = 0; i < 6; ++i) {
    d.dest[i] = d.raw[10 + i];
    d.src[i] = d.raw[22 + i];
  }
  d.clock = GetI32(d.raw, 30);
  return d;
}

int RottClient::Announce(int timeoutMs) {
  if (!Send(RottSetup(1, 0, 2), false)) return 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    auto d = Receive(200);
    if (!d) continue;
    const Bytes rec = d->Data();
    // Accepts only a 10-byte record with command 3 addressed to this node and returns its second
    // field. It returns 0 on a failed send or a time-out.
    if (rec.size() == 10 && GetLe16(rec, 4) == 3 && d->dest == FNode) return GetLe16(rec, 2);
  }
  return 0;
}

bool RottClient::WaitSetup(int command, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    auto d = Receive(200);
    if (!d) continue;
    const Bytes rec = d->Data();
    if (rec.size() == 10 && GetLe16(rec, 0) == 0 && GetLe16(rec, 4) == command) return true;
  }
  return false;
}

Bytes RottPlayerScript::Command(int32_t t) const {
  // At quitAt the command is an 8-byte type-6 packet instead of a move. SendCommand sends nothing
  // past quitAt, and ticks listed in skip go unsent.
  if (t == quitAt) {
    Bytes q(8, 0);
    q[0] = 6;
    PutI32At(q, 4, t);
    return q;
  }
  return RottMove(t, FNumber);
}

void RottPlayerScript::SendCommand(RottClient& client, int32_t t) {
  if (t > quitAt) return;
  if (skip.count(t) == 0) client.Send(Command(t), true);
}

void RottPlayerScript::Handle(RottClient& client, const RottDatagram& datagram) {
  bool crcOk = false;
  const Bytes pkt = datagram.Game(&crcOk);
  if (pkt.empty()) return;
  if (!crcOk) {
    ++crcFailures;
    return;
  }
  switch (pkt[0]) {
    case 7: {
      const int phase = GetI32(pkt, 4);
      syncPhases.push_back(phase);
      // Phases 0 to 3 and 6 are sent back unchanged; every phase is recorded.
      if (phase == 6 || (phase >= 0 && phase <= 3)) client.Send(pkt, true);
      break;
    }
    case 13:
      ++startPackets;
      // Only the first type-13 packet starts sending: it takes startClock from offset 8, then
      // sends `window` commands from FirstTick.
      if (startPackets == 1) {
        startClock = GetI32(pkt, 8);
        FNextCommand = FirstTick();
        for (int i = 0; i < window; ++i) SendCommand(client, FNextCommand++);
      }
      break;
    case 12: {
      const int32_t t = GetI32(pkt, 4);
      serverTicks.push_back(t);
      serverTimesNs.push_back(NowNs());
      if (keepPackets) serverPackets[t] = pkt;
      // One more command for every server packet, `window` ticks ahead.
      while (FNextCommand <= t + window) SendCommand(client, FNextCommand++);
      break;
    }
    case 2: {
      // A request for `count` commands from tick t is answered with a type-3 fixup: t at offset 4,
      // count at offset 8, then the commands rebuilt by Command, skipped ticks included.
      const int32_t t = GetI32(pkt, 4);
      const int count = pkt[8];
      requests.emplace_back(t, count);
      Bytes fixup = {3, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(count)};
      PutI32At(fixup, 4, t);
      for (int i = 0; i < count; ++i) {
        const Bytes c = Command(t + i);
        fixup.insert(fixup.end(), c.begin(), c.end());
      }
      client.Send(fixup, true);
      break;
    }
    case 3:
      fixups.push_back(pkt);
      break;
    default:
      break;
  }
}

}  // namespace orvex::testing
