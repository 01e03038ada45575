# Unit tests of the runtime: time source, main run loop, serial queues.
netclock_add_test(netclock_runtime_tests
  test_time_source.cpp
  test_run_loop.cpp
  test_dispatch.cpp
)
