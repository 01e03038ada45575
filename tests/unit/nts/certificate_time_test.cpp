// SPDX-License-Identifier: MIT
// Tests of the choice of the time a key exchange checks certificates at, and of the
// session's bookkeeping of a KE that the local clock's time failed.
#include "nts/certificate_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "nts/session.h"

namespace netclock::nts {
namespace {

using Date = std::chrono::system_clock::time_point;

// A fixed date about 57 years after the epoch, so that the time put in and the time returned can
// be compared exactly.
const Date kNetworkTime{std::chrono::hours(500000)};

struct ChoiceCase {
  const char* name;
  // The first member is the network time, if there is one. The second says whether plain servers
  // may still provide it.
  ClockTime clock;
  std::uint32_t allowedSkips;
  // Empty has two meanings, told apart by the next field: check at the local clock's time, or do
  // not check the time at all.
  std::optional<Date> at;
  bool checked;
};

class CertificateTimeChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(CertificateTimeChoice, OfAFreshPolicy) {
  CertificateTimePolicy policy;
  const CertificateTimeCheck check = policy.choose(GetParam().clock, GetParam().allowedSkips);
  EXPECT_EQ(check.at, GetParam().at);
  EXPECT_EQ(check.checked, GetParam().checked);
  // A fresh policy counts one skip exactly when the check was left out.
  EXPECT_EQ(policy.skipsTaken(), GetParam().checked ? 0u : 1u);
}

// The cases show the precedence. A known network time wins even with three skips left, then the
// hope of plain servers, and a skip is taken only when neither exists.
INSTANTIATE_TEST_SUITE_P(
    Cases, CertificateTimeChoice,
    testing::Values(
        ChoiceCase{"NetworkTime", {kNetworkTime, false}, 0, kNetworkTime, true},
        ChoiceCase{"NetworkTimeWithSkipsLeft", {kNetworkTime, false}, 3, kNetworkTime, true},
        ChoiceCase{"LocalClockWithoutSkips", {std::nullopt, false}, 0, std::nullopt, true},
        ChoiceCase{"PlainServersMayStillTellTheTime", {std::nullopt, true}, 3, std::nullopt, true},
        ChoiceCase{"NothingCanTellTheTime", {std::nullopt, false}, 1, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With two allowed, the first two choices skip and the third checks. Raised to three, one skip
// remains because two are already counted, and the next choice checks again.
TEST(CertificateTimePolicy, SkipsOnlyTheFirstAllowedKeyExchanges) {
  CertificateTimePolicy policy;
  const ClockTime none;
  EXPECT_FALSE(policy.choose(none, 2).checked);
  EXPECT_FALSE(policy.choose(none, 2).checked);
  EXPECT_TRUE(policy.choose(none, 2).checked);
  EXPECT_EQ(policy.skipsTaken(), 2u);
  // Raising the allowance later counts the skips already taken.
  EXPECT_FALSE(policy.choose(none, 3).checked);
  EXPECT_TRUE(policy.choose(none, 3).checked);
}

// Four of the five skips are still unused when the synchronisation comes, yet the next choice
// checks. That choice is not counted, so the total stays at one.
TEST(CertificateTimePolicy, AuthenticatedSynchronisationEndsTheSkips) {
  CertificateTimePolicy policy;
  EXPECT_FALSE(policy.choose({}, 5).checked);
  policy.authenticatedSynchronisation();
  EXPECT_TRUE(policy.choose({}, 5).checked);
  EXPECT_EQ(policy.skipsTaken(), 1u);
}

// Cookies and address are filled in for failures too, so cases differ only in the fate, its detail
// and the certificate time.
KeOutcome outcome(KeFate fate, CertificateTimeCheck check) {
  KeOutcome made;
  made.result.fate = fate;
  made.result.detail = fate == KeFate::Success ? "" : "certificate is not yet valid";
  made.result.cookies = {Cookie(100, 1)};
  made.ntpAddress = "127.0.0.1";
  made.certificateTime = check;
  return made;
}

struct RetryCase {
  const char* name;
  KeFate fate;
  // Empty braces give no network time, which stands for a check at the local clock.
  CertificateTimeCheck check;
  bool retried;
};

class SessionAfterKe : public testing::TestWithParam<RetryCase> {};

TEST_P(SessionAfterKe, RetriesAtNetworkTimeOnlyAfterARejectionAtTheLocalClock) {
  Session session("nts.test", 4460);
  session.keyExchangeStarted(std::chrono::seconds(100));
  session.keyExchangeFinished(outcome(GetParam().fate, GetParam().check));
  // Only asks. The rejection must still be there for the retry on the next line.
  EXPECT_EQ(session.rejectedAtLocalTime(), GetParam().retried);
  // Uses up the rejection and waives the back-off, so it has to come before the question whether a
  // key exchange is due.
  EXPECT_EQ(session.retryAtNetworkTime(), GetParam().retried);
  // Still inside the back-off of the KE at 100 s: only a waived one is due.
  EXPECT_EQ(session.keyExchangeDue(std::chrono::seconds(101)), GetParam().retried);
  // Once per rejection.
  EXPECT_FALSE(session.retryAtNetworkTime());
}

// The second case changes only the time and the third only the fate. Either one is enough to
// prevent the retry.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionAfterKe,
    testing::Values(
        RetryCase{"RejectedAtTheLocalClock", KeFate::OutsideValidity, {}, true},
        RetryCase{"RejectedAtNetworkTime", KeFate::OutsideValidity, {kNetworkTime, true}, false},
        RetryCase{"RejectedOtherwise", KeFate::CertificateRejected, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionAfterKe, RetryWaitsWhileAKeRuns) {
  Session session("nts.test", 4460);
  session.keyExchangeStarted(std::chrono::seconds(100));
  session.keyExchangeFinished(outcome(KeFate::OutsideValidity, {}));
  // The rejection is still unused here, so the running exchange alone holds the retry back.
  session.keyExchangeStarted(std::chrono::seconds(110));
  EXPECT_FALSE(session.retryAtNetworkTime());
}

TEST(SessionAfterKe, FateSaysWhenTheCertificateTimeWasNotChecked) {
  Session skipped("nts.test", 4460);
  ASSERT_TRUE(skipped.keyExchangeFinished(outcome(KeFate::Success, {std::nullopt, false})));
  // Both outcomes are successes without a detail, so the differing texts come from the certificate
  // time alone.
  EXPECT_EQ(skipped.keyExchangeFate(), "certificate time not checked: clock not synchronised");
  Session checked("nts.test", 4460);
  ASSERT_TRUE(checked.keyExchangeFinished(outcome(KeFate::Success, {kNetworkTime, true})));
  EXPECT_EQ(checked.keyExchangeFate(), "ok");
}

}  // namespace
}  // namespace netclock::nts
