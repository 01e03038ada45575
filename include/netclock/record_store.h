// SPDX-License-Identifier: MIT
// Keyed binary records in the defaults suite shared by the vendor's group of
// applications (same user, any of the group's programs).
#ifndef NETCLOCK_RECORD_STORE_H
#define NETCLOCK_RECORD_STORE_H

#include <cstdint>

#include "netclock/export.h"

// The suite is named by the build setting ZR_SHARED_DEFAULTS_SUITE_NAME, by default
// "org.netclock.shared.app-groups"; its file lies in the per-user defaults directory
// ($NETCLOCK_DEFAULTS_DIR, else $XDG_CONFIG_HOME/netclock/defaults, else
// ~/.config/netclock/defaults).
//
// A key is any zero-terminated UTF-8 text, quotes and SQL included; with the
// suffix flag set the entry is key + "_data", a different entry from key itself.
// A record is stored as exactly its bytes, with no header.
//
// Every function may be called from any thread and from several processes at
// once; concurrent writes to one entry are ordered by the store, and each write
// is committed before the call returns. No function keeps the caller's pointers.
// A null key or one that is not valid UTF-8 makes every function answer false and
// touch nothing.

// Stores length bytes from data under the entry, replacing whatever value it had
// (of any type or length). length 0 stores an empty record; data may then be null.
// Answers true only when the store took the change; false for a negative length,
// null data with a positive length, or a store that refused the write (directory
// that cannot be made or written, full disk, a lock held past the busy time-out).
NETCLOCK_API bool ZRSaveDataByKey(const char* key, const unsigned char* data, std::int32_t length,
                                  bool useDataSuffix);

// Copies the record into buffer and answers true only when it has exactly length
// bytes; otherwise answers false and leaves buffer untouched (a partial record is
// never copied). An absent entry counts as an empty record, so it answers true for
// length 0. An entry that holds another type of value (text, number, written by
// another program of the group) counts as absent. A negative length, or a null
// buffer with a positive length, answers false. A read never writes to the store.
NETCLOCK_API bool ZRReadDataByKey(const char* key, unsigned char* buffer, std::int32_t length,
                                  bool useDataSuffix);

// Removes the entry; removing an absent entry succeeds. Answers false only when the
// store refused the change.
NETCLOCK_API bool ZRRemoveDataByKey(const char* key, bool useDataSuffix);

#endif
