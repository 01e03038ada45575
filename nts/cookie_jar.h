// SPDX-License-Identifier: MIT
// The cookies of one NTS association: at most eight, each handed out once.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "nts/extension_fields.h"

namespace netclock::nts {

// Owned by one association and used under its lock; not thread-safe by itself.
class CookieJar {
 public:
  static constexpr std::size_t kCapacity = 8;
  // The cookies plus placeholders of one request stay below this many bytes of fields,
  // so that a request (and the reply padded to its length) is not fragmented.
  static constexpr std::size_t kFieldBudget = 864;

  // After a new NTS-KE: cookies of the old session are useless with the new keys.
  void replaceAll(std::vector<Cookie> cookies);
  // Cookies from an authentic reply; those beyond the capacity are dropped.
  void add(std::vector<Cookie> cookies);
  // The oldest cookie, removed from the jar so that it is never sent twice.
  std::optional<Cookie> take();
  void clear() noexcept { cookies_.clear(); }

  std::size_t size() const noexcept { return cookies_.size(); }
  bool empty() const noexcept { return cookies_.empty(); }

  // How many placeholders to send beside a cookie of this length that was just taken:
  // enough to refill the jar, within kFieldBudget, counting the sent cookie as one.
  std::size_t placeholdersFor(std::size_t cookieLength) const noexcept;

 private:
  std::deque<Cookie> cookies_;
};

}  // namespace netclock::nts
