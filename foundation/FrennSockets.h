#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

namespace orvex {

// Thin wrappers over the BSD socket calls. Every operation is one system call; a failed call calls
// OnError (Sender, errno) and hands -1 (or false) back. Nothing here throws for a socket failure, and
// sends never raise SIGPIPE: a peer that closed the connection makes a send return -1 (EPIPE).
//
// Threads: a socket object has no lock and is used by one thread at a time, except that one thread may
// send on a connected socket while another receives on it. Events fire on the thread making the call.

enum class TSocketDomain : int {
  pfUnspec = 0,
  pfLocal = 1,
  pfUnix = 1,
  pfFile = 1,
  pfInet = 2,
  pfAx25 = 3,
  pfIpx = 4,
  pfAppleTalk = 5,
  pfNetRom = 6,
  pfBridge = 7,
  pfAtmPvc = 8,
  pfX25 = 9,
  pfInet6 = 10,
  pfRose = 11,
  pfDecNet = 12,
  pfNetbeui = 13,
  pfSecurity = 14,
  pfKey = 15,
  pfNetLink = 16,
  pfRoute = 16,
  pfPacket = 17,
  pfAsh = 18,
  pfEcoNet = 19,
  pfAtmSvc = 20,
  pfSna = 22,
  pfIrda = 23,
  pfMax = 35
};
enum class TSocketType : int { stStream = 1, stDgram = 2, stRaw = 3, stRdm = 4, stSeqPacket = 5 };
enum class TSocketBlockMode { bmBlocking, bmNonBlocking };
enum class TServerSocketBlockMode { bmBlocking, bmNonBlocking };

int MapDomain(TSocketDomain domain) noexcept;
int MapSockType(TSocketType sockType) noexcept;

// The 16-byte IPv4 socket address (family, port and address in network order).
using TSockAddrIn = sockaddr_in;
static_assert(sizeof(TSockAddrIn) == 16, "TSockAddrIn must be 16 bytes");

using TSocketHost = std::string;  // dotted IPv4 address or host name
using TSocketPort = std::string;  // decimal port or service name

class TBaseSocket;
class TCustomIpClient;
using TSocketNotifyEvent = std::function<void(TBaseSocket& sender)>;
using TSocketErrorEvent = std::function<void(TBaseSocket& sender, int socketError)>;
using TSocketAcceptEvent = std::function<void(TBaseSocket& sender, TCustomIpClient& clientSocket)>;

class TBaseSocket {
 public:
  TBaseSocket() = default;
  virtual ~TBaseSocket();
  TBaseSocket(const TBaseSocket&) = delete;
  TBaseSocket& operator=(const TBaseSocket&) = delete;

  // When result is -1: NotifySocketError. Returns result unchanged.
  virtual int CheckSocketResult(int result);
  virtual void Open();
  virtual void Close();

  bool Active() const noexcept { return FActive; }
  void SetActive(bool value);
  TSocketBlockMode BlockMode() const noexcept { return FBlockMode; }
  void SetBlockMode(TSocketBlockMode value);
  TSocketDomain Domain() const noexcept { return FDomain; }
  void SetDomain(TSocketDomain value);
  uint16_t Protocol() const noexcept { return FProtocol; }
  void SetProtocol(uint16_t value);
  TSocketType SockType() const noexcept { return FSockType; }
  void SetSockType(TSocketType value);
  int Handle() const noexcept { return FSocket; }

  void SetOnCreateHandle(TSocketNotifyEvent handler) { FOnCreateHandle = std::move(handler); }
  void SetOnDestroyHandle(TSocketNotifyEvent handler) { FOnDestroyHandle = std::move(handler); }
  void SetOnError(TSocketErrorEvent handler) { FOnError = std::move(handler); }

  // recv with MSG_PEEK: bytes available (not consumed), 0 at end of connection, -1.
  int PeekBuf(void* buf, int bufSize);
  // recv: bytes received, 0 at end of connection, -1.
  int ReceiveBuf(void* buf, int bufSize, int flags = 0);
  // send (MSG_NOSIGNAL always added): bytes sent, -1. A stream send may be partial.
  int SendBuf(const void* buf, int bufSize, int flags = 0);
  // Send that never blocks (MSG_DONTWAIT): bytes that went out (possibly fewer than bufSize on a stream),
  // 0 when nothing could go out at once (the send queue is full; no error event), -1 on failure.
  int SendBufNoWait(const void* buf, int bufSize);
  // Waits up to timeoutMs (negative: no limit) for the asked conditions; each flag pointer may be null.
  // Readable covers pending input, end of connection and a pending error (a read then reports it);
  // the exception condition is urgent data. True when at least one asked condition holds.
  bool Select(bool* readReady, bool* writeReady, bool* exceptFlag, int timeoutMs);
  // Reads a line up to eol (consumed, not returned); stops early at end of connection or error.
  std::string Receiveln(const std::string& eol = "\r\n");
  int Sendln(const std::string& s, const std::string& eol = "\r\n");
  // Sends the stream from its position in chunks of 512 bytes until it ends or a send fails. Returns 0.
  int SendStream(std::istream* stream);
  bool WaitForData(int timeoutMs);

 protected:
  virtual void NotifyCreateHandle();
  virtual void NotifyDestroyHandle();
  virtual void NotifySocketError();
  // Reports err (already read from errno by the caller) through OnError.
  void ReportError(int err);

  bool FActive = false;
  TSocketBlockMode FBlockMode = TSocketBlockMode::bmBlocking;
  TSocketDomain FDomain = TSocketDomain::pfUnspec;
  uint16_t FProtocol = 0;
  int FSocket = -1;
  TSocketType FSockType = TSocketType::stStream;
  TSocketNotifyEvent FOnCreateHandle;
  TSocketNotifyEvent FOnDestroyHandle;
  TSocketErrorEvent FOnError;
};

class TIpSocket : public TBaseSocket {
 public:
  TIpSocket();

  const TSocketHost& LocalHost() const noexcept { return FLocalHost; }
  void SetLocalHost(const TSocketHost& value);
  const TSocketPort& LocalPort() const noexcept { return FLocalPort; }
  void SetLocalPort(const TSocketPort& value);
  const TSocketHost& RemoteHost() const noexcept { return FRemoteHost; }
  void SetRemoteHost(const TSocketHost& value);
  const TSocketPort& RemotePort() const noexcept { return FRemotePort; }
  void SetRemotePort(const TSocketPort& value);
  const TSockAddrIn& LocalAddr() const noexcept { return FLocalAddr; }
  const TSockAddrIn& RemoteAddr() const noexcept { return FRemoteAddr; }

  // Family 2, address of LookupHostAddr(host) (all ones when it gives nothing), port of LookupPort(port)
  // (0 when the text is no valid port).
  TSockAddrIn GetSocketAddr(const TSocketHost& host, const TSocketPort& port);
  // "" -> "0.0.0.0"; a text starting with a digit -> itself when it is a valid dotted address, else "";
  // any other text is resolved (thread-safe resolver) to its first IPv4 address, "" when it does not.
  std::string LookupHostAddr(const std::string& hostName);
  // Reverse look-up; "" when the text is no valid address or nothing is found.
  std::string LookupHostName(const std::string& ipAddr);
  // 0 for ""; the port of the named service (protocol may be empty = any); else the text as a decimal
  // port; -1 when it is neither.
  int LookupPort(const std::string& serviceName, const std::string& protocolName = "");
  int LookupProtocol(const std::string& protocolName);
  std::string LocalHostName();
  std::string LocalDomainName();
  std::string LocalHostAddr();
  static std::string HostToStr(uint32_t host);
  static std::string SockAddrPortToStr(const TSockAddrIn& sockAddr);
  static uint32_t HostStrToAddr(const std::string& host);
  bool IsIPv4AddressValid(const std::string& ipAddr);

  // recvfrom; from receives the sender, len its length. Bytes received or -1.
  int ReceiveFrom(void* buf, int bufSize, TSockAddrIn& from, socklen_t& len, int flags = 0);
  // sendto (MSG_NOSIGNAL always added). Bytes sent or -1.
  int SendTo(const void* buf, int bufSize, const TSockAddrIn& to, int flags = 0);
  bool SetTCPNoDelay(bool enable);
  bool SetReuseAddr(bool enable);
  // A connected TCP socket probes a silent peer: after `idleS` seconds without traffic, a keep-alive probe
  // every `intervalS` seconds, and the connection fails once `probes` went unanswered or data sent stayed
  // unacknowledged for `userTimeoutMs` (TCP_USER_TIMEOUT, which also ends the probing at that age). The
  // next read then reports the error. False when an option could not be set.
  bool SetKeepAlive(int idleS, int intervalS, int probes, int userTimeoutMs);
  // Binds to LocalHost:LocalPort and reads the bound address back into LocalHost/LocalPort.
  bool Bind();

 protected:
  TSocketHost FLocalHost;
  TSocketPort FLocalPort;
  TSocketHost FRemoteHost;
  TSocketPort FRemotePort;
  TSockAddrIn FLocalAddr{};
  TSockAddrIn FRemoteAddr{};

  bool ResolveSocketAddr(const TSocketHost& host, const TSocketPort& port, TSockAddrIn& addr);
  void ReadLocalAddr();
};

class TCustomIpClient : public TIpSocket {
 public:
  TCustomIpClient() = default;
  ~TCustomIpClient() override;

  // Opens the descriptor, then connects to RemoteHost:RemotePort when both are set, else binds to
  // LocalHost:LocalPort. A failed connect closes the descriptor again.
  void Open() override;
  // Shuts a connected socket down (both directions), then closes it.
  void Close() override;
  bool Connect();
  // Takes over a connected stream descriptor accepted elsewhere (releasing what it held before without
  // any of its events): it becomes active and connected with peer in RemoteHost/RemotePort/RemoteAddr.
  // The client then owns fd.
  void Adopt(int fd, const TSockAddrIn& peer);
  void Disconnect() { Close(); }
  bool Connected() const noexcept { return FConnected; }

  void SetOnConnect(TSocketNotifyEvent handler) { FOnConnect = std::move(handler); }
  void SetOnDisconnect(TSocketNotifyEvent handler) { FOnDisconnect = std::move(handler); }

 protected:
  virtual void NotifyConnect();
  virtual void NotifyDisconnect();

  bool FConnected = false;
  TSocketNotifyEvent FOnConnect;
  TSocketNotifyEvent FOnDisconnect;

 private:
  friend class TCustomTcpServer;
};

class TTcpClient : public TCustomIpClient {};

class TUdpSocket : public TCustomIpClient {
 public:
  TUdpSocket();
};

class TRawSocket : public TIpSocket {
 public:
  TRawSocket();
};

class TCustomTcpServer : public TIpSocket {
 public:
  TCustomTcpServer() = default;
  ~TCustomTcpServer() override;

  // Opens the descriptor, binds to LocalHost:LocalPort (address reuse on, so a restart is not refused
  // while old connections linger in TIME_WAIT) and listens with a backlog of 128.
  void Open() override;
  void Close() override;

  TServerSocketBlockMode ServerBlockMode() const noexcept { return FServerBlockMode; }
  void SetServerBlockMode(TServerSocketBlockMode value);
  bool Listening() const noexcept { return FListening; }
  void SetOnAccept(TSocketAcceptEvent handler) { FOnAccept = std::move(handler); }

  // Accepts one connection into clientSocket (created when empty; the caller owns it), which becomes
  // active and connected with the peer in RemoteHost/RemotePort/RemoteAddr. A reused object's old
  // descriptor is released without any of its events. Fires OnAccept.
  bool Accept(std::unique_ptr<TCustomIpClient>& clientSocket);
  // Accepts into a temporary client, fires OnAccept, then closes that connection.
  bool Accept();
  bool WaitForConnection();

 protected:
  virtual void NotifyAccept(TCustomIpClient& clientSocket);

  TServerSocketBlockMode FServerBlockMode = TServerSocketBlockMode::bmBlocking;
  bool FListening = false;
  TSocketAcceptEvent FOnAccept;
};

class TTcpServer : public TCustomTcpServer {};

// True when inet_addr accepts the text and it is not 255.255.255.255.
bool IsValidIPv4Address(const std::string& text);

// Lets one thread wait for input on many descriptors. Descriptors live in sets of up to 1024 entries,
// each with its own lock; Select polls a copy of one set outside its lock, so AddSocket and RemoveSocket
// (any thread) never wait for a poll. Select and SocketReady on one set index belong to one thread.
// Remove a descriptor from the set before closing it.
struct TPollFDSet {
  uint32_t fd_count;
  pollfd fd_array[1024];
};
static_assert(sizeof(TPollFDSet) == 8196, "TPollFDSet must be 8196 bytes");

class TSocketSet {
 public:
  static constexpr int kSetSize = 1024;

  explicit TSocketSet(uint32_t maxSockets);
  ~TSocketSet();
  TSocketSet(const TSocketSet&) = delete;
  TSocketSet& operator=(const TSocketSet&) = delete;

  int NumSets() const noexcept { return FNumSets; }
  // The set the next AddSocket uses; read it before AddSocket to know where a descriptor went.
  int CurrentSetIndex() const;
  // Adds the descriptor to set CurrentSetIndex (silently ignored when that set is full) and moves
  // CurrentSetIndex on round robin. Any thread.
  void AddSocket(int socket);
  // Removes the descriptor from set idx, keeping the order of the others. Any thread.
  void RemoveSocket(int socket, int idx);
  // Waits up to timeoutMs (negative: no limit) for input on set idx. socketsReady := the poll result
  // (0 on time-out, -1 on failure). True when at least one descriptor is ready.
  bool Select(int timeoutMs, int& socketsReady, int idx);
  // After Select on set idx: true when that descriptor has input.
  bool SocketReady(int socket, int idx) const;

 private:
  std::unique_ptr<std::mutex[]> cs;
  std::unique_ptr<TPollFDSet[]> ReadFds;  // master sets, guarded by cs[i]
  std::unique_ptr<TPollFDSet[]> fds;      // working sets, owned by the selecting thread of each index
  std::unique_ptr<int[]> FPolled;         // entries polled in the latest Select of each set
  int FNumSets = 1;
  std::atomic<int> FNextSet{0};  // advanced under the lock of the set being added to
};

}  // namespace orvex
