// SPDX-License-Identifier: MIT
// Name resolution through c-ares on the main loop, and the process's resolver.
#include "platform/linux/cares_resolver.h"

#include <ares.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "platform/fork_generation.h"
#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/system.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"
#include "platform/run_loop.h"

namespace netclock::platform {
namespace {

bool sameAddress(const SocketAddress& a, const SocketAddress& b) {
  return a.length == b.length &&
         std::memcmp(&a.storage, &b.storage, static_cast<std::size_t>(a.length)) == 0;
}

// What c-ares answered, as the seam gives it: IPv4 and IPv6 addresses in c-ares'
// order, each once, port 0; or its reason.
ResolveAnswer answerOf(int status, const ares_addrinfo* result) {
  ResolveAnswer answer;
  if (status != ARES_SUCCESS) {
    answer.whyNot = ::ares_strerror(status);
    return answer;
  }
  for (const ares_addrinfo_node* node = result != nullptr ? result->nodes : nullptr;
       node != nullptr; node = node->ai_next) {
    const std::size_t needed = node->ai_family == AF_INET    ? sizeof(sockaddr_in)
                               : node->ai_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                             : 0;
    if (needed == 0 || node->ai_addr == nullptr ||
        static_cast<std::size_t>(node->ai_addrlen) < needed) {
      continue;
    }
    SocketAddress address;
    std::memcpy(&address.storage, node->ai_addr, needed);
    address.length = static_cast<socklen_t>(needed);
    setPort(address, 0);
    const bool seen =
        std::any_of(answer.addresses.begin(), answer.addresses.end(),
                    [&](const SocketAddress& earlier) { return sameAddress(earlier, address); });
    if (!seen) answer.addresses.push_back(address);
  }
  if (answer.addresses.empty()) answer.whyNot = "the resolver gave no IPv4 or IPv6 address";
  return answer;
}

// A name that never reaches c-ares: the answer is known now, or none when the name
// needs a query.
std::optional<ResolveAnswer> answerWithoutQuery(const std::string& name) {
  // A name with a zero byte would be cut short at it and resolve as another name.
  if (name.empty()) return ResolveAnswer{{}, "the name is empty"};
  if (name.find('\0') != std::string::npos) return ResolveAnswer{{}, "the name holds a zero byte"};
  if (auto literal = numericAddress(name, 0)) return ResolveAnswer{{*literal}, {}};
  return std::nullopt;
}

void logFailure(const std::string& name, const std::string& why) {
  logMessage(LogLevel::Warning, "resolver", "'" + name + "' did not resolve: " + why);
}

// Both families, one socket type (or every address would come once per type).
ares_addrinfo_hints queryHints() {
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  return hints;
}

// A channel set up as `settings` say, reporting its sockets to `socketState` (when
// given); null with the reason in whyNot when c-ares cannot make one.
ares_channel openChannel(const CaresSettings& settings, ares_sock_state_cb socketState,
                         void* data, std::string& whyNot) {
  static const int initialised = ::ares_library_init(ARES_LIB_INIT_ALL);
  if (initialised != ARES_SUCCESS) {
    whyNot = ::ares_strerror(initialised);
    return nullptr;
  }
  ares_options options{};
  int mask = 0;
  if (socketState != nullptr) {
    options.sock_state_cb = socketState;
    options.sock_state_cb_data = data;
    mask |= ARES_OPT_SOCK_STATE_CB;
  }
  if (settings.timeoutMs > 0) {
    options.timeout = settings.timeoutMs;
    mask |= ARES_OPT_TIMEOUTMS;
  }
  if (settings.tries > 0) {
    options.tries = settings.tries;
    mask |= ARES_OPT_TRIES;
  }
  ares_channel channel = nullptr;
  if (const int status = ::ares_init_options(&channel, &options, mask); status != ARES_SUCCESS) {
    whyNot = ::ares_strerror(status);
    return nullptr;
  }
  if (!settings.servers.empty()) {
    if (const int status = ::ares_set_servers_ports_csv(channel, settings.servers.c_str());
        status != ARES_SUCCESS) {
      whyNot = std::string("the name servers ") + settings.servers + ": " + ::ares_strerror(status);
      ::ares_destroy(channel);
      return nullptr;
    }
  }
  return channel;
}

struct AddrinfoFree {
  void operator()(ares_addrinfo* result) const noexcept { ::ares_freeaddrinfo(result); }
};
using AddrinfoResult = std::unique_ptr<ares_addrinfo, AddrinfoFree>;

// One look-up on its way: the completion, until it runs or the look-up is cancelled.
struct Query {
  Query(std::string queried, ResolveCompletion completion)
      : name(std::move(queried)), done(std::move(completion)) {}
  const std::string name;
  ResolveCompletion done;
  std::atomic<bool> cancelled{false};
};

class CaresLookup final : public ResolveLookup {
 public:
  explicit CaresLookup(std::shared_ptr<Query> query) : query_(std::move(query)) {}
  ~CaresLookup() override { query_->cancelled.store(true, std::memory_order_release); }

 private:
  const std::shared_ptr<Query> query_;
};

}  // namespace

class CaresResolver::Channel final : public std::enable_shared_from_this<Channel> {
 public:
  Channel(EpollRunLoop& loop, CaresSettings settings) : loop_(loop), settings_(std::move(settings)) {
    MutexLock lock(mutex_);
    openLocked();
  }

  ~Channel() {
    MutexLock lock(mutex_);
    closeLocked();
  }

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const CaresSettings& settings() const { return settings_; }

  // Hands the query to the loop's thread, where c-ares runs.
  void post(std::shared_ptr<Query> query) {
    loop_.post([weak = weak_from_this(), query = std::move(query)] {
      if (const auto channel = weak.lock()) channel->start(query);
    });
  }

 private:
  void start(const std::shared_ptr<Query>& query) EXCLUDES(mutex_) {
    if (query->cancelled.load(std::memory_order_acquire)) return;
    MutexLock lock(mutex_);
    if (channel_ == nullptr) {
      deliver(query, ResolveAnswer{{}, "no resolver: " + whyNoChannel_});
      return;
    }
    const ares_addrinfo_hints hints = queryHints();
    auto pending = std::make_unique<Pending>(Pending{this, query});
    // c-ares may answer inside the call (from /etc/hosts): answered() only posts.
    ::ares_getaddrinfo(channel_, query->name.c_str(), nullptr, &hints, &answered,
                       pending.release());
    rearmLocked();
  }

  // What a query in c-ares carries to its answer. c-ares calls back only inside the
  // calls this channel makes with its lock held, so the channel is there.
  struct Pending {
    Channel* channel;
    std::shared_ptr<Query> query;
  };

  // The query's answer, for its completion on the loop unless it is cancelled first.
  void deliver(const std::shared_ptr<Query>& query, ResolveAnswer answer) {
    if (!answer.whyNot.empty()) logFailure(query->name, answer.whyNot);
    loop_.post([query, answer = std::move(answer)]() mutable {
      if (query->cancelled.load(std::memory_order_acquire)) return;
      ResolveCompletion done = std::move(query->done);
      if (done) done(std::move(answer));
    });
  }

  static void answered(void* arg, int status, int, ares_addrinfo* result) noexcept {
    const AddrinfoResult owned(result);
    const std::unique_ptr<Pending> pending(static_cast<Pending*>(arg));
    // The channel's end (the resolver's destruction, a forked child's renewal) drops
    // the completion: nobody waits for it there.
    if (status == ARES_EDESTRUCTION) return;
    if (pending->query->cancelled.load(std::memory_order_acquire)) return;
    try {
      pending->channel->deliver(pending->query, answerOf(status, owned.get()));
    } catch (const std::exception&) {
      logMessage(LogLevel::Error, "resolver",
                 "out of memory: the answer for '" + pending->query->name + "' was lost");
    }
  }

  // c-ares opens, changes and closes its sockets: the loop watches them as it says.
  static void socketStateChanged(void* data, ares_socket_t fd, int readable,
                                 int writable) noexcept {
    auto& self = *static_cast<Channel*>(data);
    self.mutex_.assertHeld();
    // A forked child's inherited sockets: the child's loop never watched them.
    if (self.inherited_) return;
    const auto found = self.watches_.find(fd);
    if (readable == 0 && writable == 0) {
      if (found == self.watches_.end()) return;
      self.loop_.unwatch(found->second, fd);
      self.watches_.erase(found);
      return;
    }
    const std::uint32_t events = (readable != 0 ? EPOLLIN : 0u) | (writable != 0 ? EPOLLOUT : 0u);
    if (found != self.watches_.end()) {
      if (!self.loop_.modifyWatch(found->second, fd, events)) {
        logMessage(LogLevel::Error, "resolver",
                   "the main loop refused a change to a resolver socket: " + osErrorText(errno));
      }
      return;
    }
    try {
      const auto id = self.loop_.watch(
          fd, events, [weak = self.weak_from_this(), fd](std::uint32_t ready) {
            if (const auto channel = weak.lock()) channel->process(fd, ready);
          });
      if (!id) {
        // Its queries end at their time-outs, which the timer still keeps.
        logMessage(LogLevel::Error, "resolver",
                   "the main loop refused a resolver socket: " + osErrorText(errno));
        return;
      }
      self.watches_.emplace(fd, *id);
    } catch (const std::exception&) {
      logMessage(LogLevel::Error, "resolver", "out of memory: a resolver socket is not watched");
    }
  }

  // A watched socket is ready.
  void process(int fd, std::uint32_t events) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (channel_ == nullptr) return;
    const bool readable = (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
    const bool writable = (events & EPOLLOUT) != 0;
    ::ares_process_fd(channel_, readable ? fd : ARES_SOCKET_BAD, writable ? fd : ARES_SOCKET_BAD);
    rearmLocked();
  }

  // c-ares' next time-out came.
  void expire() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (channel_ == nullptr) return;
    ::ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    rearmLocked();
  }

  // The timer follows c-ares' next time-out; none while no query waits.
  void rearmLocked() REQUIRES(mutex_) {
    if (timer_) {
      timer_->invalidate();
      timer_.reset();
    }
    timeval left{};
    if (::ares_timeout(channel_, nullptr, &left) == nullptr) return;
    const double seconds =
        static_cast<double>(left.tv_sec) + static_cast<double>(left.tv_usec) * 1e-6;
    try {
      timer_ = loop_.scheduleTimer(seconds, false, [weak = weak_from_this()](Timer&) {
        if (const auto channel = weak.lock()) channel->expire();
      });
    } catch (const std::exception&) {
      logMessage(LogLevel::Error, "resolver",
                 "out of memory: a look-up waits for its name server without a time-out");
    }
  }

  void openLocked() REQUIRES(mutex_) {
    channel_ = openChannel(settings_, &socketStateChanged, this, whyNoChannel_);
    if (channel_ == nullptr) {
      logMessage(LogLevel::Error, "resolver", "no resolver channel: " + whyNoChannel_);
    }
  }

  // Fails what is in flight without waiting (their completions never run) and closes
  // the channel's sockets.
  void closeLocked() REQUIRES(mutex_) {
    if (channel_ != nullptr) ::ares_destroy(channel_);
    channel_ = nullptr;
    watches_.clear();
    if (timer_) timer_->invalidate();
    timer_.reset();
  }

  // In a forked child, with every registered lock held: the child's loop has dropped
  // the parent's registrations, so the sockets are closed without unwatching them.
  static void inheritInChild(void* context) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Channel*>(context)->inherited_ = true;
  }

  // Then, with the locks released: the parent's queries end unanswered, their sockets
  // close, and the child's look-ups go through a channel of its own.
  static void renewInChild(void* context) {
    auto& self = *static_cast<Channel*>(context);
    MutexLock lock(self.mutex_);
    self.closeLocked();
    self.inherited_ = false;
    self.openLocked();
  }

  EpollRunLoop& loop_;
  const CaresSettings settings_;
  Mutex mutex_;
  ares_channel channel_ GUARDED_BY(mutex_) = nullptr;
  std::string whyNoChannel_ GUARDED_BY(mutex_);
  // The registration of each socket the loop watches, by descriptor.
  std::map<int, std::uint64_t> watches_ GUARDED_BY(mutex_);
  std::shared_ptr<Timer> timer_ GUARDED_BY(mutex_);
  bool inherited_ GUARDED_BY(mutex_) = false;
  // Ahead of the loop's own lock, which watching a socket takes.
  ForkLock forkLock_{mutex_, ForkLockRank::kObject, &inheritInChild, this, &renewInChild};
};

CaresResolver::CaresResolver(EpollRunLoop& loop, CaresSettings settings)
    : channel_(std::make_shared<Channel>(loop, std::move(settings))) {}

CaresResolver::~CaresResolver() = default;

std::unique_ptr<ResolveLookup> CaresResolver::lookUp(const std::string& name,
                                                     ResolveCompletion done) {
  if (auto known = answerWithoutQuery(name)) {
    if (!known->whyNot.empty()) logFailure(name, known->whyNot);
    return postAnswer(std::move(*known), std::move(done));
  }
  auto query = std::make_shared<Query>(name, std::move(done));
  channel_->post(query);
  return std::make_unique<CaresLookup>(std::move(query));
}

Resolver& systemResolver() {
  // Never destroyed: the loop's thread may still run c-ares while the process exits,
  // and nothing then waits for a name server.
  static NoDestructor<CaresResolver> resolver(systemEpollRunLoop());
  return resolver.get();
}

}  // namespace netclock::platform
