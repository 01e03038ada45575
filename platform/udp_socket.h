// SPDX-License-Identifier: MIT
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
#include "netclock/wire_stamp.h"
#include "platform/socket_address.h"

namespace netclock::platform {

// How far a software timestamp taken by the kernel may be from the wire: it is read
// where the datagram meets the driver, microseconds from the cable.
inline constexpr double kKernelStampErrorSeconds = 1e-6;
// How far the library's own reading may be: the time between that reading and the
// datagram meeting the driver, a system call and a wake-up on an idle host.
inline constexpr double kUserSpaceStampErrorSeconds = 1e-4;

// A wall-clock time at which a datagram crossed the host's edge, with its provenance.
struct WireStamp {
  timespec time{};
  StampProvenance provenance;
};

inline WireStamp kernelStamp(const timespec& time) {
  return WireStamp{time, {StampSource::Kernel, kKernelStampErrorSeconds}};
}
inline WireStamp userSpaceStamp(const timespec& time) {
  return WireStamp{time, {StampSource::UserSpace, kUserSpaceStampErrorSeconds}};
}

// Receives the socket's callbacks, always on the main loop's thread (the thread that
// drives the loop the socket watches with), in the order the events happened: the
// send stamp of a datagram before any reply to it.
class UdpSocketDelegate {
 public:
  virtual ~UdpSocketDelegate() = default;
  // `arrival` is the wall-clock time at which the datagram reached the host, taken
  // where it was received (the kernel's receive timestamp on Linux), not when this
  // call runs: the loop may have been busy. `datagram` is valid during the call only.
  virtual void udpSocketDidReceiveData(std::span<const unsigned char> datagram,
                                       const SocketAddress& from, const WireStamp& arrival) = 0;
  // The datagram queued with `tag` left the host at `sent`. Only where the system
  // stamps sent datagrams (the kernel's transmit timestamp on Linux); a datagram
  // without one is never reported.
  virtual void udpSocketDidSend(long /*tag*/, const WireStamp& /*sent*/) {}
  // The datagram sent with `tag` could not leave: its host was no numeric address,
  // no local socket could be opened or registered with the loop, or the system
  // refused the send (a kernel buffer that is full, EAGAIN or ENOBUFS, included: the
  // datagram is not kept for later). `osError` is the errno.
  virtual void udpSocketDidFail(long /*tag*/, int /*osError*/) {}
};

// Datagrams received but not yet handed to the delegate, per socket, about: they wait
// in the kernel's receive buffer (on Linux sized for this many small datagrams) until
// the loop reads them. Beyond it the kernel drops what arrives and the socket counts
// it, so a flood costs bounded memory.
inline constexpr std::size_t kMaxPendingDatagrams = 64;

// Owned by one user; destroying it closes it. Thread-safe. The public face is
// netclock::UdpSocket (close, droppedDatagrams); the rest is the library's own.
class UdpSocket : public netclock::UdpSocket {
 public:
  // Sends a datagram to host (a numeric address text) and port now, on the calling
  // thread. The local socket is created by the first send. The delegate hears of its
  // send stamp or of its failure under `tag`, on the loop, never inside this call: a
  // host that is no numeric address fails (EINVAL); one lost on the way is not
  // reported.
  virtual void sendData(std::span<const unsigned char> data, const std::string& host, uint16_t port,
                        long tag) = 0;
  // Creates the local socket for a numeric host's family now, so that the first send
  // to it does not wait for that; a name or a second call does nothing.
  virtual void openLocalSocketFor(const std::string& host) = 0;
  // From now on every datagram arriving on the local port goes to the delegate.
  // Idempotent; false when closed or when the loop refused to watch for replies.
  virtual bool beginReceiving() = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  // The socket holds the delegate weakly and calls it on the network's main loop.
  virtual std::unique_ptr<UdpSocket> createUdpSocket(std::weak_ptr<UdpSocketDelegate> delegate) = 0;
};

}  // namespace netclock::platform
