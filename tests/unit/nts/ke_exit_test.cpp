// SPDX-License-Identifier: MIT
// A process that exits with a hundred key exchanges in flight against a server that
// never answers ends, and ends well: nothing at exit waits for an exchange, whether
// the host drove the loop or the library's thread was running it.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

namespace {

struct ExitCase {
  const char* name;
  const char* mode;
};

class ExitDuringKeyExchanges : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitDuringKeyExchanges, EndsWithStatusZero) {
  std::string mode = GetParam().mode;
  std::string count = "100";
  char* const arguments[] = {const_cast<char*>(KE_EXIT_CHILD), mode.data(), count.data(),
                             nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, KE_EXIT_CHILD, nullptr, nullptr, arguments, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_NE(WEXITSTATUS(status), 3) << "the exchanges never got under way";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, ExitDuringKeyExchanges,
                         testing::Values(ExitCase{"HostDrivesTheLoop", "host"},
                                         ExitCase{"LibraryThreadRunsTheLoop", "thread"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
