# libFuzzer targets of the utilities: the UUID text check and the record store's reads.
netclock_add_fuzzer(fuzz_uuid_check fuzz_uuid_check.cpp)
netclock_add_fuzzer(fuzz_record_store fuzz_record_store.cpp)
