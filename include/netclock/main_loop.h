// SPDX-License-Identifier: MIT
// Running the library's main run loop: association timers, reports to the clock and
// the synchronisation notification all run on it. A host picks one of three ways:
//   1. run it on its own main thread: MainLoop::run(), runUntil(), runOnce();
//   2. integrate it into its own loop: watch MainLoop::fd() for readability (and wake
//      after MainLoop::timeout() at the latest), then call MainLoop::dispatch();
//   3. hand it over: MainLoop::startThread() runs it on a library-owned thread.
// "The main thread" of the library is then whichever thread runs the loop. Use one
// way at a time; every function here may be called from any thread.
//
// After fork(), the child may go on using the clock: every socket is reopened there on
// first use and registered with the child's loop (the child shares none with the
// parent), and the loop gets descriptors of its own under the same fd() number. The
// library-owned loop thread does not survive the fork: a child that wants it calls
// startThread() again. Call fork() from a thread of the host's, not from inside a
// callback of the library.
#ifndef NETCLOCK_MAIN_LOOP_H
#define NETCLOCK_MAIN_LOOP_H

#include <chrono>

#include "netclock/export.h"

namespace netclock {

class NETCLOCK_API MainLoop {
 public:
  // Runs the loop on the calling thread until stop().
  static void run();
  // Runs the loop until the monotonic deadline or stop(); true when stopped.
  static bool runUntil(std::chrono::steady_clock::time_point deadline);
  // Waits at most timeout for work, runs what is ready, and returns whether any ran.
  static bool runOnce(std::chrono::milliseconds timeout);
  // Makes run() and runUntil() return soon, from any thread.
  static void stop();

  // A descriptor that becomes readable when a timer is due or a task is posted.
  static int fd();
  // Runs the timers that are due and a bounded batch of the posted tasks, without
  // waiting; returns how many ran. What is left keeps fd() readable, so a host loop
  // comes back to it after its own sources had their turn.
  static int dispatch();
  // Time until the next timer is due; zero when work is ready; -1 ms when none is pending.
  static std::chrono::milliseconds timeout();

  // Starts a library-owned thread that runs the loop; false when one already runs.
  static bool startThread();
  // Stops and joins that thread.
  static void stopThread();
};

}  // namespace netclock

#endif
