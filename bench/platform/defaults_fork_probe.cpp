// SPDX-License-Identifier: MIT
// Forks while another thread saves to the defaults: each child must read and save, in
// the standard domain and in a suite, within 5 s. Prints the children that hung.
//   defaults_fork_probe [FORKS]   (200 by default)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "platform/bundle.h"
#include "platform/user_defaults.h"

namespace {

using netclock::platform::UserDefaults;

// What a child does: every lock of the defaults that the saving thread may have held.
int childWork() {
  const auto standard = UserDefaults::standard();
  const bool ok = standard->setDouble("child", 1.0) && standard->doubleForKey("child") == 1.0 &&
                  UserDefaults::suite("org.netclock.probe.suite")->setDouble("child", 2.0) &&
                  UserDefaults::suite("org.netclock.probe.suite")->doubleForKey("child") == 2.0;
  static_cast<void>(standard->setAsideFile());
  return ok ? 0 : 1;
}

// The child's exit status, or -1 when it did not end within the time-out: then its
// threads' stacks are printed (by gdb, when installed) and it is killed.
int waitFor(pid_t pid, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::string gdb =
          "gdb -p " + std::to_string(pid) + " -batch -ex 'thread apply all bt' 2>/dev/null";
      static_cast<void>(std::system(gdb.c_str()));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int forks = argc > 1 ? std::atoi(argv[1]) : 200;
  char pattern[] = "/tmp/netclock-fork-probe-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  ::setenv("NETCLOCK_DEFAULTS_DIR", pattern, 1);
  netclock::platform::setApplicationIdentifier("org.netclock.probe");
  std::mt19937 rng(std::random_device{}());
  int hung = 0, failed = 0;
  for (int i = 0; i < forks; ++i) {
    std::atomic<bool> stop{false};
    std::thread saver([&] {
      for (long n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        UserDefaults::standard()->setDouble("offset", static_cast<double>(n));
        UserDefaults::suite("org.netclock.probe.suite")
            ->setDouble("record", static_cast<double>(n));
      }
    });
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 50000)(rng)));
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(childWork());
    const int status = pid < 0 ? 2 : waitFor(pid, std::chrono::seconds(5));
    hung += status == -1;
    failed += status > 0;
    stop.store(true);
    saver.join();
  }
  std::printf("%d forks while saving: %d children hung, %d failed to read or save\n", forks, hung,
              failed);
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return hung == 0 && failed == 0 ? 0 : 1;
}
