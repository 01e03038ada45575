// Marks the symbols that libnetclock.so exports; everything else stays hidden.
#ifndef NETCLOCK_EXPORT_H
#define NETCLOCK_EXPORT_H

#if defined(__GNUC__)
#define NETCLOCK_API __attribute__((visibility("default")))
#else
#define NETCLOCK_API
#endif

#endif
