// SPDX-License-Identifier: MIT
// The Linux asynchronous UDP socket: non-blocking POSIX sockets, one per address
// family, watched by a main loop's epoll.
#pragma once

#include <memory>

#include "platform/udp_socket.h"

namespace netclock::platform {

class EpollRunLoop;
class SocketCore;

// Sends never block the caller: sendto runs at once on the calling thread, and a
// datagram that the kernel cannot take then (EAGAIN, ENOBUFS) is reported failed.
// Replies and the kernel's transmit stamps are read on the loop's thread by the
// descriptors' handlers, which call the delegate there.
class PosixUdpSocket final : public UdpSocket {
 public:
  PosixUdpSocket(std::weak_ptr<UdpSocketDelegate> delegate, EpollRunLoop& loop);
  ~PosixUdpSocket() override;
  PosixUdpSocket(const PosixUdpSocket&) = delete;
  PosixUdpSocket& operator=(const PosixUdpSocket&) = delete;

  void sendData(std::span<const unsigned char> data, const std::string& host, uint16_t port,
                long tag) override;
  void openLocalSocketFor(const std::string& host) override;
  bool beginReceiving() override;
  void close() override;
  std::uint64_t droppedDatagrams() const override;

 private:
  // Shared with the loop's handlers and posted reports, which hold it weakly.
  std::shared_ptr<SocketCore> core_;
};

class PosixNetwork final : public Network {
 public:
  // The sockets are watched by `loop`, which must outlive them.
  explicit PosixNetwork(EpollRunLoop& loop);
  // None only when memory runs out.
  std::unique_ptr<UdpSocket> createUdpSocket(std::weak_ptr<UdpSocketDelegate> delegate) override;

 private:
  EpollRunLoop& loop_;
};

}  // namespace netclock::platform
