# The runtime: time source, main run loop, serial queues and background operations.
target_sources(netclock_objects PRIVATE
  time_source.cpp
  main_loop.cpp
  linux/epoll_run_loop.cpp
  linux/worker_pool.cpp
  linux/system_dispatcher.cpp
)
