# Unit tests of the runtime: time source, main run loop, serial queues.
netclock_add_test(netclock_runtime_tests
  time_source_test.cpp
  run_loop_test.cpp
  dispatch_test.cpp
)
