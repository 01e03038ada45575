// SPDX-License-Identifier: MIT
// The simulated UDP network: client sockets of the simulated host, scripted servers
// at numeric addresses, and links with delay, asymmetry, jitter and loss.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/scheduler.h"
#include "platform/socket_address.h"
#include "platform/udp_socket.h"

namespace netclock::platform::sim {

class NetworkState;
struct SocketState;

// The path between the client host and one server address. Delays shorter than
// zero (a large asymmetry) count as zero.
struct LinkConfig {
  double delaySeconds = 0.010;  // base one-way delay, each direction
  double asymmetrySeconds =
      0.0;                       // request path delay + asymmetry/2, reply path delay - asymmetry/2
  double jitterSeconds = 0.0;    // extra delay per datagram, uniform in [0, jitter)
  double lossProbability = 0.0;  // each datagram independently, each direction
};

// A datagram as it reaches a server.
struct SimRequest {
  std::vector<unsigned char> bytes;
  SocketAddress from;  // the client socket's simulated address and port
  std::string toHost;  // the server's numeric text, as it was registered
  std::uint16_t toPort = 0;
};

// Sends replies to one request. Valid only during the responder's call.
class SimReplier {
 public:
  // A reply datagram to the request's source: it leaves the server `after` the
  // request arrived (processing time), then crosses the reply path of the link.
  // fromHost, a numeric text, replaces the server's address as the reply's source
  // (a reply "from a wrong address"); one that is not numeric drops the reply.
  // fromPort likewise replaces the server's port.
  void send(std::vector<unsigned char> bytes, std::chrono::nanoseconds after = {},
            std::optional<std::string> fromHost = {}, std::optional<std::uint16_t> fromPort = {});

 private:
  friend class NetworkState;
  SimReplier(std::weak_ptr<NetworkState> network, std::weak_ptr<SocketState> socket,
             std::string serverHost, std::uint16_t serverPort);

  std::weak_ptr<NetworkState> network_;
  std::weak_ptr<SocketState> socket_;
  std::string serverHost_;
  std::uint16_t serverPort_;
};

// Runs as an event at the request's arrival time; may send 0, 1 or more replies.
using Responder = std::function<void(const SimRequest&, SimReplier&)>;

// Client sockets: sendData() takes numeric host texts only (a name fails with
// EINVAL; a datagram to an address and port where no server is registered is
// dropped); the datagram reaches the server after the request-path delay, or is
// lost. Every datagram that leaves is stamped with the virtual wall-clock instant
// of sending, told to the delegate before anything that answers it. Each socket has
// its own ephemeral port. A socket receives from its first send on, but hands datagrams
// to its delegate only once beginReceiving() was called: those that came before
// wait (up to 64, as in a socket buffer) and are delivered then. Delivery is a task
// of the scheduler's main loop at the instant of arrival, holding the delegate weakly,
// with the virtual wall time of arrival; at most kMaxPendingDatagrams wait for the
// loop, and the rest are dropped and counted, as the Linux kernel drops what its
// receive buffer cannot hold; send stamps and failures are tasks of the loop too; a
// socket that is closed
// or destroyed delivers nothing more, even what was already queued, and ignores
// sends. Random draws (loss, jitter) come from one generator seeded at construction,
// in event order, so a run repeats exactly.
//
// The network must not outlive its scheduler; sockets may outlive the network and
// then do nothing. A responder runs on the scheduler's thread, with no lock held.
class SimNetwork final : public Network {
 public:
  struct Stats {
    std::uint64_t sent = 0;                // datagrams sent by clients
    std::uint64_t deliveredToServers = 0;  // requests handed to a responder
    std::uint64_t dropped = 0;             // lost on a link, or nobody to take them
    std::uint64_t arrivedAtClients = 0;    // datagrams that reached a receiving client socket
    std::uint64_t deliveredToClients = 0;  // datagrams handed to a client delegate
    std::size_t openSockets = 0;           // sockets created and not yet closed
  };

  SimNetwork(Scheduler& scheduler, std::uint64_t seed);
  ~SimNetwork() override;
  SimNetwork(const SimNetwork&) = delete;
  SimNetwork& operator=(const SimNetwork&) = delete;

  void setDefaultLink(LinkConfig link);
  // The link between the client and that server address (numeric text); false
  // when the text is not numeric.
  bool setLink(const std::string& serverHost, LinkConfig link);
  // host is a numeric IPv4 or IPv6 text; false when it is not. Replaces a server
  // already registered there.
  bool addServer(const std::string& host, std::uint16_t port, Responder responder);
  // The address becomes silent: requests that reach it from now on are dropped.
  void removeServer(const std::string& host, std::uint16_t port);
  // From now on every client send fails with the errno osError, as when no socket can
  // be opened (EMFILE); 0 lets sends through again.
  void setSocketError(int osError);
  // The simulated client host's addresses: the sources of client datagrams.
  void setLocalAddresses(std::string ipv4 = "192.0.2.100", std::string ipv6 = "2001:db8::100");

  std::unique_ptr<UdpSocket> createUdpSocket(std::weak_ptr<UdpSocketDelegate> delegate) override;

  Stats stats() const;
  // Datagrams sent by clients to that server address (numeric text, any port),
  // lost ones included: what a server operator counts as queries. 0 for a text
  // that is not numeric.
  std::uint64_t sentTo(const std::string& host) const;

 private:
  std::shared_ptr<NetworkState> state_;
};

}  // namespace netclock::platform::sim
