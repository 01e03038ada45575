// Process-wide settings of the library that a host may set before first use.
#ifndef NETCLOCK_SETTINGS_H
#define NETCLOCK_SETTINGS_H

#include <cstdint>
#include <string>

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

// The UDP port that associations send their queries to; 123 by default.
NETCLOCK_API void setNtpPort(std::uint16_t port);
NETCLOCK_API std::uint16_t ntpPort();

}  // namespace netclock

#endif
