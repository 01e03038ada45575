# Storage and small services of the platform: user defaults on SQLite, notification
# centre, UUID generator, main bundle and the settings that forward to it.
target_sources(netclock_objects PRIVATE
  bundle.cpp
  fork_generation.cpp
  notification_center.cpp
  settings.cpp
  sqlite_database.cpp
  user_defaults.cpp
  uuid_generator.cpp
)
