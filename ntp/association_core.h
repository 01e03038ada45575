// SPDX-License-Identifier: MIT
// The protocol state of one association, without any I/O: the request in flight, the
// reach register, the filter and its published line, the polling interval and its
// floors, the server's facts. Events come in with the clocks' readings (and, where a
// new interval is drawn, a source of the wobble); what the association must do about
// them comes back as actions, for its owner to carry out on the socket, the timers
// and the delegate. Nothing here reads a clock, draws a random number or calls out.
// Not thread-safe: the owner serialises the calls (QNNetAssociation under its mutex).
#pragma once

#include <array>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <variant>

#include "netclock/ntp_time.h"
#include "netclock/reply_fate.h"
#include "netclock/wire_stamp.h"
#include "ntp/poll_schedule.h"
#include "ntp/reachability.h"
#include "ntp/sample_filter.h"

namespace netclock::ntp {

// The time-out of a request: without an accepted reply by then, it settles unanswered.
inline constexpr double kReplyTimeoutSeconds = 2.0;
// The index the schedule takes on enable(), unless a RATE floor is higher.
inline constexpr int kPollIndexAfterEnable = 4;

// The wall clock and the monotonic clock, read one right after the other.
struct ClockReading {
  timespec wall{};
  std::chrono::nanoseconds monotonic{};
};

// How far the wall clock is ahead of the monotonic clock, in nanoseconds; it changes
// only when the wall clock is stepped or slewed.
constexpr std::int64_t wallAhead(const ClockReading& clocks) noexcept {
  return std::int64_t{clocks.wall.tv_sec} * 1'000'000'000 + clocks.wall.tv_nsec -
         clocks.monotonic.count();
}

// Draws a wobble factor (0.75 to 1.25) when the core picks a new interval; called only
// then, so that a seeded source gives the same schedule whatever else happens.
using WobbleSource = std::function<double()>;

// Send this request (its 48 bytes) to the server; tag names it in the socket's reports.
struct SendRequest {
  std::array<unsigned char, 48> bytes;
  long tag;
};
// Set the polling timer to fire this many seconds from now.
struct ArmPollTimer {
  double delaySeconds;
};
// Set the polling timer to the distant future: no request until told otherwise.
struct ParkPollTimer {};
// Arm the time-out of the request named tag; when it passes, call onReplyTimeout(tag).
struct ArmReplyDeadline {
  long tag;
  double seconds;
};
// Tell the delegate (the clock) that the association has news.
struct ReportToClock {};
// What became of the last datagram or request is now fate.
struct FateChanged {
  ReplyFate fate;
};
// The published reading (see AssociationCore::Published) was replaced.
struct PublishReading {};
// The server refused the association for good with this kiss code.
struct ServerRefused {
  ReplyFate kiss;
};
// The reply answered the last request: what came with it (NTS cookies) counts.
struct RequestAnswered {};

using Action =
    std::variant<SendRequest, ArmPollTimer, ParkPollTimer, ArmReplyDeadline, ReportToClock,
                 FateChanged, PublishReading, ServerRefused, RequestAnswered>;

// The actions of one event, in the order they are to be carried out. Fixed room, so
// that no event allocates.
class Actions {
 public:
  static constexpr std::size_t kCapacity = 8;
  void push(Action action) noexcept {
    assert(count_ < kCapacity);
    items_[count_++] = action;
  }
  void append(const Actions& more) noexcept {
    for (const Action& action : more) push(action);
  }
  const Action* begin() const noexcept { return items_.data(); }
  const Action* end() const noexcept { return items_.data() + count_; }
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }

 private:
  std::array<Action, kCapacity> items_{};
  std::size_t count_ = 0;
};

class AssociationCore {
 public:
  struct Config {
    // The wall clock's lead on the monotonic clock, in nanoseconds, when the
    // association was made: the filter's samples are the wall-clock offsets less any
    // change of that lead since, so that a step of the wall clock moves no sample
    // against the others, and its line is against the monotonic clock.
    std::int64_t wallAheadAtStart = 0;
    // How a wall-clock reading taken when a request leaves stands as its T1, until
    // the socket reports the request's own stamp.
    StampProvenance sendReading{};
  };

  // The filter's line: its offset (in the filter's terms) at `time`, a monotonic
  // instant in seconds, changing by `rate` every second. With time NaN the offset is a
  // plain value (+infinity before a sample, NaN, 0.0) that does not move.
  struct Line {
    double offset;
    double rate;
    double time;
  };
  // What readers on other threads take together: replaced by each filter pass,
  // finish(), pause and refusal (each signalled by PublishReading).
  struct Published {
    bool active;
    bool trusty;
    Line line;
    double error;
  };

  explicit AssociationCore(Config config) noexcept;

  // The host's polling timer fired: unless finished, refused or paused, a request now
  // (or, within the shortest interval since the last, the timer moved to its end), and
  // the next one scheduled.
  Actions onTimer(const ClockReading& now, const WobbleSource& wobble);
  // The pieces of onTimer, for a host that makes its requests itself (NTS): whether
  // a request may go now (go; else the actions say when to look again)...
  struct PollStep {
    bool go;
    Actions actions;
  };
  PollStep pollDue(std::chrono::nanoseconds monotonicNow) const;
  // ...and, once it went, the next one.
  Actions scheduleNext(const WobbleSource& wobble);
  // A plain request leaves now: its bytes, and its time-out.
  Actions sendRequest(const ClockReading& now);
  // Starts a request whose transmit field is now.wall; answers its tag. For a host
  // that makes the bytes itself.
  long beginRequest(const ClockReading& now);
  // The request about to leave could not be made (errno osError): its fate.
  Actions requestNotMade(int osError);

  // The socket's stamp of the request named tag leaving: T1 while it waits.
  void onSendStamp(long tag, const timespec& sent, const StampProvenance& provenance);
  // The socket could not send the request named tag.
  Actions onSendFailed(long tag, int osError);
  // The time-out of the request named tag passed.
  Actions onReplyTimeout(long tag);
  // Whether the request named tag is the last one and still waits for its reply.
  bool awaiting(long tag) const noexcept;

  // A datagram the socket read, before anything is copied or verified: only one from
  // the endpoint that was asked (fromAskedEndpoint) may answer, and only one whose
  // origin is the last request's transmit field, once. True when it goes on to
  // onReply; a datagram from elsewhere or shorter than a packet changes nothing, one of
  // another origin and a copy of the answer already taken are dropped with that fate.
  bool screen(std::span<const unsigned char> datagram, bool fromAskedEndpoint, Actions& actions);
  // The host dropped a datagram by a check of its own (NTS verification) with this fate.
  Actions datagramDropped(ReplyFate fate);
  // A datagram handled as a reply, arrived at receiveTime (T4) and read as `arrival`
  // says; `now` is the clocks read as it is decoded.
  Actions onReply(std::span<const unsigned char> datagram, const ntpTimestamp& receiveTime,
                  const StampProvenance& arrival, const ClockReading& now,
                  const WobbleSource& wobble);
  // screen(), then onReply() for a datagram that passes.
  Actions onDatagram(std::span<const unsigned char> datagram, bool fromAskedEndpoint,
                     const ntpTimestamp& receiveTime, const StampProvenance& arrival,
                     const ClockReading& now, const WobbleSource& wobble);
  // Pushes the published line, read at monotonic instant nowSeconds, into the filter
  // as one more sample and decides trust anew; active is left as it is.
  Actions recheck(double nowSeconds);

  // Polling starts (the host has its timer): the first time after firstDelay seconds
  // times a wobble, later the current interval's.
  Actions onEnable(const WobbleSource& wobble, double firstDelay);
  // Polling stops; the filter is emptied and the association turns inactive.
  Actions onFinish();
  // The clock does not need this server for now / needs it again.
  Actions onPause();
  Actions onResume(std::chrono::nanoseconds monotonicNow, const WobbleSource& wobble,
                   double firstDelay);

  // The filter's line at monotonic instant `now` (seconds), in the filter's terms.
  static double lineAt(const Line& line, double now) noexcept;

  const Published& published() const noexcept { return published_; }
  ReplyFate fate() const noexcept { return fate_; }
  int socketError() const noexcept { return socketError_; }
  bool finished() const noexcept { return finished_; }
  bool refused() const noexcept { return refused_; }
  bool paused() const noexcept { return paused_; }
  Reach reach() const noexcept { return reach_; }
  // Whether the clock may use this source's model: trusted by its filter, active, and
  // still heard.
  bool usable() const noexcept;
  const FilterResult& filterResult() const noexcept { return line_; }
  std::int16_t fifoIndex() const noexcept { return filter_.fifoIndex; }
  void setFifoIndex(std::int16_t index) noexcept { filter_.fifoIndex = index; }

  int pollIndex() const noexcept { return pollIndex_; }
  void setPollIndex(int index) noexcept { pollIndex_ = index; }
  int stratum() const noexcept { return stratum_; }
  void setStratum(int stratum) noexcept { stratum_ = stratum; }
  double wobble() const noexcept { return wobble_; }
  void setWobble(double factor) noexcept { wobble_ = factor; }
  // The last datagram's root dispersion (ms); the last accepted reply's round trip (s).
  double dispersionMs() const noexcept { return dispersionMs_; }
  double roundtrip() const noexcept { return roundtrip_; }

  // The server's facts from its last datagram.
  std::uint32_t referenceId() const noexcept { return referenceId_; }
  double rootDelay() const noexcept { return rootDelay_; }
  int leap() const noexcept { return leap_; }
  std::optional<std::chrono::nanoseconds> lastDatagramAt() const noexcept {
    return lastDatagramAt_;
  }
  double errorBound() const noexcept { return errorBound_; }
  StampProvenance transmitStamp() const noexcept { return transmitStamp_; }
  StampProvenance arrivalStamp() const noexcept { return arrivalStamp_; }

 private:
  void settle(bool answered) noexcept;
  void replyCame(bool accepted) noexcept;
  void advancePoll(PollNews told) noexcept;
  double untilMayAsk(std::chrono::nanoseconds monotonicNow) const noexcept;
  void applySample(double sample, double time, bool accepted, Actions& actions) noexcept;
  void publish(Published reading, Actions& actions) noexcept;
  void scheduleQuery(const WobbleSource& wobble, Actions& actions);
  void obeyKiss(ReplyFate fate, const WobbleSource& wobble, Actions& actions);
  void setFate(ReplyFate fate, Actions& actions) noexcept;

  Config config_;
  Published published_;
  FilterState filter_{};
  // The filter's last result, of which the clock's model of the source is made.
  FilterResult line_;
  int pollIndex_ = 0;
  int stratum_ = 0;
  double wobble_ = 0.0;
  double dispersionMs_ = 0.0;
  double roundtrip_ = 0.0;
  ReplyFate fate_ = ReplyFate::NoReply;
  // The errno of the last request that could not leave, shown with its fate.
  int socketError_ = 0;

  // The last request's transmit field, which its reply must echo as its origin.
  ntpTimestamp origin_{};
  // When the last request left (T1): the socket's stamp once it reports it, until
  // then the reading that went into the transmit field.
  timespec sentTime_{};
  StampProvenance sentProvenance_{};
  long requestTag_ = 0;
  // The last request has had its one answer; later copies are duplicates.
  bool answered_ = false;
  // The last request has gone into the reach register: answered, refused or timed out.
  bool requestSettled_ = true;
  // When the last request was made, on the monotonic clock.
  std::optional<std::chrono::nanoseconds> lastRequestAt_;
  Reach reach_{};

  // Set by onFinish(), cleared by onEnable(): no rescheduling meanwhile.
  bool finished_ = false;
  // Set by the first onEnable() (when the host got its timer): later ones wait the
  // current interval, not the first delay.
  bool enabledBefore_ = false;
  // The server said DENY or RSTR: it is never polled or trusted again.
  bool refused_ = false;
  // The lowest polling index left after kiss-o'-death RATE replies.
  int rateFloorIndex_ = 0;
  bool paused_ = false;

  std::uint32_t referenceId_ = 0;
  double rootDelay_ = 0.0;
  int leap_ = -1;
  std::optional<std::chrono::nanoseconds> lastDatagramAt_;
  // Half the round trip plus the root distance of the last accepted reply.
  double errorBound_;
  StampProvenance transmitStamp_{};
  StampProvenance arrivalStamp_{};
};

}  // namespace netclock::ntp
