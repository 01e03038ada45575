// SPDX-License-Identifier: MIT
// What a clock tells its NTS associations about network time, for the certificate
// checks of their key exchanges. Internal to the library; in a build without NTS
// every call does nothing.
#pragma once

#include <functional>

#include "netclock/net_association.h"
#include "nts/certificate_time.h"

namespace netclock::ntp {

struct NtsClockLink {
  using NetworkTime = std::function<nts::ClockTime()>;

  // The association's key exchanges check certificate times at the network time that
  // networkTime() answers when they start (on the main loop, with no lock of the
  // library held), else as nts::CertificateTimePolicy chooses.
  static void setNetworkTime(QNNetAssociation& association, NetworkTime networkTime);
  // The clock has network time now: a key exchange that failed only because the
  // local clock put the certificate outside its validity period runs again at once,
  // without waiting for its back-off.
  static void networkTimeArrived(QNNetAssociation& association);
  // An association authenticated by NTS synchronised a clock: no later key exchange of
  // the process skips the certificate time check.
  static void authenticatedSynchronisation() noexcept;
  // The association's last key exchange failed and none has succeeded since: until
  // one does, it can give no offset. False for a plain association.
  static bool keyExchangeFailed(const QNNetAssociation& association);
};

}  // namespace netclock::ntp
