/*
 * Implements thin wrappers over the POSIX socket calls, plus a sharded poll set. TBaseSocket owns
 * one descriptor: it opens and closes it, retries calls that a signal interrupts, and sends every
 * -1 through CheckSocketResult to OnError. TIpSocket turns host and port texts into an IPv4
 * sockaddr_in. The client's Open either connects or binds, and the server's Open binds with
 * address reuse and then listens. Accept hands each new descriptor to a client object through
 * Adopt. Each property setter closes the socket, so a new value takes effect only at the next
 * Open. TSocketSet keeps master poll arrays, each under its own mutex, and polls a private copy of
 * one of them.
 */
#include "foundation/FrennSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <istream>

#include "foundation/net.h"

namespace orvex {

namespace {

// Or-ed into every send, sendto and non-blocking send below, not only where the caller asks for
// it.
constexpr int kSendFlags = MSG_NOSIGNAL;

// Remaining milliseconds of a wait that started at start; negative timeouts stay "no limit".
int RemainingMs(int timeoutMs, std::chrono::steady_clock::time_point start) {
  // poll() reads -1 as no limit, so a negative timeout passes through unchanged on every retry.
  if (timeoutMs < 0) return -1;
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // For timeout 500 after 620 ms this gives 0, so poll checks once and returns at once; after 200
  // ms it gives 300.
  return elapsed >= timeoutMs ? 0 : static_cast<int>(timeoutMs - elapsed);
}

// poll() that resumes after a signal with the time left.
int PollNoIntr(pollfd* entries, nfds_t count, int timeoutMs) {
  // The start is taken once, before the loop, so a retry after EINTR waits only for the time left
  // rather than the full timeout again.
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    int n = ::poll(entries, count, RemainingMs(timeoutMs, start));
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool ParseDecimalPort(const std::string& text, int& port) {
  // At most five digits keeps the value at or below 99999, so the int cannot overflow. Signs,
  // spaces and empty text are rejected; leading zeros are accepted, so "00080" gives 80.
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // Five digits can still be too large: "70000" is rejected here.
  if (value > 65535) return false;
  port = value;
  return true;
}

}  // namespace

// The enumerators carry the numbers socket() takes, so a cast is the whole mapping.
int MapDomain(TSocketDomain domain) noexcept { return static_cast<int>(domain); }
int MapSockType(TSocketType sockType) noexcept { return static_cast<int>(sockType); }

bool IsValidIPv4Address(const std::string& text) { return ::inet_addr(text.c_str()) != INADDR_NONE; }

// ---------------------------------------------------------------------------------------------------------
// TBaseSocket

TBaseSocket::~TBaseSocket() { TBaseSocket::Close(); }

// errno must still hold the failing call's value when this runs, so nothing may sit between a
// system call and this check.
int TBaseSocket::CheckSocketResult(int result) {
  if (result == -1) NotifySocketError();
  return result;
}

void TBaseSocket::Open() {
  if (FActive) return;
  // SOCK_CLOEXEC is set in the same call, so the descriptor never survives an exec, not even
  // briefly.
  int fd = CheckSocketResult(
      ::socket(MapDomain(FDomain), MapSockType(FSockType) | SOCK_CLOEXEC, static_cast<int>(FProtocol)));
  // FSocket becomes -1 on failure as well, so Handle() never keeps a stale descriptor.
  FSocket = fd;
  FActive = fd != -1;
  if (!FActive) return;
  // F_SETFL replaces the status flags. If it fails, the error is reported but the socket stays
  // open in blocking mode.
  if (FBlockMode == TSocketBlockMode::bmNonBlocking) CheckSocketResult(::fcntl(fd, F_SETFL, O_NONBLOCK));
  // Fired only after the blocking mode is applied, so the handler sees the descriptor in its final
  // state.
  NotifyCreateHandle();
}

void TBaseSocket::Close() {
  if (!FActive) return;
  // State is reset even when close() fails. FSocket is -1 before OnDestroyHandle fires, so that
  // handler sees Handle() == -1.
  CheckSocketResult(::close(FSocket));
  FSocket = -1;
  FActive = false;
  NotifyDestroyHandle();
}

void TBaseSocket::SetActive(bool value) {
  if (value == FActive) return;
  if (value)
    Open();
  else
    Close();
}

// Setters only close the socket; they never reopen it. After SetBlockMode on an open socket,
// Active() is false until Open is called.
void TBaseSocket::SetBlockMode(TSocketBlockMode value) {
  if (value == FBlockMode) return;
  Close();
  FBlockMode = value;
}

void TBaseSocket::SetDomain(TSocketDomain value) {
  if (value == FDomain) return;
  Close();
  FDomain = value;
}

void TBaseSocket::SetProtocol(uint16_t value) {
  if (value == FProtocol) return;
  Close();
  FProtocol = value;
}

void TBaseSocket::SetSockType(TSocketType value) {
  if (value == FSockType) return;
  Close();
  FSockType = value;
}

void TBaseSocket::NotifyCreateHandle() {
  if (FActive && FOnCreateHandle) FOnCreateHandle(*this);
}

void TBaseSocket::NotifyDestroyHandle() {
  if (FOnDestroyHandle) FOnDestroyHandle(*this);
}

void TBaseSocket::NotifySocketError() { ReportError(errno); }

void TBaseSocket::ReportError(int err) {
  if (FOnError) FOnError(*this, err);
}

int TBaseSocket::PeekBuf(void* buf, int bufSize) { return ReceiveBuf(buf, bufSize, MSG_PEEK); }

int TBaseSocket::ReceiveBuf(void* buf, int bufSize, int flags) {
  // A negative size is clamped to 0, so the cast to size_t cannot yield a huge length.
  if (bufSize < 0) bufSize = 0;
  ssize_t n;
  do {
    n = ::recv(FSocket, buf, static_cast<size_t>(bufSize), flags);
  } while (n < 0 && errno == EINTR);
  // The narrowing to int cannot lose bytes, because the count is at most bufSize, which is an int.
  return CheckSocketResult(static_cast<int>(n));
}

int TBaseSocket::SendBuf(const void* buf, int bufSize, int flags) {
  if (bufSize < 0) bufSize = 0;
  ssize_t n;
  do {
    n = ::send(FSocket, buf, static_cast<size_t>(bufSize), flags | kSendFlags);
  } while (n < 0 && errno == EINTR);
  return CheckSocketResult(static_cast<int>(n));
}

int TBaseSocket::SendBufNoWait(const void* buf, int bufSize) {
  if (bufSize < 0) bufSize = 0;
  ssize_t n;
  do {
    n = ::send(FSocket, buf, static_cast<size_t>(bufSize), MSG_DONTWAIT | kSendFlags);
  } while (n < 0 && errno == EINTR);
  // A full send queue returns 0 and fires no OnError; a zero-length buffer also returns 0.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return CheckSocketResult(static_cast<int>(n));
}

bool TBaseSocket::Select(bool* readReady, bool* writeReady, bool* exceptFlag, int timeoutMs) {
  if (!FActive) return false;
  // Only the asked conditions are requested. poll reports POLLHUP, POLLERR and POLLNVAL whether
  // asked or not.
  pollfd entry{FSocket, 0, 0};
  if (readReady) entry.events |= POLLIN;
  if (writeReady) entry.events |= POLLOUT;
  if (exceptFlag) entry.events |= POLLPRI;
  int n = CheckSocketResult(PollNoIntr(&entry, 1, timeoutMs));
  // On a time-out (n == 0) the flags are left as the caller set them, so callers initialise them
  // first.
  if (n <= 0) return false;
  // poll succeeds for a descriptor that is not open, so CheckSocketResult has reported nothing;
  // EBADF is reported here by hand.
  if (entry.revents & POLLNVAL) {
    ReportError(EBADF);
    return false;
  }
  // The same classes as select(): input, end of connection and pending errors count as readable.
  bool readable = (entry.revents & (POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR)) != 0;
  // POLLERR also counts as writable, so the next send surfaces the pending error.
  bool writable = (entry.revents & (POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR)) != 0;
  bool urgent = (entry.revents & POLLPRI) != 0;
  bool result = false;
  // Each asked flag is assigned. If read and write were asked and only POLLOUT came back,
  // readReady is false, writeReady is true, and the call returns true.
  if (readReady) result |= (*readReady = readable);
  if (writeReady) result |= (*writeReady = writable);
  if (exceptFlag) result |= (*exceptFlag = urgent);
  return result;
}

std::string TBaseSocket::Receiveln(const std::string& eol) {
  std::string result;
  char chunk[511];
  for (;;) {
    // Peeks first, so only the bytes through the end of line are consumed and anything after it
    // stays queued for the next read.
    int n = PeekBuf(chunk, sizeof chunk);
    if (n <= 0) break;
    std::string_view peeked(chunk, static_cast<size_t>(n));
    size_t at = eol.empty() ? std::string_view::npos : peeked.find(eol);
    // For a peek of "abc\r\nxyz" with eol "\r\n": at is 3 and take is 5, so "abc\r\n" is consumed
    // and "abc" appended. An empty eol reads until end of connection or an error.
    size_t take = at == std::string_view::npos ? peeked.size() : at + eol.size();
    int got = ReceiveBuf(chunk, static_cast<int>(take));
    if (got <= 0) break;
    if (at != std::string_view::npos) {
      result.append(chunk, at);
      break;
    }
    result.append(chunk, static_cast<size_t>(got));
  }
  return result;
}

int TBaseSocket::Sendln(const std::string& s, const std::string& eol) {
  std::string line = s + eol;
  return SendBuf(line.data(), static_cast<int>(line.size()));
}

int TBaseSocket::SendStream(std::istream* stream) {
  if (!stream) return 0;
  char chunk[512];
  for (;;) {
    stream->read(chunk, sizeof chunk);
    // gcount also counts the final short read, which sets the stream's eof and fail bits. The loop
    // ends when a read yields no bytes.
    auto n = stream->gcount();
    if (n <= 0) break;
    if (SendBuf(chunk, static_cast<int>(n)) < 0) break;
  }
  // Always returns 0; a failed send is visible only through OnError.
  return 0;
}

bool TBaseSocket::WaitForData(int timeoutMs) {
  bool readable = false;
  bool exceptional = false;
  if (!Select(&readable, nullptr, &exceptional, timeoutMs)) return false;
  // Urgent data makes this false even when input is pending.
  if (!readable || exceptional) return false;
  char byte;
  // A peer that closed the connection is readable (POLLHUP), but its peek returns 0, so this
  // returns false.
  return PeekBuf(&byte, 1) == 1;
}

// ---------------------------------------------------------------------------------------------------------
// TIpSocket

TIpSocket::TIpSocket() {
  FDomain = TSocketDomain::pfInet;
  // Protocol 0 lets socket() choose the default protocol for the type.
  FProtocol = 0;
}

void TIpSocket::SetLocalHost(const TSocketHost& value) {
  if (value == FLocalHost) return;
  Close();
  FLocalHost = value;
}

void TIpSocket::SetLocalPort(const TSocketPort& value) {
  if (value == FLocalPort) return;
  Close();
  FLocalPort = value;
}

void TIpSocket::SetRemoteHost(const TSocketHost& value) {
  if (value == FRemoteHost) return;
  Close();
  FRemoteHost = value;
}

void TIpSocket::SetRemotePort(const TSocketPort& value) {
  if (value == FRemotePort) return;
  Close();
  FRemotePort = value;
}

TSockAddrIn TIpSocket::GetSocketAddr(const TSocketHost& host, const TSocketPort& port) {
  TSockAddrIn addr{};
  addr.sin_family = AF_INET;
  std::string dotted = LookupHostAddr(host);
  // An unresolvable host becomes INADDR_NONE and an invalid port (-1) becomes 0; the caller cannot
  // tell either from a real value.
  addr.sin_addr.s_addr = dotted.empty() ? INADDR_NONE : ::inet_addr(dotted.c_str());
  int portNumber = LookupPort(port);
  addr.sin_port = htons(static_cast<uint16_t>(portNumber < 0 ? 0 : portNumber));
  return addr;
}

// GetSocketAddr for connect and bind: an unknown host or a port text that is no port fails with EINVAL
// through OnError instead of binding to a port the system picks.
bool TIpSocket::ResolveSocketAddr(const TSocketHost& host, const TSocketPort& port, TSockAddrIn& addr) {
  // The port is checked first because GetSocketAddr turns -1 into port 0, which bind would treat
  // as "any free port".
  if (LookupPort(port) < 0) {
    ReportError(EINVAL);
    return false;
  }
  addr = GetSocketAddr(host, port);
  return true;
}

std::string TIpSocket::LookupHostAddr(const std::string& hostName) {
  // Empty text means the wildcard address, so Bind listens on every interface.
  if (hostName.empty()) return "0.0.0.0";
  if (hostName[0] >= '0' && hostName[0] <= '9')
    return IsValidIPv4Address(hostName) ? hostName : std::string();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* answer = nullptr;
  if (::getaddrinfo(hostName.c_str(), nullptr, &hints, &answer) != 0 || !answer) return {};
  std::string result;
  for (addrinfo* it = answer; it; it = it->ai_next) {
    // The length check keeps the memcpy of a full sockaddr_in within the entry the resolver
    // returned.
    if (it->ai_family == AF_INET && it->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in found;
      std::memcpy(&found, it->ai_addr, sizeof found);
      result = HostToStr(found.sin_addr.s_addr);
      break;
    }
  }
  ::freeaddrinfo(answer);
  return result;
}

std::string TIpSocket::LookupHostName(const std::string& ipAddr) {
  in_addr address{};
  // inet_pton accepts only the strict four-part dotted form.
  if (::inet_pton(AF_INET, ipAddr.c_str(), &address) != 1) return {};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = address;
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes a missing name a failure instead of returning the numeric text.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
    return {};
  return host;
}

int TIpSocket::LookupPort(const std::string& serviceName, const std::string& protocolName) {
  if (serviceName.empty()) return 0;
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  // The reentrant call writes into the caller's scratch buffer. s_port is in network order, hence
  // ntohs.
  if (::getservbyname_r(serviceName.c_str(), protocolName.empty() ? nullptr : protocolName.c_str(), &entry,
                        scratch, sizeof scratch, &found) == 0 &&
      found)
    return ntohs(static_cast<uint16_t>(found->s_port));
  int port = 0;
  // "http" resolves through the services database, "8080" gives 8080, and "x" gives -1.
  return ParseDecimalPort(serviceName, port) ? port : -1;
}

int TIpSocket::LookupProtocol(const std::string& protocolName) {
  protoent entry{};
  protoent* found = nullptr;
  char scratch[1024];
  if (::getprotobyname_r(protocolName.c_str(), &entry, scratch, sizeof scratch, &found) == 0 && found)
    return found->p_proto;
  // An unknown name also gives 0, the same value socket() takes as "default protocol".
  return 0;
}

std::string TIpSocket::LocalHostName() {
  char name[256] = {};
  // The zeroed buffer and the size - 1 keep a terminator even when the name is truncated.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string TIpSocket::LocalDomainName() {
  char name[256] = {};
  if (::getdomainname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string TIpSocket::LocalHostAddr() { return LookupHostAddr(LocalHostName()); }

std::string TIpSocket::HostToStr(uint32_t host) { return IPToString(host); }

std::string TIpSocket::SockAddrPortToStr(const TSockAddrIn& sockAddr) {
  return std::to_string(ntohs(sockAddr.sin_port));
}

uint32_t TIpSocket::HostStrToAddr(const std::string& host) { return ::inet_addr(host.c_str()); }

bool TIpSocket::IsIPv4AddressValid(const std::string& ipAddr) { return IsValidIPv4Address(ipAddr); }

int TIpSocket::ReceiveFrom(void* buf, int bufSize, TSockAddrIn& from, socklen_t& len, int flags) {
  if (bufSize < 0) bufSize = 0;
  ssize_t n;
  do {
    // Reset on every retry, because recvfrom overwrites len with the sender's actual length.
    len = sizeof(TSockAddrIn);
    n = ::recvfrom(FSocket, buf, static_cast<size_t>(bufSize), flags, reinterpret_cast<sockaddr*>(&from),
                   &len);
  } while (n < 0 && errno == EINTR);
  return CheckSocketResult(static_cast<int>(n));
}

int TIpSocket::SendTo(const void* buf, int bufSize, const TSockAddrIn& to, int flags) {
  if (bufSize < 0) bufSize = 0;
  ssize_t n;
  do {
    n = ::sendto(FSocket, buf, static_cast<size_t>(bufSize), flags | kSendFlags,
                 reinterpret_cast<const sockaddr*>(&to), sizeof(TSockAddrIn));
  } while (n < 0 && errno == EINTR);
  return CheckSocketResult(static_cast<int>(n));
}

bool TIpSocket::SetTCPNoDelay(bool enable) {
  int value = enable ? 1 : 0;
  return CheckSocketResult(::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value)) == 0;
}

bool TIpSocket::SetReuseAddr(bool enable) {
  int value = enable ? 1 : 0;
  return CheckSocketResult(::setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value)) == 0;
}

bool TIpSocket::SetKeepAlive(int idleS, int intervalS, int probes, int userTimeoutMs) {
  const int on = 1;
  // TCP_USER_TIMEOUT takes an unsigned millisecond count.
  const unsigned timeout = static_cast<unsigned>(userTimeoutMs);
  // Every option is tried even after one fails. These calls bypass CheckSocketResult, so a failure
  // fires no OnError and shows only as false.
  bool ok = ::setsockopt(FSocket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
  ok = ::setsockopt(FSocket, IPPROTO_TCP, TCP_KEEPIDLE, &idleS, sizeof idleS) == 0 && ok;
  ok = ::setsockopt(FSocket, IPPROTO_TCP, TCP_KEEPINTVL, &intervalS, sizeof intervalS) == 0 && ok;
  ok = ::setsockopt(FSocket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0 && ok;
  ok = ::setsockopt(FSocket, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout) == 0 && ok;
  return ok;
}

void TIpSocket::ReadLocalAddr() {
  TSockAddrIn local{};
  socklen_t len = sizeof local;
  // Gets the port the system chose when LocalPort was "0" or empty. If getsockname fails, the
  // fields keep their old values.
  if (::getsockname(FSocket, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    FLocalAddr = local;
    // Fields are written directly; going through SetLocalHost or SetLocalPort would close the
    // socket just bound.
    FLocalHost = HostToStr(local.sin_addr.s_addr);
    FLocalPort = SockAddrPortToStr(local);
  }
}

bool TIpSocket::Bind() {
  if (!FActive) return false;
  TSockAddrIn addr{};
  if (!ResolveSocketAddr(FLocalHost, FLocalPort, addr)) return false;
  bool ok = CheckSocketResult(::bind(FSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr)) == 0;
  if (ok) ReadLocalAddr();
  return ok;
}

// ---------------------------------------------------------------------------------------------------------
// TCustomIpClient

TCustomIpClient::~TCustomIpClient() { TCustomIpClient::Close(); }

void TCustomIpClient::Open() {
  TBaseSocket::Open();
  // The base Open returns early on an active socket, so this check makes a repeated Open on a
  // connected client do nothing.
  if (!FActive || FConnected) return;
  if (!FRemoteHost.empty() && !FRemotePort.empty()) {
    TSockAddrIn addr{};
    if (!ResolveSocketAddr(FRemoteHost, FRemotePort, addr)) {
      Close();
      return;
    }
    int result = ::connect(FSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // A connect interrupted by a signal goes on in the kernel, so the code waits for writability
    // and reads SO_ERROR instead of calling connect again.
    if (result == -1 && errno == EINTR) {
      // The connection goes on in the background; wait for its outcome.
      pollfd entry{FSocket, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (PollNoIntr(&entry, 1, -1) > 0 && ::getsockopt(FSocket, SOL_SOCKET, SO_ERROR, &err, &len) == 0)
        result = err == 0 ? 0 : -1;
      // Puts the connect's own error into errno, so CheckSocketResult reports that error rather
      // than whatever the poll left.
      if (err != 0) errno = err;
    }
    CheckSocketResult(result);
    FConnected = result == 0;
    if (!FConnected) {
      // Closing on failure leaves no half-set-up descriptor behind.
      Close();
      return;
    }
    FRemoteAddr = addr;
    ReadLocalAddr();
    NotifyConnect();
  } else {
    // With no remote end set, the socket is only bound, for example a datagram socket that
    // receives.
    Bind();
  }
}

void TCustomIpClient::Adopt(int fd, const TSockAddrIn& peer) {
  // A reused object lets go of its old descriptor quietly: it is handed a new connection, not closed
  // by its user, so none of its events fire.
  if (FSocket >= 0) ::close(FSocket);
  FSocket = fd;
  // A negative fd leaves the client inactive and unconnected.
  FActive = fd >= 0;
  FConnected = FActive;
  FRemoteAddr = peer;
  FRemoteHost = HostToStr(peer.sin_addr.s_addr);
  FRemotePort = SockAddrPortToStr(peer);
}

void TCustomIpClient::Close() {
  if (FConnected) {
    // Every failure goes to OnError, ENOTCONN of a peer that already went away included.
    CheckSocketResult(::shutdown(FSocket, SHUT_RDWR));
    FConnected = false;
    // OnDisconnect fires before the OnDestroyHandle that TBaseSocket::Close fires next.
    NotifyDisconnect();
  }
  TBaseSocket::Close();
}

bool TCustomIpClient::Connect() {
  Open();
  return FConnected;
}

void TCustomIpClient::NotifyConnect() {
  if (FOnConnect) FOnConnect(*this);
}

void TCustomIpClient::NotifyDisconnect() {
  if (FOnDisconnect) FOnDisconnect(*this);
}

TUdpSocket::TUdpSocket() {
  FSockType = TSocketType::stDgram;
  FProtocol = IPPROTO_UDP;
}

TRawSocket::TRawSocket() {
  FSockType = TSocketType::stRaw;
  FProtocol = IPPROTO_RAW;
}

// ---------------------------------------------------------------------------------------------------------
// TCustomTcpServer

TCustomTcpServer::~TCustomTcpServer() { TCustomTcpServer::Close(); }

void TCustomTcpServer::Open() {
  TBaseSocket::Open();
  if (!FActive) return;
  // SO_REUSEADDR only takes effect when set before bind. If Bind fails, the descriptor stays open
  // but is not listening.
  SetReuseAddr(true);
  if (!Bind()) return;
  if (!FListening) FListening = CheckSocketResult(::listen(FSocket, 128)) == 0;
}

void TCustomTcpServer::Close() {
  FListening = false;
  TBaseSocket::Close();
}

void TCustomTcpServer::SetServerBlockMode(TServerSocketBlockMode value) {
  if (value == FServerBlockMode) return;
  Close();
  FServerBlockMode = value;
  // The mode is mirrored into FBlockMode, which Open and Accept read. The socket is already
  // closed, so SetBlockMode's own Close does nothing.
  SetBlockMode(value == TServerSocketBlockMode::bmBlocking ? TSocketBlockMode::bmBlocking
                                                           : TSocketBlockMode::bmNonBlocking);
}

bool TCustomTcpServer::Accept(std::unique_ptr<TCustomIpClient>& clientSocket) {
  TSockAddrIn addr{};
  socklen_t len = sizeof addr;
  int fd;
  do {
    // Reset on each retry, because accept4 overwrites it.
    len = sizeof addr;
    fd = ::accept4(FSocket, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (CheckSocketResult(fd) == -1) return false;
  if (!clientSocket) clientSocket = std::make_unique<TCustomIpClient>();
  TCustomIpClient& client = *clientSocket;
  client.Adopt(fd, addr);
  client.FDomain = FDomain;
  client.FSockType = FSockType;
  client.FProtocol = FProtocol;
  client.FBlockMode = FBlockMode;
  // On Linux an accepted descriptor does not inherit O_NONBLOCK from the listener, so the server's
  // mode is applied here.
  if (FBlockMode == TSocketBlockMode::bmNonBlocking) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  NotifyAccept(client);
  return true;
}

bool TCustomTcpServer::Accept() {
  std::unique_ptr<TCustomIpClient> client;
  return Accept(client);
}

bool TCustomTcpServer::WaitForConnection() {
  bool readable = false;
  bool exceptional = false;
  // A listening socket becomes readable when a connection is pending. This waits without limit.
  return Select(&readable, nullptr, &exceptional, -1) && readable && !exceptional;
}

void TCustomTcpServer::NotifyAccept(TCustomIpClient& clientSocket) {
  if (FOnAccept) FOnAccept(*this, clientSocket);
}

// ---------------------------------------------------------------------------------------------------------
// TSocketSet

namespace {
constexpr short kReadEvents = POLLIN | POLLRDNORM;
}

TSocketSet::TSocketSet(uint32_t maxSockets) {
  // Rounds up: 2500 sockets need 2 full sets plus a partial one, so 3 sets. Zero still gets one
  // set.
  if (maxSockets <= kSetSize)
    FNumSets = 1;
  else
    FNumSets = static_cast<int>(maxSockets / kSetSize + (maxSockets % kSetSize != 0 ? 1 : 0));
  auto count = static_cast<size_t>(FNumSets);
  cs = std::make_unique<std::mutex[]>(count);
  ReadFds = std::make_unique<TPollFDSet[]>(count);  // value-initialised: all zero
  fds = std::make_unique<TPollFDSet[]>(count);
  FPolled = std::make_unique<int[]>(count);
}

TSocketSet::~TSocketSet() = default;

int TSocketSet::CurrentSetIndex() const { return FNextSet.load(); }

void TSocketSet::AddSocket(int socket) {
  int i = FNextSet.load();
  std::lock_guard<std::mutex> lock(cs[static_cast<size_t>(i)]);
  TPollFDSet& set = ReadFds[static_cast<size_t>(i)];
  // When the set is full the descriptor is dropped, yet the index still advances below.
  if (set.fd_count < kSetSize) {
    set.fd_array[set.fd_count] = pollfd{socket, kReadEvents, 0};
    ++set.fd_count;
  }
  // With three sets, successive adds go to sets 0, 1, 2, 0 and so on; with one set the index stays
  // 0.
  if (FNumSets >= 2) FNextSet.store(i + 1 >= FNumSets ? 0 : i + 1);
}

void TSocketSet::RemoveSocket(int socket, int idx) {
  if (idx < 0 || idx >= FNumSets) return;
  std::lock_guard<std::mutex> lock(cs[static_cast<size_t>(idx)]);
  TPollFDSet& set = ReadFds[static_cast<size_t>(idx)];
  for (uint32_t i = 0; i < set.fd_count; ++i) {
    if (set.fd_array[i].fd != socket) continue;
    // Shifts the tail left to keep order: removing b from [a,b,c] leaves [a,c], and the freed last
    // slot is zeroed. Only the first match is removed.
    std::memmove(&set.fd_array[i], &set.fd_array[i + 1], (set.fd_count - i - 1) * sizeof(pollfd));
    --set.fd_count;
    set.fd_array[set.fd_count] = pollfd{};
    return;
  }
}

bool TSocketSet::Select(int timeoutMs, int& socketsReady, int idx) {
  socketsReady = 0;
  if (idx < 0 || idx >= FNumSets) return false;
  auto i = static_cast<size_t>(idx);
  TPollFDSet& work = fds[i];
  uint32_t count;
  {
    // Copied under the lock, then polled without it. Adds and removes made during the poll take
    // effect at the next Select.
    std::lock_guard<std::mutex> lock(cs[i]);
    const TPollFDSet& master = ReadFds[i];
    count = master.fd_count;
    std::memcpy(work.fd_array, master.fd_array, count * sizeof(pollfd));
  }
  // The working set's fd_count is reused below for the ready count, so the number of polled
  // entries is kept here for SocketReady.
  FPolled[i] = static_cast<int>(count);
  int n = PollNoIntr(work.fd_array, count, timeoutMs);
  // A failure stores 0, so SocketReady answers false for every descriptor until the next Select.
  work.fd_count = static_cast<uint32_t>(n < 0 ? 0 : n);
  socketsReady = n;
  return n > 0;
}

bool TSocketSet::SocketReady(int socket, int idx) const {
  if (idx < 0 || idx >= FNumSets) return false;
  auto i = static_cast<size_t>(idx);
  const TPollFDSet& work = fds[i];
  if (work.fd_count == 0) return false;
  // Scans every polled entry, because poll does not move ready entries to the front. Only POLLIN
  // and POLLRDNORM count here; a hang-up or error alone leaves the answer false.
  for (int k = 0; k < FPolled[i]; ++k) {
    if (work.fd_array[k].fd == socket) return (work.fd_array[k].revents & kReadEvents) != 0;
  }
  return false;
}

}  // namespace orvex
