// SPDX-License-Identifier: MIT
// A forked child of a process whose I/O thread, workers and main-loop thread run: the
// child's sockets, queues and loop thread work, it shares no socket with the parent,
// and a wall-clock watch made before the fork watches in the child with a timer of
// the child's own.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "network_test_support.h"
#include "runtime_test_support.h"
#include "platform/fork_generation.h"
#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/io_thread.h"
#include "platform/linux/system.h"
#include "platform/linux/system_dispatcher.h"
#include "platform/linux/unique_fd.h"
#include "platform/mutex.h"
#include "platform/socket_address.h"
#include "platform/wall_clock_monitor.h"
#include "tests/support/sanitizers.h"
#include "tests/support/thread_state.h"


namespace netclock::platform {
namespace {

using testing::bytes;
using testing::MarkedQueue;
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
  kQueueDidNotRun,
  kLoopThreadNotStarted,
  kLoopThreadDidNotRun,
};

// Bounds the child: a fork handler that leaves a lock held makes it hang, and SIGALRM
// then ends it with a status that the parent reports.
constexpr unsigned kChildAlarmSeconds = 30;

// A socket of the process's network with the delegate that records its datagrams.
struct Client {
  explicit Client(const std::string& label)
      : queue(testing::makeMarkedQueue(label)),
        delegate(std::make_shared<RecordingDelegate>(queue.get())),
        socket(systemNetwork().createUdpSocket(delegate, queue)) {
    if (socket) socket->beginReceiving();
  }

  std::shared_ptr<MarkedQueue> queue;
  std::shared_ptr<RecordingDelegate> delegate;
  std::unique_ptr<UdpSocket> socket;
};

// Sends `text` to the server, answers it from there, and waits for reply number
// `replies` on the client's delegate queue. The source port of the query, or none
// when the server got nothing.
std::optional<uint16_t> roundTrip(Client& client, UdpServer& server, const std::string& text,
                                  std::size_t replies, bool& replyArrived) {
  replyArrived = false;
  client.socket->sendData(bytes(text), server.host(), server.port(), 5.0, 0);
  const auto query = server.receive();
  if (!query || query->data != bytes(text)) return std::nullopt;
  server.sendTo(query->from, bytes("re:" + text));
  const auto got = client.delegate->waitFor(replies);
  replyArrived = got && got->back().data == bytes("re:" + text) && got->back().onDelegateQueue;
  return portOf(query->from);
}

// Whether the loop's thread runs a task posted to it before the deadline. The flag is
// shared with the task, which may still run after a deadline that passed.
bool runsPostedTask(EpollRunLoop& loop) {
  const auto ran = std::make_shared<std::atomic<bool>>(false);
  loop.post([ran] { ran->store(true); });
  const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
  while (!ran->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ran->load();
}

int runChild(Client& inherited, uint16_t parentPort) {
  alarm(kChildAlarmSeconds);
  UdpServer server(AF_INET);
  if (!server.ready()) return kNoServer;

  bool replied = false;
  Client fresh("fork.child");
  if (!fresh.socket || !roundTrip(fresh, server, "child-new", 1, replied)) return kNewSocketSilent;
  if (!replied) return kNewSocketReplyLost;

  const auto port = roundTrip(inherited, server, "child-inherited", 2, replied);
  if (!port) return kInheritedSocketSilent;
  if (*port == parentPort) return kInheritedSocketSharesPort;
  if (!replied) return kInheritedSocketReplyLost;

  if (!inherited.queue->drain()) return kQueueDidNotRun;

  EpollRunLoop& loop = systemEpollRunLoop();
  if (!loop.startThread()) return kLoopThreadNotStarted;
  const bool ran = runsPostedTask(loop);
  loop.stopThread();
  return ran ? 0 : kLoopThreadDidNotRun;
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
  Client parent("fork.parent");
  ASSERT_NE(parent.socket, nullptr);
  bool replied = false;
  const auto parentPort = roundTrip(parent, server, "before", 1, replied);
  ASSERT_TRUE(parentPort.has_value());
  ASSERT_TRUE(replied);
  // The loop's own thread runs while the process forks, as a host's would. The fork
  // waits until it has run a task, so that the thread is past its start-up: under
  // AddressSanitizer, whose allocator takes no locks around fork(), a thread that is
  // still starting can hold an allocator lock, which the child then inherits held, and
  // every thread the child starts blocks for good in its own start-up.
  EpollRunLoop& loop = systemEpollRunLoop();
  ASSERT_TRUE(loop.startThread());
  ASSERT_TRUE(runsPostedTask(loop));

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(runChild(parent, *parentPort));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  loop.stopThread();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);

  const auto portAfter = roundTrip(parent, server, "after", 2, replied);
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

// Reads its eventfd when called, and says so.
class ReadingHandler final : public IoHandler {
 public:
  explicit ReadingHandler(int fd) : fd_(fd) {}
  void onEvents(uint32_t, std::span<unsigned char>) override {
    eventfd_t value = 0;
    if (::eventfd_read(fd_, &value) == 0) read_.store(true);
  }
  bool read() const { return read_.load(); }

 private:
  const int fd_;
  std::atomic<bool> read_{false};
};

// Has the process's I/O thread call a probe and gives the probe's id; none when it
// did not. Forks wait for it: under AddressSanitizer a thread still starting at the
// fork can leave the child an allocator lock held, and the child's own threads would
// then never start.
std::optional<std::uint64_t> ioThreadPastStartUp() {
  IoThread* io = IoThread::instance();
  UniqueFd probe(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (io == nullptr || !probe) return std::nullopt;
  const auto reader = std::make_shared<ReadingHandler>(probe.get());
  const auto id = io->add(probe.get(), EPOLLIN, reader);
  if (!id) return std::nullopt;
  const bool called =
      ::eventfd_write(probe.get(), 1) == 0 && testing::waitFor([&] { return reader->read(); });
  io->remove(*id, probe.get());
  if (!called) return std::nullopt;
  return id;
}

enum WatchFailure : int { kNotWatched = 10, kParentTimerKept, kIdsDiffer, kHandlerRemoved };

// Drives the child's main loop, where the watch registers again, until the child's
// I/O thread watches a wall-clock timer of the child's own.
int watchInChild() {
  alarm(kChildAlarmSeconds);
  EpollRunLoop& loop = systemEpollRunLoop();
  const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
  while (wallClockTimers().watched == 0 && std::chrono::steady_clock::now() < deadline) {
    loop.runOnce(std::chrono::milliseconds(10));
  }
  const WallClockTimers timers = wallClockTimers();
  if (timers.watched != 1) return kNotWatched;
  return timers.open == 1 ? 0 : kParentTimerKept;
}

TEST(ForkTest, AWallClockWatchWatchesInTheChildWithATimerOfItsOwn) {
  if (netclock::testing::kUnderThreadSanitizer)
    GTEST_SKIP() << "ThreadSanitizer does not support threads after fork";
  ASSERT_TRUE(ioThreadPastStartUp().has_value());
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

// In the child, a handler takes the id that the watch has on the parent's I/O thread
// (ids start at 1 on each I/O thread); dropping the watch there must leave it.
int dropWatchInChild(std::unique_ptr<WallClockMonitor::Watch> watch, std::uint64_t watchId) {
  alarm(kChildAlarmSeconds);
  IoThread* io = IoThread::instance();
  UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (io == nullptr || !fd) return kIdsDiffer;
  const auto handler = std::make_shared<ReadingHandler>(fd.get());
  std::optional<std::uint64_t> id;
  while ((id = io->add(fd.get(), EPOLLIN, handler)) && *id < watchId) io->remove(*id, fd.get());
  if (!id || *id != watchId) return kIdsDiffer;
  watch.reset();
  if (::eventfd_write(fd.get(), 1) != 0) return kHandlerRemoved;
  const bool read = testing::waitFor([&] { return handler->read(); });
  io->remove(*id, fd.get());
  return read ? 0 : kHandlerRemoved;
}

TEST(ForkTest, DroppingAWatchInTheChildLeavesTheChildsOtherHandlers) {
  if (netclock::testing::kUnderThreadSanitizer)
    GTEST_SKIP() << "ThreadSanitizer does not support threads after fork";
  // The id before the watch's, so that the child knows the watch's own.
  const auto probeId = ioThreadPastStartUp();
  ASSERT_TRUE(probeId.has_value());
  auto watch = systemWallClockMonitor().watch([](double) {});
  ASSERT_NE(watch, nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(dropWatchInChild(std::move(watch), *probeId + 1));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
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
