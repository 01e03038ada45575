// SPDX-License-Identifier: MIT
// Key-value access to an association's numeric properties, by key name.
#pragma once

#include <string_view>

#include "netclock/net_association.h"

namespace netclock::ntp {

using PropertyGetter = double (*)(const QNNetAssociation&);

// The getter of the property named by key; null for a key that names none.
PropertyGetter associationProperty(std::string_view key);

}  // namespace netclock::ntp
