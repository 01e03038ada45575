// Example: a libuv application that runs netclock's main run loop inside its own
// uv_loop_t by polling the loop's descriptor, and prints network time once synchronised.
//
//   netclock_libuv_loop [HOSTS_FILE [PORT]]
#include <netclock/netclock.h>
#include <uv.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "print_network_time.h"

namespace {

constexpr std::uint64_t kGiveUpAfterMs = 10000;

struct App {
  uv_loop_t* loop = nullptr;
  uv_poll_t poll{};
  uv_timer_t timer{};
  uv_timer_t giveUp{};
  bool synchronized = false;
};

void stopAll(App& app) {
  uv_poll_stop(&app.poll);
  uv_timer_stop(&app.timer);
  uv_timer_stop(&app.giveUp);
  uv_close(reinterpret_cast<uv_handle_t*>(&app.poll), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&app.timer), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&app.giveUp), nullptr);
}

void dispatchAndRearm(App& app) {
  netclock::MainLoop::dispatch();
  if (app.synchronized) {
    stopAll(app);
    return;
  }
  // libuv sleeps until its own next timer: give it the library's next deadline too.
  const auto wait = netclock::MainLoop::timeout();
  if (wait.count() >= 0) {
    uv_timer_start(
        &app.timer, [](uv_timer_t* timer) { dispatchAndRearm(*static_cast<App*>(timer->data)); },
        static_cast<std::uint64_t>(wait.count()), 0);
  } else {
    uv_timer_stop(&app.timer);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) netclock::setHostsFilePath(argv[1]);
  if (argc > 2)
    netclock::setNtpPort(static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10)));

  App app;
  app.loop = uv_default_loop();
  app.poll.data = &app;
  app.timer.data = &app;
  app.giveUp.data = &app;
  netclock::NotificationCenter::defaultCenter().addObserver(
      &app, kQNNetworkTimeSyncCompleteNotification,
      [&app](const std::string&) { app.synchronized = true; });

  if (uv_poll_init(app.loop, &app.poll, netclock::MainLoop::fd()) != 0) {
    std::fputs("cannot watch the main run loop's descriptor\n", stderr);
    return EXIT_FAILURE;
  }
  uv_timer_init(app.loop, &app.timer);
  uv_timer_init(app.loop, &app.giveUp);
  uv_poll_start(&app.poll, UV_READABLE, [](uv_poll_t* poll, int, int) {
    dispatchAndRearm(*static_cast<App*>(poll->data));
  });
  uv_timer_start(
      &app.giveUp, [](uv_timer_t* timer) { stopAll(*static_cast<App*>(timer->data)); },
      kGiveUpAfterMs, 0);

  QNNetworkClock::sharedNetworkClock()->synchronize();
  dispatchAndRearm(app);
  uv_run(app.loop, UV_RUN_DEFAULT);

  netclock::NotificationCenter::defaultCenter().removeObserver(&app);
  uv_loop_close(app.loop);
  printNetworkTime(app.synchronized ? "synchronised, network time"
                                    : "not synchronised, local time");
  return app.synchronized ? EXIT_SUCCESS : EXIT_FAILURE;
}
