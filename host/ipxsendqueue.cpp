/*
 * Batches UDP datagrams, each with its own destination, into fixed mmsghdr slots and sends them
 * with sendmmsg; Add keeps only a pointer to the caller's bytes, so they must stay valid until the
 * next Flush.
 */
#include "host/ipxsendqueue.h"

#include <cerrno>

namespace orvex {

TIPXSendQueue::TIPXSendQueue(unsigned capacity)
    : FMsgs(capacity == 0 ? 1 : capacity), FIov(FMsgs.size()), FTo(FMsgs.size()) {
  // Each header is wired once to its own address and iovec slot, so Add only fills slots.
  for (std::size_t i = 0; i < FMsgs.size(); ++i) {
    msghdr& h = FMsgs[i].msg_hdr;
    h = msghdr{};
    h.msg_name = &FTo[i];
    h.msg_namelen = sizeof(sockaddr_in);
    h.msg_iov = &FIov[i];
    h.msg_iovlen = 1;
  }
}

void TIPXSendQueue::Add(int fd, const std::uint8_t* data, std::size_t len, const sockaddr_in& to) {
  // A full queue is sent first; capacity is at least one, so a slot is always free.
  if (FCount == FMsgs.size()) Flush(fd);
  // The kernel only reads the bytes.
  FIov[FCount] = iovec{const_cast<std::uint8_t*>(data), len};
  FTo[FCount] = to;
  FMsgs[FCount].msg_len = 0;
  ++FCount;
}

void TIPXSendQueue::Flush(int fd) {
  unsigned done = 0;
  while (done < FCount) {
    const int sent = ::sendmmsg(fd, FMsgs.data() + done, FCount - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      // Example: five queued, three sent gives done 3, the fourth is skipped, and the next call
      // tries the fifth.
      done += static_cast<unsigned>(sent);
      // A short count means the next message failed: skip it.
      if (done < FCount) ++done;
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      // A non-EINTR error (including a full buffer, as MSG_DONTWAIT never blocks) or zero drops
      // one message, so the loop always ends.
      ++done;
    }
  }
  FCount = 0;
}

}  // namespace orvex
