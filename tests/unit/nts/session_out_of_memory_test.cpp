// SPDX-License-Identifier: MIT
// The NTS session's request when memory runs out while it is built: the cookie it
// took goes back to the jar. This program replaces the global operator new so that a
// test can make every allocation of its own thread fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <utility>

#include "nts/session.h"
#include "nts_test_support.h"
#include "tests/support/failing_allocator.h"

namespace netclock::nts {
namespace {

using test::cookieOf;
using test::keyOf;

const ntpTimestamp kT1{0xe1000000u, 0x12345678u};

KeOutcome keyed() {
  KeOutcome outcome;
  outcome.result.c2s = keyOf(0x43);
  outcome.result.s2c = keyOf(0x53);
  outcome.result.cookies = {cookieOf(100, 1), cookieOf(100, 2)};
  outcome.ntpAddress = "127.0.0.1";
  return outcome;
}

TEST(SessionOutOfMemory, ARequestThatCouldNotBeBuiltKeepsItsCookie) {
  Session session("nts.test", 4460);
  ASSERT_TRUE(session.keyExchangeFinished(keyed()));
  ASSERT_EQ(session.cookies(), 2u);
  {
    const NoMemory none;
    EXPECT_THROW(session.prepareRequest(kT1), std::bad_alloc);
  }
  EXPECT_EQ(session.cookies(), 2u) << "the cookie of the request that was not built was lost";
  EXPECT_TRUE(session.prepareRequest(kT1).has_value());
  EXPECT_EQ(session.cookies(), 1u) << "a request that was built uses its cookie";
}

}  // namespace
}  // namespace netclock::nts
