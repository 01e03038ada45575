// Example: a GLib application that runs netclock's main run loop inside its own
// GMainLoop by watching the loop's descriptor, and prints network time once synchronised.
//
//   netclock_glib_loop [HOSTS_FILE [PORT]]
#include <glib-unix.h>
#include <glib.h>
#include <netclock/netclock.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "print_network_time.h"

namespace {

constexpr guint kGiveUpAfterMs = 10000;

struct App {
  GMainLoop* loop = nullptr;
  guint timer = 0;
  bool synchronized = false;
  bool gaveUp = false;
};

gboolean onTimer(gpointer data);

// The library's next timer may lie before anything else wakes GLib, so each
// dispatch re-arms one GLib timeout for it.
void rearmTimer(App& app) {
  if (app.timer != 0) g_source_remove(app.timer);
  app.timer = 0;
  const auto wait = netclock::MainLoop::timeout();
  if (wait.count() >= 0) {
    app.timer = g_timeout_add(static_cast<guint>(wait.count()), onTimer, &app);
  }
}

gboolean onTimer(gpointer data) {
  auto& app = *static_cast<App*>(data);
  app.timer = 0;
  netclock::MainLoop::dispatch();
  rearmTimer(app);
  return G_SOURCE_REMOVE;
}

gboolean onReadable(gint, GIOCondition, gpointer data) {
  auto& app = *static_cast<App*>(data);
  netclock::MainLoop::dispatch();
  rearmTimer(app);
  return G_SOURCE_CONTINUE;
}

gboolean onGiveUp(gpointer data) {
  auto& app = *static_cast<App*>(data);
  app.gaveUp = true;
  g_main_loop_quit(app.loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) netclock::setHostsFilePath(argv[1]);
  if (argc > 2)
    netclock::setNtpPort(static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10)));

  App app;
  app.loop = g_main_loop_new(nullptr, FALSE);
  netclock::NotificationCenter::defaultCenter().addObserver(
      &app, kQNNetworkTimeSyncCompleteNotification, [&app](const std::string&) {
        app.synchronized = true;
        g_main_loop_quit(app.loop);
      });

  const guint watch = g_unix_fd_add(netclock::MainLoop::fd(), G_IO_IN, onReadable, &app);
  const guint giveUp = g_timeout_add(kGiveUpAfterMs, onGiveUp, &app);
  QNNetworkClock::sharedNetworkClock()->synchronize();
  rearmTimer(app);
  g_main_loop_run(app.loop);

  netclock::NotificationCenter::defaultCenter().removeObserver(&app);
  if (app.timer != 0) g_source_remove(app.timer);
  g_source_remove(watch);
  if (!app.gaveUp) g_source_remove(giveUp);
  g_main_loop_unref(app.loop);

  printNetworkTime(app.synchronized ? "synchronised, network time"
                                    : "not synchronised, local time");
  return app.synchronized ? EXIT_SUCCESS : EXIT_FAILURE;
}
