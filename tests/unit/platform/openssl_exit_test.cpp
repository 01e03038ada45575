// SPDX-License-Identifier: MIT
// OpenSSL stays whole through the exit of a process that made the TLS connector, so
// that a thread of the library still using it while the process exits finds it so.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

namespace {

TEST(OpenSslAtExit, StaysUsableAfterEveryExitHandler) {
  char* const arguments[] = {const_cast<char*>(OPENSSL_EXIT_CHILD), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, OPENSSL_EXIT_CHILD, nullptr, nullptr, arguments, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_NE(WEXITSTATUS(status), 3) << "OpenSSL cleaned itself up in an exit handler";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
