// SPDX-License-Identifier: MIT
// Tests of the user defaults on SQLite: values and types, files and their modes,
// unusable and damaged files, the write-ahead log, read-only media, the standard
// domain's memory copy and cells, and several processes.
#include "platform/user_defaults.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "netclock/log.h"
#include "platform/bundle.h"
#include "platform/sqlite_database.h"
#include "storage_test_support.h"
#include "tests/support/domain_values.h"
#include "tests/support/sanitizers.h"
#include "tests/support/text.h"

namespace {

using netclock::platform::DataRead;
using netclock::platform::DefaultsDatabase;
using netclock::platform::UserDefaults;
using netclock::test::Child;
using netclock::test::DomainValues;
using netclock::test::modeOf;
using netclock::test::TempDir;

constexpr const char* kSuite = "org.netclock.tests.suite";
constexpr const char* kApp = "org.netclock.tests.app";

std::vector<unsigned char> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

std::uintmax_t sizeOrZero(const std::string& path) {
  std::error_code ignored;
  const std::uintmax_t size = std::filesystem::file_size(path, ignored);
  return ignored ? 0 : size;
}

// A domain file read through a connection of its own, not the cached one that the
// test's writes went through: what a process that opens the file afresh finds.
class FreshReader {
 public:
  explicit FreshReader(std::string path) : database_(std::move(path)) {}
  std::optional<double> doubleAt(std::string_view key) {
    std::optional<double> result;
    database_.read(key, [&](const netclock::platform::ValueView& v) {
      if (v.type == netclock::platform::ValueType::kDouble) result = v.real;
    });
    return result;
  }
  std::optional<std::int64_t> integerAt(std::string_view key) {
    std::optional<std::int64_t> result;
    database_.read(key, [&](const netclock::platform::ValueView& v) {
      if (v.type == netclock::platform::ValueType::kInteger) result = v.integer;
    });
    return result;
  }

 private:
  DefaultsDatabase database_;
};

// Points the defaults directory at a fresh, not yet existing directory inside a
// temporary one.
class DefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    directory_ = temp_.path() + "/config/netclock/defaults";
    ::setenv("NETCLOCK_DEFAULTS_DIR", directory_.c_str(), 1);
    netclock::platform::setApplicationIdentifier(kApp);
  }
  void TearDown() override {
    ::unsetenv("NETCLOCK_DEFAULTS_DIR");
    netclock::platform::setApplicationIdentifier("");
  }

  std::string fileOf(const std::string& name) const { return directory_ + "/" + name + ".sqlite"; }

  std::shared_ptr<UserDefaults> suite() const { return UserDefaults::suite(kSuite); }
  // The integer and text values of the suite, which only other programs store.
  static DomainValues suiteValues() { return DomainValues(kSuite); }

  TempDir temp_;
  std::string directory_;
};

// ---- values and types ----

enum class Kind { kDouble, kData, kInteger, kText };

void store(UserDefaults& d, DomainValues& values, Kind kind, const std::string& key) {
  switch (kind) {
    case Kind::kDouble:
      ASSERT_TRUE(d.setDouble(key, 2.5));
      break;
    case Kind::kData:
      ASSERT_TRUE(d.setData(key, bytesOf("\x01\x02\x03")));
      break;
    case Kind::kInteger:
      ASSERT_TRUE(values.setInteger(key, -42));
      break;
    case Kind::kText:
      ASSERT_TRUE(values.setString(key, "text"));
      break;
  }
}

// Whether each reader sees the value stored by store(kind): exactly one of them does.
void expectOnlyReaderOf(const UserDefaults& d, DomainValues& values, Kind kind,
                        const std::string& key) {
  EXPECT_EQ(d.doubleForKey(key), kind == Kind::kDouble ? 2.5 : 0.0);
  EXPECT_EQ(d.hasDouble(key), kind == Kind::kDouble);
  EXPECT_EQ(values.dataForKey(key), kind == Kind::kData
                                        ? std::optional(std::vector<unsigned char>{1, 2, 3})
                                        : std::nullopt);
  unsigned char buffer[3] = {9, 9, 9};
  const DataRead read = d.readData(key, buffer);
  EXPECT_EQ(read.found, kind == Kind::kData);
  EXPECT_EQ(read.copied, kind == Kind::kData);
  EXPECT_EQ(buffer[0], kind == Kind::kData ? 1 : 9);
  EXPECT_EQ(values.integerForKey(key),
            kind == Kind::kInteger ? std::optional<std::int64_t>(-42) : std::nullopt);
  EXPECT_EQ(values.stringForKey(key),
            kind == Kind::kText ? std::optional<std::string>("text") : std::nullopt);
}

TEST_F(DefaultsTest, EachTypeIsReadOnlyAsItselfInSuiteAndStandardDomain) {
  const std::pair<Kind, const char*> kinds[] = {{Kind::kDouble, "double"},
                                                {Kind::kData, "data"},
                                                {Kind::kInteger, "integer"},
                                                {Kind::kText, "text"}};
  for (const char* domainName : {kSuite, kApp}) {
    const auto domain = domainName == kSuite ? suite() : UserDefaults::standard();
    DomainValues values(domainName);
    for (const auto& [kind, name] : kinds) {
      SCOPED_TRACE(name);
      store(*domain, values, kind, name);
      expectOnlyReaderOf(*domain, values, kind, name);
    }
    // A new value of another type replaces the old one.
    store(*domain, values, Kind::kText, "double");
    expectOnlyReaderOf(*domain, values, Kind::kText, "double");
  }
}

TEST_F(DefaultsTest, AbsentKeysAnswerNothing) {
  for (const char* domainName : {kSuite, kApp}) {
    const auto domain = domainName == kSuite ? suite() : UserDefaults::standard();
    DomainValues values(domainName);
    expectOnlyReaderOf(*domain, values, static_cast<Kind>(-1), "never written");
  }
}

TEST_F(DefaultsTest, DoublesKeepTheirExactValue) {
  const double values[] = {0.0,
                           -0.0,
                           1e-300,
                           -123456.789012345,
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double value : values) {
    ASSERT_TRUE(suite()->setDouble("d", value));
    // A fresh connection reads the file, not a cache.
    const std::optional<double> read = FreshReader(fileOf(kSuite)).doubleAt("d");
    ASSERT_TRUE(read.has_value()) << value;
    EXPECT_EQ(std::memcmp(&*read, &value, sizeof value), 0) << value;
  }
  ASSERT_TRUE(suite()->setDouble("nan", std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(std::isnan(suite()->doubleForKey("nan")));
  EXPECT_TRUE(suite()->hasDouble("nan"));
}

TEST_F(DefaultsTest, EmptyDataAndEmptyTextArePresentValues) {
  for (const char* domainName : {kSuite, kApp}) {
    const auto domain = domainName == kSuite ? suite() : UserDefaults::standard();
    DomainValues values(domainName);
    ASSERT_TRUE(domain->setData("empty", {}));
    EXPECT_EQ(values.dataForKey("empty"), std::optional(std::vector<unsigned char>{}));
    const DataRead read = domain->readData("empty", {});
    EXPECT_TRUE(read.found && read.copied && read.length == 0);
    ASSERT_TRUE(values.setString("blank", ""));
    EXPECT_EQ(values.stringForKey("blank"), std::optional<std::string>(""));
  }
}

TEST_F(DefaultsTest, ReadDataCopiesOnlyAtExactLength) {
  std::vector<unsigned char> record(16);
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<unsigned char>(i + 1);
  ASSERT_TRUE(suite()->setData("record", record));
  for (std::size_t length : {0u, 15u, 16u, 17u}) {
    SCOPED_TRACE(length);
    std::vector<unsigned char> dest(length, 0xEE);
    const DataRead read = suite()->readData("record", dest);
    EXPECT_TRUE(read.found);
    EXPECT_EQ(read.length, 16u);
    EXPECT_EQ(read.copied, length == 16);
    EXPECT_EQ(dest, length == 16 ? record : std::vector<unsigned char>(length, 0xEE));
  }
}

TEST_F(DefaultsTest, RemovingIsIdempotent) {
  ASSERT_TRUE(suite()->setData("k", bytesOf("v")));
  EXPECT_TRUE(suite()->removeObject("k"));
  EXPECT_FALSE(suiteValues().dataForKey("k").has_value());
  EXPECT_TRUE(suite()->removeObject("k"));
  EXPECT_TRUE(suite()->removeObject("never there"));
  EXPECT_TRUE(suite()->synchronize());
}

TEST_F(DefaultsTest, KeysHoldingSqlAreOnlyKeys) {
  const std::string keys[] = {"'); DROP TABLE defaults; --",
                              "a' OR '1'='1",
                              "\"quoted\"",
                              "semi;colon",
                              "%_wild",
                              "",
                              "ключ ✓"};
  ASSERT_TRUE(suiteValues().setInteger("bystander", 7));
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    ASSERT_TRUE(suiteValues().setInteger(keys[i], static_cast<std::int64_t>(i))) << keys[i];
  }
  FreshReader fresh(fileOf(kSuite));
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    EXPECT_EQ(fresh.integerAt(keys[i]), static_cast<std::int64_t>(i)) << keys[i];
  }
  EXPECT_EQ(fresh.integerAt("bystander"), 7);
  EXPECT_FALSE(fresh.integerAt("a").has_value());
}

TEST_F(DefaultsTest, DomainsAreSeparateFiles) {
  ASSERT_TRUE(UserDefaults::suite("one")->setDouble("k", 1.0));
  ASSERT_TRUE(UserDefaults::suite("two")->setDouble("k", 2.0));
  ASSERT_TRUE(UserDefaults::standard()->setDouble("k", 3.0));
  EXPECT_EQ(UserDefaults::suite("one")->doubleForKey("k"), 1.0);
  EXPECT_EQ(UserDefaults::suite("two")->doubleForKey("k"), 2.0);
  EXPECT_EQ(UserDefaults::standard()->doubleForKey("k"), 3.0);
  EXPECT_TRUE(std::filesystem::is_regular_file(fileOf("one")));
  EXPECT_TRUE(std::filesystem::is_regular_file(fileOf(kApp)));
}

// ---- files ----

TEST_F(DefaultsTest, DirectoriesAre0700AndFiles0600WhateverTheUmask) {
  const mode_t previous = ::umask(0);
  const bool written = suite()->setDouble("k", 1.0);
  ::umask(previous);
  ASSERT_TRUE(written);
  EXPECT_EQ(modeOf(directory_), 0700u);
  EXPECT_EQ(modeOf(temp_.path() + "/config"), 0700u);
  const std::string file = fileOf(kSuite);
  EXPECT_EQ(modeOf(file), 0600u);
  // The journal files exist while the connection is open in WAL mode.
  EXPECT_EQ(modeOf(file + "-wal"), 0600u);
  EXPECT_EQ(modeOf(file + "-shm"), 0600u);
}

TEST_F(DefaultsTest, DomainNamesCannotLeaveTheDirectory) {
  const std::pair<std::string, std::string> cases[] = {
      {"org.example.app", "org.example.app.sqlite"},
      {"../escape", "%2E.%2Fescape.sqlite"},
      {"..", "%2E..sqlite"},
      {"a/b", "a%2Fb.sqlite"},
      {".hidden", "%2Ehidden.sqlite"},
      {std::string("nul\0byte", 8), "nul%00byte.sqlite"},
      {"100%", "100%25.sqlite"},
  };
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(DomainValues(name).setInteger("k", 1));
    EXPECT_TRUE(std::filesystem::is_regular_file(directory_ + "/" + file));
    EXPECT_EQ(DomainValues(name).integerForKey("k"), 1);
  }
  // Nothing was created beside the defaults directory.
  std::set<std::string> outside;
  for (const auto& entry : std::filesystem::directory_iterator(temp_.path() + "/config/netclock")) {
    outside.insert(entry.path().filename());
  }
  EXPECT_EQ(outside, std::set<std::string>{"defaults"});
  // Names that cannot be a file name store nothing.
  for (const std::string& name : {std::string(), std::string(300, 'x')}) {
    EXPECT_FALSE(DomainValues(name).setInteger("k", 1));
    EXPECT_FALSE(UserDefaults::suite(name)->synchronize());
  }
}

// How a domain file can be spoiled before the library opens it.
enum class Spoil { kDirectory, kNoPermission, kImpossibleDirectory };

class UnusableFileTest : public DefaultsTest, public ::testing::WithParamInterface<Spoil> {};

TEST_P(UnusableFileTest, ReadsAreEmptyAndWritesFail) {
  const std::string file = fileOf(kSuite);
  std::filesystem::create_directories(directory_);
  switch (GetParam()) {
    case Spoil::kDirectory:
      std::filesystem::create_directory(file);
      break;
    case Spoil::kNoPermission:
      // Permissions do not bind root; the other cases cover that account.
      if (::geteuid() == 0) GTEST_SKIP() << "root reads files of mode 000";
      {
        // Written through a connection of its own that closes here, so that the
        // suite below opens the file anew and meets the permissions.
        netclock::platform::ValueToWrite one;
        one.type = netclock::platform::ValueType::kDouble;
        one.real = 1.0;
        ASSERT_TRUE(DefaultsDatabase(file).write("k", one));
      }
      ASSERT_EQ(::chmod(file.c_str(), 0), 0);
      break;
    case Spoil::kImpossibleDirectory: {
      const std::string blocker = temp_.path() + "/blocker";
      std::ofstream(blocker) << "a file where a directory is needed";
      ::setenv("NETCLOCK_DEFAULTS_DIR", (blocker + "/defaults").c_str(), 1);
      break;
    }
  }
  const auto defaults = UserDefaults::suite(kSuite);
  EXPECT_EQ(defaults->doubleForKey("k"), 0.0);
  EXPECT_FALSE(DomainValues(kSuite).dataForKey("k").has_value());
  EXPECT_FALSE(defaults->readData("k", {}).found);
  EXPECT_FALSE(defaults->setDouble("k", 2.0));
  EXPECT_FALSE(defaults->setData("k", bytesOf("x")));
  EXPECT_FALSE(defaults->removeObject("k"));
  EXPECT_FALSE(defaults->synchronize());
  // The standard domain in the same place gives the same answers.
  netclock::platform::setApplicationIdentifier(kSuite);
  EXPECT_EQ(UserDefaults::standard()->doubleForKey("k"), 0.0);
  EXPECT_FALSE(UserDefaults::standard()->setDouble("k", 2.0));
  EXPECT_EQ(UserDefaults::standardDoubleCell("k").load(), 0.0);
  // And the library goes on with the other domains.
  if (GetParam() != Spoil::kImpossibleDirectory) {
    EXPECT_TRUE(UserDefaults::suite("healthy")->setDouble("k", 3.0));
    EXPECT_EQ(UserDefaults::suite("healthy")->doubleForKey("k"), 3.0);
  }
}

std::string spoilName(const ::testing::TestParamInfo<Spoil>& info) {
  switch (info.param) {
    case Spoil::kDirectory:
      return "Directory";
    case Spoil::kNoPermission:
      return "NoPermission";
    case Spoil::kImpossibleDirectory:
      return "ImpossibleDirectory";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Spoiled, UnusableFileTest,
                         ::testing::Values(Spoil::kDirectory, Spoil::kNoPermission,
                                           Spoil::kImpossibleDirectory),
                         spoilName);

// Damaged domain files and what is left of them.
class DamageTest : public DefaultsTest {
 protected:
  static std::string contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void garble(std::fstream& out, std::streamoff from, int count) {
    out.seekp(from);
    for (int i = 0; i < count; ++i) out.put(static_cast<char>((i * 131 + 7) & 0xFF));
  }
  std::vector<std::string> setAsideFiles() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
      const std::string name = entry.path().filename();
      if (name.find(".damaged-") != std::string::npos && !name.ends_with("-wal") &&
          !name.ends_with("-shm")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }
  static rlim_t sizeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<rlim_t>(info.st_size) : 0;
  }
  // Fills the file with a table of several pages: 200 entries k0..k199 of 100 bytes.
  void fill(const std::string& file) const {
    std::filesystem::create_directories(directory_);
    // Closed at the end of the scope, which leaves everything in the main file.
    DefaultsDatabase database(file);
    netclock::platform::ValueToWrite value;
    value.type = netclock::platform::ValueType::kData;
    const std::vector<unsigned char> bytes(100, 0x5A);
    value.bytes = bytes;
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(database.write("k" + std::to_string(i), value));
  }
};

// How a domain file can be damaged before it is opened: not a database at all, or a
// database with a page of its table overwritten.
enum class Damage { kGarbage, kDamagedPage };

class DamagedFileTest : public DamageTest, public ::testing::WithParamInterface<Damage> {
 protected:
  void damage(const std::string& file) const {
    if (GetParam() == Damage::kGarbage) {
      std::filesystem::create_directories(directory_);
      std::ofstream(file, std::ios::binary) << std::string(4096, 'x');
      std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
      garble(out, 0, 4096);
      return;
    }
    fill(file);
    if (HasFatalFailure()) return;
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    garble(out, 4096, 4096);  // page 2: the root of the table
  }
};

TEST_P(DamagedFileTest, IsSetAsideOnceAndAFreshFileTakesItsPlace) {
  const std::string file = fileOf(kSuite);
  damage(file);
  if (HasFatalFailure()) return;
  const std::string damaged = contentsOf(file);
  const auto defaults = suite();
  EXPECT_TRUE(defaults->setDouble("k", 2.0));
  EXPECT_EQ(defaults->doubleForKey("k"), 2.0);
  const std::string aside = defaults->setAsideFile();
  EXPECT_TRUE(aside.starts_with(file + ".damaged-")) << aside;
  EXPECT_EQ(setAsideFiles(), std::vector<std::string>{aside});
  EXPECT_EQ(contentsOf(aside), damaged) << "the damaged file is kept as it was";
  // Another process opening the fresh file finds it sound and keeps it.
  Child reader(PLATFORM_DEFAULTS_CHILD, {"get", kSuite, "k"}, true);
  ASSERT_TRUE(reader.started());
  EXPECT_EQ(reader.readAll(), "2\n");
  EXPECT_EQ(reader.wait(), 0);
  EXPECT_EQ(setAsideFiles().size(), 1u);
  EXPECT_EQ(UserDefaults::suite("healthy")->setAsideFile(), "");
}

TEST_P(DamagedFileTest, OfTheStandardDomainIsSetAsideToo) {
  damage(fileOf(kApp));
  if (HasFatalFailure()) return;
  EXPECT_TRUE(UserDefaults::standard()->setDouble("kTimeOffsetKey", 1.5));
  EXPECT_EQ(UserDefaults::standardDoubleCell("kTimeOffsetKey").load(), 1.5);
  EXPECT_TRUE(UserDefaults::standard()->setAsideFile().starts_with(fileOf(kApp) + ".damaged-"));
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedFileTest,
                         ::testing::Values(Damage::kGarbage, Damage::kDamagedPage),
                         [](const auto& info) {
                           return info.param == Damage::kGarbage ? "Garbage" : "DamagedPage";
                         });

// How the file of an open domain can be damaged under it, by another program of the
// user: pages of its table overwritten, the file cut short, or its header overwritten.
enum class LaterDamage { kMiddlePages, kTruncated, kGarbageHeader };

class LaterDamageTest : public DamageTest, public ::testing::WithParamInterface<LaterDamage> {
 protected:
  // The domain's file of several pages, with "offset" and "before" saved in it through
  // domain, which has it open from then on.
  void open(const std::string& file, UserDefaults& domain) const {
    fill(file);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(domain.setDouble("offset", 1.5));
    ASSERT_TRUE(domain.setDouble("before", 0.5));
    ASSERT_EQ(domain.doubleForKey("offset"), 1.5);
  }
  void damage(const std::string& file) const {
    if (GetParam() == LaterDamage::kTruncated) {
      std::filesystem::resize_file(file, 4096);  // the header page alone
      return;
    }
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    if (GetParam() == LaterDamage::kMiddlePages) {
      garble(out, 4096, 3 * 4096);  // pages 2 to 4, the root of the table among them
    } else {
      garble(out, 0, 100);
    }
  }
};

TEST_P(LaterDamageTest, ASaveThatFindsTheDamageSetsTheFileAsideAndIsKept) {
  const std::string file = fileOf(kSuite);
  const auto defaults = suite();
  open(file, *defaults);
  if (HasFatalFailure()) return;
  // Another store of the group, open since before the damage, goes on saving from the
  // pages it holds in memory; this one then has to read the file afresh.
  DefaultsDatabase other(file);
  netclock::platform::ValueToWrite value;
  value.type = netclock::platform::ValueType::kDouble;
  value.real = 7.0;
  ASSERT_TRUE(other.write("other", value));
  damage(file);
  ASSERT_TRUE(other.write("other", value));

  EXPECT_TRUE(defaults->setDouble("offset", 2.5));
  const std::string aside = defaults->setAsideFile();
  EXPECT_TRUE(aside.starts_with(file + ".damaged-")) << aside;
  EXPECT_EQ(setAsideFiles(), std::vector<std::string>{aside});
  EXPECT_EQ(defaults->doubleForKey("offset"), 2.5);
  EXPECT_EQ(FreshReader(file).doubleAt("offset"), std::optional<double>(2.5));
  // The other store follows to the fresh file, and sets nothing aside itself.
  value.real = 8.0;
  EXPECT_TRUE(other.write("other", value));
  EXPECT_EQ(FreshReader(file).doubleAt("other"), std::optional<double>(8.0));
  EXPECT_EQ(other.setAsidePath(), "");
  EXPECT_EQ(setAsideFiles(), std::vector<std::string>{aside});
  // What the stores could still read of the damaged file is in the fresh one.
  EXPECT_EQ(FreshReader(file).doubleAt("before"), std::optional<double>(0.5));
}

TEST_P(LaterDamageTest, AnotherProcessThatFindsTheDamageSetsItAsideAndThisOneFollows) {
  const std::string file = fileOf(kApp);
  const auto& cell = UserDefaults::standardDoubleCell("offset");
  open(file, *UserDefaults::standard());
  if (HasFatalFailure()) return;
  damage(file);
  Child writer(PLATFORM_DEFAULTS_CHILD, {"put", std::string("standard:") + kApp, "child", "4"},
               false);
  ASSERT_TRUE(writer.started());
  ASSERT_EQ(writer.wait(), 0);
  ASSERT_EQ(setAsideFiles().size(), 1u) << "the other process set the damaged file aside";

  EXPECT_TRUE(UserDefaults::standard()->setDouble("offset", 2.5));
  EXPECT_EQ(cell.load(), 2.5);
  EXPECT_EQ(UserDefaults::standard()->setAsideFile(), "") << "only one process sets it aside";
  EXPECT_EQ(setAsideFiles().size(), 1u);
  FreshReader fresh(file);
  EXPECT_EQ(fresh.doubleAt("offset"), std::optional<double>(2.5));
  EXPECT_EQ(fresh.doubleAt("child"), std::optional<double>(4.0));
  EXPECT_EQ(fresh.doubleAt("before"), std::optional<double>(0.5))
      << "a value this process still held was lost";
  EXPECT_EQ(UserDefaults::standard()->doubleForKey("child"), 4.0);
}

TEST_F(DamageTest, ProcessesThatFindTheSameDamageAtOnceSetItAsideOnce) {
  const std::string file = fileOf(kSuite);
  fill(file);
  if (HasFatalFailure()) return;
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    garble(out, 4096, 4096);  // page 2: the root of the table
  }
  constexpr int kWriters = 6;
  std::vector<std::unique_ptr<Child>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::make_unique<Child>(
        PLATFORM_DEFAULTS_CHILD,
        std::vector<std::string>{"put", kSuite, "w" + std::to_string(i), std::to_string(i)},
        false));
  }
  for (auto& writer : writers) {
    ASSERT_TRUE(writer->started());
    EXPECT_EQ(writer->wait(), 0);
  }
  EXPECT_EQ(setAsideFiles().size(), 1u);
  FreshReader fresh(file);
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(fresh.doubleAt("w" + std::to_string(i)), std::optional<double>(i)) << i;
  }
}

// A file found damaged is set aside only under its log's write lock, the one that every
// writer of SQLite takes: a writer that holds it keeps the file in place, so no commit
// can go to the file between what setting it aside reads of it and its new name.
TEST_F(DamageTest, AFileIsNotSetAsideUnderAWriterThatHoldsItsLog) {
  std::vector<std::string> lines;
  netclock::setLogSink([&](netclock::LogLevel, std::string_view component, std::string_view text) {
    if (component == "defaults") lines.emplace_back(text);
  });
  const std::string file = fileOf(kSuite);
  fill(file);
  if (HasFatalFailure()) return;
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    garble(out, 4096, 4096);  // page 2: the root of the table
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> writer(raw, &sqlite3_close);
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  netclock::platform::setBusyTimeout(std::chrono::milliseconds(20));
  EXPECT_FALSE(suite()->setDouble("offset", 1.5));
  netclock::platform::setBusyTimeout(netclock::platform::kDefaultBusyTimeout);
  EXPECT_TRUE(setAsideFiles().empty());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("not set aside") != std::string::npos;
  }));
  ASSERT_EQ(sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  netclock::setLogSink({});

  EXPECT_TRUE(suite()->setDouble("offset", 1.5));
  EXPECT_EQ(setAsideFiles().size(), 1u);
  EXPECT_EQ(FreshReader(file).doubleAt("offset"), std::optional<double>(1.5));
}

// A connection still open on a file that another process set aside closes without
// touching the fresh file. The last connection to close a file checkpoints it and
// deletes its log and -shm file by name, unless SQLite finds that the file has moved:
// deleting them would take the fresh file's log, and the commits that are only there,
// from under the connections open on it.
TEST_F(DamageTest, AConnectionLeftOnAFileSetAsideClosesWithoutTouchingTheFreshOne) {
  const std::string file = fileOf(kSuite);
  fill(file);
  if (HasFatalFailure()) return;
  DefaultsDatabase old(file);
  netclock::platform::ValueToWrite value;
  value.type = netclock::platform::ValueType::kDouble;
  value.real = 0.5;
  ASSERT_TRUE(old.write("old", value));
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    garble(out, 4096, 4096);  // page 2: the root of the table, not in the log
  }
  Child writer(PLATFORM_DEFAULTS_CHILD, {"put", kSuite, "child", "4"}, false);
  ASSERT_TRUE(writer.started());
  ASSERT_EQ(writer.wait(), 0);
  ASSERT_EQ(setAsideFiles().size(), 1u) << "the other process set the damaged file aside";
  // A connection to the fresh file whose commit is in its log alone.
  DefaultsDatabase fresh(file);
  value.real = 2.5;
  ASSERT_TRUE(fresh.write("fresh", value));
  ASSERT_GT(sizeOrZero(file + "-wal"), 0u);

  old.close();
  EXPECT_GT(sizeOrZero(file + "-wal"), 0u) << "the fresh file's log was deleted";
  EXPECT_TRUE(std::filesystem::exists(file + "-shm")) << "the fresh file's -shm was deleted";
  FreshReader reader(file);
  EXPECT_EQ(reader.doubleAt("fresh"), std::optional<double>(2.5));
  EXPECT_EQ(reader.doubleAt("child"), std::optional<double>(4.0));
  EXPECT_EQ(setAsideFiles().size(), 1u);
}

// A leaf page of the table that holds entries k... only is overwritten: the file fails
// the check at opening, but the values on the other pages can still be read.
TEST_F(DamageTest, WhatCanStillBeReadOfAFileFoundDamagedIsKeptInTheFreshOne) {
  const std::string file = fileOf(kSuite);
  fill(file);
  if (HasFatalFailure()) return;
  {
    DefaultsDatabase database(file);
    netclock::platform::ValueToWrite value;
    value.type = netclock::platform::ValueType::kDouble;
    value.real = 0.5;
    ASSERT_TRUE(database.write("before", value));  // sorts before every k...
    value.real = 1.5;
    ASSERT_TRUE(database.write("offset", value));  // and after them
  }
  const std::string contents = contentsOf(file);
  const std::string values(100, 0x5A);
  std::streamoff leaf = -1;
  for (std::size_t page = 4096; page + 4096 <= contents.size() && leaf < 0; page += 4096) {
    const std::string_view text(contents.data() + page, 4096);
    int entries = 0;
    for (auto at = text.find(values); at != std::string_view::npos;
         at = text.find(values, at + 100)) {
      ++entries;
    }
    if (entries >= 10 && text.find("before") == std::string_view::npos &&
        text.find("offset") == std::string_view::npos) {
      leaf = static_cast<std::streamoff>(page);
    }
  }
  ASSERT_GE(leaf, 0) << "no leaf of k... entries alone";
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    garble(out, leaf, 4096);
  }
  Child reader(PLATFORM_DEFAULTS_CHILD, {"get", kSuite, "offset"}, true);
  ASSERT_TRUE(reader.started());
  EXPECT_EQ(reader.readAll(), "1.5\n");
  EXPECT_EQ(reader.wait(), 0);
  EXPECT_EQ(setAsideFiles().size(), 1u);
  EXPECT_EQ(FreshReader(file).doubleAt("before"), std::optional<double>(0.5));
}

// Damage that comes again and again, to a file open in this process: each time the file
// is set aside under a name of its own, what it held goes into the fresh one, and saves
// go on. Before, a process set aside one file in its life and refused every save after
// the second damage.
enum class Repeated { kHeader, kTableRoot, kTruncatedToNothing, kTruncatedToHalf };

class RepeatedDamageTest : public DamageTest, public ::testing::WithParamInterface<Repeated> {
 protected:
  void damage(const std::string& file) const {
    switch (GetParam()) {
      case Repeated::kHeader: {
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        garble(out, 0, 100);
        break;
      }
      case Repeated::kTableRoot: {
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        garble(out, 4096, 4096);
        break;
      }
      case Repeated::kTruncatedToNothing:
        std::filesystem::resize_file(file, 0);
        break;
      case Repeated::kTruncatedToHalf:
        std::filesystem::resize_file(file, sizeOf(file) / 2);
        break;
    }
  }
};

TEST_P(RepeatedDamageTest, EachDamageIsSetAsideAndNoSavedValueIsLost) {
  const std::string file = fileOf(kSuite);
  const auto defaults = suite();
  std::vector<std::string> asides;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(defaults->setDouble("k" + std::to_string(i), round * 100 + i));
    }
    // Closed, the file holds every commit, and the log no longer hides the damage.
    DefaultsDatabase::at(file)->close();
    damage(file);
    EXPECT_TRUE(defaults->setDouble("after", round)) << "saves stopped after a damage";
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(FreshReader(file).doubleAt("k" + std::to_string(i)),
                std::optional<double>(round * 100 + i))
          << "k" << i;
    }
    EXPECT_EQ(FreshReader(file).doubleAt("after"), std::optional<double>(round));
    for (const std::string& aside : setAsideFiles()) {
      if (std::find(asides.begin(), asides.end(), aside) == asides.end()) asides.push_back(aside);
    }
    // A file cut to nothing holds nothing to keep.
    const int kept = GetParam() == Repeated::kTruncatedToNothing ? 0 : round + 1;
    EXPECT_EQ(asides.size(), static_cast<std::size_t>(kept)) << "each damaged file is kept";
  }
}

INSTANTIATE_TEST_SUITE_P(Damages, RepeatedDamageTest,
                         ::testing::Values(Repeated::kHeader, Repeated::kTableRoot,
                                           Repeated::kTruncatedToNothing,
                                           Repeated::kTruncatedToHalf),
                         [](const auto& info) {
                           switch (info.param) {
                             case Repeated::kHeader:
                               return "Header";
                             case Repeated::kTableRoot:
                               return "TableRoot";
                             case Repeated::kTruncatedToNothing:
                               return "TruncatedToNothing";
                             case Repeated::kTruncatedToHalf:
                               return "TruncatedToHalf";
                           }
                           return "Unknown";
                         });

// With no writer left to remember them, the values come from the damaged file alone: a
// header overwritten, or a file cut to nothing while its log still holds every commit.
// SQLite cannot open the first and deletes the log of the second.
TEST_F(DamageTest, AFileThatSqliteCannotOpenIsStillReadThroughACopy) {
  const std::string file = fileOf(kSuite);
  fill(file);
  if (HasFatalFailure()) return;
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    garble(out, 0, 100);
  }
  EXPECT_EQ(suiteValues().dataForKey("k7"), std::optional(std::vector<unsigned char>(100, 0x5A)));
  EXPECT_EQ(suiteValues().dataForKey("k199"), std::optional(std::vector<unsigned char>(100, 0x5A)));
  EXPECT_EQ(setAsideFiles().size(), 1u);

  // The commits of a connection that stays open wait in the log.
  const std::string logged = fileOf("logged");
  DefaultsDatabase writer(logged);
  netclock::platform::ValueToWrite value;
  value.type = netclock::platform::ValueType::kDouble;
  for (int i = 0; i < 5; ++i) {
    value.real = i + 0.5;
    ASSERT_TRUE(writer.write("v" + std::to_string(i), value));
  }
  ASSERT_GT(sizeOrZero(logged + "-wal"), 0u);
  std::filesystem::resize_file(logged, 0);
  Child reader(PLATFORM_DEFAULTS_CHILD, {"get", "logged", "v4"}, true);
  ASSERT_TRUE(reader.started());
  EXPECT_EQ(reader.readAll(), "4.5\n");
  EXPECT_EQ(reader.wait(), 0);
}

// A checkpoint copied the log into the file and the log started over; then the file
// lost its table's page. The page's last image is still in the log's old frames, which
// SQLite no longer reads: the store reads it there.
TEST_F(DamageTest, APageLostAfterTheLogStartedOverIsReadFromItsOldFrames) {
  const std::string file = fileOf(kSuite);
  std::filesystem::create_directories(directory_);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, &sqlite3_close);
  DefaultsDatabase writer(file);
  netclock::platform::ValueToWrite value;
  value.type = netclock::platform::ValueType::kDouble;
  value.real = 0.5;
  ASSERT_TRUE(writer.write("offset", value));
  // Another program's table, on a page of its own.
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE other (n)", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 0; i < 20; ++i) {
    value.real = i + 0.25;
    ASSERT_TRUE(writer.write("offset", value));
  }
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(RESTART)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The next commit starts the log over, on the other table's page alone.
  ASSERT_EQ(sqlite3_exec(raw, "INSERT INTO other VALUES (1)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::filesystem::resize_file(file, 4096);
  Child reader(PLATFORM_DEFAULTS_CHILD, {"get", kSuite, "offset"}, true);
  ASSERT_TRUE(reader.started());
  EXPECT_EQ(reader.readAll(), "19.25\n");
  EXPECT_EQ(reader.wait(), 0);
  EXPECT_EQ(setAsideFiles().size(), 1u);
}

// Nothing of the file survives, but this process saved the values itself: they come
// back from its own copy, and the damage report says which.
TEST_F(DamageTest, ValuesOnlyTheSavingProcessStillHoldsAreRestoredAndReported) {
  const std::string file = fileOf(kSuite);
  std::filesystem::create_directories(directory_);
  DefaultsDatabase database(file);
  netclock::platform::ValueToWrite value;
  value.type = netclock::platform::ValueType::kDouble;
  for (const char* key : {"a", "b"}) {
    value.real = key[0];
    ASSERT_TRUE(database.write(key, value));
  }
  // Closing leaves everything in the file, which is then overwritten whole.
  database.close();
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    garble(out, 0, static_cast<int>(sizeOf(file)));
  }
  value.real = 3.0;
  EXPECT_TRUE(database.write("c", value));
  FreshReader fresh(file);
  EXPECT_EQ(fresh.doubleAt("a"), std::optional<double>('a'));
  EXPECT_EQ(fresh.doubleAt("b"), std::optional<double>('b'));
  EXPECT_EQ(fresh.doubleAt("c"), std::optional<double>(3.0));
  const netclock::platform::DamageReport report = database.damageReport();
  EXPECT_EQ(report.setAside, database.setAsidePath());
  EXPECT_FALSE(report.setAside.empty());
  std::vector<std::string> restored = report.restoredFromMemory;
  std::sort(restored.begin(), restored.end());
  EXPECT_EQ(restored, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(report.lost.empty());
}

// A write refused for a lock held elsewhere, or by the file system, is no damage: the
// file stays, with everything in it, and takes the next write.
TEST_F(DamageTest, AWriteRefusedForALockOrByTheFileSystemSetsNothingAside) {
  const std::string file = fileOf(kSuite);
  ASSERT_TRUE(suite()->setDouble("offset", 1.5));
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> holder(raw, &sqlite3_close);
    ASSERT_EQ(sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    netclock::platform::setBusyTimeout(std::chrono::milliseconds(50));
    EXPECT_FALSE(suite()->setDouble("offset", 2.5));
    netclock::platform::setBusyTimeout(netclock::platform::kDefaultBusyTimeout);
    ASSERT_EQ(sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  EXPECT_TRUE(setAsideFiles().empty());
  EXPECT_EQ(FreshReader(file).doubleAt("offset"), std::optional<double>(1.5));
  // A child may not grow any file beyond its present size, so its write of a large
  // value fails on the log.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = std::max(sizeOf(file), sizeOf(file + "-wal"));
    const rlimit size{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &size) != 0) ::_exit(77);
    const std::vector<unsigned char> large(256 * 1024, 0x11);
    ::_exit(UserDefaults::suite(kSuite)->setData("large", large) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no file size limit here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a write beyond the file size limit was taken";
  EXPECT_TRUE(setAsideFiles().empty());
  EXPECT_TRUE(suite()->setDouble("offset", 2.5));
  EXPECT_EQ(FreshReader(file).doubleAt("offset"), std::optional<double>(2.5));
  EXPECT_EQ(suite()->setAsideFile(), "");
}

INSTANTIATE_TEST_SUITE_P(Damages, LaterDamageTest,
                         ::testing::Values(LaterDamage::kMiddlePages, LaterDamage::kTruncated,
                                           LaterDamage::kGarbageHeader),
                         [](const auto& info) {
                           switch (info.param) {
                             case LaterDamage::kMiddlePages:
                               return "MiddlePages";
                             case LaterDamage::kTruncated:
                               return "Truncated";
                             case LaterDamage::kGarbageHeader:
                               return "GarbageHeader";
                           }
                           return "Unknown";
                         });

// ---- the write-ahead log ----

TEST_F(DefaultsTest, TheLogStaysSmallThroughABurstOfWrites) {
  const auto defaults = suite();
  const std::vector<unsigned char> value(2048, 0x33);
  std::uintmax_t largest = 0;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(defaults->setData("k" + std::to_string(i % 500), value));
    largest = std::max(largest, sizeOrZero(fileOf(kSuite) + "-wal"));
  }
  EXPECT_LT(largest, std::uintmax_t{1} << 20) << "bytes of WAL at the largest";
}

TEST_F(DefaultsTest, AProcessThatExitsLeavesNoLogBehind) {
  Child writer(PLATFORM_DEFAULTS_CHILD, {"fill", kSuite, "n", "100"}, false);
  ASSERT_TRUE(writer.started());
  ASSERT_EQ(writer.wait(), 0);
  EXPECT_EQ(sizeOrZero(fileOf(kSuite) + "-wal"), 0u) << "the log was checkpointed at exit";
  EXPECT_EQ(FreshReader(fileOf(kSuite)).integerAt("n99"), std::optional<std::int64_t>(99));
}

// A file in WAL mode on read-only media, with writes still in its log and no -shm
// file: what a backup or a read-only mount of the home directory holds.
TEST_F(DefaultsTest, ReadOnlyMediaAreReadWithTheLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting read-only media needs root";
  const std::string source = temp_.path() + "/source.sqlite";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(source.c_str(), &raw), SQLITE_OK);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> writer(raw, &sqlite3_close);
  for (const char* sql :
       {"PRAGMA journal_mode=WAL", "PRAGMA wal_autocheckpoint=0",
        "CREATE TABLE defaults (key TEXT PRIMARY KEY NOT NULL, type INTEGER NOT NULL, value) "
        "WITHOUT ROWID",
        "PRAGMA wal_checkpoint(TRUNCATE)",
        "INSERT INTO defaults VALUES ('kTimeOffsetKey', 2, -0.25)"}) {
    ASSERT_EQ(sqlite3_exec(writer.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  ASSERT_GT(sizeOrZero(source + "-wal"), 0u);
  const std::string media = temp_.path() + "/media";
  std::filesystem::create_directories(media);
  // The mount lives in a mount namespace of a child of its own.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", media.c_str(), "tmpfs", 0, "mode=0700") != 0) {
      ::_exit(77);
    }
    std::filesystem::copy_file(source, media + "/" + kSuite + ".sqlite");
    std::filesystem::copy_file(source + "-wal", media + "/" + kSuite + ".sqlite-wal");
    if (::mount(nullptr, media.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      ::_exit(77);
    }
    ::setenv("NETCLOCK_DEFAULTS_DIR", media.c_str(), 1);
    const auto defaults = UserDefaults::suite(kSuite);
    const bool read = defaults->doubleForKey("kTimeOffsetKey") == -0.25;
    const bool refusesWrites = !defaults->setDouble("other", 1.0);
    ::_exit(read ? (refusesWrites ? 0 : 2) : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_NE(WEXITSTATUS(status), 1) << "the value in the log was not read";
  EXPECT_NE(WEXITSTATUS(status), 2) << "a write to read-only media was taken";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A disk with no room, or room for SQLite's header but not for a value: the save fails
// and leaves no file behind, as a run that saved nothing must not.
TEST_F(DefaultsTest, ASaveThatFindsNoRoomLeavesNoFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string media = temp_.path() + "/small";
  std::filesystem::create_directories(media);
  for (const std::size_t room : {std::size_t{0}, std::size_t{8192}}) {
    SCOPED_TRACE(room);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", media.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
        ::_exit(77);
      }
      // Filled up, then the room given back.
      {
        std::ofstream filler(media + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) {
        }
      }
      std::filesystem::resize_file(media + "/filler",
                                   std::filesystem::file_size(media + "/filler") - room);
      ::setenv("NETCLOCK_DEFAULTS_DIR", (media + "/defaults").c_str(), 1);
      netclock::platform::setApplicationIdentifier("netclock");
      const bool refused = !UserDefaults::standard()->setDouble("kTimeOffsetKey", 1.5);
      bool anyFile = false;
      for (const auto& entry : std::filesystem::directory_iterator(media + "/defaults")) {
        anyFile |= entry.is_regular_file();
      }
      const bool said = !UserDefaults::standard()->lastWriteFailure().empty();
      ::_exit(!refused ? 1 : anyFile ? 2 : said ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_NE(WEXITSTATUS(status), 1) << "a save without room was taken";
    EXPECT_NE(WEXITSTATUS(status), 2) << "a file was left behind";
    EXPECT_NE(WEXITSTATUS(status), 3) << "the failure was not said";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// Each failure reaches the log sink with SQLite's own text, and is kept for the caller.
TEST_F(DamageTest, AFailedSaveOrSynchronizeLogsSqlitesReason) {
  std::vector<std::string> lines;
  netclock::setLogSink([&](netclock::LogLevel, std::string_view component, std::string_view text) {
    if (component == "defaults") lines.emplace_back(text);
  });
  const std::string file = fileOf(kSuite);
  ASSERT_TRUE(suite()->setDouble("offset", 1.5));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> holder(raw, &sqlite3_close);
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  netclock::platform::setBusyTimeout(std::chrono::milliseconds(20));
  EXPECT_FALSE(suite()->setDouble("offset", 2.5));
  EXPECT_FALSE(suite()->setDouble("offset", 3.5));
  EXPECT_FALSE(suite()->synchronize());
  netclock::platform::setBusyTimeout(netclock::platform::kDefaultBusyTimeout);
  ASSERT_EQ(sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  netclock::setLogSink({});
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("database is locked"), std::string::npos) << line;
    EXPECT_NE(line.find(file), std::string::npos) << line;
  }
  EXPECT_EQ(suite()->lastWriteFailure(), lines.back());
  EXPECT_TRUE(suite()->setDouble("offset", 4.5));
  EXPECT_EQ(suite()->lastWriteFailure(), "");
}

TEST_F(DefaultsTest, DirectoryFollowsTheEnvironment) {
  struct Case {
    const char* defaultsDir;
    const char* xdg;
    const char* home;
    std::string expected;
  };
  const Case cases[] = {
      {"/a/dir", "/xdg", "/home/u", "/a/dir"},
      {nullptr, "/xdg", "/home/u", "/xdg/netclock/defaults"},
      {nullptr, "relative/xdg", "/home/u", "/home/u/.config/netclock/defaults"},
      {nullptr, nullptr, "/home/u", "/home/u/.config/netclock/defaults"},
  };
  const char* savedHome = std::getenv("HOME");
  const std::string home = savedHome != nullptr ? savedHome : "";
  const char* savedXdg = std::getenv("XDG_CONFIG_HOME");
  const std::string xdg = savedXdg != nullptr ? savedXdg : "";
  auto set = [](const char* name, const char* value) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const Case& c : cases) {
    set("NETCLOCK_DEFAULTS_DIR", c.defaultsDir);
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(netclock::platform::defaultsDirectory(), c.expected);
  }
  set("HOME", savedHome != nullptr ? home.c_str() : nullptr);
  set("XDG_CONFIG_HOME", savedXdg != nullptr ? xdg.c_str() : nullptr);
}

// ---- the standard domain ----

TEST_F(DefaultsTest, StandardCopyIsLoadedFromTheFileAtFirstUse) {
  Child writer(PLATFORM_DEFAULTS_CHILD,
               {"put", std::string("standard:") + kApp, "kTimeOffsetKey", "2.5"}, false);
  ASSERT_TRUE(writer.started());
  ASSERT_EQ(writer.wait(), 0);
  EXPECT_EQ(UserDefaults::standard()->doubleForKey("kTimeOffsetKey"), 2.5);
  EXPECT_EQ(UserDefaults::standardDoubleCell("kTimeOffsetKey").load(), 2.5);
}

TEST_F(DefaultsTest, ReadingADomainNeverWrittenCreatesNoFile) {
  const auto& cell = UserDefaults::standardDoubleCell("offset");
  EXPECT_FALSE(UserDefaults::standard()->hasDouble("offset"));
  EXPECT_EQ(suite()->doubleForKey("offset"), 0.0);
  EXPECT_FALSE(std::filesystem::exists(temp_.path() + "/config")) << "reads created the directory";
  // The first write creates the file, and the standard domain's cells follow it.
  ASSERT_TRUE(UserDefaults::standard()->setDouble("offset", 3.5));
  EXPECT_EQ(cell.load(), 3.5);
  EXPECT_TRUE(std::filesystem::is_regular_file(fileOf(kApp)));
}

TEST_F(DefaultsTest, StandardCellsCatchUpWithAFileMadeAfterFirstUse) {
  const auto& cell = UserDefaults::standardDoubleCell("kTimeOffsetKey");
  EXPECT_FALSE(UserDefaults::standard()->hasDouble("kTimeOffsetKey"));
  Child writer(PLATFORM_DEFAULTS_CHILD,
               {"put", std::string("standard:") + kApp, "kTimeOffsetKey", "7.25"}, false);
  ASSERT_TRUE(writer.started());
  ASSERT_EQ(writer.wait(), 0);
  ASSERT_TRUE(UserDefaults::standard()->setDouble("another", 1.0));
  EXPECT_EQ(cell.load(), 7.25);
}

TEST_F(DefaultsTest, StandardCellFollowsWritesAndRemovals) {
  const auto& cell = UserDefaults::standardDoubleCell("offset");
  EXPECT_EQ(&cell, &UserDefaults::standardDoubleCell("offset"));
  EXPECT_EQ(cell.load(), 0.0);
  const auto defaults = UserDefaults::standard();
  ASSERT_TRUE(defaults->setDouble("offset", 1.5));
  EXPECT_EQ(cell.load(), 1.5);
  ASSERT_TRUE(DomainValues(kApp).setString("offset", "not a double"));
  EXPECT_EQ(cell.load(), 0.0);
  ASSERT_TRUE(defaults->setDouble("offset", -4.0));
  EXPECT_EQ(cell.load(), -4.0);
  ASSERT_TRUE(defaults->removeObject("offset"));
  EXPECT_EQ(cell.load(), 0.0);
  EXPECT_FALSE(defaults->hasDouble("offset"));
  // A suite's write under the same key is not the standard domain's.
  ASSERT_TRUE(suite()->setDouble("offset", 9.0));
  EXPECT_EQ(cell.load(), 0.0);
}

TEST_F(DefaultsTest, StandardDomainFollowsTheIdentifierAndDirectory) {
  const auto& cell = UserDefaults::standardDoubleCell("offset");
  ASSERT_TRUE(UserDefaults::standard()->setDouble("offset", 1.0));
  netclock::platform::setApplicationIdentifier("org.netclock.tests.other");
  EXPECT_EQ(UserDefaults::standard()->doubleForKey("offset"), 0.0);
  EXPECT_EQ(cell.load(), 0.0);
  ASSERT_TRUE(UserDefaults::standard()->setDouble("offset", 2.0));
  EXPECT_EQ(cell.load(), 2.0);
  netclock::platform::setApplicationIdentifier(kApp);
  EXPECT_EQ(UserDefaults::standard()->doubleForKey("offset"), 1.0);
  EXPECT_EQ(cell.load(), 1.0);
  EXPECT_TRUE(std::filesystem::is_regular_file(fileOf("org.netclock.tests.other")));
}

TEST_F(DefaultsTest, CellReadersOnManyThreadsSeeEveryWriteInOrder) {
  const auto& cell = UserDefaults::standardDoubleCell("ticks");
  const auto defaults = UserDefaults::standard();
  constexpr int kWrites = 200;
  std::atomic<bool> done{false};
  std::atomic<int> disorder{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      double last = 0.0;
      while (!done.load(std::memory_order_acquire)) {
        const double now = cell.load(std::memory_order_acquire);
        if (now < last) disorder.fetch_add(1);
        last = now;
        // Readers also use the ordinary look-up at the same time.
        if (defaults->doubleForKey("ticks") < 0.0) disorder.fetch_add(1);
      }
    });
  }
  for (int i = 1; i <= kWrites; ++i) ASSERT_TRUE(defaults->setDouble("ticks", i));
  done.store(true, std::memory_order_release);
  for (auto& r : readers) r.join();
  EXPECT_EQ(disorder.load(), 0);
  EXPECT_EQ(cell.load(), kWrites);
}

TEST_F(DefaultsTest, ThreadsWritingOneSuiteAtOnceLoseNothing) {
  constexpr int kThreads = 8, kKeys = 100;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      DomainValues defaults(kSuite);
      for (int i = 0; i < kKeys; ++i) {
        if (!defaults.setInteger(netclock::test::joined("t", t, "_", i), i)) {
          failures.fetch_add(1);
        }
        if (defaults.integerForKey(netclock::test::joined("t", t, "_", i)) != i) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  FreshReader fresh(fileOf(kSuite));
  int found = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kKeys; ++i) {
      found += fresh.integerAt(netclock::test::joined("t", t, "_", i)) == i;
    }
  }
  EXPECT_EQ(found, kThreads * kKeys);
}

// ---- several processes ----

TEST_F(DefaultsTest, ValuesSurviveIntoAnotherProcess) {
  ASSERT_TRUE(suite()->setDouble("shared", 0.125));
  ASSERT_TRUE(UserDefaults::standard()->setDouble("kTimeOffsetKey", -3.75));
  const std::pair<std::string, std::string> reads[] = {
      {kSuite, "0.125\n"}, {std::string("standard:") + kApp, "-3.75\n"}};
  const std::string keys[] = {"shared", "kTimeOffsetKey"};
  for (std::size_t i = 0; i < std::size(reads); ++i) {
    Child reader(PLATFORM_DEFAULTS_CHILD, {"get", reads[i].first, keys[i]}, true);
    ASSERT_TRUE(reader.started());
    EXPECT_EQ(reader.readAll(), reads[i].second);
    EXPECT_EQ(reader.wait(), 0);
  }
  // And the other way: this process sees another one's write to a suite at once.
  Child writer(PLATFORM_DEFAULTS_CHILD, {"put", kSuite, "fromChild", "6.5"}, false);
  ASSERT_TRUE(writer.started());
  ASSERT_EQ(writer.wait(), 0);
  EXPECT_EQ(suite()->doubleForKey("fromChild"), 6.5);
}

TEST_F(DefaultsTest, FourProcessesWritingOneSuiteAtOnceLoseNothing) {
  constexpr int kProcesses = 4, kKeys = 500;
  std::vector<std::unique_ptr<Child>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<Child>(
        PLATFORM_DEFAULTS_CHILD,
        std::vector<std::string>{"fill", kSuite, netclock::test::joined("p", p, "_"),
                                 std::to_string(kKeys)},
        false));
    ASSERT_TRUE(children.back()->started());
  }
  for (auto& child : children) EXPECT_EQ(child->wait(), 0);
  int found = 0;
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kKeys; ++i) {
      found += suiteValues().integerForKey(netclock::test::joined("p", p, "_", i)) == i;
    }
  }
  EXPECT_EQ(found, kProcesses * kKeys);
}

TEST_F(DefaultsTest, ProcessKilledWhileWritingKeepsEveryCommittedKey) {
  Child writer(PLATFORM_DEFAULTS_CHILD, {"stream", kSuite, "k"}, true);
  ASSERT_TRUE(writer.started());
  // Read what the child reports until it has committed a good number of keys.
  std::string reported;
  long lastCommitted = -1;
  char buffer[256];
  while (lastCommitted < 300) {
    const ssize_t got = ::read(writer.output(), buffer, sizeof buffer);
    ASSERT_GT(got, 0) << "the writer stopped on its own";
    reported.append(buffer, static_cast<std::size_t>(got));
    const auto end = reported.rfind('\n');
    if (end == std::string::npos) continue;
    const auto start = reported.rfind('\n', end - 1);
    lastCommitted = std::stol(reported.substr(start == std::string::npos ? 0 : start + 1));
  }
  ASSERT_EQ(::kill(writer.pid(), SIGKILL), 0);
  EXPECT_EQ(writer.wait(), std::nullopt);
  // Everything reported after the kill still counts: read the rest of the pipe.
  reported += writer.readAll();
  const auto end = reported.rfind('\n');
  const auto start = reported.rfind('\n', end - 1);
  lastCommitted = std::stol(reported.substr(start == std::string::npos ? 0 : start + 1));

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(fileOf(kSuite).c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
  sqlite3_finalize(check);
  db.reset();

  long found = 0;
  for (long i = 0; i <= lastCommitted; ++i)
    found += suiteValues().integerForKey(netclock::test::joined("k", i)) == i;
  EXPECT_EQ(found, lastCommitted + 1);
  EXPECT_TRUE(suiteValues().setInteger("after", 1));
}

TEST_F(DefaultsTest, ForkedChildOpensItsOwnConnection) {
  ASSERT_TRUE(suiteValues().setInteger("parent", 1));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    DomainValues defaults(kSuite);
    const bool ok = defaults.integerForKey("parent") == 1 && defaults.setInteger("child", 2);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(suiteValues().integerForKey("child"), 2);
  EXPECT_TRUE(suiteValues().setInteger("parent", 3));
}

// A child forked while another thread of the parent saves, in the standard domain and
// in a suite, inherits no lock of the defaults held: it reads and saves at once.
TEST_F(DefaultsTest, ChildForkedWhileAnotherThreadSavesReadsAndSaves) {
  if (netclock::testing::kUnderAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's allocator (clang 14) is not fork-safe: a child "
                    "forked while another thread allocates waits for its lock for good";
  }
  constexpr int kForks = 20;
  int hung = 0, failed = 0;
  for (int i = 0; i < kForks; ++i) {
    std::atomic<bool> stop{false};
    std::thread saver([&] {
      for (long n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        UserDefaults::standard()->setDouble("offset", static_cast<double>(n));
        suite()->setDouble("record", static_cast<double>(n));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const auto standard = UserDefaults::standard();
      const bool ok = standard->setDouble("child", 1.0) && standard->doubleForKey("child") == 1.0 &&
                      suite()->setDouble("child", 2.0) && suite()->doubleForKey("child") == 2.0 &&
                      standard->setAsideFile().empty();
      ::_exit(ok ? 0 : 1);
    }
    // A child that inherited a lock held waits for good: it is given 5 s.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ++hung;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    failed += WIFEXITED(status) && WEXITSTATUS(status) != 0;
    stop.store(true);
    saver.join();
  }
  EXPECT_EQ(hung, 0) << "of " << kForks << " children";
  EXPECT_EQ(failed, 0) << "of " << kForks << " children";
}

}  // namespace
