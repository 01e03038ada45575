// SPDX-License-Identifier: MIT
// TLS 1.3 client connections on OpenSSL 3 over non-blocking TCP sockets, each step
// bounded by its time-out with poll(2).
#include "platform/linux/openssl_tls.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <algorithm>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/linux/system.h"
#include "platform/linux/unique_fd.h"
#include "platform/no_destructor.h"
#include "platform/openssl_section.h"
#include "platform/socket_address.h"

namespace netclock::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const noexcept {
    const OpenSslSection section;
    SSL_CTX_free(ctx);
  }
};
struct SslFree {
  void operator()(SSL* ssl) const noexcept {
    const OpenSslSection section;
    SSL_free(ssl);
  }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

TlsResult failure(TlsStatus status, std::string reason) {
  return {status, std::move(reason), 0};
}

// A write to a socket whose peer has gone raises SIGPIPE, which would end the host
// process. OpenSSL writes with write(2), so the signal is blocked on this thread for
// the call and one that became pending meanwhile is taken before unblocking.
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

enum class Wait : std::uint8_t { kReady, kTimedOut, kStopped, kFailed };

// The waits of one connection: each ends when its descriptor is ready, at its own
// deadline or the connection's, whichever comes first, or at once when the stop is
// requested (an eventfd that the stop callback signals wakes the poll).
class Waiter {
 public:
  Waiter(Clock::time_point deadline, std::stop_token stop)
      : deadline_(deadline), stop_(std::move(stop)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), callback_(stop_, Signal{wake_.get()}) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  bool usable() const { return static_cast<bool>(wake_); }
  bool stopped() const { return stop_.stop_requested(); }

  Wait wait(int fd, short events, Clock::time_point stepDeadline) const {
    const Clock::time_point deadline = std::min(stepDeadline, deadline_);
    for (;;) {
      if (stopped()) return Wait::kStopped;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Wait::kTimedOut;
      const int timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
          left.count(), std::numeric_limits<int>::max()));
      pollfd entries[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
      const OpenSslSection::Left outside;
      const int ready = ::poll(entries, 2, timeout);
      if (ready < 0 && errno != EINTR) return Wait::kFailed;
      if (ready > 0 && entries[0].revents != 0 && entries[1].revents == 0) return Wait::kReady;
    }
  }

 private:
  struct Signal {
    int fd;
    void operator()() const noexcept { ::eventfd_write(fd, 1); }
  };

  const Clock::time_point deadline_;
  const std::stop_token stop_;
  const UniqueFd wake_;
  // Registered after wake_ exists and unregistered before it closes: the callback
  // never writes to a closed descriptor.
  const std::stop_callback<Signal> callback_;
};

TlsResult waitFailure(Wait ended, const char* timedOut) {
  if (ended == Wait::kStopped) return failure(TlsStatus::Cancelled, "stopped");
  if (ended == Wait::kTimedOut) return failure(TlsStatus::Timeout, timedOut);
  return failure(TlsStatus::Failed, std::strerror(errno));
}

std::string lastSslError(const char* fallback) {
  const unsigned long code = ERR_peek_last_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// One TCP connection attempt; Ok with the socket, or why not.
TlsResult connectOne(const SocketAddress& address, const Waiter& waiter,
                     Clock::time_point deadline, UniqueFd& out) {
  UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return failure(TlsStatus::ConnectFailed, std::strerror(errno));
  // The request follows the handshake's last flight at once: without this, Nagle holds
  // it back until the server's delayed ACK (40 ms on Linux).
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd.get(), address.get(), address.length) != 0) {
    if (errno != EINPROGRESS) return failure(TlsStatus::ConnectFailed, std::strerror(errno));
    const Wait ended = waiter.wait(fd.get(), POLLOUT, deadline);
    if (ended == Wait::kStopped || ended == Wait::kTimedOut) {
      return waitFailure(ended, "TCP connect timed out");
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (ended != Wait::kReady ||
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return failure(TlsStatus::ConnectFailed, std::strerror(errno));
    }
    if (error != 0) return failure(TlsStatus::ConnectFailed, std::strerror(error));
  }
  out = std::move(fd);
  return {};
}

TlsResult connectTcp(const std::vector<SocketAddress>& addresses, std::uint16_t port,
                     const Waiter& waiter, Clock::time_point deadline, UniqueFd& out) {
  TlsResult last = failure(TlsStatus::ResolveFailed, "no address");
  for (SocketAddress address : addresses) {
    setPort(address, port);
    last = connectOne(address, waiter, deadline, out);
    if (last.status == TlsStatus::Ok || last.status == TlsStatus::Timeout ||
        last.status == TlsStatus::Cancelled) {
      return last;
    }
  }
  return last;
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
    why = failure(TlsStatus::Failed, lastSslError("cannot set up TLS"));
    return std::nullopt;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), verifyChain, nullptr);
  // A peer that closes without close_notify reads as the end; the NTS-KE message
  // itself says whether it was complete.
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
    why = failure(TlsStatus::Failed, "cannot offer ALPN protocol");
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

// Drives one non-blocking OpenSSL call to completion or the deadline: the
// SSL error it ended with (0 when done; `ended` tells a wait that ended it).
template <typename Step>
int drive(SSL* ssl, int fd, const Waiter& waiter, Clock::time_point deadline, Step step,
          Wait& ended) {
  ended = Wait::kReady;
  for (;;) {
    ERR_clear_error();
    const int result = step();
    if (result > 0) return 0;
    const int error = SSL_get_error(ssl, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return error;
    ended = waiter.wait(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
    if (ended != Wait::kReady) return error;
  }
}

class OpenSslSession final : public TlsSession {
 public:
  OpenSslSession(SslCtxPtr ctx, SslPtr ssl, UniqueFd fd, std::unique_ptr<Waiter> waiter,
                 std::chrono::milliseconds ioTimeout)
      : ctx_(std::move(ctx)), ssl_(std::move(ssl)), fd_(std::move(fd)),
        waiter_(std::move(waiter)), ioTimeout_(ioTimeout) {}
  ~OpenSslSession() override {
    const SigpipeBlocked blocked;
    const OpenSslSection section;
    // One attempt to send close_notify; the peer's answer is not waited for.
    SSL_shutdown(ssl_.get());
  }
  OpenSslSession(const OpenSslSession&) = delete;
  OpenSslSession& operator=(const OpenSslSession&) = delete;

  TlsResult write(std::span<const unsigned char> bytes) override {
    const SigpipeBlocked blocked;
    const OpenSslSection section;
    const auto deadline = Clock::now() + ioTimeout_;
    std::size_t done = 0;
    while (done < bytes.size()) {
      std::size_t written = 0;
      Wait ended = Wait::kReady;
      const int error = drive(
          ssl_.get(), fd_.get(), *waiter_, deadline,
          [&] {
            return SSL_write_ex(ssl_.get(), bytes.data() + done, bytes.size() - done, &written);
          },
          ended);
      if (ended != Wait::kReady) return waitFailure(ended, "TLS write timed out");
      if (error != 0) return failure(TlsStatus::Failed, lastSslError("TLS write failed"));
      done += written;
    }
    return {};
  }

  TlsResult read(std::span<unsigned char> buffer) override {
    const SigpipeBlocked blocked;
    const OpenSslSection section;
    std::size_t got = 0;
    Wait ended = Wait::kReady;
    const int error = drive(
        ssl_.get(), fd_.get(), *waiter_, Clock::now() + ioTimeout_,
        [&] { return SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got); }, ended);
    if (ended != Wait::kReady) return waitFailure(ended, "TLS read timed out");
    if (error == SSL_ERROR_ZERO_RETURN) return failure(TlsStatus::Closed, "closed by the peer");
    if (error != 0) return failure(TlsStatus::Failed, lastSslError("TLS read failed"));
    return {TlsStatus::Ok, {}, got};
  }

  bool exportKeyingMaterial(std::string_view label, std::span<const unsigned char> context,
                            std::span<unsigned char> out) override {
    const OpenSslSection section;
    return SSL_export_keying_material(ssl_.get(), out.data(), out.size(), label.data(),
                                      label.size(), context.data(), context.size(), 1) == 1;
  }

 private:
  SslCtxPtr ctx_;
  SslPtr ssl_;
  UniqueFd fd_;
  std::unique_ptr<Waiter> waiter_;
  std::chrono::milliseconds ioTimeout_;
};

TlsResult handshake(SSL* ssl, int fd, const Waiter& waiter, const TlsOptions& options) {
  Wait ended = Wait::kReady;
  const int error = drive(
      ssl, fd, waiter, Clock::now() + options.handshakeTimeout, [&] { return SSL_connect(ssl); },
      ended);
  if (ended != Wait::kReady) return waitFailure(ended, "TLS handshake timed out");
  if (error != 0) {
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
      return failure(isValidityTimeError(verified) ? TlsStatus::OutsideValidity
                                                   : TlsStatus::CertificateRejected,
                     X509_verify_cert_error_string(verified));
    }
    return failure(TlsStatus::HandshakeFailed, lastSslError("connection closed in the handshake"));
  }
  const unsigned char* selected = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl, &selected, &length);
  if (selected == nullptr ||
      std::string_view(reinterpret_cast<const char*>(selected), length) != options.alpn) {
    return failure(TlsStatus::AlpnRejected, selected == nullptr
                                                ? "the server selected no ALPN protocol"
                                                : "the server selected another ALPN protocol");
  }
  return {};
}

}  // namespace

TlsConnection OpenSslTlsConnector::connect(const TlsOptions& options) {
  if (!started_) return {failure(TlsStatus::HandshakeFailed, "OpenSSL did not start"), {}};
  const SigpipeBlocked blocked;
  std::vector<SocketAddress> addresses;
  if (auto literal = numericAddress(options.host, 0)) {
    addresses.push_back(*literal);
  } else {
    addresses = resolver_.resolve(options.host);
  }
  if (addresses.empty()) return {failure(TlsStatus::ResolveFailed, "the name has no address"), {}};
  const OpenSslSection section;

  auto waiter = std::make_unique<Waiter>(options.deadline, options.stop);
  if (!waiter->usable()) return {failure(TlsStatus::Failed, std::strerror(errno)), {}};
  if (waiter->stopped()) return {failure(TlsStatus::Cancelled, "stopped"), {}};
  TlsResult why;
  auto ctx = makeContext(options, why);
  if (!ctx) return {why, {}};
  UniqueFd fd;
  why = connectTcp(addresses, options.port, *waiter, Clock::now() + options.connectTimeout, fd);
  if (why.status != TlsStatus::Ok) return {why, {}};

  SslPtr ssl(SSL_new(ctx->get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1 || !setPeerName(ssl.get(), options.host) ||
      !setValidityTime(ssl.get(), options)) {
    return {failure(TlsStatus::Failed, lastSslError("cannot set up the TLS connection")), {}};
  }
  why = handshake(ssl.get(), fd.get(), *waiter, options);
  if (why.status != TlsStatus::Ok) return {why, {}};
  return {{},
          std::make_unique<OpenSslSession>(std::move(*ctx), std::move(ssl), std::move(fd),
                                           std::move(waiter), options.ioTimeout)};
}

OpenSslTlsConnector::OpenSslTlsConnector(Resolver& resolver)
    : resolver_(resolver), started_(startOpenSsl()) {}

bool OpenSslTlsConnector::startOpenSsl() {
  // OpenSSL's first initialisation decides whether it frees its tables in an exit
  // handler. Threads of the library that may still run while the process exits (the
  // main loop's, which verifies NTS replies, and the key exchanges') may call OpenSSL,
  // so it is told not to: the process's end returns that memory instead. This runs
  // as the services are made, before any of those threads exists; the error strings
  // are loaded now too, not on the first exchange's thread.
  const OpenSslSection section;
  return OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS |
                              OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                          nullptr) == 1;
}

TlsConnector& systemTlsConnector() {
  static NoDestructor<OpenSslTlsConnector> connector(systemResolver());
  return connector.get();
}

}  // namespace netclock::platform
