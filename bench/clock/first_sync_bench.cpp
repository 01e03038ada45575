// SPDX-License-Identifier: MIT
// From synchronize() to the first trusted report against a loopback NTP server:
// the first poll's schedule (2 s times 0.75 to 1.25) plus the round trip.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "netclock/main_loop.h"
#include "netclock/network_clock.h"
#include "netclock/settings.h"
#include "tests/support/association_state.h"
#include "tests/support/ntp_reply.h"

namespace {

using netclock::testing::addSeconds;

// A server on 127.0.0.1 whose clock runs one second behind the local one.
class LoopbackServer {
 public:
  // Binding with port 0 lets the kernel pick a free port, which getsockname() reads back. The
  // thread starts last, so serve() finds fd_ bound and port_ set.
  LoopbackServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: serve() must have returned before the descriptor it polls is closed. The
  // join can wait out one poll timeout, about 50 ms.
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    unsigned char request[512];
    while (!stop_) {
      pollfd watch{fd_, POLLIN, 0};
      if (poll(&watch, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      const ssize_t got = recvfrom(fd_, request, sizeof request, 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
      // An NTP header is 48 bytes, so a shorter datagram is dropped before its transmit field is
      // read.
      if (got < 48) continue;
      timeval now;
      gettimeofday(&now, nullptr);
      ntpTimestamp local;
      unix2ntp(&now, &local);
      netclock::testing::ReplyFields fields;
      // The reply echoes the request's transmit time as its origin, which is how an NTP client
      // matches the two.
      fields.origin = netclock::testing::requestTransmitTime(request);
      fields.receive = addSeconds(local, -1.0);
      // Equal receive and transmit stamps claim no processing time in the server: with a local
      // time of 100 s both read 99 s, and the reference 89 s.
      fields.transmit = fields.receive;
      fields.reference = addSeconds(fields.receive, -10.0);
      const auto reply = netclock::testing::encodeReply(fields);
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Set by the destroying thread and read by the serving one, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_SynchronizeToFirstTrustedReport(benchmark::State& state) {
  LoopbackServer server;
  const auto hosts = std::filesystem::path(netclock::testing::temporaryDirectory()) / "ntp.hosts";
  // The unnamed stream is destroyed at the end of this statement, so the line is flushed to disk
  // before the path is handed on.
  std::ofstream(hosts) << "127.0.0.1\n";
  netclock::setHostsFilePath(hosts.string());
  netclock::setNtpPort(server.port());
  const auto& clock = QNNetworkClock::sharedNetworkClock();
  double longest = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    clock->synchronize();
    while (!clock->isSynchronized() &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      // The waiting thread drives the main loop itself, in passes of 5 ms, until the clock is
      // synchronised or 10 s have gone.
      netclock::MainLoop::runOnce(std::chrono::milliseconds(5));
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!clock->isSynchronized()) state.SkipWithError("no trusted report within 10 s");
    longest = std::max(longest, elapsed);
  }
  // Runs while the server still exists, since that is destroyed only on return.
  clock->reset();
  state.counters["longest_s"] = longest;
  // The latest first poll, 2 s times 1.25, without the round trip; reported beside the longest
  // run, not enforced.
  state.counters["bound_s"] = 2.5;
}
BENCHMARK(BM_SynchronizeToFirstTrustedReport)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  netclock::testing::useTemporaryDefaults("netclock-bench-sync");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
