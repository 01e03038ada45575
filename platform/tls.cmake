# The TLS client seam's Linux implementation on OpenSSL 3, for NTS-KE.
if(NETCLOCK_WITH_NTS)
  target_sources(netclock_objects PRIVATE linux/openssl_tls.cpp)
endif()
