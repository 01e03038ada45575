// SPDX-License-Identifier: MIT
// The host's setters of the platform when memory runs out: none lets bad_alloc out,
// and each keeps what was set before. This program replaces the global operator new
// so that a test can make every allocation of its own thread fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "netclock/log.h"
#include "netclock/notification_center.h"
#include "netclock/settings.h"
#include "tests/support/failing_allocator.h"

namespace netclock {
namespace {

// Long enough that no string keeps it in its own small buffer.
const std::string kBefore = "/the/setting/before/the/failed/one/kept/on/the/heap";
const std::string kAfter = "/the/setting/that/could/not/be/copied/for/want/of/memory";

TEST(OutOfMemory, TextSettingsKeepTheirValue) {
  setHostsFilePath(kBefore);
  setNtsCaFile(kBefore);
  {
    const NoMemory none;
    EXPECT_NO_THROW(setHostsFilePath(kAfter));
    EXPECT_NO_THROW(setNtsCaFile(kAfter));
  }
  EXPECT_EQ(hostsFilePath(), kBefore);
  EXPECT_EQ(ntsCaFile(), kBefore);
  setHostsFilePath("");
  setNtsCaFile("");
}

TEST(OutOfMemory, ListSettingsKeepTheirValue) {
  const std::vector<std::string> before{kBefore};
  const std::vector<std::string> after{kAfter, kAfter};
  setServerNames(before);
  setNtsServers(before);
  {
    const NoMemory none;
    EXPECT_NO_THROW(setServerNames(after));
    EXPECT_NO_THROW(setNtsServers(after));
  }
  EXPECT_EQ(serverNames(), before);
  EXPECT_EQ(ntsServers(), before);
  setServerNames({});
  setNtsServers({});
}

TEST(OutOfMemory, TheLogSinkStaysAsItWas) {
  int heard = 0;
  setLogSink([&heard](LogLevel, std::string_view, std::string_view) { ++heard; });
  {
    // Large enough that the function cannot keep it without the heap.
    const std::string captured(200, 'x');
    LogSink replacement = [captured](LogLevel, std::string_view, std::string_view) {};
    const NoMemory none;
    EXPECT_NO_THROW(setLogSink(std::move(replacement)));
  }
  EXPECT_GT(heard, 0) << "the sink that stayed was not told";
  setLogSink({});
}

TEST(OutOfMemory, ASubscriptionThatCannotBeMadeRegistersNothing) {
  NotificationCenter center;
  int calls = 0;
  {
    Subscription subscription;
    NotificationCenter::Handler handler = [&calls](const std::string&) { ++calls; };
    std::string name = "test.notification";
    {
      const NoMemory none;
      EXPECT_NO_THROW(subscription = center.subscribe(std::move(name), std::move(handler)));
    }
    center.postNotificationName("test.notification");
  }
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace netclock
