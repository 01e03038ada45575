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
  // False while the clock has paused the association's polling.
  static bool polled(const QNNetAssociation& association);
  // Pauses or resumes polling. A paused association sends nothing, forgets its
  // samples and reads inactive; resumed, it starts its schedule again as soon as
  // RFC 4330's shortest interval since its last request allows. A finished or refused
  // association stays as it is.
  static void setPolled(QNNetAssociation& association, bool polled);
};

}  // namespace netclock::ntp
