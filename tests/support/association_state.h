// SPDX-License-Identifier: MIT
// Test helpers for the clock: a private defaults directory and associations
// driven into a known state by crafted replies. Free of GoogleTest, so that the
// benchmarks can use them too.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <system_error>

#include <filesystem>
#include <memory>
#include <string>

#include "netclock/net_association.h"
#include "netclock/settings.h"
#include "tests/support/ntp_reply.h"

namespace netclock::testing {

// A fresh directory for this test process, removed when the process exits. Kept
// in a plain buffer, which outlives every exit handler.
inline const char* temporaryDirectory() {
  static char directory[256];
  static const bool made = [] {
    const std::string pattern =
        (std::filesystem::temp_directory_path() / "netclock-test-XXXXXX").string();
    if (pattern.size() >= sizeof directory) std::abort();
    pattern.copy(directory, pattern.size());
    if (mkdtemp(directory) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(directory, ignored);
    });
    return true;
  }();
  (void)made;
  return directory;
}

// Points the defaults at the process's temporary directory.
inline std::string useTemporaryDefaults(const std::string& application) {
  const std::string directory = temporaryDirectory();
  setenv("NETCLOCK_DEFAULTS_DIR", directory.c_str(), 1);
  netclock::setApplicationIdentifier(application);
  return directory;
}

// Gives an enabled association (its filter empty) the state of one more reply
// accepted now, with that offset (local minus server) and root dispersion field.
inline void acceptReply(QNNetAssociation& association, double offset,
                        std::uint32_t rootDispersion = 655, std::uint8_t stratum = 3) {
  const auto request = association.createPacket();
  ReplyFields fields;
  fields.stratum = stratum;
  fields.rootDispersion = rootDispersion;
  fields.origin = requestTransmitTime(request.data());
  fields.receive = addSeconds(fields.origin, -offset);
  fields.transmit = fields.receive;
  fields.reference = addSeconds(fields.transmit, -16.0);
  association.decodePacket(encodeReply(fields));
}

// A reply that fails the stratum test: an infinite sample.
inline void rejectReply(QNNetAssociation& association) {
  const auto request = association.createPacket();
  ReplyFields fields;
  fields.stratum = 0;
  fields.origin = requestTransmitTime(request.data());
  fields.receive = fields.origin;
  fields.transmit = fields.origin;
  fields.reference = fields.origin;
  association.decodePacket(encodeReply(fields));
}

}  // namespace netclock::testing
