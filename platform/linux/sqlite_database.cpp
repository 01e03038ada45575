// SPDX-License-Identifier: MIT
// The user defaults' domain files on SQLite: opening them safely, reading and
// writing entries, the in-memory copy of the standard domain and its double cells.
#include "platform/sqlite_database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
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
constexpr const char* kInsertIfAbsent =
    "INSERT OR IGNORE INTO defaults (key, type, value) VALUES (?1, ?2, ?3)";
constexpr const char* kErase = "DELETE FROM defaults WHERE key = ?1";
constexpr const char* kSelectAll = "SELECT key, type, value FROM defaults";
constexpr const char* kSelectAllBackwards =
    "SELECT key, type, value FROM defaults ORDER BY key DESC";
constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kRollback = "ROLLBACK";

// The cells' and the cache's mutexes are leaves: taken with a domain's lock held, or
// none, and holding no other.
struct Cells {
  Mutex mutex;
  ForkLock forkLock{mutex, ForkLockRank::kLeaf};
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
  ForkLock forkLock{mutex, ForkLockRank::kLeaf};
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
  const UniqueFd file(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file) return ::fchmod(file.get(), 0600) == 0;
  if (errno != EEXIST) return false;
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The WAL is kept small: a passive checkpoint after each commit once the log holds
// kPassiveCheckpointPages, and from kTruncatingCheckpointPages on one that empties the
// log. While the log is that long, writers of the library hold the file's flock(2)
// (WriteLock) through their commit and its checkpoint, so that one waits only for
// readers, and briefly: a reader that keeps its transaction open must not hold up
// every write; the next commit tries again. SQLite serialises writers too, but by
// polling, which starves a checkpoint that waits its turn; the kernel queues these.
// While the log is short a commit takes no lock of the library's. The size limit
// truncates the file whenever the log starts over, so a burst of writes does not leave
// it large.
constexpr int kPassiveCheckpointPages = 240;
constexpr int kTruncatingCheckpointPages = 256;
constexpr int kTruncatingCheckpointWaitMs = 100;
constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit=1048576";

void checkpointAfterCommit(sqlite3* db, const char* schema, int pages) {
  if (pages >= kTruncatingCheckpointPages) {
    sqlite3_busy_timeout(db, kTruncatingCheckpointWaitMs);
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db, busyTimeoutMs.load(std::memory_order_relaxed));
  } else if (pages >= kPassiveCheckpointPages) {
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
}

// Holds flock(2) on a domain file for a commit while the log is long (above), or while
// this process sets the file aside: a process of the library opens a file under a
// shared one (holdForOpening()), so none opens it meanwhile, and of several that found
// it damaged one sets it aside. SQLite's own locks are fcntl(2) locks, which are apart
// from flock(2) ones on Linux. Nothing is held for a descriptor of -1.
class WriteLock {
 public:
  explicit WriteLock(int fd) : fd_(fd) {
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~WriteLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  const int fd_;
};

// SQLite's write lock of a file's WAL, held by this process: every writer of the log,
// in any program, takes it for its transaction. It is a record lock on byte 120 of the
// -shm file (the WAL index). A connection that has the index mapped takes it through
// SQLite's own shared-memory methods, which know the locks of the other connections of
// this process too. Else it is taken as an open file description lock on the -shm
// file, which waits for SQLite's record locks of this process as for any other's; but
// closing that descriptor drops the record locks of this process's connections to the
// file, so it is only for a file about to be left that this process has no other
// connection to (the cache of open files gives each path one).
class LogWriteLock {
 public:
  enum class State { kHeld, kNoLog, kBusy };

  // Takes the lock of the log of the file at path, which db (or null) has open, waiting
  // for its holder up to timeoutMs; kNoLog when the file has no -shm, so that no
  // connection has its log open.
  LogWriteLock(sqlite3* db, const std::string& path, int timeoutMs) {
    if (!mapIndex(db)) {
      shm_ = UniqueFd(::open((path + "-shm").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
      if (!shm_) {
        state_ = errno == ENOENT ? State::kNoLog : State::kBusy;
        return;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!take(true)) {
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state_ = State::kHeld;
  }
  ~LogWriteLock() {
    if (state_ == State::kHeld) take(false);
  }
  LogWriteLock(const LogWriteLock&) = delete;
  LogWriteLock& operator=(const LogWriteLock&) = delete;

  State state() const { return state_; }

 private:
  // Whether db has the file's WAL index mapped: index_ is then its main file.
  bool mapIndex(sqlite3* db) {
    if (db == nullptr) return false;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA main.journal_mode", -1, &raw, nullptr) != SQLITE_OK) {
      return false;
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> query(raw, &sqlite3_finalize);
    const bool wal =
        sqlite3_step(raw) == SQLITE_ROW && sqlite3_column_text(raw, 0) != nullptr &&
        std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)), "wal") == 0;
    sqlite3_file* file = nullptr;
    if (!wal || sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2) {
      return false;
    }
    // The first region of the index, without growing it: mapped already once the
    // connection has read the file in WAL mode.
    constexpr int kIndexRegion = 32768;
    volatile void* region = nullptr;
    if (file->pMethods->xShmMap(file, 0, kIndexRegion, 0, &region) != SQLITE_OK ||
        region == nullptr) {
      return false;
    }
    index_ = file;
    return true;
  }

  bool take(bool lock) {
    constexpr int kWriteLock = 0;  // SQLite's number of the write lock, at byte 120
    if (index_ != nullptr) {
      const int flags = (lock ? SQLITE_SHM_LOCK : SQLITE_SHM_UNLOCK) | SQLITE_SHM_EXCLUSIVE;
      return index_->pMethods->xShmLock(index_, kWriteLock, 1, flags) == SQLITE_OK;
    }
    constexpr off_t kWriteLockByte = 120;
    struct flock range {};
    range.l_type = lock ? F_WRLCK : F_UNLCK;
    range.l_whence = SEEK_SET;
    range.l_start = kWriteLockByte;
    range.l_len = 1;
    return ::fcntl(shm_.get(), F_OFD_SETLK, &range) == 0;
  }

  sqlite3_file* index_ = nullptr;
  UniqueFd shm_;
  State state_ = State::kBusy;
};

bool isDamage(int rc) {
  return (rc & 0xFF) == SQLITE_NOTADB || (rc & 0xFF) == SQLITE_CORRUPT;
}

// SQLITE_OK when PRAGMA quick_check finds every page and index sound, SQLITE_CORRUPT
// when it finds damage, else the code of what kept it from looking; why gets SQLite's
// text for what it found.
int quickCheck(sqlite3* db, std::string& why) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &raw, nullptr);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> check(raw, &sqlite3_finalize);
  if (rc == SQLITE_OK && (rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const auto* result = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    if (result != nullptr && std::strcmp(result, "ok") == 0) return SQLITE_OK;
    why = std::string("quick_check: ") + (result != nullptr ? result : "no answer");
    return SQLITE_CORRUPT;
  }
  why = sqlite3_errmsg(db);
  return rc;
}

// Whether path names the file open at descriptor file.
bool namesFile(const std::string& path, int file) {
  struct stat held {
  }, named{};
  return file >= 0 && ::fstat(file, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         named.st_ino == held.st_ino && named.st_dev == held.st_dev;
}

// A directory of this process's own under $TMPDIR (or /tmp), removed with the files
// named in it when the object ends.
class PrivateDirectory {
 public:
  PrivateDirectory() {
    const char* base = std::getenv("TMPDIR");
    path_ =
        std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/netclock-defaults-XXXXXX";
    if (::mkdtemp(path_.data()) == nullptr) path_.clear();
  }
  ~PrivateDirectory() {
    if (path_.empty()) return;
    for (const std::string& name : names_) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        ::unlink((path_ + "/" + name + suffix).c_str());
      }
    }
    ::rmdir(path_.c_str());
  }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;

  bool made() const { return !path_.empty(); }
  // The path of a database file named name in it, removed with its journals at the end.
  std::string file(const std::string& name) {
    names_.push_back(name);
    return path_ + "/" + name;
  }

 private:
  std::string path_;
  std::vector<std::string> names_;
};

// Copies the file at from to the new file to; false when either cannot be opened or a
// read or write fails.
bool copyFile(const std::string& from, const std::string& to) {
  const UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  const UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!in || !out) return false;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.get(), buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += put;
    }
  }
}

// A read-only connection to a copy of the file at path with its WAL folded in, made in
// a private directory that is gone again once the connection has the copy open; null
// when the copy cannot be made or read.
sqlite3* openSnapshot(const std::string& path, int flags) {
  PrivateDirectory directory;
  if (!directory.made()) return nullptr;
  const std::string copy = directory.file("snapshot");
  sqlite3* snapshot = nullptr;
  if (copyFile(path, copy) && copyFile(path + "-wal", copy + "-wal")) {
    sqlite3* folding = nullptr;
    // Turning the copy to a rollback journal folds the log into it and removes the log.
    const bool folded =
        sqlite3_open_v2(copy.c_str(), &folding, flags | SQLITE_OPEN_READWRITE, nullptr) ==
            SQLITE_OK &&
        sqlite3_exec(folding, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(folding);
    if (folded && sqlite3_open_v2(copy.c_str(), &snapshot, flags | SQLITE_OPEN_READONLY, nullptr) !=
                      SQLITE_OK) {
      sqlite3_close_v2(snapshot);
      snapshot = nullptr;
    }
  }
  return snapshot;
}

// The page size that the WAL at path was written with (its header says), else SQLite's
// default, which every file of the library is made with.
int pageSizeOfLog(const std::string& path) {
  constexpr int kDefaultPageSize = 4096;
  const UniqueFd log(::open((path + "-wal").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  unsigned char header[12];
  if (!log || ::pread(log.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    return kDefaultPageSize;
  }
  auto word = [&](int at) {
    return std::uint32_t{header[at]} << 24 | std::uint32_t{header[at + 1]} << 16 |
           std::uint32_t{header[at + 2]} << 8 | header[at + 3];
  };
  const std::uint32_t magic = word(0), size = word(8);
  const bool valid = (magic == 0x377f0682 || magic == 0x377f0683) && size >= 512 && size <= 65536 &&
                     (size & (size - 1)) == 0;
  return valid ? static_cast<int>(size) : kDefaultPageSize;
}

// The first page of a fresh, empty domain file of that page size in WAL mode: a sound
// header and a schema that holds the table alone, at page 2 as in every file of the
// library. Empty when it cannot be made.
std::string freshFirstPage(PrivateDirectory& directory, int pageSize) {
  const std::string model = directory.file("model");
  sqlite3* raw = nullptr;
  const int opened =
      sqlite3_open_v2(model.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, &sqlite3_close_v2);
  const std::string size = "PRAGMA page_size=" + std::to_string(pageSize);
  if (opened != SQLITE_OK) return {};
  for (const char* sql :
       {size.c_str(), "PRAGMA journal_mode=WAL", kCreateTable, "PRAGMA wal_checkpoint(TRUNCATE)"}) {
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return {};
  }
  const UniqueFd in(::open(model.c_str(), O_RDONLY | O_CLOEXEC));
  std::string page(static_cast<std::size_t>(pageSize), '\0');
  if (!in || ::pread(in.get(), page.data(), page.size(), 0) != static_cast<ssize_t>(page.size())) {
    return {};
  }
  return page;
}

// Writes the first length bytes of page over the start of the file at path, making the
// file one page long at least, and gives the header the page count of the file.
bool patchFirstPage(const std::string& path, const std::string& page, std::size_t length) {
  const UniqueFd file(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0) return false;
  const auto size = std::max(static_cast<std::size_t>(info.st_size), page.size());
  if (::ftruncate(file.get(), static_cast<off_t>(size)) != 0) return false;
  if (::pwrite(file.get(), page.data(), length, 0) != static_cast<ssize_t>(length)) return false;
  constexpr off_t kPageCountAt = 28;
  const auto pages = static_cast<std::uint32_t>(size / page.size());
  const unsigned char count[4] = {
      static_cast<unsigned char>(pages >> 24), static_cast<unsigned char>(pages >> 16),
      static_cast<unsigned char>(pages >> 8), static_cast<unsigned char>(pages)};
  return ::pwrite(file.get(), count, sizeof count, kPageCountAt) == sizeof count;
}

// Writes over the copy at path the last image of each page that the frames of the
// previous generation of the log at logPath hold. A checkpoint that restarts the log leaves those
// frames behind, no longer read; until new commits overwrite them, they are the only
// copy of a page that the file has lost since. False when there are none.
bool writeOldFrames(const std::string& logPath, const std::string& path, std::size_t pageSize) {
  constexpr std::size_t kLogHeader = 32, kFrameHeader = 24;
  constexpr off_t kLargestLog = 64 << 20;
  const UniqueFd log(::open(logPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  const UniqueFd file(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!log || !file || ::fstat(log.get(), &info) != 0 || info.st_size > kLargestLog) return false;
  std::string frames(static_cast<std::size_t>(info.st_size), '\0');
  if (::pread(log.get(), frames.data(), frames.size(), 0) != static_cast<ssize_t>(frames.size()) ||
      frames.size() < kLogHeader) {
    return false;
  }
  auto word = [&](std::size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(frames.data() + at);
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  };
  const std::uint64_t salt = std::uint64_t{word(16)} << 32 | word(20);
  const std::size_t frameSize = kFrameHeader + pageSize;
  // The frames after the current generation's, as long as they share one salt.
  std::unordered_map<std::uint32_t, std::size_t> last;
  std::uint64_t old = 0;
  for (std::size_t at = kLogHeader; at + frameSize <= frames.size(); at += frameSize) {
    const std::uint64_t frameSalt = std::uint64_t{word(at + 8)} << 32 | word(at + 12);
    if (frameSalt == salt && last.empty()) continue;
    if (last.empty()) old = frameSalt;
    if (frameSalt != old || word(at) == 0) break;
    last[word(at)] = at + kFrameHeader;
  }
  for (const auto& [page, at] : last) {
    const auto offset = static_cast<off_t>((page - 1) * pageSize);
    if (::pwrite(file.get(), frames.data() + at, pageSize, offset) !=
        static_cast<ssize_t>(pageSize)) {
      return false;
    }
  }
  return !last.empty();
}

}  // namespace

// What SQLite cannot open of a damaged file: a copy of the file at path and its log
// gets a sound header (a header overwritten, the file cut to nothing), then the whole
// first page of a fresh file (a schema page overwritten), then the pages that the log's
// previous generation holds (a page lost after a checkpoint), and the rows still
// readable after each are added to into.
void DefaultsDatabase::readRepairedCopy(const std::string& path, Copy& into) {
  PrivateDirectory directory;
  if (!directory.made()) return;
  const std::string page = freshFirstPage(directory, pageSizeOfLog(path));
  if (page.empty()) return;
  const std::string copy = directory.file("repaired");
  if (!copyFile(path, copy)) return;
  static_cast<void>(copyFile(path + "-wal", copy + "-wal"));
  auto readable = [&]() {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, &sqlite3_close_v2);
    return opened == SQLITE_OK && scanAll(db.get(), into);
  };
  constexpr std::size_t kHeaderBytes = 100;
  for (const std::size_t patched : {kHeaderBytes, page.size()}) {
    if (!patchFirstPage(copy, page, patched)) return;
    if (readable()) return;
  }
  // Last, the pages that the log's previous generation still holds, over the copy (whose
  // own log SQLite removed when the copy was closed).
  if (writeOldFrames(path + "-wal", copy, page.size()) && patchFirstPage(copy, page, 0)) {
    readable();
  }
}

namespace {

// How long a connection may read its file without looking whether the path still names
// it: another process that set the file aside is followed within this time. A path
// lookup per read would cost a third of the read.
constexpr std::chrono::milliseconds kNameCheckInterval{50};
// How long a connection may commit to its file without looking whether the path still
// names it (DefaultsDatabase::mayCommitLocked()): a path lookup per commit would be the
// largest cost of a save beyond SQLite's own.
constexpr std::chrono::milliseconds kCommitNameCheckInterval{10};
// How long a process that set a file aside keeps its log's write lock after the rename.
// A writer that last found the name before the rename cannot commit until then, and by
// then its own interval has passed, so it looks at the name again first. The time of a
// look is taken before it, by either clock below (the coarse one is never ahead of the
// precise one), and the commit's by the precise clock after the lock is let go.
constexpr std::chrono::milliseconds kSetAsideHold =
    kCommitNameCheckInterval + std::chrono::milliseconds(1);

// The monotonic clock.
std::chrono::nanoseconds preciseNow() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The monotonic clock to a few milliseconds, which is enough for the intervals of a
// read and costs a fraction of a precise reading.
std::chrono::nanoseconds coarseNow() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// How many times a step follows its file to a fresh one before it gives up.
constexpr int kMovesPerStep = 3;

// No page of an SQLite file is smaller.
constexpr off_t kSmallestPage = 512;

// Brief, so that closing never waits long for another process's readers.
constexpr int kClosingCheckpointWaitMs = 200;

// Renames the damaged file open at file, whose write lock the caller holds, and its
// journal files to path.damaged-SECONDS (-N for the Nth in one second), if path still
// names it: of several processes
// that found it damaged, the first sets it aside and the others find the fresh file in
// its place. The journals go first, so that a process opening the name meanwhile never
// pairs a fresh file with the damaged file's log.
std::string renameAside(const std::string& path, int file) {
  if (!namesFile(path, file)) return {};
  const std::string stamp = path + ".damaged-" +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  // Damage may come more than once a second; an earlier file set aside is kept.
  std::string aside = stamp;
  struct stat taken {};
  for (int n = 2;
       ::lstat(aside.c_str(), &taken) == 0 || ::lstat((aside + "-wal").c_str(), &taken) == 0; ++n) {
    aside = stamp + "-" + std::to_string(n);
  }
  for (const char* journal : {"-wal", "-shm"}) {
    static_cast<void>(::rename((path + journal).c_str(), (aside + journal).c_str()));
  }
  if (::rename(path.c_str(), aside.c_str()) != 0) return {};
  return aside;
}

// The file at path, opened and held under a shared flock(2) while a connection opens
// it, so that no process of the library sets it aside meanwhile and the connection
// pairs the file that is locked with its own log. Invalid when it cannot be opened.
UniqueFd holdForOpening(const std::string& path) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return file;
    while (::flock(file.get(), LOCK_SH) != 0) {
      if (errno != EINTR) return UniqueFd();
    }
    struct stat held {
    }, named{};
    if (::fstat(file.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        held.st_ino == named.st_ino) {
      return file;
    }
    // Set aside meanwhile: a fresh file takes its place.
    if (!prepareFile(path)) return UniqueFd();
  }
  return UniqueFd();
}

// Runs one statement of the opening sequence. Switching a new file to WAL takes its
// lock without the busy handler, so processes that open a new file at the same
// moment get SQLITE_BUSY at once; they retry here until the busy time-out.
int executeWaiting(sqlite3* db, const char* sql) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMs.load());
  for (;;) {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return rc;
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

// Binds the type tag and the value to parameters 2 and 3.
int bindValue(sqlite3_stmt* statement, ValueType type, std::span<const unsigned char> bytes,
              double real, std::int64_t integer) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return SQLITE_TOOBIG;
  }
  if (const int rc = sqlite3_bind_int(statement, 2, static_cast<int>(type)); rc != SQLITE_OK) {
    return rc;
  }
  switch (type) {
    case ValueType::kData:
      return bytes.empty() ? sqlite3_bind_zeroblob(statement, 3, 0)
                           : sqlite3_bind_blob(statement, 3, bytes.data(),
                                               static_cast<int>(bytes.size()), SQLITE_STATIC);
    case ValueType::kText:
      return sqlite3_bind_text(statement, 3,
                               nonNull({reinterpret_cast<const char*>(bytes.data()), bytes.size()}),
                               static_cast<int>(bytes.size()), SQLITE_STATIC);
    case ValueType::kDouble:
      return sqlite3_bind_double(statement, 3, real);
    case ValueType::kInteger:
      return sqlite3_bind_int64(statement, 3, integer);
  }
  return SQLITE_MISUSE;
}

// Resets a statement however the scope is left, so that no read transaction stays
// open. Its bindings stay until the next use, which binds every parameter anew before
// it steps: clearing them would cost a tenth of a read.
struct ResetOnExit {
  sqlite3_stmt* statement;
  ~ResetOnExit() { sqlite3_reset(statement); }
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
  initialise();
}

void WriterFirstLock::initialise() noexcept {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

WriterFirstLock::~WriterFirstLock() {
  pthread_rwlock_destroy(&lock_);
}

void WriterFirstLock::ForFork::lock() noexcept {
  lock_.lock();
  generation_ = forkGeneration();
}

void WriterFirstLock::ForFork::unlock() noexcept {
  // In the child glibc takes the unlock for a reader's, which leaves the lock's state
  // wrong until it is made anew; the unlock still tells ThreadSanitizer it was let go.
  lock_.unlock();
  if (generation_ != forkGeneration()) lock_.initialise();
}

namespace {

// Every open domain file is closed at exit, which checkpoints its WAL into the file.
void closeAtExit() {
  std::vector<std::shared_ptr<DefaultsDatabase>> open;
  {
    Cache& c = cache();
    MutexLock guard(c.mutex);
    for (const auto& [path, database] : c.byPath) open.push_back(database);
  }
  for (const auto& database : open) database->close();
}

// Made when the library is loaded, before any thread of the host can fork: a static
// whose first use were under way in one thread while another forks would be left half
// made in the child, which would wait for it for good.
const bool madeAtLoad = (cells(), cache(), std::atexit(&closeAtExit) == 0);

// Returns once no fork is in progress (the destructor of a fork lock waits for it), so
// that a fork lock made meanwhile, which that fork does not take, is one that every
// later fork takes.
void settleForkLocks() {
  Mutex unused;
  const ForkLock passing(unused, ForkLockRank::kLeaf);
}

}  // namespace

std::shared_ptr<DefaultsDatabase> DefaultsDatabase::at(const std::string& path) {
  static_cast<void>(madeAtLoad);
  Cache& c = cache();
  {
    MutexLock guard(c.mutex);
    if (auto it = c.byPath.find(path); it != c.byPath.end()) return it->second;
  }
  // Made outside the cache's lock: its fork lock may not be made under another one. No
  // other thread can take its lock before the fork lock is settled: a fork in progress
  // would leave it held in the child.
  // One that another thread added meanwhile wins; this one ends after the lock is let go.
  const auto database = std::make_shared<DefaultsDatabase>(path);
  settleForkLocks();
  MutexLock guard(c.mutex);
  return c.byPath.try_emplace(path, database).first->second;
}

DefaultsDatabase::DefaultsDatabase(std::string path)
    : path_(std::move(path)), forFork_(mutex_), forkLock_(forFork_, ForkLockRank::kObject) {}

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
    writeLock_ = UniqueFd();
    return;
  }
  for (Statement* s : {&select_, &upsert_, &erase_, &selectAll_, &begin_, &rollback_}) s->reset();
  if (connection_ && sqlite3_db_readonly(connection_.get(), "main") == 0) {
    // The last connection to close checkpoints by itself; this one may not be the last.
    sqlite3_busy_timeout(connection_.get(), kClosingCheckpointWaitMs);
    sqlite3_wal_checkpoint_v2(connection_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                              nullptr);
  }
  connection_.reset();
  writeLock_ = UniqueFd();
}

void DefaultsDatabase::close() {
  ExclusiveHold lock(mutex_);
  closeLocked();
}

std::string DefaultsDatabase::setAsidePath() {
  ExclusiveHold lock(mutex_);
  return setAside_;
}

DamageReport DefaultsDatabase::damageReport() {
  ExclusiveHold lock(mutex_);
  return damage_;
}

bool DefaultsDatabase::ensureOpenLocked() {
  if (path_.empty()) {
    lastFailure_ =
        "no defaults directory: neither $NETCLOCK_DEFAULTS_DIR, $XDG_CONFIG_HOME "
        "nor $HOME names one";
    return false;
  }
  if (connection_ && forkGeneration_ != forkGeneration()) closeLocked();
  if (!connection_ && !openLocked()) return false;
  const int timeoutMs = busyTimeoutMs.load(std::memory_order_relaxed);
  if (timeoutMs != busyTimeoutMs_) {
    sqlite3_busy_timeout(connection_.get(), timeoutMs);
    busyTimeoutMs_ = timeoutMs;
  }
  return true;
}

bool DefaultsDatabase::openExistingLocked() {
  if (!connection_ && !path_.empty()) {
    struct stat info {};
    if (::lstat(path_.c_str(), &info) != 0 && errno == ENOENT) return false;
  }
  return ensureOpenLocked();
}

bool DefaultsDatabase::openLocked() {
  // A file that was there but holds nothing, not even a log, was cut to nothing: it
  // gets back what this process still holds. One made anew (the old one deleted) does
  // not: someone meant it gone.
  struct stat before {};
  const bool cut = ::lstat(path_.c_str(), &before) == 0 && S_ISREG(before.st_mode) &&
                   before.st_size == 0 && ::lstat((path_ + "-wal").c_str(), &before) != 0;
  const bool existed = ::lstat(path_.c_str(), &before) == 0;
  const std::string directory = parentOf(path_);
  if (!makeDirectories(directory)) {
    failedLocked("cannot make the directory " + directory + ": " + osErrorText(errno));
    return false;
  }
  if (!prepareFile(path_)) {
    failedLocked("cannot make " + path_ + ": " + osErrorText(errno));
    return false;
  }
  // A file made here and left holding nothing is removed again (a full disk, say): a
  // process that saved nothing leaves no file.
  made_ = !existed && ::lstat(path_.c_str(), &before) == 0 ? before.st_ino : 0;
  Copy kept;
  switch (openConnectionLocked(kept)) {
    case Opened::kOpen:
      if (cut) restoreKnownLocked();
      return true;
    case Opened::kFailed:
      discardIfMadeInVainLocked();
      return false;
    case Opened::kDamaged:
      // Set aside, and started afresh; a file that is still damaged after that reads
      // as empty.
      if (Copy scratch; !prepareFile(path_) || openConnectionLocked(scratch) != Opened::kOpen) {
        return false;
      }
      restoreLocked(kept);
      return true;
  }
  return false;
}

DefaultsDatabase::Opened DefaultsDatabase::openConnectionLocked(Copy& kept) {
  const int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
  // Says why, with SQLite's text when a connection got that far.
  auto failed = [this](sqlite3* db, int rc) REQUIRES(mutex_) {
    failedLocked("cannot open " + path_ + ": " +
                 (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    return Opened::kFailed;
  };
  UniqueFd file = holdForOpening(path_);
  // The path names the file from here until the shared flock(2) is let go.
  const auto named = coarseNow();
  // The log is looked at before the file. SQLite writes a new file's first page before
  // its log gets a frame, so the file beside a log found holding frames is a page long
  // at least from then on, unless it was cut short. The other way round, a new file that
  // another process is making meanwhile (under its shared flock(2) too) could be found
  // empty, and its log holding the first commits a moment later, and be set aside.
  struct stat log {};
  const bool logged = ::lstat((path_ + "-wal").c_str(), &log) == 0 && log.st_size > 0;
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0) {
    failedLocked("cannot open " + path_ + ": " + osErrorText(errno));
    return Opened::kFailed;
  }
  // SQLite deletes the log of a file that holds no page, and with it every commit not
  // yet copied into the file: a file cut short to nothing is damage, read from a copy.
  if (logged && info.st_size < kSmallestPage) {
    kept = setAsideLocked(nullptr, file.get(),
                          "the file is shorter than a page while its log holds commits");
    return Opened::kDamaged;
  }
  sqlite3* raw = nullptr;
  int opened = sqlite3_open_v2(path_.c_str(), &raw,
                               flags | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, ConnectionDeleter> connection(raw);
  if (opened != SQLITE_OK) return failed(raw, opened);
  const bool readOnly = sqlite3_db_readonly(connection.get(), "main") == 1;
  if (readOnly) {
    connection.reset();
    raw = nullptr;
    opened = sqlite3_open_v2(path_.c_str(), &raw, flags | SQLITE_OPEN_READONLY, nullptr);
    connection.reset(raw);
    if (opened != SQLITE_OK) return failed(raw, opened);
    // A WAL whose -shm file is missing and cannot be created (read-only media) cannot
    // be read in place: a private copy of the file and its log is read instead.
    if ((sqlite3_exec(connection.get(), "SELECT count(*) FROM sqlite_schema", nullptr, nullptr,
                      nullptr) &
         0xFF) == SQLITE_CANTOPEN) {
      connection.reset(openSnapshot(path_, flags));
      if (!connection) return failed(nullptr, SQLITE_CANTOPEN);
    }
  }
  busyTimeoutMs_ = busyTimeoutMs.load(std::memory_order_relaxed);
  sqlite3_busy_timeout(connection.get(), busyTimeoutMs_);
  // Keeps what can still be read, and leaves the damaged file with its log as it is.
  auto damaged = [&](const std::string& why) REQUIRES(mutex_) {
    kept = setAsideLocked(connection.get(), file.get(), why);
    return Opened::kDamaged;
  };
  if (!readOnly) {
    // WAL lets readers of other processes go on while one writes; NORMAL syncing in
    // WAL mode keeps every commit across a crash of the process (not of the machine).
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                            kJournalSizeLimit, kCreateTable}) {
      const int rc = executeWaiting(connection.get(), sql);
      if (isDamage(rc)) return damaged(sqlite3_errmsg(connection.get()));
      if (rc != SQLITE_OK) return failed(connection.get(), rc);
    }
    std::string why;
    if (const int rc = quickCheck(connection.get(), why); rc != SQLITE_OK) {
      if (isDamage(rc)) return damaged(why);
      failedLocked("cannot open " + path_ + ": " + why);
      return Opened::kFailed;
    }
    sqlite3_wal_hook(connection.get(), &DefaultsDatabase::walHook, this);
    sqlite3_commit_hook(connection.get(), &DefaultsDatabase::commitHook, this);
    ::flock(file.get(), LOCK_UN);
    writeLock_ = std::move(file);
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
    return failed(connection.get(), SQLITE_ERROR);
  }
  connection_ = std::move(connection);
  select_ = std::move(select);
  upsert_ = std::move(upsert);
  erase_ = std::move(erase);
  selectAll_ = std::move(selectAll);
  begin_ = std::move(begin);
  rollback_ = std::move(rollback);
  forkGeneration_ = forkGeneration();
  inode_ = info.st_ino;
  nameCheckedAt_ = named;
  // The standard domain's file may not have existed when it became the standard one.
  if (keepsCopy_ && !copyLoaded_ && loadCopyLocked()) publishAllLocked();
  return Opened::kOpen;
}

void DefaultsDatabase::dropConnectionLocked() {
  for (Statement* s : {&select_, &upsert_, &erase_, &selectAll_, &begin_, &rollback_}) s->reset();
  if (connection_) {
    sqlite3_db_config(connection_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  connection_.reset();
  writeLock_ = UniqueFd();
}

bool DefaultsDatabase::replacedLocked() {
  struct stat named {};
  if (::lstat(path_.c_str(), &named) != 0) return errno == ENOENT;
  return named.st_ino != inode_;
}

int DefaultsDatabase::walHook(void* database, sqlite3* db, const char* schema,
                              int pages) NO_THREAD_SAFETY_ANALYSIS {
  // SQLite calls it after a commit, inside a step of this object's connection, under
  // its mutex.
  static_cast<DefaultsDatabase*>(database)->queueWrites_ = pages >= kPassiveCheckpointPages;
  checkpointAfterCommit(db, schema, pages);
  return SQLITE_OK;
}

int DefaultsDatabase::commitHook(void* database) NO_THREAD_SAFETY_ANALYSIS {
  // SQLite calls it inside a step of this object's connection, under its mutex.
  return static_cast<DefaultsDatabase*>(database)->mayCommitLocked() ? 0 : 1;
}

bool DefaultsDatabase::mayCommitLocked() {
  // The time is taken before the look, so that it is never later than the look.
  const auto now = preciseNow();
  if (now - nameCheckedAt_ < kCommitNameCheckInterval) return true;
  if (replacedLocked()) return false;
  nameCheckedAt_ = now;
  return true;
}

template <typename Step>
int DefaultsDatabase::runLocked(Step&& step) {
  failureText_.clear();
  int rc = step();
  // The fresh file may be damaged or set aside in turn before the step gets to it.
  for (int moves = 0; moves < kMovesPerStep && (isDamage(rc) || rc == kReplacedFile); ++moves) {
    if (!moveToFreshFileLocked(isDamage(rc), failureTextLocked(rc))) return rc;
    failureText_.clear();
    rc = step();
  }
  return rc;
}

bool DefaultsDatabase::moveToFreshFileLocked(bool damaged, const std::string& why) {
  // A file deleted under the connection is left as it is: someone meant it gone. One
  // set aside or found damaged still holds values that the new file may lack.
  struct stat old {};
  const bool stillNamed = writeLock_ && ::fstat(writeLock_.get(), &old) == 0 && old.st_nlink > 0;
  Copy kept;
  if (damaged) {
    kept = setAsideLocked(connection_.get(), writeLock_.get(), why);
  } else if (stillNamed) {
    kept = salvageLocked(connection_.get());
  }
  dropConnectionLocked();
  if (!ensureOpenLocked()) return false;
  restoreLocked(kept);
  return true;
}

DefaultsDatabase::Copy DefaultsDatabase::setAsideLocked(sqlite3* db, int file,
                                                        const std::string& why) {
  if (db != nullptr) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // Under the flock(2) no process of the library opens the file, and under its log's
  // write lock no connection commits to it, between what is read of it here and its
  // new name.
  const WriteLock held(file);
  const bool named = namesFile(path_, file);
  std::optional<LogWriteLock> logLock;
  if (named) {
    logLock.emplace(db, path_, busyTimeoutMs.load(std::memory_order_relaxed));
    if (logLock->state() == LogWriteLock::State::kBusy) {
      // Left in place; the next opening finds it damaged again.
      logMessage(LogLevel::Warning, "defaults",
                 path_ + " found damaged (" + why +
                     ") but not set aside: its log's write lock was not to be had");
      return {};
    }
  }
  try {
    Copy read;
    const bool whole = db != nullptr && scanAll(db, read);
    if (!whole && named) {
      // What SQLite cannot read through the open file may still be read in a copy
      // with a sound first page; the rows read in place are the surer ones.
      Copy repaired;
      readRepairedCopy(path_, repaired);
      for (auto& [key, value] : read) repaired[key] = std::move(value);
      read = std::move(repaired);
    }
    DamageReport report;
    report.recovered = read.size();
    Copy kept = knownLocked();
    for (const auto& [key, value] : kept) {
      if (!read.contains(key)) report.restoredFromMemory.push_back(key);
    }
    for (auto& [key, value] : read) kept[key] = std::move(value);
    if (named) report.setAside = renameAside(path_, file);
    if (!report.setAside.empty()) {
      if (logLock && logLock->state() == LogWriteLock::State::kHeld) {
        std::this_thread::sleep_for(kSetAsideHold);
      }
      setAside_ = report.setAside;
      damage_ = std::move(report);
      logDamageLocked(why);
    }
    return kept;
  } catch (const std::bad_alloc&) {
    // Left in place; the next opening finds it damaged again.
    logMessage(LogLevel::Error, "defaults", "out of memory: a damaged file was not set aside");
    return {};
  }
}

void DefaultsDatabase::failedLocked(std::string text) {
  logMessage(LogLevel::Warning, "defaults", text);
  lastFailure_ = std::move(text);
}

std::string DefaultsDatabase::failureTextLocked(int rc) {
  if (rc == kReplacedFile) return "the file was replaced and its successor could not be opened";
  if (!failureText_.empty()) return failureText_;
  return connection_ ? sqlite3_errmsg(connection_.get()) : sqlite3_errstr(rc);
}

void DefaultsDatabase::logFailureLocked(std::string_view what, std::string_view key, int rc) {
  failedLocked(std::string(what) + " of key \"" + std::string(key) + "\" in " + path_ +
               " failed: " + failureTextLocked(rc));
}

void DefaultsDatabase::logDamageLocked(const std::string& why) {
  if (!logging()) return;
  logMessage(LogLevel::Warning, "defaults",
             path_ + " found damaged (" + why + "): set aside as " + damage_.setAside + "; " +
                 std::to_string(damage_.recovered) + " values read back from it");
  for (const std::string& key : damage_.restoredFromMemory) {
    logMessage(LogLevel::Warning, "defaults",
               "value of key \"" + key + "\" restored from this process's copy");
  }
}

int DefaultsDatabase::readAll(sqlite3_stmt* statement, Copy& into) {
  ResetOnExit reset{statement};
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    ValueView view;
    if (!viewOfRow(statement, 1, view)) continue;
    const auto* key = sqlite3_column_text(statement, 0);
    const int keyLength = sqlite3_column_bytes(statement, 0);
    if (key == nullptr) continue;
    StoredValue& value =
        into[std::string(reinterpret_cast<const char*>(key), static_cast<std::size_t>(keyLength))];
    value.type = view.type;
    value.bytes.assign(view.bytes.begin(), view.bytes.end());
    value.real = view.real;
    value.integer = view.integer;
  }
  return rc;
}

bool DefaultsDatabase::loadCopyLocked() {
  try {
    Copy loaded;
    if (readAll(selectAll_.get(), loaded) != SQLITE_DONE) {
      logMessage(LogLevel::Warning, "defaults",
                 "reading the whole of " + path_ + " failed: " + sqlite3_errmsg(connection_.get()));
      return false;
    }
    copy_ = std::move(loaded);
    copyLoaded_ = true;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool DefaultsDatabase::scanAll(sqlite3* db, Copy& into) {
  // A scan stops at the first page it cannot read; one from the other end reads the
  // rows beyond it.
  for (const char* sql : {kSelectAll, kSelectAllBackwards}) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return false;
    const Statement selectAll(raw);
    if (readAll(raw, into) == SQLITE_DONE) return true;
  }
  return false;
}

DefaultsDatabase::Copy DefaultsDatabase::knownLocked() {
  if (keepsCopy_) return copyLoaded_ ? copy_ : Copy();
  return own_;
}

DefaultsDatabase::Copy DefaultsDatabase::salvageLocked(sqlite3* db) {
  try {
    Copy kept = knownLocked();
    scanAll(db, kept);
    return kept;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

void DefaultsDatabase::restoreKnownLocked() {
  try {
    const Copy known = knownLocked();
    if (known.empty()) return;
    logMessage(LogLevel::Warning, "defaults",
               path_ + " was found empty: " + std::to_string(known.size()) +
                   " values put back from this process's copy");
    restoreLocked(known);
  } catch (const std::bad_alloc&) {
    logMessage(LogLevel::Error, "defaults", "out of memory: an emptied file was not restored");
  }
}

void DefaultsDatabase::restoreLocked(const Copy& rows) {
  failureText_.clear();
  int rc = insertAbsentLocked(rows);
  // Set aside by another process meanwhile, which read the file without these rows: they
  // go to its successor.
  for (int attempt = 0; rc == kReplacedFile && attempt < 2; ++attempt) {
    dropConnectionLocked();
    if (!ensureOpenLocked()) break;
    failureText_.clear();
    rc = insertAbsentLocked(rows);
  }
  if (rc != SQLITE_DONE) reportLostLocked(rows, rc);
  if (keepsCopy_) {
    copyLoaded_ = false;
    if (loadCopyLocked()) publishAllLocked();
  }
}

int DefaultsDatabase::insertAbsentLocked(const Copy& rows) {
  if (rows.empty()) return SQLITE_DONE;
  if (sqlite3_db_readonly(connection_.get(), "main") != 0) return SQLITE_READONLY;
  sqlite3_stmt* raw = nullptr;
  if (const int rc = sqlite3_prepare_v2(connection_.get(), kInsertIfAbsent, -1, &raw, nullptr);
      rc != SQLITE_OK) {
    return rc;
  }
  const Statement insert(raw);
  const WriteLock queued(queueWrites_ ? writeLock_.get() : -1);
  {
    ResetOnExit reset{begin_.get()};
    if (const int rc = sqlite3_step(begin_.get()); rc != SQLITE_DONE) return rc;
  }
  // The rows before one that the file does not take are kept all the same.
  int rc = SQLITE_DONE;
  for (const auto& [key, value] : rows) {
    ResetOnExit reset{raw};
    if (!bindKey(raw, key)) {
      rc = SQLITE_TOOBIG;
    } else if ((rc = bindValue(raw, value.type, value.bytes, value.real, value.integer)) ==
               SQLITE_OK) {
      rc = sqlite3_step(raw);
    }
    if (rc != SQLITE_DONE) {
      failureText_ = sqlite3_errmsg(connection_.get());
      break;
    }
  }
  if (const int committed = sqlite3_exec(connection_.get(), "COMMIT", nullptr, nullptr, nullptr);
      committed != SQLITE_OK) {
    rollbackLocked();
    return committedOrReplaced(committed);
  }
  return rc;
}

void DefaultsDatabase::reportLostLocked(const Copy& rows, int rc) {
  const std::string why = failureTextLocked(rc);
  for (const auto& [key, value] : rows) {
    if (connection_ && queryLocked(
                           key, [](const ValueView&, void*) {}, nullptr) == SQLITE_ROW)
      continue;
    damage_.lost.push_back(key);
    logMessage(LogLevel::Error, "defaults",
               "value of key \"" + key + "\" lost: the fresh file " + path_ + " did not take it (" +
                   why + ")");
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
  // Once set, keepsCopy_ stays set: a suite takes the one lock that its query needs.
  if (keepsCopy_.load(std::memory_order_acquire)) {
    SharedHold lock(mutex_);
    return fromCopy();
  }
  ExclusiveHold lock(mutex_);
  if (keepsCopy_) return fromCopy();
  if (!openExistingLocked()) return false;
  const int rc = runLocked([&]() REQUIRES(mutex_) { return queryLocked(key, visit, context); });
  logReadFailureLocked(key, rc);
  return rc == SQLITE_ROW;
}

void DefaultsDatabase::logReadFailureLocked(std::string_view key, int rc) {
  // A value stored against its type tag reads as absent, as any other type would.
  if (rc == SQLITE_ROW || rc == SQLITE_DONE || rc == SQLITE_MISMATCH || !logging()) return;
  logMessage(LogLevel::Warning, "defaults",
             "a read of key \"" + std::string(key) + "\" in " + path_ +
                 " failed: " + failureTextLocked(rc));
}

int DefaultsDatabase::queryLocked(std::string_view key, void (*visit)(const ValueView&, void*),
                                  void* context) {
  // A read may follow a file that another process set aside a little late; a write
  // never does (upsertLocked).
  const auto now = coarseNow();
  if (now - nameCheckedAt_ >= kNameCheckInterval) {
    if (replacedLocked()) return kReplacedFile;
    nameCheckedAt_ = now;
  }
  sqlite3_stmt* statement = select_.get();
  ResetOnExit reset{statement};
  if (!bindKey(statement, key)) return SQLITE_TOOBIG;
  const int rc = sqlite3_step(statement);
  // Whatever went wrong, the next read looks at the name again.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) nameCheckedAt_ = {};
  if (rc != SQLITE_ROW) return rc;
  ValueView view;
  if (!viewOfRow(statement, 0, view)) return SQLITE_MISMATCH;
  visit(view, context);
  return SQLITE_ROW;
}

int DefaultsDatabase::upsertLocked(std::span<const Entry> entries) {
  const WriteLock queued(queueWrites_ ? writeLock_.get() : -1);
  auto upsert = [&](const Entry& entry) REQUIRES(mutex_) {
    sqlite3_stmt* statement = upsert_.get();
    ResetOnExit reset{statement};
    if (!bindKey(statement, entry.key)) return SQLITE_TOOBIG;
    const ValueToWrite& v = entry.value;
    if (const int rc = bindValue(statement, v.type, v.bytes, v.real, v.integer); rc != SQLITE_OK) {
      return rc;
    }
    return sqlite3_step(statement);
  };
  if (entries.size() == 1) return committedOrReplaced(upsert(entries.front()));
  {
    ResetOnExit reset{begin_.get()};
    if (const int rc = sqlite3_step(begin_.get()); rc != SQLITE_DONE) return rc;
  }
  int rc = SQLITE_DONE;
  for (const Entry& entry : entries) {
    if ((rc = upsert(entry)) != SQLITE_DONE) break;
  }
  if (rc == SQLITE_DONE) {
    rc = sqlite3_exec(connection_.get(), "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return SQLITE_DONE;
  }
  rollbackLocked();
  return committedOrReplaced(rc);
}

void DefaultsDatabase::rollbackLocked() {
  // The rollback's own answer would take the place of SQLite's text for the failure.
  failureText_ = sqlite3_errmsg(connection_.get());
  ResetOnExit reset{rollback_.get()};
  sqlite3_step(rollback_.get());
}

bool DefaultsDatabase::write(std::string_view key, const ValueToWrite& value) {
  const Entry entry{key, value};
  return writeAll({&entry, 1});
}

bool DefaultsDatabase::writeAll(std::span<const Entry> entries) {
  for (const Entry& entry : entries) {
    if (entry.value.bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      return false;
    }
  }
  ExclusiveHold lock(mutex_);
  if (!ensureOpenLocked()) return false;
  if (keepsCopy_ && !copyLoaded_ && !loadCopyLocked()) return false;
  // Everything that allocates happens before the commit, so that once the file has
  // the values the in-memory copy is sure to get them too: the values, and a node for
  // each key that the copy lacks. The standard domain's copy of the whole domain, or a
  // suite's copy of this process's own saves, is what a fresh file gets back when the
  // file is lost.
  Copy& kept = keepsCopy_ ? copy_ : own_;
  // One entry, a save, is prepared without a vector.
  Prepared single;
  std::vector<Prepared> several;
  std::span<Prepared> prepared(&single, 1);
  bool adds = false;
  try {
    if (entries.size() > 1) {
      several.resize(entries.size());
      prepared = several;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const ValueToWrite& v = entries[i].value;
      Prepared& p = prepared[i];
      p.value.type = v.type;
      p.value.real = v.real;
      p.value.integer = v.integer;
      const auto existing = kept.find(entries[i].key);
      // Bytes that fit in the kept value's storage go there, without an allocation, but
      // a value once large does not keep its room for good.
      const std::size_t room = existing != kept.end() ? existing->second.bytes.capacity() : 0;
      p.inPlace =
          existing != kept.end() && room >= v.bytes.size() && room <= 2 * v.bytes.size() + 64;
      if (!p.inPlace) p.value.bytes.assign(v.bytes.begin(), v.bytes.end());
      if (existing == kept.end()) {
        Copy scratch;
        p.node = scratch.extract(scratch.emplace(std::string(entries[i].key), StoredValue{}).first);
        adds = true;
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  const int rc = runLocked([&]() REQUIRES(mutex_) {
    try {
      // Moving to a fresh file replaces the copy.
      if (adds) kept.reserve(kept.size() + entries.size());
    } catch (const std::bad_alloc&) {
      return SQLITE_NOMEM;
    }
    return upsertLocked(entries);
  });
  if (rc != SQLITE_DONE) {
    logFailureLocked("a save", entries.front().key, rc);
    discardIfMadeInVainLocked();
    return false;
  }
  made_ = 0;
  lastFailure_.clear();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    keepLocked(kept, entries[i], prepared[i]);
  }
  return true;
}

void DefaultsDatabase::keepLocked(Copy& kept, const Entry& entry, Prepared& prepared) {
  const std::string_view key = entry.key;
  const std::span<const unsigned char> bytes = entry.value.bytes;
  const auto existing = kept.find(key);
  if (existing != kept.end() &&
      (!prepared.inPlace || existing->second.bytes.capacity() >= bytes.size())) {
    StoredValue& value = existing->second;
    if (prepared.inPlace) {
      value.bytes.assign(bytes.begin(), bytes.end());  // within its capacity
      value.type = prepared.value.type;
      value.real = prepared.value.real;
      value.integer = prepared.value.integer;
    } else {
      value = std::move(prepared.value);
    }
    publishLocked(key, &value);
    return;
  }
  if (existing == kept.end() && !prepared.node.empty()) {
    prepared.node.mapped() = std::move(prepared.value);
    const auto inserted = kept.insert(std::move(prepared.node));
    publishLocked(key, &inserted.position->second);
    return;
  }
  // The copy was read anew from a fresh file in between and lost the key or its room:
  // one more allocation, and without it the standard domain's copy is read again.
  try {
    if (prepared.inPlace) prepared.value.bytes.assign(bytes.begin(), bytes.end());
    StoredValue& value = kept[std::string(key)];
    value = std::move(prepared.value);
    publishLocked(key, &value);
  } catch (const std::bad_alloc&) {
    if (keepsCopy_) copyLoaded_ = false;
  }
}

void DefaultsDatabase::discardIfMadeInVainLocked() {
  if (made_ == 0) return;
  const ino_t made = std::exchange(made_, 0);
  bool empty = true;
  if (connection_) {
    if (inode_ != made) return;
    ResetOnExit reset{selectAll_.get()};
    empty = sqlite3_step(selectAll_.get()) == SQLITE_DONE;
  }
  struct stat named {};
  if (!empty || ::lstat(path_.c_str(), &named) != 0 || named.st_ino != made) return;
  dropConnectionLocked();
  for (const char* suffix : {"-wal", "-shm", "-journal", ""}) ::unlink((path_ + suffix).c_str());
}

void DefaultsDatabase::readMany(std::span<const std::string_view> keys,
                                void (*visit)(std::size_t, const ValueView&, void*),
                                void* context) {
  auto fromCopy = [&]() REQUIRES_SHARED(mutex_) {
    if (!copyLoaded_) return;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto it = copy_.find(keys[i]);
      if (it == copy_.end()) continue;
      const StoredValue& stored = it->second;
      visit(i, ValueView{stored.type, stored.bytes, stored.real, stored.integer}, context);
    }
  };
  {
    SharedHold lock(mutex_);
    if (keepsCopy_) return fromCopy();
  }
  ExclusiveHold lock(mutex_);
  if (keepsCopy_) return fromCopy();
  if (!openExistingLocked()) return;
  // One read transaction: every value as of one commit.
  failureText_.clear();
  if (const int rc = sqlite3_exec(connection_.get(), "BEGIN", nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    for (const std::string_view key : keys) logReadFailureLocked(key, rc);
    return;
  }
  struct Indexed {
    std::size_t index;
    void (*visit)(std::size_t, const ValueView&, void*);
    void* context;
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Indexed indexed{i, visit, context};
    const int rc = queryLocked(
        keys[i],
        [](const ValueView& v, void* c) {
          const auto* at = static_cast<const Indexed*>(c);
          at->visit(at->index, v, at->context);
        },
        &indexed);
    logReadFailureLocked(keys[i], rc);
  }
  sqlite3_exec(connection_.get(), "COMMIT", nullptr, nullptr, nullptr);
}

std::string DefaultsDatabase::lastFailure() {
  ExclusiveHold lock(mutex_);
  return lastFailure_;
}

int DefaultsDatabase::eraseLocked(std::string_view key) {
  sqlite3_stmt* statement = erase_.get();
  ResetOnExit reset{statement};
  if (!bindKey(statement, key)) return SQLITE_TOOBIG;
  const WriteLock queued(queueWrites_ ? writeLock_.get() : -1);
  return committedOrReplaced(sqlite3_step(statement));
}

bool DefaultsDatabase::remove(std::string_view key) {
  ExclusiveHold lock(mutex_);
  if (!ensureOpenLocked()) return false;
  if (const int rc = runLocked([&]() REQUIRES(mutex_) { return eraseLocked(key); });
      rc != SQLITE_DONE) {
    logFailureLocked("a removal", key, rc);
    return false;
  }
  Copy& kept = keepsCopy_ ? copy_ : own_;
  if (const auto it = kept.find(key); it != kept.end()) kept.erase(it);
  publishLocked(key, nullptr);
  return true;
}

bool DefaultsDatabase::writable() {
  ExclusiveHold lock(mutex_);
  if (!ensureOpenLocked() || sqlite3_db_readonly(connection_.get(), "main") != 0) return false;
  // Taking the write lock proves the file, its directory and the journal accept writes.
  int rc;
  {
    ResetOnExit reset{begin_.get()};
    rc = sqlite3_step(begin_.get());
  }
  if (rc == SQLITE_DONE) {
    ResetOnExit reset{rollback_.get()};
    if ((rc = sqlite3_step(rollback_.get())) == SQLITE_DONE) return true;
  }
  failedLocked(path_ + " takes no writes: " + sqlite3_errmsg(connection_.get()));
  return false;
}

void DefaultsDatabase::becomeStandard() {
  ExclusiveHold lock(mutex_);
  keepsCopy_ = true;
  if (!copyLoaded_ && openExistingLocked() && !copyLoaded_) loadCopyLocked();
  publishes_ = true;
  publishAllLocked();
}

void DefaultsDatabase::publishAllLocked() {
  if (!publishes_) return;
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
