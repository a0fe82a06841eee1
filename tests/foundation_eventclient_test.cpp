// The event-driven TCP and UDP clients: the order of their events in synchronous and asynchronous mode,
// against peers made from plain sockets in the test. The asynchronous cases run under ThreadSanitizer in
// CI (suite names start with EventClient).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/FrennBuffer.h"
#include "foundation/FrennSockets.h"
#include "foundation/FrennTcpCli.h"
#include "foundation/FrennUDPCli.h"
#include "support/RunProcess.h"

namespace orvex {
namespace {

using orvex::testing::WaitUntil;

// Events as they fire, from any thread.
class EventLog {
 public:
  // Locks because in asynchronous mode events fire on the client's thread while the test thread
  // reads the log.
  void Add(const std::string& event) {
    std::lock_guard lock(FLock);
    FEvents.push_back(event);
  }
  // Returns a copy taken under the lock, so callers iterate without holding it.
  std::vector<std::string> Events() const {
    std::lock_guard lock(FLock);
    return FEvents;
  }
  size_t Count(const std::string& event) const {
    std::lock_guard lock(FLock);
    size_t n = 0;
    // The bool comparison adds 1 for each matching entry.
    for (const auto& e : FEvents) n += e == event;
    return n;
  }
  // Hands the count check to WaitUntil; the tests assert its result so that no wait goes beyond
  // timeoutMs.
  bool WaitCount(const std::string& event, size_t n, int timeoutMs = 10000) const {
    return WaitUntil([&] { return Count(event) >= n; }, timeoutMs);
  }
  void Clear() {
    std::lock_guard lock(FLock);
    FEvents.clear();
  }

 private:
  // Mutable so the const readers can still lock it.
  mutable std::mutex FLock;
  std::vector<std::string> FEvents;
};

using Events = std::vector<std::string>;

// A TCP listener on a free loopback port.
class Listener {
 public:
  // Port 0 lets the kernel choose a free port; Open reads the chosen one back.
  Listener() { Open(0); }
  explicit Listener(uint16_t port) { Open(port); }
  // The accepted connection is closed before the listening socket.
  ~Listener() {
    CloseClient();
    if (FFd >= 0) ::close(FFd);
  }
  uint16_t Port() const { return FPort; }
  // Blocks until a client connects; only the latest accepted socket is kept in FClient.
  bool Accept() {
    FClient = ::accept(FFd, nullptr, nullptr);
    return FClient >= 0;
  }
  // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; the assertion requires the
  // whole text in one send.
  void Send(const std::string& text) { ASSERT_EQ(::send(FClient, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size()); }
  std::string Receive() {
    char buf[2048];
    // One recv returns whatever has arrived, up to 2048 bytes; close or error gives an empty
    // string.
    const ssize_t n = ::recv(FClient, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  void CloseClient() {
    if (FClient >= 0) ::close(FClient);
    FClient = -1;
  }
  // Closing the listening socket leaves its port with nothing listening, so connects to it are
  // refused.
  void Close() {
    CloseClient();
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  void Open(uint16_t port) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // A bind failure is recorded as a test failure, and the setup carries on.
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind";
    ::listen(FFd, 8);
    socklen_t len = sizeof addr;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&addr), &len);
    // FPort holds the port actually bound, which differs from the argument when that was 0.
    FPort = ntohs(addr.sin_port);
  }
  int FFd = -1;
  int FClient = -1;
  uint16_t FPort = 0;
};

// A loopback port with nothing listening (bound then closed).
uint16_t ClosedPort() {
  // The port was just free, and once the listener closes nothing listens there, so a connect to it
  // is refused.
  Listener l;
  const uint16_t port = l.Port();
  l.Close();
  return port;
}

// Hooks every event of a TCP client into the log; the read handler takes what came and asks to
// disconnect when the peer closed.
void HookAll(TFrennTcpCli& c, EventLog& log) {
  // Every handler captures log by reference, so the log must outlive the client and any thread it
  // runs.
  c.SetOnConnecting([&](TFrennTcpCli&, TTcpClient*) { log.Add("Connecting"); });
  c.SetOnConnect([&](TFrennTcpCli&, TTcpClient*) { log.Add("Connect"); });
  c.SetOnReady([&](TFrennTcpCli&, TTcpClient*) { log.Add("Ready"); });
  c.SetOnConnectFailed([&](TFrennTcpCli&, TTcpClient*) { log.Add("ConnectFailed"); });
  c.SetOnError([&](TFrennTcpCli&, TTcpClient*, TFrennClientError& code) {
    log.Add("Error" + std::to_string(static_cast<int>(code)));
  });
  c.SetOnDisconnecting([&](TFrennTcpCli&, TTcpClient*) { log.Add("Disconnecting"); });
  c.SetOnDisconnect([&](TFrennTcpCli&, TTcpClient*) { log.Add("Disconnect"); });
  c.SetOnBeforeRead([&](TFrennTcpCli&, TTcpClient*) { log.Add("BeforeRead"); });
  c.SetOnAfterRead([&](TFrennTcpCli&, TTcpClient*) { log.Add("AfterRead"); });
  c.SetOnRead([&](TFrennTcpCli&, TTcpClient* socket, TFrennSocketBuffer& buffer, bool& disconnect) {
    // A result of 0 or below is taken as the peer having closed, logged as "Read:closed", and
    // answered by asking to disconnect.
    const int n = buffer.ReadFromSocket(socket, -1, false);
    log.Add(n > 0 ? "Read:" + std::string(reinterpret_cast<const char*>(buffer.Buffer()), static_cast<size_t>(n))
                  : std::string("Read:closed"));
    if (n <= 0) disconnect = true;
  });
  c.SetOnReadTimeout([&](TFrennTcpCli&, TTcpClient*, bool&) { log.Add("ReadTimeout"); });
  c.SetOnIdle([&](TFrennTcpCli&, TTcpClient*, bool&) { log.Add("Idle"); });
  c.SetOnBeforeReconnect([&](TFrennTcpCli&, bool&) { log.Add("BeforeReconnect"); });
  // attempts is appended so the tests can check how many tries a reconnection took.
  c.SetOnReconnected([&](TFrennTcpCli&, TTcpClient*, int attempts) {
    log.Add("Reconnected" + std::to_string(attempts));
  });
}

TEST(EventClientTcpSync, RefusedConnectionFiresErrorFailedAndBeforeReconnect) {
  EventLog log;
  // false makes the client synchronous: Connect reports the outcome itself and every event fires
  // on the test thread.
  TFrennTcpCli client(2, false);
  HookAll(client, log);
  EXPECT_FALSE(client.Connect("127.0.0.1", ClosedPort()));
  // Without retry enabled the sequence still ends with BeforeReconnect, after the error and the
  // failure events.
  EXPECT_EQ(log.Events(), (Events{"Connecting", "Error1", "ConnectFailed", "BeforeReconnect"}));
  EXPECT_EQ(client.LastClientError(), TFrennClientError::ceConnect);
  EXPECT_FALSE(client.Connected());
}

// A synchronous retry opens the socket again at once: OnConnecting fires once for the whole sequence,
// and no error is reported while retrying.
TEST(EventClientTcpSync, AutoConnectRetryRetriesWithoutErrorUntilStopped) {
  EventLog log;
  TFrennTcpCli client(2, false);
  HookAll(client, log);
  int calls = 0;
  client.SetOnBeforeReconnect([&](TFrennTcpCli&, bool& stop) {
    log.Add("BeforeReconnect");
    // Setting stop on the third call ends the retries after three failed attempts.
    stop = ++calls == 3;
  });
  client.SetAutoConnectRetry(true);
  EXPECT_FALSE(client.Connect("127.0.0.1", ClosedPort()));
  // Worked: three attempts give three ConnectFailed and three BeforeReconnect, but only one
  // Connecting and no Error event.
  EXPECT_EQ(log.Events(), (Events{"Connecting", "ConnectFailed", "BeforeReconnect", "ConnectFailed",
                                  "BeforeReconnect", "ConnectFailed", "BeforeReconnect"}));
  // Retried failures leave the last client error at ceNone.
  EXPECT_EQ(client.LastClientError(), TFrennClientError::ceNone);
}

TEST(EventClientTcpSync, AutoConnectRetrySucceedsOnceTheServerComes) {
  const uint16_t port = ClosedPort();
  std::unique_ptr<Listener> server;
  EventLog log;
  TFrennTcpCli client(2, false);
  HookAll(client, log);
  int calls = 0;
  client.SetOnBeforeReconnect([&](TFrennTcpCli&, bool&) {
    log.Add("BeforeReconnect");
    if (++calls == 2) server = std::make_unique<Listener>(port);  // the server is up for the third attempt
  });
  client.SetAutoConnectRetry(true);
  EXPECT_TRUE(client.Connect("127.0.0.1", port));
  // Two failures, then success on the third attempt; an initial connect that needed retries fires
  // no Reconnected event.
  EXPECT_EQ(log.Events(), (Events{"Connecting", "ConnectFailed", "BeforeReconnect", "ConnectFailed",
                                  "BeforeReconnect", "Connect", "Ready"}));
  EXPECT_TRUE(client.Connected());
}

TEST(EventClientTcpSync, ConnectRequestReplyAndTimeout) {
  Listener server;
  EventLog log;
  TFrennTcpCli client(2, false);
  HookAll(client, log);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
  // The connect completed through the listen backlog, so Accept only collects the
  // already-established connection.
  ASSERT_TRUE(server.Accept());
  EXPECT_EQ(log.Events(), (Events{"Connecting", "Connect", "Ready"}));

  // Connect while connected changes nothing and fires nothing.
  log.Clear();
  EXPECT_FALSE(client.Connect());
  EXPECT_TRUE(log.Events().empty());

  // No data within the time-out: only the before/after events.
  EXPECT_FALSE(client.WaitForResponse(20, nullptr, true));
  // A 20 ms wait with nothing sent returns false and fires only the events around the read, not
  // OnRead.
  EXPECT_EQ(log.Events(), (Events{"BeforeRead", "AfterRead"}));

  // A request through Buffer (size field patched at offset 2, CRC trailer) and a reply.
  log.Clear();
  // Writes 0x0102, which goes out as bytes 02 01, then a zero placeholder for the size.
  client.Buffer().WriteUInt16(0x0102);
  client.Buffer().WriteUInt16(0);
  ASSERT_GT(client.Buffer().Send(true, true), 0);
  // Hand-worked: 02 01 | size 8 = 4 bytes + 4-byte trailer | CRC-32 of "02 01 08 00".
  const std::string request = server.Receive();
  ASSERT_EQ(request.size(), 8u);
  // Only the first four bytes are compared; the trailer's value is not checked here.
  EXPECT_EQ(request.substr(0, 4), std::string("\x02\x01\x08\x00", 4));
  server.Send("pong");
  std::string seen;
  EXPECT_TRUE(client.WaitForResponse(5000,
                                     [&](TFrennTcpCli&, TTcpClient*, TFrennSocketBuffer& buffer, bool&) {
                                       seen = buffer.AsAnsiString();
                                     },
                                     true));
  // OnRead fires even though a per-call handler is passed, and it fires between the before and
  // after events.
  EXPECT_EQ(log.Events(), (Events{"BeforeRead", "Read:pong", "AfterRead"}));
  EXPECT_EQ(seen, "pong");  // the per-call handler sees the buffer the event filled

  // The peer closes: the read handler sees 0 bytes and asks to disconnect.
  log.Clear();
  server.CloseClient();
  // The wait still returns true because the close was readable; the handler's disconnect request
  // fires both disconnect events in the same call.
  EXPECT_TRUE(client.WaitForResponse(5000, nullptr, true));
  EXPECT_EQ(log.Events(), (Events{"BeforeRead", "Read:closed", "AfterRead", "Disconnecting", "Disconnect"}));
  EXPECT_FALSE(client.Connected());
}

TEST(EventClientTcpSync, DisconnectFiresOnceAndAsyncWaitReturnsAtOnce) {
  Listener server;
  EventLog log;
  {
    TFrennTcpCli client(2, false);
    HookAll(client, log);
    ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
    client.Disconnect();
    // A second Disconnect on a client already disconnected fires nothing more.
    client.Disconnect();
    EXPECT_EQ(log.Count("Disconnect"), 1u);
    EXPECT_EQ(client.ClientSocket(), nullptr);
  }
  // true makes the client asynchronous; this one is never connected.
  TFrennTcpCli async(2, true);
  EventLog asyncLog;
  HookAll(async, asyncLog);
  // In asynchronous mode WaitForResponse returns false without waiting or firing any event.
  EXPECT_FALSE(async.WaitForResponse(10, nullptr, true));
  EXPECT_TRUE(asyncLog.Events().empty());
}

TEST(EventClientTcpAsync, ConnectReadIdleAndDisconnect) {
  Listener server;
  EventLog log;
  TFrennTcpCli client(2, true);
  HookAll(client, log);
  client.SetReadTimeout(30);
  // Worked: a 30 ms read time-out with a 90 ms idle interval gives one Idle report per three
  // ReadTimeout events.
  client.SetIdleInterval(90);  // three time-outs
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(log.WaitCount("Ready", 1));
  server.Send("abc");
  ASSERT_TRUE(log.WaitCount("Read:abc", 1));
  // Waiting for two Idle reports makes sure at least one full idle cycle follows the data.
  ASSERT_TRUE(log.WaitCount("Idle", 2));
  client.Disconnect();
  const Events events = log.Events();
  // At least Connecting, Connect, Ready, BeforeRead, Read:abc and AfterRead must be present.
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(Events(events.begin(), events.begin() + 3), (Events{"Connecting", "Connect", "Ready"}));
  auto read = std::find(events.begin(), events.end(), "Read:abc");
  ASSERT_NE(read, events.end());
  EXPECT_EQ(*(read - 1), "BeforeRead");
  EXPECT_EQ(*(read + 1), "AfterRead");
  // After the data: an idle report follows every third time-out, and nothing else.
  int timeouts = 0;
  // Scans from just after the data's AfterRead up to, but not including, the final two disconnect
  // events.
  for (auto it = read + 2; it != events.end() - 2; ++it) {
    if (*it == "ReadTimeout") {
      ++timeouts;
    } else {
      EXPECT_EQ(*it, "Idle");
      // Each Idle must come when the running count of time-outs is a multiple of three.
      EXPECT_EQ(timeouts % 3, 0) << "idle after " << timeouts << " time-outs";
    }
  }
  EXPECT_EQ(Events(events.end() - 2, events.end()), (Events{"Disconnecting", "Disconnect"}));
  EXPECT_FALSE(client.Connected());
}

TEST(EventClientTcpAsync, RefusedConnectionEndsTheThread) {
  EventLog log;
  TFrennTcpCli client(2, true);
  HookAll(client, log);
  // An asynchronous Connect returns true as soon as its thread starts, even though the connection
  // will fail.
  EXPECT_TRUE(client.Connect("127.0.0.1", ClosedPort()));  // the thread reports the outcome
  ASSERT_TRUE(log.WaitCount("ConnectFailed", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing further may come
  // Unlike the synchronous refusal, no BeforeReconnect follows here.
  EXPECT_EQ(log.Events(), (Events{"Connecting", "Error1", "ConnectFailed"}));
  EXPECT_FALSE(client.Connected());
}

TEST(EventClientTcpAsync, LostConnectionReconnects) {
  auto server = std::make_unique<Listener>();
  const uint16_t port = server->Port();
  EventLog log;
  TFrennTcpCli client(2, true);
  HookAll(client, log);
  client.SetAutoReconnect(true);
  // Reconnect attempts are spaced 50 ms apart.
  client.SetReconnectInterval(50);
  ASSERT_TRUE(client.Connect("127.0.0.1", port));
  ASSERT_TRUE(server->Accept());
  ASSERT_TRUE(log.WaitCount("Ready", 1));
  log.Clear();
  server->CloseClient();  // the listener stays: the server is back at once
  // Accepts the client's new connection on the same listener.
  ASSERT_TRUE(server->Accept());
  ASSERT_TRUE(log.WaitCount("Reconnected1", 1));
  // The full loss-and-recovery sequence: the read sees the close, both disconnect events fire,
  // then BeforeReconnect and a fresh connect reported as Reconnected1.
  EXPECT_EQ(log.Events(), (Events{"BeforeRead", "Read:closed", "AfterRead", "Disconnecting", "Disconnect",
                                  "BeforeReconnect", "Connecting", "Connect", "Ready", "Reconnected1"}));
  EXPECT_TRUE(client.Connected());
  client.Disconnect();  // turns reconnection off
  EXPECT_FALSE(client.Connected());
  EXPECT_FALSE(client.AutoReconnect());
}

TEST(EventClientTcpAsync, RetryAfterRefusalUntilTheServerComes) {
  const uint16_t port = ClosedPort();
  EventLog log;
  TFrennTcpCli client(2, true);
  HookAll(client, log);
  client.SetAutoConnectRetry(true);
  ASSERT_TRUE(client.Connect("127.0.0.1", port));
  // Three failures show the retries keep going; none of them fires an error event.
  ASSERT_TRUE(log.WaitCount("ConnectFailed", 3));
  EXPECT_EQ(log.Count("Error1"), 0u);  // no error event while retrying
  // Binding the same port now lets the next retry succeed.
  Listener server(port);
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(log.WaitCount("Ready", 1));
  client.Disconnect();
}

// ---- UDP ----

class UdpPeer {
 public:
  UdpPeer() {
    // Bound to loopback port 0, so the kernel picks the port that Port returns.
    FFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
  }
  ~UdpPeer() { ::close(FFd); }
  uint16_t Port() const { return FPort; }
  void SendTo(uint16_t port, const std::string& text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(FFd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Receives one datagram and answers its sender with text.
  std::string ReceiveAndAnswer(const std::string& text) {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(FFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A failed receive returns an empty string and sends no answer.
    if (n < 0) return {};
    ::sendto(FFd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int FFd = -1;
  uint16_t FPort = 0;
};

void HookAll(TFrennUDPCli& c, EventLog& log) {
  c.SetOnConnecting([&](TFrennUDPCli&, TUdpSocket*) { log.Add("Connecting"); });
  c.SetOnConnect([&](TFrennUDPCli&, TUdpSocket*) { log.Add("Connect"); });
  c.SetOnReady([&](TFrennUDPCli&, TUdpSocket*) { log.Add("Ready"); });
  c.SetOnError([&](TFrennUDPCli&, TUdpSocket*, TFrennUDPClientError& code) {
    log.Add("Error" + std::to_string(static_cast<int>(code)));
  });
  c.SetOnDisconnecting([&](TFrennUDPCli&, TUdpSocket*) { log.Add("Disconnecting"); });
  c.SetOnDisconnect([&](TFrennUDPCli&, TUdpSocket*) { log.Add("Disconnect"); });
  c.SetOnBeforeRead([&](TFrennUDPCli&, TUdpSocket*) { log.Add("BeforeRead"); });
  c.SetOnAfterRead([&](TFrennUDPCli&, TUdpSocket*) { log.Add("AfterRead"); });
  c.SetOnReadTimeout([&](TFrennUDPCli&, TUdpSocket*, bool&) { log.Add("ReadTimeout"); });
  c.SetOnIdle([&](TFrennUDPCli&, TUdpSocket*, bool&) { log.Add("Idle"); });
  c.SetOnBeforeReconnect([&](TFrennUDPCli&, bool&) { log.Add("BeforeReconnect"); });
  c.SetOnReconnected([&](TFrennUDPCli&, TUdpSocket*, int attempts) {
    log.Add("Reconnected" + std::to_string(attempts));
  });
}

TEST(EventClientUdpSync, BuffersComeWithEachConnect) {
  UdpPeer peer;
  TFrennUDPCli client(2, false);
  // Neither buffer exists before the first Connect; each Connect creates them with the size it is
  // given.
  EXPECT_EQ(client.Buffer(), nullptr);
  EXPECT_EQ(client.ReadBuffer(), nullptr);
  ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port(), 1024));
  ASSERT_NE(client.Buffer(), nullptr);
  EXPECT_EQ(client.Buffer()->MaxSize(), 1024);
  client.Disconnect();
  // Connect(512) after a disconnect reuses host and port with a new buffer size, and both buffers
  // take that size.
  ASSERT_TRUE(client.Connect(512));
  EXPECT_EQ(client.Buffer()->MaxSize(), 512);
  EXPECT_EQ(client.ReadBuffer()->MaxSize(), 512);
}

TEST(EventClientUdpSync, NoServerStillConnectsAndTimesOut) {
  EventLog log;
  TFrennUDPCli client(2, false);
  HookAll(client, log);
  // UDP has no handshake, so Connect succeeds and fires the full connect sequence with no peer
  // listening.
  ASSERT_TRUE(client.Connect("127.0.0.1", ClosedPort(), 1024));
  EXPECT_EQ(log.Events(), (Events{"Connecting", "Connect", "Ready"}));
  log.Clear();
  // With nothing arriving, the wait times out and fires only the before and after events.
  EXPECT_FALSE(client.WaitForResponse(20, nullptr, true));
  EXPECT_EQ(log.Events(), (Events{"BeforeRead", "AfterRead"}));
}

TEST(EventClientUdpSync, DatagramRoundTrip) {
  UdpPeer peer;
  EventLog log;
  TFrennUDPCli client(2, false);
  HookAll(client, log);
  ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port(), 1024));
  client.Buffer()->WriteUInt16(255);
  client.Buffer()->WriteUInt16(0);
  // Sends the same framing as the TCP case: 4 bytes plus a 4-byte trailer, so the peer receives 8.
  ASSERT_GT(client.Buffer()->Send(true, true), 0);
  EXPECT_EQ(peer.ReceiveAndAnswer("ok").size(), 8u);
  log.Clear();
  ASSERT_TRUE(client.WaitForResponse(5000, nullptr, true));
  // With no OnRead handler set, the datagram stays unread until the test reads it itself: the 2
  // bytes of "ok".
  EXPECT_EQ(client.ReadBuffer()->ReadFromSocket(client.ClientSocket(), -1, false), 2);
  EXPECT_EQ(client.ReadBuffer()->AsAnsiString(), "ok");
  EXPECT_EQ(log.Events(), (Events{"BeforeRead", "AfterRead"}));
}

TEST(EventClientUdpSync, AutoConnectRetryOpensAgainWithoutConnectingAgain) {
  EventLog log;
  TFrennUDPCli client(2, false);
  HookAll(client, log);
  int calls = 0;
  client.SetOnBeforeReconnect([&](TFrennUDPCli&, bool& stop) {
    log.Add("BeforeReconnect");
    stop = ++calls == 3;
  });
  client.SetAutoConnectRetry(true);
  // 256 is not a valid IPv4 octet, so opening fails locally: no Connect or error events fire, only
  // three BeforeReconnect until the handler stops the retries.
  EXPECT_FALSE(client.Connect("256.0.0.1", 9, 1024));  // refused locally: no such address
  EXPECT_EQ(log.Events(), (Events{"Connecting", "BeforeReconnect", "BeforeReconnect", "BeforeReconnect"}));
  EXPECT_FALSE(client.Connected());
}

TEST(EventClientUdpAsync, ReadHandlerDisconnectReconnectsAtOnceWithTwo) {
  UdpPeer peer;
  EventLog log;
  TFrennUDPCli client(2, true);
  HookAll(client, log);
  int reads = 0;
  client.SetOnRead([&](TFrennUDPCli&, TUdpSocket* socket, TFrennSocketBuffer& buffer, bool& disconnect) {
    buffer.ReadFromSocket(socket, -1, false);
    log.Add("Read");
    // Only the first datagram requests a disconnect, which, with auto-reconnect on, starts a new
    // connection.
    disconnect = ++reads == 1;  // the first datagram ends the connection
  });
  // The client's own port, taken on its thread (the test never touches the socket the thread uses).
  std::mutex portLock;
  uint16_t localPort = 0;
  client.SetOnConnect([&](TFrennUDPCli&, TUdpSocket* socket) {
    log.Add("Connect");
    std::lock_guard lock(portLock);
    // LocalPort gives the port as text, converted here with stoi.
    localPort = static_cast<uint16_t>(std::stoi(socket->LocalPort()));
  });
  client.SetAutoReconnect(true);
  client.SetReadTimeout(5000);
  ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port(), 1024));
  ASSERT_TRUE(log.WaitCount("Ready", 1));
  {
    // The lock pairs with the one in the Connect handler, so reading localPort is synchronized
    // with the thread's write.
    std::lock_guard lock(portLock);
    peer.SendTo(localPort, "y");
  }
  // A disconnect asked for by the read handler reconnects at once, reported as attempt 2 and with
  // no BeforeReconnect, as the next check confirms.
  ASSERT_TRUE(log.WaitCount("Reconnected2", 1));
  EXPECT_EQ(log.Events(), (Events{"Connecting", "Connect", "Ready", "BeforeRead", "Read", "AfterRead", "Disconnecting",
                                  "Disconnect", "Connecting", "Connect", "Ready", "Reconnected2"}));
  EXPECT_EQ(log.Count("BeforeReconnect"), 0u);
  client.Disconnect();
}

TEST(EventClientUdpAsync, FailedOpenIsRetriedEveryInterval) {
  EventLog log;
  TFrennUDPCli client(2, true);
  HookAll(client, log);
  client.SetAutoConnectRetry(true);
  // Failed opens are retried every 20 ms.
  client.SetReconnectInterval(20);
  ASSERT_TRUE(client.Connect("256.0.0.1", 9, 1024));  // refused locally: no such address
  // Three Connecting events mean the first attempt plus two retries, none of which reaches Connect
  // or fires an error.
  ASSERT_TRUE(log.WaitCount("Connecting", 3));
  EXPECT_EQ(log.Count("Connect"), 0u);
  EXPECT_EQ(log.Count("Error1"), 0u);
}

}  // namespace
}  // namespace orvex
