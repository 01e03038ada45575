// SPDX-License-Identifier: MIT
// Example: a GLib application that runs netclock's main run loop inside its own
// GMainLoop by watching the loop's one descriptor, and prints network time once
// synchronised. The descriptor also becomes readable when a timer of the library is
// due, so it is all GLib needs to watch.
//
//   netclock_glib_loop [HOSTS_FILE [PORT]]
#include <glib-unix.h>
#include <glib.h>
#include <netclock/netclock.h>

#include <cstdlib>
#include <string>

#include "print_network_time.h"

int main(int argc, char** argv) {
  if (argc > 1) netclock::setHostsFilePath(argv[1]);
  if (argc > 2)
    netclock::setNtpPort(static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10)));

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  bool synchronized = false;
  const netclock::Subscription onSync = netclock::NotificationCenter::defaultCenter().subscribe(
      kQNNetworkTimeSyncCompleteNotification, [&](const std::string&) {
        synchronized = true;
        g_main_loop_quit(loop);
      });
  const guint watch = g_unix_fd_add(
      netclock::MainLoop::fd(), G_IO_IN,
      [](gint, GIOCondition, gpointer) {
        netclock::MainLoop::dispatch();
        return gboolean{G_SOURCE_CONTINUE};
      },
      nullptr);
  g_timeout_add_seconds(
      10,
      [](gpointer data) {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return gboolean{G_SOURCE_REMOVE};
      },
      loop);

  QNNetworkClock::sharedNetworkClock()->synchronize();
  g_main_loop_run(loop);
  printNetworkTime(synchronized);
  // Shut down: stop the associations, then stop watching.
  QNNetworkClock::sharedNetworkClock()->reset();
  g_source_remove(watch);
  g_main_loop_unref(loop);
  return synchronized ? EXIT_SUCCESS : EXIT_FAILURE;
}
