# Benchmarks of the network seams.
netclock_add_benchmark(bench_socket_threads bench_socket_threads.cpp)
