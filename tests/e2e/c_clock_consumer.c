// SPDX-License-Identifier: MIT
/* A C99 program on netclock/clock.h against a shifted chronyd pair (built with
   -std=c99 -pedantic -Wall -Wextra -Werror):
     c_clock_consumer HOSTS_FILE PORT SHIFT_SECONDS
   It synchronises twice, once driving the main loop from its own thread through the
   wait and once on the library's thread, and checks what each call answers. */
#define _POSIX_C_SOURCE 200809L
#include <netclock/clock.h>

#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static int failures = 0;

static void check(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
  }
}

/* Written on whichever thread runs the main loop, read on this one. */
struct notified {
  pthread_mutex_t mutex;
  int calls;
  int synchronized;
};

static void on_sync(const netclock_clock_state* state, void* user) {
  struct notified* seen = (struct notified*)user;
  pthread_mutex_lock(&seen->mutex);
  ++seen->calls;
  seen->synchronized = state->synchronized;
  pthread_mutex_unlock(&seen->mutex);
}

static int calls_of(struct notified* seen, int* synchronized) {
  int calls;
  pthread_mutex_lock(&seen->mutex);
  calls = seen->calls;
  if (synchronized != NULL) *synchronized = seen->synchronized;
  pthread_mutex_unlock(&seen->mutex);
  return calls;
}

/* The callback runs on the library's thread, just after the report that ended the
   wait: give it a moment. */
static void wait_for_calls(struct notified* seen, int calls) {
  const struct timespec pause = {0, 20000000L};
  int i;
  for (i = 0; i < 250 && calls_of(seen, NULL) < calls; ++i) nanosleep(&pause, NULL);
}

static double seconds_of(const struct timespec* t) {
  return (double)t->tv_sec + (double)t->tv_nsec / 1e9;
}

static void check_synchronised(const netclock_clock_state* state, double shift) {
  struct timespec network;
  struct timespec local;
  double offset = 0.0;
  check(state->synchronized == 1, "the state after the wait says synchronised");
  check(state->source == NETCLOCK_SOURCE_NETWORK, "the offset comes from the network");
  check(state->trusted >= 1, "at least one association is trusted");
  check(state->awaiting_main_loop == 0, "the main loop ran");
  check(fabs(state->offset + shift) < 0.005, "the offset is minus the shift, within 5 ms");
  check(netclock_offset(&offset) == NETCLOCK_OK, "netclock_offset succeeds");
  check(fabs(offset + shift) < 0.005, "netclock_offset is minus the shift, within 5 ms");
  check(netclock_now(&network) == NETCLOCK_OK, "netclock_now succeeds");
  clock_gettime(CLOCK_REALTIME, &local);
  check(network.tv_nsec >= 0 && network.tv_nsec < 1000000000L, "tv_nsec is normalised");
  check(fabs(seconds_of(&local) - seconds_of(&network) - offset) < 0.05,
        "network time is local time minus the offset");
}

static void check_rejected_arguments(void) {
  const char* bad[] = {"nts.test:99999"};
  netclock_clock_state tiny;
  tiny.size = 1;
  check(netclock_now(NULL) == NETCLOCK_EINVAL, "netclock_now(NULL) is EINVAL");
  check(netclock_offset(NULL) == NETCLOCK_EINVAL, "netclock_offset(NULL) is EINVAL");
  check(netclock_state(NULL) == NETCLOCK_EINVAL, "netclock_state(NULL) is EINVAL");
  check(netclock_state(&tiny) == NETCLOCK_EINVAL, "a state smaller than its size is EINVAL");
  check(netclock_set_port(0) == NETCLOCK_EINVAL, "port 0 is EINVAL");
  check(netclock_set_nts_servers(bad, 1) == NETCLOCK_EINVAL, "a bad NTS port is EINVAL");
  check(netclock_set_nts_servers(NULL, 1) == NETCLOCK_EINVAL, "no list with a count is EINVAL");
  check(netclock_subscribe_sync(NULL, NULL) == NULL, "no callback gives no subscription");
  check(netclock_strerror(12345) != NULL, "an unknown code still has a text");
}

int main(int argc, char** argv) {
  netclock_clock_state state;
  struct notified seen;
  netclock_subscription* subscription;
  double shift;
  int result;
  int synchronized = 0;
  if (argc != 4) {
    fprintf(stderr, "usage: c_clock_consumer HOSTS_FILE PORT SHIFT_SECONDS\n");
    return 2;
  }
  shift = atof(argv[3]);
  pthread_mutex_init(&seen.mutex, NULL);
  seen.calls = 0;
  seen.synchronized = 0;
  check_rejected_arguments();
  check(netclock_set_hosts_file(argv[1]) == NETCLOCK_OK, "netclock_set_hosts_file");
  check(netclock_set_port((uint16_t)atoi(argv[2])) == NETCLOCK_OK, "netclock_set_port");
  check(netclock_port() == (uint16_t)atoi(argv[2]), "netclock_port answers the port set");

  state.size = sizeof state;
  result = netclock_wait_for_sync(1.0, &state);
  check(result == NETCLOCK_NOT_STARTED, "a wait before synchronize says not started");

  subscription = netclock_subscribe_sync(on_sync, &seen);
  check(subscription != NULL, "netclock_subscribe_sync");
  check(netclock_synchronize() == NETCLOCK_OK, "netclock_synchronize");
  check(netclock_state(&state) == NETCLOCK_OK && state.awaiting_main_loop == 1,
        "before any loop ran, the state says it awaits the main loop");
  /* Nobody else runs the loop: the wait runs it on this thread. */
  result = netclock_wait_for_sync(20.0, &state);
  printf("first wait: %s, offset %+.6f s\n", netclock_strerror(result), state.offset);
  check(result == NETCLOCK_OK, "the first wait ends synchronised");
  check_synchronised(&state, shift);
  check(calls_of(&seen, &synchronized) == 1 && synchronized == 1,
        "the callback ran once, and saw the clock synchronised");

  /* Again on the library's own thread. */
  check(netclock_start_thread() == NETCLOCK_OK, "netclock_start_thread");
  check(netclock_start_thread() == NETCLOCK_EBUSY, "a second thread is refused");
  check(netclock_synchronize() == NETCLOCK_OK, "netclock_synchronize again");
  result = netclock_wait_for_sync(20.0, &state);
  printf("second wait: %s, offset %+.6f s\n", netclock_strerror(result), state.offset);
  check(result == NETCLOCK_OK, "the second wait ends synchronised");
  check_synchronised(&state, shift);
  wait_for_calls(&seen, 2);
  netclock_unsubscribe(subscription);
  check(calls_of(&seen, NULL) == 2, "the callback ran at the second synchronisation too");
  check(netclock_stop_thread() == NETCLOCK_OK, "netclock_stop_thread");

  check(netclock_reset() == NETCLOCK_OK, "netclock_reset");
  check(netclock_wait_for_sync(5.0, &state) == NETCLOCK_NOT_STARTED,
        "after a reset the wait says not started");
  check(state.source == NETCLOCK_SOURCE_SAVED, "after a reset the saved offset answers");
  pthread_mutex_destroy(&seen.mutex);
  if (failures == 0) printf("clock consumer passed\n");
  return failures == 0 ? 0 : 1;
}
