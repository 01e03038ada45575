// SPDX-License-Identifier: MIT
// The saved offset as one record: written in one transaction with its time, its
// authentication and its rate, read at one time, and a save that fails said once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "netclock/log.h"
#include "platform/user_defaults.h"
#include "tests/support/clock_fixture.h"

namespace netclock::testing {
namespace {

// Checks how the clock saves its offset to the defaults and reads it back, with the store's
// directory taken from an environment variable. Each test either feeds the clock a report and
// looks at the stored keys, or writes the keys itself and reads the record through the clock. The
// log sink and the environment belong to the whole process, so both are put back after each test.
// The base fixture must be set up first and torn down last.
class SavedOffsetTest : public ClockTest {
 protected:
  void SetUp() override {
    ClockTest::SetUp();
    // A rate left in the store would hide a save that fails to write one.
    platform::UserDefaults::standard()->removeObject("kTimeOffsetRateKey");
    // The variable must be set by now, as a string cannot be built from a null pointer. The value
    // is kept because one test points the variable elsewhere.
    directory_ = std::getenv("NETCLOCK_DEFAULTS_DIR");
  }
  void TearDown() override {
    // Done here and not at the end of a test, because TearDown also runs when a failed ASSERT
    // leaves the body early.
    setLogSink({});
    ::setenv("NETCLOCK_DEFAULTS_DIR", directory_.c_str(), 1);
    ClockTest::TearDown();
  }

  std::shared_ptr<QNNetworkClock> clock = QNNetworkClock::init();
  std::string directory_;
};

TEST_F(SavedOffsetTest, AReportSavesTheWholeRecordAndOlderKeysStillReadAlone) {
  auto association = trusted(0.75);
  clock->setTimeAssociations({association});
  clock->netAssociationDidFinishGetTime(association);
  const auto defaults = platform::UserDefaults::standard();
  // The reader of the single key must get exactly the offset the association reported, hence the
  // comparison without a tolerance.
  EXPECT_EQ(defaults->doubleForKey("kTimeOffsetKey"), association->offset())
      << "readers that know only the plain double";
  EXPECT_TRUE(defaults->hasDouble("kTimeOffsetSavedAtKey"));
  EXPECT_EQ(defaults->doubleForKey("kTimeOffsetAuthenticatedKey"), 0.0);
  EXPECT_TRUE(defaults->hasDouble("kTimeOffsetRateKey")) << "the rate is saved, 0 for now";
  EXPECT_EQ(defaults->doubleForKey("kTimeOffsetRateKey"), 0.0);

  // Only two of the four keys are written, with values unlike those just saved, so a record
  // remembered from the report would show.
  const std::pair<std::string_view, double> record[] = {{"kTimeOffsetKey", -1.25},
                                                        {"kTimeOffsetRateKey", 2e-6}};
  ASSERT_TRUE(defaults->setDoubles(record));
  const auto saved = clock->savedOffsetRecord();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->offset, -1.25);
  EXPECT_EQ(saved->rate, 2e-6);
  EXPECT_EQ(clock->state().saved->rate, 2e-6);
}

// Two whole records saved in turn; a reader on another thread sees one or the other,
// never the offset of one with the time or authentication of the other.
TEST_F(SavedOffsetTest, TheRecordIsNeverReadHalfWritten) {
  const auto defaults = platform::UserDefaults::standard();
  // The two records differ in all four fields, so any mixture of them matches neither.
  const std::pair<std::string_view, double> first[] = {{"kTimeOffsetKey", 1.0},
                                                       {"kTimeOffsetSavedAtKey", 100.0},
                                                       {"kTimeOffsetAuthenticatedKey", 0.0},
                                                       {"kTimeOffsetRateKey", 0.5}};
  const std::pair<std::string_view, double> second[] = {{"kTimeOffsetKey", 2.0},
                                                        {"kTimeOffsetSavedAtKey", 200.0},
                                                        {"kTimeOffsetAuthenticatedKey", 1.0},
                                                        {"kTimeOffsetRateKey", 0.25}};
  // A whole record must be there before the reader starts, since it uses the optional and its time
  // without checking them.
  ASSERT_TRUE(defaults->setDoubles(first));
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const auto saved = clock->savedOffsetRecord();
      // Dividing by one second gives the time as a plain number, 100.0 or 200.0, to compare with
      // the key's value.
      const double at = saved->savedAt->time_since_epoch() / std::chrono::duration<double>(1.0);
      const bool isFirst =
          saved->offset == 1.0 && at == 100.0 && !saved->authenticated && saved->rate == 0.5;
      const bool isSecond =
          saved->offset == 2.0 && at == 200.0 && saved->authenticated && saved->rate == 0.25;
      mixed += !isFirst && !isSecond;
      ++reads;
    }
  });
  // Round 0 writes the second record over the first, and the two alternate from there, so every
  // write changes all the fields under the reader.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(defaults->setDoubles(i % 2 ? first : second));
  done = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0) << "of " << reads.load() << " reads";
}

// A home whose defaults cannot be written: the saved offset is lost, and said so once,
// in the log and in state(), until a save succeeds again.
TEST_F(SavedOffsetTest, ASaveThatFailsIsSaidOnceInTheLogAndInTheState) {
  std::mutex mutex;
  std::vector<std::string> lines;
  // The sink may be called from whichever thread logs, so the lines are guarded; those of other
  // components would upset the count of one.
  setLogSink([&](LogLevel, std::string_view component, std::string_view text) {
    const std::lock_guard guard(mutex);
    if (component == "clock") lines.emplace_back(text);
  });
  // A path that leads through a regular file fails with "Not a directory" even for a privileged
  // user, whom mere file permissions would not stop.
  const std::string blocker = directory_ + "/a-file-not-a-directory";
  std::ofstream(blocker) << "x";
  ::setenv("NETCLOCK_DEFAULTS_DIR", (blocker + "/defaults").c_str(), 1);

  auto a = trusted(0.5), b = trusted(0.5001);
  clock->setTimeAssociations({a, b});
  clock->netAssociationDidFinishGetTime(a);
  clock->netAssociationDidFinishGetTime(b);
  const std::string failure = clock->state().saveFailure;
  EXPECT_NE(failure.find(blocker), std::string::npos) << failure;
  EXPECT_NE(failure.find("Not a directory"), std::string::npos) << failure;
  {
    // The lock is held in its own block, because the sink takes the same mutex and a line logged
    // by the later calls would otherwise deadlock.
    const std::lock_guard guard(mutex);
    ASSERT_EQ(lines.size(), 1u) << "two failed saves, one line";
    EXPECT_NE(lines[0].find(failure), std::string::npos) << lines[0];
  }

  ::setenv("NETCLOCK_DEFAULTS_DIR", directory_.c_str(), 1);
  // The same clock saves again once the directory is usable, and the success clears the failure
  // text.
  clock->netAssociationDidFinishGetTime(a);
  EXPECT_EQ(clock->state().saveFailure, "");
  // The record is expected to hold the offset of the association that reported, 0.5, and not a
  // mean with the other's 0.5001.
  EXPECT_NEAR(clock->savedOffsetRecord()->offset, a->offset(), 1e-12);
}

}  // namespace
}  // namespace netclock::testing
