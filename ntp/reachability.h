// SPDX-License-Identifier: MIT
// The reach register of an association: which of its last eight requests its server
// answered, and whether the server may still answer at all. Plain values and pure
// functions, so that whatever runs the association can keep them.
#pragma once

#include <cstdint>

namespace netclock::ntp {

// A request is settled once an accepted reply answered it (a 1 shifts in) or once it
// could not be (a 0 shifts in): its time-out passed with no reply, or the reply was
// refused. Bit 0 is the newest settled request, bit 7 the eighth newest.
struct Reach {
  std::uint8_t bits = 0;
  // Requests settled since the association began, saturating at 255.
  std::uint8_t settled = 0;

  friend constexpr bool operator==(Reach, Reach) = default;
};

// How many of its first requests a server that never answered is given before it is
// counted out. One: a request unanswered within its time-out (2 s, where a reply
// takes milliseconds) is already rare, and a server that is counted out comes back
// with its first accepted reply; waiting for a second costs a poll interval, 15 s
// at least, before one good server among dead ones may set the time.
inline constexpr std::uint8_t kRequestsBeforeCountedOut = 1;

constexpr Reach settle(Reach reach, bool answered) noexcept {
  const auto bits =
      static_cast<std::uint8_t>(static_cast<unsigned>(reach.bits) << 1u | (answered ? 1u : 0u));
  const auto settled = static_cast<std::uint8_t>(reach.settled == 255 ? 255 : reach.settled + 1);
  return Reach{bits, settled};
}

// The server answered at least one of its last eight settled requests.
constexpr bool reachable(Reach reach) noexcept {
  return reach.bits != 0;
}

// The server's last two settled requests went unanswered (or its only one did): one
// loss in a row is the network's, two are more likely the server's silence.
constexpr bool silentLately(Reach reach) noexcept {
  return reach.settled > 0 && (reach.bits & 0x3u) == 0;
}

// The server may still give the clock a sample worth waiting for: it is reachable, or
// it has not yet had its first requests settled. A server silent since it began, or
// silent for eight requests, is not.
constexpr bool mayYetAnswer(Reach reach) noexcept {
  return reachable(reach) || reach.settled < kRequestsBeforeCountedOut;
}

}  // namespace netclock::ntp
