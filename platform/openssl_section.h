// SPDX-License-Identifier: MIT
// The section that every OpenSSL call of the library runs in: a lock that fork()
// takes (a registered ForkLock), so a forked child never inherits one of OpenSSL's own
// locks held by a thread that the child does not have.
#pragma once

namespace netclock::platform {

// Holds the section for the life of the object. Re-entrant on one thread. A wait for
// the network must leave it (Left), so that fork() waits for a running call only,
// never for a slow server. It is a leaf: no registered lock is taken inside it.
class OpenSslSection {
 public:
  OpenSslSection() noexcept;
  ~OpenSslSection();
  OpenSslSection(const OpenSslSection&) = delete;
  OpenSslSection& operator=(const OpenSslSection&) = delete;

  // Leaves the section for the life of the object (a wait), if it was held.
  class Left {
   public:
    Left() noexcept;
    ~Left();
    Left(const Left&) = delete;
    Left& operator=(const Left&) = delete;

   private:
    const int depth_;
  };
};

}  // namespace netclock::platform
