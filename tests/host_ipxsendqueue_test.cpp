/*
 * Checks TIPXSendQueue, which gathers UDP datagrams with their destinations and sends them on a
 * socket in batches. Adding to a full queue sends what it holds first, so with a capacity of 4 the
 * count runs 1 to 4 and starts again at 1, and Flush sends the rest and empties it. The tests send
 * over loopback to endpoints of their own and read back what each one received.
 */
#include "host/ipxsendqueue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/PlayerClient.h"

namespace orvex {
namespace {

using orvex::testing::Bytes;
using orvex::testing::Loopback;
using orvex::testing::ReadStatus;
using orvex::testing::UdpEndpoint;

// A sending socket of the test's own; closed at the end.
struct Sender {
  Sender() { fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
  ~Sender() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
};

// Waits up to 2000 ms for the first datagram and 200 ms for each one after it, so the quiet gap
// after the last datagram ends the loop quickly.
std::vector<std::string> Drain(UdpEndpoint& e) {
  std::vector<std::string> got;
  Bytes d;
  while (e.Receive(d, got.empty() ? 2000 : 200) == ReadStatus::rsOk) got.emplace_back(d.begin(), d.end());
  return got;
}

TEST(IPXSendQueue, AFullQueueGoesOutBeforeTheNextAndEveryReceiverGetsItsOwnInOrder) {
  Sender s;
  ASSERT_GE(s.fd, 0);
  UdpEndpoint a, b;
  const std::vector<std::string> payloads = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  TIPXSendQueue q(4);
  EXPECT_EQ(q.Capacity(), 4u);
  std::vector<unsigned> counts;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(payloads[i].data());
    q.Add(s.fd, p, payloads[i].size(), Loopback(i % 2 == 0 ? a.LocalPort() : b.LocalPort()));
    counts.push_back(q.Count());
  }
  // With ten adds, the fifth and the ninth each found four queued and sent them, which leaves two
  // for Flush.
  EXPECT_EQ(counts, (std::vector<unsigned>{1, 2, 3, 4, 1, 2, 3, 4, 1, 2}));
  q.Flush(s.fd);
  EXPECT_EQ(q.Count(), 0u);
  EXPECT_EQ(Drain(a), (std::vector<std::string>{"0", "2", "4", "6", "8"}));
  EXPECT_EQ(Drain(b), (std::vector<std::string>{"1", "3", "5", "7", "9"}));
}

TEST(IPXSendQueue, AMessageTheKernelRefusesIsSkippedAndTheRestStillGo) {
  Sender s;
  ASSERT_GE(s.fd, 0);
  UdpEndpoint a;
  // Without SO_BROADCAST the kernel refuses the limited broadcast address at once.
  sockaddr_in refused = Loopback(a.LocalPort());
  refused.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  const std::string text = "abcdef";
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  TIPXSendQueue q(8);
  // Refused first (the call fails), in the middle (a short count) and last.
  q.Add(s.fd, p + 0, 1, refused);
  q.Add(s.fd, p + 1, 1, Loopback(a.LocalPort()));
  q.Add(s.fd, p + 2, 1, Loopback(a.LocalPort()));
  q.Add(s.fd, p + 3, 1, refused);
  q.Add(s.fd, p + 4, 1, Loopback(a.LocalPort()));
  q.Add(s.fd, p + 5, 1, refused);
  q.Flush(s.fd);
  EXPECT_EQ(q.Count(), 0u);
  // Each refused message is skipped on its own, and the three accepted ones still arrive in the
  // order they were added, wherever the refusals fell.
  EXPECT_EQ(Drain(a), (std::vector<std::string>{"b", "c", "e"}));
}

}  // namespace
}  // namespace orvex
