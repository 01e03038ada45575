// SPDX-License-Identifier: MIT
// The Linux asynchronous UDP socket and the process's network service.
#include "platform/linux/posix_udp_socket.h"

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>

#include "platform/fork_generation.h"
#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/system.h"
#include "platform/linux/unique_fd.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"
#include "platform/time_source.h"

namespace netclock::platform {
namespace {

// Bounds the time one socket keeps the loop when datagrams pour in; what is left stays
// readable and is taken on the loop's next pass, after its timers and tasks.
constexpr int kMaxDatagramsPerTurn = 64;

// Sent datagrams kept per local socket until the kernel's transmit stamp names them;
// the kernel stamps in order, so beyond this the oldest will never be named.
constexpr std::size_t kMaxAwaitingStamps = 8;

// The kernel charges a small datagram some 800 bytes of its receive buffer, and
// doubles the size asked for: this holds about kMaxPendingDatagrams of them.
constexpr int kReceiveBufferBytes = static_cast<int>(kMaxPendingDatagrams) * 400;

// Large enough for any UDP payload over IPv4 or IPv6 without jumbograms.
constexpr std::size_t kScratchSize = 64 * 1024;

// The receive buffer of the thread that drives a loop: handlers of one loop never
// run at once, so every socket that loop watches reads into it. Made on first use,
// so that threads that never drive a loop have none.
std::span<unsigned char> loopScratch() {
  thread_local std::unique_ptr<unsigned char[]> scratch;
  if (!scratch) scratch = std::make_unique<unsigned char[]>(kScratchSize);
  return {scratch.get(), kScratchSize};
}

// A datagram that left, waiting for its transmit stamp from the error queue: its
// length and tail, which name it among the packets the kernel hands back.
struct AwaitingStamp {
  static constexpr std::size_t kTail = 64;
  std::size_t size = 0;
  std::array<unsigned char, kTail> tail{};
  long tag = 0;

  // The kernel hands back the sent packet with its headers in front: the datagram
  // is its end.
  bool names(std::span<const unsigned char> packet) const {
    const std::size_t kept = std::min(size, kTail);
    return packet.size() >= size &&
           std::equal(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(kept),
                      packet.end() - static_cast<std::ptrdiff_t>(kept));
  }
};

struct LocalSocket {
  UniqueFd fd;
  std::uint64_t watchId = 0;
  // The kernel agreed to stamp sent datagrams.
  bool stampsSends = false;
  // Datagrams sent and not yet stamped, oldest first.
  std::deque<AwaitingStamp> awaitingStamp;
};

// A transmit stamp read from the error queue, told to the delegate once the lock is
// released.
struct Stamp {
  long tag = 0;
  WireStamp sent;
};
using Stamps = std::array<Stamp, kMaxAwaitingStamps>;

// Asks the kernel to stamp each received datagram with its arrival time and each sent
// one with its departure, read back from the error queue, and to keep few waiting.
// Where it refuses, the association's own readings stand in; true when sent datagrams
// will be stamped.
bool configure(int fd) {
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    logOsError(LogLevel::Warning, "udp", "no kernel receive timestamps", errno);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes) !=
      0) {
    logOsError(LogLevel::Warning, "udp", "the receive buffer keeps its size", errno);
  }
  const int flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0) {
    logOsError(LogLevel::Warning, "udp", "no kernel transmit timestamps", errno);
    return false;
  }
  return true;
}

// The kernel's receive timestamp of a message, or the wall clock now.
WireStamp arrivalTime(const msghdr& message) {
  for (const cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(header))) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS &&
        header->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec stamp;
      std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
      return kernelStamp(stamp);
    }
  }
  return userSpaceStamp(systemTimeSource().wallClock());
}

// The datagrams the kernel dropped at a socket for want of room in its buffer.
std::uint64_t kernelDrops(int fd) {
  std::array<std::uint32_t, SK_MEMINFO_VARS> memory{};
  socklen_t length = sizeof memory;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory.data(), &length) != 0 ||
      length < sizeof(std::uint32_t) * (SK_MEMINFO_DROPS + 1)) {
    return 0;
  }
  return memory[SK_MEMINFO_DROPS];
}

// The software transmit stamp of a message read from the error queue, if it is one.
std::optional<timespec> transmitStamp(const msghdr& message) {
  std::optional<timespec> stamp;
  bool fromTimestamping = false;
  for (const cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(header))) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPING &&
        header->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
      scm_timestamping stamps;
      std::memcpy(&stamps, CMSG_DATA(header), sizeof stamps);
      if (stamps.ts[0].tv_sec != 0 || stamps.ts[0].tv_nsec != 0) stamp = stamps.ts[0];
    } else if (((header->cmsg_level == SOL_IP && header->cmsg_type == IP_RECVERR) ||
                (header->cmsg_level == SOL_IPV6 && header->cmsg_type == IPV6_RECVERR)) &&
               header->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
      sock_extended_err error;
      std::memcpy(&error, CMSG_DATA(header), sizeof error);
      fromTimestamping =
          error.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && error.ee_info == SCM_TSTAMP_SND;
    }
  }
  if (!fromTimestamping) return std::nullopt;
  return stamp;
}

}  // namespace

class SocketCore : public std::enable_shared_from_this<SocketCore> {
 public:
  SocketCore(std::weak_ptr<UdpSocketDelegate> delegate, EpollRunLoop& loop)
      : loop_(loop), delegate_(std::move(delegate)) {}

  void send(std::span<const unsigned char> data, const std::string& host, uint16_t port, long tag);
  void openLocalSocketFor(const std::string& host);
  bool beginReceiving();
  void close();
  void onEvents(int family, std::uint32_t events);
  std::uint64_t droppedDatagrams() const;

 private:
  void adoptForkLocked() REQUIRES(mutex_);
  // 0 when the datagram left; otherwise the errno that stopped it.
  int sendLocked(std::span<const unsigned char> data, const SocketAddress& to, long tag)
      REQUIRES(mutex_);
  // The family's local socket, opened and watched on first use; none with errno set.
  LocalSocket* localLocked(int family) REQUIRES(mutex_);
  std::size_t readStampsLocked(LocalSocket& local, Stamps& stamps) REQUIRES(mutex_);
  // Hands what waits to the delegate; with none, reads it only.
  void receiveAll(int fd, UdpSocketDelegate* delegate);
  // Tells the delegate on the loop, never inside the caller's call, that a send failed.
  void reportFailure(long tag, int osError);
  std::optional<LocalSocket>& slot(int family) { return family == AF_INET ? v4_ : v6_; }
  std::uint32_t eventsLocked() const REQUIRES(mutex_) {
    return receiving_ ? std::uint32_t{EPOLLIN} : 0u;
  }

  EpollRunLoop& loop_;
  const std::weak_ptr<UdpSocketDelegate> delegate_;
  // Set under the mutex; read without it by a handler between its deliveries, which
  // a delegate that closes the socket may end.
  std::atomic<bool> closed_{false};

  mutable Mutex mutex_;
  ForkLock forkLock_{mutex_, ForkLockRank::kObject};
  // What the kernel dropped at local sockets since closed.
  std::uint64_t droppedBefore_ GUARDED_BY(mutex_) = 0;
  // The fork generation that the local sockets and their registrations belong to.
  std::uint64_t generation_ GUARDED_BY(mutex_) = forkGeneration();
  bool receiving_ GUARDED_BY(mutex_) = false;
  std::optional<LocalSocket> v4_ GUARDED_BY(mutex_);
  std::optional<LocalSocket> v6_ GUARDED_BY(mutex_);
};

void SocketCore::send(std::span<const unsigned char> data, const std::string& host, uint16_t port,
                      long tag) {
  // Only numeric addresses: resolving a name would block the caller, and the library
  // resolves its names before it sends.
  const auto to = numericAddress(host, port);
  int error = EINVAL;
  if (to) {
    MutexLock lock(mutex_);
    adoptForkLocked();
    if (closed_.load(std::memory_order_relaxed)) return;
    error = sendLocked(data, *to, tag);
  }
  if (error != 0) reportFailure(tag, error);
}

void SocketCore::adoptForkLocked() {
  const std::uint64_t current = forkGeneration();
  if (generation_ == current) return;
  // In a forked child: the descriptors are the parent's as well, so a reply to either
  // process could be read by the other. The child closes its copies (its loop has
  // already dropped the parent's registrations) and opens sockets of its own, watched
  // by its own loop, on next use.
  generation_ = current;
  v4_.reset();
  v6_.reset();
}

int SocketCore::sendLocked(std::span<const unsigned char> data, const SocketAddress& to, long tag) {
  if (to.family() != AF_INET && to.family() != AF_INET6) return EAFNOSUPPORT;
  LocalSocket* local = localLocked(to.family());
  if (local == nullptr) return errno != 0 ? errno : ENOMEM;
  // Sent on the calling thread, nearest its reading of the clock. The library sends
  // from the loop's timers, so the loop's thread is not waiting in epoll_wait here:
  // the kernel, which wakes a waiter on this socket when it queues the transmit stamp,
  // wakes nobody between taking the stamp and passing the datagram on.
  for (;;) {
    if (::sendto(local->fd.get(), data.data(), data.size(), MSG_NOSIGNAL, to.get(), to.length) >=
        0) {
      break;
    }
    if (errno != EINTR) return errno;
  }
  if (local->stampsSends) {
    if (local->awaitingStamp.size() == kMaxAwaitingStamps) local->awaitingStamp.pop_front();
    AwaitingStamp& sent = local->awaitingStamp.emplace_back();
    sent.size = data.size();
    sent.tag = tag;
    const std::size_t kept = std::min(data.size(), AwaitingStamp::kTail);
    std::copy(data.end() - static_cast<std::ptrdiff_t>(kept), data.end(), sent.tail.begin());
  }
  return 0;
}

LocalSocket* SocketCore::localLocked(int family) {
  std::optional<LocalSocket>& local = slot(family);
  if (local) return &*local;
  errno = 0;
  // Without IPV6_V6ONLY the IPv6 socket also reaches v4-mapped destinations; plain
  // IPv4 destinations still use the IPv4 socket.
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return nullptr;
  const bool stampsSends = configure(fd.get());
  const auto id = loop_.watch(fd.get(), eventsLocked(),
                              [weak = weak_from_this(), family](std::uint32_t events) {
                                if (const auto core = weak.lock()) core->onEvents(family, events);
                              });
  if (!id) {
    const int error = errno != 0 ? errno : EBADF;
    logOsError(LogLevel::Error, "udp", "the main loop refused to watch a socket", error);
    errno = error;
    return nullptr;
  }
  local.emplace(LocalSocket{std::move(fd), *id, stampsSends, {}});
  return &*local;
}

void SocketCore::openLocalSocketFor(const std::string& host) {
  const auto address = numericAddress(host, 0);
  if (!address) return;
  MutexLock lock(mutex_);
  adoptForkLocked();
  if (closed_.load(std::memory_order_relaxed) || localLocked(address->family()) != nullptr) return;
  const int error = errno != 0 ? errno : ENOMEM;
  lock.unlock();
  logOsError(LogLevel::Error, "udp", "no local socket", error);
}

bool SocketCore::beginReceiving() {
  MutexLock lock(mutex_);
  adoptForkLocked();
  if (closed_.load(std::memory_order_relaxed)) return false;
  if (receiving_) return true;
  receiving_ = true;
  for (std::optional<LocalSocket>* local : {&v4_, &v6_}) {
    if (!*local || loop_.modifyWatch((*local)->watchId, (*local)->fd.get(), eventsLocked())) {
      continue;
    }
    // Not receiving after all, so that the next call tries again.
    const int error = errno;
    receiving_ = false;
    lock.unlock();
    logOsError(LogLevel::Error, "udp", "replies cannot be watched for", error);
    return false;
  }
  return true;
}

void SocketCore::close() {
  std::optional<LocalSocket> v4;
  std::optional<LocalSocket> v6;
  {
    MutexLock lock(mutex_);
    adoptForkLocked();
    if (closed_.load(std::memory_order_relaxed)) return;
    closed_.store(true, std::memory_order_relaxed);
    for (const std::optional<LocalSocket>* local : {&v4_, &v6_}) {
      if (*local) droppedBefore_ += kernelDrops((*local)->fd.get());
    }
    v4.swap(v4_);
    v6.swap(v6_);
  }
  // Outside the lock: the handler that unwatch() waits for takes it. The descriptors
  // close when this returns, after their handlers have.
  for (std::optional<LocalSocket>* local : {&v4, &v6}) {
    if (*local) loop_.unwatch((*local)->watchId, (*local)->fd.get());
  }
}

std::size_t SocketCore::readStampsLocked(LocalSocket& local, Stamps& stamps) {
  const std::span<unsigned char> scratch = loopScratch();
  alignas(cmsghdr) unsigned char control[256];
  std::size_t count = 0;
  for (int i = 0; i < kMaxDatagramsPerTurn; ++i) {
    iovec buffer{scratch.data(), scratch.size()};
    msghdr message{};
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(local.fd.get(), &message, MSG_ERRQUEUE);
    if (received < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const std::optional<timespec> stamp = transmitStamp(message);
    if (!stamp || (message.msg_flags & MSG_TRUNC) != 0) continue;
    const auto packet =
        std::span<const unsigned char>(scratch.data(), static_cast<std::size_t>(received));
    const auto match = std::find_if(local.awaitingStamp.begin(), local.awaitingStamp.end(),
                                    [&](const AwaitingStamp& sent) { return sent.names(packet); });
    if (match == local.awaitingStamp.end()) continue;
    if (count < stamps.size()) stamps[count++] = Stamp{match->tag, kernelStamp(*stamp)};
    // Stamps come in the order of sending: those before this one will have none.
    local.awaitingStamp.erase(local.awaitingStamp.begin(), std::next(match));
  }
  // The pending error, if any, is cleared too, so that the level-triggered loop does
  // not wake again for it. A UDP error is no reason to stop.
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(local.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
  return count;
}

void SocketCore::onEvents(int family, std::uint32_t events) {
  int fd = -1;
  bool receive = false;
  Stamps stamps;
  std::size_t stampCount = 0;
  {
    MutexLock lock(mutex_);
    adoptForkLocked();
    std::optional<LocalSocket>& local = slot(family);
    if (closed_.load(std::memory_order_relaxed) || !local) return;
    fd = local->fd.get();
    if ((events & EPOLLERR) != 0) stampCount = readStampsLocked(*local, stamps);
    receive = receiving_ && (events & EPOLLIN) != 0;
  }
  // Held for this turn; one that is gone gets nothing, and what waits is read and
  // dropped, so that the loop does not wake for it again.
  const auto delegate = delegate_.lock();
  // Before the replies: a request's stamp reaches the delegate ahead of its answer.
  for (std::size_t i = 0; delegate && i < stampCount; ++i) {
    if (closed_.load(std::memory_order_relaxed)) return;
    delegate->udpSocketDidSend(stamps[i].tag, stamps[i].sent);
  }
  if (receive) receiveAll(fd, delegate.get());
}

void SocketCore::receiveAll(int fd, UdpSocketDelegate* delegate) {
  const std::span<unsigned char> scratch = loopScratch();
  alignas(cmsghdr) unsigned char
      control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(scm_timestamping))];
  for (int i = 0; i < kMaxDatagramsPerTurn; ++i) {
    // A delegate may close the socket from its call: the descriptor is then gone.
    if (closed_.load(std::memory_order_relaxed)) return;
    SocketAddress from;
    iovec buffer{scratch.data(), scratch.size()};
    msghdr message{};
    message.msg_name = &from.storage;
    message.msg_namelen = sizeof from.storage;
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(fd, &message, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return;
    }
    from.length = message.msg_namelen;
    if (delegate != nullptr) {
      delegate->udpSocketDidReceiveData(
          std::span<const unsigned char>(scratch.data(), static_cast<std::size_t>(received)), from,
          arrivalTime(message));
    }
  }
}

std::uint64_t SocketCore::droppedDatagrams() const {
  // The kernel counts them per socket; what a forked child inherited is the parent's.
  MutexLock lock(mutex_);
  std::uint64_t dropped = droppedBefore_;
  if (generation_ != forkGeneration()) return dropped;
  for (const std::optional<LocalSocket>* local : {&v4_, &v6_}) {
    if (*local) dropped += kernelDrops((*local)->fd.get());
  }
  return dropped;
}

void SocketCore::reportFailure(long tag, int osError) {
  logOsError(LogLevel::Error, "udp", "a datagram could not be sent", osError);
  try {
    loop_.post([weak = weak_from_this(), tag, osError, generation = forkGeneration()] {
      // A report of the parent's send is the parent's.
      if (generation != forkGeneration()) return;
      const auto core = weak.lock();
      if (!core || core->closed_.load(std::memory_order_relaxed)) return;
      if (const auto receiver = core->delegate_.lock()) receiver->udpSocketDidFail(tag, osError);
    });
  } catch (const std::exception&) {
    logMessage(LogLevel::Error, "udp", "a send report was lost: out of memory");
  }
}

PosixUdpSocket::PosixUdpSocket(std::weak_ptr<UdpSocketDelegate> delegate, EpollRunLoop& loop)
    : core_(std::make_shared<SocketCore>(std::move(delegate), loop)) {}

PosixUdpSocket::~PosixUdpSocket() {
  close();
}

void PosixUdpSocket::sendData(std::span<const unsigned char> data, const std::string& host,
                              uint16_t port, long tag) {
  try {
    core_->send(data, host, port, tag);
  } catch (const std::exception&) {
    logMessage(LogLevel::Error, "udp", "out of memory: a datagram was lost");
  }
}

void PosixUdpSocket::openLocalSocketFor(const std::string& host) {
  try {
    core_->openLocalSocketFor(host);
  } catch (const std::exception&) {
    // Out of memory: the first send opens it instead, and reports what stops it.
  }
}

bool PosixUdpSocket::beginReceiving() {
  return core_->beginReceiving();
}

void PosixUdpSocket::close() {
  core_->close();
}

std::uint64_t PosixUdpSocket::droppedDatagrams() const {
  return core_->droppedDatagrams();
}

PosixNetwork::PosixNetwork(EpollRunLoop& loop) : loop_(loop) {}

std::unique_ptr<UdpSocket> PosixNetwork::createUdpSocket(
    std::weak_ptr<UdpSocketDelegate> delegate) {
  try {
    return std::make_unique<PosixUdpSocket>(std::move(delegate), loop_);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Network& systemNetwork() {
  static NoDestructor<PosixNetwork> network(systemEpollRunLoop());
  return network.get();
}

}  // namespace netclock::platform
