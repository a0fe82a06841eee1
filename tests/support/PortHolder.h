// A TCP listener on a loopback port: another program that holds one of the daemon's ports.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace orvex::testing {

class TcpPortHolder {
 public:
  explicit TcpPortHolder(uint16_t port) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FOk = FFd >= 0 && ::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(FFd, 4) == 0;
  }
  ~TcpPortHolder() {
    if (FFd >= 0) ::close(FFd);
  }
  TcpPortHolder(const TcpPortHolder&) = delete;
  TcpPortHolder& operator=(const TcpPortHolder&) = delete;
  bool Ok() const { return FOk; }

 private:
  int FFd = -1;
  bool FOk = false;
};

}  // namespace orvex::testing
