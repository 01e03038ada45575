// SPDX-License-Identifier: MIT
// Threads and round-trip time of a hundred UDP sockets open and receiving: the
// library's sockets on the shared I/O thread beside a thread-per-socket peer.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/linux/posix_udp_socket.h"
#include "platform/linux/system.h"
#include "platform/socket_address.h"

namespace {

using netclock::platform::SocketAddress;

constexpr int kSockets = 100;
constexpr int kPollMillis = 10000;

int threadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Threads of the process before anything of the library ran.
const int kBaselineThreads = threadCount();

// A blocking loopback server that answers each of `count` queries with its bytes.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    SocketAddress local = *netclock::platform::numericAddress("127.0.0.1", 0);
    ::bind(fd_, local.get(), local.length);
    address_.length = sizeof address_.storage;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_.storage), &address_.length);
  }
  ~EchoServer() { ::close(fd_); }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  uint16_t port() const {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address_.storage)->sin_port);
  }
  const SocketAddress& address() const { return address_; }

  bool echo(int count) {
    unsigned char buffer[512];
    for (int i = 0; i < count; ++i) {
      pollfd watched{fd_, POLLIN, 0};
      if (::poll(&watched, 1, kPollMillis) != 1) return false;
      SocketAddress from;
      from.length = sizeof from.storage;
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&from.storage), &from.length);
      if (n < 0) return false;
      ::sendto(fd_, buffer, static_cast<std::size_t>(n), 0, from.get(), from.length);
    }
    return true;
  }

 private:
  int fd_ = -1;
  SocketAddress address_;
};

class CountingDelegate final : public netclock::platform::UdpSocketDelegate {
 public:
  void udpSocketDidReceiveData(std::span<const unsigned char>, const SocketAddress&,
                               const netclock::platform::WireStamp&) override {
    received.fetch_add(1, std::memory_order_release);
  }
  std::atomic<int> received{0};
};

bool waitForCount(std::atomic<int>& counter, int wanted) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (counter.load(std::memory_order_acquire) < wanted) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// `before`: the threads of the process before the design under test made any.
void reportThreads(benchmark::State& state, int before, int during) {
  state.counters["threads_of_process"] = during;
  state.counters["threads_added"] = during - before;
}

void BM_SharedIoThread(benchmark::State& state) {
  EchoServer server;
  const std::vector<unsigned char> query(48, 0x23);
  auto& dispatcher = netclock::platform::systemDispatcher();
  auto& network = netclock::platform::systemNetwork();
  int during = 0;
  for (auto _ : state) {
    auto delegate = std::make_shared<CountingDelegate>();
    std::vector<std::unique_ptr<netclock::platform::UdpSocket>> sockets;
    for (int i = 0; i < kSockets; ++i) {
      sockets.push_back(network.createUdpSocket(
          delegate, dispatcher.makeSerialQueue("bench.socket." + std::to_string(i))));
      sockets.back()->sendData(query, "127.0.0.1", server.port(), 2.0, 0);
      sockets.back()->beginReceiving();
    }
    if (!server.echo(kSockets) || !waitForCount(delegate->received, kSockets)) {
      state.SkipWithError("a reply did not arrive");
      break;
    }
    during = threadCount();
  }
  // The I/O thread and the pool outlive the sockets, so count from before the first.
  reportThreads(state, kBaselineThreads, during);
}
BENCHMARK(BM_SharedIoThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: one blocking socket and one receiving thread per socket.
void BM_ThreadPerSocket(benchmark::State& state) {
  EchoServer server;
  const std::vector<unsigned char> query(48, 0x23);
  const int before = threadCount();
  int during = 0;
  for (auto _ : state) {
    std::atomic<int> received{0};
    std::vector<int> fds;
    std::vector<std::jthread> readers;
    for (int i = 0; i < kSockets; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      fds.push_back(fd);
      ::sendto(fd, query.data(), query.size(), 0, server.address().get(), server.address().length);
      readers.emplace_back([fd, &received] {
        unsigned char buffer[65536];
        // After shutdown() recv answers 0, which ends the loop.
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
          received.fetch_add(1, std::memory_order_release);
        }
      });
    }
    const bool answered = server.echo(kSockets) && waitForCount(received, kSockets);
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
  reportThreads(state, before, during);
}
BENCHMARK(BM_ThreadPerSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
