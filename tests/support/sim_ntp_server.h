// SPDX-License-Identifier: MIT
// A simulated NTP server for the simulated network: a clock with a known offset
// from the local one, the reference updates of a real server, and the faults a
// real server can show.
#pragma once

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "netclock/ntp_time.h"
#include "platform/sim/random.h"
#include "platform/sim/sim_network.h"
#include "platform/sim/virtual_clock.h"
#include "tests/support/ntp_reply.h"

namespace netclock::testing {

// The rate at which NTP servers let their root dispersion grow with the age of
// their reference (the frequency tolerance PHI of RFC 5905), seconds per second.
inline constexpr double kServerDispersionRate = 15e-6;

struct SimServerModel {
  double trueOffset = 0.0;  // local clock minus this server's clock, seconds
  // The local clock gains this much on the server per virtual second (a drift).
  double offsetDriftPerSecond = 0.0;
  std::uint8_t stratum = 2;
  std::uint8_t leapVersionMode = 0x24;
  std::uint32_t rootDispersion = 655;  // 16.16 seconds; the base when it grows with age
  double processingSeconds = 0.0001;
  // With no refresh period, every reply carries a reference this old.
  double referenceAgeSeconds = 16.0;
  // A server that sets its own clock once per this period plus up to a second,
  // as chronyd and ntpd do at their poll interval; 0 for the fixed age above.
  double refreshPeriodSeconds = 0.0;
  // How long before virtual time 0 the server last set its clock (its phase).
  double refreshPhaseSeconds = 0.0;
  std::uint64_t refreshSeed = 0;  // draws the extra part of a second of each period
  // Root dispersion added per second of reference age; kServerDispersionRate
  // for a server that behaves as NTP servers do, 0 for a fixed one.
  double dispersionRate = 0.0;
  bool echoWrongOrigin = false;             // the origin timestamp is one fraction unit off
  bool reply = true;                        // false: a silent server that swallows requests
  int copies = 1;                           // 2 or more: duplicate replies
  double lateBySeconds = 0.0;               // extra time before the reply leaves
  std::optional<std::string> fromHost{};    // reply from another address
  std::optional<std::uint16_t> fromPort{};  // reply from another port
  std::size_t truncateTo = 48;              // shorter: a malformed datagram
  // Also silent in this window of virtual seconds [from, until): a server that
  // goes away for a while and comes back.
  double silentFromSeconds = 0.0;
  double silentUntilSeconds = 0.0;
  // Changes the reply's fields before they are encoded: a lying or broken server.
  std::function<void(ReplyFields&)> tamper{};
};

inline double virtualSeconds(const platform::sim::VirtualClock& clock) {
  return std::chrono::duration<double>(clock.monotonic()).count();
}

// The server's offset now, drift included: its own, and the local clock's rate
// against true time, which the server keeps.
inline double currentOffset(const platform::sim::VirtualClock& clock, const SimServerModel& model) {
  return model.trueOffset + model.offsetDriftPerSecond * virtualSeconds(clock) +
         clock.gainedSeconds();
}

// Whether the server swallows a request reaching it now.
inline bool silentNow(const platform::sim::VirtualClock& clock, const SimServerModel& model) {
  const double now = virtualSeconds(clock);
  return !model.reply || (now >= model.silentFromSeconds && now < model.silentUntilSeconds);
}

// Reads the server's clock: the local virtual wall clock minus the offset.
inline ntpTimestamp serverClock(const platform::sim::VirtualClock& clock, double offsetSeconds) {
  const timespec wall = clock.wallClock();
  timeval tv{wall.tv_sec, static_cast<suseconds_t>(wall.tv_nsec / 1000)};
  ntpTimestamp now;
  unix2ntp(&tv, &now);
  return addSeconds(now, -offsetSeconds);
}

// The instants, in virtual seconds, at which a refreshing server set its clock:
// the first refreshPhaseSeconds before time 0, each next one a period plus a draw
// in [0, 1) s later. Asked with instants that never go back, as the simulation's are.
class ReferenceUpdates {
 public:
  explicit ReferenceUpdates(const SimServerModel& model)
      : random_(model.refreshSeed), last_(-model.refreshPhaseSeconds) {}

  // The age at instant now of the last update made up to then.
  double ageAt(double now, double period) {
    if (!next_) next_ = last_ + period + random_.uniform();
    while (*next_ <= now) {
      last_ = *next_;
      next_ = last_ + period + random_.uniform();
    }
    return now - last_;
  }

 private:
  platform::sim::Random random_;
  double last_;
  std::optional<double> next_;
};

// The reference age and the 16.16 root dispersion of a reply leaving now.
inline std::pair<double, std::uint32_t> referenceState(const SimServerModel& model,
                                                       ReferenceUpdates& updates, double leavesAt) {
  const double age = model.refreshPeriodSeconds > 0
                         ? updates.ageAt(leavesAt, model.refreshPeriodSeconds)
                         : model.referenceAgeSeconds;
  const double dispersion =
      static_cast<double>(model.rootDispersion) + model.dispersionRate * age * 65536.0;
  return {age, static_cast<std::uint32_t>(std::min(std::round(dispersion), 4294967295.0))};
}

// The model is read at every request, so a test may change it as it runs; it must
// outlive the server.
inline platform::sim::Responder simNtpServer(const platform::sim::VirtualClock& clock,
                                             const SimServerModel& model) {
  auto updates = std::make_shared<ReferenceUpdates>(model);
  return [&clock, &model, updates](const platform::sim::SimRequest& request,
                                   platform::sim::SimReplier& replier) {
    if (silentNow(clock, model) || request.bytes.size() < 48) return;
    const double holdSeconds = model.processingSeconds + model.lateBySeconds;
    const auto [age, dispersion] =
        referenceState(model, *updates, virtualSeconds(clock) + holdSeconds);
    ReplyFields fields;
    fields.leapVersionMode = model.leapVersionMode;
    fields.stratum = model.stratum;
    fields.rootDispersion = dispersion;
    fields.origin = requestTransmitTime(request.bytes.data());
    if (model.echoWrongOrigin) fields.origin.fractSeconds += 1;
    fields.receive = serverClock(clock, currentOffset(clock, model));
    fields.transmit = addSeconds(fields.receive, holdSeconds);
    fields.reference = addSeconds(fields.transmit, -age);
    if (model.tamper) model.tamper(fields);
    auto bytes = encodeReply(fields);
    bytes.resize(model.truncateTo);
    const auto hold = std::chrono::nanoseconds(static_cast<std::int64_t>(holdSeconds * 1e9));
    for (int i = 0; i < model.copies; ++i)
      replier.send(bytes, hold, model.fromHost, model.fromPort);
  };
}

}  // namespace netclock::testing
