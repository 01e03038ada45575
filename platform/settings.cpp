// The public settings of the host application's identity: thin forwards to the
// main bundle seam, which owns the values.
#include "netclock/settings.h"

#include <new>

#include "platform/bundle.h"

namespace netclock {

void setApplicationIdentifier(const std::string& identifier) {
  try {
    platform::setApplicationIdentifier(identifier);
  } catch (const std::bad_alloc&) {
    // The copy could not be made: the previous identifier stays in force.
  }
}

std::string applicationIdentifier() {
  return platform::applicationIdentifier();
}

void setResourceDirectory(const std::string& directory) {
  try {
    platform::setResourceDirectory(directory);
  } catch (const std::bad_alloc&) {
    // The copy could not be made: the previous directory stays in force.
  }
}

std::string resourceDirectory() {
  return platform::resourceDirectory();
}

}  // namespace netclock
