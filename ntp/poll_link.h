// SPDX-License-Identifier: MIT
// What the clock reads of an association's reach and how it steers the association's
// polling. Internal to the library.
#pragma once

#include "netclock/net_association.h"
#include "ntp/reachability.h"

namespace netclock::ntp {

struct PollLink {
  // The association's reach register, as its last settled request left it.
  static Reach reach(const QNNetAssociation& association);
};

}  // namespace netclock::ntp
