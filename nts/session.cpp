// SPDX-License-Identifier: MIT
// The NTS state of one association: key exchange bookkeeping with back-off, and the
// per-request sealing and per-reply verification around the extension-field codec.
#include "nts/session.h"

#include <algorithm>
#include <utility>

#include "platform/log.h"
#include "platform/socket_address.h"

namespace netclock::nts {
namespace {

// Runs one key exchange with its address look-up, and keeps the keys, cookies and back-off that
// requests and replies depend on. A run passes its result through the exchange, then a
// numeric-address test or a look-up, and ends in a single completion. The session takes that
// outcome, installs keys and cookies together on success, and otherwise records why it failed and
// leaves them as they were. Requests spend a cookie and set the outstanding identifier, against
// which replies are then verified. The session does no locking of its own.
KeOutcome failedOutcome(KeFate fate, std::string detail) {
  KeOutcome outcome;
  outcome.result.fate = fate;
  outcome.result.detail = std::move(detail);
  return outcome;
}

// The exchange, then the look-up; each step's handle is held until the next replaces
// it. The completions hold the state weakly: the KeRun's destruction ends it.
class Run final : public std::enable_shared_from_this<Run> {
 public:
  Run(platform::Resolver& resolver, CertificateTimeCheck certificateTime, KeOutcomeCompletion done)
      : resolver_(resolver), certificateTime_(certificateTime), done_(std::move(done)) {}

  void start(platform::TlsConnector* tls, const std::string& host, std::uint16_t port,
             const KeSettings& settings) {
    // A strong reference here would let a pending callback keep the run alive after its handle is
    // gone.
    std::weak_ptr<Run> weak = weak_from_this();
    if (tls == nullptr) {
      // No answer comes inside the call: the failure waits for the loop too.
      lookup_ = platform::postAnswer({}, [weak](platform::ResolveAnswer) {
        if (auto self = weak.lock()) {
          self->finish(failedOutcome(KeFate::TlsFailed, "no TLS in this build"));
        }
      });
      return;
    }
    exchange_ = startKeyExchange(*tls, host, port, settings, [weak](KeResult result) {
      if (auto self = weak.lock()) self->exchanged(std::move(result));
    });
  }

 private:
  void exchanged(KeResult result) {
    KeOutcome outcome;
    // Carried on failures too, because keyExchangeFinished() uses it to tell a rejection by the
    // local clock from others.
    outcome.certificateTime = certificateTime_;
    outcome.result = std::move(result);
    if (outcome.result.fate != KeFate::Success) return finish(std::move(outcome));
    // A literal needs no look-up. The port is 0 because only the host text is used; the negotiated
    // port stays in the result. If no text can be made, the look-up below is tried.
    if (auto literal = platform::numericAddress(outcome.result.ntpServer, 0)) {
      if (auto text = platform::hostFromAddress(*literal)) {
        outcome.ntpAddress = std::move(*text);
        return finish(std::move(outcome));
      }
    }
    // The exchange is over; the look-up runs on its own.
    pending_ = std::move(outcome);
    std::weak_ptr<Run> weak = weak_from_this();
    // The outcome waits in pending_ rather than in the callback, so it is released with the run if
    // the look-up is cancelled.
    lookup_ = resolver_.lookUp(pending_->result.ntpServer, [weak](platform::ResolveAnswer answer) {
      if (auto self = weak.lock()) self->resolved(std::move(answer));
    });
  }

  void resolved(platform::ResolveAnswer answer) {
    KeOutcome outcome = std::move(*pending_);
    pending_.reset();
    // The first address that can be written as text wins, in the resolver's order; the rest are
    // ignored.
    for (const auto& address : answer.addresses) {
      if (auto text = platform::hostFromAddress(address)) {
        outcome.ntpAddress = std::move(*text);
        return finish(std::move(outcome));
      }
    }
    // Builds a fresh outcome, so the keys and cookies of the finished exchange are not passed on
    // without an address to use them with.
    finish(failedOutcome(KeFate::ResolveFailed, "NTP server " + outcome.result.ntpServer));
  }

  void finish(KeOutcome outcome) {
    // Emptying done_ before the call makes a second finish() do nothing, even one made from inside
    // the completion.
    if (KeOutcomeCompletion done = std::exchange(done_, nullptr)) done(std::move(outcome));
  }

  platform::Resolver& resolver_;
  const CertificateTimeCheck certificateTime_;
  KeOutcomeCompletion done_;
  std::unique_ptr<platform::TlsExchange> exchange_;
  std::unique_ptr<platform::ResolveLookup> lookup_;
  std::optional<KeOutcome> pending_;
};

// The caller's hold on a Run.
class RunHandle final : public KeRun {
 public:
  explicit RunHandle(std::shared_ptr<Run> run) : run_(std::move(run)) {}

 private:
  // The lasting owner of the run; callbacks take a strong reference only while they execute.
  std::shared_ptr<Run> run_;
};

}  // namespace

std::unique_ptr<KeRun> runKeyExchange(platform::TlsConnector* tls, platform::Resolver& resolver,
                                      const std::string& host, std::uint16_t port,
                                      const KeSettings& settings, KeOutcomeCompletion done) {
  // The run must be owned by a shared_ptr before start(), since weak_from_this() yields nothing
  // usable until then.
  auto run = std::make_shared<Run>(
      resolver, CertificateTimeCheck{settings.certificateTime, settings.checkCertificateTimes},
      std::move(done));
  run->start(tls, host, port, settings);
  return std::make_unique<RunHandle>(std::move(run));
}

Session::Session(std::string keHost, std::uint16_t kePort)
    : keHost_(std::move(keHost)), kePort_(kePort) {}

bool Session::ready() const noexcept {
  return c2s_ && s2c_ && !jar_.empty() && !nakSeen_;
}

bool Session::keyExchangeDue(std::chrono::nanoseconds now) const noexcept {
  // The limit is inclusive: a start at 10 s with a 2 s back-off makes the next one due at exactly
  // 12 s.
  return !ready() && !running_ && now >= nextAllowed_;
}

void Session::keyExchangeStarted(std::chrono::nanoseconds now) noexcept {
  running_ = true;
  startedAt_ = now;
  // From zero, successive starts wait 2, 4, 8 s and so on up to 1024. The lower clamp is what
  // lifts the initial zero, which doubling alone would leave unchanged.
  backoff_ = std::clamp<std::chrono::nanoseconds>(backoff_ * 2, kFirstBackoff, kMaxBackoff);
  nextAllowed_ = now + backoff_;
}

void Session::keyExchangeAbandoned() noexcept {
  if (!running_) return;
  running_ = false;
  // Waives the wait by going back to the start time, but backoff_ stays doubled, so repeated
  // abandoned starts still lengthen later waits.
  nextAllowed_ = startedAt_;
}

bool Session::keyExchangeFinished(KeOutcome outcome) {
  running_ = false;
  ++keyExchanges_;
  KeResult& result = outcome.result;
  // Assigned for every outcome, so a later failure of another kind withdraws the permission to
  // retry. A check made at an explicitly given time does not count.
  rejectedAtLocalTime_ = result.fate == KeFate::OutsideValidity &&
                         outcome.certificateTime.checked && !outcome.certificateTime.at;
  if (result.fate == KeFate::Success) {
    // Both keys are built in locals first, so if either fails the old pair, jar and address remain
    // untouched.
    auto c2s = SivKey::create(result.c2s);
    auto s2c = SivKey::create(result.s2c);
    if (!c2s || !s2c) {
      // The result is a reference into the outcome, so the failure path below reports this changed
      // fate.
      result.fate = KeFate::KeyExportFailed;
      result.detail = "AES-SIV key setup failed";
    } else {
      c2s_ = std::move(c2s);
      s2c_ = std::move(s2c);
      jar_.replaceAll(std::move(result.cookies));
      ntpAddress_ = std::move(outcome.ntpAddress);
      ntpPort_ = result.ntpPort;
      // Replies to a request sealed with the old keys can no longer match; they are rejected until
      // a new request goes out.
      outstanding_.reset();
      nakSeen_ = false;
      everKeyed_ = true;
      lastKeyExchangeFailed_ = false;
      fate_ = outcome.certificateTime.checked
                  ? "ok"
                  : "certificate time not checked: clock not synchronised";
      return true;
    }
  }
  lastKeyExchangeFailed_ = true;
  fate_ = std::string("KE: ") + keFateName(result.fate);
  if (!result.detail.empty()) fate_.append(": ").append(result.detail);
  // Only these two fates append the numeric code, after the fate's name and any detail.
  if (result.fate == KeFate::ServerError || result.fate == KeFate::ServerWarning) {
    fate_.append(" ").append(std::to_string(result.code));
  }
  return false;
}

bool Session::retryAtNetworkTime() noexcept {
  if (!rejectedAtLocalTime_ || running_ || ready()) return false;
  // Clearing the flag makes the waiver good for one use. The back-off itself is kept, so the start
  // that follows still doubles it.
  rejectedAtLocalTime_ = false;
  nextAllowed_ = std::chrono::nanoseconds(0);
  return true;
}

std::optional<std::vector<unsigned char>> Session::prepareRequest(const ntpTimestamp& t1) {
  if (!ready()) return std::nullopt;
  // Drawn before the jar is touched, so a failure here needs no cookie put back.
  const auto secrets = drawRequestSecrets();
  if (!secrets) {
    platform::logMessage(LogLevel::Error, "nts", "no randomness for an NTS request");
    return std::nullopt;
  }
  // ready() has just required a non-empty jar, hence the dereference without a test. The
  // placeholder count below is asked for after this cookie has left the jar.
  Cookie cookie = std::move(*jar_.take());
  // A request that was not built used no cookie: the next poll sends this one.
  std::optional<NtsRequest> request;
  try {
    request = buildRequest(t1, cookie, jar_.placeholdersFor(cookie.size()), *c2s_, *secrets);
  } catch (...) {
    jar_.putBack(std::move(cookie));
    throw;
  }
  if (!request) {
    jar_.putBack(std::move(cookie));
    platform::logMessage(LogLevel::Error, "nts", "an NTS request could not be sealed");
    return std::nullopt;
  }
  // Set only once the request is built, so a failed attempt leaves the previous identifier in
  // force. Only the newest request can be answered.
  outstanding_ = request->uniqueId;
  return std::move(request->bytes);
}

Session::Verification Session::verify(std::span<const unsigned char> datagram) {
  // Before the first request, or after new keys arrive, there is nothing to compare with, so the
  // datagram is refused unread.
  if (!outstanding_ || !s2c_) {
    lastRejection_ = ReplyFate::UniqueIdMismatch;
    return {Kind::Rejected, lastRejection_, {}};
  }
  VerifiedReply reply = verifyReply(datagram, *outstanding_, *s2c_);
  if (reply.fate == ReplyFate::Authentic) {
    // The server has answered: the back-off wears down, but one answer does not
    // undo it. An authentic answer also outweighs a NAK for the same request, which
    // anyone could forge.
    backoff_ /= 2;
    // This alone does not make the session ready after a NAK emptied the jar; that also takes the
    // reply's cookies through addCookies().
    nakSeen_ = false;
    return {Kind::Authentic, reply.fate, std::move(reply.cookies)};
  }
  if (reply.fate == ReplyFate::Nak) {
    // The outstanding identifier is kept, so an authentic reply arriving later can still be
    // matched and lift this.
    nakSeen_ = true;
    jar_.clear();
    return {Kind::Nak, reply.fate, {}};
  }
  lastRejection_ = reply.fate;
  return {Kind::Rejected, reply.fate, {}};
}

void Session::addCookies(std::vector<Cookie> cookies) {
  jar_.add(std::move(cookies));
}

}  // namespace netclock::nts
