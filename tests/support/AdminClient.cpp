/*
 * A blocking TCP client for the admin port on loopback, plus helpers that build request frames and
 * pick fields out of replies. Requests are byte vectors built with the frame helpers from the
 * included support headers and sent whole. A reply is read as a 12-byte header whose bytes 2–3
 * give the total length, then the rest of the frame. Each read uses one deadline, so a time-out
 * bounds the whole reply rather than each recv. The only connection state is the descriptor FFd,
 * which is -1 when closed; Connect closes any earlier connection first.
 */
#include "support/AdminClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/PlayerClient.h"

namespace orvex::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps at 0 so poll returns at once after the deadline; a negative timeout would make poll wait
// forever.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// The 0 is the client ID that every admin request carries.
Bytes AdminFrame(uint16_t code, const Bytes& fields) { return BuildFrame(code, 0, fields); }

// Strings go in as zero-terminated text and ports as 16-bit little-endian, in the order the
// protocol fixes, with the admin password first.
Bytes AdminServerRecordFrame(uint16_t code, const std::string& password, const AdminServerRecord& record) {
  Bytes f;
  PutCString(f, password);
  PutCString(f, record.id);
  PutCString(f, record.name);
  PutCString(f, "");  // host
  PutCString(f, record.gamePassword);
  PutLe16(f, record.tcpPort);
  PutLe16(f, record.relayPort);
  f.push_back(1);  // relay type
  PutLe16(f, record.maxConnections);
  f.insert(f.end(), {1, 0, 0, 1});  // NoPlayerRooms, FriendRooms, FriendPrivateAccess, HidePings
  PutCString(f, record.welcome);
  f.insert(f.end(), {0, 2, 7});  // AudioChat, MaxCodec, MaxCodecQuality
  return AdminFrame(code, f);
}

// The code is the first little-endian 16-bit word of the header.
int AdminReplyCode(const Bytes& reply) { return reply.size() >= 2 ? GetLe16(reply, 0) : 0; }

std::string AdminReplyReason(const Bytes& reply) {
  // Fields start after the 12-byte header: the loop skips the ID, ++p skips its terminator, and
  // the text runs to the next zero. For "ab\0no\0" at byte 12, the text is "no". Replies under 16
  // bytes give end 0 and "".
  const size_t end = reply.size() >= 16 ? reply.size() - 4 : 0;  // the CRC-32 trailer
  size_t p = 12;
  while (p < end && reply[p] != 0) ++p;  // the ID
  std::string text;
  for (++p; p < end && reply[p] != 0; ++p) text += static_cast<char>(reply[p]);
  return text;
}

bool PortListens(uint16_t port) {
  AdminConn probe;
  // The probe connection closes when it leaves scope.
  return probe.Connect(port, {}, 1000);
}

AdminConn::~AdminConn() { Close(); }

void AdminConn::Close() {
  // Resetting FFd makes repeated Close calls harmless.
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

void AdminConn::Abort() {
  CloseWithReset(FFd);
  FFd = -1;
}

bool AdminConn::Connect(uint16_t port, const std::string& source, int timeoutMs) {
  Close();
  // SOCK_CLOEXEC keeps the socket out of programs the test starts.
  FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FFd < 0) return false;
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      Close();
      return false;
    }
  }
  const int one = 1;
  ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // On Linux, SO_SNDTIMEO also bounds a blocking connect; 1500 ms becomes {1 s, 500000 µs}.
  const timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Close();
    return false;
  }
  return true;
}

bool AdminConn::Send(const Bytes& bytes) {
  if (FFd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process; the loop resends what a partial send left.
    ssize_t n = ::send(FFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool AdminConn::ReadExactly(uint8_t* out, size_t length, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t done = 0;
  while (done < length) {
    pollfd p{FFd, POLLIN, 0};
    int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    // r == 0 is the time-out.
    if (r <= 0) return false;
    ssize_t n = ::recv(FFd, out + done, length - done, 0);
    if (n < 0 && errno == EINTR) continue;
    // A recv of 0 means the peer closed before all length bytes arrived.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

Bytes AdminConn::ReadReply(int timeoutMs) {
  if (FFd < 0) return {};
  Bytes out(12);
  if (!ReadExactly(out.data(), 12, timeoutMs)) return {};
  // The size counts the header itself: a size of 20 reads 8 more bytes.
  const uint16_t size = GetLe16(out, 2);
  if (size < 12) return {};
  out.resize(size);
  if (!ReadExactly(out.data() + 12, size - 12u, timeoutMs)) return {};
  return out;
}

bool AdminConn::WaitClosed(int timeoutMs) {
  // A connection that is not open counts as already closed.
  if (FFd < 0) return true;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t scratch[512];
  for (;;) {
    pollfd p{FFd, POLLIN, 0};
    int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(FFd, scratch, sizeof scratch, 0);
    if (n < 0 && errno == EINTR) continue;
    // An orderly close (0) or an error such as a reset counts as closed; received data is thrown
    // away and the wait goes on.
    if (n <= 0) return true;
  }
}

}  // namespace orvex::testing
