// SPDX-License-Identifier: MIT
// Tests of the cookie jar: each cookie handed out once, the capacity, only cookies a
// request can carry, a cookie given back, and how many placeholders refill it.
#include "nts/cookie_jar.h"

#include <gtest/gtest.h>

#include <ostream>

#include "nts_test_support.h"

namespace netclock::nts {
namespace {

using test::cookieOf;

std::vector<Cookie> numbered(std::size_t count) {
  std::vector<Cookie> cookies;
  for (std::size_t i = 0; i < count; ++i)
    cookies.push_back(cookieOf(100, static_cast<unsigned char>(i)));
  return cookies;
}

TEST(CookieJar, HandsOutEachCookieOnceOldestFirst) {
  CookieJar jar;
  jar.replaceAll(numbered(3));
  EXPECT_EQ(jar.take(), cookieOf(100, 0));
  EXPECT_EQ(jar.take(), cookieOf(100, 1));
  EXPECT_EQ(jar.take(), cookieOf(100, 2));
  EXPECT_FALSE(jar.take().has_value());
  EXPECT_TRUE(jar.empty());
}

TEST(CookieJar, KeepsAtMostEight) {
  CookieJar jar;
  jar.replaceAll(numbered(6));
  jar.add(numbered(5));
  EXPECT_EQ(jar.size(), CookieJar::kCapacity);
}

TEST(CookieJar, NewKeyExchangeDropsTheOldSessionsCookies) {
  CookieJar jar;
  jar.replaceAll(numbered(8));
  jar.replaceAll({cookieOf(100, 0xaa)});
  EXPECT_EQ(jar.size(), 1u);
  EXPECT_EQ(jar.take(), cookieOf(100, 0xaa));
}

TEST(CookieJar, KeepsOnlyCookiesThatARequestCanCarry) {
  CookieJar jar;
  jar.replaceAll({Cookie{}, cookieOf(5, 1), cookieOf(kMaxCookieSize + 4, 2), cookieOf(100, 3)});
  jar.add({cookieOf(6, 4), cookieOf(kMaxCookieSize, 5)});
  ASSERT_EQ(jar.size(), 2u);
  EXPECT_EQ(jar.take(), cookieOf(100, 3));
  EXPECT_EQ(jar.take(), cookieOf(kMaxCookieSize, 5));
}

TEST(CookieJar, ACookieGivenBackIsTheOldestAgain) {
  CookieJar jar;
  jar.replaceAll(numbered(CookieJar::kCapacity));
  auto first = jar.take();
  ASSERT_TRUE(first.has_value());
  jar.putBack(std::move(*first));
  EXPECT_EQ(jar.size(), CookieJar::kCapacity);
  EXPECT_EQ(jar.take(), cookieOf(100, 0));
  EXPECT_EQ(jar.take(), cookieOf(100, 1));
}

struct PlaceholderCase {
  std::size_t heldAfterTake;
  std::size_t cookieLength;
  std::size_t placeholders;
};

void PrintTo(const PlaceholderCase& c, std::ostream* os) {
  *os << c.heldAfterTake << " held, " << c.cookieLength << "-byte cookies";
}

class CookieJarPlaceholders : public testing::TestWithParam<PlaceholderCase> {};

TEST_P(CookieJarPlaceholders, RefillToEightWithinTheFieldBudget) {
  CookieJar jar;
  jar.replaceAll(
      std::vector<Cookie>(GetParam().heldAfterTake, cookieOf(GetParam().cookieLength, 1)));
  EXPECT_EQ(jar.placeholdersFor(GetParam().cookieLength), GetParam().placeholders);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CookieJarPlaceholders,
    testing::Values(PlaceholderCase{7, 100, 0},  // steady state: one out, one back
                    PlaceholderCase{6, 100, 1},  // after one lost reply
                    PlaceholderCase{0, 100, 7},  // the last cookie: ask for all eight
                    PlaceholderCase{8, 100, 0},
                    PlaceholderCase{0, 200, 3},   // 864 / 204 = 4 cookies in all
                    PlaceholderCase{0, 256, 2},   // 864 / 260 = 3
                    PlaceholderCase{3, 16, 4}));  // short cookies: the jar decides

}  // namespace
}  // namespace netclock::nts
