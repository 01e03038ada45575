# Applies NETCLOCK_SANITIZE to everything built in the tree.
if(NETCLOCK_SANITIZE)
  list(JOIN NETCLOCK_SANITIZE "," _netclock_sanitizers)
  add_compile_options(-fsanitize=${_netclock_sanitizers} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${_netclock_sanitizers})
  if("undefined" IN_LIST NETCLOCK_SANITIZE)
    add_compile_options(-fno-sanitize-recover=all)
  endif()
endif()
