// SPDX-License-Identifier: MIT
// Checking a server list before the clock reads it, for hosts that want to tell their
// users which lines cannot work: the clock itself reads the list the same way, uses
// every entry whole and reports nothing (see setHostsFilePath in netclock/settings.h).
//
// What the clock's resolver said of each name, for hosts that want to show which
// address came from which name, or why a name gave none.
//
// Threads: every function may be called from any thread.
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

// Checks server list entries held in memory (a command line's servers) as
// checkServerList checks the lines of a file; a warning's line is the entry's place in
// entries, from 1. Entries that are no server entry (empty, or beginning with a space
// or '#') are left out of the count.
NETCLOCK_API ServerListCheck checkServerList(const std::vector<std::string>& entries);

// The lookup of one plain server name (NTS names are looked up by their key exchange).
struct NameLookup {
  std::string name;
  std::vector<std::string> addresses;  // numeric texts, in the resolver's order
  std::string error;  // when no address came: the resolver's words ("Domain name not found")
};

// The names that the newest building of a clock's pool in this process has looked up
// so far, in the order of its server list.
NETCLOCK_API std::vector<NameLookup> nameLookups();

// The lookups that gave no address, as a phrase: the names that failed alike together
// with the resolver's words, at most three named of each ("a.example, b.example,
// c.example and 6 other names: Temporary failure in name resolution; d.example: Name
// or service not known"). Empty when every lookup gave an address.
NETCLOCK_API std::string failedLookupsText(const std::vector<NameLookup>& lookups);

}  // namespace netclock

#endif
