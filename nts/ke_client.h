// SPDX-License-Identifier: MIT
// The NTS-KE client: one key exchange over the TLS seam, on the main loop, giving the
// keys, the cookies and the NTP server to use, or the fate that ended it. The request
// is built and the response judged here, as bytes; the TLS seam carries them. Every
// failure is a fate; nothing blocks and nothing waits past the exchange time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nts/aead.h"
#include "nts/extension_fields.h"
#include "platform/tls.h"

namespace netclock::nts {

inline constexpr std::uint16_t kDefaultKePort = 4460;
inline constexpr std::uint16_t kDefaultNtpPort = 123;
inline constexpr char kKeAlpn[] = "ntske/1";
inline constexpr char kExporterLabel[] = "EXPORTER-network-time-security";

struct KeSettings {
  std::string caFile;  // PEM trust anchors; empty: the system's trust store
  // The certificates' validity periods are checked at this time (the local clock when
  // unset), or not at all with checkCertificateTimes false; see platform::TlsOptions.
  std::optional<std::chrono::system_clock::time_point> certificateTime;
  bool checkCertificateTimes = true;
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds handshakeTimeout{5000};
  std::chrono::milliseconds ioTimeout{5000};  // each write and read of the exchange
  // The whole exchange, from connect to End of Message: a server that sends a byte
  // now and then cannot hold it open for longer.
  std::chrono::milliseconds exchangeTimeout{15000};
};

enum class KeFate : std::uint8_t {
  Success,
  ResolveFailed,        // the KE host name has no address
  ConnectFailed,        // TCP connection refused or unreachable
  Timeout,              // connect, handshake or a record did not come in time
  CertificateRejected,  // the certificate chain or name did not verify; detail says why
  OutsideValidity,      // the certificate verified but for its validity period, at the
                        // time it was checked
  TlsFailed,            // the TLS handshake failed otherwise (no TLS 1.3, dropped, ...)
  AlpnRejected,         // the server did not select ntske/1
  ConnectionFailed,     // TLS I/O failed after the handshake, or ended before End of Message
  MalformedResponse,    // the records do not parse; detail names the fault
  ServerError,          // an Error record; code holds its error code
  ServerWarning,        // a Warning record (none are assigned, so none is understood)
  NoUsableProtocol,     // Next Protocol missing or not exactly {NTPv4}
  NoUsableAead,         // AEAD missing or not AES-SIV-CMAC-256
  NoCookies,            // no usable cookie (1..256 bytes, a multiple of 4)
  KeyExportFailed,      // the TLS session would not export the keys
};

// Moved to the association that asked for it; the keys are secret.
struct KeResult {
  KeFate fate = KeFate::Success;
  std::string detail;      // for failures: the TLS or parse reason, for a log or a table
  std::uint16_t code = 0;  // ServerError, ServerWarning: the first code received
  AeadKey c2s{};
  AeadKey s2c{};
  std::vector<Cookie> cookies;  // Success: 1..8 cookies, in the order the server sent them
  std::string ntpServer;        // Success: the Server record's name, else the KE host
  std::uint16_t ntpPort = kDefaultNtpPort;  // Success: the Port record's port, else 123
};

using KeCompletion = std::function<void(KeResult)>;

// Starts a key exchange with the KE server at host and port. `done` runs once, on the
// main loop and never inside this call, unless the returned exchange is destroyed
// first, which cancels it.
std::unique_ptr<platform::TlsExchange> startKeyExchange(platform::TlsConnector& tls,
                                                        const std::string& host, std::uint16_t port,
                                                        const KeSettings& settings,
                                                        KeCompletion done);

// The result of a finished TLS exchange with the KE server `host`.
KeResult judgeKeyExchange(const std::string& host, platform::TlsExchangeResult exchange);

const char* keFateName(KeFate fate) noexcept;

}  // namespace netclock::nts
