// SPDX-License-Identifier: MIT
/* A C99 program on netclock/clock.h against an installed netclock, built with
   cc -std=c99 -Wall -Wextra -pedantic -Werror: the settings, a wait that names why it
   failed, and network time. It needs no network: its one server list is missing. */
#define _POSIX_C_SOURCE 200809L /* struct timespec, for netclock_now() */

#include <netclock/clock.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static int check(int holds, const char* what) {
  if (!holds) fprintf(stderr, "c99 consumer: %s\n", what);
  return holds;
}

int main(void) {
  static const char missing[] = "/nonexistent/netclock-consumer/ntp.hosts";
  const char* const bad[] = {"127.0.0.1:123"};
  const char* const good[] = {"192.0.2.1", "nts:nts.example"};
  netclock_clock_state state = {.size = sizeof state};
  char detail[512];
  struct timespec now;
  int ok = 1;

  ok &= check(netclock_set_servers(bad, 1) == NETCLOCK_EINVAL, "a port was taken");
  ok &= check(netclock_set_servers(good, 2) == NETCLOCK_OK, "servers were refused");
  ok &= check(netclock_set_servers(NULL, 0) == NETCLOCK_OK, "servers were not cleared");
  ok &= check(netclock_set_first_request_delay(0) == NETCLOCK_OK, "the delay was refused");
  ok &= check(netclock_first_request_delay() == 0, "the delay did not read back");
  ok &= check(netclock_set_hosts_file(missing) == NETCLOCK_OK, "the hosts file was refused");
  ok &= check(netclock_synchronize() == NETCLOCK_OK, "synchronize failed");
  const int result = netclock_wait_for_sync_detail(5.0, &state, detail, sizeof detail);
  ok &= check(result == NETCLOCK_NO_SERVERS, netclock_strerror(result));
  ok &= check(strstr(detail, missing) != NULL, "the detail does not name the file");
  ok &= check(state.synchronized == 0, "synchronised without a server");
  ok &= check(netclock_now(&now) == NETCLOCK_OK && now.tv_sec > 0, "no network time");
  if (ok) printf("not synchronised, as expected: %s: %s\n", netclock_strerror(result), detail);
  return ok ? 0 : 1;
}
