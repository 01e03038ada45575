// SPDX-License-Identifier: MIT
/* Marks the symbols that libnetclock.so exports; everything else stays hidden.
   NETCLOCK_LOCAL keeps a member of an exported class (a private helper) out of the
   exports, so that the library may change or drop it without breaking its ABI. */
#ifndef NETCLOCK_EXPORT_H
#define NETCLOCK_EXPORT_H

#if defined(__GNUC__)
#define NETCLOCK_API __attribute__((visibility("default")))
#define NETCLOCK_LOCAL __attribute__((visibility("hidden")))
#else
#define NETCLOCK_API
#define NETCLOCK_LOCAL
#endif

#endif
