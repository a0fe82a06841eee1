// Test helper: a steady stream of game datagrams from one registered player to another, sent every few
// milliseconds on one thread and received on another, with the longest silence seen by the receiver.
// A test starts it, does what might stall the relay, and reads the figures after Stop.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "support/PlayerClient.h"

namespace orvex::testing {

class RelayFlow {
 public:
  // `from` sends, `to` receives; both must stay alive and unused by others until Stop.
  RelayFlow(RelayPlayer& from, RelayPlayer& to, int intervalMs = 10)
      : FFrom(from), FTo(to), FInterval(intervalMs) {}
  ~RelayFlow() { Stop(); }
  RelayFlow(const RelayFlow&) = delete;
  RelayFlow& operator=(const RelayFlow&) = delete;

  void Start() {
    FStop = false;
    FReceiver = std::thread([this] { Receive(); });
    FSender = std::thread([this] { Send(); });
  }
  void Stop() {
    FStop = true;
    if (FSender.joinable()) FSender.join();
    if (FReceiver.joinable()) FReceiver.join();
  }
  int Sent() const { return FSent; }
  int Received() const { return FReceived; }
  // The longest time between two datagrams at the receiver (from the first one on), in milliseconds.
  std::int64_t LongestGapMs() const { return FLongestGap; }

 private:
  using Clock = std::chrono::steady_clock;
  void Send() {
    std::uint8_t payload[8] = {'f', 'l', 'o', 'w'};
    while (!FStop) {
      if (FFrom.SendIpx(FTo.Node(), payload, sizeof payload)) ++FSent;
      std::this_thread::sleep_for(std::chrono::milliseconds(FInterval));
    }
  }
  void Receive() {
    Bytes datagram;
    Clock::time_point last{};
    while (!FStop) {
      if (FTo.Udp.Receive(datagram, 50) != ReadStatus::rsOk) {
        if (last != Clock::time_point{})
          FLongestGap = std::max<std::int64_t>(
              FLongestGap,
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last).count());
        continue;
      }
      const Clock::time_point now = Clock::now();
      if (last != Clock::time_point{})
        FLongestGap = std::max<std::int64_t>(
            FLongestGap, std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
      last = now;
      ++FReceived;
    }
  }

  RelayPlayer& FFrom;
  RelayPlayer& FTo;
  int FInterval;
  std::atomic<bool> FStop{false};
  std::atomic<int> FSent{0};
  std::atomic<int> FReceived{0};
  std::atomic<std::int64_t> FLongestGap{0};
  std::thread FSender;
  std::thread FReceiver;
};

}  // namespace orvex::testing
