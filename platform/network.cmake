# The network seams: socket addresses, the asynchronous UDP socket and its shared
# I/O thread, and the getaddrinfo resolver.
target_sources(netclock_objects PRIVATE
  socket_address.cpp
  linux/io_thread.cpp
  linux/posix_udp_socket.cpp
  linux/getaddrinfo_resolver.cpp
)
