// SPDX-License-Identifier: MIT
// The table of the Linux implementations, installed when nothing else is.
#include "platform/linux/system.h"
#include "platform/services.h"
#if NETCLOCK_WITH_NTS
#include "platform/linux/openssl_tls.h"
#endif

namespace netclock::platform {
namespace {

TlsConnector* systemTls() {
#if NETCLOCK_WITH_NTS
  return &systemTlsConnector();
#else
  return nullptr;
#endif
}

}  // namespace

const Services& systemServices() {
  static const Services table{&systemTimeSource(), &systemMainLoop(),
                              &systemNetwork(), &systemResolver(), &systemWallClockMonitor(),
                              &systemRandomSource(), systemTls()};
  return table;
}

}  // namespace netclock::platform
