# Tests of the simulated platform: scheduler, network, resolver and world.
netclock_add_test(platform_sim_test
  test_sim_scheduler.cpp
  test_sim_network.cpp
  test_sim_world.cpp
)
