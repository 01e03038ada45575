// SPDX-License-Identifier: MIT
// An on-path attacker for the NTS end-to-end test: a UDP relay between one NTP client
// and a server that forwards requests and replies and, by its mode, tampers with the
// replies. It logs one line per tampered datagram on stdout.
//
//   nts_attack_relay LISTEN_IP LISTEN_PORT SERVER_IP SERVER_PORT MODE SECONDS PIDFILE
// MODE: pass           forward everything
//       flip-t3        flip the lowest bit of T3's seconds in every reply (a 1 s lie)
//       flip-t3-even   the same in the 2nd, 4th, 6th ... reply; the others pass
//       replay         forward the first reply; answer later requests with it again
//       strip          cut every reply to its 48-byte header (no NTS fields)
//       nak-second     answer the second request with a forged NTS NAK
//       nak-each       send a forged NTS NAK before each reply, then the reply
//       forge-plain    never forward; answer each request with a plain reply 100 s late
// Runs for SECONDS, then exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kHeader = 48;
constexpr std::uint32_t kNtpEpochOffset = 2208988800u;

using Bytes = std::vector<unsigned char>;

sockaddr_in address(const char* ip, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
    std::fprintf(stderr, "relay: bad address %s\n", ip);
    std::exit(2);
  }
  return a;
}

void putTimestamp(Bytes& packet, std::size_t at, double unixSeconds) {
  const double ntp = unixSeconds + kNtpEpochOffset;
  const auto seconds = static_cast<std::uint32_t>(ntp);
  const auto fraction = static_cast<std::uint32_t>((ntp - seconds) * 4294967296.0);
  for (std::size_t i = 0; i < 4; ++i) {
    packet[at + i] = static_cast<unsigned char>(seconds >> (24 - 8 * i));
    packet[at + 4 + i] = static_cast<unsigned char>(fraction >> (24 - 8 * i));
  }
}

double unixNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A well-formed plain reply to request whose clock runs 100 s ahead of ours.
Bytes forgedPlainReply(const Bytes& request) {
  Bytes reply(kHeader, 0);
  reply[0] = 0x24;  // LI 0, version 4, mode 4
  reply[1] = 2;     // stratum
  reply[2] = 4;
  reply[3] = static_cast<unsigned char>(-20);
  reply[6] = 0x01;   // root delay 1/256 s
  reply[10] = 0x01;  // root dispersion 1/256 s
  std::memcpy(&reply[12], "\x7f\x00\x00\x09", 4);
  const double lie = unixNow() + 100.0;
  putTimestamp(reply, 16, lie - 1.0);
  std::memcpy(&reply[24], &request[40], 8);
  putTimestamp(reply, 32, lie);
  putTimestamp(reply, 40, lie);
  return reply;
}

// An NTS NAK for request: the header with kiss code NTSN and the request's unique
// identifier field copied, no authenticator.
Bytes forgedNak(const Bytes& request) {
  Bytes nak(kHeader, 0);
  nak[0] = 0xe4;
  std::memcpy(&nak[12], "NTSN", 4);
  std::memcpy(&nak[24], &request[40], 8);
  const double now = unixNow();
  putTimestamp(nak, 32, now);
  putTimestamp(nak, 40, now);
  for (std::size_t at = kHeader; at + 4 <= request.size();) {
    const std::size_t length = static_cast<std::size_t>(request[at + 2]) << 8 | request[at + 3];
    if (length < 4 || at + length > request.size()) break;
    if (request[at] == 0x01 && request[at + 1] == 0x04) {
      nak.insert(nak.end(), request.begin() + static_cast<long>(at),
                 request.begin() + static_cast<long>(at + length));
      break;
    }
    at += length;
  }
  return nak;
}

struct Relay {
  std::string mode;
  int listen = -1;
  int upstream = -1;
  sockaddr_in client{};
  bool haveClient = false;
  unsigned requests = 0;
  unsigned replies = 0;
  Bytes firstReply;
  Bytes lastRequest;

  void toClient(const Bytes& bytes) {
    sendto(listen, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&client),
           sizeof client);
  }

  void log(const char* what) {
    std::printf("relay: %s (request %u, reply %u)\n", what, requests, replies);
    std::fflush(stdout);
  }

  void onRequest(Bytes request) {
    ++requests;
    if (request.size() < kHeader) return;
    lastRequest = request;
    if (mode == "forge-plain") {
      toClient(forgedPlainReply(request));
      return log("forged plain reply");
    }
    if (mode == "nak-second" && requests == 2) {
      toClient(forgedNak(request));
      return log("forged NAK");
    }
    if (mode == "replay" && !firstReply.empty()) {
      toClient(firstReply);
      return log("replayed the first reply");
    }
    send(upstream, request.data(), request.size(), 0);
  }

  void onReply(Bytes reply) {
    ++replies;
    if (reply.size() < kHeader) return;
    if (firstReply.empty()) firstReply = reply;
    if (mode == "nak-each" && !lastRequest.empty()) {
      toClient(forgedNak(lastRequest));
      log("forged NAK before the reply");
    }
    const bool flipAll = mode == "flip-t3";
    const bool flipEven = mode == "flip-t3-even" && replies % 2 == 0;
    if (flipAll || flipEven) {
      reply[43] ^= 0x01;
      log("flipped a bit of T3");
    } else if (mode == "strip") {
      reply.resize(kHeader);
      log("stripped the NTS fields");
    }
    toClient(reply);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: nts_attack_relay LISTEN_IP PORT SERVER_IP PORT MODE SECONDS PIDFILE\n");
    return 2;
  }
  Relay relay;
  relay.mode = argv[5];
  const sockaddr_in local = address(argv[1], argv[2]);
  const sockaddr_in server = address(argv[3], argv[4]);
  relay.listen = socket(AF_INET, SOCK_DGRAM, 0);
  relay.upstream = socket(AF_INET, SOCK_DGRAM, 0);
  if (bind(relay.listen, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      connect(relay.upstream, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    std::perror("relay: socket");
    return 1;
  }
  if (FILE* pidFile = std::fopen(argv[7], "w")) {
    std::fprintf(pidFile, "%d\n", static_cast<int>(getpid()));
    std::fclose(pidFile);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[6]));
  unsigned char buffer[2048];
  while (std::chrono::steady_clock::now() < end) {
    pollfd fds[2] = {{relay.listen, POLLIN, 0}, {relay.upstream, POLLIN, 0}};
    if (poll(fds, 2, 200) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(relay.listen, buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0) {
        relay.client = from;
        relay.haveClient = true;
        relay.onRequest(Bytes(buffer, buffer + n));
      }
    }
    if (fds[1].revents & POLLIN) {
      const ssize_t n = recv(relay.upstream, buffer, sizeof buffer, 0);
      if (n > 0 && relay.haveClient) relay.onReply(Bytes(buffer, buffer + n));
    }
  }
  return 0;
}
