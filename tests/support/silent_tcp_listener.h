// SPDX-License-Identifier: MIT
// A TCP listener on 127.0.0.1 that never accepts: the kernel completes each client's
// connection into its backlog, and no byte ever comes back, so a TLS client that
// connects waits in its handshake for as long as it is willing to.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace netclock::test {

class SilentTcpListener {
 public:
  explicit SilentTcpListener(int backlog = 1024) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentTcpListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentTcpListener(const SilentTcpListener&) = delete;
  SilentTcpListener& operator=(const SilentTcpListener&) = delete;

  bool ready() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // Connections established and waiting in the backlog (Linux reports a listening
  // socket's accept queue as its unacknowledged count).
  int waiting() const {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
    return static_cast<int>(info.tcpi_unacked);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace netclock::test
