// SPDX-License-Identifier: MIT
// The unit of work that queues and run loops carry.
#pragma once

#include <functional>

namespace netclock::platform {

using Task = std::function<void()>;

}  // namespace netclock::platform
