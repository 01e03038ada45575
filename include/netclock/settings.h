// SPDX-License-Identifier: MIT
// Process-wide settings of the library that a host may set before first use.
#ifndef NETCLOCK_SETTINGS_H
#define NETCLOCK_SETTINGS_H

#include <cstdint>
#include <string>
#include <vector>

#include "netclock/export.h"

namespace netclock {

// The host application's identifier: names its standard defaults file and its
// share/ directory. Defaults to the program's name.
NETCLOCK_API void setApplicationIdentifier(const std::string& identifier);
NETCLOCK_API std::string applicationIdentifier();

// The directory where ntp.hosts is looked up. Empty restores the default rule:
// ../share/<application identifier>/ beside the executable, else its own directory.
NETCLOCK_API void setResourceDirectory(const std::string& directory);
NETCLOCK_API std::string resourceDirectory();

// A server list file to read in place of the resource directory's ntp.hosts.
// Empty restores the lookup in the resource directory.
NETCLOCK_API void setHostsFilePath(const std::string& path);
NETCLOCK_API std::string hostsFilePath();

// Server list entries to use in place of ntp.hosts and the built-in pool names, each
// read as one line of ntp.hosts is ("nts:NAME[:PORT]" names an NTS server). Empty (the
// default) restores the hosts file. Takes effect at the next synchronize().
NETCLOCK_API void setServerNames(const std::vector<std::string>& names);
NETCLOCK_API std::vector<std::string> serverNames();

// The time from enabling an association to its first request, in seconds, stretched
// like every polling interval by a random factor of 0.75 to 1.25; 2 by default. A
// one-off query sets 0 to ask at once. Negative and non-finite values are taken as 0.
NETCLOCK_API void setFirstRequestDelay(double seconds);
NETCLOCK_API double firstRequestDelay();

// The UDP port that associations send their queries to; 123 by default.
NETCLOCK_API void setNtpPort(std::uint16_t port);
NETCLOCK_API std::uint16_t ntpPort();

// Network Time Security servers, each "NAME" or "NAME:PORT" (an IPv6 literal in
// brackets: "[::1]:4460"); the NTS-KE port defaults to 4460. Each is one authenticated
// association, polled beside the entries of the server list (where "nts:NAME[:PORT]"
// lines name more). While any is set, the built-in pool names are not used. Entries
// that do not parse are left out. Takes effect at the next synchronize().
NETCLOCK_API void setNtsServers(const std::vector<std::string>& servers);
NETCLOCK_API std::vector<std::string> ntsServers();

// PEM trust anchors that NTS-KE certificates are verified against; empty (the
// default) uses the system's trust store. Read at every key exchange.
NETCLOCK_API void setNtsCaFile(const std::string& path);
NETCLOCK_API std::string ntsCaFile();

// NTS-KE certificates are checked at network time once the clock is synchronised, else
// at the local clock; a KE that failed only on the local clock's time runs again when
// the clock synchronises. On a host with no trustworthy clock at all (no battery-backed
// real-time clock, and no plain servers to learn the time from: none listed, or
// authenticated-only mode) the first `count` key exchanges of the process may skip the
// check of the certificates' activation and expiry times while the clock is not
// synchronised; the chain, the name, the key usage, TLS 1.3 and ALPN are checked as
// always. The first synchronisation on an authenticated association ends the skipping.
// 0, the default, skips none. The risk: while a skip is in use, a certificate that
// expired long ago, whose key may have leaked since, is accepted.
NETCLOCK_API void setNtsCertificateTimeSkips(std::uint32_t count);
NETCLOCK_API std::uint32_t ntsCertificateTimeSkips();

// In authenticated-only mode only associations authenticated by NTS enter the
// network offset and the saved offset; plain ones are still polled and shown.
NETCLOCK_API void setAuthenticatedOnly(bool enabled);
NETCLOCK_API bool authenticatedOnly();

}  // namespace netclock

#endif
