// SPDX-License-Identifier: MIT
// The Linux TLS client on OpenSSL 3: a non-blocking state machine on the main loop's
// epoll (look-up through the resolver seam, TCP connect, TLS 1.3 handshake with
// certificate and name verification and ALPN, the request, the response, key export).
#pragma once

#include <memory>

#include "platform/tls.h"

namespace netclock::platform {

class EpollRunLoop;
class TlsContextCache;

// Every exchange runs on `loop`'s thread: its descriptor is watched by the loop, its
// time-outs are the loop's timers, and all its OpenSSL calls are made there. Host
// names go to the resolver of the services. Trust anchors are loaded once, and again
// whenever their file changes, so a CA file that changes takes effect at the next
// exchange. SIGPIPE from a peer that closed is kept from the process.
class OpenSslTlsConnector final : public TlsConnector {
 public:
  explicit OpenSslTlsConnector(EpollRunLoop& loop);
  std::unique_ptr<TlsExchange> start(TlsOptions options, std::vector<unsigned char> request,
                                     TlsResponseComplete complete, TlsCompletion done) override;

 private:
  // Initialises OpenSSL for the process; false when it cannot start.
  static bool startOpenSsl();

  EpollRunLoop& loop_;
  const bool started_;
  const std::shared_ptr<TlsContextCache> contexts_;
};

// The process's connector, on the process's main loop.
TlsConnector& systemTlsConnector();

}  // namespace netclock::platform
