# Serial queues on the worker pool beside a mutex-and-condition-variable worker.
netclock_add_benchmark(netclock_bench_dispatch bench_dispatch.cpp)
