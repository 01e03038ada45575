// SPDX-License-Identifier: MIT
// A process that exits while its NTS associations are in their key exchanges, for
// ke_exit_test.cpp: `ke_exit_child host|thread N` enables N associations against a
// KE server on loopback that never answers, waits until all N connections are
// established, and returns from main. With `host` the process drove the loop itself
// and nothing runs it at the exit; with `thread` the library's loop thread is running
// the exchanges while the process exits. Exits 0, or 2 for bad arguments, 3 when the
// exchanges never got under way.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netclock/main_loop.h"
#include "netclock/net_association.h"
#include "tests/support/silent_tcp_listener.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const std::string mode = argc > 2 ? argv[1] : "";
  const int count = argc > 2 ? std::atoi(argv[2]) : 0;
  if ((mode != "host" && mode != "thread") || count <= 0) return 2;
  netclock::test::SilentTcpListener server;
  if (!server.ready()) return 3;
  if (mode == "thread" && !netclock::MainLoop::startThread()) return 3;
  std::vector<std::shared_ptr<QNNetAssociation>> associations;
  for (int i = 0; i < count; ++i) {
    auto association = QNNetAssociation::initWithNtsServer("127.0.0.1", server.port());
    if (!association) return 3;
    association->enable();
    associations.push_back(std::move(association));
  }
  // A bound on the wait, so that a fault shows as an exit status, not a hang.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (server.waiting() < count) {
    if (std::chrono::steady_clock::now() > until) return 3;
    if (mode == "host") {
      netclock::MainLoop::runOnce(10ms);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return 0;
}
