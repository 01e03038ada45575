# Tests of the simulated platform: scheduler, network, resolver and world.
netclock_add_test(platform_sim_test
  sim_scheduler_test.cpp
  sim_network_test.cpp
  sim_world_test.cpp
)
