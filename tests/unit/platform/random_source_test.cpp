// SPDX-License-Identifier: MIT
// Tests of the Linux randomness seam behind the poll wobble: its own generator,
// seeded per process, apart from the host's rand() and apart in a forked child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>

#include "platform/linux/system.h"
#include "platform/random_source.h"

namespace {

using netclock::platform::systemRandomSource;

constexpr int kDraws = 16;
using Draws = std::array<int, kDraws>;

Draws draw() {
  Draws values{};
  for (int& value : values) value = systemRandomSource().nextValue();
  return values;
}

TEST(SystemRandomSource, DrawsFromZeroToRandMax) {
  for (int i = 0; i < 100000; ++i) {
    const int value = systemRandomSource().nextValue();
    ASSERT_GE(value, 0);
    ASSERT_LE(value, RAND_MAX);
  }
}

TEST(SystemRandomSource, SeedingTheHostsRandDoesNotRepeatTheDraws) {
  std::srand(1);
  const Draws first = draw();
  std::srand(1);
  EXPECT_NE(draw(), first);
}

TEST(SystemRandomSource, DrawsLeaveTheHostsRandSequenceAlone) {
  std::srand(42);
  std::array<int, 4> expected{};
  for (int& value : expected) value = std::rand();
  std::srand(42);
  std::array<int, 4> seen{};
  for (int& value : seen) {
    static_cast<void>(draw());
    value = std::rand();
  }
  EXPECT_EQ(seen, expected);
}

// A parent and a child that poll at the same instant must not wobble alike.
TEST(SystemRandomSource, AForkedChildDrawsOtherValuesThanItsParent) {
  static_cast<void>(draw());  // the generator is seeded before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    const Draws values = draw();
    const bool ok = ::write(fds[1], values.data(), sizeof values) == sizeof values;
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  const Draws parent = draw();
  Draws child{};
  std::size_t have = 0;
  ssize_t got = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(child.data());
  while (have < sizeof child && (got = ::read(fds[0], bytes + have, sizeof child - have)) > 0) {
    have += static_cast<std::size_t>(got);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(have, sizeof child);
  EXPECT_NE(child, parent);
}

}  // namespace
