# Serial queues on the worker pool beside a mutex-and-condition-variable worker.
netclock_add_benchmark(dispatch_bench dispatch_bench.cpp)
