// SPDX-License-Identifier: MIT
// Forks beside the host's own threads: while threads of the host post notifications,
// read the clock's state and add sync observers, save defaults, or read network time
// while one of them synchronises and resets the clock over and over, the main thread
// forks at random moments, and every child must read network time, read the state,
// post a notification, save a default and synchronise against a loopback server.
// A child that cannot finish within its deadline hung on a lock that it inherited
// held; the parent names the step it hung in and where each host thread was at its
// fork.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netclock/main_loop.h"
#include "netclock/network_clock.h"
#include "netclock/notification_center.h"
#include "netclock/settings.h"
#include "platform/user_defaults.h"
#include "tests/support/association_state.h"
#include "tests/support/loopback_ntp_server.h"
#include "tests/support/sanitizers.h"

namespace netclock::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kForks = 100;
constexpr std::chrono::seconds kChildDeadline{20};
constexpr double kChildSyncSeconds = 15.0;
constexpr const char* kProbeNotification = "netclock.fork.probe";

// What the host's threads do, each on a thread of its own.
enum Activity : unsigned {
  kPostNotifications = 1u << 0,
  kStateAndSyncObservers = 1u << 1,
  kSaveDefaults = 1u << 2,
  // Four threads reading network time, and one that synchronises, waits 0-50 ms and
  // resets the clock, over and over.
  kReadTimeAndReset = 1u << 3,
};

// The call a host thread is in, written before each call: a child reads its copy of
// it, as it stood at the fork.
enum class Where : int {
  kBetweenCalls,
  kPosting,
  kReadingState,
  kAddingObserver,
  kCancellingObserver,
  kSavingDefault,
  kReadingNetworkTime,
  kSynchronizing,
  kResetting
};

const char* nameOf(Where where) {
  switch (where) {
    case Where::kBetweenCalls:
      return "between calls";
    case Where::kPosting:
      return "postNotificationName";
    case Where::kReadingState:
      return "state";
    case Where::kAddingObserver:
      return "addSyncObserver";
    case Where::kCancellingObserver:
      return "cancelling a sync observer";
    case Where::kSavingDefault:
      return "setDouble";
    case Where::kReadingNetworkTime:
      return "networkDate";
    case Where::kSynchronizing:
      return "synchronize";
    case Where::kResetting:
      return "reset";
  }
  return "?";
}

class HostThreads {
 public:
  HostThreads(unsigned activities, QNNetworkClock& clock) {
    if ((activities & kPostNotifications) != 0) {
      start("notifier", [](std::atomic<Where>& where, const std::atomic<bool>& stop) {
        NotificationCenter& center = NotificationCenter::defaultCenter();
        const Subscription heard = center.subscribe(kProbeNotification, [](std::string_view) {});
        while (!stop.load(std::memory_order_relaxed)) {
          where.store(Where::kPosting);
          center.postNotificationName(kProbeNotification);
          where.store(Where::kBetweenCalls);
        }
      });
    }
    if ((activities & kStateAndSyncObservers) != 0) {
      start("observer", [&clock](std::atomic<Where>& where, const std::atomic<bool>& stop) {
        while (!stop.load(std::memory_order_relaxed)) {
          where.store(Where::kReadingState);
          static_cast<void>(clock.state());
          where.store(Where::kAddingObserver);
          Subscription observer = clock.addSyncObserver([](const ClockState&) {});
          where.store(Where::kCancellingObserver);
          observer.cancel();
          where.store(Where::kBetweenCalls);
        }
      });
    }
    if ((activities & kSaveDefaults) != 0) {
      start("saver", [](std::atomic<Where>& where, const std::atomic<bool>& stop) {
        double value = 0.0;
        while (!stop.load(std::memory_order_relaxed)) {
          where.store(Where::kSavingDefault);
          platform::UserDefaults::standard()->setDouble("forkProbe", ++value);
          where.store(Where::kBetweenCalls);
        }
      });
    }
    if ((activities & kReadTimeAndReset) != 0) {
      for (int i = 0; i < 4; ++i) {
        start("reader", [](std::atomic<Where>& where, const std::atomic<bool>& stop) {
          while (!stop.load(std::memory_order_relaxed)) {
            where.store(Where::kReadingNetworkTime);
            static_cast<void>(NetworkClock::networkDate());
            where.store(Where::kBetweenCalls);
          }
        });
      }
      start("resetter", [&clock](std::atomic<Where>& where, const std::atomic<bool>& stop) {
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> pause(0, 50);
        while (!stop.load(std::memory_order_relaxed)) {
          where.store(Where::kSynchronizing);
          clock.synchronize();
          where.store(Where::kBetweenCalls);
          std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
          where.store(Where::kResetting);
          clock.reset();
          where.store(Where::kBetweenCalls);
        }
      });
    }
  }
  ~HostThreads() {
    stop_.store(true);
    for (std::size_t i = 0; i < count_; ++i) threads_[i].thread.join();
  }
  HostThreads(const HostThreads&) = delete;
  HostThreads& operator=(const HostThreads&) = delete;

  // Where each thread was, as this process's copy of the marks says.
  std::string positions() const {
    std::string text;
    for (std::size_t i = 0; i < count_; ++i) {
      if (!text.empty()) text += ", ";
      text += std::string(threads_[i].name) + " in " + nameOf(threads_[i].where.load());
    }
    return text;
  }

 private:
  struct Thread {
    const char* name;
    std::atomic<Where> where{Where::kBetweenCalls};
    std::thread thread;
  };

  template <typename Body>
  void start(const char* name, Body body) {
    Thread& thread = threads_[count_++];
    thread.name = name;
    thread.thread = std::thread([&thread, this, body] { body(thread.where, stop_); });
  }

  std::array<Thread, 8> threads_;
  std::size_t count_ = 0;
  std::atomic<bool> stop_{false};
};

// The child's report to the parent, one line per step begun; written with write(2),
// which takes no lock of the process.
void say(int fd, const std::string& line) {
  const std::string text = line + "\n";
  static_cast<void>(::write(fd, text.data(), text.size()));
}

int runChild(int report, const std::string& positions) {
  say(report, "at the fork: " + positions);
  say(report, "step networkDate");
  static_cast<void>(NetworkClock::networkDate());
  const auto& clock = QNNetworkClock::sharedNetworkClock();
  say(report, "step state");
  static_cast<void>(clock->state());
  say(report, "step postNotificationName");
  NotificationCenter::defaultCenter().postNotificationName(kProbeNotification);
  say(report, "step setDouble");
  if (!platform::UserDefaults::standard()->setDouble("forkChild", 1.0)) {
    say(report, "failed: the default was not saved");
    return 1;
  }
  say(report, "step synchronize");
  clock->synchronize();
  const SyncResult result = clock->waitForSync(std::chrono::duration<double>(kChildSyncSeconds));
  if (result.status != SyncStatus::Synchronized) {
    say(report, std::string("failed: not synchronised: ") + syncStatusText(result.status) + " " +
                    result.detail);
    return 1;
  }
  say(report, "done");
  return 0;
}

struct Child {
  pid_t pid;
  int report;
  std::chrono::steady_clock::time_point deadline;
  std::string text;
};

// Reads what the child wrote until it closes its end (it ended) or the deadline.
bool collect(Child& child) {
  char buffer[4096];
  for (;;) {
    const auto left = child.deadline - std::chrono::steady_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (ms <= 0) return false;
    pollfd watched{child.report, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(ms)) != 1) continue;
    const ssize_t n = ::read(child.report, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n > 0) child.text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The last line the child wrote that begins with prefix, without it.
std::string lastLine(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  std::string found;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) found = line.substr(prefix.size());
  }
  return found;
}

struct HostCase {
  const char* name;
  unsigned activities;
};

class ForkBesideHostThreads : public ::testing::TestWithParam<HostCase> {};

TEST_P(ForkBesideHostThreads, EveryChildSynchronises) {
  if (kUnderSanitizer) GTEST_SKIP() << "the sanitizers' runtimes do not support threads after fork";
  useTemporaryDefaults("netclock-fork-host-threads-tests");
  LoopbackNtpServer server(0.25);
  const auto hosts = std::filesystem::path(temporaryDirectory()) / "fork-host.hosts";
  std::ofstream(hosts) << "127.0.0.1\n";
  setHostsFilePath(hosts.string());
  setNtpPort(server.port());
  const double firstRequestDelay = netclock::firstRequestDelay();
  setFirstRequestDelay(0.0);

  const auto& clock = QNNetworkClock::sharedNetworkClock();
  ASSERT_TRUE(MainLoop::startThread());
  clock->synchronize();
  ASSERT_EQ(clock->waitForSync(20s).status, SyncStatus::Synchronized);

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause(0, 50);
  std::vector<Child> children;
  {
    HostThreads threads(GetParam().activities, *clock);
    for (int i = 0; i < kForks; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(ends[0]);
        _exit(runChild(ends[1], threads.positions()));
      }
      ::close(ends[1]);
      children.push_back({pid, ends[0], std::chrono::steady_clock::now() + kChildDeadline, {}});
    }
  }

  // Hangs by the step the child hung in and where the host's threads were.
  std::map<std::string, int> hangs;
  int hung = 0;
  int failed = 0;
  std::string failures;
  for (Child& child : children) {
    const bool ended = collect(child);
    if (!ended) ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.report);
    if (!ended) {
      ++hung;
      ++hangs["in " + lastLine(child.text, "step ") + " (" + lastLine(child.text, "at the fork: ") +
              ")"];
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
      failures += "\n  " + lastLine(child.text, "failed: ") +
                  (WIFSIGNALED(status) ? " signal " + std::to_string(WTERMSIG(status)) : "");
    }
  }
  MainLoop::stopThread();
  clock->reset();
  setFirstRequestDelay(firstRequestDelay);
  setNtpPort(123);
  setHostsFilePath("");

  std::string where;
  for (const auto& [place, count] : hangs) where += "\n  " + std::to_string(count) + " " + place;
  EXPECT_EQ(hung, 0) << hung << " of " << kForks << " children hung (seed " << seed
                     << "):" << where;
  EXPECT_EQ(failed, 0) << failed << " children failed:" << failures;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForkBesideHostThreads,
    ::testing::Values(HostCase{"PostingNotifications", kPostNotifications},
                      HostCase{"ReadingStateAndAddingSyncObservers", kStateAndSyncObservers},
                      HostCase{"SavingDefaults", kSaveDefaults},
                      HostCase{"ReadingNetworkTimeAndResetting", kReadTimeAndReset},
                      HostCase{"AllAtOnce",
                               kPostNotifications | kStateAndSyncObservers | kSaveDefaults}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netclock::testing
