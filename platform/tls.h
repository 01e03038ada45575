// SPDX-License-Identifier: MIT
// The TLS client seam, for NTS-KE: one whole exchange on the main loop over a TLS 1.3
// connection to a host and port with ALPN and a verified server certificate: the
// request is written, the response read until the caller says it is complete, and
// keying material exported from the live session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace netclock::platform {

enum class TlsStatus : std::uint8_t {
  Ok,
  ResolveFailed,        // the host name has no address
  ConnectFailed,        // no address accepted the TCP connection (refused, unreachable)
  Timeout,              // connect, handshake, I/O or the whole exchange did not finish in time
  CertificateRejected,  // the chain or the name did not verify; the reason says which
  OutsideValidity,      // all verified but a validity period, at the time it was checked
  HandshakeFailed,      // any other TLS failure: no TLS 1.3, a closed connection, ...
  AlpnRejected,         // the handshake finished without the protocol that was asked for
  Closed,               // the peer ended the connection before the response was complete
  Failed,               // an I/O or library error after the handshake
};

struct TlsResult {
  TlsStatus status = TlsStatus::Ok;
  std::string reason;  // for failures: a short text from the system or the TLS library
};

// Keying material to export once the response is complete (RFC 8446 7.5 exporter).
struct TlsExport {
  std::string label;
  std::vector<unsigned char> context;
  std::size_t length = 0;
};

struct TlsOptions {
  std::string
      host;  // a DNS name (sent as SNI and checked against the certificate) or an IP literal
  std::uint16_t port = 0;
  std::string alpn;    // the one protocol offered, and required back
  std::string caFile;  // trust anchors in PEM; empty: the system's trust store
  // The time the certificates' validity periods are checked at: this one when set,
  // else the local clock; with checkValidityTimes false they are not checked at all.
  // The chain, the name, the key usage and the rest are checked either way.
  std::optional<std::chrono::system_clock::time_point> validityTime;
  bool checkValidityTimes = true;
  std::chrono::milliseconds connectTimeout{5000};    // the TCP connect, all addresses together
  std::chrono::milliseconds handshakeTimeout{5000};  // the TLS handshake
  std::chrono::milliseconds ioTimeout{5000};         // the write, and each wait for response bytes
  // The whole exchange, from the look-up to the end of the response: no step waits
  // past it, whatever its own time-out.
  std::chrono::milliseconds exchangeTimeout{15000};
  // Exported from the session when the response is complete, in this order.
  std::vector<TlsExport> exports;
};

struct TlsExchangeResult {
  TlsResult result;
  // The bytes read, up to the failure when there was one.
  std::vector<unsigned char> response;
  // Ok: one entry per export asked for, in order; empty when the session would not
  // export them.
  std::vector<std::vector<unsigned char>> exported;
};

// Whether the bytes read so far need no more: the response is complete (or so
// malformed that reading on cannot help). Asked after each read.
using TlsResponseComplete = std::function<bool(std::span<const unsigned char> received)>;
using TlsCompletion = std::function<void(TlsExchangeResult)>;

// An exchange on its way. Destroying it cancels it: the connection is closed on the
// main loop without waiting for the peer, and the completion never runs afterwards
// when it is destroyed on the main loop's thread (destroyed on another thread, a
// completion already running there still finishes).
class TlsExchange {
 public:
  virtual ~TlsExchange() = default;
};

// Runs TLS client exchanges on the main loop: nothing blocks, neither start() nor the
// loop's thread, which makes every TLS library call.
class TlsConnector {
 public:
  virtual ~TlsConnector() = default;
  // Starts resolving, connecting, writing `request` and reading until `complete` says
  // so. `done` runs once, on the main loop and never inside this call, unless the
  // exchange is destroyed first. May be called from any thread. Never null.
  virtual std::unique_ptr<TlsExchange> start(TlsOptions options, std::vector<unsigned char> request,
                                             TlsResponseComplete complete, TlsCompletion done) = 0;
};

}  // namespace netclock::platform
