// SPDX-License-Identifier: MIT
// The simulated UDP network: datagrams become scheduler events at their arrival
// instants, servers are responders keyed by numeric address and port.
#include "platform/sim/sim_network.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <deque>
#include <map>
#include <utility>

#include "platform/mutex.h"
#include "platform/sim/random.h"

namespace netclock::platform::sim {
namespace {

// The dynamic port range runs from here to 65535; openSocket() wraps back to this value.
constexpr std::uint16_t kFirstEphemeralPort = 49152;
// A socket that nobody reads keeps this many datagrams, as its buffer would.
constexpr std::size_t kWaitingLimit = 64;

// The one text of an address, so that "2001:DB8::1" and "2001:db8::1" meet.
std::optional<std::string> canonicalHost(const std::string& host) {
  // Port 0 is a filler, since just the address text is kept. A name does not parse and gives
  // nullopt.
  const auto address = numericAddress(host, 0);
  if (!address) return std::nullopt;
  return hostFromAddress(*address);
}

std::chrono::nanoseconds toDelay(double seconds) {
  // Written as a negation so that NaN, like zero and negative values, gives no delay. 0.0125 s
  // becomes 12,500,000 ns.
  if (!(seconds > 0)) return {};
  return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

struct Datagram {
  std::vector<unsigned char> bytes;
  SocketAddress from;
  WireStamp arrival;  // virtual wall-clock time at which it reached the client host
};

}  // namespace

// The state of one client socket, shared with the datagrams on their way to it
// (which hold it weakly). receiving and waiting are guarded by the network's lock.
struct SocketState {
  SocketState(std::weak_ptr<UdpSocketDelegate> d, std::uint16_t p)
      : delegate(std::move(d)), port(p) {}

  const std::weak_ptr<UdpSocketDelegate> delegate;
  const std::uint16_t port;
  // Set by SimUdpSocket::close() without the network's lock, hence atomic; tasks already under way
  // check it when they run.
  std::atomic<bool> closed{false};
  bool receiving = false;
  std::deque<Datagram> waiting;
  // Handed to the main loop and not yet run, and dropped because too many were.
  std::size_t pending = 0;
  // Atomic so that droppedDatagrams() can read it without the network's lock, even once the
  // network is gone. Drops at kWaitingLimit are not counted here.
  std::atomic<std::uint64_t> droppedForPending{0};
};

// Carries a datagram from send() to arriveAtServer(), through the responder and its SimReplier to
// reply(), then to arriveAtClient() and deliver(). The legs are scheduler events that hold the
// network weakly, so those left over when it is destroyed do nothing. Responders and delegates are
// called with the mutex released, because they may call straight back in.
class NetworkState : public std::enable_shared_from_this<NetworkState> {
 public:
  NetworkState(Scheduler& scheduler, std::uint64_t seed) : scheduler_(scheduler), random_(seed) {}

  void setDefaultLink(LinkConfig link) {
    MutexLock lock(mutex_);
    // Links are read at each send and reply, so a change leaves datagrams already on their way
    // with the delay they were given.
    defaultLink_ = link;
  }
  bool setLink(const std::string& serverHost, LinkConfig link) {
    const auto host = canonicalHost(serverHost);
    if (!host) return false;
    MutexLock lock(mutex_);
    links_[*host] = link;
    return true;
  }
  bool addServer(const std::string& host, std::uint16_t port, Responder responder) {
    const auto canonical = canonicalHost(host);
    if (!canonical) return false;
    // Shared so that arriveAtServer() can take a reference under the lock and call the responder
    // after releasing it, even if the server is removed or replaced meanwhile.
    auto shared = std::make_shared<const Responder>(std::move(responder));
    MutexLock lock(mutex_);
    servers_[{*canonical, port}] = std::move(shared);
    return true;
  }
  void removeServer(const std::string& host, std::uint16_t port) {
    const auto canonical = canonicalHost(host);
    if (!canonical) return;
    // Declared before the lock, so what the responder holds is destroyed after the unlock, when
    // its destructors may call the network again.
    std::shared_ptr<const Responder> removed;
    MutexLock lock(mutex_);
    const auto found = servers_.find({*canonical, port});
    if (found == servers_.end()) return;
    removed = std::move(found->second);
    servers_.erase(found);
  }
  void setLocalAddresses(std::string ipv4, std::string ipv6) {
    // Sockets already open are affected too, because send() builds the source address each time.
    // The text is not checked here: one that is not numeric makes send() drop the datagram.
    MutexLock lock(mutex_);
    localIpv4_ = std::move(ipv4);
    localIpv6_ = std::move(ipv6);
  }

  std::shared_ptr<SocketState> openSocket(std::weak_ptr<UdpSocketDelegate> delegate) {
    MutexLock lock(mutex_);
    auto socket = std::make_shared<SocketState>(std::move(delegate), nextPort_);
    // Ports repeat after 16,384 sockets (49152 to 65535). Replies find their socket through its
    // weak pointer and not by port, so two sockets with one number do not get each other's
    // datagrams.
    nextPort_ =
        nextPort_ == 65535 ? kFirstEphemeralPort : static_cast<std::uint16_t>(nextPort_ + 1);
    ++stats_.openSockets;
    return socket;
  }

  void closeSocket(SocketState& socket) {
    // Frees the waiting datagrams after the unlock. Those already handed to the main loop are
    // counted as dropped by their own tasks.
    std::deque<Datagram> discarded;
    MutexLock lock(mutex_);
    // SimUdpSocket::close() gets here at most once per socket, which keeps this count from going
    // below zero.
    --stats_.openSockets;
    stats_.dropped += socket.waiting.size();
    discarded.swap(socket.waiting);
  }

  void setSocketError(int osError) {
    MutexLock lock(mutex_);
    // A nonzero value fails each later send with that error until 0 is set again.
    socketError_ = osError;
  }

  void send(const std::shared_ptr<SocketState>& socket, std::vector<unsigned char> bytes,
            const std::string& host, std::uint16_t port, long tag) {
    const auto canonical = canonicalHost(host);
    // As on Linux, a name is refused: only numeric addresses are sent to.
    int error = canonical ? 0 : EINVAL;
    if (error == 0) {
      MutexLock lock(mutex_);
      error = socketError_;
    }
    if (error != 0) {
      // Posted, not called directly, so the delegate never hears of a failure from inside its own
      // sendData(). A failed send touches neither the statistics nor the random sequence.
      report(socket,
             [tag, error](UdpSocketDelegate& delegate) { delegate.udpSocketDidFail(tag, error); });
      return;
    }
    // The datagram leaves the host now, whatever becomes of it on the way.
    report(socket, [tag, sent = kernelStamp(scheduler_.clock().wallClock())](
                       UdpSocketDelegate& delegate) { delegate.udpSocketDidSend(tag, sent); });
    // The report above was posted first, so even on a link without delay the delegate hears of the
    // send before the server gets the datagram.
    MutexLock lock(mutex_);
    ++stats_.sent;
    ++sentTo_[*canonical];
    const LinkConfig link = linkLocked(*canonical);
    // Both numbers are drawn even when the datagram is lost or the link has no jitter, so changing
    // a link's settings does not shift the draws of later datagrams. As uniform() stays below 1, a
    // probability of 0 loses nothing and 1 loses everything.
    const bool lost = random_.uniform() < link.lossProbability;
    const double jitter = random_.uniform() * link.jitterSeconds;
    const bool ipv6 = canonical->find(':') != std::string::npos;
    const auto from = numericAddress(ipv6 ? localIpv6_ : localIpv4_, socket->port);
    if (lost || !from) {
      ++stats_.dropped;
      return;
    }
    SimRequest request{std::move(bytes), *from, *canonical, port};
    // Half the asymmetry is added on the way out and taken off on the way back: a delay of 20 ms
    // with an asymmetry of 10 ms gives 25 ms out and 15 ms back, still 40 ms in all. Jitter is
    // converted separately, so a leg that falls below zero counts as zero without eating into it.
    const auto delay = toDelay(link.delaySeconds + link.asymmetrySeconds / 2) + toDelay(jitter);
    scheduler_.after(delay, [weakSelf = weak_from_this(), weakSocket = std::weak_ptr(socket),
                             request = std::move(request)] {
      if (auto self = weakSelf.lock()) self->arriveAtServer(request, weakSocket);
    });
  }

  void reply(const std::weak_ptr<SocketState>& socket, const std::string& serverHost,
             std::uint16_t serverPort, std::vector<unsigned char> bytes,
             std::chrono::nanoseconds after, const std::optional<std::string>& fromHost,
             std::optional<std::uint16_t> fromPort) {
    // The responder may make the reply come from another address or port. The link is still that
    // of the address the client sent to.
    const auto from = numericAddress(fromHost.value_or(serverHost), fromPort.value_or(serverPort));
    MutexLock lock(mutex_);
    const LinkConfig link = linkLocked(serverHost);
    const bool lost = random_.uniform() < link.lossProbability;
    const double jitter = random_.uniform() * link.jitterSeconds;
    if (lost || !from) {
      ++stats_.dropped;
      return;
    }
    // A negative wait counts as zero. The wait runs from the call to SimReplier::send(), not from
    // the request's arrival.
    const auto delay = std::max(after, std::chrono::nanoseconds{}) +
                       toDelay(link.delaySeconds - link.asymmetrySeconds / 2) + toDelay(jitter);
    // The arrival stamp stays empty until arriveAtClient() fills it in.
    scheduler_.after(delay, [weakSelf = weak_from_this(), socket,
                             datagram = Datagram{std::move(bytes), *from, {}}]() mutable {
      if (auto self = weakSelf.lock()) self->arriveAtClient(socket, std::move(datagram));
    });
  }

  // Starts delivery; what waited is handed over in arrival order.
  bool beginReceiving(const std::shared_ptr<SocketState>& socket) {
    std::deque<Datagram> waiting;
    {
      MutexLock lock(mutex_);
      if (socket->closed.load(std::memory_order_acquire)) return false;
      if (socket->receiving) return true;
      // Set under the same lock as the swap, so a datagram arriving at that moment is either in
      // the batch taken here or delivered directly, never left behind in the queue.
      socket->receiving = true;
      waiting.swap(socket->waiting);
    }
    // Outside the lock, which deliver() takes itself. It posts tasks, so the delegate is not
    // called from within beginReceiving().
    for (auto& datagram : waiting) deliver(socket, std::move(datagram));
    return true;
  }

  SimNetwork::Stats stats() const {
    MutexLock lock(mutex_);
    return stats_;
  }

  std::uint64_t sentTo(const std::string& host) const {
    const auto canonical = canonicalHost(host);
    if (!canonical) return 0;
    // Lost datagrams are included, since send() counts before it applies the loss.
    MutexLock lock(mutex_);
    const auto found = sentTo_.find(*canonical);
    return found == sentTo_.end() ? 0 : found->second;
  }

 private:
  LinkConfig linkLocked(const std::string& host) const REQUIRES(mutex_) {
    // Expects the canonical text, the form in which setLink() stores its keys; reply() gets it
    // from the request's toHost.
    const auto found = links_.find(host);
    return found == links_.end() ? defaultLink_ : found->second;
  }

  void arriveAtServer(const SimRequest& request, const std::weak_ptr<SocketState>& socket) {
    std::shared_ptr<const Responder> responder;
    {
      MutexLock lock(mutex_);
      // Looked up on arrival: a server added while the datagram was travelling receives it, and
      // one removed meanwhile does not. An empty responder counts as no server.
      const auto found = servers_.find({request.toHost, request.toPort});
      if (found == servers_.end() || !*found->second) {
        ++stats_.dropped;
        return;
      }
      ++stats_.deliveredToServers;
      responder = found->second;
    }
    SimReplier replier(weak_from_this(), socket, request.toHost, request.toPort);
    (*responder)(request, replier);
  }

  void arriveAtClient(const std::weak_ptr<SocketState>& weakSocket, Datagram datagram) {
    const auto socket = weakSocket.lock();
    // Stamped on arrival, so time spent waiting for beginReceiving() or for the main loop does not
    // show in it.
    datagram.arrival = kernelStamp(scheduler_.clock().wallClock());
    {
      MutexLock lock(mutex_);
      if (!socket || socket->closed.load(std::memory_order_acquire)) {
        ++stats_.dropped;
        return;
      }
      if (!socket->receiving) {
        // When the queue is full the newest datagram is dropped and the oldest 64 are kept.
        if (socket->waiting.size() < kWaitingLimit) {
          socket->waiting.push_back(std::move(datagram));
        } else {
          ++stats_.dropped;
        }
        return;
      }
    }
    deliver(socket, std::move(datagram));
  }

  // Tells the socket's delegate, on the main loop, what became of a send; a socket
  // that is closed by then hears nothing.
  template <typename Call>
  void report(const std::shared_ptr<SocketState>& socket, Call call) {
    // The delegate is locked into a strong pointer for the call, so it cannot be destroyed halfway
    // through.
    scheduler_.post([weakSocket = std::weak_ptr(socket), call = std::move(call)] {
      const auto target = weakSocket.lock();
      if (!target || target->closed.load(std::memory_order_acquire)) return;
      if (const auto delegate = target->delegate.lock()) call(*delegate);
    });
  }

  // Hands a datagram to the main loop, as a task at the current instant, as a socket
  // of the Linux loop waits in the kernel's buffer for the loop's next pass; whether
  // the delegate still takes it is decided when the loop runs it.
  void deliver(const std::shared_ptr<SocketState>& socket, Datagram datagram) {
    {
      MutexLock lock(mutex_);
      // Counted on the way to the main loop: datagrams that waited count once beginReceiving()
      // passes them on, and those dropped from the waiting queue do not count.
      ++stats_.arrivedAtClients;
      if (socket->pending >= kMaxPendingDatagrams) {
        ++stats_.dropped;
        socket->droppedForPending.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      // Taken back first thing in the task below, whether or not the delegate gets the datagram;
      // otherwise the slots would run out and the socket would go deaf.
      ++socket->pending;
    }
    scheduler_.post([weakSelf = weak_from_this(), weakSocket = std::weak_ptr(socket),
                     datagram = std::move(datagram)] {
      const auto self = weakSelf.lock();
      const auto target = weakSocket.lock();
      if (!self) return;
      const auto delegate = target ? target->delegate.lock() : nullptr;
      {
        MutexLock lock(self->mutex_);
        if (target) --target->pending;
        // delegate is null whenever target is, so target is not dereferenced when the socket has
        // gone.
        if (!delegate || target->closed.load(std::memory_order_acquire)) {
          ++self->stats_.dropped;
          return;
        }
        ++self->stats_.deliveredToClients;
      }
      // Called after the unlock, so the delegate may send or close the socket from here.
      delegate->udpSocketDidReceiveData(datagram.bytes, datagram.from, datagram.arrival);
    });
  }

  Scheduler& scheduler_;
  // May be held while calling the scheduler, which then takes its own lock inside. The scheduler
  // runs tasks with its lock released, so the order stays network first, scheduler second.
  mutable Mutex mutex_;
  Random random_ GUARDED_BY(mutex_);
  LinkConfig defaultLink_ GUARDED_BY(mutex_);
  std::map<std::string, LinkConfig> links_ GUARDED_BY(mutex_);
  std::map<std::pair<std::string, std::uint16_t>, std::shared_ptr<const Responder>> servers_
      GUARDED_BY(mutex_);
  std::string localIpv4_ GUARDED_BY(mutex_) = "192.0.2.100";
  std::string localIpv6_ GUARDED_BY(mutex_) = "2001:db8::100";
  std::uint16_t nextPort_ GUARDED_BY(mutex_) = kFirstEphemeralPort;
  int socketError_ GUARDED_BY(mutex_) = 0;
  SimNetwork::Stats stats_ GUARDED_BY(mutex_);
  std::map<std::string, std::uint64_t> sentTo_ GUARDED_BY(mutex_);  // by canonical host text
};

namespace {

// Holds the network weakly and may outlive it: sends then go nowhere without a report, and close()
// just sets the flag.
class SimUdpSocket final : public UdpSocket {
 public:
  SimUdpSocket(std::weak_ptr<NetworkState> network, std::shared_ptr<SocketState> state)
      : network_(std::move(network)), state_(std::move(state)) {}
  ~SimUdpSocket() override { close(); }
  SimUdpSocket(const SimUdpSocket&) = delete;
  SimUdpSocket& operator=(const SimUdpSocket&) = delete;

  void sendData(std::span<const unsigned char> data, const std::string& host, uint16_t port,
                long tag) override {
    if (state_->closed.load(std::memory_order_acquire)) return;
    if (auto network = network_.lock()) {
      // Copied, because the caller's bytes need not last beyond this call while the datagram
      // travels on.
      network->send(state_, std::vector<unsigned char>(data.begin(), data.end()), host, port, tag);
    }
  }

  // A simulated socket costs nothing to open.
  void openLocalSocketFor(const std::string&) override {}

  bool beginReceiving() override {
    if (auto network = network_.lock()) return network->beginReceiving(state_);
    return !state_->closed.load(std::memory_order_acquire);
  }

  void close() override {
    // The exchange lets the first caller alone through, so an explicit close() followed by the
    // destructor's is counted once.
    if (state_->closed.exchange(true, std::memory_order_acq_rel)) return;
    if (auto network = network_.lock()) network->closeSocket(*state_);
  }

  std::uint64_t droppedDatagrams() const override {
    return state_->droppedForPending.load(std::memory_order_relaxed);
  }

 private:
  const std::weak_ptr<NetworkState> network_;
  const std::shared_ptr<SocketState> state_;
};

}  // namespace

SimReplier::SimReplier(std::weak_ptr<NetworkState> network, std::weak_ptr<SocketState> socket,
                       std::string serverHost, std::uint16_t serverPort)
    : network_(std::move(network)),
      socket_(std::move(socket)),
      serverHost_(std::move(serverHost)),
      serverPort_(serverPort) {}

// A responder may keep the replier and send later or several times; each call is a datagram with
// its own loss and jitter. If the client has closed by then, the reply still travels and is
// counted as dropped on arrival.
void SimReplier::send(std::vector<unsigned char> bytes, std::chrono::nanoseconds after,
                      std::optional<std::string> fromHost, std::optional<std::uint16_t> fromPort) {
  if (auto network = network_.lock()) {
    network->reply(socket_, serverHost_, serverPort_, std::move(bytes), after, fromHost, fromPort);
  }
}

SimNetwork::SimNetwork(Scheduler& scheduler, std::uint64_t seed)
    : state_(std::make_shared<NetworkState>(scheduler, seed)) {}

// Sockets and repliers hold the state weakly, so this ends it for them and for events still in the
// scheduler.
SimNetwork::~SimNetwork() = default;

void SimNetwork::setDefaultLink(LinkConfig link) {
  state_->setDefaultLink(link);
}

bool SimNetwork::setLink(const std::string& serverHost, LinkConfig link) {
  return state_->setLink(serverHost, link);
}

bool SimNetwork::addServer(const std::string& host, std::uint16_t port, Responder responder) {
  return state_->addServer(host, port, std::move(responder));
}

void SimNetwork::removeServer(const std::string& host, std::uint16_t port) {
  state_->removeServer(host, port);
}

void SimNetwork::setSocketError(int osError) {
  state_->setSocketError(osError);
}

void SimNetwork::setLocalAddresses(std::string ipv4, std::string ipv6) {
  state_->setLocalAddresses(std::move(ipv4), std::move(ipv6));
}

std::unique_ptr<UdpSocket> SimNetwork::createUdpSocket(std::weak_ptr<UdpSocketDelegate> delegate) {
  return std::make_unique<SimUdpSocket>(state_, state_->openSocket(std::move(delegate)));
}

std::uint64_t SimNetwork::sentTo(const std::string& host) const {
  return state_->sentTo(host);
}

SimNetwork::Stats SimNetwork::stats() const {
  // A copy made under one lock, so its counters belong to the same moment.
  return state_->stats();
}

}  // namespace netclock::platform::sim
