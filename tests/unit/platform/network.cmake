# Tests of the network seams: socket addresses, the UDP socket, the resolver.
netclock_add_test(platform_network_test
  socket_address_test.cpp
  resolver_test.cpp
  udp_socket_test.cpp
)
