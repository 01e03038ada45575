// SPDX-License-Identifier: MIT
/* The network clock for C (C99) and any language that calls C: the process-wide
   shared clock, its settings, waiting for synchronisation, the sync notification and
   the main run loop, as thin calls over the C++ API of netclock/network_clock.h.

   Every call reports failure through its result and never lets a C++ exception out.
   Calls that return int answer NETCLOCK_OK (0) or a netclock_status code, and
   netclock_strerror() names each. Unless a call says otherwise it may be made from
   any thread, at the same time as any other call. The library keeps no pointer that
   a caller passes in, except the user pointer of a subscription (until cancelled).

   The header itself is ISO C99. netclock_now() fills a POSIX struct timespec: ISO C99's
   <time.h> does not declare it, so a program that calls it under -std=c99 defines
   _POSIX_C_SOURCE 200809L (or compiles as C11 or later, or as GNU C) before including
   any header. */
#ifndef NETCLOCK_CLOCK_H
#define NETCLOCK_CLOCK_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "netclock/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declared here, so that the prototype of netclock_now() names the same type as the
   system's <time.h> does, whether or not that header declared it. */
struct timespec;

/* Results. 0 to 7 are also the reasons a wait for synchronisation ended, with the
   values of netclock::SyncStatus; the negative ones are failures of a call. */
typedef enum netclock_status {
  NETCLOCK_OK = 0,                   /* done; for a wait: synchronised */
  NETCLOCK_NOT_STARTED = 1,          /* netclock_synchronize() not called since the last reset */
  NETCLOCK_NO_SERVERS = 2,           /* the server list is empty or unreadable */
  NETCLOCK_NOTHING_RESOLVED = 3,     /* no server name resolved */
  NETCLOCK_TIMED_OUT = 4,            /* time ran out while names were being resolved */
  NETCLOCK_NO_REPLY = 5,             /* time ran out and no server replied */
  NETCLOCK_KEY_EXCHANGE_FAILED = 6,  /* no server replied and an NTS key exchange failed */
  NETCLOCK_NO_TRUSTED_SERVER = 7,    /* servers replied, but none is trusted (yet) */
  NETCLOCK_EINVAL = -1,              /* an argument is null, too small or malformed */
  NETCLOCK_ENOMEM = -2,              /* out of memory */
  NETCLOCK_EBUSY = -3,               /* the library's loop thread already runs */
  NETCLOCK_EFAILED = -4              /* the library could not do it (no descriptor, ...) */
} netclock_status;

/* A short lower-case text for a result code; a static string, never null. */
NETCLOCK_API const char* netclock_strerror(int code);

/* Where the offset comes from. */
typedef enum netclock_source {
  NETCLOCK_SOURCE_NETWORK = 0, /* the mean of the trusted associations */
  NETCLOCK_SOURCE_SAVED = 1,   /* the offset saved by an earlier synchronisation */
  NETCLOCK_SOURCE_NONE = 2     /* neither: network time is the local time */
} netclock_source;

/* What the clock's selection made of its candidates at the last report; the values
   of netclock::SelectionState. */
typedef enum netclock_selection {
  NETCLOCK_SELECTION_NO_CANDIDATES = 0,  /* no association is trusted and heard */
  NETCLOCK_SELECTION_NO_MAJORITY = 1,    /* no offset lies within the error bounds of
                                            more than half of them */
  NETCLOCK_SELECTION_AWAITING_OTHERS = 2, /* one candidate alone, while the pool holds
                                             others that may answer */
  NETCLOCK_SELECTION_AGREED = 3          /* a majority agrees: its cluster sets network time */
} netclock_selection;

/* One consistent view of the clock. Set `size` to sizeof(netclock_clock_state) before
   passing it: the library fills only the members that fit in that size, so a program
   built against an older header keeps working when members are added at the end. A
   library older than the header leaves the members it does not know as the caller set
   them: zero the struct first to tell. */
typedef struct netclock_clock_state {
  size_t size;
  double offset;          /* local clock minus network time, in seconds */
  int source;             /* a netclock_source */
  int trusted;            /* associations that entered the offset (at most 8) */
  int synchronized;       /* 1 when a trusted report came since the last start */
  int awaiting_main_loop; /* 1 when synchronize was called and no thread has run the
                             main loop since: nothing moves until one does */
  double error_bound;     /* a bound of the offset's error in seconds: the largest of
                             half the round trip plus the root distance among the
                             associations that entered it; NaN unless the source is
                             NETCLOCK_SOURCE_NETWORK */
  int has_saved;          /* 1 when an offset is saved (whether or not it answers now) */
  double saved_offset;    /* the saved offset in seconds; 0 when none is saved */
  double saved_age;       /* seconds since it was saved, by the local clock (negative
                             when the local clock was set back since); NaN when none is
                             saved or it was stored without its time */
  int saved_authenticated; /* 1 when it came from an NTS-authenticated association */
  double saved_rate;      /* how fast the saved offset grew when it was saved, in seconds
                             per second; 0 when none is saved or the clock knew no rate */
  int selection;          /* a netclock_selection */
  int candidates;         /* associations the selection weighed (at most 8) */
  int holdover;           /* 1 when the source is NETCLOCK_SOURCE_NETWORK but no majority
                             agrees now: the last agreed model answers, carried forward on
                             its rate while its error bound grows */
  int save_failed;        /* 1 when the last save of the offset in this process failed;
                             netclock_save_failure() says why */
  int defaults_set_aside; /* 1 when the defaults file (where the offset is saved) was found
                             damaged in this process and replaced; netclock_defaults_set_aside()
                             names where the damaged one went */
} netclock_clock_state;

/* The clock. */

/* Resets the clock and starts fetching network time in the background; returns at
   once. The main run loop must run for anything to happen (see below). */
NETCLOCK_API int netclock_synchronize(void);
/* Stops every association and empties the pool; the saved offset answers again. */
NETCLOCK_API int netclock_reset(void);
/* Network time (local time minus the network offset) as CLOCK_REALTIME would give
   it. Lock-free with respect to the other calls. */
NETCLOCK_API int netclock_now(struct timespec* now);
/* The network offset in seconds: local clock minus network time. */
NETCLOCK_API int netclock_offset(double* offset);
NETCLOCK_API int netclock_state(netclock_clock_state* state);
/* Blocks until the clock is synchronised (NETCLOCK_OK), the timeout in seconds
   passes, or nothing more can come; the result says which. Fills state, when not
   null, with the clock as it stood then. While no other thread runs the main loop,
   the calling thread runs it meanwhile. Not from inside a callback of the library.
   The first requests leave netclock_first_request_delay() seconds after
   netclock_synchronize() (about 2 s by default): a program that asks once and waits
   sets 0 first, so that the wait is spent on replies. */
NETCLOCK_API int netclock_wait_for_sync(double timeout_seconds, netclock_clock_state* state);
/* netclock_wait_for_sync(), which also writes why the wait ended, with the particulars,
   into detail ("no reply from any of 2 server addresses", "the server list
   /etc/app/ntp.hosts cannot be used: No such file or directory"; empty when
   synchronised). At most detail_size bytes are written, the terminating NUL included,
   cut short at a UTF-8 character boundary; 512 bytes hold every sentence but those
   that name very long paths. detail may be NULL when detail_size is 0. */
NETCLOCK_API int netclock_wait_for_sync_detail(double timeout_seconds, netclock_clock_state* state,
                                               char* detail, size_t detail_size);

/* Why the last save of the offset in this process failed, naming the defaults file and
   the reason ("cannot make the directory ...: Read-only file system (EROFS)"); empty when
   it succeeded or nothing was saved yet. At most text_size bytes are written, the
   terminating NUL included, cut short at a UTF-8 character boundary. text may be NULL
   when text_size is 0. */
NETCLOCK_API int netclock_save_failure(char* text, size_t text_size);
/* The path that the damaged defaults file was renamed to in this process; empty when it
   was sound. Written as netclock_save_failure() writes its text. */
NETCLOCK_API int netclock_defaults_set_aside(char* path, size_t path_size);

/* Settings: process-wide, read at the next netclock_synchronize(). Strings are
   copied; an empty string or NULL restores the default. */

/* A server list file (one name per line) in place of the application's ntp.hosts. */
NETCLOCK_API int netclock_set_hosts_file(const char* path);
/* Servers to ask in place of the server list file and the built-in pool names, each
   as one line of ntp.hosts reads: a host name, a numeric address, or "nts:NAME[:PORT]"
   for an NTS server. count 0 restores the server list file. NETCLOCK_EINVAL, and
   nothing changed, when one can name no server (empty, a comment, white space, a port
   after a plain name or address, brackets, a control character). */
NETCLOCK_API int netclock_set_servers(const char* const* servers, size_t count);
/* NTS servers, each "NAME" or "NAME:PORT" ("[::1]:4460" for an IPv6 literal);
   count 0 clears them. NETCLOCK_EINVAL, and nothing changed, when one does not parse. */
NETCLOCK_API int netclock_set_nts_servers(const char* const* servers, size_t count);
/* PEM trust anchors for NTS-KE certificates; default: the system's trust store. */
NETCLOCK_API int netclock_set_nts_ca_file(const char* path);
/* Nonzero: only NTS-authenticated associations enter the network offset. */
NETCLOCK_API int netclock_set_authenticated_only(int enabled);
NETCLOCK_API int netclock_authenticated_only(void);
/* The UDP port NTP queries go to; 123 by default. NETCLOCK_EINVAL for 0. */
NETCLOCK_API int netclock_set_port(uint16_t port);
NETCLOCK_API uint16_t netclock_port(void);
/* Seconds from netclock_synchronize() to each association's first request, stretched
   like every poll by a random factor of 0.75 to 1.25; 2 by default, 0 asks at once.
   NETCLOCK_EINVAL for a negative or non-finite value. */
NETCLOCK_API int netclock_set_first_request_delay(double seconds);
NETCLOCK_API double netclock_first_request_delay(void);

/* The sync notification: callback runs on the main run loop thread each time the
   clock becomes synchronised (the first trusted report after every start, including
   the automatic one after the local clock was stepped), with the clock's state, in
   which synchronized is 1 (it runs just after the C++ notification's observers). It
   must not block, and must not call netclock_wait_for_sync(). */
typedef struct netclock_subscription netclock_subscription;
typedef void (*netclock_sync_callback)(const netclock_clock_state* state, void* user);
/* NULL (with nothing registered) when callback is NULL or memory runs out. */
NETCLOCK_API netclock_subscription* netclock_subscribe_sync(netclock_sync_callback callback,
                                                            void* user);
/* Cancels and frees the subscription; once it returns, the callback does not run
   again and user may be freed. NULL does nothing. Any thread, the callback itself
   included: called from within its own callback it does not wait for that call to
   end, which goes on to its end with the subscription already cancelled. */
NETCLOCK_API void netclock_unsubscribe(netclock_subscription* subscription);

/* The main run loop: association timers, reports and the notification run on it.
   Use one way at a time: integrate it into the host's loop (watch netclock_fd() for
   reading, wake after netclock_timeout() ms at the latest, then call
   netclock_dispatch() on that loop's thread), or hand it to the library's thread. */

/* A descriptor that turns readable when work is ready; -1 when the loop has none. */
NETCLOCK_API int netclock_fd(void);
/* Runs what is ready without waiting; returns how many timers and tasks ran. */
NETCLOCK_API int netclock_dispatch(void);
/* Milliseconds until the next timer; 0 when work is ready; -1 when none is pending. */
NETCLOCK_API int netclock_timeout(void);
/* Starts the library's own thread that runs the loop; NETCLOCK_EBUSY when it runs. */
NETCLOCK_API int netclock_start_thread(void);
/* Stops that thread and waits for it to end. */
NETCLOCK_API int netclock_stop_thread(void);

#ifdef __cplusplus
}
#endif

#endif
