# Benchmarks of the platform storage: the standard domain's saved-offset read beside
# clock_gettime in the same run.
netclock_add_benchmark(defaults_bench defaults_bench.cpp)
