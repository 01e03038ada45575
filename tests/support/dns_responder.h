// SPDX-License-Identifier: MIT
// A name server on 127.0.0.1 for the resolver's tests: it counts the queries it gets
// and either never answers them, answers every one "no such name" (NXDOMAIN), or
// holds them until released and then answers them so.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace netclock::testing {

class DnsResponder {
 public:
  enum class Mode { kSilent, kNoSuchName, kHoldUntilReleased };

  explicit DnsResponder(Mode mode) : mode_(mode) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (socket_ >= 0 && wake_ >= 0 &&
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
      thread_ = std::thread([this] { serve(); });
    }
  }

  ~DnsResponder() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      static_cast<void>(::write(wake_, &one, sizeof(one)));
      thread_.join();
    }
    if (socket_ >= 0) ::close(socket_);
    if (wake_ >= 0) ::close(wake_);
  }

  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  bool usable() const { return port_ != 0; }
  // The c-ares server list that names this server.
  std::string servers() const { return "127.0.0.1:" + std::to_string(port_); }

  std::size_t queries() const {
    const std::lock_guard lock(mutex_);
    return queries_;
  }
  // Waits until at least `count` queries came, or the patience ran out.
  bool waitForQueries(std::size_t count,
                      std::chrono::steady_clock::duration patience = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, patience, [&] { return queries_ >= count; });
  }

  // Answers the queries held so far "no such name", and every later one at once.
  void release() {
    std::vector<Held> held;
    {
      const std::lock_guard lock(mutex_);
      mode_ = Mode::kNoSuchName;
      held.swap(held_);
    }
    for (const Held& query : held) answer(query);
  }

 private:
  struct Held {
    sockaddr_in from{};
    std::vector<unsigned char> query;
  };

  void serve() {
    pollfd watched[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(watched, 2, -1) < 0) continue;
      if (watched[1].revents != 0) return;
      Held query;
      query.query.resize(1500);
      socklen_t length = sizeof(query.from);
      const ssize_t got = ::recvfrom(socket_, query.query.data(), query.query.size(), 0,
                                     reinterpret_cast<sockaddr*>(&query.from), &length);
      if (got <= 0) continue;
      query.query.resize(static_cast<std::size_t>(got));
      Mode mode;
      {
        const std::lock_guard lock(mutex_);
        ++queries_;
        mode = mode_;
        if (mode == Mode::kHoldUntilReleased) held_.push_back(query);
        arrived_.notify_all();
      }
      if (mode == Mode::kNoSuchName) answer(query);
    }
  }

  // The header and question of the query, as a response of no such name.
  void answer(const Held& query) {
    const std::vector<unsigned char>& in = query.query;
    std::size_t end = 12;
    while (end < in.size() && in[end] != 0) end += 1 + in[end];
    end += 1 + 4;  // the root label, the type and the class
    if (in.size() < 12 || end > in.size()) return;
    std::vector<unsigned char> out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(end));
    out[2] = static_cast<unsigned char>(0x80 | (in[2] & 0x01));  // a response; RD as asked
    out[3] = 0x80 | 0x03;  // recursion available; NXDOMAIN
    for (std::size_t i = 6; i < 12; ++i) out[i] = 0;  // no answer, authority or additional
    static_cast<void>(::sendto(socket_, out.data(), out.size(), 0,
                               reinterpret_cast<const sockaddr*>(&query.from), sizeof(query.from)));
  }

  int socket_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  Mode mode_;
  std::size_t queries_ = 0;
  std::vector<Held> held_;
  std::thread thread_;
};

}  // namespace netclock::testing
