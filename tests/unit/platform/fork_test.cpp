// SPDX-License-Identifier: MIT
// A forked child of a process whose I/O thread, workers and main-loop thread run: the
// child's sockets, queues and loop thread work, and it shares no socket with the parent.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "network_test_support.h"
#include "platform/fork_generation.h"
#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/system.h"
#include "platform/linux/system_dispatcher.h"
#include "platform/mutex.h"
#include "platform/socket_address.h"
#include "tests/support/sanitizers.h"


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

// A lock made on one thread while another forks and fork() waits for a registered lock:
// the new lock does not wait for that fork, so a static object that holds one is
// never left half made in the child.
TEST(ForkLockRegistry, ALockMadeDuringAForkDoesNotWaitForIt) {
  if (netclock::testing::kUnderThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer does not support threads after fork";
  Mutex held;
  const ForkLock registered(held, ForkLockRank::kLeaf);
  held.lock();
  std::atomic<bool> forking{false};
  int status = -1;
  std::thread forker([&] {
    forking.store(true);
    const pid_t child = ::fork();
    if (child == 0) _exit(0);
    if (child > 0) ::waitpid(child, &status, 0);
  });
  while (!forking.load()) std::this_thread::yield();
  // Time for fork() to reach the held lock; were it slower, the check below would pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
  EXPECT_TRUE(madeDuringTheFork) << "the lock's constructor waited for the fork";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace netclock::platform
