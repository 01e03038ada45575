// SPDX-License-Identifier: MIT
// The threads and the cost of the library's sockets on the main loop.
//
// Threads, counted from /proc/self/task: a hundred sockets, and then a hundred plain
// associations polling a loopback NTP responder, while the host drives the main loop
// through MainLoop::fd() and dispatch() (no thread of the library expected), and the
// same associations with MainLoop::startThread() (one); beside them the peer of a
// receiving thread per socket.
//
// The flood: 50,000 datagrams a second from the server's address at one association's
// socket, forged (their origin is no request's), read by the library's loop thread,
// beside a bare epoll and recvmsg loop on a socket made the same way, flooded the same
// way in the same run. Each reports the CPU time of its reading thread (getrusage),
// the datagrams it read (the rest the kernel dropped), the CPU per datagram read, and
// the process's resident memory.
#include <benchmark/benchmark.h>
#include <linux/net_tstamp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netclock/main_loop.h"
#include "netclock/net_association.h"
#include "netclock/settings.h"
#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/posix_udp_socket.h"
#include "platform/linux/system.h"
#include "platform/socket_address.h"
#include "platform/udp_socket.h"

namespace {

using netclock::platform::SocketAddress;
using Clock = std::chrono::steady_clock;

constexpr int kSockets = 100;
constexpr int kAssociations = 100;
constexpr int kPollMillis = 10000;
constexpr int kFloodPerSecond = 50'000;
// The bare loop's socket is made as the library makes its own (see posix_udp_socket.cpp).
constexpr int kReceiveBufferBytes = 64 * 400;

int threadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// The process's resident memory now and at its highest, in KiB.
std::pair<double, double> residentKiB() {
  std::ifstream status("/proc/self/status");
  double now = 0;
  double peak = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) now = std::stod(line.substr(6));
    if (line.starts_with("VmHWM:")) peak = std::stod(line.substr(6));
  }
  return {now, peak};
}

double threadCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

SocketAddress boundLoopback(int fd) {
  SocketAddress local = *netclock::platform::numericAddress("127.0.0.1", 0);
  ::bind(fd, local.get(), local.length);
  SocketAddress bound;
  bound.length = sizeof bound.storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound.storage), &bound.length);
  return bound;
}

// The kernel's drops at the local UDP port, from /proc/net/udp.
std::uint64_t kernelDropsAtPort(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, ref,
        pointer;
    std::uint64_t drops = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode >> ref >> pointer >> drops;
    if (local.ends_with(wanted)) return drops;
  }
  return 0;
}

// An NTP timestamp of the wall clock now, in network order.
void putNow(unsigned char* field, double offsetSeconds = 0) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const double seconds =
      static_cast<double>(now.tv_sec) + 2208988800.0 + offsetSeconds + now.tv_nsec / 1e9;
  const auto whole = static_cast<std::uint32_t>(seconds);
  const auto fraction = static_cast<std::uint32_t>((seconds - whole) * 4294967296.0);
  const std::uint32_t words[2] = {htonl(whole), htonl(fraction)};
  std::memcpy(field, words, sizeof words);
}

// A loopback NTP server on a thread of its own: it answers every request as a
// synchronised stratum 2 server would, and can flood one client with forged replies.
class Responder {
 public:
  Responder() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), address_(boundLoopback(fd_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  std::uint16_t port() const { return netclock::platform::portOf(address_); }
  int answered() const { return answered_.load(); }
  // The source of the last request answered.
  std::optional<SocketAddress> lastClient() {
    std::lock_guard lock(mutex_);
    return lastClient_;
  }
  // Sends `perSecond` 48-byte replies whose origin matches no request, for `span`,
  // paced in bursts every millisecond; how many the kernel took.
  std::uint64_t flood(const SocketAddress& to, int perSecond, std::chrono::milliseconds span) {
    unsigned char forged[48] = {0x24, 2, 6, 0xEC};
    std::uint64_t sent = 0;
    const auto start = Clock::now();
    for (std::int64_t tick = 0; tick < span.count(); ++tick) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(tick));
      for (int i = 0; i < perSecond / 1000; ++i) {
        putNow(forged + 40);
        forged[24] = static_cast<unsigned char>(sent);  // an origin no request had
        sent += ::sendto(fd_, forged, sizeof forged, 0, to.get(), to.length) == sizeof forged;
      }
    }
    return sent;
  }

 private:
  void serve() {
    unsigned char request[512];
    while (!stop_) {
      pollfd watched{fd_, POLLIN, 0};
      if (::poll(&watched, 1, 50) != 1) continue;
      SocketAddress from;
      from.length = sizeof from.storage;
      const ssize_t n = ::recvfrom(fd_, request, sizeof request, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from.storage), &from.length);
      if (n < 48) continue;
      unsigned char reply[48] = {0x24, 2, 6, 0xEC, 0, 0, 0, 16, 0, 0, 0, 16, 'L', 'O', 'C', 'L'};
      putNow(reply + 16, -1.0);
      std::memcpy(reply + 24, request + 40, 8);
      putNow(reply + 32);
      putNow(reply + 40);
      ::sendto(fd_, reply, sizeof reply, 0, from.get(), from.length);
      {
        std::lock_guard lock(mutex_);
        lastClient_ = from;
      }
      ++answered_;
    }
  }

  const int fd_;
  const SocketAddress address_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::mutex mutex_;
  std::optional<SocketAddress> lastClient_;
  std::thread thread_;
};

// The host's own loop: it waits on the library's descriptor and dispatches, until the
// condition holds or the deadline passes.
template <typename Done>
bool hostDrives(Done done, std::chrono::seconds patience = std::chrono::seconds(20)) {
  const auto deadline = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    pollfd watched{netclock::MainLoop::fd(), POLLIN, 0};
    // A negative time-out: nothing is scheduled.
    const std::chrono::milliseconds until = netclock::MainLoop::timeout();
    const auto wait = until.count() < 0 ? std::chrono::milliseconds(20)
                                        : std::min(until, std::chrono::milliseconds(20));
    ::poll(&watched, 1, static_cast<int>(wait.count()));
    netclock::MainLoop::dispatch();
  }
  return true;
}

template <typename Done>
bool waitUntil(Done done, std::chrono::seconds patience = std::chrono::seconds(20)) {
  const auto deadline = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

using Associations = std::vector<std::shared_ptr<QNNetAssociation>>;

Associations enabledAssociations(int count, std::uint16_t port) {
  netclock::setNtpPort(port);
  netclock::setFirstRequestDelay(0.1);
  Associations pool;
  for (int i = 0; i < count; ++i) {
    pool.push_back(QNNetAssociation::initWithServerName("127.0.0.1"));
    if (pool.back()) pool.back()->enable();
  }
  return pool;
}

bool allAnswered(const Associations& pool) {
  for (const auto& association : pool) {
    if (!association || !association->active()) return false;
  }
  return true;
}

void finishAll(Associations& pool) {
  for (const auto& association : pool) {
    if (association) association->finish();
  }
  pool.clear();
}

class CountingDelegate final : public netclock::platform::UdpSocketDelegate {
 public:
  void udpSocketDidReceiveData(std::span<const unsigned char>, const SocketAddress&,
                               const netclock::platform::WireStamp&) override {
    received.fetch_add(1, std::memory_order_release);
  }
  std::atomic<int> received{0};
};

// A hundred sockets of the library on a loop that the benchmark's thread drives.
void BM_SocketsOnTheHostsLoop(benchmark::State& state) {
  Responder server;
  const std::vector<unsigned char> query(48, 0x23);
  netclock::platform::EpollRunLoop loop;
  netclock::platform::PosixNetwork network(loop);
  const int before = threadCount();
  int during = 0;
  for (auto _ : state) {
    auto delegate = std::make_shared<CountingDelegate>();
    std::vector<std::unique_ptr<netclock::platform::UdpSocket>> sockets;
    const int answeredBefore = server.answered();
    for (int i = 0; i < kSockets; ++i) {
      sockets.push_back(network.createUdpSocket(delegate));
      sockets.back()->sendData(query, "127.0.0.1", server.port(), 0);
      sockets.back()->beginReceiving();
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPollMillis);
    while (delegate->received.load() < kSockets && Clock::now() < deadline) {
      pollfd watched{loop.fd(), POLLIN, 0};
      ::poll(&watched, 1, 10);
      loop.dispatch();
    }
    if (delegate->received.load() < kSockets || server.answered() - answeredBefore < kSockets) {
      state.SkipWithError("a reply did not arrive");
      break;
    }
    during = threadCount();
  }
  state.counters["library_threads"] = during - before;
}
BENCHMARK(BM_SocketsOnTheHostsLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: one blocking socket and one receiving thread per socket.
void BM_ThreadPerSocket(benchmark::State& state) {
  Responder server;
  const std::vector<unsigned char> query(48, 0x23);
  const SocketAddress to = *netclock::platform::numericAddress("127.0.0.1", server.port());
  const int before = threadCount();
  int during = 0;
  for (auto _ : state) {
    std::atomic<int> received{0};
    std::vector<int> fds;
    std::vector<std::jthread> readers;
    for (int i = 0; i < kSockets; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      fds.push_back(fd);
      ::sendto(fd, query.data(), query.size(), 0, to.get(), to.length);
      readers.emplace_back([fd, &received] {
        unsigned char buffer[65536];
        // After shutdown() recv answers 0, which ends the loop.
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
          received.fetch_add(1, std::memory_order_release);
        }
      });
    }
    const bool answered = waitUntil([&] { return received.load() >= kSockets; });
    during = threadCount();
    // shutdown() wakes a thread blocked in recv, which then sees the end.
    for (const int fd : fds) ::shutdown(fd, SHUT_RDWR);
    readers.clear();
    for (const int fd : fds) ::close(fd);
    if (!answered) {
      state.SkipWithError("a reply did not arrive");
      break;
    }
  }
  state.counters["added_threads"] = during - before;
}
BENCHMARK(BM_ThreadPerSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

// A hundred plain associations, each answered once, the host driving the main loop.
void BM_AssociationsHostDriven(benchmark::State& state) {
  Responder server;
  const int before = threadCount();
  int most = 0;
  for (auto _ : state) {
    Associations pool = enabledAssociations(kAssociations, server.port());
    const bool answered = hostDrives([&] {
      most = std::max(most, threadCount());
      return allAnswered(pool);
    });
    finishAll(pool);
    // What the finished associations still had posted.
    while (netclock::MainLoop::dispatch() > 0) {
    }
    if (!answered) {
      state.SkipWithError("an association had no reply");
      break;
    }
  }
  state.counters["library_threads"] = most - before;
  state.counters["rss_kib"] = residentKiB().first;
}
BENCHMARK(BM_AssociationsHostDriven)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same with the main loop on the library's own thread.
void BM_AssociationsLoopThread(benchmark::State& state) {
  Responder server;
  const int before = threadCount();
  int most = 0;
  if (!netclock::MainLoop::startThread()) {
    state.SkipWithError("no loop thread");
    return;
  }
  for (auto _ : state) {
    Associations pool = enabledAssociations(kAssociations, server.port());
    const bool answered = waitUntil([&] {
      most = std::max(most, threadCount());
      return allAnswered(pool);
    });
    finishAll(pool);
    if (!answered) {
      state.SkipWithError("an association had no reply");
      break;
    }
  }
  netclock::MainLoop::stopThread();
  state.counters["library_threads"] = most - before;
  state.counters["rss_kib"] = residentKiB().first;
}
BENCHMARK(BM_AssociationsLoopThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void reportFlood(benchmark::State& state, double cpu, std::uint64_t sent, std::uint64_t read,
                 double rssBefore) {
  state.counters["cpu_s"] = cpu;
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["read"] = static_cast<double>(read);
  state.counters["cpu_ns_per_read"] = read > 0 ? cpu * 1e9 / static_cast<double>(read) : 0;
  const auto [rss, peak] = residentKiB();
  state.counters["rss_kib"] = rss;
  state.counters["rss_growth_kib"] = rss - rssBefore;
  state.counters["rss_peak_kib"] = peak;
}

// One association's socket flooded while the library's loop thread reads it.
void BM_FloodAnAssociation(benchmark::State& state) {
  const std::chrono::milliseconds span(state.range(0));
  Responder server;
  if (!netclock::MainLoop::startThread()) {
    state.SkipWithError("no loop thread");
    return;
  }
  for (auto _ : state) {
    Associations pool = enabledAssociations(1, server.port());
    if (!waitUntil([&] { return allAnswered(pool); }) || !server.lastClient()) {
      state.SkipWithError("the association had no reply");
      break;
    }
    const SocketAddress client = *server.lastClient();
    const double rssBefore = residentKiB().first;
    // The loop thread's own CPU time, read by tasks that run on it.
    std::atomic<double> cpuAtStart{-1};
    netclock::platform::EpollRunLoop& loop = netclock::platform::systemEpollRunLoop();
    loop.post([&] { cpuAtStart = threadCpuSeconds(); });
    waitUntil([&] { return cpuAtStart.load() >= 0; });
    const std::uint64_t dropsBefore = kernelDropsAtPort(netclock::platform::portOf(client));
    const std::uint64_t sent = server.flood(client, kFloodPerSecond, span);
    std::atomic<double> cpuAtEnd{-1};
    // As long as the peer's reader goes on after its flood.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    loop.post([&] { cpuAtEnd = threadCpuSeconds(); });
    waitUntil([&] { return cpuAtEnd.load() >= 0; });
    const std::uint64_t drops = kernelDropsAtPort(netclock::platform::portOf(client)) - dropsBefore;
    reportFlood(state, cpuAtEnd - cpuAtStart, sent, sent - std::min(sent, drops), rssBefore);
    state.counters["fate_is_origin_mismatch"] = pool.front()->lastReplyFate() == "origin mismatch";
    finishAll(pool);
  }
  netclock::MainLoop::stopThread();
}
BENCHMARK(BM_FloodAnAssociation)
    ->Arg(30'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The peer: a thread that waits in epoll_wait and reads with recvmsg, taking each
// datagram's kernel receive stamp, on a socket made as the library makes its own.
void BM_FloodABareRecvmsgLoop(benchmark::State& state) {
  const std::chrono::milliseconds span(state.range(0));
  Responder server;
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    const int stamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &stamping, sizeof stamping);
    const SocketAddress local = boundLoopback(fd);
    const double rssBefore = residentKiB().first;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> read{0};
    std::atomic<double> cpu{-1};
    std::thread reader([&] {
      const double start = threadCpuSeconds();
      const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
      epoll_event event{};
      event.events = EPOLLIN;
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
      std::vector<unsigned char> buffer(64 * 1024);
      alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec)) + 64];
      std::uint64_t count = 0;
      std::int64_t stampSum = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        epoll_event ready[8];
        if (::epoll_wait(epoll, ready, 8, 20) <= 0) continue;
        for (int i = 0; i < 64; ++i) {
          SocketAddress from;
          iovec vector{buffer.data(), buffer.size()};
          msghdr message{};
          message.msg_name = &from.storage;
          message.msg_namelen = sizeof from.storage;
          message.msg_iov = &vector;
          message.msg_iovlen = 1;
          message.msg_control = control;
          message.msg_controllen = sizeof control;
          if (::recvmsg(fd, &message, 0) < 0) break;
          for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
               header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
              timespec stamp;
              std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
              stampSum += stamp.tv_nsec;
            }
          }
          ++count;
        }
      }
      benchmark::DoNotOptimize(stampSum);
      ::close(epoll);
      read = count;
      cpu = threadCpuSeconds() - start;
    });
    const std::uint64_t sent = server.flood(local, kFloodPerSecond, span);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    reader.join();
    ::close(fd);
    reportFlood(state, cpu, sent, read, rssBefore);
  }
}
BENCHMARK(BM_FloodABareRecvmsgLoop)
    ->Arg(30'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
