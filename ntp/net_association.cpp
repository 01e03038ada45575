// SPDX-License-Identifier: MIT
// QNNetAssociation: carries out what its protocol core (ntp/association_core.h) asks
// for, with the polling timer, the reply time-outs and the socket on the main loop,
// and publishes the core's state to the getters.
#include "netclock/net_association.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>
#include <utility>
#include <variant>

#include "netclock/settings.h"
#include "ntp/association_core.h"
#include "ntp/association_keys.h"
#include "ntp/nts_clock_link.h"
#include "ntp/poll_link.h"
#include "ntp/poll_schedule.h"
#include "ntp/source_model.h"
#include "platform/fork_generation.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/random_source.h"
#include "platform/run_loop.h"
#include "platform/services.h"
#include "platform/time_source.h"
#include "platform/udp_socket.h"
#include "wire/packet.h"
#if NETCLOCK_WITH_NTS
#include "nts/certificate_time.h"
#include "nts/session.h"
#include "platform/resolver.h"
#endif

namespace {

using netclock::ntp::Actions;
using netclock::ntp::AssociationCore;
using netclock::ntp::ClockReading;
using Fate = netclock::ReplyFate;

constexpr double kTimerToleranceSeconds = 1.0;

double newWobbleFactor() {
  return netclock::ntp::wobbleFactor(netclock::platform::randomValue());
}

// The core draws its wobble factors from the platform's random source.
const netclock::ntp::WobbleSource kWobble{newWobbleFactor};

QNNetAssociation::Date dateAfterNow(double seconds) {
  return netclock::platform::wallDateNow() +
         std::chrono::duration_cast<QNNetAssociation::Date::duration>(
             std::chrono::duration<double>(seconds));
}

ClockReading readClocks() {
  const timespec wall = netclock::platform::wallClockNow();
  return {wall, netclock::platform::monotonicNow()};
}

}  // namespace

QNNetAssociationDelegate::~QNNetAssociationDelegate() = default;

struct NETCLOCK_LOCAL QNNetAssociation::Private {
  explicit Private(std::string serverName)
      : server(std::move(serverName)),
        core(AssociationCore::Config{
            wallAheadAtStart,
            {netclock::StampSource::UserSpace, netclock::platform::kUserSpaceStampErrorSeconds}}) {}

  const std::string server;
  // The wall clock's lead on the monotonic clock when the association was made (see
  // AssociationCore::Config).
  const std::int64_t wallAheadAtStart = netclock::ntp::wallAhead(readClocks());
  // The core's published state, read from any thread. readingVersion is odd while
  // active, trusty and the line are being replaced; see reading().
  std::atomic<std::uint32_t> readingVersion{0};
  std::atomic<bool> active{false};
  std::atomic<bool> trusty{false};
  std::atomic<double> offset{std::numeric_limits<double>::infinity()};
  std::atomic<double> offsetRate{0.0};
  std::atomic<double> offsetTime{std::numeric_limits<double>::quiet_NaN()};
  // Published with the three, but read on its own (see offsetError()).
  std::atomic<double> offsetError{std::numeric_limits<double>::quiet_NaN()};
  std::atomic<double> dispersion{0.0};
  std::atomic<double> roundtrip{0.0};
  std::atomic<int> pollingIntervalIndex{0};
  std::atomic<int> stratum{0};
  std::atomic<double> timerWobbleFactor{0.0};

  // Guards everything below but the constants and the fate, and orders finish()
  // against the timer's rescheduling. Never held while calling out of the association,
  // only while taking leaf locks (the main loop's, the log's), so fork() takes it as an
  // object lock.
  mutable netclock::platform::Mutex mutex;
  netclock::platform::ForkLock forkLock{mutex, netclock::platform::ForkLockRank::kObject};
  AssociationCore core GUARDED_BY(mutex);
  // The address and port the last request went to: only datagrams from there count.
  std::optional<netclock::platform::SocketAddress> requestAddress GUARDED_BY(mutex);
  // Fires when the last request has waited its time-out for a reply.
  std::shared_ptr<netclock::platform::Timer> replyDeadline GUARDED_BY(mutex);
  std::weak_ptr<QNNetAssociationDelegate> delegate GUARDED_BY(mutex);
  std::shared_ptr<netclock::platform::Timer> repeatingTimer GUARDED_BY(mutex);
  std::atomic<Fate> lastFate{Fate::NoReply};

  class Receiver;
  std::shared_ptr<Receiver> receiver;
  std::shared_ptr<netclock::platform::UdpSocket> socket;

#if NETCLOCK_WITH_NTS
  // Set at creation for an NTS association, and never replaced; the session itself
  // is used under the mutex.
  std::unique_ptr<netclock::nts::Session> nts PT_GUARDED_BY(mutex);
  // A poll's request waits for the running key exchange's keys and cookies.
  bool queryAfterKe GUARDED_BY(mutex) = false;
  // The running key exchange, once its task on the loop has started it: destroyed by
  // finish(), by the destructor and when the exchange is abandoned, which cancels it.
  std::unique_ptr<netclock::nts::KeRun> keRun GUARDED_BY(mutex);
  // Names the running key exchange; moved on when it ends or is abandoned, so that
  // only its own outcome counts.
  std::uint64_t keId GUARDED_BY(mutex) = 0;
  // The fork generation the running key exchange started in; a forked child leaves
  // the parent's connection to the parent.
  std::uint64_t keGeneration GUARDED_BY(mutex) = 0;
  // The clock's network time, for the certificate checks; none: the local clock.
  netclock::ntp::NtsClockLink::NetworkTime networkTime GUARDED_BY(mutex);
#endif

  // Copies the core's single figures to the getters' atomics.
  static void mirrorLocked(Private& d) REQUIRES(d.mutex) {
    d.pollingIntervalIndex.store(d.core.pollIndex(), std::memory_order_release);
    d.stratum.store(d.core.stratum(), std::memory_order_release);
    d.timerWobbleFactor.store(d.core.wobble(), std::memory_order_release);
    d.dispersion.store(d.core.dispersionMs(), std::memory_order_release);
    d.roundtrip.store(d.core.roundtrip(), std::memory_order_release);
  }

  // Replaces what readers take together (active, trusty and the line), and the
  // offset's error, with the core's. The mutex serialises writers; readers retry while
  // the version is odd or has moved.
  static void publishLocked(Private& d) REQUIRES(d.mutex) {
    const AssociationCore::Published& reading = d.core.published();
    const std::uint32_t version = d.readingVersion.load(std::memory_order_relaxed);
    d.readingVersion.store(version + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    d.active.store(reading.active, std::memory_order_relaxed);
    d.trusty.store(reading.trusty, std::memory_order_relaxed);
    d.offset.store(reading.line.offset, std::memory_order_relaxed);
    d.offsetRate.store(reading.line.rate, std::memory_order_relaxed);
    d.offsetTime.store(reading.line.time, std::memory_order_relaxed);
    d.offsetError.store(reading.error, std::memory_order_relaxed);
    d.readingVersion.store(version + 2, std::memory_order_release);
  }

  // Carries out, under the mutex, the actions that are ordered against finish() and
  // the readers: the polling timer, the fate, the published state, the aim of a
  // request (at the plain server's port). Answers the ones that call out of the
  // association, for carryOut() once the mutex is released. What came with an answer
  // (RequestAnswered: NTS cookies) is the caller's to hand over.
  static Actions carryOutLocked(Private& d, const Actions& actions, std::uint16_t port = 0)
      REQUIRES(d.mutex) {
    namespace ntp = netclock::ntp;
    Actions later;
    for (const ntp::Action& action : actions) {
      if (std::holds_alternative<ntp::SendRequest>(action)) {
        aimRequestLocked(d, d.server, port);
        later.push(action);
      } else if (const auto* arm = std::get_if<ntp::ArmPollTimer>(&action)) {
        if (d.repeatingTimer) d.repeatingTimer->setFireDate(dateAfterNow(arm->delaySeconds));
      } else if (std::holds_alternative<ntp::ParkPollTimer>(action)) {
        if (d.repeatingTimer) d.repeatingTimer->setFireDateDistantFuture();
      } else if (const auto* changed = std::get_if<ntp::FateChanged>(&action)) {
        d.lastFate.store(changed->fate, std::memory_order_relaxed);
      } else if (std::holds_alternative<ntp::PublishReading>(action)) {
        publishLocked(d);
      } else if (const auto* refused = std::get_if<ntp::ServerRefused>(&action)) {
        logRefusal(d, refused->kiss);
      } else if (std::holds_alternative<ntp::ArmReplyDeadline>(action) ||
                 std::holds_alternative<ntp::ReportToClock>(action)) {
        later.push(action);
      }
    }
    mirrorLocked(d);
    return later;
  }

  static void logRefusal(const Private& d, Fate kiss) {
    if (!netclock::platform::logging()) return;
    char line[320];
    std::snprintf(line, sizeof line, "%s answered %s: never asked again", d.server.c_str(),
                  netclock::replyFateText(kiss));
    netclock::platform::logMessage(netclock::LogLevel::Info, "association", line);
  }

  // Carries out what carryOutLocked() left, without the mutex.
  static void carryOut(QNNetAssociation& self, const Actions& later, std::uint16_t port = 0)
      EXCLUDES(self.d_->mutex) {
    for (const netclock::ntp::Action& action : later) {
      if (const auto* send = std::get_if<netclock::ntp::SendRequest>(&action)) {
        self.d_->socket->sendData(send->bytes, self.d_->server, port, send->tag);
        self.d_->socket->beginReceiving();
      } else if (const auto* deadline = std::get_if<netclock::ntp::ArmReplyDeadline>(&action)) {
        armReplyDeadline(self, deadline->tag, deadline->seconds);
      } else if (std::holds_alternative<netclock::ntp::ReportToClock>(action)) {
        reportToDelegate(self);
      }
    }
  }

  // Hands one event to the core under the mutex and carries out its actions.
  template <class Event>
  static void handle(QNNetAssociation& self, Event&& event, std::uint16_t port = 0)
      EXCLUDES(self.d_->mutex) {
    Actions later;
    {
      netclock::platform::MutexLock guard(self.d_->mutex);
      later = carryOutLocked(*self.d_, std::forward<Event>(event)(self.d_->core), port);
    }
    carryOut(self, later, port);
  }

  // Arms the time-out of the request named tag, unless a newer one has replaced it.
  static void armReplyDeadline(QNNetAssociation& self, long tag, double seconds)
      EXCLUDES(self.d_->mutex) {
    std::weak_ptr<QNNetAssociation> weakSelf = self.weak_from_this();
    std::shared_ptr<netclock::platform::Timer> deadline;
    try {
      deadline = netclock::platform::services().mainLoop->scheduleTimer(
          seconds, false, [weakSelf, tag](netclock::platform::Timer&) {
            if (auto association = weakSelf.lock()) {
              handle(*association,
                     [tag](AssociationCore& protocol) { return protocol.onReplyTimeout(tag); });
            }
          });
    } catch (const std::bad_alloc&) {
      // Without the timer the request settles when the next one leaves.
      return;
    }
    std::shared_ptr<netclock::platform::Timer> previous;
    {
      netclock::platform::MutexLock guard(self.d_->mutex);
      if (self.d_->core.awaiting(tag)) {
        previous = std::exchange(self.d_->replyDeadline, deadline);
      } else {
        previous = std::move(deadline);
      }
    }
    if (previous) previous->invalidate();
  }

  // Where the request about to leave goes; a host that is no numeric address matches
  // no datagram (and the socket refuses the send).
  static void aimRequestLocked(Private& d, const std::string& host, std::uint16_t port)
      REQUIRES(d.mutex) {
    d.requestAddress = netclock::platform::numericAddress(host, port);
  }

  // Whether a datagram came from the address and port the last request went to.
  static bool fromAskedEndpointLocked(const Private& d,
                                      const netclock::platform::SocketAddress& from)
      REQUIRES(d.mutex) {
    return d.requestAddress && netclock::platform::sameEndpoint(from, *d.requestAddress);
  }

  // On the main loop, for each datagram the socket reads (see AssociationCore::screen).
  static void received(QNNetAssociation& self, std::span<const unsigned char> datagram,
                       const netclock::platform::SocketAddress& from,
                       const netclock::platform::WireStamp& arrival) EXCLUDES(self.d_->mutex) {
    const ntpTimestamp receiveTime = netclock::ntp::timestampFromTimespec(arrival.time);
#if NETCLOCK_WITH_NTS
    if (self.d_->nts) {
      bool passed = false;
      {
        netclock::platform::MutexLock guard(self.d_->mutex);
        Actions actions;
        passed = self.d_->core.screen(datagram, fromAskedEndpointLocked(*self.d_, from), actions);
        carryOutLocked(*self.d_, actions);
      }
      if (passed) decode(self, datagram, receiveTime, arrival.provenance);
      return;
    }
#endif
    Actions later;
    {
      netclock::platform::MutexLock guard(self.d_->mutex);
      later = carryOutLocked(*self.d_, self.d_->core.onDatagram(
                                           datagram, fromAskedEndpointLocked(*self.d_, from),
                                           receiveTime, arrival.provenance, readClocks(), kWobble));
    }
    carryOut(self, later);
  }

  // Tells the delegate, on the main queue, that the association has news. The task
  // holds the association until it has run.
  static void reportToDelegate(QNNetAssociation& self) {
    netclock::platform::services().mainLoop->post([shared = self.shared_from_this()] {
      if (auto target = shared->delegate()) target->netAssociationDidFinishGetTime(shared);
    });
  }

#if NETCLOCK_WITH_NTS
  // Starts a key exchange on the main loop when one is due; with queryAfter (a poll's
  // request), that request follows as soon as it succeeds. The exchange itself starts
  // in a task on the loop, which reads the settings (the clock's network time among
  // them) without the association's lock.
  static void startKeyExchangeLocked(QNNetAssociation& self, bool queryAfter)
      REQUIRES(self.d_->mutex) {
    if (queryAfter) self.d_->queryAfterKe = true;
    if (self.d_->nts->keyExchangeRunning() &&
        self.d_->keGeneration != netclock::platform::forkGeneration()) {
      abandonKeyExchangeLocked(self);
    }
    const auto now = netclock::platform::monotonicNow();
    if (!self.d_->nts->keyExchangeDue(now)) return;
    self.d_->nts->keyExchangeStarted(now);
    const std::uint64_t id = ++self.d_->keId;
    self.d_->keGeneration = netclock::platform::forkGeneration();
    std::weak_ptr<QNNetAssociation> weakSelf = self.weak_from_this();
    try {
      netclock::platform::services().mainLoop->post(
          [weakSelf, id, generation = self.d_->keGeneration, host = self.d_->nts->keHost(),
           port = self.d_->nts->kePort(), networkTime = self.d_->networkTime] {
            // A task left from the parent process: the child starts its own.
            if (generation != netclock::platform::forkGeneration()) return;
            auto association = weakSelf.lock();
            if (!association) return;
            const auto& services = netclock::platform::services();
            std::unique_ptr<netclock::nts::KeRun> run;
            try {
              run = netclock::nts::runKeyExchange(
                  services.tls, *services.resolver, host, port, keSettings(networkTime),
                  [weakSelf, id](netclock::nts::KeOutcome outcome) {
                    if (auto done = weakSelf.lock()) {
                      keyExchangeDone(*done, id, std::move(outcome));
                    }
                  });
            } catch (const std::exception& e) {
              // The exchange did not start: a failure, so that the next may follow.
              netclock::nts::KeOutcome failed;
              failed.result.fate = netclock::nts::KeFate::ConnectionFailed;
              failed.result.detail = std::string("the exchange could not start: ") + e.what();
              keyExchangeDone(*association, id, std::move(failed));
              return;
            }
            netclock::platform::MutexLock guard(association->d_->mutex);
            // Abandoned (finish(), a newer start) while the task waited: the run is
            // dropped, and its outcome never comes.
            if (association->d_->keId == id) association->d_->keRun = std::move(run);
          });
    } catch (const std::exception&) {
      netclock::nts::KeOutcome failed;
      failed.result.fate = netclock::nts::KeFate::ConnectionFailed;
      failed.result.detail = "no task on the main loop";
      self.d_->nts->keyExchangeFinished(std::move(failed));
    }
  }

  // On the main loop, before a key exchange: the CA file, and the time the
  // certificates are checked at (or the one skip of that check it takes).
  static netclock::nts::KeSettings keSettings(
      const netclock::ntp::NtsClockLink::NetworkTime& networkTime) {
    netclock::nts::KeSettings settings;
    settings.caFile = netclock::ntsCaFile();
    const auto check = netclock::nts::certificateTimePolicy().choose(
        networkTime ? networkTime() : netclock::nts::ClockTime{},
        netclock::ntsCertificateTimeSkips());
    settings.certificateTime = check.at;
    settings.checkCertificateTimes = check.checked;
    return settings;
  }

  // Cancels the running key exchange (destroying its run only flags it and posts its
  // teardown to the loop); its outcome never comes.
  static void abandonKeyExchangeLocked(QNNetAssociation& self) REQUIRES(self.d_->mutex) {
    ++self.d_->keId;
    self.d_->keRun.reset();
    self.d_->nts->keyExchangeAbandoned();
  }

  // On the main loop: installs the outcome of the exchange named id, if it is still
  // the running one, and sends the request waiting for it.
  static void keyExchangeDone(QNNetAssociation& self, std::uint64_t id,
                              netclock::nts::KeOutcome outcome) EXCLUDES(self.d_->mutex) {
    bool keyed = false;
    bool send = false;
    bool failed = false;
    netclock::ntp::NtsClockLink::NetworkTime networkTime;
    std::unique_ptr<netclock::nts::KeRun> ended;
    {
      netclock::platform::MutexLock guard(self.d_->mutex);
      if (self.d_->keId != id || self.d_->keGeneration != netclock::platform::forkGeneration()) {
        return;
      }
      ++self.d_->keId;
      ended = std::move(self.d_->keRun);
      keyed = self.d_->nts->keyExchangeFinished(std::move(outcome));
      send =
          keyed && self.d_->queryAfterKe && !self.d_->core.finished() && !self.d_->core.refused();
      if (self.d_->nts->rejectedAtLocalTime()) networkTime = self.d_->networkTime;
      failed = !keyed;
      self.d_->queryAfterKe = false;
    }
    if (send) self.sendTimeQuery();
    if (networkTime && networkTime().network) netclock::ntp::NtsClockLink::networkTimeArrived(self);
    // An association without keys no longer stands in the way of the others' agreement:
    // the delegate hears of it, as of a reply.
    if (failed) reportToDelegate(self);
  }

  // The NTS request in place of the plain one; a key exchange first when there are
  // no keys or cookies, and the request waits for it.
  static void sendNtsQuery(QNNetAssociation& self) EXCLUDES(self.d_->mutex) {
    std::vector<unsigned char> bytes;
    std::string host;
    std::uint16_t port = 0;
    long tag = 0;
    {
      netclock::platform::MutexLock guard(self.d_->mutex);
      if (!self.d_->nts->ready()) {
        startKeyExchangeLocked(self, true);
        return;
      }
      const ClockReading now = readClocks();
      auto request = self.d_->nts->prepareRequest(netclock::ntp::timestampFromTimespec(now.wall));
      if (!request) {
        // The request could not leave, as a refused send cannot (the session logs why).
        carryOutLocked(*self.d_, self.d_->core.requestNotMade(EIO));
        return;
      }
      tag = self.d_->core.beginRequest(now);
      bytes = std::move(*request);
      host = self.d_->nts->ntpAddress();
      port = self.d_->nts->ntpPort();
      aimRequestLocked(*self.d_, host, port);
    }
    self.d_->socket->sendData(bytes, host, port, tag);
    self.d_->socket->beginReceiving();
    armReplyDeadline(self, tag, netclock::ntp::kReplyTimeoutSeconds);
  }

  // Verifies a datagram before any plain test sees it. False when it is dropped:
  // not authentic (no sample, no report), or a NAK (the next poll asks for a key
  // exchange, under the back-off; an authentic reply to the same request may still
  // come and outweigh it). The cookies of an authentic one are handed back for when
  // it proves the first answer.
  static bool admitNts(QNNetAssociation& self, std::span<const unsigned char> datagram,
                       std::vector<netclock::nts::Cookie>& cookies) EXCLUDES(self.d_->mutex) {
    netclock::platform::MutexLock guard(self.d_->mutex);
    auto verification = self.d_->nts->verify(datagram);
    switch (verification.kind) {
      case netclock::nts::Session::Kind::Authentic:
        cookies = std::move(verification.cookies);
        return true;
      case netclock::nts::Session::Kind::Nak:
        carryOutLocked(*self.d_, self.d_->core.datagramDropped(Fate::NtsNak));
        return false;
      case netclock::nts::Session::Kind::Rejected:
        break;
    }
    carryOutLocked(*self.d_, self.d_->core.datagramDropped(Fate::Unauthenticated));
    return false;
  }
#endif

  // Handles one datagram that arrived at receiveTime, read as `arrival` says.
  static void decode(QNNetAssociation& self, std::span<const unsigned char> datagram,
                     const ntpTimestamp& receiveTime, const netclock::StampProvenance& arrival);

  // The local wall clock minus the server's clock, by a published line, when the
  // clocks read `clocks`.
  static double localMinusServer(const Private& d, const AssociationCore::Line& line,
                                 const ClockReading& clocks) {
    if (std::isnan(line.time)) return line.offset;
    return AssociationCore::lineAt(line, std::chrono::duration<double>(clocks.monotonic).count()) +
           1e-9 * static_cast<double>(netclock::ntp::wallAhead(clocks) - d.wallAheadAtStart);
  }
};

// Receives the socket's datagrams for the association without owning it.
class QNNetAssociation::Private::Receiver final : public netclock::platform::UdpSocketDelegate {
 public:
  explicit Receiver(std::weak_ptr<QNNetAssociation> association)
      : association_(std::move(association)) {}

  void udpSocketDidReceiveData(std::span<const unsigned char> datagram,
                               const netclock::platform::SocketAddress& from,
                               const netclock::platform::WireStamp& arrival) override {
    if (auto association = association_.lock()) received(*association, datagram, from, arrival);
  }
  void udpSocketDidSend(long tag, const netclock::platform::WireStamp& sent) override {
    auto association = association_.lock();
    if (!association) return;
    netclock::platform::MutexLock guard(association->d_->mutex);
    association->d_->core.onSendStamp(tag, sent.time, sent.provenance);
  }
  void udpSocketDidFail(long tag, int osError) override {
    if (auto association = association_.lock()) {
      handle(*association, [tag, osError](AssociationCore& protocol) {
        return protocol.onSendFailed(tag, osError);
      });
    }
  }

 private:
  std::weak_ptr<QNNetAssociation> association_;
};

const std::array<double, 18> QNNetAssociation::pollIntervals = netclock::ntp::pollIntervals;

std::shared_ptr<QNNetAssociation> QNNetAssociation::initWithServerName(
    const std::string& serverName) {
  try {
    auto association = std::make_shared<QNNetAssociation>(serverName, ConstructionKey{});
    Private& d = *association->d_;
    d.receiver = std::make_shared<Private::Receiver>(association);
    d.socket = netclock::platform::services().network->createUdpSocket(d.receiver);
    if (!d.socket) return nullptr;
    association->registerObservations();
    return association;
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<QNNetAssociation> QNNetAssociation::initWithNtsServer(const std::string& keHost,
                                                                      std::uint16_t kePort) {
#if NETCLOCK_WITH_NTS
  auto association = initWithServerName(keHost);
  if (!association) return nullptr;
  try {
    association->d_->nts = std::make_unique<netclock::nts::Session>(keHost, kePort);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return association;
#else
  (void)keHost;
  (void)kePort;
  return nullptr;
#endif
}

QNNetAssociation::QNNetAssociation(const std::string& serverName, ConstructionKey)
    : d_(std::make_unique<Private>(serverName)) {
  setPollingIntervalIndex(0);
}

QNNetAssociation::~QNNetAssociation() {
#if NETCLOCK_WITH_NTS
  {
    netclock::platform::MutexLock guard(d_->mutex);
    d_->keRun.reset();
  }
#endif
  if (d_->repeatingTimer) d_->repeatingTimer->invalidate();
  if (d_->replyDeadline) d_->replyDeadline->invalidate();
  if (d_->socket) d_->socket->close();
}

void QNNetAssociation::enable() {
  std::weak_ptr<QNNetAssociation> weakSelf = weak_from_this();
  std::shared_ptr<netclock::platform::Timer> timer;
  try {
    timer = netclock::platform::services().mainLoop->scheduleTimer(
        netclock::platform::kDistantFutureSeconds, true, [weakSelf](netclock::platform::Timer&) {
          if (auto self = weakSelf.lock()) self->queryTimeServer();
        });
  } catch (const std::bad_alloc&) {
    netclock::platform::logMessage(netclock::LogLevel::Error, "association",
                                   "out of memory: no polling timer");
  }
  // Without a timer the association cannot poll; it stays as it was.
  if (!timer) return;
  timer->setTolerance(kTimerToleranceSeconds);
  // The first request's send time must not include opening the socket.
  d_->socket->openLocalSocketFor(d_->server);
  std::shared_ptr<netclock::platform::Timer> previous;
  Actions later;
  {
    netclock::platform::MutexLock guard(d_->mutex);
    if (d_->core.refused()) {
      previous = std::move(timer);
    } else {
      previous = std::exchange(d_->repeatingTimer, timer);
      later =
          Private::carryOutLocked(*d_, d_->core.onEnable(kWobble, netclock::firstRequestDelay()));
#if NETCLOCK_WITH_NTS
      // The keys must be there before the first request leaves.
      if (d_->nts) Private::startKeyExchangeLocked(*this, false);
#endif
    }
  }
  // A second enable replaces the first timer rather than leaving two polling.
  if (previous) previous->invalidate();
  Private::carryOut(*this, later);
}

void QNNetAssociation::finish() {
  netclock::platform::MutexLock guard(d_->mutex);
#if NETCLOCK_WITH_NTS
  if (d_->nts) {
    d_->queryAfterKe = false;
    if (d_->nts->keyExchangeRunning()) Private::abandonKeyExchangeLocked(*this);
  }
#endif
  // Finishing only parks the timer and publishes: nothing is left for after the lock.
  Private::carryOutLocked(*d_, d_->core.onFinish());
}

void QNNetAssociation::queryTimeServer() {
#if NETCLOCK_WITH_NTS
  if (d_->nts) {
    {
      netclock::platform::MutexLock guard(d_->mutex);
      AssociationCore::PollStep step = d_->core.pollDue(netclock::platform::monotonicNow());
      Private::carryOutLocked(*d_, step.actions);
      if (!step.go) return;
    }
    Private::sendNtsQuery(*this);
    netclock::platform::MutexLock guard(d_->mutex);
    Private::carryOutLocked(*d_, d_->core.scheduleNext(kWobble));
    return;
  }
#endif
  const std::uint16_t port = netclock::ntpPort();
  Private::handle(
      *this, [](AssociationCore& protocol) { return protocol.onTimer(readClocks(), kWobble); },
      port);
}

void QNNetAssociation::sendTimeQuery() {
#if NETCLOCK_WITH_NTS
  if (d_->nts) {
    Private::sendNtsQuery(*this);
    return;
  }
#endif
  const std::uint16_t port = netclock::ntpPort();
  Private::handle(
      *this, [](AssociationCore& protocol) { return protocol.sendRequest(readClocks()); }, port);
}

std::array<unsigned char, 48> QNNetAssociation::createPacket() {
  const ClockReading now = readClocks();
  {
    netclock::platform::MutexLock guard(d_->mutex);
    d_->core.beginRequest(now);
  }
  return netclock::ntp::buildRequest(netclock::ntp::timestampFromTimespec(now.wall));
}

void QNNetAssociation::decodePacket(std::span<const unsigned char> datagram) {
  decodePacket(datagram, netclock::ntp::timestampFromTimespec(netclock::platform::wallClockNow()));
}

void QNNetAssociation::decodePacket(std::span<const unsigned char> datagram,
                                    const ntpTimestamp& receiveTime) {
  Private::decode(
      *this, datagram, receiveTime,
      {netclock::StampSource::UserSpace, netclock::platform::kUserSpaceStampErrorSeconds});
}

void QNNetAssociation::Private::decode(QNNetAssociation& self,
                                       std::span<const unsigned char> datagram,
                                       const ntpTimestamp& receiveTime,
                                       const netclock::StampProvenance& arrival) {
#if NETCLOCK_WITH_NTS
  std::vector<netclock::nts::Cookie> ntsCookies;
  if (self.d_->nts && !Private::admitNts(self, datagram, ntsCookies)) return;
#endif
  Actions later;
  {
    netclock::platform::MutexLock guard(self.d_->mutex);
    const Actions actions =
        self.d_->core.onReply(datagram, receiveTime, arrival, readClocks(), kWobble);
#if NETCLOCK_WITH_NTS
    const bool answered = std::any_of(actions.begin(), actions.end(), [](const auto& action) {
      return std::holds_alternative<netclock::ntp::RequestAnswered>(action);
    });
    if (self.d_->nts && answered) self.d_->nts->addCookies(std::move(ntsCookies));
#endif
    later = Private::carryOutLocked(*self.d_, actions);
  }
  Private::carryOut(self, later);
}

void QNNetAssociation::calculateTrusty() {
  netclock::platform::MutexLock guard(d_->mutex);
  const double now = std::chrono::duration<double>(netclock::platform::monotonicNow()).count();
  Private::carryOutLocked(*d_, d_->core.recheck(now));
}

const std::string& QNNetAssociation::server() const {
  return d_->server;
}

bool QNNetAssociation::active() const {
  return reading().active;
}

bool QNNetAssociation::trusty() const {
  return reading().trusty;
}

double QNNetAssociation::offset() const {
  return reading().offset;
}

double QNNetAssociation::offsetError() const {
  return d_->offsetError.load(std::memory_order_acquire);
}

double QNNetAssociation::dispersion() const {
  return d_->dispersion.load(std::memory_order_acquire);
}

double QNNetAssociation::roundtrip() const {
  return d_->roundtrip.load(std::memory_order_acquire);
}

int QNNetAssociation::pollingIntervalIndex() const {
  return d_->pollingIntervalIndex.load(std::memory_order_acquire);
}

int QNNetAssociation::stratum() const {
  return d_->stratum.load(std::memory_order_acquire);
}

double QNNetAssociation::timerWobbleFactor() const {
  return d_->timerWobbleFactor.load(std::memory_order_acquire);
}

QNNetAssociation::Reading QNNetAssociation::reading() const {
  for (;;) {
    const std::uint32_t before = d_->readingVersion.load(std::memory_order_acquire);
    const bool active = d_->active.load(std::memory_order_relaxed);
    const bool trusty = d_->trusty.load(std::memory_order_relaxed);
    const netclock::ntp::AssociationCore::Line line{d_->offset.load(std::memory_order_relaxed),
                                                    d_->offsetRate.load(std::memory_order_relaxed),
                                                    d_->offsetTime.load(std::memory_order_relaxed)};
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & 1u) == 0 && d_->readingVersion.load(std::memory_order_relaxed) == before) {
      return Reading{active, trusty, Private::localMinusServer(*d_, line, readClocks())};
    }
    std::this_thread::yield();
  }
}

netclock::ntp::SourceModel QNNetAssociation::sourceModel() const {
  netclock::platform::MutexLock guard(d_->mutex);
  const netclock::ntp::FilterResult line = d_->core.filterResult();
  netclock::ntp::SourceModel model;
  if (!std::isnan(line.time) && std::isfinite(line.offset)) {
    model.sampleTime = line.time;
    // The filter's offsets are the wall clock's less its lead at the start.
    model.offset = line.offset - 1e-9 * static_cast<double>(d_->wallAheadAtStart);
    model.rate = line.rate;
    model.rateError = line.rateError;
    model.jitter = line.jitter;
  }
  model.rootDistance = d_->core.errorBound();
  model.usable = d_->core.usable();
#if NETCLOCK_WITH_NTS
  model.authenticated = d_->nts && d_->nts->everKeyed();
#endif
  return model;
}

QNNetAssociation::Date QNNetAssociation::dateFromNetworkTime(
    const ntpTimestamp* networkTime) const {
  const double seconds = ntpDiffSeconds(&NTP_1970, networkTime);
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}

std::string QNNetAssociation::description() const {
  char text[256];
  std::snprintf(text, sizeof text, "%s [%s] stratum=%i; offset=%3.1f\u00B1%3.1fmS",
                trusty() ? "\u2191" : "\u2193", d_->server.c_str(), stratum(), offset() * 1000.0,
                dispersion());
  return text;
}

std::string QNNetAssociation::prettyPrintTimers() const {
  char text[512];
  std::snprintf(text, sizeof text,
                "time server addr: [%s]\n round trip time: %7.3f (mS)\n    clock offset: %7.3f "
                "(mS)\n\n",
                d_->server.c_str(), roundtrip() * 1000.0, offset() * 1000.0);
  return std::string("prettyPrintTimers\n\n") + text;
}

void QNNetAssociation::registerObservations() {}

namespace {

// The reference identifier as chronyc and ntpq show it: text at stratum 0 and 1,
// a dotted quad above.
std::string referenceIdText(std::uint32_t id, int stratum) {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(id >> 24), static_cast<unsigned char>(id >> 16),
      static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
  if (stratum <= 1) {
    std::string text;
    for (const unsigned char byte : bytes) {
      if (byte == 0) break;
      text += byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '?';
    }
    return text;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

}  // namespace

QNNetAssociation::ServerFacts QNNetAssociation::serverFacts() const {
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  ServerFacts facts{};
  facts.pollInterval = pollIntervals[static_cast<std::size_t>(pollingIntervalIndex())];
  netclock::platform::MutexLock guard(d_->mutex);
  facts.reach = d_->core.reach().bits;
  facts.errorBound = d_->core.errorBound();
  facts.leap = d_->core.leap();
  if (!d_->core.lastDatagramAt()) {
    facts.rootDelay = facts.rootDispersion = facts.sinceLastReply = kNone;
    return facts;
  }
  facts.referenceId = referenceIdText(d_->core.referenceId(), stratum());
  facts.rootDelay = d_->core.rootDelay();
  facts.rootDispersion = dispersion() / 1000.0;
  facts.sinceLastReply =
      std::chrono::duration<double>(netclock::platform::monotonicNow() - *d_->core.lastDatagramAt())
          .count();
  return facts;
}

std::shared_ptr<QNNetAssociationDelegate> QNNetAssociation::delegate() const {
  netclock::platform::MutexLock guard(d_->mutex);
  return d_->delegate.lock();
}

void QNNetAssociation::setDelegate(std::weak_ptr<QNNetAssociationDelegate> delegate) {
  netclock::platform::MutexLock guard(d_->mutex);
  d_->delegate = std::move(delegate);
}

void QNNetAssociation::setPollingIntervalIndex(int index) {
  netclock::platform::MutexLock guard(d_->mutex);
  d_->core.setPollIndex(index);
  Private::mirrorLocked(*d_);
}

void QNNetAssociation::setStratum(int stratum) {
  netclock::platform::MutexLock guard(d_->mutex);
  d_->core.setStratum(stratum);
  Private::mirrorLocked(*d_);
}

void QNNetAssociation::setTimerWobbleFactor(double factor) {
  netclock::platform::MutexLock guard(d_->mutex);
  d_->core.setWobble(factor);
  Private::mirrorLocked(*d_);
}

std::int16_t QNNetAssociation::fifoIndex() const {
  netclock::platform::MutexLock guard(d_->mutex);
  return d_->core.fifoIndex();
}

void QNNetAssociation::setFifoIndex(std::int16_t index) {
  netclock::platform::MutexLock guard(d_->mutex);
  d_->core.setFifoIndex(index);
}

std::shared_ptr<netclock::UdpSocket> QNNetAssociation::socket() const {
  return d_->socket;
}

std::shared_ptr<netclock::Timer> QNNetAssociation::repeatingTimer() const {
  netclock::platform::MutexLock guard(d_->mutex);
  return d_->repeatingTimer;
}

std::optional<double> QNNetAssociation::valueForKey(std::string_view key) const {
  auto property = netclock::ntp::associationProperty(key);
  if (!property) return std::nullopt;
  return property(*this);
}

netclock::ReplyFate QNNetAssociation::replyFate() const {
  return d_->lastFate.load(std::memory_order_relaxed);
}

std::string QNNetAssociation::lastReplyFate() const {
  const Fate fate = d_->lastFate.load(std::memory_order_relaxed);
  if (fate == Fate::SocketError) {
    netclock::platform::MutexLock guard(d_->mutex);
    return std::string(netclock::replyFateText(fate)) + ": " +
           netclock::platform::osErrorText(d_->core.socketError());
  }
#if NETCLOCK_WITH_NTS
  if (fate == Fate::Unauthenticated && d_->nts) {
    netclock::platform::MutexLock guard(d_->mutex);
    return std::string(netclock::replyFateText(fate)) + " (" +
           netclock::nts::replyFateName(d_->nts->lastRejection()) + ")";
  }
#endif
  return netclock::replyFateText(fate);
}

netclock::StampProvenance QNNetAssociation::transmitStamp() const {
  netclock::platform::MutexLock guard(d_->mutex);
  return d_->core.transmitStamp();
}

netclock::StampProvenance QNNetAssociation::arrivalStamp() const {
  netclock::platform::MutexLock guard(d_->mutex);
  return d_->core.arrivalStamp();
}

std::uint64_t QNNetAssociation::droppedDatagrams() const {
  return d_->socket ? d_->socket->droppedDatagrams() : 0;
}

bool QNNetAssociation::authenticated() const {
#if NETCLOCK_WITH_NTS
  if (!d_->nts) return false;
  netclock::platform::MutexLock guard(d_->mutex);
  return d_->nts->everKeyed();
#else
  return false;
#endif
}

std::string QNNetAssociation::keyExchangeFate() const {
#if NETCLOCK_WITH_NTS
  if (!d_->nts) return {};
  netclock::platform::MutexLock guard(d_->mutex);
  return d_->nts->keyExchangeFate();
#else
  return {};
#endif
}

namespace netclock::ntp {

void NtsClockLink::setNetworkTime(QNNetAssociation& association, NetworkTime networkTime) {
#if NETCLOCK_WITH_NTS
  netclock::platform::MutexLock guard(association.d_->mutex);
  association.d_->networkTime = std::move(networkTime);
#else
  (void)association;
  (void)networkTime;
#endif
}

bool NtsClockLink::keyExchangeFailed(const QNNetAssociation& association) {
#if NETCLOCK_WITH_NTS
  if (!association.d_->nts) return false;
  netclock::platform::MutexLock guard(association.d_->mutex);
  return association.d_->nts->lastKeyExchangeFailed();
#else
  (void)association;
  return false;
#endif
}

void NtsClockLink::networkTimeArrived(QNNetAssociation& association) {
#if NETCLOCK_WITH_NTS
  netclock::platform::MutexLock guard(association.d_->mutex);
  if (!association.d_->nts || association.d_->core.finished() || association.d_->core.refused() ||
      !association.d_->nts->retryAtNetworkTime()) {
    return;
  }
  QNNetAssociation::Private::startKeyExchangeLocked(association, true);
#else
  (void)association;
#endif
}

Reach PollLink::reach(const QNNetAssociation& association) {
  netclock::platform::MutexLock guard(association.d_->mutex);
  return association.d_->core.reach();
}

bool PollLink::polled(const QNNetAssociation& association) {
  netclock::platform::MutexLock guard(association.d_->mutex);
  return !association.d_->core.paused();
}

void PollLink::setPolled(QNNetAssociation& association, bool polled) {
  QNNetAssociation::Private::handle(association, [polled](AssociationCore& protocol) {
    return polled ? protocol.onResume(netclock::platform::monotonicNow(), kWobble,
                                      netclock::firstRequestDelay())
                  : protocol.onPause();
  });
}

void NtsClockLink::authenticatedSynchronisation() noexcept {
#if NETCLOCK_WITH_NTS
  netclock::nts::certificateTimePolicy().authenticatedSynchronisation();
#endif
}

}  // namespace netclock::ntp
