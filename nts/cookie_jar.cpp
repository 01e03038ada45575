// SPDX-License-Identifier: MIT
// The cookie pool of an NTS association.
#include "nts/cookie_jar.h"

#include <algorithm>
#include <utility>

namespace netclock::nts {

CookieJar::CookieJar() {
  cookies_.reserve(kCapacity);
}

void CookieJar::replaceAll(std::vector<Cookie> cookies) {
  cookies_.clear();
  add(std::move(cookies));
}

void CookieJar::add(std::vector<Cookie> cookies) {
  for (auto& cookie : cookies) {
    if (cookies_.size() == kCapacity) break;
    if (sendableCookie(cookie)) cookies_.push_back(std::move(cookie));
  }
}

std::optional<Cookie> CookieJar::take() {
  if (cookies_.empty()) return std::nullopt;
  Cookie cookie = std::move(cookies_.front());
  cookies_.erase(cookies_.begin());
  return cookie;
}

void CookieJar::putBack(Cookie cookie) noexcept {
  // Only within the room the vector has, so that it never reallocates: the one taken
  // left that room.
  if (cookies_.size() < cookies_.capacity()) cookies_.insert(cookies_.begin(), std::move(cookie));
}

std::size_t CookieJar::placeholdersFor(std::size_t cookieLength) const noexcept {
  const std::size_t missing = kCapacity - std::min(kCapacity, cookies_.size());
  const std::size_t affordable = kFieldBudget / (cookieLength + kFieldHeaderSize);
  const std::size_t wanted = std::min(missing, affordable);
  return wanted == 0 ? 0 : std::min(wanted - 1, kMaxPlaceholders);
}

}  // namespace netclock::nts
