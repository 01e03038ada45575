// SPDX-License-Identifier: MIT
// The keyed record store on the shared defaults suite. Each call takes a new
// suite object; the platform shares one open connection per suite underneath,
// so a call costs a prepared statement, not a file open.
#include "netclock/record_store.h"

#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "platform/user_defaults.h"
#include "platform/utf8.h"
#include "store/record_store_internal.h"

namespace netclock::store {

std::string_view sharedDefaultsSuiteName() noexcept {
  return ZR_SHARED_DEFAULTS_SUITE_NAME;
}

namespace {

// The entry key, or false for a key that cannot name an entry.
bool entryKey(const char* key, bool useDataSuffix, std::string& out) {
  if (key == nullptr) return false;
  const std::string_view text(key);
  if (!platform::isValidUtf8(text)) return false;
  out.assign(text);
  if (useDataSuffix) out.append("_data");
  return true;
}

// The suite in the defaults directory of the moment. Each thread keeps the last one it
// opened and looks it up again only when the directory changes, so a call costs a look
// at the environment, not the directory's name, the suite's path, the cache's lock and
// a new object.
const std::shared_ptr<platform::UserDefaults>& sharedSuite() {
  struct Last {
    std::string directory;
    std::shared_ptr<platform::UserDefaults> suite;
  };
  thread_local Last last;
  if (!last.suite || !platform::isDefaultsDirectory(last.directory)) {
    last.directory = platform::defaultsDirectory();
    last.suite = platform::UserDefaults::suite(sharedDefaultsSuiteName());
  }
  return last.suite;
}

}  // namespace
}  // namespace netclock::store

bool ZRSaveDataByKey(const char* key, const unsigned char* data, std::int32_t length,
                     bool useDataSuffix) {
  using namespace netclock::store;
  if (length < 0 || (data == nullptr && length > 0)) return false;
  try {
    std::string entry;
    if (!entryKey(key, useDataSuffix, entry)) return false;
    const std::span<const unsigned char> bytes(data, static_cast<std::size_t>(length));
    return sharedSuite()->setData(entry, bytes);
  } catch (const std::exception&) {
    return false;
  }
}

bool ZRReadDataByKey(const char* key, unsigned char* buffer, std::int32_t length,
                     bool useDataSuffix) {
  using namespace netclock::store;
  if (length < 0 || (buffer == nullptr && length > 0)) return false;
  try {
    std::string entry;
    if (!entryKey(key, useDataSuffix, entry)) return false;
    const std::span<unsigned char> dest(buffer, static_cast<std::size_t>(length));
    const netclock::platform::DataRead read = sharedSuite()->readData(entry, dest);
    return read.found ? read.copied : length == 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool ZRRemoveDataByKey(const char* key, bool useDataSuffix) {
  using namespace netclock::store;
  try {
    std::string entry;
    if (!entryKey(key, useDataSuffix, entry)) return false;
    return sharedSuite()->removeObject(entry);
  } catch (const std::exception&) {
    return false;
  }
}
