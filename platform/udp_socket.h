// The asynchronous UDP socket seam.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "netclock/scheduling.h"
#include "platform/dispatch.h"
#include "platform/socket_address.h"

namespace netclock::platform {

// Receives the socket's callbacks, always on the socket's delegate queue.
class UdpSocketDelegate {
 public:
  virtual ~UdpSocketDelegate() = default;
  // `arrival` is the wall-clock time at which the datagram reached the host, taken
  // where it was received (the kernel's receive timestamp on Linux), not when this
  // call runs: the queue in between may have waited.
  virtual void udpSocketDidReceiveData(std::span<const unsigned char> datagram,
                                       const SocketAddress& from, const timespec& arrival) = 0;
};

// Datagrams received but not yet handed to the delegate, per socket. Beyond this the
// socket drops what arrives and counts it, so a flood costs bounded memory.
inline constexpr std::size_t kMaxPendingDatagrams = 64;

// Owned by one user; destroying it closes it. Thread-safe. The public face is
// netclock::UdpSocket (close, droppedDatagrams); the rest is the library's own.
class UdpSocket : public netclock::UdpSocket {
 public:
  // Queues a datagram to host (numeric text or name) and port. The local socket is
  // created when the first send is queued; the outcome is not reported.
  virtual void sendData(std::vector<unsigned char> data, const std::string& host, uint16_t port,
                        double timeoutSeconds, long tag) = 0;
  // Creates the local socket for a numeric host's family now, so that the first send
  // to it does not wait for that; a name or a second call does nothing.
  virtual void openLocalSocketFor(const std::string& host) = 0;
  // From now on every datagram arriving on the local port goes to the delegate.
  // Idempotent; takes effect after a send queued just before it.
  virtual bool beginReceiving() = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  // The socket holds the delegate weakly and the queue strongly.
  virtual std::unique_ptr<UdpSocket> createUdpSocket(
      std::weak_ptr<UdpSocketDelegate> delegate, std::shared_ptr<DispatchQueue> delegateQueue) = 0;
};

}  // namespace netclock::platform
