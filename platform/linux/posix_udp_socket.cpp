// SPDX-License-Identifier: MIT
// The Linux asynchronous UDP socket and the process's network service.
#include "platform/linux/posix_udp_socket.h"

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>

#include "platform/fork_generation.h"
#include "platform/linux/io_thread.h"
#include "platform/linux/system.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"
#include "platform/time_source.h"

namespace netclock::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Bounds the time one socket keeps the I/O thread when datagrams pour in; what is
// left stays readable and is taken on the next turn of the loop.
constexpr int kMaxDatagramsPerWakeup = 256;

// Sent datagrams kept per local socket until the kernel's transmit stamp names them;
// the kernel stamps in order, so beyond this the oldest will never be named.
constexpr std::size_t kMaxAwaitingStamps = 8;

struct Outgoing {
  std::vector<unsigned char> data;
  SocketAddress to;
  Deadline deadline;
  long tag = 0;
};

// A datagram that left, waiting for its transmit stamp from the error queue.
struct AwaitingStamp {
  std::vector<unsigned char> data;
  long tag = 0;
};

struct LocalSocket {
  UniqueFd fd;
  uint64_t ioId = 0;
  // The kernel agreed to stamp sent datagrams.
  bool stampsSends = false;
  // Datagrams the kernel could not take yet, oldest first.
  std::deque<Outgoing> outbox;
  // Datagrams sent and not yet stamped, oldest first.
  std::deque<AwaitingStamp> awaitingStamp;
};

// What became of one queued datagram, told to the delegate once the lock is released.
struct SendReport {
  long tag = 0;
  int osError = 0;  // 0: it left at `sent`
  WireStamp sent;
};

// Asks the kernel to stamp each received datagram with its arrival time and each sent
// one with its departure, read back from the error queue. Where it refuses, the
// association's own readings stand in; true when sent datagrams will be stamped.
bool requestTimestamps(int fd) {
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    logOsError(LogLevel::Warning, "udp", "no kernel receive timestamps", errno);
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

// The kernel hands back the sent packet with its headers in front: the datagram is
// its tail.
bool endsWith(std::span<const unsigned char> packet, const std::vector<unsigned char>& datagram) {
  return packet.size() >= datagram.size() &&
         std::equal(datagram.begin(), datagram.end(),
                    packet.end() - static_cast<std::ptrdiff_t>(datagram.size()));
}

bool expired(const Deadline& deadline, Clock::time_point now) {
  return deadline.has_value() && *deadline <= now;
}

Deadline deadlineAfter(double timeoutSeconds) {
  if (!(timeoutSeconds >= 0.0) || !std::isfinite(timeoutSeconds)) return std::nullopt;
  // Beyond a few centuries the exact bound no longer matters and the cast could overflow.
  const double bounded = std::min(timeoutSeconds, 1e10);
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded));
}

// Takes out of the outbox each datagram whose time-out passed before the kernel could
// take it, and reports it failed. The reports are made first: should memory run out
// for them, the outbox is as it was.
void expireOutbox(std::deque<Outgoing>& outbox, Clock::time_point now,
                  std::vector<SendReport>& reports) {
  for (const Outgoing& queued : outbox) {
    if (expired(queued.deadline, now)) reports.push_back(SendReport{queued.tag, ETIMEDOUT, {}});
  }
  std::erase_if(outbox, [now](const Outgoing& queued) { return expired(queued.deadline, now); });
}

}  // namespace

class SocketCore : public std::enable_shared_from_this<SocketCore> {
 public:
  SocketCore(std::weak_ptr<UdpSocketDelegate> delegate, std::shared_ptr<DispatchQueue> queue)
      : delegate_(std::move(delegate)), delegateQueue_(std::move(queue)) {
    IoThread::registerForFork();
  }

  void send(std::vector<unsigned char> data, const std::string& host, uint16_t port,
            double timeoutSeconds, long tag);
  void openLocalSocketFor(const std::string& host);
  bool beginReceiving();
  void close();
  void onEvents(int family, uint32_t events, std::span<unsigned char> scratch);
  std::uint64_t droppedDatagrams() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void adoptForkLocked() REQUIRES(mutex_);
  // 0 when the datagram left or waits in the outbox; otherwise the errno that stopped it.
  // Datagrams of the outbox whose time-out has passed go to `reports`.
  int sendLocked(std::vector<unsigned char>& data, const SocketAddress& to, Deadline deadline,
                 long tag, std::vector<SendReport>& reports) REQUIRES(mutex_);
  // The family's local socket, opened on first use; none with errno set.
  LocalSocket* localLocked(int family) REQUIRES(mutex_);
  void sentLocked(LocalSocket& local, std::vector<unsigned char> data, long tag) REQUIRES(mutex_);
  void readStampsLocked(LocalSocket& local, std::span<unsigned char> scratch,
                        std::vector<SendReport>& reports) REQUIRES(mutex_);
  void tell(const SendReport& report);
  std::optional<LocalSocket>& slot(int family) { return family == AF_INET ? v4_ : v6_; }
  uint32_t eventsLocked(const LocalSocket& local) const REQUIRES(mutex_) {
    return (receiving_ ? uint32_t{EPOLLIN} : 0u) | (local.outbox.empty() ? 0u : uint32_t{EPOLLOUT});
  }
  void flushLocked(LocalSocket& local, std::vector<SendReport>& reports) REQUIRES(mutex_);
  void receiveAll(int fd, std::span<unsigned char> scratch);
  void deliver(std::span<const unsigned char> datagram, const SocketAddress& from,
               const WireStamp& arrival);

  const std::weak_ptr<UdpSocketDelegate> delegate_;
  const std::shared_ptr<DispatchQueue> delegateQueue_;
  // Datagrams posted to the delegate queue and not yet handed over, and those
  // dropped because too many were.
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::uint64_t> dropped_{0};

  Mutex mutex_;
  ForkLock forkLock_{mutex_, ForkLockRank::kObject};
  // The fork generation that the local sockets and the I/O thread belong to.
  std::uint64_t generation_ GUARDED_BY(mutex_) = forkGeneration();
  bool receiving_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::optional<LocalSocket> v4_ GUARDED_BY(mutex_);
  std::optional<LocalSocket> v6_ GUARDED_BY(mutex_);
  IoThread* io_ GUARDED_BY(mutex_) = nullptr;
};

namespace {

// The I/O thread's view of one local socket of a SocketCore.
class FamilyHandler final : public IoHandler {
 public:
  FamilyHandler(std::weak_ptr<SocketCore> core, int family)
      : core_(std::move(core)), family_(family) {}

  void onEvents(uint32_t events, std::span<unsigned char> scratch) override {
    if (const auto core = core_.lock()) core->onEvents(family_, events, scratch);
  }

 private:
  const std::weak_ptr<SocketCore> core_;
  const int family_;
};

}  // namespace

void SocketCore::send(std::vector<unsigned char> data, const std::string& host, uint16_t port,
                      double timeoutSeconds, long tag) {
  std::vector<SendReport> reports;
  // Only numeric addresses: resolving a name would block the caller, and the library
  // resolves its names before it sends.
  const auto to = numericAddress(host, port);
  if (!to) {
    reports.push_back(SendReport{tag, EINVAL, {}});
  } else {
    MutexLock lock(mutex_);
    adoptForkLocked();
    if (closed_) return;
    const int error = sendLocked(data, *to, deadlineAfter(timeoutSeconds), tag, reports);
    if (error != 0) reports.push_back(SendReport{tag, error, {}});
  }
  for (const SendReport& report : reports) tell(report);
}

void SocketCore::adoptForkLocked() {
  const std::uint64_t current = forkGeneration();
  if (generation_ == current) return;
  // In a forked child: the descriptors are the parent's as well, so a reply to either
  // process could be read by the other. The child closes its copies, never touching
  // the parent's I/O thread or its epoll instance, and opens sockets of its own on next
  // use. What the parent had queued to send or to deliver is dropped.
  generation_ = current;
  v4_.reset();
  v6_.reset();
  io_ = nullptr;
  pending_.store(0, std::memory_order_relaxed);
}

int SocketCore::sendLocked(std::vector<unsigned char>& data, const SocketAddress& to,
                           Deadline deadline, long tag, std::vector<SendReport>& reports) {
  if (to.family() != AF_INET && to.family() != AF_INET6) return EAFNOSUPPORT;
  LocalSocket* local = localLocked(to.family());
  if (local == nullptr) return errno != 0 ? errno : ENOMEM;
  expireOutbox(local->outbox, Clock::now(), reports);
  // The kernel wakes a thread blocked in epoll_wait on this socket when it queues the
  // transmit stamp, after taking the stamp and before passing the datagram on (on
  // loopback, before the receiver has it): sent from here, the stamp came some 30 us
  // early. A stamped datagram therefore leaves from the I/O thread, which is not
  // waiting then; an unstamped one leaves at once, nearest the caller's reading.
  if (local->outbox.empty() && !local->stampsSends) {
    for (;;) {
      if (::sendto(local->fd.get(), data.data(), data.size(), MSG_NOSIGNAL, to.get(), to.length) >=
          0) {
        sentLocked(*local, std::move(data), tag);
        return 0;
      }
      if (errno != EINTR) break;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) return errno;
  }
  const bool wasIdle = local->outbox.empty();
  local->outbox.push_back(Outgoing{std::move(data), to, deadline, tag});
  if (!wasIdle || io_->modify(local->ioId, local->fd.get(), eventsLocked(*local))) return 0;
  // The I/O thread would never hear that the socket can take it.
  const int error = errno;
  local->outbox.pop_back();
  return error;
}

void SocketCore::sentLocked(LocalSocket& local, std::vector<unsigned char> data, long tag) {
  if (!local.stampsSends) return;
  if (local.awaitingStamp.size() == kMaxAwaitingStamps) local.awaitingStamp.pop_front();
  local.awaitingStamp.push_back(AwaitingStamp{std::move(data), tag});
}

LocalSocket* SocketCore::localLocked(int family) {
  std::optional<LocalSocket>& local = slot(family);
  if (local) return &*local;
  errno = 0;
  if (io_ == nullptr) io_ = IoThread::instance();
  if (io_ == nullptr) return nullptr;
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return nullptr;
  const bool stampsSends = requestTimestamps(fd.get());
  // Without IPV6_V6ONLY the IPv6 socket also reaches v4-mapped destinations; plain
  // IPv4 destinations still use the IPv4 socket.
  const auto id = io_->add(fd.get(), receiving_ ? uint32_t{EPOLLIN} : 0u,
                           std::make_shared<FamilyHandler>(weak_from_this(), family));
  if (!id) return nullptr;
  local.emplace(LocalSocket{std::move(fd), *id, stampsSends, {}, {}});
  return &*local;
}

void SocketCore::openLocalSocketFor(const std::string& host) {
  const auto address = numericAddress(host, 0);
  if (!address) return;
  MutexLock lock(mutex_);
  adoptForkLocked();
  if (closed_ || localLocked(address->family()) != nullptr) return;
  const int error = errno != 0 ? errno : ENOMEM;
  lock.unlock();
  logOsError(LogLevel::Error, "udp", "no local socket", error);
}

bool SocketCore::beginReceiving() {
  MutexLock lock(mutex_);
  adoptForkLocked();
  if (closed_) return false;
  if (receiving_) return true;
  receiving_ = true;
  for (std::optional<LocalSocket>* local : {&v4_, &v6_}) {
    if (!*local || io_->modify((*local)->ioId, (*local)->fd.get(), eventsLocked(**local))) {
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
  IoThread* io = nullptr;
  {
    MutexLock lock(mutex_);
    adoptForkLocked();
    if (closed_) return;
    closed_ = true;
    v4.swap(v4_);
    v6.swap(v6_);
    io = io_;
  }
  // Outside the lock: the I/O thread may be waiting for it inside a handler call
  // that remove() waits for.
  for (std::optional<LocalSocket>* local : {&v4, &v6}) {
    if (*local) io->remove((*local)->ioId, (*local)->fd.get());
  }
}

void SocketCore::flushLocked(LocalSocket& local, std::vector<SendReport>& reports) {
  expireOutbox(local.outbox, Clock::now(), reports);
  while (!local.outbox.empty()) {
    Outgoing& next = local.outbox.front();
    const ssize_t sent = ::sendto(local.fd.get(), next.data.data(), next.data.size(), MSG_NOSIGNAL,
                                  next.to.get(), next.to.length);
    if (sent >= 0) {
      sentLocked(local, std::move(next.data), next.tag);
    } else if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      return;
    } else {
      reports.push_back(SendReport{next.tag, errno, {}});
    }
    local.outbox.pop_front();
  }
  // Still watched for writing otherwise: the loop wakes for it until a later change
  // of the watched events succeeds.
  if (!io_->modify(local.ioId, local.fd.get(), eventsLocked(local))) {
    logOsError(LogLevel::Error, "udp", "the socket stays watched for writing", errno);
  }
}

void SocketCore::readStampsLocked(LocalSocket& local, std::span<unsigned char> scratch,
                                  std::vector<SendReport>& reports) {
  alignas(cmsghdr) unsigned char control[256];
  for (int i = 0; i < kMaxDatagramsPerWakeup; ++i) {
    iovec buffer{scratch.data(), scratch.size()};
    msghdr message{};
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(local.fd.get(), &message, MSG_ERRQUEUE);
    if (received < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const std::optional<timespec> stamp = transmitStamp(message);
    if (!stamp || (message.msg_flags & MSG_TRUNC) != 0) continue;
    const auto packet =
        std::span<const unsigned char>(scratch.data(), static_cast<std::size_t>(received));
    const auto match =
        std::find_if(local.awaitingStamp.begin(), local.awaitingStamp.end(),
                     [&](const AwaitingStamp& sent) { return endsWith(packet, sent.data); });
    if (match == local.awaitingStamp.end()) continue;
    reports.push_back(SendReport{match->tag, 0, kernelStamp(*stamp)});
    // Stamps come in the order of sending: those before this one will have none.
    local.awaitingStamp.erase(local.awaitingStamp.begin(), std::next(match));
  }
}

void SocketCore::onEvents(int family, uint32_t events, std::span<unsigned char> scratch) {
  int fd = -1;
  bool receive = false;
  std::vector<SendReport> reports;
  {
    MutexLock lock(mutex_);
    adoptForkLocked();
    std::optional<LocalSocket>& local = slot(family);
    if (closed_ || !local) return;
    fd = local->fd.get();
    if ((events & EPOLLERR) != 0) {
      // The error queue holds the transmit stamps; reading it, and the pending error,
      // empties both, so that the level-triggered loop does not wake again for them.
      // A UDP error is no reason to stop.
      readStampsLocked(*local, scratch, reports);
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    }
    if ((events & EPOLLOUT) != 0) flushLocked(*local, reports);
    receive = receiving_ && (events & EPOLLIN) != 0;
  }
  // Before the replies: a request's stamp reaches the delegate ahead of its answer.
  for (const SendReport& report : reports) tell(report);
  // The descriptor stays open while this handler runs: close() waits for it.
  if (receive) receiveAll(fd, scratch);
}

void SocketCore::tell(const SendReport& report) {
  if (report.osError != 0) {
    logOsError(LogLevel::Error, "udp", "a datagram could not be sent", report.osError);
  }
  try {
    delegateQueue_->async([weak = weak_from_this(), report, generation = forkGeneration()] {
      // A report of the parent's send is the parent's.
      if (generation != forkGeneration()) return;
      const auto core = weak.lock();
      if (!core) return;
      const auto receiver = core->delegate_.lock();
      if (!receiver) return;
      if (report.osError != 0) {
        receiver->udpSocketDidFail(report.tag, report.osError);
      } else {
        receiver->udpSocketDidSend(report.tag, report.sent);
      }
    });
  } catch (const std::exception&) {
    logMessage(LogLevel::Error, "udp", "a send report was lost: out of memory");
  }
}

void SocketCore::receiveAll(int fd, std::span<unsigned char> scratch) {
  alignas(cmsghdr) unsigned char
      control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(scm_timestamping))];
  for (int i = 0; i < kMaxDatagramsPerWakeup; ++i) {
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
    deliver(scratch.first(static_cast<std::size_t>(received)), from, arrivalTime(message));
  }
}

void SocketCore::deliver(std::span<const unsigned char> datagram, const SocketAddress& from,
                         const WireStamp& arrival) {
  if (pending_.fetch_add(1, std::memory_order_acq_rel) >= kMaxPendingDatagrams) {
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  try {
    // Holds the core weakly: the core owns the queue, and a socket that is gone
    // delivers nothing more.
    delegateQueue_->async([weak = weak_from_this(),
                           bytes = std::vector<unsigned char>(datagram.begin(), datagram.end()),
                           from, arrival, generation = forkGeneration()] {
      // A datagram the parent received before a fork is the parent's; the child, whose
      // count of pending ones starts again from zero, neither delivers nor counts it.
      if (generation != forkGeneration()) return;
      const auto core = weak.lock();
      if (!core) return;
      core->pending_.fetch_sub(1, std::memory_order_acq_rel);
      if (const auto receiver = core->delegate_.lock()) {
        receiver->udpSocketDidReceiveData(bytes, from, arrival);
      }
    });
  } catch (const std::exception&) {
    // Out of memory: this datagram is lost, as UDP allows, and counted with the
    // dropped ones; the socket goes on.
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

PosixUdpSocket::PosixUdpSocket(std::weak_ptr<UdpSocketDelegate> delegate,
                               std::shared_ptr<DispatchQueue> delegateQueue)
    : core_(std::make_shared<SocketCore>(std::move(delegate), std::move(delegateQueue))) {}

PosixUdpSocket::~PosixUdpSocket() {
  close();
}

void PosixUdpSocket::sendData(std::vector<unsigned char> data, const std::string& host,
                              uint16_t port, double timeoutSeconds, long tag) {
  try {
    core_->send(std::move(data), host, port, timeoutSeconds, tag);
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

std::unique_ptr<UdpSocket> PosixNetwork::createUdpSocket(
    std::weak_ptr<UdpSocketDelegate> delegate, std::shared_ptr<DispatchQueue> delegateQueue) {
  if (!delegateQueue) return nullptr;
  try {
    return std::make_unique<PosixUdpSocket>(std::move(delegate), std::move(delegateQueue));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Network& systemNetwork() {
  static NoDestructor<PosixNetwork> network;
  return network.get();
}

}  // namespace netclock::platform
