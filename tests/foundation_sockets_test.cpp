#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/FrennBuffer.h"
#include "foundation/FrennSockets.h"

using namespace orvex;

namespace {

struct ErrorLog {
  std::vector<int> errors;
  TSocketErrorEvent Handler() {
    return [this](TBaseSocket&, int err) { errors.push_back(err); };
  }
};

// A listening server on a port the system picks, and a client connected to it.
struct TcpConnection {
  ErrorLog log;  // first: the sockets may still report while they close
  TTcpServer server;
  TTcpClient client;
  std::unique_ptr<TCustomIpClient> accepted;
  TcpConnection() {
    server.SetLocalHost("127.0.0.1");
    server.SetLocalPort("0");
    server.SetOnError(log.Handler());
    server.Open();
    client.SetRemoteHost("127.0.0.1");
    client.SetRemotePort(server.LocalPort());
    client.SetOnError(log.Handler());
  }
  bool Connect() { return client.Connect() && server.Accept(accepted); }
};

}  // namespace

TEST(Sockets, TcpListenAcceptConnectSendReceive) {
  TcpConnection c;
  ASSERT_TRUE(c.server.Listening());
  EXPECT_NE(c.server.LocalPort(), "0");  // the chosen port was read back
  EXPECT_EQ(c.server.LocalHost(), "127.0.0.1");
  int accepts = 0;
  c.server.SetOnAccept([&](TBaseSocket&, TCustomIpClient&) { ++accepts; });
  int connects = 0;
  c.client.SetOnConnect([&](TBaseSocket&) { ++connects; });
  ASSERT_TRUE(c.Connect());
  EXPECT_EQ(accepts, 1);
  EXPECT_EQ(connects, 1);
  ASSERT_TRUE(c.accepted);
  EXPECT_TRUE(c.accepted->Active());
  EXPECT_TRUE(c.accepted->Connected());
  EXPECT_EQ(c.accepted->RemoteHost(), "127.0.0.1");
  EXPECT_EQ(c.accepted->RemotePort(), c.client.LocalPort());

  // A framed message from client to server and back through the socket buffers.
  TFrennSocketBuffer send(&c.client, 2, 1024);
  send.WriteUInt16(257);
  send.WriteUInt16(0);
  send.WriteInt64(0);
  send.WriteAnsiString("secret");
  EXPECT_EQ(send.Send(true, true), 23);

  TFrennSocketBuffer receive(nullptr, 2, 1024);
  bool readable = false;
  ASSERT_TRUE(c.accepted->Select(&readable, nullptr, nullptr, 5000));
  EXPECT_TRUE(readable);
  uint8_t header[12];
  ASSERT_EQ(c.accepted->PeekBuf(header, 12), 12);  // peeked, not consumed
  ASSERT_EQ(receive.ReadFromSocket(c.accepted.get(), header[2], true), 23);
  EXPECT_TRUE(receive.CRCPassed());
  EXPECT_EQ(receive.ReadUInt16(), 257);
  EXPECT_EQ(receive.ReadUInt16(), 23);
  receive.ReadInt64();
  EXPECT_EQ(receive.ReadAnsiString(), "secret");

  // Reusing a given client object for the next accept.
  TTcpClient second;
  second.SetRemoteHost("127.0.0.1");
  second.SetRemotePort(c.server.LocalPort());
  ASSERT_TRUE(second.Connect());
  TCustomIpClient* before = c.accepted.get();
  ASSERT_TRUE(c.server.Accept(c.accepted));
  EXPECT_EQ(c.accepted.get(), before);
  EXPECT_EQ(c.accepted->RemotePort(), second.LocalPort());

  // The peer closing its side reads as 0.
  second.Disconnect();
  uint8_t byte;
  EXPECT_EQ(c.accepted->ReceiveBuf(&byte, 1), 0);
  EXPECT_TRUE(c.log.errors.empty());
}

TEST(Sockets, UdpReceiveGivesTheSendersAddress) {
  TUdpSocket a, b;
  for (TUdpSocket* s : {&a, &b}) {
    s->SetLocalHost("127.0.0.1");
    s->SetLocalPort("0");
    s->Open();
    ASSERT_TRUE(s->Active());
    EXPECT_FALSE(s->Connected());
  }
  const char text[] = "datagram";
  ASSERT_EQ(a.SendTo(text, 8, b.LocalAddr()), 8);
  char in[16] = {};
  TSockAddrIn from{};
  socklen_t len = 0;
  ASSERT_EQ(b.ReceiveFrom(in, sizeof in, from, len), 8);
  EXPECT_EQ(std::string(in, 8), "datagram");
  EXPECT_EQ(len, sizeof(TSockAddrIn));
  EXPECT_EQ(TIpSocket::HostToStr(from.sin_addr.s_addr), "127.0.0.1");
  EXPECT_EQ(TIpSocket::SockAddrPortToStr(from), a.LocalPort());

  // A datagram socket with a remote address is connected to that peer.
  TUdpSocket connected;
  connected.SetRemoteHost("127.0.0.1");
  connected.SetRemotePort(b.LocalPort());
  ASSERT_TRUE(connected.Connect());
  TFrennSocketBuffer buffer(&connected, -1, 1424);
  buffer.WriteAnsiString("hi");
  EXPECT_EQ(buffer.Send(true, false), 3);
  ASSERT_EQ(b.ReceiveFrom(in, sizeof in, from, len), 3);
  EXPECT_EQ(TIpSocket::SockAddrPortToStr(from), connected.LocalPort());
}

TEST(Sockets, SendToAClosedPeerFailsThroughOnErrorWithoutEndingTheProcess) {
  std::vector<int> errors;  // outlives the sockets, whose closing may still report
  TcpConnection c;
  ASSERT_TRUE(c.Connect());
  c.accepted.reset();  // the server side goes away
  c.client.SetOnError([&](TBaseSocket&, int err) { errors.push_back(err); });
  const char data[64] = {};
  int result = 0;
  // The first send may still be taken before the reset arrives; a later one must fail. A SIGPIPE
  // would end the test process here.
  for (int i = 0; i < 100 && result != -1; ++i) {
    result = c.client.SendBuf(data, sizeof data);
    if (result != -1) c.client.Select(nullptr, nullptr, nullptr, 10);
  }
  EXPECT_EQ(result, -1);
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(errors.back() == EPIPE || errors.back() == ECONNRESET) << errors.back();
}

// Accept into a client object that is still in use hands it the new connection: its old descriptor is
// released, and none of its events fire (it was not closed by its user).
TEST(Sockets, AcceptIntoAReusedClientFiresNoneOfItsEvents) {
  int disconnects = 0;  // these outlive the sockets, whose closing may still report
  int destroyed = 0;
  std::vector<int> clientErrors;
  TcpConnection c;
  ASSERT_TRUE(c.Connect());
  c.accepted->SetOnDisconnect([&](TBaseSocket&) { ++disconnects; });
  c.accepted->SetOnDestroyHandle([&](TBaseSocket&) { ++destroyed; });
  c.accepted->SetOnError([&](TBaseSocket&, int err) { clientErrors.push_back(err); });
  const int oldFd = c.accepted->Handle();

  TTcpClient second;
  second.SetRemoteHost("127.0.0.1");
  second.SetRemotePort(c.server.LocalPort());
  ASSERT_TRUE(second.Connect());
  ASSERT_TRUE(c.server.Accept(c.accepted));
  EXPECT_EQ(disconnects, 0);
  EXPECT_EQ(destroyed, 0);
  EXPECT_TRUE(clientErrors.empty());
  EXPECT_EQ(c.accepted->RemotePort(), second.LocalPort());
  EXPECT_NE(c.accepted->Handle(), oldFd);
  // The first connection's server side was released, not leaked: its client reads the end.
  bool readable = false;
  ASSERT_TRUE(c.client.Select(&readable, nullptr, nullptr, 5000));
  uint8_t byte;
  EXPECT_EQ(c.client.ReceiveBuf(&byte, 1), 0);
}

// Closing a connection that the peer has reset: the shutdown's ENOTCONN reaches OnError.
TEST(Sockets, CloseAfterAResetReportsNotConnected) {
  TcpConnection c;
  ASSERT_TRUE(c.client.Connect());
  // The server side is a plain descriptor that closes with a reset and no shutdown before it.
  const int peer = ::accept(c.server.Handle(), nullptr, nullptr);
  ASSERT_GE(peer, 0);
  linger hard{1, 0};
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  ::close(peer);
  std::vector<int> errors;
  c.client.SetOnError([&](TBaseSocket&, int err) { errors.push_back(err); });
  int result = 0;
  for (int i = 0; i < 100 && result != -1; ++i) {
    bool readable = false;
    c.client.Select(&readable, nullptr, nullptr, 50);
    uint8_t byte;
    result = c.client.ReceiveBuf(&byte, 1);
  }
  ASSERT_EQ(result, -1);
  c.client.Close();
  EXPECT_FALSE(c.client.Active());
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), ENOTCONN);
}

TEST(Sockets, NoWaitSendNeverBlocks) {
  TcpConnection c;
  ASSERT_TRUE(c.Connect());
  std::vector<uint8_t> chunk(65536, 0x5A);
  int result = 1;
  long total = 0;
  // The peer never reads: sooner or later nothing more can go out, and the call says so with 0.
  for (int i = 0; i < 10000 && result > 0; ++i) {
    result = c.client.SendBufNoWait(chunk.data(), static_cast<int>(chunk.size()));
    if (result > 0) total += result;
  }
  EXPECT_EQ(result, 0);
  EXPECT_GT(total, 0);
  EXPECT_TRUE(c.log.errors.empty());  // a full queue is no error

  TFrennSocketBuffer buffer(nullptr, 2, 1024);
  buffer.WriteUInt16(1);
  buffer.WriteUInt16(0);
  buffer.WriteInt64(0);
  EXPECT_EQ(buffer.SendNoWait(&c.client, true, true), 0);  // dropped
  EXPECT_EQ(buffer.Size(), 0);
}

TEST(Sockets, ConnectFailuresAndBadAddressesReportThroughOnError) {
  // Nobody listens on the port of a closed server.
  std::string freePort;
  {
    TTcpServer probe;
    probe.SetLocalHost("127.0.0.1");
    probe.SetLocalPort("0");
    probe.Open();
    freePort = probe.LocalPort();
  }
  struct Case {
    const char* name;
    std::string host, port;
    int error;
  } cases[] = {
      {"refused", "127.0.0.1", freePort, ECONNREFUSED},
      {"port text that is no port", "127.0.0.1", "not-a-port", EINVAL},
      {"port out of range", "127.0.0.1", "70000", EINVAL},
  };
  for (const Case& c : cases) {
    TTcpClient client;
    ErrorLog log;
    client.SetOnError(log.Handler());
    client.SetRemoteHost(c.host);
    client.SetRemotePort(c.port);
    EXPECT_FALSE(client.Connect()) << c.name;
    EXPECT_FALSE(client.Active()) << c.name;  // the descriptor was released
    ASSERT_FALSE(log.errors.empty()) << c.name;
    EXPECT_EQ(log.errors.back(), c.error) << c.name;
  }
  // A server whose port text is no port is not bound to some port of the system's choice.
  TTcpServer server;
  ErrorLog log;
  server.SetOnError(log.Handler());
  server.SetLocalPort("http-ish");
  server.Open();
  EXPECT_FALSE(server.Listening());
  EXPECT_FALSE(log.errors.empty());
}

TEST(Sockets, PropertyChangesAndBinding) {
  TTcpServer server;
  server.SetLocalHost("127.0.0.1");
  server.SetLocalPort("0");
  server.Open();
  ASSERT_TRUE(server.Listening());
  std::string port = server.LocalPort();
  server.SetLocalPort(port);  // same text: nothing changes
  EXPECT_TRUE(server.Listening());
  server.SetLocalPort("0");  // another text: closed
  EXPECT_FALSE(server.Listening());
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.Handle(), -1);

  // A remote host without a port binds instead of connecting.
  TUdpSocket client;
  client.SetRemoteHost("127.0.0.1");
  client.SetLocalHost("127.0.0.1");
  client.Open();
  EXPECT_TRUE(client.Active());
  EXPECT_FALSE(client.Connected());
  EXPECT_NE(client.LocalPort(), "");

  // An inactive socket answers false at once and leaves the flags alone.
  TTcpClient idle;
  bool flag = true;
  EXPECT_FALSE(idle.Select(&flag, &flag, &flag, -1));
  EXPECT_TRUE(flag);
}

TEST(Sockets, AddressLookups) {
  TIpSocket s;
  struct Case {
    std::string in, out;
  } cases[] = {{"", "0.0.0.0"},           {"127.0.0.1", "127.0.0.1"}, {"999.1.1.1", ""},
               {"255.255.255.255", ""},   {"1nvalid.example", ""},  // starts with a digit: never resolved
               {"localhost", "127.0.0.1"}};
  for (const Case& c : cases) EXPECT_EQ(s.LookupHostAddr(c.in), c.out) << c.in;

  struct Valid {
    const char* text;
    bool valid;
  } valid[] = {
      {"255.255.255.255", false}, {"10.0.0.1", true}, {"", false}, {"1.2.3", true}, {"a.b.c.d", false}};
  for (const Valid& v : valid) EXPECT_EQ(IsValidIPv4Address(v.text), v.valid) << v.text;

  EXPECT_EQ(s.LookupPort(""), 0);
  EXPECT_EQ(s.LookupPort("9660"), 9660);
  EXPECT_EQ(s.LookupPort("65536"), -1);
  EXPECT_EQ(s.LookupPort("12ab"), -1);
  EXPECT_EQ(TIpSocket::HostStrToAddr("1.2.3.4"), htonl(0x01020304));
  EXPECT_EQ(TIpSocket::HostStrToAddr("nonsense"), 0xFFFFFFFFu);
  EXPECT_EQ(TIpSocket::HostToStr(htonl(0xC0A80001)), "192.168.0.1");
  EXPECT_EQ(s.LookupProtocol("no-such-protocol"), 0);
  EXPECT_FALSE(s.LocalHostName().empty());
}
