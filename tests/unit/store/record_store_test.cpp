// SPDX-License-Identifier: MIT
// Tests of the keyed record store on a temporary defaults directory, including
// writes that the store refuses and other processes writing at the same time.
#include "netclock/record_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sqlite_database.h"
#include "platform/user_defaults.h"
#include "store/record_store_internal.h"
#include "tests/support/domain_values.h"
#include "tests/unit/store/record_values.h"

// Saves, reads and removes records through the public calls, all in one temporary directory that
// an environment variable names. Reads go into a pre-filled, oversized buffer, so each check
// covers the answer, the bytes delivered and the bytes that must stay as they were. The tests
// share one store and stay apart by using different keys. Further tests start a helper program,
// whose exit status sums up its calls, or lock the database file through a second SQLite
// connection.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// The directory every test of this program works in, set before any store access.
class DefaultsDirectory : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/netclock-record-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    path = pattern;
    ASSERT_EQ(setenv("NETCLOCK_DEFAULTS_DIR", path.c_str(), 1), 0);
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed clean-up here instead of throwing out of the
    // tear-down.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  // Static, so that tests can build paths below the directory without access to the registered
  // object.
  static inline std::string path;
};

// Registered during static initialization, so SetUp runs before the first test. GoogleTest takes
// ownership of the object and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DefaultsDirectory);

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<unsigned char>(v));
  return out;
}

Bytes sixteen() {
  return bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
}

bool save(const std::string& key, const Bytes& value, bool suffix = false) {
  return ZRSaveDataByKey(key.c_str(), value.data(), static_cast<std::int32_t>(value.size()),
                         suffix);
}

// Reads into a buffer of `length` bytes pre-filled with 0xEE (plus room for 8 more,
// to see that nothing past `length` is written).
struct ReadResult {
  bool answer;
  Bytes buffer;
};
// The length is clamped before the cast, because -1 turned into size_t would ask for a huge
// buffer. The store still receives the original length, so negative values reach it unchanged.
ReadResult read(const std::string& key, std::int32_t length, bool suffix = false) {
  Bytes buffer(static_cast<std::size_t>(std::max(length, 0)) + 8, 0xEE);
  const bool answer = ZRReadDataByKey(key.c_str(), buffer.data(), length, suffix);
  return {answer, buffer};
}

// What read() returns when nothing was written: the fill in all length + 8 bytes. Meant for
// lengths of zero or more, as the cast would make a negative one enormous.
Bytes untouched(std::int32_t length) {
  return Bytes(static_cast<std::size_t>(length) + 8, 0xEE);
}

// What read() returns after a successful read of value: its bytes followed by the 8 guard bytes,
// still at their fill.
Bytes filledWith(const Bytes& value) {
  Bytes expected = value;
  expected.resize(value.size() + 8, 0xEE);
  return expected;
}

// Opens the same suite as the record calls, so a test can plant entries that are not records.
std::shared_ptr<netclock::platform::UserDefaults> suite() {
  return netclock::platform::UserDefaults::suite(netclock::store::sharedDefaultsSuiteName());
}

TEST(RecordStore, ReadsBackOnlyAtTheExactLength) {
  ASSERT_TRUE(save("exact", sixteen()));
  const ReadResult same = read("exact", 16);
  EXPECT_TRUE(same.answer);
  EXPECT_EQ(same.buffer, filledWith(sixteen()));
  // Length 0 is refused here because the record has 16 bytes; only an empty or absent entry is
  // read at 0.
  for (std::int32_t wrong : {15, 17, 0, 1}) {
    const ReadResult r = read("exact", wrong);
    EXPECT_FALSE(r.answer) << "length " << wrong;
    EXPECT_EQ(r.buffer, untouched(wrong)) << "length " << wrong;
  }
  EXPECT_FALSE(read("exact", -1).answer);
  EXPECT_FALSE(read("exact", INT32_MIN).answer);
}

TEST(RecordStore, SuffixFlagNamesASeparateEntry) {
  ASSERT_TRUE(save("suffixed", sixteen(), true));
  // Nothing was saved under the bare key, so the 16-byte read finds no entry.
  EXPECT_FALSE(read("suffixed", 16, false).answer);
  EXPECT_TRUE(read("suffixed", 16, true).answer);
  // The flag appends "_data", so the plain key of that name is the same entry.
  EXPECT_TRUE(read("suffixed_data", 16, false).answer);

  ASSERT_TRUE(save("plain", sixteen(), false));
  EXPECT_FALSE(read("plain", 16, true).answer);
}

TEST(RecordStore, SavingAgainReplacesTheRecord) {
  ASSERT_TRUE(save("replaced", sixteen()));
  const Bytes shorter = bytes({9, 8, 7});
  ASSERT_TRUE(save("replaced", shorter));
  // The old length must fail now: a store that overwrote only the first 3 of 16 bytes would still
  // answer true here.
  EXPECT_FALSE(read("replaced", 16).answer);
  const ReadResult r = read("replaced", 3);
  EXPECT_TRUE(r.answer);
  EXPECT_EQ(r.buffer, filledWith(shorter));
}

TEST(RecordStore, RemovingSucceedsWhetherOrNotTheEntryExists) {
  EXPECT_TRUE(ZRRemoveDataByKey("never-written", false));
  EXPECT_TRUE(ZRRemoveDataByKey("never-written", true));
  ASSERT_TRUE(save("removed", sixteen()));
  EXPECT_TRUE(ZRRemoveDataByKey("removed", false));
  EXPECT_FALSE(read("removed", 16).answer);
  EXPECT_FALSE(read("removed", 1).answer);
  // Length 0 would be refused if the 16 bytes were still stored, so this answer confirms that they
  // are gone.
  EXPECT_TRUE(read("removed", 0).answer);
}

TEST(RecordStore, EmptyRecordsAndAbsentEntriesReadAtLengthZero) {
  // A null pointer is accepted together with length 0; with a positive length it is refused.
  ASSERT_TRUE(ZRSaveDataByKey("empty", nullptr, 0, false));
  EXPECT_TRUE(read("empty", 0).answer);
  EXPECT_FALSE(read("empty", 1).answer);
  const unsigned char one = 1;
  ASSERT_TRUE(ZRSaveDataByKey("empty-from-pointer", &one, 0, false));
  EXPECT_TRUE(read("empty-from-pointer", 0).answer);

  const ReadResult absent = read("absent", 0);
  EXPECT_TRUE(absent.answer);
  EXPECT_EQ(absent.buffer, untouched(0));
  // With nothing to copy, the buffer itself may be null as well.
  EXPECT_TRUE(ZRReadDataByKey("absent", nullptr, 0, false));
}

TEST(RecordStore, AnyUtf8TextIsAKey) {
  const std::string keys[] = {
      "",
      "it's",
      "\"double\"",
      "'); DROP TABLE defaults; --",
      "x' OR '1'='1",
      "percent % and underscore _ and star *",
      "line\nbreak and tab\t",
      "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      std::string(5000, 'k'),
  };
  // All keys are written before any is read back. If two of them fell together, or one were cut
  // short onto another, the later save would overwrite the earlier value and the second loop would
  // notice.
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    const Bytes value = netclock::test::recordValue("odd-key", static_cast<int>(i));
    ASSERT_TRUE(save(keys[i], value)) << "key " << i;
  }
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    const Bytes value = netclock::test::recordValue("odd-key", static_cast<int>(i));
    const ReadResult r = read(keys[i], static_cast<std::int32_t>(value.size()));
    EXPECT_TRUE(r.answer) << "key " << i;
    EXPECT_EQ(r.buffer, filledWith(value)) << "key " << i;
  }
  // Keys that look alike to SQL's LIKE or to a case-folding store stay apart.
  ASSERT_TRUE(save("Case", bytes({1})));
  // The two records differ in length, so each read below also shows that it found its own entry:
  // with case folded, the key "Case" would hold two bytes and fail at length 1.
  ASSERT_TRUE(save("case", bytes({2, 2})));
  EXPECT_TRUE(read("Case", 1).answer);
  EXPECT_TRUE(read("case", 2).answer);
  // In a LIKE pattern the underscore matches any single character and would find "case".
  EXPECT_FALSE(read("c_se", 1).answer);
}

TEST(RecordStore, NullOrInvalidUtf8KeysAreRefused) {
  const Bytes value = sixteen();
  unsigned char buffer[16] = {};
  EXPECT_FALSE(ZRSaveDataByKey(nullptr, value.data(), 16, false));
  EXPECT_FALSE(ZRReadDataByKey(nullptr, buffer, 16, false));
  // Length 0 matters here: an absent entry answers true at that length, so false shows that the
  // key itself was refused.
  EXPECT_FALSE(ZRReadDataByKey(nullptr, buffer, 0, false));
  EXPECT_FALSE(ZRRemoveDataByKey(nullptr, true));
  // In order: a byte that never occurs in UTF-8, a lead byte without its continuation, an encoded
  // surrogate (U+D800), and an overlong form of '/'.
  for (const char* key : {"bad\xFF", "\xC3", "\xED\xA0\x80", "\xC0\xAF"}) {
    EXPECT_FALSE(ZRSaveDataByKey(key, value.data(), 16, false));
    EXPECT_FALSE(ZRReadDataByKey(key, buffer, 0, false));
    EXPECT_FALSE(ZRRemoveDataByKey(key, false));
  }
  // Shows that the first key was not stored with its invalid byte cut off.
  EXPECT_FALSE(read("bad", 16).answer);
}

TEST(RecordStore, NegativeLengthOrMissingBytesAreRefusedAndChangeNothing) {
  ASSERT_TRUE(save("kept", sixteen()));
  // The temporary vector lives until the end of the full expression, so the pointer is valid
  // during the call.
  EXPECT_FALSE(ZRSaveDataByKey("kept", sixteen().data(), -1, false));
  EXPECT_FALSE(ZRSaveDataByKey("kept", sixteen().data(), INT32_MIN, false));
  EXPECT_FALSE(ZRSaveDataByKey("kept", nullptr, 4, false));
  EXPECT_FALSE(ZRReadDataByKey("kept", nullptr, 16, false));
  const ReadResult r = read("kept", 16);
  EXPECT_TRUE(r.answer);
  EXPECT_EQ(r.buffer, filledWith(sixteen()));
}

TEST(RecordStore, EntriesOfAnotherTypeReadAsAbsentAndAreReplacedBySaving) {
  netclock::test::DomainValues others(netclock::store::sharedDefaultsSuiteName());
  ASSERT_TRUE(others.setString("text-entry", "sixteen bytes!!!"));
  ASSERT_TRUE(others.setInteger("integer-entry", 1234567890123));
  ASSERT_TRUE(suite()->setDouble("double-entry", 2.5));
  for (const char* key : {"text-entry", "integer-entry", "double-entry"}) {
    // The text entry has 16 characters, and 8 is the size of a 64-bit integer or a double. A store
    // that compared sizes without looking at the type would answer true for one of these.
    for (std::int32_t length : {16, 8, 1}) {
      const ReadResult r = read(key, length);
      EXPECT_FALSE(r.answer) << key << " length " << length;
      EXPECT_EQ(r.buffer, untouched(length)) << key << " length " << length;
    }
    ASSERT_TRUE(save(key, sixteen())) << key;
    EXPECT_TRUE(read(key, 16).answer) << key;
  }
}

// Runs the helper program with NETCLOCK_DEFAULTS_DIR set to directory; answers its
// exit status, or -1 when it could not be run.
pid_t startHelper(const std::string& directory, const std::string& op, const std::string& prefix,
                  int count) {
  std::vector<std::string> env;
  // Any inherited setting is left out before the new one is added; with two entries of the same
  // name, the helper could pick up the old directory.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("NETCLOCK_DEFAULTS_DIR=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("NETCLOCK_DEFAULTS_DIR=" + directory);
  // Pointers are collected only once env is complete, since a later push_back could move the
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv needs pointers to writable characters, hence local copies in place of the const
  // parameters.
  std::string program = NETCLOCK_RECORD_STORE_HELPER, countText = std::to_string(count);
  std::string opText = op, prefixText = prefix;
  char* argv[] = {program.data(), opText.data(), prefixText.data(), countText.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns an error number and does not set errno. On success the helper runs on its
  // own and has to be collected with waitForHelper.
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

int waitForHelper(pid_t pid) {
  // A failed start has to be caught here, because waitpid takes -1 to mean any child and could
  // collect a different helper.
  if (pid < 0) return -1;
  int status = 0;
  // A helper killed by a signal has no exit status; it gives -1, which none of the helper's own
  // answers can be mistaken for.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int runHelper(const std::string& directory, const std::string& op, const std::string& prefix,
              int count) {
  return waitForHelper(startHelper(directory, op, prefix, count));
}

TEST(RecordStoreRefusal, WritesIntoADirectoryThatCannotExistAnswerFalse) {
  // A path below a regular file cannot be created, whoever runs the test.
  const std::string file = DefaultsDirectory::path + "/not-a-directory";
  // The temporary stream is flushed and closed at the end of this statement, so the file exists
  // before the helpers start.
  std::ofstream(file) << "x";
  const std::string impossible = file + "/defaults";
  // Status 1 means that all three calls answered false; a single success would give 2. The
  // directory is set for the helper alone, so this process keeps its own.
  EXPECT_EQ(runHelper(impossible, "save", "refused", 3), 1);
  EXPECT_EQ(runHelper(impossible, "remove", "refused", 3), 1);
  EXPECT_EQ(runHelper(impossible, "read", "refused", 3), 1);
}

// The busy time-out shortened for one test, so that a refused write does not wait
// out the product's seconds.
class ShortBusyTimeout {
 public:
  explicit ShortBusyTimeout(std::chrono::milliseconds timeout) {
    netclock::platform::setBusyTimeout(timeout);
  }
  // Restoring in the destructor also covers a failed ASSERT, which returns from the test early.
  ~ShortBusyTimeout() {
    netclock::platform::setBusyTimeout(netclock::platform::kDefaultBusyTimeout);
  }
  // A copy would put the default back when it was destroyed, while the original was still in use.
  ShortBusyTimeout(const ShortBusyTimeout&) = delete;
  ShortBusyTimeout& operator=(const ShortBusyTimeout&) = delete;
};

TEST(RecordStoreRefusal, WritesBlockedPastTheBusyTimeOutAnswerFalse) {
  const ShortBusyTimeout shortened(std::chrono::milliseconds(100));
  // Creates the database file that the second connection opens, and the record whose survival is
  // checked after the refused writes.
  ASSERT_TRUE(save("locked", sixteen()));
  const fs::path file = fs::path(DefaultsDirectory::path) /
                        (std::string(netclock::store::sharedDefaultsSuiteName()) + ".sqlite");
  ASSERT_TRUE(fs::exists(file)) << file;
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // Closes the connection even when a later ASSERT returns early, so the lock does not outlive
  // this test and block the ones that follow.
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, sqlite3_close);
  // Holds the write lock until the rollback. In SQLite's write-ahead-log mode readers carry on
  // regardless; in the rollback-journal modes the exclusive lock would stop them as well, and the
  // read below would fail.
  ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  EXPECT_FALSE(save("locked", bytes({1, 2, 3})));
  EXPECT_FALSE(ZRRemoveDataByKey("locked", false));
  // Readers are not blocked by a writer, and the refused writes changed nothing.
  EXPECT_TRUE(read("locked", 16).answer);

  ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  // The same write that was refused now succeeds, so the lock was the cause and the refusals left
  // the store usable.
  EXPECT_TRUE(save("locked", bytes({1, 2, 3})));
  EXPECT_TRUE(read("locked", 3).answer);
}

TEST(RecordStoreConcurrency, NothingSavedIsLostWhileOtherProcessesSave) {
  constexpr int kPerWriter = 300;
  std::vector<pid_t> helpers;
  // The helpers are started without waiting, so their 900 saves can overlap with the 300 made by
  // this process.
  for (int p = 0; p < 3; ++p)
    helpers.push_back(
        startHelper(DefaultsDirectory::path, "save", "process" + std::to_string(p), kPerWriter));
  for (int i = 0; i < kPerWriter; ++i) {
    const std::string key = netclock::test::recordKey("parent", i);
    ASSERT_TRUE(save(key, netclock::test::recordValue("parent", i))) << key;
  }
  // Status 0 means every save was answered true. Waiting first also ensures that all writes are
  // finished before the records are read back.
  for (pid_t pid : helpers) EXPECT_EQ(waitForHelper(pid), 0);

  // Reading every writer's records shows that a true answer was never followed by a loss, and that
  // this process sees what the others wrote.
  for (const char* prefix : {"parent", "process0", "process1", "process2"}) {
    for (int i = 0; i < kPerWriter; ++i) {
      const std::string key = netclock::test::recordKey(prefix, i);
      const Bytes value = netclock::test::recordValue(prefix, i);
      const ReadResult r = read(key, static_cast<std::int32_t>(value.size()));
      ASSERT_TRUE(r.answer) << key;
      ASSERT_EQ(r.buffer, filledWith(value)) << key;
    }
  }
  // And what this process saved is visible to a new process.
  EXPECT_EQ(runHelper(DefaultsDirectory::path, "read", "parent", kPerWriter), 0);
}

TEST(RecordStoreConcurrency, ThreadsSaveAndReadTheirOwnKeys) {
  constexpr int kThreads = 4, kPerThread = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; failures is shared by all threads and
    // therefore atomic. A thread counts a failure and moves on to its next key, and the verdict is
    // given once, after the joins.
    threads.emplace_back([t, &failures] {
      const std::string prefix = "thread" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        const std::string key = netclock::test::recordKey(prefix, i);
        const Bytes value = netclock::test::recordValue(prefix, i);
        Bytes back(value.size());
        if (!save(key, value) ||
            !ZRReadDataByKey(key.c_str(), back.data(), static_cast<std::int32_t>(back.size()),
                             false) ||
            back != value)
          failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
