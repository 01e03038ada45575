// SPDX-License-Identifier: MIT
// The polling schedule of an association: the interval table, the random wobble of
// each interval, where a server's schedule starts by its stratum, and how the
// interval grows while its samples come as predicted. Pure functions of plain values.
#pragma once

#include <array>

#include "ntp/reachability.h"

namespace netclock::ntp {

// Polling intervals in seconds, indexed by an association's pollingIntervalIndex.
// From index 4 on each is about twice the one before.
inline constexpr std::array<double, 18> pollIntervals{
    2, 16, 16, 16, 16, 35, 72, 127, 258, 511, 1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072};

// The index a schedule grows to while its samples come as predicted: 1024 s, the
// longest interval RFC 5905 and chrony poll at by default.
inline constexpr int kLongestPollIndex = 10;
// RFC 4330: no server is asked more often than this, in seconds, whatever the wobble,
// once it has answered or its start burst is over.
inline constexpr double kShortestPollSeconds = 15.0;
// The start burst: until a server first answers, its first kStartBurstRequests
// requests follow one another kStartBurstSeconds apart (times the wobble), as
// ntpd's and chronyd's iburst do, so that lost first replies put off synchronisation
// by seconds rather than by 15 s each. The least such gap outlasts the reply's 2 s
// time-out, so that only one request is ever waiting for its reply.
inline constexpr int kStartBurstRequests = 4;
inline constexpr double kStartBurstSeconds = 3.0;
inline constexpr double kShortestStartBurstSeconds = 0.75 * kStartBurstSeconds;

// The factor, 0.75 to 1.25 inclusive, by which an interval is stretched, from a
// value of rand() (0 to RAND_MAX = 2147483647). Computed in single precision on
// purpose: every value from 2147483584 up gives exactly 1.25.
double wobbleFactor(int randValue) noexcept;

// The seconds until the next request: the interval of index, stretched by wobble,
// but never below kShortestPollSeconds. An index outside the table counts as its
// nearest end.
double pollDelay(int index, double wobble) noexcept;

// Whether the server is still in its start burst: nothing came from it yet (not even
// a refusal or a kiss-o'-death), and fewer than kStartBurstRequests of its requests
// settled, by the reach register they left.
constexpr bool inStartBurst(Reach reach, bool heard) noexcept {
  return !heard && reach.bits == 0 && reach.settled < kStartBurstRequests;
}

// The seconds from a request that just left until the next: kStartBurstSeconds times
// wobble while the server stays in its start burst though that request goes
// unanswered (reach is the register before it settles), pollDelay otherwise.
double nextRequestDelay(int index, double wobble, Reach reach, bool heard) noexcept;

// The least seconds between two requests to the server, by the register its last
// request left: kShortestStartBurstSeconds in its start burst, else
// kShortestPollSeconds.
constexpr double shortestPollSeconds(Reach reach, bool heard) noexcept {
  return inStartBurst(reach, heard) ? kShortestStartBurstSeconds : kShortestPollSeconds;
}

// Where the schedule starts and how far it may shrink: index 6 (72 s) for a stratum 1
// server, 5 (35 s) for stratum 2, 4 (16 s) for any other.
int startPollIndex(int stratum) noexcept;

// The index of the shortest interval at least twice as long as the current one's,
// or the last index when there is none: how a server's request to slow down
// (kiss-o'-death RATE) is obeyed.
int slowerPollIndex(int currentIndex) noexcept;

// What a settled request told of the server's clock.
enum class PollNews {
  Expected,  // an accepted sample within the error the association predicted
  Surprise,  // an accepted sample outside it
  Unknown,   // an accepted sample with nothing to predict it by yet
  Missed,    // no accepted reply: refused, or none within the time-out
};

// The shortest and longest index the schedule may take: from the stratum's start (or
// a RATE floor above it) to kLongestPollIndex (or that floor, when higher).
struct PollRange {
  int shortest;
  int longest;
};
PollRange pollRange(int stratum, int rateFloorIndex) noexcept;

// The index after news: one step longer for an expected sample and for a miss; one
// step shorter on a surprise; the same while nothing is known. Always within range.
int nextPollIndex(int currentIndex, PollNews news, PollRange range) noexcept;

// A server's samples lengthen its interval only once it has answered this many
// requests in a row: the schedule's first requests come on its start, so that the
// filter fills quickly.
inline constexpr int kAnswersBeforeLengthening = 4;

// The news a settled request gives the schedule, from what it told (the judgement of
// its sample, or Missed) and the reach register it left: a sample as predicted counts
// once the server has answered its last kAnswersBeforeLengthening requests, and a
// miss backs off only a server that is unreachable (RFC 4330), so that one lost reply
// moves nothing, and not during its first kAnswersBeforeLengthening requests, so that
// a lost first reply does not put off the start by a longer interval. Anything else
// is Unknown, but a surprise.
PollNews settledNews(PollNews told, Reach reach) noexcept;

// Whether an accepted sample came as predicted: within the prediction's error and its
// own of the predicted offset. Unknown when any of them is not a finite number.
PollNews judgeSample(double sample, double sampleError, double predicted,
                     double predictionError) noexcept;

}  // namespace netclock::ntp
