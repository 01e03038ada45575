// SPDX-License-Identifier: MIT
// Helpers of the network tests: a loop the test drives as a host would, a plain
// loopback UDP server, a delegate that records what it is given, and the
// open-descriptor count.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/system.h"
#include "platform/socket_address.h"
#include "platform/udp_socket.h"

namespace netclock::platform::testing {

inline constexpr std::chrono::seconds kDeadline{10};

// A loop of the test's own, driven from the thread that made it through fd() and
// dispatch(), as a host drives the main loop from its own event loop.
class HostDrivenLoop {
 public:
  EpollRunLoop& loop() { return loop_; }
  // The thread that drives the loop: every socket callback must come on it.
  std::thread::id thread() const { return thread_; }

  // Waits on the loop's descriptor and dispatches until done() holds; false when the
  // deadline comes first.
  template <typename Done>
  bool driveUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd watched{loop_.fd(), POLLIN, 0};
      ::poll(&watched, 1, 10);
      loop_.dispatch();
    }
    return true;
  }
  // Dispatches until a pass finds nothing to run.
  void settle() {
    for (int pass = 0; pass < 1000 && loop_.dispatch() > 0; ++pass) {
    }
  }
  // Until the loop's descriptor tells of work: a datagram has reached a watched socket.
  bool awaitWork() {
    pollfd watched{loop_.fd(), POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(kDeadline.count() * 1000)) == 1;
  }

 private:
  EpollRunLoop loop_;
  const std::thread::id thread_ = std::this_thread::get_id();
};

struct Received {
  std::vector<unsigned char> data;
  SocketAddress from;
  std::thread::id thread;
  timespec arrival{};
};

// Records every datagram and the thread each came on.
class RecordingDelegate final : public UdpSocketDelegate {
 public:
  void udpSocketDidReceiveData(std::span<const unsigned char> datagram, const SocketAddress& from,
                               const WireStamp& arrival) override {
    std::lock_guard lock(mutex_);
    received_.push_back(Received{
        {datagram.begin(), datagram.end()}, from, std::this_thread::get_id(), arrival.time});
    arrived_.notify_all();
  }

  void udpSocketDidFail(long tag, int osError) override {
    std::lock_guard lock(mutex_);
    failures_.emplace_back(tag, osError);
  }
  // The tags and errnos of the sends that failed.
  std::vector<std::pair<long, int>> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

  // The first `count` datagrams, once a loop run by another thread has handed over
  // that many; none at the deadline.
  std::optional<std::vector<Received>> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, kDeadline, [&] { return received_.size() >= count; })) {
      return std::nullopt;
    }
    return received_;
  }
  // The same, driving the host's loop meanwhile.
  std::optional<std::vector<Received>> waitFor(std::size_t count, HostDrivenLoop& host) {
    if (!host.driveUntil([&] { return this->count() >= count; })) return std::nullopt;
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return received_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Received> received_;
  std::vector<std::pair<long, int>> failures_;
};

// A blocking UDP socket bound to a loopback address and port 0.
class UdpServer {
 public:
  explicit UdpServer(int family) : family_(family) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    SocketAddress local = *numericAddress(family == AF_INET ? "127.0.0.1" : "::1", 0);
    if (fd_ >= 0 && ::bind(fd_, local.get(), local.length) == 0) {
      address_.length = sizeof address_.storage;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_.storage), &address_.length);
    }
  }
  ~UdpServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  bool ready() const { return fd_ >= 0 && port() != 0; }
  uint16_t port() const {
    if (address_.family() == AF_INET) {
      return ntohs(reinterpret_cast<const sockaddr_in*>(&address_.storage)->sin_port);
    }
    if (address_.family() == AF_INET6) {
      return ntohs(reinterpret_cast<const sockaddr_in6*>(&address_.storage)->sin6_port);
    }
    return 0;
  }
  std::string host() const { return family_ == AF_INET ? "127.0.0.1" : "::1"; }

  // The next datagram and its source; none at the deadline.
  std::optional<Received> receive() {
    pollfd watched{fd_, POLLIN, 0};
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline);
    if (::poll(&watched, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    std::vector<unsigned char> buffer(65536);
    Received got;
    got.from.length = sizeof got.from.storage;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&got.from.storage), &got.from.length);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    got.data = std::move(buffer);
    return got;
  }
  bool sendTo(const SocketAddress& to, std::span<const unsigned char> data) {
    return ::sendto(fd_, data.data(), data.size(), 0, to.get(), to.length) ==
           static_cast<ssize_t>(data.size());
  }

 private:
  int family_;
  int fd_ = -1;
  SocketAddress address_;
};

// The open descriptors of one kind, as /proc names what they refer to
// ("anon_inode:[timerfd]"): those of one service, apart from the files and sockets
// that other threads open and close meanwhile.
inline std::size_t openDescriptorCount(std::string_view kind) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    count += std::filesystem::read_symlink(entry.path(), unreadable).string() == kind;
  }
  return count;
}

// True while a UDP descriptor of this process is bound to the family and port of
// local: a socket's own descriptor, found by its address, whatever descriptors other
// threads open and close meanwhile.
inline bool udpDescriptorBoundTo(const SocketAddress& local) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string name = entry.path().filename().string();
    const int fd = std::atoi(name.c_str());
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM) {
      continue;
    }
    SocketAddress bound;
    bound.length = sizeof bound.storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound.storage), &bound.length) != 0)
      continue;
    if (bound.family() == local.family() && portOf(bound) == portOf(local)) return true;
  }
  return false;
}

inline std::vector<unsigned char> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace netclock::platform::testing
