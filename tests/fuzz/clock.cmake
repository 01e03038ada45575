# Fuzzer of the ntp.hosts reader. The reader is compiled into the fuzzer itself so
# that it carries the coverage instrumentation.
netclock_add_fuzzer(fuzz_server_list fuzz_server_list.cpp
  ${PROJECT_SOURCE_DIR}/clock/server_list.cpp)
