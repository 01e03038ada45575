# SPDX-License-Identifier: MIT
# Applies NETCLOCK_SANITIZE to everything built in the tree.
if(NETCLOCK_SANITIZE)
  list(JOIN NETCLOCK_SANITIZE "," _netclock_sanitizers)
  add_compile_options(-fsanitize=${_netclock_sanitizers} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${_netclock_sanitizers})
  if("undefined" IN_LIST NETCLOCK_SANITIZE)
    add_compile_options(-fno-sanitize-recover=all)
    # Clang links the sanitizer runtimes statically into each program, and its C driver
    # leaves out the C++ half of UBSan that the library's type checks call.
    if(CMAKE_C_COMPILER_ID STREQUAL "Clang")
      add_link_options($<$<LINK_LANGUAGE:C>:-fsanitize-link-c++-runtime>
                       $<$<LINK_LANGUAGE:C>:-lstdc++>)
    endif()
  endif()
endif()
