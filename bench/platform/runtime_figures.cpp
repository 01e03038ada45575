// SPDX-License-Identifier: MIT
// The runtime's figures on this machine, one per run, for comparing the runtime
// before and after a change:
//   runtime_figures threads-host    the library's threads by kind, at their peak, from
//                                   synchronize() to 3 s after the first trusted report,
//                                   the host driving the main loop on its own thread;
//   runtime_figures threads-loop    the same with the library's loop thread (startThread);
//   runtime_figures heap            heap bytes per plain association, with 100 of them.
// The threads are counted from /proc/self/task by name, sampled every millisecond (a
// thread shorter than that may be missed); eight plain servers answer on 127.0.0.1 to
// 127.0.0.8 and four NTS servers drip their key exchanges.
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netclock/main_loop.h"
#include "netclock/net_association.h"
#include "netclock/network_clock.h"
#include "netclock/settings.h"
#include "tests/support/association_state.h"
#include "tests/support/ntp_reply.h"
#include "tests/support/slow_ke_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPlainServers = 8;
constexpr int kNtsServers = 4;
constexpr int kAssociations = 100;

// Answers every request on 127.0.0.1 to 127.0.0.N, one port, one second behind.
class LoopbackServers {
 public:
  explicit LoopbackServers(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(i));
      address.sin_port = htons(port_);
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      if (i == 0) {
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
      }
      fds_.push_back(pollfd{fd, POLLIN, 0});
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServers() {
    stop_ = true;
    thread_.join();
    for (const pollfd& entry : fds_) ::close(entry.fd);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      if (::poll(fds_.data(), fds_.size(), 50) <= 0) continue;
      for (const pollfd& entry : fds_) {
        if ((entry.revents & POLLIN) != 0) answer(entry.fd);
      }
    }
  }
  static void answer(int fd) {
    unsigned char request[512];
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got =
        ::recvfrom(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 48) return;
    timeval now;
    ::gettimeofday(&now, nullptr);
    ntpTimestamp local;
    unix2ntp(&now, &local);
    netclock::testing::ReplyFields fields;
    fields.origin = netclock::testing::requestTransmitTime(request);
    fields.receive = netclock::testing::addSeconds(local, -1.0);
    fields.transmit = fields.receive;
    fields.reference = netclock::testing::addSeconds(fields.receive, -10.0);
    const auto reply = netclock::testing::encodeReply(fields);
    ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
  }

  std::uint16_t port_ = 0;
  std::vector<pollfd> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The threads of the process: their ids and names.
std::map<int, std::string> threadNames() {
  std::map<int, std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names[std::stoi(task.path().filename().string())] = name;
  }
  return names;
}

// Samples the threads until stopped. A new thread carries its creator's name until it
// names itself, so each thread counts under the last name it was seen with: the peak
// of each kind, and of the library's threads together.
class ThreadSampler {
 public:
  ThreadSampler() {
    thread_ = std::thread([this] {
      while (!stop_) {
        std::vector<int> present;
        for (const auto& [tid, name] : threadNames()) {
          present.push_back(tid);
          lastName_[tid] = name;
        }
        samples_.push_back(std::move(present));
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  void stopAndPrint(const char* mode) {
    stop_ = true;
    thread_.join();
    std::map<std::string, int> peaks;
    int libraryPeak = 0;
    for (const std::vector<int>& sample : samples_) {
      std::map<std::string, int> kinds;
      int library = 0;
      for (const int tid : sample) {
        const std::string& name = lastName_[tid];
        ++kinds[name];
        if (name.starts_with("netclock-")) ++library;
      }
      for (const auto& [name, count] : kinds) peaks[name] = std::max(peaks[name], count);
      libraryPeak = std::max(libraryPeak, library);
    }
    std::map<std::string, int> seen;
    for (const auto& [tid, name] : lastName_) ++seen[name];
    std::printf("%s: peak library threads at once %d\n", mode, libraryPeak);
    for (const auto& [name, peak] : peaks) {
      if (!name.starts_with("netclock-")) continue;
      std::printf("  %-16s peak %d, %d seen in all\n", name.c_str(), peak, seen[name]);
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::vector<int>> samples_;
  std::map<int, std::string> lastName_;
  std::thread thread_;
};

int threads(bool loopThread) {
  // One key-exchange server per NTS association, their certificates in one file.
  const std::string directory = netclock::testing::temporaryDirectory();
  std::vector<std::unique_ptr<netclock::test::SlowKeServer>> keServers;
  std::ofstream bundle(directory + "/ke-ca.pem");
  for (int i = 0; i < kNtsServers; ++i) {
    const std::string ca = directory + "/ke-ca-" + std::to_string(i) + ".pem";
    keServers.push_back(std::make_unique<netclock::test::SlowKeServer>(ca, 5ms));
    bundle << std::ifstream(ca).rdbuf();
  }
  bundle.close();
  LoopbackServers servers(kPlainServers);
  std::vector<std::string> names;
  for (int i = 1; i <= kPlainServers; ++i) names.push_back("127.0.0." + std::to_string(i));
  netclock::setServerNames(names);
  std::vector<std::string> nts;
  for (const auto& ke : keServers) nts.push_back("127.0.0.1:" + std::to_string(ke->port()));
  netclock::setNtsServers(nts);
  netclock::setNtsCaFile(directory + "/ke-ca.pem");
  netclock::setNtpPort(servers.port());
  netclock::setFirstRequestDelay(0.2);
  const std::size_t hostThreads = threadNames().size();

  ThreadSampler sampler;
  if (loopThread && !netclock::MainLoop::startThread()) return 1;
  const auto& clock = QNNetworkClock::sharedNetworkClock();
  const auto start = Clock::now();
  clock->synchronize();
  std::optional<Clock::time_point> synchronised;
  while (Clock::now() - start < 30s && (!synchronised || Clock::now() - *synchronised < 3s)) {
    if (!synchronised && clock->isSynchronized()) synchronised = Clock::now();
    if (loopThread) {
      std::this_thread::sleep_for(5ms);
    } else {
      netclock::MainLoop::runOnce(5ms);
    }
  }
  sampler.stopAndPrint(loopThread ? "startThread()" : "driven by the host");
  std::printf("  threads of this program before synchronize(): %zu (its servers among them)\n",
              hostThreads);
  std::printf("  synchronised after %.2f s\n",
              synchronised ? std::chrono::duration<double>(*synchronised - start).count() : -1.0);
  clock->reset();
  if (loopThread) netclock::MainLoop::stopThread();
  return synchronised ? 0 : 2;
}

int heap() {
  netclock::setNtpPort(9);  // nothing listens: the requests stay unanswered
  netclock::setFirstRequestDelay(0.05);
  // The platform's lazily made parts (the main loop, its sockets' buffer) come first.
  {
    auto warm = QNNetAssociation::initWithServerName("127.0.1.1");
    warm->enable();
    const auto until = Clock::now() + 1s;
    while (Clock::now() < until) netclock::MainLoop::runOnce(5ms);
    warm->finish();
  }
  const std::size_t before = mallinfo2().uordblks;
  std::vector<std::shared_ptr<QNNetAssociation>> associations;
  for (int i = 0; i < kAssociations; ++i) {
    associations.push_back(
        QNNetAssociation::initWithServerName("127.0.2." + std::to_string(i + 1)));
    associations.back()->enable();
  }
  const std::size_t enabled = mallinfo2().uordblks;
  // Each has sent its first request, so each has its socket.
  const auto until = Clock::now() + 1s;
  while (Clock::now() < until) netclock::MainLoop::runOnce(5ms);
  const std::size_t polled = mallinfo2().uordblks;
  std::printf(
      "heap per plain association (%d, mallinfo2 uordblks): %.0f bytes enabled, "
      "%.0f bytes after the first request\n",
      kAssociations, static_cast<double>(enabled - before) / kAssociations,
      static_cast<double>(polled - before) / kAssociations);
  for (const auto& association : associations) association->finish();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  netclock::testing::useTemporaryDefaults("netclock-runtime-figures");
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "threads-host") return threads(false);
  if (mode == "threads-loop") return threads(true);
  if (mode == "heap") return heap();
  std::fprintf(stderr, "usage: %s threads-host|threads-loop|heap\n", argv[0]);
  return 64;
}
