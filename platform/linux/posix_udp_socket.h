// SPDX-License-Identifier: MIT
// The Linux asynchronous UDP socket: non-blocking POSIX sockets, one per address
// family, watched by the process's shared I/O thread.
#pragma once

#include <memory>

#include "platform/udp_socket.h"

namespace netclock::platform {

class SocketCore;

// Sends never block the caller: a datagram that the kernel cannot take at once waits
// for the socket to become writable, at most its time-out (a negative or NaN time-out
// means no limit), and is reported failed (ETIMEDOUT) once that has passed.
class PosixUdpSocket final : public UdpSocket {
 public:
  PosixUdpSocket(std::weak_ptr<UdpSocketDelegate> delegate,
                 std::shared_ptr<DispatchQueue> delegateQueue);
  ~PosixUdpSocket() override;
  PosixUdpSocket(const PosixUdpSocket&) = delete;
  PosixUdpSocket& operator=(const PosixUdpSocket&) = delete;

  void sendData(std::vector<unsigned char> data, const std::string& host, uint16_t port,
                double timeoutSeconds, long tag) override;
  void openLocalSocketFor(const std::string& host) override;
  bool beginReceiving() override;
  void close() override;
  std::uint64_t droppedDatagrams() const override;

 private:
  // Shared with the I/O thread's handlers and the delegate queue's tasks, which hold
  // it weakly or only while they run.
  std::shared_ptr<SocketCore> core_;
};

class PosixNetwork final : public Network {
 public:
  // None only when memory runs out.
  std::unique_ptr<UdpSocket> createUdpSocket(std::weak_ptr<UdpSocketDelegate> delegate,
                                             std::shared_ptr<DispatchQueue> delegateQueue) override;
};

}  // namespace netclock::platform
