// SPDX-License-Identifier: MIT
// TLS 1.3 client exchanges on OpenSSL 3 over non-blocking TCP sockets, driven by the
// main loop: each step waits for its descriptor through the loop's epoll and for its
// time-out on a loop timer; nothing waits anywhere else.
#include "platform/linux/openssl_tls.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/fork_generation.h"
#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/system.h"
#include "platform/linux/unique_fd.h"
#include "platform/log.h"
#include "platform/no_destructor.h"
#include "platform/resolver.h"
#include "platform/services.h"
#include "platform/socket_address.h"

namespace netclock::platform {
namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

constexpr std::size_t kReadChunk = 4096;

TlsResult failure(TlsStatus status, std::string reason) {
  return {status, std::move(reason)};
}

// A write to a socket whose peer has gone raises SIGPIPE, which would end the host
// process. OpenSSL writes with write(2), so the signal is blocked on the loop's thread
// for the call and one that became pending meanwhile is taken before unblocking.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlocked() {
    if (sigismember(&previous_, SIGPIPE) == 0) {
      sigset_t pending;
      sigpending(&pending);
      const timespec now{};
      if (sigismember(&pending, SIGPIPE) == 1) sigtimedwait(&pipe_, nullptr, &now);
      pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
};

std::string lastSslError(const char* fallback) {
  const unsigned long code = ERR_peek_last_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The verification of the server's chain goes on past a certificate that is not yet
// or no longer valid, so that a chain whose one fault is its time says so: the first
// such error is kept in the store's slot and reported in place of success once every
// other check has passed.
int validityErrorSlot() {
  static const int slot = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

bool isValidityTimeError(long error) {
  return error == X509_V_ERR_CERT_NOT_YET_VALID || error == X509_V_ERR_CERT_HAS_EXPIRED;
}

int passValidityTimes(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return 1;
  const int error = X509_STORE_CTX_get_error(store);
  if (!isValidityTimeError(error)) return 0;
  auto* first = static_cast<int*>(X509_STORE_CTX_get_ex_data(store, validityErrorSlot()));
  if (first == nullptr) return 0;
  if (*first == X509_V_OK) *first = error;
  return 1;
}

int verifyChain(X509_STORE_CTX* store, void* /*unused*/) {
  int validityError = X509_V_OK;
  if (validityErrorSlot() < 0 ||
      X509_STORE_CTX_set_ex_data(store, validityErrorSlot(), &validityError) != 1) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  X509_STORE_CTX_set_verify_cb(store, passValidityTimes);
  const int verified = X509_verify_cert(store);
  X509_STORE_CTX_set_ex_data(store, validityErrorSlot(), nullptr);
  if (verified != 1) return 0;
  if (validityError != X509_V_OK) {
    X509_STORE_CTX_set_error(store, validityError);
    return 0;
  }
  return 1;
}

// The time the validity periods are checked at, or none at all.
bool setValidityTime(SSL* ssl, const TlsOptions& options) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!options.checkValidityTimes) {
    return X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME) == 1;
  }
  if (options.validityTime) {
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(*options.validityTime));
  }
  return true;
}

// The client context: TLS 1.3 only, peer verification against the CA file or the
// system store, the one ALPN protocol offered.
std::optional<SslCtxPtr> makeContext(const TlsOptions& options, TlsResult& why) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    why = failure(TlsStatus::HandshakeFailed, lastSslError("cannot set up TLS"));
    return std::nullopt;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), verifyChain, nullptr);
  // A peer that closes without close_notify reads as the end; the caller's test of
  // the response says whether it was complete.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  const bool trusted =
      options.caFile.empty()
          ? SSL_CTX_set_default_verify_paths(ctx.get()) == 1
          : SSL_CTX_load_verify_locations(ctx.get(), options.caFile.c_str(), nullptr) == 1;
  if (!trusted) {
    why = failure(TlsStatus::CertificateRejected,
                  "cannot load trust anchors from " +
                      (options.caFile.empty() ? std::string("the system store") : options.caFile));
    return std::nullopt;
  }
  std::vector<unsigned char> alpn;
  alpn.push_back(static_cast<unsigned char>(options.alpn.size()));
  alpn.insert(alpn.end(), options.alpn.begin(), options.alpn.end());
  // Returns 0 on success, unlike most of OpenSSL.
  if (options.alpn.empty() || options.alpn.size() > 255 ||
      SSL_CTX_set_alpn_protos(ctx.get(), alpn.data(), static_cast<unsigned>(alpn.size())) != 0) {
    why = failure(TlsStatus::HandshakeFailed, "cannot offer ALPN protocol");
    return std::nullopt;
  }
  return ctx;
}

// SNI and the name to check: a DNS name is both; an IP literal is checked against
// the certificate's IP addresses and sends no SNI.
bool setPeerName(SSL* ssl, const std::string& host) {
  if (numericAddress(host, 0)) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  }
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

// What identifies the contents of a CA file: a file replaced or rewritten has another.
struct FileStamp {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  static FileStamp of(const std::string& path) {
    FileStamp stamp;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return stamp;
    stamp.present = true;
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = status.st_size;
    stamp.modified = status.st_mtim;
    return stamp;
  }
  bool operator==(const FileStamp& other) const {
    return present == other.present && device == other.device && inode == other.inode &&
           size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

// The file the system's trust store is loaded from (its directory is searched by hash
// at each verification, so changes there need no reload).
std::string systemCaFile() {
  const char* overridden = std::getenv(X509_get_default_cert_file_env());
  return overridden != nullptr ? overridden : X509_get_default_cert_file();
}

}  // namespace

// The client contexts made so far, one per CA source and ALPN protocol, each made
// again once its CA file has changed. Loading trust anchors is the costly part of an
// exchange's work on the loop (the system store's hundred-odd certificates take tens
// of milliseconds), so it is done once per change rather than once per exchange.
// Used on the loop's thread only.
class TlsContextCache {
 public:
  std::optional<SslCtxPtr> get(const TlsOptions& options, TlsResult& why) {
    const FileStamp stamp = FileStamp::of(options.caFile.empty() ? systemCaFile() : options.caFile);
    for (Entry& entry : entries_) {
      if (entry.caFile != options.caFile || entry.alpn != options.alpn) continue;
      if (entry.stamp == stamp) return share(entry.ctx);
      entry.ctx.reset();
    }
    std::erase_if(entries_, [](const Entry& entry) { return !entry.ctx; });
    auto made = makeContext(options, why);
    if (!made) return std::nullopt;
    entries_.push_back({options.caFile, options.alpn, stamp, std::move(*made)});
    return share(entries_.back().ctx);
  }

 private:
  struct Entry {
    std::string caFile;
    std::string alpn;
    FileStamp stamp;
    SslCtxPtr ctx;
  };

  static SslCtxPtr share(const SslCtxPtr& ctx) {
    SSL_CTX_up_ref(ctx.get());
    return SslCtxPtr(ctx.get());
  }

  std::vector<Entry> entries_;
};

namespace {

// One exchange, from the look-up to the last byte of the response. Lives on the loop's
// thread but for `cancelled`: every callback of the loop holds it weakly, and the
// handle (or a posted teardown) holds it strongly.
class OpenSslExchange final : public std::enable_shared_from_this<OpenSslExchange> {
 public:
  OpenSslExchange(EpollRunLoop& loop, std::shared_ptr<TlsContextCache> contexts, TlsOptions options,
                  std::vector<unsigned char> request, TlsResponseComplete complete,
                  TlsCompletion done)
      : loop_(loop),
        contexts_(std::move(contexts)),
        options_(std::move(options)),
        request_(std::move(request)),
        complete_(std::move(complete)),
        done_(std::move(done)) {}
  OpenSslExchange(const OpenSslExchange&) = delete;
  OpenSslExchange& operator=(const OpenSslExchange&) = delete;

  // Posted by start(): the exchange's first step.
  void begin(bool opensslStarted) {
    if (!live()) return;
    if (!opensslStarted) return fail(failure(TlsStatus::HandshakeFailed, "OpenSSL did not start"));
    deadline_ = schedule(options_.exchangeTimeout, &OpenSslExchange::timedOut);
    if (!deadline_) return fail(failure(TlsStatus::Failed, "no timer for the exchange"));
    if (auto literal = numericAddress(options_.host, 0)) {
      addresses_.push_back(*literal);
      return connectFirst();
    }
    phase_ = Phase::kResolving;
    stepReason_ = "name look-up timed out";
    std::weak_ptr<OpenSslExchange> weak = weak_from_this();
    lookup_ = services().resolver->lookUp(options_.host, [weak](ResolveAnswer answer) {
      if (auto self = weak.lock()) self->resolved(std::move(answer));
    });
  }

  // The handle is gone: this exchange ends without its completion, at its next
  // callback or the teardown the handle posted, whichever comes first.
  void cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
  void tearDownIfCancelled() { live(); }

 private:
  enum class Phase : std::uint8_t {
    kStarting,
    kResolving,
    kConnecting,
    kHandshake,
    kWriting,
    kReading,
    kEnded,
  };
  using Action = void (OpenSslExchange::*)();

  // False when the exchange has nothing more to do here: it ended, it was cancelled,
  // or this is a forked child of the process it started in, whose descriptor is a
  // copy of the parent's connection (closed here; the parent goes on with its own).
  bool live() {
    if (phase_ == Phase::kEnded) return false;
    if (generation_ != forkGeneration() || cancelled_.load(std::memory_order_acquire)) {
      tearDown();
      return false;
    }
    return true;
  }

  std::shared_ptr<Timer> schedule(std::chrono::milliseconds after, Action action) {
    std::weak_ptr<OpenSslExchange> weak = weak_from_this();
    const double seconds = std::chrono::duration<double>(after).count();
    try {
      return loop_.scheduleTimer(seconds, false, [weak, action](Timer&) {
        if (auto self = weak.lock(); self && self->live()) ((*self).*action)();
      });
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  // A step with a time-out of its own; `reason` names it when it or the whole
  // exchange's deadline ends it.
  bool armStep(std::chrono::milliseconds timeout, const char* reason) {
    stepReason_ = reason;
    if (step_) step_->invalidate();
    step_ = schedule(timeout, &OpenSslExchange::timedOut);
    if (step_) return true;
    fail(failure(TlsStatus::Failed, "no timer for the exchange"));
    return false;
  }

  void timedOut() { fail(failure(TlsStatus::Timeout, stepReason_)); }

  void resolved(ResolveAnswer answer) {
    if (!live()) return;
    lookup_.reset();
    if (answer.addresses.empty()) {
      return fail(failure(TlsStatus::ResolveFailed,
                          answer.whyNot.empty() ? "the name has no address" : answer.whyNot));
    }
    addresses_ = std::move(answer.addresses);
    connectFirst();
  }

  void connectFirst() {
    phase_ = Phase::kConnecting;
    if (!armStep(options_.connectTimeout, "TCP connect timed out")) return;
    connectNext(failure(TlsStatus::ResolveFailed, "no address"));
  }

  // Tries the next address; `last` is why the one before failed.
  void connectNext(TlsResult last) {
    closeSocket();
    while (next_ < addresses_.size()) {
      SocketAddress address = addresses_[next_++];
      setPort(address, options_.port);
      UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!fd) {
        last = failure(TlsStatus::ConnectFailed, std::strerror(errno));
        continue;
      }
      // The request follows the handshake's last flight at once: without this, Nagle
      // holds it back until the server's delayed ACK (40 ms on Linux).
      const int on = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      if (::connect(fd.get(), address.get(), address.length) == 0) {
        fd_ = std::move(fd);
        return startTls();
      }
      if (errno != EINPROGRESS) {
        last = failure(TlsStatus::ConnectFailed, std::strerror(errno));
        continue;
      }
      fd_ = std::move(fd);
      waitFor(EPOLLOUT);
      return;
    }
    fail(std::move(last));
  }

  void connected() {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return connectNext(failure(TlsStatus::ConnectFailed, std::strerror(error)));
    startTls();
  }

  void startTls() {
    TlsResult why;
    auto ctx = contexts_->get(options_, why);
    if (!ctx) return fail(std::move(why));
    ctx_ = std::move(*ctx);
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.get()) != 1 ||
        !setPeerName(ssl_.get(), options_.host) || !setValidityTime(ssl_.get(), options_)) {
      return fail(
          failure(TlsStatus::HandshakeFailed, lastSslError("cannot set up the TLS connection")));
    }
    phase_ = Phase::kHandshake;
    if (!armStep(options_.handshakeTimeout, "TLS handshake timed out")) return;
    progress();
  }

  // Watches the descriptor for `events` alone; false (and failed) when epoll refuses.
  bool waitFor(std::uint32_t events) {
    if (watch_ && events == watched_) return true;
    if (watch_ && loop_.modifyWatch(*watch_, fd_.get(), events)) {
      watched_ = events;
      return true;
    }
    if (!watch_) {
      std::weak_ptr<OpenSslExchange> weak = weak_from_this();
      watch_ = loop_.watch(fd_.get(), events, [weak](std::uint32_t ready) {
        if (auto self = weak.lock(); self && self->live()) self->ready(ready);
      });
      if (watch_) {
        watched_ = events;
        return true;
      }
    }
    fail(
        failure(phase_ == Phase::kConnecting ? TlsStatus::ConnectFailed : TlsStatus::Failed,
                std::string("the main loop cannot watch the connection: ") + std::strerror(errno)));
    return false;
  }

  void ready(std::uint32_t /*events*/) {
    if (phase_ == Phase::kConnecting) return connected();
    progress();
  }

  // Runs OpenSSL as far as it goes without waiting, then waits for what it wants.
  void progress() {
    const SigpipeBlocked blocked;
    for (;;) {
      ERR_clear_error();
      int result = 0;
      std::size_t count = 0;
      std::array<unsigned char, kReadChunk> chunk;
      switch (phase_) {
        case Phase::kHandshake:
          result = SSL_connect(ssl_.get());
          break;
        case Phase::kWriting:
          result = SSL_write_ex(ssl_.get(), request_.data() + written_, request_.size() - written_,
                                &count);
          break;
        case Phase::kReading:
          result = SSL_read_ex(ssl_.get(), chunk.data(), chunk.size(), &count);
          break;
        default:
          return;
      }
      if (result > 0) {
        if (!advance(chunk, count)) return;
        continue;
      }
      const int error = SSL_get_error(ssl_.get(), result);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        waitFor(error == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT);
        return;
      }
      return fail(stepFailure(error));
    }
  }

  // What a successful call (`count` bytes written, or read into chunk) means for the
  // phase; false when the exchange is over or its next step could not be armed.
  bool advance(const std::array<unsigned char, kReadChunk>& chunk, std::size_t count) {
    switch (phase_) {
      case Phase::kHandshake: {
        if (auto rejected = alpnRejection()) {
          fail(std::move(*rejected));
          return false;
        }
        phase_ = request_.empty() ? Phase::kReading : Phase::kWriting;
        return armStep(options_.ioTimeout,
                       request_.empty() ? "TLS read timed out" : "TLS write timed out");
      }
      case Phase::kWriting:
        written_ += count;
        if (written_ < request_.size()) return true;
        phase_ = Phase::kReading;
        return armStep(options_.ioTimeout, "TLS read timed out");
      case Phase::kReading:
        response_.insert(response_.end(), chunk.begin(),
                         chunk.begin() + static_cast<std::ptrdiff_t>(count));
        if (complete_(response_)) {
          succeed();
          return false;
        }
        return armStep(options_.ioTimeout, "TLS read timed out");
      default:
        return false;
    }
  }

  std::optional<TlsResult> alpnRejection() const {
    const unsigned char* selected = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(ssl_.get(), &selected, &length);
    if (selected != nullptr &&
        std::string_view(reinterpret_cast<const char*>(selected), length) == options_.alpn) {
      return std::nullopt;
    }
    return failure(TlsStatus::AlpnRejected, selected == nullptr
                                                ? "the server selected no ALPN protocol"
                                                : "the server selected another ALPN protocol");
  }

  TlsResult stepFailure(int error) const {
    switch (phase_) {
      case Phase::kHandshake: {
        const long verified = SSL_get_verify_result(ssl_.get());
        if (verified != X509_V_OK) {
          return failure(isValidityTimeError(verified) ? TlsStatus::OutsideValidity
                                                       : TlsStatus::CertificateRejected,
                         X509_verify_cert_error_string(verified));
        }
        return failure(TlsStatus::HandshakeFailed,
                       lastSslError("connection closed in the handshake"));
      }
      case Phase::kWriting:
        return failure(TlsStatus::Failed, lastSslError("TLS write failed"));
      default:
        if (error == SSL_ERROR_ZERO_RETURN) return failure(TlsStatus::Closed, "closed by the peer");
        return failure(TlsStatus::Failed, lastSslError("TLS read failed"));
    }
  }

  void succeed() {
    TlsExchangeResult result;
    result.response = std::move(response_);
    for (const TlsExport& wanted : options_.exports) {
      std::vector<unsigned char> material(wanted.length);
      if (SSL_export_keying_material(ssl_.get(), material.data(), material.size(),
                                     wanted.label.data(), wanted.label.size(),
                                     wanted.context.data(), wanted.context.size(), 1) != 1) {
        result.exported.clear();
        break;
      }
      result.exported.push_back(std::move(material));
    }
    // One attempt to send close_notify; the peer's answer is not waited for.
    SSL_shutdown(ssl_.get());
    end(std::move(result));
  }

  void fail(TlsResult why) {
    TlsExchangeResult result;
    result.result = std::move(why);
    result.response = std::move(response_);
    end(std::move(result));
  }

  void end(TlsExchangeResult result) {
    const auto keep = shared_from_this();
    TlsCompletion done = std::move(done_);
    tearDown();
    if (done && !cancelled_.load(std::memory_order_acquire)) done(std::move(result));
  }

  void closeSocket() {
    if (watch_) {
      // In a forked child the loop no longer has the parent's registration.
      if (generation_ == forkGeneration()) loop_.unwatch(*watch_, fd_.get());
      watch_.reset();
    }
    fd_ = UniqueFd();
  }

  void tearDown() {
    phase_ = Phase::kEnded;
    if (step_) step_->invalidate();
    if (deadline_) deadline_->invalidate();
    step_.reset();
    deadline_.reset();
    lookup_.reset();
    ssl_.reset();
    ctx_.reset();
    closeSocket();
    done_ = nullptr;
    complete_ = nullptr;
  }

  EpollRunLoop& loop_;
  const std::shared_ptr<TlsContextCache> contexts_;
  const std::uint64_t generation_ = forkGeneration();
  std::atomic<bool> cancelled_{false};
  TlsOptions options_;
  std::vector<unsigned char> request_;
  TlsResponseComplete complete_;
  TlsCompletion done_;
  Phase phase_ = Phase::kStarting;
  const char* stepReason_ = "the exchange timed out";
  std::shared_ptr<Timer> deadline_;
  std::shared_ptr<Timer> step_;
  std::unique_ptr<ResolveLookup> lookup_;
  std::vector<SocketAddress> addresses_;
  std::size_t next_ = 0;
  UniqueFd fd_;
  std::optional<std::uint64_t> watch_;
  std::uint32_t watched_ = 0;
  SslCtxPtr ctx_;
  SslPtr ssl_;
  std::size_t written_ = 0;
  std::vector<unsigned char> response_;
};

// The caller's hold on an exchange. Destroying it cancels the exchange and posts its
// teardown, so that the connection closes on the loop's thread, without a wait.
class OpenSslExchangeHandle final : public TlsExchange {
 public:
  OpenSslExchangeHandle(EpollRunLoop& loop, std::shared_ptr<OpenSslExchange> exchange)
      : loop_(loop), exchange_(std::move(exchange)) {}
  ~OpenSslExchangeHandle() override {
    exchange_->cancel();
    try {
      loop_.post([exchange = std::move(exchange_)] { exchange->tearDownIfCancelled(); });
    } catch (const std::bad_alloc&) {
      // The exchange ends at its next callback, at the latest its deadline.
    }
  }
  OpenSslExchangeHandle(const OpenSslExchangeHandle&) = delete;
  OpenSslExchangeHandle& operator=(const OpenSslExchangeHandle&) = delete;

 private:
  EpollRunLoop& loop_;
  std::shared_ptr<OpenSslExchange> exchange_;
};

}  // namespace

std::unique_ptr<TlsExchange> OpenSslTlsConnector::start(TlsOptions options,
                                                        std::vector<unsigned char> request,
                                                        TlsResponseComplete complete,
                                                        TlsCompletion done) {
  auto exchange =
      std::make_shared<OpenSslExchange>(loop_, contexts_, std::move(options), std::move(request),
                                        std::move(complete), std::move(done));
  auto handle = std::make_unique<OpenSslExchangeHandle>(loop_, exchange);
  std::weak_ptr<OpenSslExchange> weak = exchange;
  loop_.post([weak, started = started_] {
    if (auto self = weak.lock()) self->begin(started);
  });
  return handle;
}

OpenSslTlsConnector::OpenSslTlsConnector(EpollRunLoop& loop)
    : loop_(loop), started_(startOpenSsl()), contexts_(std::make_shared<TlsContextCache>()) {}

bool OpenSslTlsConnector::startOpenSsl() {
  // OpenSSL's first initialisation decides whether it frees its tables in an exit
  // handler. It is told not to: the library does not wait for its exchanges at exit,
  // and a host thread may still drive the loop (or verify an NTS reply) while the
  // process exits, so the process's end returns that memory instead. The error
  // strings are loaded now too, not in the middle of the first exchange.
  return OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS |
                              OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                          nullptr) == 1;
}

TlsConnector& systemTlsConnector() {
  static NoDestructor<OpenSslTlsConnector> connector(systemEpollRunLoop());
  return connector.get();
}

}  // namespace netclock::platform
