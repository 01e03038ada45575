# Installation: the library, its headers, the CMake package and the pkg-config file.
include(CMakePackageConfigHelpers)

# The include directory reaches the exported target through the target's own
# INSTALL_INTERFACE, once.
install(TARGETS netclock EXPORT NetClockTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/netclock DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT NetClockTargets NAMESPACE NetClock::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/NetClock)
get_target_property(NETCLOCK_LIBRARY_TYPE netclock TYPE)
if(NETCLOCK_WITH_NTS)
  set(NETCLOCK_WITH_NTS_VALUE TRUE)
  # For `pkg-config --static`: OpenSSL is linked privately.
  set(NETCLOCK_PC_REQUIRES_PRIVATE "Requires.private: libssl >= 3.0 libcrypto >= 3.0\n")
else()
  set(NETCLOCK_WITH_NTS_VALUE FALSE)
  set(NETCLOCK_PC_REQUIRES_PRIVATE "")
endif()
configure_package_config_file(cmake/NetClockConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/NetClockConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/NetClock)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/NetClockConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/NetClockConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/NetClockConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/NetClock)
configure_file(cmake/netclock.pc.in ${CMAKE_CURRENT_BINARY_DIR}/netclock.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/netclock.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
