// SPDX-License-Identifier: MIT
// One NTS-KE exchange: the request, the test that ends the reading at End of Message,
// the two exporter contexts, and the judgement of the response and the keys.
#include "nts/ke_client.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "nts/ke_records.h"

namespace netclock::nts {
namespace {

using platform::TlsStatus;

// Protocol NTPv4 (0), AEAD 15, then the direction: 0 client to server, 1 the reverse.
constexpr std::array<unsigned char, 5> kC2sContext = {0, 0, 0, 15, 0};
// Differs from kC2sContext only in the last byte, which is enough to make the exporter give each
// direction its own key.
constexpr std::array<unsigned char, 5> kS2cContext = {0, 0, 0, 15, 1};

// The keys stay zero and the cookies empty, so a caller must look at the fate before using either.
// Only the error and warning records pass a code.
KeResult failed(KeFate fate, std::string detail, std::uint16_t code = 0) {
  KeResult result;
  result.fate = fate;
  result.detail = std::move(detail);
  result.code = code;
  return result;
}

// For results other than Ok, which judgeKeyExchange handles itself. A status not listed falls to
// TlsFailed, so a new one that deserves its own fate needs a case here.
KeFate tlsFate(const platform::TlsResult& result) {
  switch (result.status) {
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
    case TlsStatus::Closed:
    case TlsStatus::Failed:
      return KeFate::ConnectionFailed;
    default:
      return KeFate::TlsFailed;
  }
}

// The fate of a complete response, in the order the chrony client judges one.
std::optional<KeResult> rejection(const KeResponse& response) {
  // Errors come first: a response with an error record and no AEAD algorithm is a ServerError, not
  // NoUsableAead. Only the first code is kept.
  if (!response.errors.empty()) {
    return failed(KeFate::ServerError, "error record", response.errors.front());
  }
  if (!response.warnings.empty()) {
    return failed(KeFate::ServerWarning, "warning record", response.warnings.front());
  }
  const std::vector<std::uint16_t> ntp = {kNextProtocolNtpV4};
  // The whole list is compared, so an empty one, a repeated entry or an additional protocol is
  // refused as well. The AEAD list below is held to the same rule.
  if (response.nextProtocols != ntp) return failed(KeFate::NoUsableProtocol, "next protocol");
  const std::vector<std::uint16_t> siv = {kAeadAesSivCmac256};
  if (response.aeadAlgorithms != siv) return failed(KeFate::NoUsableAead, "AEAD algorithm");
  return std::nullopt;
}

// Keeps the server's order. Unusable cookies do not count towards the limit: of ten with the first
// two unusable, the other eight are kept.
std::vector<Cookie> usableCookies(const std::vector<Cookie>& cookies) {
  std::vector<Cookie> kept;
  for (const Cookie& cookie : cookies) {
    if (kept.size() == kMaxCookiesPerReply) break;
    if (sendableCookie(cookie)) kept.push_back(cookie);
  }
  return kept;
}

}  // namespace

// The settings and the host are copied, so the caller's need not outlive this call. The outcome
// reaches `done` through judgeKeyExchange, whether the exchange succeeded or not.
std::unique_ptr<platform::TlsExchange> startKeyExchange(platform::TlsConnector& tls,
                                                        const std::string& host, std::uint16_t port,
                                                        const KeSettings& settings,
                                                        KeCompletion done) {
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
  options.exchangeTimeout = settings.exchangeTimeout;
  const std::string_view label = kExporterLabel;
  // The order matters: judgeKeyExchange takes the first export as the C2S key and the second as
  // the S2C key. Swapped, both sides would hold different keys and no packet would verify.
  for (const auto& context : {kC2sContext, kS2cContext}) {
    options.exports.push_back(platform::TlsExport{
        std::string(label), std::vector<unsigned char>(context.begin(), context.end()),
        kAeadKeySize});
  }
  // The reading ends with the message, or with a fault that more bytes cannot mend.
  auto complete = [](std::span<const unsigned char> received) {
    // A malformed response ends the reading too, so it is reported at once and not as a time-out.
    // The parse result is dropped here; judgeKeyExchange parses the response again.
    return parseKeResponse(received).status != KeParseStatus::Incomplete;
  };
  // The callback runs after this function has returned, so it holds its own copy of host and owns
  // `done`.
  return tls.start(std::move(options), encodeKeRequest(), std::move(complete),
                   [host, done = std::move(done)](platform::TlsExchangeResult exchange) {
                     done(judgeKeyExchange(host, std::move(exchange)));
                   });
}

// Checks the transport first, then the records, what they negotiate, the cookies and last the
// keys; the first failure decides the fate.
KeResult judgeKeyExchange(const std::string& host, platform::TlsExchangeResult exchange) {
  // tlsFate would give the same fate; this case is apart only to supply a detail of its own.
  if (exchange.result.status == TlsStatus::Closed) {
    return failed(KeFate::ConnectionFailed, "closed before End of Message");
  }
  if (exchange.result.status != TlsStatus::Ok) {
    return failed(tlsFate(exchange.result), std::move(exchange.result.reason));
  }
  KeParse parse = parseKeResponse(exchange.response);
  // An Ok transport does not prove a whole message, so Incomplete is refused here along with the
  // parse faults.
  if (parse.status != KeParseStatus::Complete) {
    return failed(KeFate::MalformedResponse, keParseStatusName(parse.status));
  }
  const KeResponse& response = parse.response;
  if (auto rejected = rejection(response)) return std::move(*rejected);
  KeResult result;
  result.cookies = usableCookies(response.cookies);
  if (result.cookies.empty()) return failed(KeFate::NoCookies, "no usable cookie");
  // The copies below write as many bytes as were exported into fixed-size arrays, so a longer
  // export would overrun them and a shorter one would leave zeros in the key.
  if (exchange.exported.size() != 2 || exchange.exported[0].size() != result.c2s.size() ||
      exchange.exported[1].size() != result.s2c.size()) {
    return failed(KeFate::KeyExportFailed, "keying material export failed");
  }
  std::copy(exchange.exported[0].begin(), exchange.exported[0].end(), result.c2s.begin());
  std::copy(exchange.exported[1].begin(), exchange.exported[1].end(), result.s2c.begin());
  // The two defaults are independent: a response with a Port record but no Server record gives the
  // KE host with that port.
  result.ntpServer = response.server.value_or(host);
  result.ntpPort = response.port.value_or(kDefaultNtpPort);
  // The fate was never set, so it is still Success from its initialiser.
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
    // Shares its text with CertificateRejected, so code that must tell the two apart has to
    // compare the fate and not the name.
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
  }
  return "unknown";
}

}  // namespace netclock::nts
