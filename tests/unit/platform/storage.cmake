# Tests of the platform storage and small services: user defaults, notification
# centre, UUID generator, main bundle. The defaults tests start a helper program as
# the other processes of the user.
add_executable(platform_defaults_child defaults_child.cpp)
target_link_libraries(platform_defaults_child PRIVATE netclock_internal)

netclock_add_test(platform_storage_test
  user_defaults_test.cpp
  notification_center_test.cpp
  uuid_generator_test.cpp
  bundle_test.cpp
)
add_dependencies(platform_storage_test platform_defaults_child)
target_compile_definitions(platform_storage_test PRIVATE
  PLATFORM_DEFAULTS_CHILD="$<TARGET_FILE:platform_defaults_child>")
