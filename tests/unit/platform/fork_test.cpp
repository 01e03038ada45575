// SPDX-License-Identifier: MIT
// A forked child of a process whose main-loop thread runs: the child's sockets and
// loop thread work, it shares no socket with the parent, and a wall-clock watch made
// before the fork watches in the child with a timer of the child's own, registered
// with the child's loop.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "network_test_support.h"
#include "runtime_test_support.h"
#include "platform/fork_generation.h"
#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/system.h"
#include "platform/linux/unique_fd.h"
#include "platform/mutex.h"
#include "platform/socket_address.h"
#include "platform/wall_clock_monitor.h"
#include "tests/support/sanitizers.h"
#include "tests/support/thread_state.h"


namespace netclock::platform {
namespace {

using testing::bytes;
using testing::RecordingDelegate;
using testing::UdpServer;

// What the child found, as its exit status: 0 when everything held.
enum ChildFailure : int {
  kNoServer = 10,
  kNewSocketSilent,
  kNewSocketReplyLost,
  kInheritedSocketSilent,
  kInheritedSocketSharesPort,
  kInheritedSocketReplyLost,
  kLoopThreadNotStarted,
  kLoopThreadDidNotRun,
};

// Bounds the child: a fork handler that leaves a lock held makes it hang, and SIGALRM
// then ends it with a status that the parent reports.
constexpr unsigned kChildAlarmSeconds = 30;

// A socket of the process's network with the delegate that records its datagrams.
struct Client {
  Client()
      : delegate(std::make_shared<RecordingDelegate>()),
        socket(systemNetwork().createUdpSocket(delegate)) {
    if (socket) socket->beginReceiving();
  }

  std::shared_ptr<RecordingDelegate> delegate;
  std::unique_ptr<UdpSocket> socket;
};

// The id of the thread that runs the loop's posted tasks, once one has run one before
// the deadline. The result is shared with the task, which may still run after a
// deadline that passed.
std::optional<std::thread::id> loopThreadOf(EpollRunLoop& loop) {
  struct Seen {
    std::atomic<bool> ran{false};
    std::thread::id thread;
  };
  const auto seen = std::make_shared<Seen>();
  loop.post([seen] {
    seen->thread = std::this_thread::get_id();
    seen->ran.store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
  while (!seen->ran.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!seen->ran.load()) return std::nullopt;
  return seen->thread;
}

bool runsPostedTask(EpollRunLoop& loop) {
  return loopThreadOf(loop).has_value();
}

// Sends `text` to the server, answers it from there, and waits for reply number
// `replies` on the main loop's thread, which runs by itself. The source port of the
// query, or none when the server got nothing.
std::optional<uint16_t> roundTrip(Client& client, UdpServer& server, const std::string& text,
                                  std::size_t replies, bool& replyArrived) {
  replyArrived = false;
  client.socket->sendData(bytes(text), server.host(), server.port(), 0);
  const auto query = server.receive();
  if (!query || query->data != bytes(text)) return std::nullopt;
  server.sendTo(query->from, bytes("re:" + text));
  const auto got = client.delegate->waitFor(replies);
  replyArrived = got && got->back().data == bytes("re:" + text) &&
                 got->back().thread == loopThreadOf(systemEpollRunLoop());
  return portOf(query->from);
}

int runChild(Client& inherited, uint16_t parentPort) {
  alarm(kChildAlarmSeconds);
  UdpServer server(AF_INET);
  if (!server.ready()) return kNoServer;
  // The child's loop has no thread until it starts one; its sockets register with it.
  EpollRunLoop& loop = systemEpollRunLoop();
  if (!loop.startThread()) return kLoopThreadNotStarted;
  if (!runsPostedTask(loop)) return kLoopThreadDidNotRun;

  bool replied = false;
  Client fresh;
  if (!fresh.socket || !roundTrip(fresh, server, "child-new", 1, replied)) return kNewSocketSilent;
  if (!replied) return kNewSocketReplyLost;

  const auto port = roundTrip(inherited, server, "child-inherited", 2, replied);
  if (!port) return kInheritedSocketSilent;
  if (*port == parentPort) return kInheritedSocketSharesPort;
  if (!replied) return kInheritedSocketReplyLost;
  loop.stopThread();
  return 0;
}

std::string describe(int status) {
  if (WIFSIGNALED(status)) {
    return "the child was killed by signal " + std::to_string(WTERMSIG(status)) +
           (WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
  }
  return "the child exited with " + std::to_string(WEXITSTATUS(status));
}

TEST(ForkTest, ChildGetsItsOwnSocketsAndThreadsAndTheParentKeepsItsOwn) {
  if (netclock::testing::kUnderThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer does not support threads after fork";
  UdpServer server(AF_INET);
  ASSERT_TRUE(server.ready());
  // The loop's own thread runs while the process forks, as a host's would. The fork
  // waits until it has run a task, so that the thread is past its start-up: under
  // AddressSanitizer, whose allocator takes no locks around fork(), a thread that is
  // still starting can hold an allocator lock, which the child then inherits held, and
  // every thread the child starts blocks for good in its own start-up.
  EpollRunLoop& loop = systemEpollRunLoop();
  ASSERT_TRUE(loop.startThread());
  ASSERT_TRUE(runsPostedTask(loop));
  Client parent;
  ASSERT_NE(parent.socket, nullptr);
  bool replied = false;
  const auto parentPort = roundTrip(parent, server, "before", 1, replied);
  ASSERT_TRUE(parentPort.has_value());
  ASSERT_TRUE(replied);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(runChild(parent, *parentPort));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);

  const auto portAfter = roundTrip(parent, server, "after", 2, replied);
  loop.stopThread();
  ASSERT_TRUE(portAfter.has_value()) << "the parent's socket no longer sends";
  EXPECT_EQ(*portAfter, *parentPort) << "the parent's socket was replaced";
  EXPECT_TRUE(replied) << "the parent's socket no longer receives";
}

// The wall-clock timers of this process (CLOCK_REALTIME timer descriptors armed to be
// cancelled when the clock is set), and how many of them an epoll instance of this
// process watches. No test can set the machine's clock to see a step arrive, so the
// kernel's own tables tell whether a step would reach this process.
struct WallClockTimers {
  std::size_t open = 0;
  std::size_t watched = 0;
};

std::string fdTarget(int fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

std::string fdInfo(int fd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool isWallClockTimer(int fd) {
  const std::string info = fdInfo(fd);
  return fdTarget(fd) == "anon_inode:[timerfd]" && info.find("clockid: 0\n") != std::string::npos &&
         info.find("settime flags: 03\n") != std::string::npos;
}

WallClockTimers wallClockTimers() {
  WallClockTimers timers;
  std::set<int> watched;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (isWallClockTimer(fd)) ++timers.open;
    if (fdTarget(fd) != "anon_inode:[eventpoll]") continue;
    std::istringstream lines(fdInfo(fd));
    for (std::string line; std::getline(lines, line);) {
      int target = -1;
      if (std::sscanf(line.c_str(), "tfd: %d", &target) == 1 && isWallClockTimer(target)) {
        watched.insert(target);
      }
    }
  }
  timers.watched = watched.size();
  return timers;
}

enum WatchFailure : int { kNotWatched = 10, kParentTimerKept, kNoProbe, kHandlerRemoved };

// Drives the child's main loop, where the watch registers again, until the child's
// loop watches a wall-clock timer of the child's own.
int driveUntilWatchedInChild() {
  EpollRunLoop& loop = systemEpollRunLoop();
  const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
  while (wallClockTimers().watched == 0 && std::chrono::steady_clock::now() < deadline) {
    loop.runOnce(std::chrono::milliseconds(10));
  }
  const WallClockTimers timers = wallClockTimers();
  if (timers.watched != 1) return kNotWatched;
  return timers.open == 1 ? 0 : kParentTimerKept;
}

int watchInChild() {
  alarm(kChildAlarmSeconds);
  return driveUntilWatchedInChild();
}

TEST(ForkTest, AWallClockWatchWatchesInTheChildWithATimerOfItsOwn) {
  if (netclock::testing::kUnderThreadSanitizer)
    GTEST_SKIP() << "ThreadSanitizer does not support threads after fork";
  auto watch = systemWallClockMonitor().watch([](double) {});
  ASSERT_NE(watch, nullptr);
  ASSERT_EQ(wallClockTimers().watched, 1u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(watchInChild());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
  EXPECT_EQ(wallClockTimers().watched, 1u) << "the parent's watch was moved";
}

// In the child, dropping the watch that registered again there leaves the child's
// other registrations with its loop.
int dropWatchInChild(std::unique_ptr<WallClockMonitor::Watch> watch) {
  alarm(kChildAlarmSeconds);
  if (const int failure = driveUntilWatchedInChild(); failure != 0) return failure;
  EpollRunLoop& loop = systemEpollRunLoop();
  UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fd) return kNoProbe;
  bool read = false;
  const auto id = loop.watch(fd.get(), EPOLLIN, [&](std::uint32_t) {
    eventfd_t value = 0;
    read = ::eventfd_read(fd.get(), &value) == 0;
  });
  if (!id) return kNoProbe;
  watch.reset();
  if (wallClockTimers().watched != 0 || ::eventfd_write(fd.get(), 1) != 0) return kHandlerRemoved;
  const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
  while (!read && std::chrono::steady_clock::now() < deadline) {
    loop.runOnce(std::chrono::milliseconds(10));
  }
  loop.unwatch(*id, fd.get());
  return read ? 0 : kHandlerRemoved;
}

TEST(ForkTest, DroppingAWatchInTheChildLeavesTheChildsOtherHandlers) {
  if (netclock::testing::kUnderThreadSanitizer)
    GTEST_SKIP() << "ThreadSanitizer does not support threads after fork";
  auto watch = systemWallClockMonitor().watch([](double) {});
  ASSERT_NE(watch, nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(dropWatchInChild(std::move(watch)));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
}

// What happened, in the order it happened, from whichever thread.
class Events {
 public:
  void add(const std::string& event) {
    const std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<std::string> all() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Forks a child that exits at once; its exit status, or -1 when fork() failed.
int forkAndReap() {
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  int status = -1;
  if (child > 0) ::waitpid(child, &status, 0);
  return status;
}

// A loop on its own thread, let go of (not destroyed) when a test found its thread
// stuck, so that the test fails instead of hanging in the loop's destructor.
class ThreadLoop {
 public:
  ThreadLoop() : loop_(new EpollRunLoop) {}
  ~ThreadLoop() {
    if (stuck_) return;
    loop_->stopThread();
    delete loop_;
  }
  ThreadLoop(const ThreadLoop&) = delete;
  ThreadLoop& operator=(const ThreadLoop&) = delete;

  EpollRunLoop& operator*() { return *loop_; }
  EpollRunLoop* operator->() { return loop_; }
  void markStuck() { stuck_ = true; }

 private:
  EpollRunLoop* loop_;
  bool stuck_ = false;
};

// A fork from another thread while the loop's own thread runs a callback waits for
// the callback to return: the child never inherits a lock that the callback held
// (OpenSSL's among them).
TEST(ForkTest, AForkWaitsForTheLoopThreadsCallbackToReturn) {
  if (netclock::testing::kUnderThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer does not support threads after fork";
  ThreadLoop loop;
  ASSERT_TRUE(loop->startThread());
  ASSERT_TRUE(runsPostedTask(*loop));
  Events events;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  loop->post([&events, &entered, released] {
    entered.set_value();
    released.wait();
    events.add("callback returns");
  });
  ASSERT_EQ(entered.get_future().wait_for(testing::kPatience), std::future_status::ready);

  std::atomic<pid_t> forkerId{0};
  std::atomic<bool> forked{false};
  int status = -1;
  std::thread forker([&] {
    forkerId.store(netclock::testing::currentThreadId());
    status = forkAndReap();
    events.add("fork returns");
    forked.store(true);
  });
  while (forkerId.load() == 0) std::this_thread::yield();
  // Until fork() waits for the callback; one that went ahead returns first.
  const bool waitedOrDone = netclock::testing::waitUntilBlockedOrDone(
      forkerId.load(), [&] { return forked.load(); });
  events.add("callback released");
  release.set_value();
  forker.join();
  ASSERT_TRUE(waitedOrDone);
  EXPECT_EQ(events.all(), (std::vector<std::string>{"callback released", "callback returns",
                                                     "fork returns"}));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
  ASSERT_TRUE(runsPostedTask(*loop)) << "the loop did not go on after the fork";
}

// A callback of the loop's own thread forks: the fork does not wait for the pass it
// is made from, and the loop goes on.
TEST(ForkTest, ACallbackOfTheLoopThreadForks) {
  if (netclock::testing::kUnderThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer does not support threads after fork";
  ThreadLoop loop;
  ASSERT_TRUE(loop->startThread());
  ASSERT_TRUE(runsPostedTask(*loop));
  const auto status = std::make_shared<std::promise<int>>();
  loop->post([status] { status->set_value(forkAndReap()); });
  auto forked = status->get_future();
  if (forked.wait_for(testing::kPatience) != std::future_status::ready) {
    loop.markStuck();
    FAIL() << "a fork from the loop's thread did not complete";
  }
  const int childStatus = forked.get();
  EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0) << describe(childStatus);
  EXPECT_TRUE(runsPostedTask(*loop)) << "the loop did not go on after the fork";
}

// A lock made on one thread while another forks and fork() waits for a registered lock:
// the new lock does not wait for that fork, so a static object that holds one is
// never left half made in the child.
TEST(ForkLockRegistry, ALockMadeDuringAForkDoesNotWaitForIt) {
  if (netclock::testing::kUnderThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer does not support threads after fork";
  Mutex held;
  const ForkLock registered(held, ForkLockRank::kLeaf);
  held.lock();
  std::atomic<pid_t> forkerId{0};
  std::atomic<bool> forked{false};
  int status = -1;
  std::thread forker([&] {
    forkerId.store(netclock::testing::currentThreadId());
    const pid_t child = ::fork();
    if (child == 0) _exit(0);
    forked.store(true);
    if (child > 0) ::waitpid(child, &status, 0);
  });
  while (forkerId.load() == 0) std::this_thread::yield();
  // Until fork() waits for the held lock; one that returned without waiting fails below.
  ASSERT_TRUE(netclock::testing::waitUntilBlockedOrDone(forkerId.load(),
                                                        [&] { return forked.load(); }));
  const bool forkWaited = !forked.load();
  std::atomic<bool> made{false};
  std::thread maker([&made] {
    Mutex other;
    const ForkLock lock(other, ForkLockRank::kLeaf);
    made.store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
  while (!made.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool madeDuringTheFork = made.load();
  held.unlock();
  forker.join();
  maker.join();
  EXPECT_TRUE(forkWaited) << "fork() did not wait for the registered lock";
  EXPECT_TRUE(madeDuringTheFork) << "the lock's constructor waited for the fork";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace netclock::platform
