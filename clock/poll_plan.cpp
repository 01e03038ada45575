// SPDX-License-Identifier: MIT
// The choice of the associations the clock keeps polling.
#include "clock/poll_plan.h"

#include <algorithm>
#include <numeric>
#include <tuple>

namespace netclock::clock {
namespace {

// The group of preference: usable; polled and answering; paused; silent lately;
// counted out.
int groupOf(const PollMember& member) {
  if (member.usable) return 0;
  if (!member.mayYetAnswer) return 4;
  if (!member.polled) return 2;
  return member.silentLately ? 3 : 1;
}

// The order of preference: by group, then by rank, unmeasured last.
auto preference(const PollMember& member) {
  const int group = groupOf(member);
  const bool unmeasured = !std::isfinite(member.rank);
  return std::make_tuple(group, unmeasured, unmeasured ? 0.0 : member.rank);
}

}  // namespace

std::vector<bool> planPolls(std::span<const PollMember> members, std::size_t survivors) {
  if (members.size() <= kPolledAtMost || survivors < kSurvivorsNeeded) {
    return std::vector<bool>(members.size(), true);
  }
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return preference(members[a]) < preference(members[b]);
  });
  std::vector<bool> polled(members.size(), false);
  for (std::size_t i = 0; i < kPolledAtMost; ++i) polled[order[i]] = true;
  return polled;
}

}  // namespace netclock::clock
