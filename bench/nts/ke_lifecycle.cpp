// SPDX-License-Identifier: MIT
// The key exchange's life-cycle goals, measured against a dripping KE server on
// loopback (run in a process of its own, so that its threads are not counted):
//
//   ke_lifecycle exits N        N hosts, each exiting while a KE is in flight: half
//                               return from main, half after reset() + stopThread()
//   ke_lifecycle threads N      N NTS associations enabled at once: peak threads
//   ke_lifecycle silent N       N NTS associations in their key exchanges against a
//                               loopback server that never answers, the host driving
//                               the loop: the threads (and their names) while they
//                               wait, and how long the process's exit then takes
//   ke_lifecycle rounds N       N rounds of synchronize() / 50 ms / reset(): threads
//                               and descriptors before and after
//   ke_lifecycle forks N CA HOST[:PORT] [MAX_DELAY_US]
//                               N forks 0-5 ms (0-MAX_DELAY_US) after synchronize()
//                               against a real NTS server: how many children had an
//                               authenticated, accepted sample within 10 s
//
// Prints one line of figures per goal; exits 1 when the goal was missed. With
// KE_LIFECYCLE_STACKS set, a child that missed prints its threads' stacks (gdb).
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "netclock/main_loop.h"
#include "netclock/net_association.h"
#include "netclock/network_clock.h"
#include "netclock/settings.h"
#include "tests/support/silent_tcp_listener.h"
#include "tests/support/slow_ke_server.h"

namespace {

using namespace std::chrono_literals;

int entries(const char* directory) {
  int count = 0;
  if (DIR* dir = ::opendir(directory)) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

int threads() {
  return entries("/proc/self/task");
}

// The names of this process's threads, counted: "netclock-io x1, silent x1".
std::string threadNames() {
  std::map<std::string, int> names;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      ++names[name];
    }
    ::closedir(dir);
  }
  std::string out;
  for (const auto& [name, count] : names) {
    if (!out.empty()) out += ", ";
    out += name + " x" + std::to_string(count);
  }
  return out;
}

int descriptors() {
  return entries("/proc/self/fd") - 1;  // less the directory being read
}

using netclock::test::ServerProcess;

void useServer(const ServerProcess& server) {
  netclock::setNtsCaFile(server.ca());
  netclock::setNtsServers({server.endpoint()});
}

int exits(int count) {
  ServerProcess server;
  if (server.port() == 0) return std::fprintf(stderr, "no server\n"), 1;
  std::mt19937 random(std::random_device{}());
  int crashed = 0;
  int failed = 0;
  // How long each exit took, from the child's call of exit() to its end as the parent
  // saw it: the child writes the monotonic instant of that call down a pipe.
  std::chrono::nanoseconds longestExit{0};
  int ends[2] = {-1, -1};
  if (::pipe(ends) != 0) return std::fprintf(stderr, "no pipe\n"), 1;
  for (int i = 0; i < count; ++i) {
    const int waitMs = static_cast<int>(random() % 40);
    const bool shutDown = i % 2 == 1;
    const pid_t child = ::fork();
    if (child == 0) {
      useServer(server);
      netclock::MainLoop::startThread();
      QNNetworkClock::sharedNetworkClock()->synchronize();
      std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
      if (shutDown) {
        QNNetworkClock::sharedNetworkClock()->reset();
        netclock::MainLoop::stopThread();
      }
      const auto exiting = std::chrono::steady_clock::now().time_since_epoch().count();
      if (::write(ends[1], &exiting, sizeof exiting) != sizeof exiting) std::_Exit(3);
      std::exit(0);  // as a return from main
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto ended = std::chrono::steady_clock::now().time_since_epoch();
    if (WIFSIGNALED(status)) ++crashed;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) ++failed;
    std::chrono::steady_clock::rep exiting = 0;
    if (WIFEXITED(status) && ::read(ends[0], &exiting, sizeof exiting) == sizeof exiting) {
      longestExit = std::max(longestExit, ended - std::chrono::nanoseconds(exiting));
    }
  }
  ::close(ends[0]);
  ::close(ends[1]);
  std::printf(
      "exits: %d hosts (half from main, half after reset()+stopThread()), %d crashed, "
      "%d failed; the longest exit took %.3f ms\n",
      count, crashed, failed, std::chrono::duration<double, std::milli>(longestExit).count());
  return crashed + failed == 0 ? 0 : 1;
}

// `count` NTS associations with the KE server on 127.0.0.1:port, each enabled.
std::vector<std::shared_ptr<QNNetAssociation>> enabledNtsAssociations(int count,
                                                                       std::uint16_t port) {
  std::vector<std::shared_ptr<QNNetAssociation>> associations;
  for (int i = 0; i < count; ++i) {
    associations.push_back(QNNetAssociation::initWithNtsServer("127.0.0.1", port));
    associations.back()->enable();
  }
  return associations;
}

int peakThreads(int count) {
  ServerProcess server;
  if (server.port() == 0) return std::fprintf(stderr, "no server\n"), 1;
  netclock::setNtsCaFile(server.ca());
  netclock::MainLoop::startThread();
  const int before = threads();
  std::vector<std::shared_ptr<QNNetAssociation>> associations =
      enabledNtsAssociations(count, server.port());
  int peak = threads();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    peak = std::max(peak, threads());
    std::this_thread::sleep_for(5ms);
  }
  for (const auto& association : associations) association->finish();
  associations.clear();
  std::this_thread::sleep_for(4s);
  const int after = threads();
  netclock::MainLoop::stopThread();
  std::printf("threads: %d NTS associations: %d before, peak %d (%d of the library), %d after\n",
              count, before, peak, peak - 1, after);
  return peak - 1 <= 8 ? 0 : 1;
}

int silent(int count) {
  int ends[2];
  if (::pipe(ends) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    netclock::test::SilentTcpListener server;
    if (!server.ready()) _exit(3);
    const int before = threads();
    std::vector<std::shared_ptr<QNNetAssociation>> associations =
        enabledNtsAssociations(count, server.port());
    while (server.waiting() < count) netclock::MainLoop::runOnce(10ms);
    // Every connection is up: one more pass sends every ClientHello.
    netclock::MainLoop::runOnce(50ms);
    std::printf(
        "silent: %d NTS associations in their key exchanges, the host driving the "
        "loop: %d threads before, %d while they wait (%s)\n",
        count, before, threads(), threadNames().c_str());
    std::fflush(stdout);
    const char go = 1;
    if (::write(ends[1], &go, 1) != 1) _exit(1);
    std::exit(0);  // as a return from main, with every exchange in flight
  }
  ::close(ends[1]);
  char go = 0;
  const bool told = ::read(ends[0], &go, 1) == 1;
  const auto exitStarted = std::chrono::steady_clock::now();
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto exited = std::chrono::steady_clock::now();
  ::close(ends[0]);
  const bool clean = told && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("silent: exit with %d exchanges in flight took %.3f ms, %s\n", count,
              std::chrono::duration<double, std::milli>(exited - exitStarted).count(),
              clean ? "status 0" : "FAILED");
  return clean ? 0 : 1;
}

int rounds(int count) {
  ServerProcess server;
  if (server.port() == 0) return std::fprintf(stderr, "no server\n"), 1;
  useServer(server);
  netclock::MainLoop::startThread();
  const auto& clock = QNNetworkClock::sharedNetworkClock();
  auto round = [&] {
    clock->synchronize();
    std::this_thread::sleep_for(50ms);
    clock->reset();
  };
  round();
  std::this_thread::sleep_for(4s);
  const int threadsBefore = threads();
  const int fdsBefore = descriptors();
  int peakThreads = threadsBefore;
  for (int i = 0; i < count; ++i) {
    round();
    peakThreads = std::max(peakThreads, threads());
  }
  std::this_thread::sleep_for(4s);
  const int threadsAfter = threads();
  const int fdsAfter = descriptors();
  netclock::MainLoop::stopThread();
  std::printf(
      "rounds: %d synchronize/reset rounds: threads %d before, peak %d, %d after; "
      "descriptors %d before, %d after\n",
      count, threadsBefore, peakThreads, threadsAfter, fdsBefore, fdsAfter);
  return threadsAfter <= threadsBefore && fdsAfter <= fdsBefore ? 0 : 1;
}

int forks(int count, const std::string& ca, const std::string& server, unsigned maxDelayUs) {
  netclock::setNtsCaFile(ca);
  netclock::setNtsServers({server});
  std::mt19937 random(std::random_device{}());
  const auto& clock = QNNetworkClock::sharedNetworkClock();
  int synchronised = 0;
  for (int i = 0; i < count; ++i) {
    clock->synchronize();
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (maxDelayUs + 1)));
    const pid_t child = ::fork();
    if (child == 0) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      bool done = false;
      while (!done && std::chrono::steady_clock::now() < until) {
        netclock::MainLoop::runOnce(100ms);
        for (const auto& association : clock->timeAssociations()) {
          done = done || (association->authenticated() && association->active());
        }
      }
      if (!done) {
        std::string why = "no association";
        for (const auto& association : clock->timeAssociations()) {
          why = association->keyExchangeFate() + ", " + association->lastReplyFate();
        }
        std::fprintf(stderr, "child %d: %s\n", i, why.c_str());
        if (std::getenv("KE_LIFECYCLE_STACKS") != nullptr) {
          std::system(("gdb -p " + std::to_string(::getpid()) +
                       " -batch -ex 'thread apply all bt' 2>/dev/null | grep -E '^#|^Thread'")
                          .c_str());
        }
      }
      _exit(done ? 0 : 1);
    }
    // The parent goes on polling meanwhile.
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) netclock::MainLoop::runOnce(50ms);
    synchronised += WIFEXITED(status) && WEXITSTATUS(status) == 0;
    clock->reset();
  }
  std::printf(
      "forks: %d children forked 0-%u us after synchronize(), %d had an authenticated, "
      "accepted NTS sample within 10 s\n",
      count, maxDelayUs, synchronised);
  return synchronised == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int count = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "exits") return exits(count);
  if (mode == "threads") return peakThreads(count);
  if (mode == "silent") return silent(count);
  if (mode == "rounds") return rounds(count);
  if (mode == "forks" && argc > 4) {
    const unsigned maxDelayUs = argc > 5 ? static_cast<unsigned>(std::atoi(argv[5])) : 5000;
    return forks(count, argv[3], argv[4], maxDelayUs);
  }
  std::fprintf(stderr,
               "usage: ke_lifecycle exits|threads|silent|rounds N | forks N CA HOST[:PORT] "
               "[MAX_DELAY_US]\n");
  return 2;
}
