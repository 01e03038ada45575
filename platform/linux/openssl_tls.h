// SPDX-License-Identifier: MIT
// The Linux TLS client on OpenSSL 3: TCP through the resolver seam, TLS 1.3 only,
// certificate and name verification, ALPN, key export.
#pragma once

#include "platform/resolver.h"
#include "platform/tls.h"

namespace netclock::platform {

// Stateless apart from the resolver it uses for host names; thread-safe. Each
// connection loads its trust anchors anew, so a CA file that changes takes effect at
// the next connection. SIGPIPE from a peer that closed is kept from the process.
class OpenSslTlsConnector final : public TlsConnector {
 public:
  explicit OpenSslTlsConnector(Resolver& resolver);
  TlsConnection connect(const TlsOptions& options) override;

 private:
  // Initialises OpenSSL for the process; false when it cannot start.
  static bool startOpenSsl();

  Resolver& resolver_;
  const bool started_;
};

// The process's connector, on the system resolver.
TlsConnector& systemTlsConnector();

}  // namespace netclock::platform
