// SPDX-License-Identifier: MIT
// A delay line for the accuracy bench where netem is not available: relays UDP
// datagrams between clients and one server, holding each for a set time in each
// direction, so that a loopback exchange gets a known one-way delay and asymmetry.
//
//   delay_relay LISTEN_HOST PORT SERVER_HOST SERVER_PORT FORWARD_MS BACK_MS [JITTER_MS [SEED
//   [HOLD_MS]]]
//
// Each client address gets an upstream socket of its own, so that replies find their
// way back. A hold counts from the kernel's receive stamp, and a datagram leaves
// when it is over, within a few microseconds: the last stretch of each wait spins.
// With JITTER_MS each hold is drawn uniformly from its time +- JITTER_MS (never
// below zero), from a generator seeded with SEED (default 1), so that a run can be
// repeated. With HOLD_MS one request in a hundred, drawn from the same generator, is
// held HOLD_MS longer, as a queue on the way now and then holds one. For every reply it relays it
// prints one line to standard output: "exchange FORWARD_MS BACK_MS", the holds that the reply and
// the request it answers (the one whose transmit field is its origin) really had, from arrival
// stamp to sending.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::int64_t kSpinNanoseconds = 300'000;

// The wall clock, which the kernel's receive stamps read too.
std::int64_t nowNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

sockaddr_in addressOf(const char* host, const char* port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1) {
    std::fprintf(stderr, "delay_relay: %s is not an IPv4 address\n", host);
    std::exit(2);
  }
  return address;
}

struct Held {
  std::int64_t arrived;  // the kernel's receive stamp
  std::int64_t due;
  int upstream;  // the client's socket towards the server, which names the client
  int fd;        // the socket it leaves by
  sockaddr_in to;
  std::vector<unsigned char> data;
  bool reply;
};

// The hold of each datagram: a base time per direction, plus a uniform jitter, plus
// now and then a long hold of a request.
class Holds {
 public:
  static constexpr int kLongHoldOneIn = 100;

  Holds(std::int64_t forward, std::int64_t back, std::int64_t jitter, std::uint64_t seed,
        std::int64_t longHold)
      : forward_(forward),
        back_(back),
        longHold_(longHold),
        jitter_(-jitter, jitter),
        draw_(0, kLongHoldOneIn - 1),
        random_(seed) {}

  std::int64_t next(bool reply) {
    const std::int64_t base = reply ? back_ : forward_;
    const std::int64_t held = std::max<std::int64_t>(0, base + jitter_(random_));
    if (reply || longHold_ == 0) return held;
    return draw_(random_) == 0 ? held + longHold_ : held;
  }

 private:
  std::int64_t forward_;
  std::int64_t back_;
  std::int64_t longHold_;
  std::uniform_int_distribution<std::int64_t> jitter_;
  std::uniform_int_distribution<int> draw_;
  std::mt19937_64 random_;
};

// The hold that each request really had, by its client's upstream socket and its
// transmit field, which the reply echoes as its origin.
using ForwardHolds = std::map<std::pair<int, std::uint64_t>, std::int64_t>;

constexpr std::size_t kPacketSize = 48;
constexpr std::size_t kOriginOffset = 24;
constexpr std::size_t kTransmitOffset = 40;

// The 8 bytes of an NTP timestamp field at offset, as one number; 0 in a datagram
// too short to hold it.
std::uint64_t fieldAt(const std::vector<unsigned char>& data, std::size_t offset) {
  std::uint64_t field = 0;
  if (data.size() >= kPacketSize) std::memcpy(&field, data.data() + offset, sizeof field);
  return field;
}

std::string keyOf(const sockaddr_in& address) {
  return std::to_string(address.sin_addr.s_addr) + ":" + std::to_string(address.sin_port);
}

// A non-blocking socket whose datagrams carry the kernel's arrival stamp.
int openSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  const int on = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    std::perror("delay_relay: socket");
    std::exit(1);
  }
  return fd;
}

// One datagram and the wall-clock time at which the kernel received it.
bool receive(int fd, sockaddr_in& from, std::int64_t& arrived, std::vector<unsigned char>& data) {
  static unsigned char buffer[65536];
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
  iovec vector{buffer, sizeof buffer};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(fd, &message, 0);
  if (got < 0) return false;
  arrived = nowNanoseconds();
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
      arrived = std::int64_t{stamp.tv_sec} * 1'000'000'000 + stamp.tv_nsec;
    }
  }
  data.assign(buffer, buffer + got);
  return true;
}

// Sends every datagram that is due. A request's real hold is kept until its reply
// leaves, and printed with the reply's.
void sendDue(std::vector<Held>& held, ForwardHolds& forwardHolds) {
  for (auto it = held.begin(); it != held.end();) {
    if (it->due > nowNanoseconds()) {
      ++it;
      continue;
    }
    sendto(it->fd, it->data.data(), it->data.size(), 0, reinterpret_cast<const sockaddr*>(&it->to),
           sizeof it->to);
    const std::int64_t hold = nowNanoseconds() - it->arrived;
    if (!it->reply) {
      forwardHolds[{it->upstream, fieldAt(it->data, kTransmitOffset)}] = hold;
    } else if (const auto forward =
                   forwardHolds.find({it->upstream, fieldAt(it->data, kOriginOffset)});
               forward != forwardHolds.end()) {
      std::printf("exchange %.6f %.6f\n", static_cast<double>(forward->second) / 1e6,
                  static_cast<double>(hold) / 1e6);
      std::fflush(stdout);
      forwardHolds.erase(forward);
    }
    it = held.erase(it);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || argc > 10) {
    std::fputs(
        "usage: delay_relay LISTEN_HOST PORT SERVER_HOST SERVER_PORT FORWARD_MS BACK_MS "
        "[JITTER_MS [SEED [HOLD_MS]]]\n",
        stderr);
    return 2;
  }
  const sockaddr_in listen = addressOf(argv[1], argv[2]);
  const sockaddr_in server = addressOf(argv[3], argv[4]);
  const auto milliseconds = [](const char* text) {
    return static_cast<std::int64_t>(std::atof(text) * 1e6);
  };
  Holds holds(milliseconds(argv[5]), milliseconds(argv[6]), argc > 7 ? milliseconds(argv[7]) : 0,
              argc > 8 ? std::strtoull(argv[8], nullptr, 10) : 1,
              argc > 9 ? milliseconds(argv[9]) : 0);
  const int front = openSocket();
  if (bind(front, reinterpret_cast<const sockaddr*>(&listen), sizeof listen) != 0) {
    std::perror("delay_relay: bind");
    return 1;
  }
  std::map<std::string, int> upstreamOf;  // client -> its socket towards the server
  std::map<int, sockaddr_in> clientOf;    // that socket -> the client
  std::vector<Held> held;
  ForwardHolds forwardHolds;
  for (;;) {
    sendDue(held, forwardHolds);
    std::int64_t next = -1;
    for (const Held& h : held) next = next < 0 ? h.due : std::min(next, h.due);
    const std::int64_t now = nowNanoseconds();
    if (next >= 0 && next - now <= kSpinNanoseconds) {
      // The last stretch before a datagram is due: spin, so that it leaves on time.
      // What arrives meanwhile keeps its kernel stamp, so its hold is not lengthened.
      while (nowNanoseconds() < next) {
      }
      continue;
    }
    std::vector<pollfd> fds{{front, POLLIN, 0}};
    for (const auto& entry : clientOf) fds.push_back({entry.first, POLLIN, 0});
    timespec wait{};
    const timespec* timeout = nullptr;
    if (next >= 0) {
      const std::int64_t left = next - now - kSpinNanoseconds;
      wait = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      timeout = &wait;
    }
    if (ppoll(fds.data(), fds.size(), timeout, nullptr) < 0) continue;
    for (const pollfd& p : fds) {
      if ((p.revents & POLLIN) == 0) continue;
      sockaddr_in from{};
      std::int64_t arrived = 0;
      std::vector<unsigned char> data;
      if (!receive(p.fd, from, arrived, data)) continue;
      if (p.fd == front) {
        int& upstream = upstreamOf[keyOf(from)];
        if (upstream == 0) {
          upstream = openSocket();
          clientOf[upstream] = from;
        }
        held.push_back({arrived, arrived + holds.next(false), upstream, upstream, server,
                        std::move(data), false});
      } else {
        held.push_back({arrived, arrived + holds.next(true), p.fd, front, clientOf[p.fd],
                        std::move(data), true});
      }
    }
  }
}
