# Benchmarks of the network seams.
netclock_add_benchmark(socket_threads_bench socket_threads_bench.cpp)
