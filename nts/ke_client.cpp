// SPDX-License-Identifier: MIT
// One NTS-KE exchange: connect, send the request, read records until End of Message,
// judge the response and export the keys from the live TLS session.
#include "nts/ke_client.h"

#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "nts/ke_records.h"

namespace netclock::nts {
namespace {

using platform::TlsStatus;

constexpr std::size_t kReadChunk = 4096;
// Protocol NTPv4 (0), AEAD 15, then the direction: 0 client to server, 1 the reverse.
constexpr std::array<unsigned char, 5> kC2sContext = {0, 0, 0, 15, 0};
constexpr std::array<unsigned char, 5> kS2cContext = {0, 0, 0, 15, 1};

KeResult failed(KeFate fate, std::string detail, std::uint16_t code = 0) {
  KeResult result;
  result.fate = fate;
  result.detail = std::move(detail);
  result.code = code;
  return result;
}

KeFate connectFate(TlsStatus status) {
  switch (status) {
    case TlsStatus::ResolveFailed:
      return KeFate::ResolveFailed;
    case TlsStatus::ConnectFailed:
      return KeFate::ConnectFailed;
    case TlsStatus::Timeout:
      return KeFate::Timeout;
    case TlsStatus::CertificateRejected:
      return KeFate::CertificateRejected;
    case TlsStatus::OutsideValidity:
      return KeFate::OutsideValidity;
    case TlsStatus::AlpnRejected:
      return KeFate::AlpnRejected;
    case TlsStatus::Cancelled:
      return KeFate::Cancelled;
    default:
      return KeFate::TlsFailed;
  }
}

KeFate ioFate(TlsStatus status) {
  if (status == TlsStatus::Timeout) return KeFate::Timeout;
  return status == TlsStatus::Cancelled ? KeFate::Cancelled : KeFate::ConnectionFailed;
}

// Reads until the response is complete; the response, or the failure that ended it.
std::optional<KeResponse> readResponse(platform::TlsSession& session, KeResult& failure) {
  std::vector<unsigned char> message;
  std::array<unsigned char, kReadChunk> chunk;
  for (;;) {
    KeParse parse = parseKeResponse(message);
    if (parse.status == KeParseStatus::Complete) return std::move(parse.response);
    if (parse.status != KeParseStatus::Incomplete) {
      failure = failed(KeFate::MalformedResponse, keParseStatusName(parse.status));
      return std::nullopt;
    }
    const auto read = session.read(chunk);
    if (read.status != TlsStatus::Ok) {
      failure = read.status == TlsStatus::Closed
                    ? failed(KeFate::ConnectionFailed, "closed before End of Message")
                    : failed(ioFate(read.status), read.reason);
      return std::nullopt;
    }
    message.insert(message.end(), chunk.begin(), chunk.begin() + static_cast<long>(read.size));
  }
}

// The fate of a complete response, in the order the chrony client judges one.
std::optional<KeResult> rejection(const KeResponse& response) {
  if (!response.errors.empty()) {
    return failed(KeFate::ServerError, "error record", response.errors.front());
  }
  if (!response.warnings.empty()) {
    return failed(KeFate::ServerWarning, "warning record", response.warnings.front());
  }
  const std::vector<std::uint16_t> ntp = {kNextProtocolNtpV4};
  if (response.nextProtocols != ntp) return failed(KeFate::NoUsableProtocol, "next protocol");
  const std::vector<std::uint16_t> siv = {kAeadAesSivCmac256};
  if (response.aeadAlgorithms != siv) return failed(KeFate::NoUsableAead, "AEAD algorithm");
  return std::nullopt;
}

std::vector<Cookie> usableCookies(const std::vector<Cookie>& cookies) {
  std::vector<Cookie> kept;
  for (const Cookie& cookie : cookies) {
    if (kept.size() == kMaxCookiesPerReply) break;
    if (sendableCookie(cookie)) kept.push_back(cookie);
  }
  return kept;
}

}  // namespace

KeResult performKeyExchange(platform::TlsConnector& tls, const std::string& host,
                            std::uint16_t port, const KeSettings& settings) {
  platform::TlsOptions options;
  options.host = host;
  options.port = port;
  options.alpn = kKeAlpn;
  options.caFile = settings.caFile;
  options.validityTime = settings.certificateTime;
  options.checkValidityTimes = settings.checkCertificateTimes;
  options.connectTimeout = settings.connectTimeout;
  options.handshakeTimeout = settings.handshakeTimeout;
  options.ioTimeout = settings.ioTimeout;
  options.deadline = std::chrono::steady_clock::now() + settings.exchangeTimeout;
  options.stop = settings.stop;
  auto connection = tls.connect(options);
  if (connection.result.status != TlsStatus::Ok || !connection.session) {
    return failed(connectFate(connection.result.status), connection.result.reason);
  }
  platform::TlsSession& session = *connection.session;
  const auto written = session.write(encodeKeRequest());
  if (written.status != TlsStatus::Ok) return failed(ioFate(written.status), written.reason);

  KeResult result;
  const auto response = readResponse(session, result);
  if (!response) return result;
  if (auto rejected = rejection(*response)) return std::move(*rejected);
  result.cookies = usableCookies(response->cookies);
  if (result.cookies.empty()) return failed(KeFate::NoCookies, "no usable cookie");
  if (!session.exportKeyingMaterial(kExporterLabel, kC2sContext, result.c2s) ||
      !session.exportKeyingMaterial(kExporterLabel, kS2cContext, result.s2c)) {
    return failed(KeFate::KeyExportFailed, "keying material export failed");
  }
  result.ntpServer = response->server.value_or(host);
  result.ntpPort = response->port.value_or(kDefaultNtpPort);
  return result;
}

const char* keFateName(KeFate fate) noexcept {
  switch (fate) {
    case KeFate::Success:
      return "success";
    case KeFate::ResolveFailed:
      return "KE host not resolved";
    case KeFate::ConnectFailed:
      return "KE connection failed";
    case KeFate::Timeout:
      return "KE timed out";
    case KeFate::CertificateRejected:
    case KeFate::OutsideValidity:
      return "certificate rejected";
    case KeFate::TlsFailed:
      return "TLS handshake failed";
    case KeFate::AlpnRejected:
      return "ALPN ntske/1 not selected";
    case KeFate::ConnectionFailed:
      return "KE connection lost";
    case KeFate::MalformedResponse:
      return "malformed KE response";
    case KeFate::ServerError:
      return "KE server error";
    case KeFate::ServerWarning:
      return "KE server warning";
    case KeFate::NoUsableProtocol:
      return "no usable next protocol";
    case KeFate::NoUsableAead:
      return "no usable AEAD algorithm";
    case KeFate::NoCookies:
      return "no cookies";
    case KeFate::KeyExportFailed:
      return "key export failed";
    case KeFate::Cancelled:
      return "KE cancelled";
  }
  return "unknown";
}

}  // namespace netclock::nts
