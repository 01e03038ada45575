// Test helper: an NTP server on a loopback address that misbehaves on purpose. Its
// clock runs SHIFT seconds ahead of the local one; it answers each request with
// COPIES identical replies, and between requests it floods the client with further
// copies of the last reply, RATE datagrams per second. Prints "ready PORT" once
// bound; ends on SIGTERM or SIGINT.
#include <arpa/inet.h>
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
  in_addr address{};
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

std::optional<Options> parse(int argc, char** argv) {
  if (argc != 6) return std::nullopt;
  Options options;
  if (inet_pton(AF_INET, argv[1], &options.address) != 1 ||
      (ntohl(options.address.s_addr) >> 24) != 127) {
    return std::nullopt;
  }
  options.port = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10));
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
    std::fprintf(stderr, "usage: %s LOOPBACK_IPV4 PORT SHIFT_SECONDS COPIES FLOOD_PER_SECOND\n",
                 argv[0]);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options->port);
  address.sin_addr = options->address;
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "%s: cannot bind: %s\n", argv[0], std::strerror(errno));
    return 1;
  }
  std::printf("ready %u\n", ntohs(address.sin_port));
  std::fflush(stdout);

  std::optional<std::array<unsigned char, 48>> lastReply;
  sockaddr_in client{};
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
      socklen_t fromLength = sizeof client;
      const ssize_t got = recvfrom(fd, request, sizeof request, 0,
                                   reinterpret_cast<sockaddr*>(&client), &fromLength);
      if (got >= 48 && (request[0] & 7) == 3) {
        ++requests;
        lastReply = replyTo(request, options->shiftSeconds);
        for (int i = 0; i < options->copies; ++i) {
          sendto(fd, lastReply->data(), lastReply->size(), 0,
                 reinterpret_cast<const sockaddr*>(&client), sizeof client);
        }
      }
    }
    if (!lastReply || perBurst == 0) continue;
    const double now = monotonicSeconds();
    if (now < nextBurst) continue;
    nextBurst = now + burstPeriod;
    for (long i = 0; i < perBurst; ++i) {
      sendto(fd, lastReply->data(), lastReply->size(), MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&client), sizeof client);
      ++flooded;
    }
  }
  std::fprintf(stderr, "requests %llu, flooded %llu\n", static_cast<unsigned long long>(requests),
               static_cast<unsigned long long>(flooded));
  close(fd);
  return 0;
}
