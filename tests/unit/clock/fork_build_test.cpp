// SPDX-License-Identifier: MIT
// A fork while synchronize()'s build of the pool runs on the main loop's thread, with
// a look-up waiting or inside an association's lock: the child, which has neither that
// thread nor the parent's look-ups, builds a pool of its own, neither process ends with
// an association twice, and the child inherits neither an association's lock nor the
// pool's held.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "netclock/main_loop.h"
#include "netclock/net_association.h"
#include "netclock/network_clock.h"
#include "netclock/settings.h"
#include "platform/random_source.h"
#include "platform/resolver.h"
#include "platform/run_loop.h"
#include "platform/services.h"
#include "platform/socket_address.h"
#include "tests/support/association_state.h"
#include "tests/support/sanitizers.h"
#include "tests/support/thread_state.h"


namespace netclock::testing {
namespace {

using namespace std::chrono_literals;

// Bounds the child: a lock it inherited held makes it hang, and SIGALRM then ends it
// with a status that the parent reports.
constexpr unsigned kChildAlarmSeconds = 60;
constexpr auto kDeadline = 30s;

// Holds back the threads of the process that made it until open() is called; a
// forked child passes at once.
class Gate {
 public:
  void pass() {
    if (::getpid() != owner_) return;
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void waitUntilEntered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  const pid_t owner_ = ::getpid();
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// Answers every name with 127.0.0.1 once opened. A look-up started before then waits
// (no thread is held) and is answered when the gate opens, in the process that made
// the gate only; in a forked child every look-up answers at once.
class GatedResolver final : public platform::Resolver {
 public:
  explicit GatedResolver(bool open) : open_(open) {}
  std::unique_ptr<platform::ResolveLookup> lookUp(const std::string&,
                                                  platform::ResolveCompletion done) override {
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.notify_all();
    if (open_ || ::getpid() != owner_) {
      lock.unlock();
      return platform::postAnswer(answer(), std::move(done));
    }
    auto waiting = std::make_shared<Waiting>();
    waiting->done = std::move(done);
    waiting_.push_back(waiting);
    return std::make_unique<Lookup>(waiting);
  }
  void waitUntilAsked() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return asked_ > 0; });
  }
  void open() {
    std::vector<std::shared_ptr<Waiting>> waiting;
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
      waiting.swap(waiting_);
    }
    for (const auto& held : waiting) {
      platform::services().mainLoop->post([held] {
        if (!held->cancelled) held->done(answer());
      });
    }
  }

 private:
  struct Waiting {
    platform::ResolveCompletion done;
    std::atomic<bool> cancelled{false};
  };
  class Lookup final : public platform::ResolveLookup {
   public:
    explicit Lookup(std::shared_ptr<Waiting> waiting) : waiting_(std::move(waiting)) {}
    ~Lookup() override { waiting_->cancelled = true; }

   private:
    std::shared_ptr<Waiting> waiting_;
  };
  static platform::ResolveAnswer answer() { return {{*platform::numericAddress("127.0.0.1", 0)}, {}}; }

  const pid_t owner_ = ::getpid();
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_;
  std::size_t asked_ = 0;
  std::vector<std::shared_ptr<Waiting>> waiting_;
};

// The poll wobble's draws, after the gate: an association draws its first one in
// enable(), with its lock held.
class GatedRandom final : public platform::RandomSource {
 public:
  explicit GatedRandom(Gate& gate) : gate_(gate) {}
  int nextValue() noexcept override {
    gate_.pass();
    return 0;
  }

 private:
  Gate& gate_;
};

// Until the clock's build has finished, or the deadline: the main loop is driven here
// unless its thread drives it.
bool buildFinishes(QNNetworkClock& clock) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!clock.serverListProgress().finished) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!MainLoop::runOnce(20ms)) std::this_thread::yield();
  }
  return true;
}

// The child's exit status: 0 when its pool holds `expected` associations.
enum ChildFailure : int { kNeverBuilt = 10, kWrongCount };

int runChild(QNNetworkClock& clock, std::size_t expected) {
  alarm(kChildAlarmSeconds);
  if (!buildFinishes(clock)) return kNeverBuilt;
  return clock.timeAssociations().size() == expected ? 0 : kWrongCount;
}

// Where the parent's build is held at the fork.
enum class HeldIn { kNameResolution, kAssociationLock };

struct ForkCase {
  const char* name;
  HeldIn heldIn;
  std::vector<std::string> ntsServers;  // appended before the names are resolved
  std::size_t associations;
};

class ForkDuringBuild : public ::testing::TestWithParam<ForkCase> {};

TEST_P(ForkDuringBuild, TheChildBuildsItsOwnPoolOnce) {
  if (kUnderSanitizer) GTEST_SKIP() << "the sanitizers' runtimes do not support threads after fork";
  useTemporaryDefaults("netclock-fork-build-tests");
  // Nothing listens on port 1: key exchanges fail at once, queries go unanswered.
  setNtpPort(1);
  setServerNames({"gated.test"});
  setNtsServers(GetParam().ntsServers);
  const bool heldInResolution = GetParam().heldIn == HeldIn::kNameResolution;
  Gate gate;
  Gate open;
  GatedResolver resolver(!heldInResolution);
  GatedRandom random(heldInResolution ? open : gate);
  open.open();
  platform::Services replacement;
  replacement.resolver = &resolver;
  replacement.random = &random;
  const platform::ScopedServices installed(replacement);

  // The build runs on the main loop, here on its thread, so that this thread can fork
  // while the loop's thread is held inside it.
  ASSERT_TRUE(MainLoop::startThread());
  const auto clock = QNNetworkClock::init();
  clock->synchronize();
  if (heldInResolution) {
    resolver.waitUntilAsked();
  } else {
    gate.waitUntilEntered();
  }
  // A fork that waits for the association's lock waits for this opening, which comes
  // once the forking thread blocks (or the fork has returned without waiting).
  std::thread opener;
  std::atomic<bool> forked{false};
  if (GetParam().heldIn == HeldIn::kAssociationLock) {
    opener = std::thread([&gate, &forked, forker = currentThreadId()] {
      waitUntilBlockedOrDone(forker, [&] { return forked.load(); });
      gate.open();
    });
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(runChild(*clock, GetParam().associations));
  forked = true;

  if (opener.joinable()) opener.join();
  gate.open();
  resolver.open();
  const bool parentBuilt = buildFinishes(*clock);
  const std::size_t parentCount = clock->timeAssociations().size();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  clock->reset();
  MainLoop::stopThread();
  setNtsServers({});
  setServerNames({});
  setNtpPort(123);

  ASSERT_TRUE(parentBuilt);
  EXPECT_EQ(parentCount, GetParam().associations);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == kNeverBuilt
                                            ? "the child's pool was never built"
                                            : "the child's pool has the wrong size");
}

std::vector<ForkCase> forkCases() {
  std::vector<ForkCase> cases{
      {"ResolvingAPlainServer", HeldIn::kNameResolution, {}, 1},
      {"InsideAnAssociationsLock", HeldIn::kAssociationLock, {}, 1},
  };
#if NETCLOCK_WITH_NTS
  // The NTS association is already in the parent's pool at the fork.
  cases.push_back({"ResolvingAfterAnNtsServer", HeldIn::kNameResolution, {"127.0.0.1:1"}, 2});
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, ForkDuringBuild, ::testing::ValuesIn(forkCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A host thread that reads the pool all the time, as readers of network time do: a
// child forked meanwhile must find the pool's lock free, for the writer in its reset.
TEST(ForkWhilePoolIsRead, TheChildCanChangeThePool) {
  if (kUnderSanitizer) GTEST_SKIP() << "the sanitizers' runtimes do not support threads after fork";
  useTemporaryDefaults("netclock-fork-build-tests");
  const auto clock = QNNetworkClock::init();
  QNNetworkClock::Associations members;
  for (int i = 0; i < 64; ++i) members.push_back(QNNetAssociation::initWithServerName("127.0.0.1"));
  clock->setTimeAssociations(members);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load(std::memory_order_relaxed)) (void)clock->timeAssociations();
  });
  int failed = 0;
  for (int fork = 0; fork < 20 && failed == 0; ++fork) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(kChildAlarmSeconds);
      clock->setTimeAssociations({});
      _exit(clock->timeAssociations().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  stop.store(true);
  reader.join();
  clock->setTimeAssociations({});
  EXPECT_EQ(failed, 0) << "a child could not change the pool";
}

}  // namespace
}  // namespace netclock::testing

