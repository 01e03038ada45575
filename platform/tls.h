// SPDX-License-Identifier: MIT
// The TLS client seam, for NTS-KE: a TLS 1.3 connection to a host and port with ALPN,
// a verified server certificate, blocking reads and writes with time-outs, and the
// export of keying material.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace netclock::platform {

enum class TlsStatus : std::uint8_t {
  Ok,
  ResolveFailed,        // the host name has no address
  ConnectFailed,        // no address accepted the TCP connection (refused, unreachable)
  Timeout,              // connect, handshake or I/O did not finish in its time
  CertificateRejected,  // the chain or the name did not verify; the reason says which
  OutsideValidity,      // all verified but a validity period, at the time it was checked
  HandshakeFailed,      // any other TLS failure: no TLS 1.3, a closed connection, ...
  AlpnRejected,         // the handshake finished without the protocol that was asked for
  Closed,               // the peer ended the connection (read only)
  Failed,               // an I/O or library error after the handshake
  Cancelled,            // the options' stop token was triggered
};

struct TlsResult {
  TlsStatus status = TlsStatus::Ok;
  std::string reason;    // for failures: a short text from the system or the TLS library
  std::size_t size = 0;  // read(): the number of bytes read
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
  std::chrono::milliseconds ioTimeout{5000};         // each write() and read()
  // The end of the whole connection, from connect to the last read: no step waits
  // past it, whatever its own time-out. Steady clock.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Requesting a stop ends every wait of the connection at once (Cancelled).
  std::stop_token stop;
};

// One established TLS 1.3 connection. Owned by the one thread that uses it; destroying
// it closes the connection.
class TlsSession {
 public:
  virtual ~TlsSession() = default;
  // Writes all of bytes, or fails.
  virtual TlsResult write(std::span<const unsigned char> bytes) = 0;
  // Reads at least one byte into buffer (Ok, size > 0), or says why not: Closed at the
  // peer's end of the connection, Timeout, Failed.
  virtual TlsResult read(std::span<unsigned char> buffer) = 0;
  // Keying material of this session (RFC 8446 7.5 exporter) for label and context.
  virtual bool exportKeyingMaterial(std::string_view label, std::span<const unsigned char> context,
                                    std::span<unsigned char> out) = 0;
};

struct TlsConnection {
  TlsResult result;
  std::unique_ptr<TlsSession> session;  // set only when result.status is Ok
};

// Makes TLS client connections. connect() blocks the calling thread (the background
// queue, never the main loop or the I/O thread) for at most the connect and handshake
// time-outs, and never past the options' deadline or their stop. Thread-safe.
class TlsConnector {
 public:
  virtual ~TlsConnector() = default;
  virtual TlsConnection connect(const TlsOptions& options) = 0;
};

}  // namespace netclock::platform
