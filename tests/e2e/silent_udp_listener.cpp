// SPDX-License-Identifier: MIT
// Test helper: holds a UDP port on a loopback address and never answers, to play a
// name server that does not reply. Prints "ready" once bound; ends on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LOOPBACK_IPV4_ADDRESS PORT\n", argv[0]);
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10)));
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "%s: %s is not a loopback IPv4 address\n", argv[0], argv[1]);
    return 2;
  }
  const Descriptor socket(::socket(AF_INET, SOCK_DGRAM, 0));
  if (socket.get() < 0 ||
      bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "%s: cannot bind %s:%s: %s\n", argv[0], argv[1], argv[2],
                 std::strerror(errno));
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  // Queries pile up unread until the test stops us.
  for (;;) pause();
}
