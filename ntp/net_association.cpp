// SPDX-License-Identifier: MIT
// QNNetAssociation: wires the reply decoder and the sample filter to the polling
// timer and the socket, both on the main loop.
#include "netclock/net_association.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>
#include <utility>

#include "netclock/settings.h"
#include "ntp/association_keys.h"
#include "ntp/nts_clock_link.h"
#include "ntp/poll_link.h"
#include "ntp/poll_schedule.h"
#include "ntp/reachability.h"
#include "ntp/reply_decoder.h"
#include "ntp/sample_filter.h"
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

using netclock::ntp::Fate;

constexpr double kQueryTimeoutSeconds = 2.0;
constexpr double kTimerToleranceSeconds = 1.0;
constexpr int kPollingIndexAfterEnable = 4;

double newWobbleFactor() {
  return netclock::ntp::wobbleFactor(netclock::platform::randomValue());
}

QNNetAssociation::Date dateAfterNow(double seconds) {
  return netclock::platform::wallDateNow() +
         std::chrono::duration_cast<QNNetAssociation::Date::duration>(
             std::chrono::duration<double>(seconds));
}

// The wall clock and the monotonic clock, read one right after the other.
struct ClockReading {
  timespec wall;
  std::chrono::nanoseconds monotonic;
};

ClockReading readClocks() {
  const timespec wall = netclock::platform::wallClockNow();
  return {wall, netclock::platform::monotonicNow()};
}

// How far the wall clock is ahead of the monotonic clock, in nanoseconds; it changes
// only when the wall clock is stepped or slewed.
std::int64_t wallAhead(const ClockReading& clocks) {
  return std::int64_t{clocks.wall.tv_sec} * 1'000'000'000 + clocks.wall.tv_nsec -
         clocks.monotonic.count();
}

double monotonicSeconds(const ClockReading& clocks) {
  return std::chrono::duration<double>(clocks.monotonic).count();
}

// The monotonic instant, in seconds, that a sample stands for: half its round trip
// before its reply arrived at receiveTime (T4, a wall-clock stamp), which the clocks
// read at decoding convert.
double sampleTime(const ntpTimestamp& receiveTime, double roundtrip, const ClockReading& clocks) {
  const ntpTimestamp now = netclock::ntp::timestampFromTimespec(clocks.wall);
  return monotonicSeconds(clocks) - ntpDiffSeconds(&receiveTime, &now) - roundtrip / 2.0;
}

}  // namespace

QNNetAssociationDelegate::~QNNetAssociationDelegate() = default;

struct NETCLOCK_LOCAL QNNetAssociation::Private {
  explicit Private(std::string serverName) : server(std::move(serverName)) {}

  const std::string server;
  // The wall clock's lead on the monotonic clock when the association was made. The
  // filter's samples are the wall-clock offsets less any change of that lead since,
  // so that a step of the wall clock moves no sample against the others, and its
  // line is against the monotonic clock.
  const std::int64_t wallAheadAtStart = wallAhead(readClocks());
  // The published state, read from any thread. readingVersion is odd while active,
  // trusty and the line are being replaced; see reading().
  std::atomic<std::uint32_t> readingVersion{0};
  std::atomic<bool> active{false};
  std::atomic<bool> trusty{false};
  // The filter's line: its offset (in the filter's terms) at offsetTime, a monotonic
  // instant in seconds, changing by offsetRate every second. With offsetTime NaN the
  // offset is a plain value (+infinity before a sample, NaN, 0.0) that does not move.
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
  netclock::ntp::FilterState filter GUARDED_BY(mutex){};
  // The filter's last result, of which sourceModel() is made.
  netclock::ntp::FilterResult line GUARDED_BY(mutex){
      std::numeric_limits<double>::infinity(),  std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::quiet_NaN(), false};
  // The last request's transmit field, which its reply must echo as its origin.
  ntpTimestamp ntpClientSendTime GUARDED_BY(mutex){};
  // When the last request left (T1): the kernel's stamp once the socket reports it,
  // until then the reading that went into the transmit field.
  netclock::platform::WireStamp requestSent GUARDED_BY(mutex);
  // Names the last request in the socket's reports.
  long requestTag GUARDED_BY(mutex) = 0;
  // The stamps of the last reply that answered a request.
  netclock::StampProvenance transmitStamp GUARDED_BY(mutex);
  netclock::StampProvenance arrivalStamp GUARDED_BY(mutex);
  // The errno of the last request that could not leave, shown with its fate.
  int socketError GUARDED_BY(mutex) = 0;
  ntpTimestamp ntpServerRecvTime GUARDED_BY(mutex){};
  ntpTimestamp ntpServerSendTime GUARDED_BY(mutex){};
  ntpTimestamp ntpClientRecvTime GUARDED_BY(mutex){};
  ntpTimestamp ntpServerBaseTime GUARDED_BY(mutex){};
  // The last request has had its one answer; later copies are duplicates.
  bool answered GUARDED_BY(mutex) = false;
  // The address and port the last request went to: only datagrams from there count.
  std::optional<netclock::platform::SocketAddress> requestAddress GUARDED_BY(mutex);
  // Set by finish(), cleared by enable(): the timer is not rescheduled meanwhile.
  bool finished GUARDED_BY(mutex) = false;
  // Set by the first enable(): later ones wait the current interval, not the first delay.
  bool enabledBefore GUARDED_BY(mutex) = false;
  // The server said DENY or RSTR: it is never polled or trusted again.
  bool refused GUARDED_BY(mutex) = false;
  // The lowest polling index left after kiss-o'-death RATE replies.
  int rateFloorIndex GUARDED_BY(mutex) = 0;
  // The clock does not need this server's samples for now: no request leaves until it
  // does again (see PollLink::setPolled).
  bool paused GUARDED_BY(mutex) = false;
  // When the last request was handed to the socket, on the monotonic clock.
  std::optional<std::chrono::nanoseconds> lastRequestAt GUARDED_BY(mutex);
  // The server's own facts from its last datagram, and when that came.
  std::uint32_t referenceId GUARDED_BY(mutex) = 0;
  double rootDelay GUARDED_BY(mutex) = 0.0;
  int leap GUARDED_BY(mutex) = -1;
  std::optional<std::chrono::nanoseconds> lastDatagramAt GUARDED_BY(mutex);
  // Which of the last settled requests an accepted reply answered.
  netclock::ntp::Reach reach GUARDED_BY(mutex);
  // The last request has gone into the reach register: answered, refused or timed out.
  bool requestSettled GUARDED_BY(mutex) = true;
  // Fires when the last request has waited its time-out for a reply.
  std::shared_ptr<netclock::platform::Timer> replyDeadline GUARDED_BY(mutex);
  // The round trip plus the root distance of the last accepted reply.
  double errorBound GUARDED_BY(mutex) = std::numeric_limits<double>::quiet_NaN();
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

  // Starts a new request whose transmit field is sendTime; its tag names it in the
  // socket's reports.
  static long beginRequestLocked(Private& d, const timespec& sendTime) REQUIRES(d.mutex) {
    d.ntpClientSendTime = netclock::ntp::timestampFromTimespec(sendTime);
    d.requestSent = netclock::platform::userSpaceStamp(sendTime);
    d.answered = false;
    d.lastRequestAt = netclock::platform::monotonicNow();
    // A request still unsettled when the next leaves had no reply in time.
    settleLocked(d, false);
    d.requestSettled = false;
    return ++d.requestTag;
  }

  // Puts the last request into the reach register, once.
  static void settleLocked(Private& d, bool answered) REQUIRES(d.mutex) {
    if (d.requestSettled) return;
    d.requestSettled = true;
    d.reach = netclock::ntp::settle(d.reach, answered);
  }

  // The reply the last request had, settled by its fate. One accepted after the
  // time-out had settled the request still counts: no newer request went out.
  static void replyCameLocked(Private& d, bool accepted) REQUIRES(d.mutex) {
    if (!d.requestSettled) {
      settleLocked(d, accepted);
    } else if (accepted) {
      d.reach.bits |= 1u;
    }
  }

  // Arms the time-out of the request named tag, unless a newer one has replaced it.
  static void armReplyDeadline(QNNetAssociation& self, long tag) EXCLUDES(self.d_->mutex) {
    std::weak_ptr<QNNetAssociation> weakSelf = self.weak_from_this();
    std::shared_ptr<netclock::platform::Timer> deadline;
    try {
      deadline = netclock::platform::services().mainLoop->scheduleTimer(
          kQueryTimeoutSeconds, false, [weakSelf, tag](netclock::platform::Timer&) {
            if (auto association = weakSelf.lock()) replyOverdue(*association, tag);
          });
    } catch (const std::bad_alloc&) {
      // Without the timer the request settles when the next one leaves.
      return;
    }
    std::shared_ptr<netclock::platform::Timer> previous;
    {
      netclock::platform::MutexLock guard(self.d_->mutex);
      if (tag == self.d_->requestTag && !self.d_->requestSettled) {
        previous = std::exchange(self.d_->replyDeadline, deadline);
      } else {
        previous = std::move(deadline);
      }
    }
    if (previous) previous->invalidate();
  }

  // The time-out of the request named tag passed. When no reply had settled it, the
  // miss counts; when that counts the server out, the delegate hears of it, so that a
  // server that never answers no longer holds the others back.
  static void replyOverdue(QNNetAssociation& self, long tag) EXCLUDES(self.d_->mutex) {
    {
      netclock::platform::MutexLock guard(self.d_->mutex);
      if (tag != self.d_->requestTag || self.d_->requestSettled) return;
      const bool before = netclock::ntp::mayYetAnswer(self.d_->reach);
      settleLocked(*self.d_, false);
      advancePollLocked(self, netclock::ntp::PollNews::Missed);
      if (netclock::ntp::mayYetAnswer(self.d_->reach) == before) return;
    }
    reportToDelegate(self);
  }

  // The socket's stamp of a request leaving; it replaces T1 while the request waits.
  static void requestLeft(QNNetAssociation& self, long tag,
                          const netclock::platform::WireStamp& sent) {
    netclock::platform::MutexLock guard(self.d_->mutex);
    if (tag != self.d_->requestTag || self.d_->answered) return;
    self.d_->requestSent = sent;
  }

  // The socket could not send the request: its fate until something else happens.
  static void requestFailed(QNNetAssociation& self, long tag, int osError) {
    netclock::platform::MutexLock guard(self.d_->mutex);
    if (tag != self.d_->requestTag) return;
    self.d_->socketError = osError;
    self.d_->lastFate.store(Fate::SocketError, std::memory_order_relaxed);
  }

  // Where the request about to leave goes; a host that is no numeric address matches
  // no datagram (and the socket refuses the send).
  static void aimRequestLocked(Private& d, const std::string& host, std::uint16_t port)
      REQUIRES(d.mutex) {
    d.requestAddress = netclock::platform::numericAddress(host, port);
  }

  // On the main loop, for each datagram the socket reads, before anything is copied or
  // verified: only the server that was asked may answer, from the port it was asked
  // on, and only a datagram whose origin is the last request's transmit field answers
  // it, once. A datagram from elsewhere or shorter than a packet changes nothing; one
  // of another origin (a forgery, or an answer to an older request) and a copy of the
  // answer already taken are dropped with that fate.
  static bool screen(QNNetAssociation& self, std::span<const unsigned char> datagram,
                     const netclock::platform::SocketAddress& from) EXCLUDES(self.d_->mutex) {
    netclock::platform::MutexLock guard(self.d_->mutex);
    if (!self.d_->requestAddress ||
        !netclock::platform::sameEndpoint(from, *self.d_->requestAddress)) {
      return false;
    }
    const std::optional<netclock::ntp::Reply> reply = netclock::ntp::parseReply(datagram);
    if (!reply) return false;
    if (reply->origin.wholeSeconds != self.d_->ntpClientSendTime.wholeSeconds ||
        reply->origin.fractSeconds != self.d_->ntpClientSendTime.fractSeconds) {
      self.d_->lastFate.store(Fate::OriginMismatch, std::memory_order_relaxed);
      return false;
    }
    if (self.d_->answered) {
      self.d_->lastFate.store(Fate::Duplicate, std::memory_order_relaxed);
      return false;
    }
    return true;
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
      send = keyed && self.d_->queryAfterKe && !self.d_->finished && !self.d_->refused;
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
      const timespec now = netclock::platform::wallClockNow();
      auto request = self.d_->nts->prepareRequest(netclock::ntp::timestampFromTimespec(now));
      if (!request) {
        // The request could not leave, as a refused send cannot (the session logs why).
        self.d_->socketError = EIO;
        self.d_->lastFate.store(Fate::SocketError, std::memory_order_relaxed);
        return;
      }
      tag = beginRequestLocked(*self.d_, now);
      bytes = std::move(*request);
      host = self.d_->nts->ntpAddress();
      port = self.d_->nts->ntpPort();
      aimRequestLocked(*self.d_, host, port);
    }
    self.d_->socket->sendData(bytes, host, port, tag);
    self.d_->socket->beginReceiving();
    armReplyDeadline(self, tag);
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
        self.d_->lastFate.store(Fate::NtsNak, std::memory_order_relaxed);
        return false;
      case netclock::nts::Session::Kind::Rejected:
        break;
    }
    self.d_->lastFate.store(Fate::Unauthenticated, std::memory_order_relaxed);
    return false;
  }
#endif

  // Handles one datagram that arrived at receiveTime, read as `arrival` says.
  static void decode(QNNetAssociation& self, std::span<const unsigned char> datagram,
                     const ntpTimestamp& receiveTime, const netclock::StampProvenance& arrival);

  // The published line, as publish() takes it.
  struct Line {
    double offset;
    double rate;
    double time;
  };

  static Line publishedLineLocked(const QNNetAssociation& self) REQUIRES(self.d_->mutex) {
    return {self.d_->offset.load(std::memory_order_relaxed),
            self.d_->offsetRate.load(std::memory_order_relaxed),
            self.d_->offsetTime.load(std::memory_order_relaxed)};
  }

  // Replaces what readers take together (active, trusty and the line), and the
  // offset's error. The mutex serialises writers; readers retry while the version is
  // odd or has moved.
  static void publish(QNNetAssociation& self, bool active, bool trusty, Line line, double error) {
    const std::uint32_t version = self.d_->readingVersion.load(std::memory_order_relaxed);
    self.d_->readingVersion.store(version + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    self.d_->active.store(active, std::memory_order_relaxed);
    self.d_->trusty.store(trusty, std::memory_order_relaxed);
    self.d_->offset.store(line.offset, std::memory_order_relaxed);
    self.d_->offsetRate.store(line.rate, std::memory_order_relaxed);
    self.d_->offsetTime.store(line.time, std::memory_order_relaxed);
    self.d_->offsetError.store(error, std::memory_order_relaxed);
    self.d_->readingVersion.store(version + 2, std::memory_order_release);
  }

  // The line's offset, in the filter's terms, at monotonic instant `now` (seconds).
  static double lineAt(const Line& line, double now) {
    if (std::isnan(line.time)) return line.offset;
    return line.offset + line.rate * (now - line.time);
  }

  // A wall-clock offset measured when the clocks read `clocks`, in the filter's terms.
  static double filterTerms(const QNNetAssociation& self, double offset,
                            const ClockReading& clocks) {
    return offset - 1e-9 * static_cast<double>(wallAhead(clocks) - self.d_->wallAheadAtStart);
  }

  // The local wall clock minus the server's clock when the clocks read `clocks`.
  static double localMinusServer(const QNNetAssociation& self, const Line& line,
                                 const ClockReading& clocks) {
    if (std::isnan(line.time)) return line.offset;
    return lineAt(line, monotonicSeconds(clocks)) +
           1e-9 * static_cast<double>(wallAhead(clocks) - self.d_->wallAheadAtStart);
  }

  // Whether the clock may use this source's model: trusted by its filter now, holding
  // an offset, and still heard (an accepted reply among its last eight requests).
  static bool usableLocked(const QNNetAssociation& self) REQUIRES(self.d_->mutex) {
    return self.d_->active.load(std::memory_order_relaxed) &&
           self.d_->trusty.load(std::memory_order_relaxed) &&
           netclock::ntp::reachable(self.d_->reach);
  }

  // Pushes a sample (in the filter's terms) taken at monotonic instant `time` through
  // the filter and publishes the finished line, with active turned on when the sample
  // came from an accepted reply. The sample errs by half the last accepted round trip,
  // at least the filter's minimum.
  static void applySample(QNNetAssociation& self, double sample, double time, bool accepted)
      REQUIRES(self.d_->mutex) {
    const double roundtrip = self.roundtrip();
    const netclock::ntp::FilterResult result = netclock::ntp::filterSample(
        self.d_->filter, sample, netclock::ntp::sampleError(roundtrip), roundtrip, time);
    self.d_->line = result;
    // A late reply to a paused association's last request keeps it inactive: its one
    // sample would age unseen.
    const bool active = (accepted || self.d_->active.load(std::memory_order_relaxed)) &&
                        !self.d_->paused;
    publish(self, active, result.trusty && !self.d_->refused,
            Line{result.offset, result.rate, result.time},
            result.error);
  }

  // What the association expects a sample taken at monotonic instant `at` to read, in
  // the filter's terms, and how far from it that may lie: the filter's line there and
  // its error while it trusts its server, nothing otherwise. The one place that says
  // what predicts a sample.
  struct Prediction {
    double offset;
    double error;
  };
  static Prediction predictionLocked(const QNNetAssociation& self, double at)
      REQUIRES(self.d_->mutex) {
    constexpr double kNothing = std::numeric_limits<double>::quiet_NaN();
    if (!self.d_->trusty.load(std::memory_order_relaxed)) return {kNothing, kNothing};
    return {lineAt(publishedLineLocked(self), at),
            self.d_->offsetError.load(std::memory_order_relaxed)};
  }

  // Moves the polling interval as what a settled request told says, within the
  // range that the server's stratum and its RATE replies allow. It takes effect from
  // the next rescheduling on.
  static void advancePollLocked(QNNetAssociation& self, netclock::ntp::PollNews told)
      REQUIRES(self.d_->mutex) {
    const auto range = netclock::ntp::pollRange(self.stratum(), self.d_->rateFloorIndex);
    self.setPollingIntervalIndex(netclock::ntp::nextPollIndex(
        self.pollingIntervalIndex(), netclock::ntp::settledNews(told, self.d_->reach), range));
  }

  // The next request after the current interval times a new wobble. Mutex held, so
  // that a finish() on another thread either comes first and is seen, or comes after.
  static void scheduleQueryLocked(QNNetAssociation& self) REQUIRES(self.d_->mutex) {
    if (self.d_->finished || self.d_->refused || self.d_->paused || !self.d_->repeatingTimer) {
      return;
    }
    self.setTimerWobbleFactor(newWobbleFactor());
    self.d_->repeatingTimer->setFireDate(dateAfterNow(netclock::ntp::nextRequestDelay(
        self.pollingIntervalIndex(), self.timerWobbleFactor(), self.d_->reach,
        self.d_->lastDatagramAt.has_value())));
  }

  // Seconds until this server may be asked again (RFC 4330's shortest interval since
  // the last request, or the start burst's), 0 when it may be now.
  static double untilMayAskLocked(const Private& d) REQUIRES(d.mutex) {
    if (!d.lastRequestAt) return 0.0;
    const double since =
        std::chrono::duration<double>(netclock::platform::monotonicNow() - *d.lastRequestAt)
            .count();
    const bool heard = d.lastDatagramAt.has_value();
    return std::max(0.0, netclock::ntp::shortestPollSeconds(d.reach, heard) - since);
  }

  // Stops polling until the clock needs the server again. Its samples are forgotten,
  // as at finish(), since they will be old by then: it is inactive meanwhile.
  static void pauseLocked(QNNetAssociation& self) REQUIRES(self.d_->mutex) {
    if (self.d_->paused) return;
    self.d_->paused = true;
    if (self.d_->repeatingTimer) self.d_->repeatingTimer->setFireDateDistantFuture();
    netclock::ntp::fillEmpty(self.d_->filter);
    publish(self, false, self.d_->trusty.load(std::memory_order_relaxed),
            publishedLineLocked(self), self.d_->offsetError.load(std::memory_order_relaxed));
  }

  // Polls again from the start of the schedule, as soon as RFC 4330 allows; a server
  // that was not answering keeps the interval it had backed off to.
  static void resumeLocked(QNNetAssociation& self) REQUIRES(self.d_->mutex) {
    if (!self.d_->paused) return;
    self.d_->paused = false;
    if (self.d_->finished || self.d_->refused || !self.d_->repeatingTimer) return;
    if (netclock::ntp::reachable(self.d_->reach)) {
      self.setPollingIntervalIndex(
          netclock::ntp::pollRange(self.stratum(), self.d_->rateFloorIndex).shortest);
    }
    self.setTimerWobbleFactor(newWobbleFactor());
    self.d_->repeatingTimer->setFireDate(
        dateAfterNow(untilMayAskLocked(*self.d_) +
                     self.timerWobbleFactor() * netclock::firstRequestDelay()));
  }

  // The first request after netclock::firstRequestDelay() times a new wobble.
  static void scheduleFirstQueryLocked(QNNetAssociation& self) REQUIRES(self.d_->mutex) {
    self.setTimerWobbleFactor(newWobbleFactor());
    self.d_->repeatingTimer->setFireDate(
        dateAfterNow(self.timerWobbleFactor() * netclock::firstRequestDelay()));
  }

  // Acts on a kiss-o'-death: RATE slows polling now, DENY and RSTR end it. A refused
  // association stays active (only finish() ends that) but untrusted, so the clock
  // prunes it as it prunes any untrusted one.
  static void obeyKiss(QNNetAssociation& self, Fate fate) REQUIRES(self.d_->mutex) {
    if (fate == Fate::KissRate) {
      self.d_->rateFloorIndex = netclock::ntp::slowerPollIndex(self.pollingIntervalIndex());
      self.setPollingIntervalIndex(self.d_->rateFloorIndex);
      scheduleQueryLocked(self);
    } else if (netclock::ntp::isFinalKiss(fate)) {
      if (netclock::platform::logging()) {
        char line[320];
        std::snprintf(line, sizeof line, "%s answered %s: never asked again",
                      self.d_->server.c_str(), netclock::replyFateText(fate));
        netclock::platform::logMessage(netclock::LogLevel::Info, "association", line);
      }
      self.d_->refused = true;
      publish(self, self.d_->active.load(std::memory_order_relaxed), false,
              publishedLineLocked(self), self.d_->offsetError.load(std::memory_order_relaxed));
      if (self.d_->repeatingTimer) self.d_->repeatingTimer->setFireDateDistantFuture();
    }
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
    auto association = association_.lock();
    if (!association || !screen(*association, datagram, from)) return;
    decode(*association, datagram, netclock::ntp::timestampFromTimespec(arrival.time),
           arrival.provenance);
  }
  void udpSocketDidSend(long tag, const netclock::platform::WireStamp& sent) override {
    if (auto association = association_.lock()) requestLeft(*association, tag, sent);
  }
  void udpSocketDidFail(long tag, int osError) override {
    if (auto association = association_.lock()) requestFailed(*association, tag, osError);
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
  {
    netclock::platform::MutexLock guard(d_->mutex);
    if (d_->refused) {
      previous = std::move(timer);
    } else {
      netclock::ntp::fillEmpty(d_->filter);
      previous = std::exchange(d_->repeatingTimer, timer);
      d_->finished = false;
      if (d_->enabledBefore) {
        Private::scheduleQueryLocked(*this);
      } else {
        Private::scheduleFirstQueryLocked(*this);
        d_->enabledBefore = true;
      }
      setPollingIntervalIndex(std::max(kPollingIndexAfterEnable, d_->rateFloorIndex));
#if NETCLOCK_WITH_NTS
      // The keys must be there before the first request leaves.
      if (d_->nts) Private::startKeyExchangeLocked(*this, false);
#endif
    }
  }
  // A second enable replaces the first timer rather than leaving two polling.
  if (previous) previous->invalidate();
}

void QNNetAssociation::finish() {
  netclock::platform::MutexLock guard(d_->mutex);
  d_->finished = true;
#if NETCLOCK_WITH_NTS
  if (d_->nts) {
    d_->queryAfterKe = false;
    if (d_->nts->keyExchangeRunning()) Private::abandonKeyExchangeLocked(*this);
  }
#endif
  if (d_->repeatingTimer) d_->repeatingTimer->setFireDateDistantFuture();
  netclock::ntp::fillEmpty(d_->filter);
  Private::publish(*this, false, d_->trusty.load(std::memory_order_relaxed),
                   Private::publishedLineLocked(*this),
                   d_->offsetError.load(std::memory_order_relaxed));
}

void QNNetAssociation::queryTimeServer() {
  {
    netclock::platform::MutexLock guard(d_->mutex);
    if (d_->finished || d_->refused || d_->paused) return;
    // A request that left out of turn (one that waited for a key exchange) moves this
    // one on: no server is asked twice within the shortest interval.
    if (const double wait = Private::untilMayAskLocked(*d_); wait > 0.0) {
      if (d_->repeatingTimer) d_->repeatingTimer->setFireDate(dateAfterNow(wait));
      return;
    }
  }
  sendTimeQuery();
  netclock::platform::MutexLock guard(d_->mutex);
  Private::scheduleQueryLocked(*this);
}

void QNNetAssociation::sendTimeQuery() {
#if NETCLOCK_WITH_NTS
  if (d_->nts) {
    Private::sendNtsQuery(*this);
    return;
  }
#endif
  const std::uint16_t port = netclock::ntpPort();
  const timespec now = netclock::platform::wallClockNow();
  long tag = 0;
  {
    netclock::platform::MutexLock guard(d_->mutex);
    Private::aimRequestLocked(*d_, d_->server, port);
    tag = Private::beginRequestLocked(*d_, now);
  }
  const auto packet = netclock::ntp::buildRequest(netclock::ntp::timestampFromTimespec(now));
  d_->socket->sendData(packet, d_->server, port, tag);
  d_->socket->beginReceiving();
  Private::armReplyDeadline(*this, tag);
}

std::array<unsigned char, 48> QNNetAssociation::createPacket() {
  const timespec now = netclock::platform::wallClockNow();
  {
    netclock::platform::MutexLock guard(d_->mutex);
    Private::beginRequestLocked(*d_, now);
  }
  return netclock::ntp::buildRequest(netclock::ntp::timestampFromTimespec(now));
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
  // A short datagram is dropped before it changes anything.
  const std::optional<netclock::ntp::Reply> reply = netclock::ntp::parseReply(datagram);
  if (!reply) return;
  {
    netclock::platform::MutexLock guard(self.d_->mutex);
    // The verdict is a pure function of the reply and the times; its origin check is
    // the one that tells whether the reply answers the last request.
    const netclock::ntp::Verdict verdict = netclock::ntp::judgeReply(
        *reply, self.d_->ntpClientSendTime,
        netclock::ntp::timestampFromTimespec(self.d_->requestSent.time), receiveTime);
    const bool answersLastRequest = verdict.fate != Fate::OriginMismatch;
    // A copy of the reply already taken changes nothing at all.
    if (answersLastRequest && self.d_->answered) {
      self.d_->lastFate.store(Fate::Duplicate, std::memory_order_relaxed);
      return;
    }
    self.d_->ntpClientRecvTime = receiveTime;
    self.setStratum(reply->stratum);
    self.d_->dispersion.store(reply->dispersionMs, std::memory_order_release);
    self.d_->rootDelay = reply->rootDelaySeconds;
    self.d_->referenceId = reply->referenceId;
    self.d_->leap = reply->leap;
    self.d_->lastDatagramAt = netclock::platform::monotonicNow();
    self.d_->ntpServerBaseTime = reply->reference;
    if (!answersLastRequest) {
      self.d_->lastFate.store(Fate::OriginMismatch, std::memory_order_relaxed);
      return;
    }
    self.d_->answered = true;
#if NETCLOCK_WITH_NTS
    if (self.d_->nts) self.d_->nts->addCookies(std::move(ntsCookies));
#endif
    self.d_->ntpServerRecvTime = reply->receive;
    self.d_->ntpServerSendTime = reply->transmit;
    self.d_->lastFate.store(verdict.fate, std::memory_order_relaxed);
    self.d_->transmitStamp = self.d_->requestSent.provenance;
    self.d_->arrivalStamp = arrival;
    const bool accepted = verdict.fate == Fate::Accepted;
    Private::replyCameLocked(*self.d_, accepted);
    if (accepted) {
      self.d_->roundtrip.store(verdict.roundtrip, std::memory_order_release);
      self.d_->errorBound = verdict.roundtrip / 2.0 + reply->rootDelaySeconds / 2.0 +
                            reply->dispersionMs / 1000.0;
    }
    const ClockReading clocks = readClocks();
    const double sample = accepted ? Private::filterTerms(self, verdict.offset, clocks)
                                   : std::numeric_limits<double>::infinity();
    const double taken = sampleTime(receiveTime, accepted ? verdict.roundtrip : 0.0, clocks);
    const Prediction prediction = predictionLocked(self, taken);
    Private::applySample(self, sample, taken, accepted);
    // A RATE reply sets the interval itself.
    if (verdict.fate != Fate::KissRate) {
      Private::advancePollLocked(
          self, accepted ? netclock::ntp::judgeSample(
                               sample, netclock::ntp::sampleError(verdict.roundtrip),
                               prediction.offset, prediction.error)
                         : netclock::ntp::PollNews::Missed);
    }
    Private::obeyKiss(self, verdict.fate);
  }
  Private::reportToDelegate(self);
}

void QNNetAssociation::calculateTrusty() {
  netclock::platform::MutexLock guard(d_->mutex);
  const double now = monotonicSeconds(readClocks());
  Private::applySample(*this, Private::lineAt(Private::publishedLineLocked(*this), now), now,
                       false);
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
    const Private::Line line{d_->offset.load(std::memory_order_relaxed),
                             d_->offsetRate.load(std::memory_order_relaxed),
                             d_->offsetTime.load(std::memory_order_relaxed)};
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & 1u) == 0 && d_->readingVersion.load(std::memory_order_relaxed) == before) {
      return Reading{active, trusty, Private::localMinusServer(*this, line, readClocks())};
    }
    std::this_thread::yield();
  }
}

netclock::ntp::SourceModel QNNetAssociation::sourceModel() const {
  netclock::platform::MutexLock guard(d_->mutex);
  const netclock::ntp::FilterResult line = d_->line;
  netclock::ntp::SourceModel model;
  if (!std::isnan(line.time) && std::isfinite(line.offset)) {
    model.sampleTime = line.time;
    // The filter's offsets are the wall clock's less its lead at the start.
    model.offset = line.offset - 1e-9 * static_cast<double>(d_->wallAheadAtStart);
    model.rate = line.rate;
    model.rateError = line.rateError;
    model.jitter = line.jitter;
  }
  model.rootDistance = d_->errorBound;
  model.usable = Private::usableLocked(*this);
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
  const unsigned char bytes[4] = {static_cast<unsigned char>(id >> 24),
                                  static_cast<unsigned char>(id >> 16),
                                  static_cast<unsigned char>(id >> 8),
                                  static_cast<unsigned char>(id)};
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
  facts.reach = d_->reach.bits;
  facts.errorBound = d_->errorBound;
  facts.leap = d_->leap;
  if (!d_->lastDatagramAt) {
    facts.rootDelay = facts.rootDispersion = facts.sinceLastReply = kNone;
    return facts;
  }
  facts.referenceId = referenceIdText(d_->referenceId, stratum());
  facts.rootDelay = d_->rootDelay;
  facts.rootDispersion = dispersion() / 1000.0;
  facts.sinceLastReply = std::chrono::duration<double>(netclock::platform::monotonicNow() -
                                                       *d_->lastDatagramAt)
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
  d_->pollingIntervalIndex.store(index, std::memory_order_release);
}

void QNNetAssociation::setStratum(int stratum) {
  d_->stratum.store(stratum, std::memory_order_release);
}

void QNNetAssociation::setTimerWobbleFactor(double factor) {
  d_->timerWobbleFactor.store(factor, std::memory_order_release);
}

std::int16_t QNNetAssociation::fifoIndex() const {
  netclock::platform::MutexLock guard(d_->mutex);
  return d_->filter.fifoIndex;
}

void QNNetAssociation::setFifoIndex(std::int16_t index) {
  netclock::platform::MutexLock guard(d_->mutex);
  d_->filter.fifoIndex = index;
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
           netclock::platform::osErrorText(d_->socketError);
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
  return d_->transmitStamp;
}

netclock::StampProvenance QNNetAssociation::arrivalStamp() const {
  netclock::platform::MutexLock guard(d_->mutex);
  return d_->arrivalStamp;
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
  if (!association.d_->nts || association.d_->finished || association.d_->refused ||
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
  return association.d_->reach;
}

bool PollLink::polled(const QNNetAssociation& association) {
  netclock::platform::MutexLock guard(association.d_->mutex);
  return !association.d_->paused;
}

void PollLink::setPolled(QNNetAssociation& association, bool polled) {
  netclock::platform::MutexLock guard(association.d_->mutex);
  if (polled) {
    QNNetAssociation::Private::resumeLocked(association);
  } else {
    QNNetAssociation::Private::pauseLocked(association);
  }
}

void NtsClockLink::authenticatedSynchronisation() noexcept {
#if NETCLOCK_WITH_NTS
  netclock::nts::certificateTimePolicy().authenticatedSynchronisation();
#endif
}

}  // namespace netclock::ntp
