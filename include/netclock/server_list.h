// SPDX-License-Identifier: MIT
// Checking a server list before the clock reads it, for hosts that want to tell their
// users which lines cannot work: the clock itself reads the list the same way, uses
// every entry whole and reports nothing (see setHostsFilePath in netclock/settings.h).
//
// Threads: both functions may be called from any thread; they keep no state.
#ifndef NETCLOCK_SERVER_LIST_H
#define NETCLOCK_SERVER_LIST_H

#include <cstddef>
#include <string>
#include <vector>

#include "netclock/export.h"

namespace netclock {

// An entry of a server list that can name no server: the clock still tries it as it
// is, and its lookup fails.
struct ServerListWarning {
  std::size_t line = 0;  // from 1, as an editor counts lines
  std::string text;      // the line, unchanged
  std::string problem;   // what is wrong with it, as a phrase ("ends in white space, ...")
};

struct ServerListCheck {
  bool readable = false;    // a regular file of at most 1 MiB of UTF-8 (a leading BOM allowed)
  std::string error;        // why it is not readable ("not a regular file", "not valid UTF-8" ...)
  std::size_t entries = 0;  // lines that name a server, usable or not
  std::vector<ServerListWarning> warnings;  // the entries that cannot be used, in order
};

// Reads the server list file at path as the clock reads it, without blocking on a
// FIFO or device, and checks each entry: a line that is not empty and begins with
// neither a space nor '#', a host name, a numeric address or "nts:NAME[:PORT]".
NETCLOCK_API ServerListCheck checkServerList(const std::string& path);

// What is wrong with an NTS server text of setNtsServers ("NAME", "NAME:PORT",
// "[IPV6]" or "[IPV6]:PORT"), as a phrase; empty when the clock can use it.
NETCLOCK_API std::string ntsServerProblem(const std::string& server);

}  // namespace netclock

#endif
