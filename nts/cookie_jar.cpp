// SPDX-License-Identifier: MIT
// The cookie pool of an NTS association.
#include "nts/cookie_jar.h"

#include <algorithm>
#include <utility>

namespace netclock::nts {

void CookieJar::replaceAll(std::vector<Cookie> cookies) {
  cookies_.clear();
  add(std::move(cookies));
}

void CookieJar::add(std::vector<Cookie> cookies) {
  for (auto& cookie : cookies) {
    if (cookies_.size() == kCapacity) break;
    cookies_.push_back(std::move(cookie));
  }
}

std::optional<Cookie> CookieJar::take() {
  if (cookies_.empty()) return std::nullopt;
  Cookie cookie = std::move(cookies_.front());
  cookies_.pop_front();
  return cookie;
}

std::size_t CookieJar::placeholdersFor(std::size_t cookieLength) const noexcept {
  const std::size_t missing = kCapacity - std::min(kCapacity, cookies_.size());
  const std::size_t affordable = kFieldBudget / (cookieLength + kFieldHeaderSize);
  const std::size_t wanted = std::min(missing, affordable);
  return wanted == 0 ? 0 : std::min(wanted - 1, kMaxPlaceholders);
}

}  // namespace netclock::nts
