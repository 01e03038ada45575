// SPDX-License-Identifier: MIT
// The cookies of one NTS association: at most eight, each handed out once.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "nts/extension_fields.h"

namespace netclock::nts {

// Owned by one association and used under its lock; not thread-safe by itself. It
// holds only cookies that a request can carry (sendableCookie).
class CookieJar {
 public:
  static constexpr std::size_t kCapacity = 8;

  CookieJar();
  // The cookies plus placeholders of one request stay below this many bytes of fields,
  // so that a request (and the reply padded to its length) is not fragmented.
  static constexpr std::size_t kFieldBudget = 864;

  // After a new NTS-KE: cookies of the old session are useless with the new keys.
  void replaceAll(std::vector<Cookie> cookies);
  // Cookies from an authentic reply; those beyond the capacity, and those that no
  // request could carry, are dropped.
  void add(std::vector<Cookie> cookies);
  // The oldest cookie, removed from the jar so that it is never sent twice.
  std::optional<Cookie> take();
  // Gives back, as the oldest again, the cookie just taken for a request that could
  // not be built. Needs no memory: the jar's room for it was kept.
  void putBack(Cookie cookie) noexcept;
  void clear() noexcept { cookies_.clear(); }

  std::size_t size() const noexcept { return cookies_.size(); }
  bool empty() const noexcept { return cookies_.empty(); }

  // How many placeholders to send beside a cookie of this length that was just taken:
  // enough to refill the jar, within kFieldBudget, counting the sent cookie as one.
  std::size_t placeholdersFor(std::size_t cookieLength) const noexcept;

 private:
  // Oldest first, with room for kCapacity from the start.
  std::vector<Cookie> cookies_;
};

}  // namespace netclock::nts
