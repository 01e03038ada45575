// SPDX-License-Identifier: MIT
// Test helper: an NTP server on a loopback address (or an IPv6 link-local one, with
// its interface, inside a test's network namespace) that misbehaves on purpose. Its
// clock runs SHIFT seconds ahead of the local one; it answers each request with
// COPIES identical replies, and between requests it floods the client with further
// copies of the last reply, RATE datagrams per second. Prints "ready PORT" once
// bound; ends on SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

volatile std::sig_atomic_t stopping = 0;

extern "C" void onSignal(int) {
  stopping = 1;
}

struct Options {
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  std::uint16_t port = 0;
  double shiftSeconds = 0.0;
  int copies = 1;
  double floodPerSecond = 0.0;
};

void putWord(unsigned char* at, std::uint32_t word) {
  const std::uint32_t wire = htonl(word);
  std::memcpy(at, &wire, sizeof wire);
}

// The server's clock as an NTP timestamp: the local wall clock plus the shift.
void putServerTime(unsigned char* at, double shiftSeconds) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const double seconds = static_cast<double>(now.tv_sec) + 2208988800.0 +
                         static_cast<double>(now.tv_nsec) / 1e9 + shiftSeconds;
  const double whole = static_cast<double>(static_cast<std::uint64_t>(seconds));
  putWord(at, static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole)));
  putWord(at + 4, static_cast<std::uint32_t>((seconds - whole) * 4294967296.0));
}

// A stratum 2 server reply to the request whose transmit timestamp it echoes.
std::array<unsigned char, 48> replyTo(const unsigned char* request, double shiftSeconds) {
  std::array<unsigned char, 48> reply{};
  reply[0] = 0x24;  // leap 0, version 4, server
  reply[1] = 2;
  reply[2] = 4;
  reply[3] = 0xEC;
  putWord(&reply[4], 0x00000100);   // root delay about 4 ms
  putWord(&reply[8], 0x00000200);   // root dispersion about 8 ms
  putWord(&reply[12], 0x7F000001);  // reference identifier
  std::memcpy(&reply[24], request + 40, 8);
  putServerTime(&reply[32], shiftSeconds);
  putServerTime(&reply[40], shiftSeconds);
  // The reference is the transmit time less 16 s.
  std::uint32_t transmitSeconds;
  std::memcpy(&transmitSeconds, &reply[40], sizeof transmitSeconds);
  putWord(&reply[16], ntohl(transmitSeconds) - 16);
  std::memcpy(&reply[20], &reply[44], 4);
  return reply;
}

// 127.0.0.0/8, ::1 or fe80::/10 ("fe80::61%veth0"): addresses that stay on the machine
// or, inside a namespace, on its own link.
bool parseLocalAddress(const char* text, std::uint16_t port, Options& options) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (getaddrinfo(text, nullptr, &hints, &list) != 0 || list == nullptr) return false;
  bool local = false;
  if (list->ai_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(list->ai_addr);
    v4->sin_port = htons(port);
    local = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  } else if (list->ai_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(list->ai_addr);
    v6->sin6_port = htons(port);
    local = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr);
  }
  if (local) {
    std::memcpy(&options.address, list->ai_addr, list->ai_addrlen);
    options.addressLength = list->ai_addrlen;
  }
  freeaddrinfo(list);
  return local;
}

std::optional<Options> parse(int argc, char** argv) {
  if (argc != 6) return std::nullopt;
  Options options;
  options.port = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10));
  if (!parseLocalAddress(argv[1], options.port, options)) return std::nullopt;
  options.shiftSeconds = std::strtod(argv[3], nullptr);
  options.copies = std::atoi(argv[4]);
  options.floodPerSecond = std::strtod(argv[5], nullptr);
  if (options.copies < 1 || options.floodPerSecond < 0) return std::nullopt;
  return options;
}

double monotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s LOCAL_ADDRESS PORT SHIFT_SECONDS COPIES FLOOD_PER_SECOND\n"
                 "       (LOCAL_ADDRESS: in 127.0.0.0/8, ::1 or fe80::/10 with %%INTERFACE)\n",
                 argv[0]);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  sockaddr_storage address = options->address;
  const int fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t length = sizeof address;
  if (fd < 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&address), options->addressLength) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "%s: cannot bind: %s\n", argv[0], std::strerror(errno));
    return 1;
  }
  const std::uint16_t boundPort = address.ss_family == AF_INET
                                      ? reinterpret_cast<const sockaddr_in*>(&address)->sin_port
                                      : reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port;
  std::printf("ready %u\n", ntohs(boundPort));
  std::fflush(stdout);

  std::optional<std::array<unsigned char, 48>> lastReply;
  sockaddr_storage client{};
  socklen_t clientLength = 0;
  // The flood is sent in bursts, one per millisecond.
  const double burstPeriod = 0.001;
  const long perBurst = static_cast<long>(options->floodPerSecond * burstPeriod + 0.5);
  double nextBurst = monotonicSeconds();
  std::uint64_t requests = 0;
  std::uint64_t flooded = 0;
  while (stopping == 0) {
    pollfd ready{fd, POLLIN, 0};
    const int waitMs = lastReply && perBurst > 0 ? 1 : 100;
    if (poll(&ready, 1, waitMs) > 0) {
      unsigned char request[1024];
      clientLength = sizeof client;
      const ssize_t got = recvfrom(fd, request, sizeof request, 0,
                                   reinterpret_cast<sockaddr*>(&client), &clientLength);
      if (got >= 48 && (request[0] & 7) == 3) {
        ++requests;
        lastReply = replyTo(request, options->shiftSeconds);
        for (int i = 0; i < options->copies; ++i) {
          sendto(fd, lastReply->data(), lastReply->size(), 0,
                 reinterpret_cast<const sockaddr*>(&client), clientLength);
        }
      }
    }
    if (!lastReply || perBurst == 0) continue;
    const double now = monotonicSeconds();
    if (now < nextBurst) continue;
    nextBurst = now + burstPeriod;
    for (long i = 0; i < perBurst; ++i) {
      sendto(fd, lastReply->data(), lastReply->size(), MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&client), clientLength);
      ++flooded;
    }
  }
  std::fprintf(stderr, "requests %llu, flooded %llu\n", static_cast<unsigned long long>(requests),
               static_cast<unsigned long long>(flooded));
  close(fd);
  return 0;
}
