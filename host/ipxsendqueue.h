#pragma once
// Datagrams waiting to leave the relay socket, handed to the kernel together:
// one sendmmsg carries up to the queue's capacity of messages, each with its
// own receiver. A message points at datagram bytes the caller keeps unchanged
// until the next Flush (the relay's receive buffers) and holds its own copy of
// the receiver's address, so nothing of a player is used after the caller's
// lock is released. Messages leave in the order they were added.
//
// Threads: one thread at a time (the relay thread for its own queue; a
// network's queue under the network's member lock).

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvex {

class TIPXSendQueue {
 public:
  explicit TIPXSendQueue(unsigned capacity);

  // Queues `len` bytes at `data` for `to`; when the queue is full, what it
  // holds goes out on `fd` first. No allocation.
  void Add(int fd, const std::uint8_t* data, std::size_t len, const sockaddr_in& to);
  // Sends every queued message on `fd` without waiting, in sendmmsg calls of
  // up to the capacity; a message the kernel refuses is skipped like a failed
  // sendto, and the rest still go. The queue is empty afterwards.
  void Flush(int fd);

  unsigned Count() const { return FCount; }
  unsigned Capacity() const { return static_cast<unsigned>(FMsgs.size()); }

 private:
  std::vector<mmsghdr> FMsgs;
  std::vector<iovec> FIov;
  std::vector<sockaddr_in> FTo;
  unsigned FCount = 0;
};

}  // namespace orvex
