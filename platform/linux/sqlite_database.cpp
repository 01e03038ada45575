// The user defaults' domain files on SQLite: opening them safely, reading and
// writing entries, the in-memory copy of the standard domain and its double cells.
#include "platform/sqlite_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

#include "platform/fork_generation.h"
#include "platform/linux/unique_fd.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"
#include "platform/paths.h"

namespace netclock::platform {
namespace {

std::atomic<int> busyTimeoutMs{static_cast<int>(kDefaultBusyTimeout.count())};

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS defaults ("
    "key TEXT PRIMARY KEY NOT NULL, type INTEGER NOT NULL, value) WITHOUT ROWID";
constexpr const char* kSelect = "SELECT type, value FROM defaults WHERE key = ?1";
constexpr const char* kUpsert =
    "INSERT OR REPLACE INTO defaults (key, type, value) VALUES (?1, ?2, ?3)";
constexpr const char* kErase = "DELETE FROM defaults WHERE key = ?1";
constexpr const char* kSelectAll = "SELECT key, type, value FROM defaults";
constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kRollback = "ROLLBACK";

struct Cells {
  Mutex mutex;
  std::unordered_map<std::string, std::unique_ptr<std::atomic<double>>, StringHash, std::equal_to<>>
      byKey GUARDED_BY(mutex);
};

Cells& cells() {
  static NoDestructor<Cells> instance;
  return *instance;
}

// Handed out when a cell cannot be allocated: it stays 0.0, as if nothing were saved.
const std::atomic<double>& zeroCell() {
  static const std::atomic<double> zero{0.0};
  return zero;
}

struct Cache {
  Mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<DefaultsDatabase>, StringHash, std::equal_to<>>
      byPath GUARDED_BY(mutex);
};

Cache& cache() {
  static NoDestructor<Cache> instance;
  return *instance;
}

// Creates the directory and its missing parents with mode 0700, whatever the umask.
// Directories that already exist are left as they are.
bool makeDirectories(const std::string& directory) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = directory.find('/', pos + 1);
    const std::string partial = directory.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      if (::chmod(partial.c_str(), 0700) != 0) return false;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  struct stat info {};
  return ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates the file with mode 0600 before SQLite sees it (SQLite would apply the
// umask to its default 0644, and gives the -wal and -shm files the mode of the main
// file). An existing entry must be a regular file, not a link or a directory.
bool prepareFile(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file) return ::fchmod(file.get(), 0600) == 0;
  if (errno != EEXIST) return false;
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Runs one statement of the opening sequence. Switching a new file to WAL takes its
// lock without the busy handler, so processes that open a new file at the same
// moment get SQLITE_BUSY at once; they retry here until the busy time-out.
bool executeWaiting(sqlite3* db, const char* sql) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMs.load());
  for (;;) {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return true;
    if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// SQLite reads a null pointer as SQL NULL, so an empty key or blob needs a real one.
const char* nonNull(std::string_view text) {
  return text.empty() ? "" : text.data();
}

bool bindKey(sqlite3_stmt* statement, std::string_view key) {
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  return sqlite3_bind_text(statement, 1, nonNull(key), static_cast<int>(key.size()),
                           SQLITE_STATIC) == SQLITE_OK;
}

// Resets a statement however the scope is left, so the next use starts clean and
// no read transaction stays open.
struct ResetOnExit {
  sqlite3_stmt* statement;
  ~ResetOnExit() {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
};

// The value in columns [first, first + 1] (type tag, value) of the current row;
// false when the stored value does not match its tag.
bool viewOfRow(sqlite3_stmt* statement, int first, ValueView& view) {
  const int tag = sqlite3_column_int(statement, first);
  const int storage = sqlite3_column_type(statement, first + 1);
  switch (tag) {
    case static_cast<int>(ValueType::kData):
    case static_cast<int>(ValueType::kText): {
      if (storage != (tag == static_cast<int>(ValueType::kData) ? SQLITE_BLOB : SQLITE_TEXT)) {
        return false;
      }
      const void* data = storage == SQLITE_BLOB ? sqlite3_column_blob(statement, first + 1)
                                                : sqlite3_column_text(statement, first + 1);
      const int length = sqlite3_column_bytes(statement, first + 1);
      view.type = static_cast<ValueType>(tag);
      view.bytes = data == nullptr ? std::span<const unsigned char>()
                                   : std::span(static_cast<const unsigned char*>(data),
                                               static_cast<std::size_t>(length));
      return true;
    }
    case static_cast<int>(ValueType::kDouble):
      // SQLite stores a NaN as NULL.
      if (storage == SQLITE_NULL) {
        view.real = std::numeric_limits<double>::quiet_NaN();
      } else if (storage == SQLITE_FLOAT) {
        view.real = sqlite3_column_double(statement, first + 1);
      } else {
        return false;
      }
      view.type = ValueType::kDouble;
      return true;
    case static_cast<int>(ValueType::kInteger):
      if (storage != SQLITE_INTEGER) return false;
      view.type = ValueType::kInteger;
      view.integer = sqlite3_column_int64(statement, first + 1);
      return true;
    default:
      return false;
  }
}

}  // namespace

void setBusyTimeout(std::chrono::milliseconds timeout) noexcept {
  busyTimeoutMs.store(static_cast<int>(timeout.count()), std::memory_order_relaxed);
}

WriterFirstLock::WriterFirstLock() noexcept {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

WriterFirstLock::~WriterFirstLock() {
  pthread_rwlock_destroy(&lock_);
}

std::shared_ptr<DefaultsDatabase> DefaultsDatabase::at(const std::string& path) {
  Cache& c = cache();
  MutexLock guard(c.mutex);
  if (auto it = c.byPath.find(path); it != c.byPath.end()) return it->second;
  auto database = std::make_shared<DefaultsDatabase>(path);
  c.byPath.emplace(path, database);
  return database;
}

DefaultsDatabase::DefaultsDatabase(std::string path) : path_(std::move(path)) {}

DefaultsDatabase::~DefaultsDatabase() {
  ExclusiveHold lock(mutex_);
  closeLocked();
}

void DefaultsDatabase::closeLocked() {
  if (connection_ && forkGeneration_ != forkGeneration()) {
    // A connection inherited across fork() belongs to the parent: closing it here
    // could checkpoint and delete the parent's journal under it. It is abandoned.
    for (Statement* s : {&select_, &upsert_, &erase_, &selectAll_, &begin_, &rollback_}) {
      static_cast<void>(s->release());
    }
    static_cast<void>(connection_.release());
    return;
  }
  for (Statement* s : {&select_, &upsert_, &erase_, &selectAll_, &begin_, &rollback_}) s->reset();
  connection_.reset();
}

bool DefaultsDatabase::ensureOpenLocked() {
  if (path_.empty()) return false;
  if (connection_ && forkGeneration_ != forkGeneration()) closeLocked();
  if (!connection_ && !openLocked()) return false;
  const int timeoutMs = busyTimeoutMs.load(std::memory_order_relaxed);
  if (timeoutMs != busyTimeoutMs_) {
    sqlite3_busy_timeout(connection_.get(), timeoutMs);
    busyTimeoutMs_ = timeoutMs;
  }
  return true;
}

bool DefaultsDatabase::openLocked() {
  if (!makeDirectories(parentOf(path_)) || !prepareFile(path_)) return false;
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
  const int opened = sqlite3_open_v2(path_.c_str(), &raw, flags, nullptr);
  std::unique_ptr<sqlite3, ConnectionDeleter> connection(raw);
  if (opened != SQLITE_OK) return false;
  busyTimeoutMs_ = busyTimeoutMs.load(std::memory_order_relaxed);
  sqlite3_busy_timeout(connection.get(), busyTimeoutMs_);
  // WAL lets readers of other processes go on while one writes; NORMAL syncing in
  // WAL mode keeps every commit across a crash of the process (not of the machine).
  if (!executeWaiting(connection.get(), "PRAGMA journal_mode=WAL") ||
      !executeWaiting(connection.get(), "PRAGMA synchronous=NORMAL") ||
      !executeWaiting(connection.get(), kCreateTable)) {
    return false;
  }
  auto prepare = [&](const char* sql, Statement& out) {
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v3(connection.get(), sql, -1, SQLITE_PREPARE_PERSISTENT,
                                      &statement, nullptr);
    out.reset(statement);
    return rc == SQLITE_OK && statement != nullptr;
  };
  Statement select, upsert, erase, selectAll, begin, rollback;
  if (!prepare(kSelect, select) || !prepare(kUpsert, upsert) || !prepare(kErase, erase) ||
      !prepare(kSelectAll, selectAll) || !prepare(kBegin, begin) || !prepare(kRollback, rollback)) {
    return false;
  }
  connection_ = std::move(connection);
  select_ = std::move(select);
  upsert_ = std::move(upsert);
  erase_ = std::move(erase);
  selectAll_ = std::move(selectAll);
  begin_ = std::move(begin);
  rollback_ = std::move(rollback);
  forkGeneration_ = forkGeneration();
  if (keepsCopy_ && !copyLoaded_) loadCopyLocked();
  return true;
}

bool DefaultsDatabase::loadCopyLocked() {
  try {
    Copy loaded;
    sqlite3_stmt* statement = selectAll_.get();
    ResetOnExit reset{statement};
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      ValueView view;
      if (!viewOfRow(statement, 1, view)) continue;
      const auto* key = sqlite3_column_text(statement, 0);
      const int keyLength = sqlite3_column_bytes(statement, 0);
      if (key == nullptr) continue;
      StoredValue& value = loaded[std::string(reinterpret_cast<const char*>(key),
                                              static_cast<std::size_t>(keyLength))];
      value.type = view.type;
      value.bytes.assign(view.bytes.begin(), view.bytes.end());
      value.real = view.real;
      value.integer = view.integer;
    }
    if (rc != SQLITE_DONE) return false;
    copy_ = std::move(loaded);
    copyLoaded_ = true;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool DefaultsDatabase::readWith(std::string_view key, void (*visit)(const ValueView&, void*),
                                void* context) {
  auto fromCopy = [&]() REQUIRES_SHARED(mutex_) {
    if (!copyLoaded_) return false;
    const auto it = copy_.find(key);
    if (it == copy_.end()) return false;
    const StoredValue& stored = it->second;
    const ValueView view{stored.type, stored.bytes, stored.real, stored.integer};
    visit(view, context);
    return true;
  };
  {
    SharedHold lock(mutex_);
    if (keepsCopy_) return fromCopy();
  }
  ExclusiveHold lock(mutex_);
  if (keepsCopy_) return fromCopy();
  if (!ensureOpenLocked()) return false;
  return queryLocked(key, visit, context);
}

bool DefaultsDatabase::queryLocked(std::string_view key, void (*visit)(const ValueView&, void*),
                                   void* context) {
  sqlite3_stmt* statement = select_.get();
  ResetOnExit reset{statement};
  if (!bindKey(statement, key) || sqlite3_step(statement) != SQLITE_ROW) return false;
  ValueView view;
  if (!viewOfRow(statement, 0, view)) return false;
  visit(view, context);
  return true;
}

bool DefaultsDatabase::write(std::string_view key, const ValueToWrite& value) {
  if (value.bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  ExclusiveHold lock(mutex_);
  if (!ensureOpenLocked()) return false;
  if (keepsCopy_ && !copyLoaded_ && !loadCopyLocked()) return false;
  // Everything that allocates happens before the commit, so that once the file has
  // the value the in-memory copy is sure to get it too.
  StoredValue stored;
  Copy::node_type node;
  Copy::iterator existing = copy_.end();
  try {
    if (keepsCopy_) {
      stored.type = value.type;
      stored.bytes.assign(value.bytes.begin(), value.bytes.end());
      stored.real = value.real;
      stored.integer = value.integer;
      existing = copy_.find(key);
      if (existing == copy_.end()) {
        Copy scratch;
        node = scratch.extract(scratch.emplace(std::string(key), StoredValue{}).first);
        copy_.reserve(copy_.size() + 1);
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  sqlite3_stmt* statement = upsert_.get();
  {
    ResetOnExit reset{statement};
    if (!bindKey(statement, key) ||
        sqlite3_bind_int(statement, 2, static_cast<int>(value.type)) != SQLITE_OK) {
      return false;
    }
    int bound;
    switch (value.type) {
      case ValueType::kData:
        bound = value.bytes.empty()
                    ? sqlite3_bind_zeroblob(statement, 3, 0)
                    : sqlite3_bind_blob(statement, 3, value.bytes.data(),
                                        static_cast<int>(value.bytes.size()), SQLITE_STATIC);
        break;
      case ValueType::kText:
        bound = sqlite3_bind_text(
            statement, 3,
            nonNull({reinterpret_cast<const char*>(value.bytes.data()), value.bytes.size()}),
            static_cast<int>(value.bytes.size()), SQLITE_STATIC);
        break;
      case ValueType::kDouble:
        bound = sqlite3_bind_double(statement, 3, value.real);
        break;
      case ValueType::kInteger:
        bound = sqlite3_bind_int64(statement, 3, value.integer);
        break;
      default:
        return false;
    }
    if (bound != SQLITE_OK || sqlite3_step(statement) != SQLITE_DONE) return false;
  }
  if (keepsCopy_) {
    if (existing != copy_.end()) {
      existing->second = std::move(stored);
      publishLocked(key, &existing->second);
    } else {
      node.mapped() = std::move(stored);
      const auto inserted = copy_.insert(std::move(node));
      publishLocked(key, &inserted.position->second);
    }
  }
  return true;
}

bool DefaultsDatabase::remove(std::string_view key) {
  ExclusiveHold lock(mutex_);
  if (!ensureOpenLocked()) return false;
  sqlite3_stmt* statement = erase_.get();
  {
    ResetOnExit reset{statement};
    if (!bindKey(statement, key) || sqlite3_step(statement) != SQLITE_DONE) return false;
  }
  if (const auto it = copy_.find(key); it != copy_.end()) copy_.erase(it);
  publishLocked(key, nullptr);
  return true;
}

bool DefaultsDatabase::writable() {
  ExclusiveHold lock(mutex_);
  if (!ensureOpenLocked() || sqlite3_db_readonly(connection_.get(), "main") != 0) return false;
  // Taking the write lock proves the file, its directory and the journal accept writes.
  bool locked;
  {
    ResetOnExit reset{begin_.get()};
    locked = sqlite3_step(begin_.get()) == SQLITE_DONE;
  }
  if (!locked) return false;
  ResetOnExit reset{rollback_.get()};
  return sqlite3_step(rollback_.get()) == SQLITE_DONE;
}

void DefaultsDatabase::becomeStandard() {
  ExclusiveHold lock(mutex_);
  keepsCopy_ = true;
  if (!copyLoaded_ && ensureOpenLocked() && !copyLoaded_) loadCopyLocked();
  publishes_ = true;
  Cells& c = cells();
  MutexLock guard(c.mutex);
  for (auto& [key, cell] : c.byKey) {
    const auto it = copy_.find(key);
    const bool isDouble = copyLoaded_ && it != copy_.end() && it->second.type == ValueType::kDouble;
    cell->store(isDouble ? it->second.real : 0.0, std::memory_order_release);
  }
}

void DefaultsDatabase::stopBeingStandard() {
  ExclusiveHold lock(mutex_);
  publishes_ = false;
}

const std::atomic<double>* DefaultsDatabase::cell(std::string_view key) {
  ExclusiveHold lock(mutex_);
  if (!publishes_) return nullptr;
  try {
    Cells& c = cells();
    MutexLock guard(c.mutex);
    if (const auto it = c.byKey.find(key); it != c.byKey.end()) return it->second.get();
    const auto stored = copyLoaded_ ? copy_.find(key) : copy_.end();
    const double initial = stored != copy_.end() && stored->second.type == ValueType::kDouble
                               ? stored->second.real
                               : 0.0;
    auto created = std::make_unique<std::atomic<double>>(initial);
    const std::atomic<double>* result = created.get();
    c.byKey.emplace(std::string(key), std::move(created));
    return result;
  } catch (const std::bad_alloc&) {
    logMessage(LogLevel::Error, "defaults", "out of memory: a cached value reads as 0");
    return &zeroCell();
  }
}

void DefaultsDatabase::publishLocked(std::string_view key, const StoredValue* value) {
  if (!publishes_) return;
  Cells& c = cells();
  MutexLock guard(c.mutex);
  const auto it = c.byKey.find(key);
  if (it == c.byKey.end()) return;
  const bool isDouble = value != nullptr && value->type == ValueType::kDouble;
  it->second->store(isDouble ? value->real : 0.0, std::memory_order_release);
}

}  // namespace netclock::platform
