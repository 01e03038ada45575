// SPDX-License-Identifier: MIT
// The association's protocol state, as events in and actions out.
#include "ntp/association_core.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ntp/reply_decoder.h"
#include "wire/packet.h"

namespace netclock::ntp {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

double monotonicSeconds(std::chrono::nanoseconds monotonic) noexcept {
  return std::chrono::duration<double>(monotonic).count();
}

// The monotonic instant, in seconds, that a sample stands for: half its round trip
// before its reply arrived at receiveTime (T4, a wall-clock stamp), which the clocks
// read at decoding convert.
double sampleTime(const ntpTimestamp& receiveTime, double roundtrip,
                  const ClockReading& clocks) noexcept {
  const ntpTimestamp now = timestampFromTimespec(clocks.wall);
  return monotonicSeconds(clocks.monotonic) - ntpDiffSeconds(&receiveTime, &now) - roundtrip / 2.0;
}

bool sameTimestamp(const ntpTimestamp& a, const ntpTimestamp& b) noexcept {
  return a.wholeSeconds == b.wholeSeconds && a.fractSeconds == b.fractSeconds;
}

}  // namespace

AssociationCore::AssociationCore(Config config) noexcept
    : config_(config),
      published_{false, false, Line{kInfinity, 0.0, kNaN}, kNaN},
      line_{kInfinity, kNaN, kNaN, kNaN, kNaN, false},
      errorBound_(kNaN) {}

double AssociationCore::lineAt(const Line& line, double now) noexcept {
  if (std::isnan(line.time)) return line.offset;
  return line.offset + line.rate * (now - line.time);
}

bool AssociationCore::usable() const noexcept {
  return published_.active && published_.trusty && reachable(reach_);
}

void AssociationCore::setFate(ReplyFate fate, Actions& actions) noexcept {
  fate_ = fate;
  actions.push(FateChanged{fate});
}

void AssociationCore::publish(Published reading, Actions& actions) noexcept {
  published_ = reading;
  actions.push(PublishReading{});
}

// Puts the last request into the reach register, once.
void AssociationCore::settle(bool answered) noexcept {
  if (requestSettled_) return;
  requestSettled_ = true;
  reach_ = ntp::settle(reach_, answered);
}

// The reply the last request had, settled by its fate. One accepted after the
// time-out had settled the request still counts: no newer request went out.
void AssociationCore::replyCame(bool accepted) noexcept {
  if (!requestSettled_) {
    settle(accepted);
  } else if (accepted) {
    reach_.bits |= 1u;
  }
}

// Moves the polling interval as what a settled request told says, within the range
// that the server's stratum and its RATE replies allow. It takes effect from the next
// rescheduling on.
void AssociationCore::advancePoll(PollNews told) noexcept {
  pollIndex_ =
      nextPollIndex(pollIndex_, settledNews(told, reach_), pollRange(stratum_, rateFloorIndex_));
}

// Seconds until this server may be asked again (RFC 4330's shortest interval since the
// last request, or the start burst's), 0 when it may be now.
double AssociationCore::untilMayAsk(std::chrono::nanoseconds monotonicNow) const noexcept {
  if (!lastRequestAt_) return 0.0;
  const double since = monotonicSeconds(monotonicNow - *lastRequestAt_);
  return std::max(0.0, shortestPollSeconds(reach_, lastDatagramAt_.has_value()) - since);
}

// The next request after the current interval times a new wobble.
void AssociationCore::scheduleQuery(const WobbleSource& wobble, Actions& actions) {
  if (finished_ || refused_ || paused_ || !enabledBefore_) return;
  wobble_ = wobble();
  actions.push(
      ArmPollTimer{nextRequestDelay(pollIndex_, wobble_, reach_, lastDatagramAt_.has_value())});
}

long AssociationCore::beginRequest(const ClockReading& now) {
  origin_ = timestampFromTimespec(now.wall);
  sentTime_ = now.wall;
  sentProvenance_ = config_.sendReading;
  answered_ = false;
  lastRequestAt_ = now.monotonic;
  // A request still unsettled when the next leaves had no reply in time.
  settle(false);
  requestSettled_ = false;
  return ++requestTag_;
}

Actions AssociationCore::sendRequest(const ClockReading& now) {
  const long tag = beginRequest(now);
  Actions actions;
  actions.push(SendRequest{buildRequest(origin_), tag});
  actions.push(ArmReplyDeadline{tag, kReplyTimeoutSeconds});
  return actions;
}

Actions AssociationCore::requestNotMade(int osError) {
  Actions actions;
  socketError_ = osError;
  setFate(ReplyFate::SocketError, actions);
  return actions;
}

AssociationCore::PollStep AssociationCore::pollDue(std::chrono::nanoseconds monotonicNow) const {
  PollStep step{false, {}};
  if (finished_ || refused_ || paused_) return step;
  // A request that left out of turn (one that waited for a key exchange) moves this
  // one on: no server is asked twice within the shortest interval.
  if (const double wait = untilMayAsk(monotonicNow); wait > 0.0) {
    step.actions.push(ArmPollTimer{wait});
    return step;
  }
  step.go = true;
  return step;
}

Actions AssociationCore::scheduleNext(const WobbleSource& wobble) {
  Actions actions;
  scheduleQuery(wobble, actions);
  return actions;
}

Actions AssociationCore::onTimer(const ClockReading& now, const WobbleSource& wobble) {
  PollStep step = pollDue(now.monotonic);
  if (!step.go) return step.actions;
  Actions actions = sendRequest(now);
  scheduleQuery(wobble, actions);
  return actions;
}

void AssociationCore::onSendStamp(long tag, const timespec& sent,
                                  const StampProvenance& provenance) {
  if (tag != requestTag_ || answered_) return;
  sentTime_ = sent;
  sentProvenance_ = provenance;
}

Actions AssociationCore::onSendFailed(long tag, int osError) {
  if (tag != requestTag_) return {};
  return requestNotMade(osError);
}

bool AssociationCore::awaiting(long tag) const noexcept {
  return tag == requestTag_ && !requestSettled_;
}

// When no reply had settled the request, the miss counts; when that counts the server
// out, the clock hears of it, so that a server that never answers no longer holds the
// others back.
Actions AssociationCore::onReplyTimeout(long tag) {
  Actions actions;
  if (!awaiting(tag)) return actions;
  const bool before = mayYetAnswer(reach_);
  settle(false);
  advancePoll(PollNews::Missed);
  if (mayYetAnswer(reach_) != before) actions.push(ReportToClock{});
  return actions;
}

bool AssociationCore::screen(std::span<const unsigned char> datagram, bool fromAskedEndpoint,
                             Actions& actions) {
  if (!fromAskedEndpoint) return false;
  const std::optional<Reply> reply = parseReply(datagram);
  if (!reply) return false;
  if (!sameTimestamp(reply->origin, origin_)) {
    setFate(ReplyFate::OriginMismatch, actions);
    return false;
  }
  if (answered_) {
    setFate(ReplyFate::Duplicate, actions);
    return false;
  }
  return true;
}

Actions AssociationCore::datagramDropped(ReplyFate fate) {
  Actions actions;
  setFate(fate, actions);
  return actions;
}

Actions AssociationCore::onDatagram(std::span<const unsigned char> datagram, bool fromAskedEndpoint,
                                    const ntpTimestamp& receiveTime, const StampProvenance& arrival,
                                    const ClockReading& now, const WobbleSource& wobble) {
  Actions actions;
  if (!screen(datagram, fromAskedEndpoint, actions)) return actions;
  return onReply(datagram, receiveTime, arrival, now, wobble);
}

// Pushes a sample (in the filter's terms) taken at monotonic instant `time` through the
// filter and publishes the finished line, with active turned on when the sample came
// from an accepted reply. The sample errs by half the last accepted round trip, at
// least the filter's minimum.
void AssociationCore::applySample(double sample, double time, bool accepted,
                                  Actions& actions) noexcept {
  const FilterResult result =
      filterSample(filter_, sample, sampleError(roundtrip_), roundtrip_, time);
  line_ = result;
  // A late reply to a paused association's last request keeps it inactive: its one
  // sample would age unseen.
  const bool active = (accepted || published_.active) && !paused_;
  publish({active, result.trusty && !refused_, Line{result.offset, result.rate, result.time},
           result.error},
          actions);
}

// Acts on a kiss-o'-death: RATE slows polling now, DENY and RSTR end it. A refused
// association stays active (only finish() ends that) but untrusted, so the clock prunes
// it as it prunes any untrusted one.
void AssociationCore::obeyKiss(ReplyFate fate, const WobbleSource& wobble, Actions& actions) {
  if (fate == ReplyFate::KissRate) {
    rateFloorIndex_ = slowerPollIndex(pollIndex_);
    pollIndex_ = rateFloorIndex_;
    scheduleQuery(wobble, actions);
  } else if (isFinalKiss(fate)) {
    actions.push(ServerRefused{fate});
    refused_ = true;
    publish({published_.active, false, published_.line, published_.error}, actions);
    actions.push(ParkPollTimer{});
  }
}

Actions AssociationCore::onReply(std::span<const unsigned char> datagram,
                                 const ntpTimestamp& receiveTime, const StampProvenance& arrival,
                                 const ClockReading& now, const WobbleSource& wobble) {
  Actions actions;
  // A short datagram is dropped before it changes anything.
  const std::optional<Reply> reply = parseReply(datagram);
  if (!reply) return actions;
  // The verdict is a pure function of the reply and the times; its origin check is the
  // one that tells whether the reply answers the last request.
  const Verdict verdict =
      judgeReply(*reply, origin_, timestampFromTimespec(sentTime_), receiveTime);
  const bool answersLastRequest = verdict.fate != ReplyFate::OriginMismatch;
  // A copy of the reply already taken changes nothing at all.
  if (answersLastRequest && answered_) {
    setFate(ReplyFate::Duplicate, actions);
    return actions;
  }
  stratum_ = reply->stratum;
  dispersionMs_ = reply->dispersionMs;
  rootDelay_ = reply->rootDelaySeconds;
  referenceId_ = reply->referenceId;
  leap_ = reply->leap;
  lastDatagramAt_ = now.monotonic;
  if (!answersLastRequest) {
    setFate(ReplyFate::OriginMismatch, actions);
    return actions;
  }
  answered_ = true;
  actions.push(RequestAnswered{});
  setFate(verdict.fate, actions);
  transmitStamp_ = sentProvenance_;
  arrivalStamp_ = arrival;
  const bool accepted = verdict.fate == ReplyFate::Accepted;
  replyCame(accepted);
  if (accepted) {
    roundtrip_ = verdict.roundtrip;
    errorBound_ =
        verdict.roundtrip / 2.0 + reply->rootDelaySeconds / 2.0 + reply->dispersionMs / 1000.0;
  }
  const double sample =
      accepted
          ? verdict.offset - 1e-9 * static_cast<double>(wallAhead(now) - config_.wallAheadAtStart)
          : kInfinity;
  const double taken = sampleTime(receiveTime, accepted ? verdict.roundtrip : 0.0, now);
  // What a sample taken then was expected to read, and how far from it it may lie: the
  // line there and its error while the server is trusted, nothing otherwise.
  const bool predicted = published_.trusty;
  const double predictedOffset = predicted ? lineAt(published_.line, taken) : kNaN;
  const double predictionError = predicted ? published_.error : kNaN;
  applySample(sample, taken, accepted, actions);
  // A RATE reply sets the interval itself.
  if (verdict.fate != ReplyFate::KissRate) {
    advancePoll(accepted ? judgeSample(sample, sampleError(verdict.roundtrip), predictedOffset,
                                       predictionError)
                         : PollNews::Missed);
  }
  obeyKiss(verdict.fate, wobble, actions);
  actions.push(ReportToClock{});
  return actions;
}

Actions AssociationCore::recheck(double nowSeconds) {
  Actions actions;
  applySample(lineAt(published_.line, nowSeconds), nowSeconds, false, actions);
  return actions;
}

Actions AssociationCore::onEnable(const WobbleSource& wobble, double firstDelay) {
  Actions actions;
  if (refused_) return actions;
  fillEmpty(filter_);
  finished_ = false;
  if (enabledBefore_) {
    scheduleQuery(wobble, actions);
  } else {
    wobble_ = wobble();
    actions.push(ArmPollTimer{wobble_ * firstDelay});
    enabledBefore_ = true;
  }
  pollIndex_ = std::max(kPollIndexAfterEnable, rateFloorIndex_);
  return actions;
}

Actions AssociationCore::onFinish() {
  Actions actions;
  finished_ = true;
  actions.push(ParkPollTimer{});
  fillEmpty(filter_);
  publish({false, published_.trusty, published_.line, published_.error}, actions);
  return actions;
}

// Its samples are forgotten, as at finish(), since they will be old by the time the
// clock needs the server again: it is inactive meanwhile.
Actions AssociationCore::onPause() {
  Actions actions;
  if (paused_) return actions;
  paused_ = true;
  actions.push(ParkPollTimer{});
  fillEmpty(filter_);
  publish({false, published_.trusty, published_.line, published_.error}, actions);
  return actions;
}

// Polls again from the start of the schedule, as soon as RFC 4330 allows; a server that
// was not answering keeps the interval it had backed off to.
Actions AssociationCore::onResume(std::chrono::nanoseconds monotonicNow, const WobbleSource& wobble,
                                  double firstDelay) {
  Actions actions;
  if (!paused_) return actions;
  paused_ = false;
  if (finished_ || refused_ || !enabledBefore_) return actions;
  if (reachable(reach_)) pollIndex_ = pollRange(stratum_, rateFloorIndex_).shortest;
  wobble_ = wobble();
  actions.push(ArmPollTimer{untilMayAsk(monotonicNow) + wobble_ * firstDelay});
  return actions;
}

}  // namespace netclock::ntp
