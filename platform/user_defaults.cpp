// SPDX-License-Identifier: MIT
// User defaults: the domains of the host application, each one SQLite file in the
// per-user defaults directory, reached through the shared DefaultsDatabase of its file.
#include "platform/user_defaults.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/bundle.h"
#include "platform/fork_generation.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"
#include "platform/sqlite_database.h"

namespace netclock::platform {
namespace {

// The file name of a domain. Domain names come from outside (the program's name, a
// host's suite name), so they are encoded to stay one plain file name inside the
// defaults directory: ASCII letters, digits, '-', '_' and '.' (except a leading '.')
// are kept, every other byte becomes %XX. Ordinary reverse-domain names therefore
// stay readable ("org.example.app.sqlite"), while '/', "..", NUL and hidden names
// cannot occur. An empty name, or one too long for a file name, has no file.
std::string fileNameFor(std::string_view domain) {
  if (domain.empty()) return {};
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string name;
  name.reserve(domain.size() + 8);
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const auto c = static_cast<unsigned char>(domain[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || (c == '.' && i != 0);
    if (plain) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kDigits[c >> 4];
      name += kDigits[c & 0xF];
    }
  }
  name += ".sqlite";
  // Room is left for the "-wal" and "-shm" files beside it.
  if (name.size() + 4 > NAME_MAX) return {};
  return name;
}

std::string pathOfDomain(std::string_view domain) {
  std::string directory = defaultsDirectory();
  const std::string name = fileNameFor(domain);
  if (directory.empty() || name.empty()) return {};
  if (directory.back() != '/') directory += '/';
  return directory + name;
}

std::string homeDirectory() {
  if (const char* home = secure_getenv("HOME"); home != nullptr && home[0] == '/') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return {};
  }
  return found->pw_dir;
}

// The standard domain follows the application identifier and the defaults
// directory of the moment, so a host (or a test) that changes either before use
// gets the matching file.
// Its lock is held while a domain's lock and the cache's are taken.
struct StandardDomain {
  Mutex mutex;
  ForkLock forkLock{mutex, ForkLockRank::kCollection};
  std::string path GUARDED_BY(mutex);
  std::shared_ptr<UserDefaults> defaults GUARDED_BY(mutex);
};

StandardDomain& standardDomain() {
  static NoDestructor<StandardDomain> instance;
  return *instance;
}

// Answered when memory runs out: a domain that finds nothing and stores nothing.
const std::shared_ptr<UserDefaults>& unusableDefaults() {
  static NoDestructor<std::shared_ptr<UserDefaults>> instance(
      std::make_shared<UserDefaults>(std::make_shared<DefaultsDatabase>(std::string())));
  return *instance;
}

// Made when the library is loaded, before any thread of the host can fork: a static
// whose first use were under way in one thread while another forks would be left half
// made in the child.
const bool madeAtLoad = (standardDomain(), unusableDefaults(), true);

}  // namespace

namespace {

constexpr std::string_view kUnderConfigHome = "/netclock/defaults";
constexpr std::string_view kUnderHome = "/.config/netclock/defaults";

const char* explicitDirectory() {
  const char* dir = secure_getenv("NETCLOCK_DEFAULTS_DIR");
  return dir != nullptr && *dir ? dir : nullptr;
}

// XDG asks for relative values to be ignored.
const char* configHome() {
  const char* config = secure_getenv("XDG_CONFIG_HOME");
  return config != nullptr && *config == '/' ? config : nullptr;
}

bool isJoined(std::string_view whole, std::string_view head, std::string_view tail) {
  return whole.size() == head.size() + tail.size() && whole.starts_with(head) &&
         whole.ends_with(tail);
}

}  // namespace

bool isDefaultsDirectory(std::string_view directory) noexcept {
  if (const char* dir = explicitDirectory()) return directory == dir;
  if (const char* config = configHome()) return isJoined(directory, config, kUnderConfigHome);
  if (const char* home = secure_getenv("HOME"); home != nullptr && home[0] == '/') {
    return isJoined(directory, home, kUnderHome);
  }
  return directory == defaultsDirectory();
}

std::string defaultsDirectory() {
  try {
    if (const char* dir = explicitDirectory()) return dir;
    if (const char* config = configHome()) return std::string(config) + std::string(kUnderConfigHome);
    const std::string home = homeDirectory();
    if (home.empty()) return {};
    return home + std::string(kUnderHome);
  } catch (const std::bad_alloc&) {
    logMessage(LogLevel::Error, "defaults", "out of memory: no defaults directory");
    return {};
  }
}

std::string domainPath(std::string_view domain) {
  try {
    return pathOfDomain(domain);
  } catch (const std::bad_alloc&) {
    logMessage(LogLevel::Error, "defaults", "out of memory: no path for a defaults domain");
    return {};
  }
}

UserDefaults::UserDefaults(std::shared_ptr<DefaultsDatabase> database)
    : database_(std::move(database)) {}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  static_cast<void>(madeAtLoad);
  const std::shared_ptr<UserDefaults>& fallback = unusableDefaults();
  try {
    std::string path = pathOfDomain(applicationIdentifier());
    StandardDomain& domain = standardDomain();
    {
      MutexLock guard(domain.mutex);
      if (domain.defaults && domain.path == path) return domain.defaults;
    }
    // The database is made outside the lock, as its fork lock must be.
    auto defaults = std::make_shared<UserDefaults>(DefaultsDatabase::at(path));
    MutexLock guard(domain.mutex);
    if (domain.defaults && domain.path == path) return domain.defaults;
    if (domain.defaults) domain.defaults->database_->stopBeingStandard();
    defaults->database_->becomeStandard();
    domain.path = std::move(path);
    domain.defaults = std::move(defaults);
    return domain.defaults;
  } catch (const std::bad_alloc&) {
    logMessage(LogLevel::Error, "defaults", "out of memory: the standard defaults are unusable");
    return fallback;
  }
}

std::shared_ptr<UserDefaults> UserDefaults::suite(std::string_view name) {
  const std::shared_ptr<UserDefaults>& fallback = unusableDefaults();
  try {
    return std::make_shared<UserDefaults>(DefaultsDatabase::at(pathOfDomain(name)));
  } catch (const std::bad_alloc&) {
    logMessage(LogLevel::Error, "defaults", "out of memory: a defaults suite is unusable");
    return fallback;
  }
}

const std::atomic<double>& UserDefaults::standardDoubleCell(std::string_view key) {
  // cell() answers null only when another thread made a different file the standard
  // domain in between; the next round gets that one.
  for (;;) {
    const std::shared_ptr<UserDefaults> defaults = standard();
    if (const std::atomic<double>* cell = defaults->database_->cell(key)) return *cell;
  }
}

double UserDefaults::doubleForKey(std::string_view key) const {
  double result = 0.0;
  database_->read(key, [&](const ValueView& v) {
    if (v.type == ValueType::kDouble) result = v.real;
  });
  return result;
}

bool UserDefaults::hasDouble(std::string_view key) const {
  bool found = false;
  database_->read(key, [&](const ValueView& v) { found = v.type == ValueType::kDouble; });
  return found;
}

bool UserDefaults::setDouble(std::string_view key, double value) {
  ValueToWrite write;
  write.type = ValueType::kDouble;
  write.real = value;
  return database_->write(key, write);
}

bool UserDefaults::setDoubles(std::span<const std::pair<std::string_view, double>> values) {
  try {
    std::vector<DefaultsDatabase::Entry> entries(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      entries[i].key = values[i].first;
      entries[i].value.type = ValueType::kDouble;
      entries[i].value.real = values[i].second;
    }
    return database_->writeAll(entries);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::vector<std::optional<double>> UserDefaults::doublesForKeys(
    std::span<const std::string_view> keys) const {
  std::vector<std::optional<double>> found(keys.size());
  database_->readMany(
      keys,
      [](std::size_t i, const ValueView& v, void* c) {
        if (v.type == ValueType::kDouble)
          (*static_cast<std::vector<std::optional<double>>*>(c))[i] = v.real;
      },
      &found);
  return found;
}

DataRead UserDefaults::readData(std::string_view key, std::span<unsigned char> dest) const {
  DataRead result;
  database_->read(key, [&](const ValueView& v) {
    if (v.type != ValueType::kData) return;
    result.found = true;
    result.length = v.bytes.size();
    if (v.bytes.size() == dest.size()) {
      if (!dest.empty()) std::memcpy(dest.data(), v.bytes.data(), dest.size());
      result.copied = true;
    }
  });
  return result;
}

bool UserDefaults::setData(std::string_view key, std::span<const unsigned char> value) {
  ValueToWrite write;
  write.type = ValueType::kData;
  write.bytes = value;
  return database_->write(key, write);
}

bool UserDefaults::removeObject(std::string_view key) {
  return database_->remove(key);
}

bool UserDefaults::synchronize() {
  return database_->writable();
}

std::string UserDefaults::lastWriteFailure() const {
  try {
    return database_->lastFailure();
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
}

DamageReport UserDefaults::damageReport() const {
  try {
    return database_->damageReport();
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::string UserDefaults::setAsideFile() const {
  try {
    return database_->setAsidePath();
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace netclock::platform
