// SPDX-License-Identifier: MIT
// A process forks while an NTS association's key exchange is in flight. The child
// leaves that connection to the parent: it closes its copy of the socket, sends
// nothing on it, and makes a key exchange of its own; the parent's exchange goes on
// undisturbed and succeeds too.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "netclock/main_loop.h"
#include "netclock/net_association.h"
#include "netclock/settings.h"
#include "tests/support/sanitizers.h"
#include "tests/support/slow_ke_server.h"

namespace {

using namespace std::chrono_literals;

// The child's exit statuses.
constexpr int kNoKeys = 3;
constexpr int kParentsSocketOpen = 4;
// Bounds the child: SIGALRM ends one that never gets its keys.
constexpr unsigned kChildAlarmSeconds = 30;

int descriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

// Drives the main loop until the association has keys, or its exchange failed.
void driveUntilKeyed(const QNNetAssociation& association) {
  while (association.keyExchangeFate() == "pending") netclock::MainLoop::runOnce(10ms);
}

TEST(KeyExchangeAcrossFork, TheChildMakesItsOwnAndTheParentsFinishes) {
  if (netclock::testing::kUnderThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer does not support threads after fork";
  }
  // About 1.7 s for a whole response, one byte each 2 ms: long enough to fork into.
  netclock::test::ServerProcess server(2ms);
  ASSERT_NE(server.port(), 0);
  netclock::setNtsCaFile(server.ca());
  auto association = QNNetAssociation::initWithNtsServer("127.0.0.1", server.port());
  ASSERT_TRUE(association);
  association->enable();
  // The exchange's socket is the one descriptor that the loop opens now.
  const int idle = descriptors();
  while (descriptors() == idle) netclock::MainLoop::runOnce(1ms);
  netclock::MainLoop::runOnce(5ms);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(kChildAlarmSeconds);
    driveUntilKeyed(*association);
    if (association->keyExchangeFate() != "ok") _exit(kNoKeys);
    // The child's own exchange has ended and closed its socket; the parent's copy is
    // closed too.
    _exit(descriptors() == idle ? 0 : kParentsSocketOpen);
  }
  driveUntilKeyed(*association);
  EXPECT_EQ(association->keyExchangeFate(), "ok");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_NE(WEXITSTATUS(status), kNoKeys) << "the child's key exchange failed";
  EXPECT_NE(WEXITSTATUS(status), kParentsSocketOpen) << "the child kept the parent's socket";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  association->finish();
}

}  // namespace
