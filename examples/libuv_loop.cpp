// SPDX-License-Identifier: MIT
// Example: a libuv application that runs netclock's main run loop inside its own
// uv_loop_t by polling the loop's one descriptor, and prints network time once
// synchronised. The descriptor also becomes readable when a timer of the library is
// due, so it is all libuv needs to poll.
//
//   netclock_libuv_loop [HOSTS_FILE [PORT]]
#include <netclock/netclock.h>
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "print_network_time.h"

namespace {

struct App {
  uv_poll_t poll{};
  uv_timer_t giveUp{};
  bool synchronized = false;
};

void stop(App& app) {
  uv_close(reinterpret_cast<uv_handle_t*>(&app.poll), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&app.giveUp), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) netclock::setHostsFilePath(argv[1]);
  if (argc > 2)
    netclock::setNtpPort(static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10)));

  uv_loop_t* loop = uv_default_loop();
  App app;
  app.poll.data = app.giveUp.data = &app;
  const netclock::Subscription onSync = netclock::NotificationCenter::defaultCenter().subscribe(
      kQNNetworkTimeSyncCompleteNotification, [&app](const std::string&) {
        app.synchronized = true;
        stop(app);
      });
  if (uv_poll_init(loop, &app.poll, netclock::MainLoop::fd()) != 0) {
    std::fputs("cannot watch the main run loop's descriptor\n", stderr);
    return EXIT_FAILURE;
  }
  uv_poll_start(&app.poll, UV_READABLE,
                [](uv_poll_t*, int, int) { netclock::MainLoop::dispatch(); });
  uv_timer_init(loop, &app.giveUp);
  uv_timer_start(
      &app.giveUp, [](uv_timer_t* timer) { stop(*static_cast<App*>(timer->data)); }, 10000, 0);

  QNNetworkClock::sharedNetworkClock()->synchronize();
  uv_run(loop, UV_RUN_DEFAULT);
  printNetworkTime(app.synchronized);
  // Shut down: stop the associations; the handles are closed already.
  QNNetworkClock::sharedNetworkClock()->reset();
  uv_loop_close(loop);
  return app.synchronized ? EXIT_SUCCESS : EXIT_FAILURE;
}
