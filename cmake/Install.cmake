# SPDX-License-Identifier: MIT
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
else()
  set(NETCLOCK_WITH_NTS_VALUE FALSE)
endif()
# A static library needs c-ares' and OpenSSL's flags in its consumers' links
# (`pkg-config --static`). A shared one links them itself, and pkg-config would still
# ask for their .pc files.
if(NETCLOCK_LIBRARY_TYPE STREQUAL "STATIC_LIBRARY")
  set(NETCLOCK_PC_REQUIRES_PRIVATE "Requires.private: libcares")
  if(NETCLOCK_WITH_NTS)
    string(APPEND NETCLOCK_PC_REQUIRES_PRIVATE " libssl >= 3.0 libcrypto >= 3.0")
  endif()
  string(APPEND NETCLOCK_PC_REQUIRES_PRIVATE "\n")
else()
  set(NETCLOCK_PC_REQUIRES_PRIVATE "")
endif()
# netclock.pc names the prefix as it stands when installed, /usr in a Debian package:
# pkg-config then recognises its system directories and leaves them out of the flags.
# `cmake --install --prefix P` changes the prefix after configuration, so the file is
# written at install time; directories given as absolute paths stay as given.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(NETCLOCK_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(NETCLOCK_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(NETCLOCK_PC_PREFIX "@NETCLOCK_PC_PREFIX@")
configure_package_config_file(cmake/NetClockConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/NetClockConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/NetClock)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/NetClockConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/NetClockConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/NetClockConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/NetClock)
configure_file(cmake/netclock.pc.in ${CMAKE_CURRENT_BINARY_DIR}/netclock.pc.in @ONLY)
install(CODE "
  set(NETCLOCK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/netclock.pc.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/installed/netclock.pc\" @ONLY)")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/installed/netclock.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
