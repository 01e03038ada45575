// SPDX-License-Identifier: MIT
// One domain file of the user defaults on SQLite, the process-wide cache of open
// domain files, and the atomic double cells of the standard domain.
#pragma once

#include <pthread.h>
#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/fork_generation.h"
#include "platform/linux/unique_fd.h"
#include "platform/thread_annotations.h"
#include "platform/user_defaults.h"

namespace netclock::platform {

// The type tag stored beside each value; the numbers are part of the file format.
enum class ValueType : int { kData = 1, kDouble = 2, kInteger = 3, kText = 4 };

// A stored value as a reader sees it; the views are valid only inside the visitor.
struct ValueView {
  ValueType type = ValueType::kData;
  std::span<const unsigned char> bytes;  // kData and kText
  double real = 0.0;                     // kDouble
  std::int64_t integer = 0;              // kInteger
};

// A value to store.
struct ValueToWrite {
  ValueType type = ValueType::kData;
  std::span<const unsigned char> bytes;
  double real = 0.0;
  std::int64_t integer = 0;
};

// How long an operation on a domain file waits for a lock that another connection
// holds before it fails: long enough for another process's write of one small row
// to finish even on a loaded machine.
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
// Changes that wait for every open file from its next operation on. Only tests call
// it, so that a write refused by a lock held elsewhere answers in milliseconds.
void setBusyTimeout(std::chrono::milliseconds timeout) noexcept;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// A reader-writer lock that lets a waiting writer in before new readers: glibc's
// default (behind std::shared_mutex) prefers readers, so threads that keep reading
// the standard domain could hold its writers off for ever. Meets the Lockable and
// SharedLockable requirements of std::unique_lock and std::shared_lock.
class CAPABILITY("reader-writer lock") WriterFirstLock {
 public:
  WriterFirstLock() noexcept;
  ~WriterFirstLock();
  WriterFirstLock(const WriterFirstLock&) = delete;
  WriterFirstLock& operator=(const WriterFirstLock&) = delete;

  void lock() noexcept ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
  void unlock() noexcept RELEASE() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() noexcept ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() noexcept RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }

  // The lock as fork() takes it (see ForkLock). glibc knows a writer by its thread
  // id, which the forking thread no longer has in the child, so there the lock is
  // made anew, free, after being unlocked.
  class ForFork {
   public:
    explicit ForFork(WriterFirstLock& lock) noexcept : lock_(lock) {}
    void lock() noexcept NO_THREAD_SAFETY_ANALYSIS;
    void unlock() noexcept NO_THREAD_SAFETY_ANALYSIS;

   private:
    WriterFirstLock& lock_;
    std::uint64_t generation_ = 0;  // the fork generation it was taken in
  };

 private:
  void initialise() noexcept;

  pthread_rwlock_t lock_;
};

// One open domain file, shared by every UserDefaults object of that domain.
// Thread-safe: the connection and its prepared statements are used under the mutex.
class DefaultsDatabase {
 public:
  // The shared database of the file at path (opened on first use of the path). An
  // empty path gives a database that stores nothing: reads find nothing, writes fail.
  static std::shared_ptr<DefaultsDatabase> at(const std::string& path);

  explicit DefaultsDatabase(std::string path);
  ~DefaultsDatabase();
  DefaultsDatabase(const DefaultsDatabase&) = delete;
  DefaultsDatabase& operator=(const DefaultsDatabase&) = delete;

  // Calls visit with the value under key and answers true, or answers false when
  // there is none (or the file cannot be read).
  template <typename Visitor>
  bool read(std::string_view key, Visitor&& visit) {
    return readWith(
        key,
        [](const ValueView& v, void* c) {
          (*static_cast<std::remove_reference_t<Visitor>*>(c))(v);
        },
        &visit);
  }
  bool write(std::string_view key, const ValueToWrite& value);
  struct Entry {
    std::string_view key;
    ValueToWrite value;
  };
  // Stores every entry in one transaction: a reader finds all of them or none.
  bool writeAll(std::span<const Entry> entries);
  // Calls visit(i, value) for each of keys[i] that holds a value, every value as of one
  // commit.
  void readMany(std::span<const std::string_view> keys,
                void (*visit)(std::size_t, const ValueView&, void*), void* context);
  // Why the last write failed, as the store saw it; empty once a write succeeds.
  std::string lastFailure();
  bool remove(std::string_view key);
  bool writable();
  // Closes the connection, checkpointing the WAL into the file; the next use opens it
  // again.
  void close();
  // The path this process last renamed a damaged file to before it started a fresh
  // one; empty when it found the file sound.
  std::string setAsidePath();
  // What the last setting aside in this process kept and lost.
  DamageReport damageReport();

  // Keeps an in-memory copy of the whole domain from now on (loaded now), so reads
  // no longer query the file; and publishes this process's writes to the double
  // cells while it is the standard domain.
  void becomeStandard();
  void stopBeingStandard();
  // The cell for key, created from the in-memory copy; null when this database is
  // no longer the standard domain.
  const std::atomic<double>* cell(std::string_view key);

 private:
  struct StatementDeleter {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
  };
  struct ConnectionDeleter {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
  };
  using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

  struct StoredValue {
    ValueType type = ValueType::kData;
    std::vector<unsigned char> bytes;
    double real = 0.0;
    std::int64_t integer = 0;
  };
  using Copy = std::unordered_map<std::string, StoredValue, StringHash, std::equal_to<>>;

  bool readWith(std::string_view key, void (*visit)(const ValueView&, void*), void* context);
  // Logs a read of key that failed with result code rc, with SQLite's text.
  void logReadFailureLocked(std::string_view key, int rc) REQUIRES(mutex_);
  // The statements against the file answer SQLite's result code, or this when the path
  // names another file than the connection's (replacedLocked()).
  static constexpr int kReplacedFile = -1;
  int queryLocked(std::string_view key, void (*visit)(const ValueView&, void*), void* context)
      REQUIRES(mutex_);
  int upsertLocked(std::span<const Entry> entries) REQUIRES(mutex_);
  // A commit that the commit hook turned back answers kReplacedFile.
  static int committedOrReplaced(int rc) {
    return rc == SQLITE_CONSTRAINT_COMMITHOOK ? kReplacedFile : rc;
  }
  // Rolls the open transaction back, keeping SQLite's text for what failed.
  void rollbackLocked() REQUIRES(mutex_);
  // SQLite's WAL hook of the connection: checkpoints when the log is long, and has the
  // next writes queued on the file's flock(2) while it is.
  static int walHook(void* database, sqlite3* db, const char* schema, int pages);
  // SQLite's commit hook of the connection: turns the commit back (non-zero) when the path
  // no longer names the file (mayCommitLocked()).
  static int commitHook(void* database);
  // Whether a commit may go to the open file: it looks at the path when it last did
  // kCommitNameCheckInterval ago or longer. A process that sets the file aside holds the
  // log's write lock for longer than that after the rename, so no commit that follows
  // it skips the look.
  bool mayCommitLocked() REQUIRES(mutex_);
  // SQLite's text for the failure with result code rc of the last statement.
  std::string failureTextLocked(int rc) REQUIRES(mutex_);
  // A value to keep in a copy once its commit is done, allocated before it.
  struct Prepared {
    StoredValue value;     // without its bytes when inPlace
    Copy::node_type node;  // empty when the copy had the key already
    bool inPlace = false;  // the copy's value has the room for the bytes
  };
  // Puts the value of entry, prepared, into kept and publishes it.
  void keepLocked(Copy& kept, const Entry& entry, Prepared& prepared) REQUIRES(mutex_);
  // Removes the file, if this object made it in its last opening and it holds no row.
  void discardIfMadeInVainLocked() REQUIRES(mutex_);
  // Logs text and keeps it as lastFailure().
  void failedLocked(std::string text) REQUIRES(mutex_);
  int eraseLocked(std::string_view key) REQUIRES(mutex_);
  // Runs step against the open file; when it finds the file damaged, or set aside or
  // replaced by another process, moves to a fresh file and runs step there again (a few
  // times at the most).
  template <typename Step>
  int runLocked(Step&& step) REQUIRES(mutex_);
  // Logs a save or removal that failed with SQLite's result code rc, and SQLite's text.
  void logFailureLocked(std::string_view what, std::string_view key, int rc) REQUIRES(mutex_);
  // Whether the path no longer names the file this connection has open.
  bool replacedLocked() REQUIRES(mutex_);
  // Leaves the open file for the one at the path: sets it aside first when damaged, and
  // carries over to the new file whatever of the old one this process still holds.
  // why is SQLite's text for what found it.
  bool moveToFreshFileLocked(bool damaged, const std::string& why) REQUIRES(mutex_);
  enum class Opened { kOpen, kFailed, kDamaged };

  bool ensureOpenLocked() REQUIRES(mutex_);
  // As ensureOpenLocked(), but false without creating anything when the file does not
  // exist yet: reading a domain never written leaves no file behind.
  bool openExistingLocked() REQUIRES(mutex_);
  bool openLocked() REQUIRES(mutex_);
  // Opens the connection; kept gets what can still be read of a damaged file, which is
  // set aside (setAsideLocked()).
  Opened openConnectionLocked(Copy& kept) REQUIRES(mutex_);
  void closeLocked() REQUIRES(mutex_);
  // Closes the connection without checkpointing, leaving its log with the file.
  void dropConnectionLocked() REQUIRES(mutex_);
  bool loadCopyLocked() REQUIRES(mutex_);
  // Adds every row that statement (the select of all rows) reads to into, over what it
  // holds, until the first that cannot be read; the result code of the last step.
  static int readAll(sqlite3_stmt* statement, Copy& into);
  // readAll() of every row through db, from both ends; true when a scan read them all.
  static bool scanAll(sqlite3* db, Copy& into);
  static void readRepairedCopy(const std::string& path, Copy& into);
  // What this process holds of the domain apart from the file: the standard domain's
  // copy, or the values of a suite that this process saved.
  Copy knownLocked() REQUIRES(mutex_);
  // knownLocked() with every row still readable through db over it; empty when memory
  // runs out.
  Copy salvageLocked(sqlite3* db) REQUIRES(mutex_);
  // Sets the damaged file that db has open (and file, a descriptor of it; db may be
  // null when SQLite must not open it) aside, unless the path names another file by
  // now; knownLocked() with what can still be read of the file over it. why says what
  // found the damage. db is then to be closed, which leaves the file and its log as they
  // are. Holds the file's flock(2) and its log's write lock throughout, so that no
  // process opens the file and no connection commits to it before it has its new name.
  Copy setAsideLocked(sqlite3* db, int file, const std::string& why) REQUIRES(mutex_);
  void logDamageLocked(const std::string& why) REQUIRES(mutex_);
  // Stores each of rows whose key the file does not have yet, then loads the in-memory
  // copy anew; a value that the file does not take is reported lost.
  void restoreLocked(const Copy& rows) REQUIRES(mutex_);
  // restoreLocked() of knownLocked(), into a file found cut to nothing.
  void restoreKnownLocked() REQUIRES(mutex_);
  // SQLITE_DONE once the rows are committed, else the result code of what failed (the
  // rows before a failed one are committed all the same).
  int insertAbsentLocked(const Copy& rows) REQUIRES(mutex_);
  // Reports each of rows that the file lacks lost; rc is the code of the failed insert.
  void reportLostLocked(const Copy& rows, int rc) REQUIRES(mutex_);
  void publishLocked(std::string_view key, const StoredValue* value) REQUIRES(mutex_);
  // Every cell anew from the in-memory copy.
  void publishAllLocked() REQUIRES(mutex_);

  const std::string path_;
  WriterFirstLock mutex_;
  // fork() takes the lock, so a child forked while another thread reads or saves
  // inherits it free and the connection whole.
  WriterFirstLock::ForFork forFork_;
  ForkLock forkLock_;
  std::unique_ptr<sqlite3, ConnectionDeleter> connection_ GUARDED_BY(mutex_);
  // The file, opened once more for the flock(2) that commits take while the log is long
  // and that setting the file aside takes.
  UniqueFd writeLock_ GUARDED_BY(mutex_);
  Statement select_ GUARDED_BY(mutex_), upsert_ GUARDED_BY(mutex_), erase_ GUARDED_BY(mutex_),
      selectAll_ GUARDED_BY(mutex_), begin_ GUARDED_BY(mutex_), rollback_ GUARDED_BY(mutex_);
  ino_t inode_ GUARDED_BY(mutex_) = 0;  // of the file the connection has open
  // When the path was last seen to name that file.
  std::chrono::nanoseconds nameCheckedAt_ GUARDED_BY(mutex_){};
  ino_t made_ GUARDED_BY(mutex_) = 0;  // of a file made here that nothing was saved to yet
  std::string lastFailure_ GUARDED_BY(mutex_);
  // The log was long after the last commit: the next commits queue on the flock(2).
  bool queueWrites_ GUARDED_BY(mutex_) = false;
  // SQLite's text for a statement that failed before a rollback ran; empty when none did.
  std::string failureText_ GUARDED_BY(mutex_);
  std::uint64_t forkGeneration_ GUARDED_BY(mutex_) = 0;
  int busyTimeoutMs_ GUARDED_BY(mutex_) = 0;  // the time-out the connection was given
  // Where this process last renamed the file when it found it damaged; empty if it
  // did not.
  std::string setAside_ GUARDED_BY(mutex_);
  DamageReport damage_ GUARDED_BY(mutex_);
  // Set under the mutex, and never cleared: read without it to choose a read's lock.
  std::atomic<bool> keepsCopy_ = false;
  bool copyLoaded_ GUARDED_BY(mutex_) = false;
  bool publishes_ GUARDED_BY(mutex_) = false;
  Copy copy_ GUARDED_BY(mutex_);
  // A suite's values as this process last saved them (the standard domain has copy_).
  Copy own_ GUARDED_BY(mutex_);
};

}  // namespace netclock::platform
