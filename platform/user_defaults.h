// SPDX-License-Identifier: MIT
// The user defaults seam: per-user persistent key-value domains on SQLite.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace netclock::platform {

class DefaultsDatabase;  // one open database file, shared process-wide

// The answer of a read into a caller's buffer.
struct DataRead {
  bool found = false;      // an entry of binary data exists under the key
  std::size_t length = 0;  // its length when found
  bool copied = false;     // it had exactly the buffer's length and was copied
};

// What setting a damaged domain file aside kept and lost.
struct DamageReport {
  std::string setAside;       // where the damaged file went; empty when none was set aside
  std::size_t recovered = 0;  // values read back from the damaged file and its log
  // Keys whose values no copy of the file held any more, put back from what this process
  // still held: its own saves, or the standard domain's copy (which may be older than
  // what another process saved).
  std::vector<std::string> restoredFromMemory;
  // Keys whose value was known but that the fresh file did not take.
  std::vector<std::string> lost;
};

// One domain: the standard domain of the host application or a named suite.
// Objects are cheap: they share one open connection per domain file. Thread-safe.
// Writes answer false when the store did not take them (unwritable directory,
// full disk, read-only media, a lock not released within the busy time-out).
class UserDefaults {
 public:
  // The host application's standard domain; it keeps an in-memory copy, so its
  // reads are memory look-ups.
  static std::shared_ptr<UserDefaults> standard();
  // A named suite; reads go to the database through prepared statements.
  static std::shared_ptr<UserDefaults> suite(std::string_view name);

  // 0.0 when absent or of another type.
  double doubleForKey(std::string_view key) const;
  // Whether a double is stored under key (doubleForKey cannot tell 0.0 from absent).
  bool hasDouble(std::string_view key) const;
  bool setDouble(std::string_view key, double value);
  // Stores every (key, value) in one transaction: a reader finds all of them or none.
  bool setDoubles(std::span<const std::pair<std::string_view, double>> values);
  // The doubles under keys, all read as of one commit; none where hasDouble() is false.
  std::vector<std::optional<double>> doublesForKeys(std::span<const std::string_view> keys) const;

  // Copies the data under key into dest only when its length is exactly dest.size().
  DataRead readData(std::string_view key, std::span<unsigned char> dest) const;
  bool setData(std::string_view key, std::span<const unsigned char> value);

  // Removing an absent key succeeds.
  bool removeObject(std::string_view key);
  // Every write is committed when it returns; this answers whether the store is writable.
  bool synchronize();
  // Why the last write of this domain in this process failed, in words that name the
  // file and the store's or the system's reason; empty once a write succeeds.
  std::string lastWriteFailure() const;

  // A domain file found damaged (not a database, or failing SQLite's quick check at
  // opening, or a read or write finding it corrupt later) is renamed to
  // FILE.damaged-SECONDS and replaced by a fresh one that gets every value still
  // readable: the new name, or empty when this process set no file aside.
  std::string setAsideFile() const;
  // What the last setting aside of this domain's file in this process kept and lost.
  DamageReport damageReport() const;

  // A double of the standard domain that can be read with one atomic load: kept
  // current with every write of this process to that key (0.0 when absent).
  // The reference stays valid for the life of the process.
  static const std::atomic<double>& standardDoubleCell(std::string_view key);

  explicit UserDefaults(std::shared_ptr<DefaultsDatabase> database);

 private:
  std::shared_ptr<DefaultsDatabase> database_;
};

// The directory of the domain files: $NETCLOCK_DEFAULTS_DIR, else
// $XDG_CONFIG_HOME/netclock/defaults, else ~/.config/netclock/defaults.
std::string defaultsDirectory();
// Whether the defaults directory of the moment is `directory`, found without making
// its name (but where no HOME names the home directory).
bool isDefaultsDirectory(std::string_view directory) noexcept;

// The file of a domain in that directory; empty when the name cannot be a file name.
std::string domainPath(std::string_view domain);

}  // namespace netclock::platform
