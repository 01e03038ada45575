// SPDX-License-Identifier: MIT
// The NTS state of one association: the KE result (keys per direction, cookie jar,
// negotiated NTP server), the outstanding request's unique identifier, and when the
// next key exchange may run. The association holds one and uses it under its lock.
//
// The association's hooks, in order:
//   enable:        keyExchangeDue() -> keyExchangeStarted(), runKeyExchange() on the
//                  main loop, keyExchangeFinished() with its outcome;
//   each poll:     ready() ? prepareRequest(t1) sent to ntpAddress():ntpPort()
//                          : start a key exchange if one is due;
//   each datagram: verify(); Rejected is dropped with no sample, Nak leaves the
//                  session not ready (the next poll asks for a key exchange),
//                  Authentic goes on to the plain reply tests, and its cookies enter
//                  the jar (addCookies) once it is known to be the first answer to the
//                  request;
//   finish, fork:  keyExchangeAbandoned() for an exchange whose outcome never comes
//                  (its KeRun destroyed, or left to the parent process).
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

#include "netclock/ntp_time.h"
#include "nts/aead.h"
#include "nts/certificate_time.h"
#include "nts/cookie_jar.h"
#include "nts/extension_fields.h"
#include "nts/ke_client.h"
#include "platform/resolver.h"
#include "platform/tls.h"

namespace netclock::nts {

// What one key exchange hands back to the association.
struct KeOutcome {
  KeResult result;
  // The numeric text of the NTP server that the KE named; empty when it did not
  // resolve (result.fate is then ResolveFailed).
  std::string ntpAddress;
  // How the certificate's validity period was checked.
  CertificateTimeCheck certificateTime;
};

// A key exchange and the look-up of the NTP server it names, on the main loop.
// Destroying it cancels both: its completion never runs afterwards (see
// platform::TlsExchange for a destruction off the loop's thread). Destroying it only
// flags it and posts to the loop, so it may be done under the owner's lock.
class KeRun {
 public:
  virtual ~KeRun() = default;
};

using KeOutcomeCompletion = std::function<void(KeOutcome)>;

// Starts the KE with host and port, then looks up the NTP server it names (unless it
// is a literal). `done` runs once, on the main loop and never inside this call. A null
// connector (a build without TLS) is a failed KE. May be called from any thread.
std::unique_ptr<KeRun> runKeyExchange(platform::TlsConnector* tls, platform::Resolver& resolver,
                                      const std::string& host, std::uint16_t port,
                                      const KeSettings& settings, KeOutcomeCompletion done);

class Session {
 public:
  // Each KE start sets how long the next must wait: kFirstBackoff, doubling with each
  // start up to kMaxBackoff. An authentic reply halves it, so a run of good replies
  // wears it down but one (after a forged NAK, say) does not undo it.
  static constexpr std::chrono::seconds kFirstBackoff{2};
  static constexpr std::chrono::seconds kMaxBackoff{1024};

  Session(std::string keHost, std::uint16_t kePort);

  const std::string& keHost() const noexcept { return keHost_; }
  std::uint16_t kePort() const noexcept { return kePort_; }

  // Keys and at least one cookie, and no NAK since: a request can be sent.
  bool ready() const noexcept;
  // Not ready, no KE running, and the back-off has passed (monotonic time).
  bool keyExchangeDue(std::chrono::nanoseconds now) const noexcept;
  bool keyExchangeRunning() const noexcept { return running_; }
  void keyExchangeStarted(std::chrono::nanoseconds now) noexcept;
  // Installs a successful outcome (new keys replace the old ones and all cookies);
  // a failed one keeps what there was. False for a failure.
  bool keyExchangeFinished(KeOutcome outcome);
  // The running KE will not finish (cancelled, or its connection is the parent's):
  // the next may start at once. Not counted as a key exchange.
  void keyExchangeAbandoned() noexcept;
  // The back-off that the next KE start doubles.
  std::chrono::nanoseconds backoff() const noexcept { return backoff_; }
  // How many key exchanges have finished, successful or not.
  std::size_t keyExchanges() const noexcept { return keyExchanges_; }
  // True once a KE succeeded: every sample since came from a verified reply.
  bool everKeyed() const noexcept { return everKeyed_; }
  // "pending", "ok" ("certificate time not checked: clock not synchronised" while the
  // keys come from a KE that skipped that check), or "KE: <fate>: <detail>" for the last
  // failed one.
  const std::string& keyExchangeFate() const noexcept { return fate_; }
  // The last KE that ended failed (its fate is "KE: ..."), until one succeeds.
  bool lastKeyExchangeFailed() const noexcept { return lastKeyExchangeFailed_; }
  // The last KE failed only because the local clock put the certificate outside its
  // validity period: one at network time may follow at once.
  bool rejectedAtLocalTime() const noexcept { return rejectedAtLocalTime_; }
  // Waives the back-off for that one KE: true when it may start now (there was such a
  // failure, and no KE runs), false otherwise.
  bool retryAtNetworkTime() noexcept;

  const std::string& ntpAddress() const noexcept { return ntpAddress_; }
  std::uint16_t ntpPort() const noexcept { return ntpPort_; }
  std::size_t cookies() const noexcept { return jar_.size(); }

  // The request for transmit time t1: a fresh unique identifier (kept as the
  // outstanding one), one cookie taken from the jar, placeholders to refill it, and
  // the authenticator. None when not ready or the randomness or AEAD failed (which
  // is logged); a request that is not built, by a failure or an exception, leaves
  // its cookie in the jar.
  std::optional<std::vector<unsigned char>> prepareRequest(const ntpTimestamp& t1);

  enum class Kind : std::uint8_t { Authentic, Nak, Rejected };
  struct Verification {
    Kind kind;
    ReplyFate detail;
    std::vector<Cookie> cookies;  // Authentic: for addCookies()
  };
  // Checks a datagram against the outstanding request and the S2C key. A NAK for
  // the outstanding request drops the cookies, so that the next poll asks for a KE,
  // unless an authentic reply to the same request comes after it.
  Verification verify(std::span<const unsigned char> datagram);
  // The cookies of an authentic reply that was the first answer to its request.
  void addCookies(std::vector<Cookie> cookies);
  // Why the last rejected datagram was rejected.
  ReplyFate lastRejection() const noexcept { return lastRejection_; }

 private:
  std::string keHost_;
  std::uint16_t kePort_;
  std::optional<SivKey> c2s_;
  std::optional<SivKey> s2c_;
  CookieJar jar_;
  std::optional<UniqueId> outstanding_;
  std::string ntpAddress_;
  std::uint16_t ntpPort_ = kDefaultNtpPort;
  std::string fate_ = "pending";
  bool lastKeyExchangeFailed_ = false;
  bool running_ = false;
  bool nakSeen_ = false;
  bool everKeyed_ = false;
  bool rejectedAtLocalTime_ = false;
  std::size_t keyExchanges_ = 0;
  std::chrono::nanoseconds nextAllowed_{0};
  std::chrono::nanoseconds startedAt_{0};
  std::chrono::nanoseconds backoff_{0};
  ReplyFate lastRejection_ = ReplyFate::Authentic;
};

}  // namespace netclock::nts
