// A simulated NTP server for the simulated network: a clock with a known offset
// from the local one, and the faults a real server can show.
#pragma once

#include <sys/time.h>
#include <cstdint>
#include <functional>

#include "netclock/ntp_time.h"
#include "platform/sim/sim_network.h"
#include "platform/sim/virtual_clock.h"
#include "tests/support/ntp_reply.h"

namespace netclock::testing {

struct SimServerModel {
  double trueOffset = 0.0;  // local clock minus this server's clock, seconds
  std::uint8_t stratum = 2;
  std::uint8_t leapVersionMode = 0x24;
  std::uint32_t rootDispersion = 655;  // 16.16 seconds
  double processingSeconds = 0.0001;
  double referenceAgeSeconds = 16.0;
  bool echoWrongOrigin = false;             // the origin timestamp is one fraction unit off
  bool reply = true;                        // false: a silent server that swallows requests
  int copies = 1;                           // 2 or more: duplicate replies
  double lateBySeconds = 0.0;               // extra time before the reply leaves
  std::optional<std::string> fromHost{};    // reply from another address
  std::optional<std::uint16_t> fromPort{};  // reply from another port
  std::size_t truncateTo = 48;              // shorter: a malformed datagram
  // Changes the reply's fields before they are encoded: a lying or broken server.
  std::function<void(ReplyFields&)> tamper{};
};

// Reads the server's clock: the local virtual wall clock minus the offset.
inline ntpTimestamp serverClock(const platform::sim::VirtualClock& clock, double offsetSeconds) {
  const timespec wall = clock.wallClock();
  timeval tv{wall.tv_sec, static_cast<suseconds_t>(wall.tv_nsec / 1000)};
  ntpTimestamp now;
  unix2ntp(&tv, &now);
  return addSeconds(now, -offsetSeconds);
}

// The model is read at every request, so a test may change it as it runs; it must
// outlive the server.
inline platform::sim::Responder simNtpServer(const platform::sim::VirtualClock& clock,
                                             const SimServerModel& model) {
  return [&clock, &model](const platform::sim::SimRequest& request,
                          platform::sim::SimReplier& replier) {
    if (!model.reply || request.bytes.size() < 48) return;
    ReplyFields fields;
    fields.leapVersionMode = model.leapVersionMode;
    fields.stratum = model.stratum;
    fields.rootDispersion = model.rootDispersion;
    fields.origin = requestTransmitTime(request.bytes.data());
    if (model.echoWrongOrigin) fields.origin.fractSeconds += 1;
    fields.receive = serverClock(clock, model.trueOffset);
    const double holdSeconds = model.processingSeconds + model.lateBySeconds;
    fields.transmit = addSeconds(fields.receive, holdSeconds);
    fields.reference = addSeconds(fields.transmit, -model.referenceAgeSeconds);
    if (model.tamper) model.tamper(fields);
    auto bytes = encodeReply(fields);
    bytes.resize(model.truncateTo);
    const auto hold = std::chrono::nanoseconds(static_cast<std::int64_t>(holdSeconds * 1e9));
    for (int i = 0; i < model.copies; ++i)
      replier.send(bytes, hold, model.fromHost, model.fromPort);
  };
}

}  // namespace netclock::testing
