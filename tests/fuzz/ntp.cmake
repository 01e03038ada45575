# Fuzzer of the NTP reply decoder. The sources under test are compiled into the
# fuzzer itself so that they carry the coverage instrumentation.
netclock_add_fuzzer(fuzz_reply_decoder fuzz_reply_decoder.cpp
  ${PROJECT_SOURCE_DIR}/ntp/packet.cpp
  ${PROJECT_SOURCE_DIR}/ntp/reply_decoder.cpp
  ${PROJECT_SOURCE_DIR}/ntp/sample_filter.cpp
  ${PROJECT_SOURCE_DIR}/ntp/ntp_time.cpp)
