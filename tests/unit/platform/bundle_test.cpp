// SPDX-License-Identifier: MIT
// Tests of the main bundle: the application identifier, the resource directory
// rules, resource look-up and whole-file reads.
#include "platform/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "netclock/settings.h"
#include "storage_test_support.h"

namespace {

namespace platform = netclock::platform;
using netclock::test::TempDir;

// The kernel's /proc/self/exe link names the running binary, so the answer depends neither on the
// working directory nor on argv[0].
std::string executableDirectory() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// The identifier and the resource directory are settings of the whole process, so a value left by
// one test would change what the next one sees.
class BundleTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body. With an empty path, writeFile("big",
  // ...) would aim at /big in the root directory.
  void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }
  // Runs after a failed assertion too. The empty string clears a setting, which brings back the
  // default rules.
  void TearDown() override {
    platform::setApplicationIdentifier("");
    platform::setResourceDirectory("");
  }

  // The stream is a temporary, so the file is flushed and closed by the time this returns and can
  // be read at once.
  void writeFile(const std::string& name, const std::string& contents) {
    std::ofstream(temp_.path() + "/" + name, std::ios::binary) << contents;
  }

  TempDir temp_;
};

TEST_F(BundleTest, IdentifierIsTheProgramNameUnlessSet) {
  EXPECT_EQ(platform::applicationIdentifier(),
            std::filesystem::read_symlink("/proc/self/exe").filename().string());
  // Set through the public function and read through both namespaces, which shows that the two
  // share one value.
  netclock::setApplicationIdentifier("org.example.host");
  EXPECT_EQ(platform::applicationIdentifier(), "org.example.host");
  EXPECT_EQ(netclock::applicationIdentifier(), "org.example.host");
  netclock::setApplicationIdentifier("");
  EXPECT_NE(platform::applicationIdentifier(), "org.example.host");
}

TEST_F(BundleTest, ResourceDirectoryRules) {
  // No share directory beside the executable: the executable's own directory.
  const std::string identifier = "netclock-bundle-test-" + std::to_string(::getpid());
  // The process id in the name keeps parallel runs apart; the first expectation holds only while
  // share/<identifier> does not exist.
  platform::setApplicationIdentifier(identifier);
  EXPECT_EQ(platform::resourceDirectory(), executableDirectory());
  // ../share/<identifier>/ beside the executable, once it exists.
  const std::filesystem::path share =
      std::filesystem::path(executableDirectory()).parent_path() / "share" / identifier;
  std::filesystem::create_directories(share);
  // The identifier has not changed since the first look-up, so a result kept from that call would
  // fail here.
  EXPECT_EQ(platform::resourceDirectory(), share.string());
  // The host's choice comes first; empty returns to the rules.
  netclock::setResourceDirectory(temp_.path());
  EXPECT_EQ(netclock::resourceDirectory(), temp_.path());
  netclock::setResourceDirectory("");
  EXPECT_EQ(platform::resourceDirectory(), share.string());
  // remove() deletes a directory only when it is empty, and the error_code overload below keeps a
  // share/ that is still in use from throwing.
  std::filesystem::remove(share);
  std::error_code ignored;
  std::filesystem::remove(share.parent_path(), ignored);  // only when nothing else is in it
  // An identifier that is not a plain name never reaches outside share/.
  platform::setApplicationIdentifier("..");
  // Where share/ exists, share/.. is a directory too, so a check for existence alone would accept
  // it.
  EXPECT_EQ(platform::resourceDirectory(), executableDirectory());
}

TEST_F(BundleTest, PathForResourceFindsOnlyRegularFilesOfThatName) {
  platform::setResourceDirectory(temp_.path());
  writeFile("ntp.hosts", "pool.example\n");
  std::filesystem::create_directory(temp_.path() + "/folder");
  const std::string sub = temp_.path() + "/sub";
  std::filesystem::create_directory(sub);
  // A regular file that does exist, so "sub/inner" must be refused for its slash and not for being
  // missing.
  std::ofstream(sub + "/inner") << "x";
  EXPECT_EQ(platform::pathForResource("ntp.hosts"), temp_.path() + "/ntp.hosts");
  for (const char* name :
       {"missing", "folder", "sub/inner", "../ntp.hosts", "..", ".", "", "ntp.hosts/"}) {
    EXPECT_EQ(platform::pathForResource(name), std::nullopt) << name;
  }
}

TEST_F(BundleTest, ContentsAtPathReadsWholeFilesOrNothing) {
  std::string big(40000, '\0');
  // The cast keeps the low byte: i = 37 gives 259, stored as 3. As 7 is odd, any 256 bytes in a
  // row hold every value, NUL and newline included.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  writeFile("big", big);
  writeFile("empty", "");
  const std::string fifo = temp_.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Exactly the size of big: a file as long as the limit is read, and one byte less refuses it.
  constexpr std::size_t kLimit = 40000;
  const auto read = platform::contentsAtPath(temp_.path() + "/big", kLimit);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::string(read->begin(), read->end()), big);
  // An empty file yields a present but empty vector, distinct from the nullopt of a failure.
  EXPECT_EQ(platform::contentsAtPath(temp_.path() + "/empty", kLimit),
            std::vector<unsigned char>{});
  struct Refused {
    std::string path;
    std::size_t limit;
    std::string why;
  };
  // A FIFO and a device are refused without blocking in open() or reading forever.
  const Refused refused[] = {
      {temp_.path() + "/missing", kLimit, "No such file or directory"},
      {temp_.path(), kLimit, "not a regular file"},
      {fifo, kLimit, "not a regular file"},
      {"/dev/zero", kLimit, "not a regular file"},
      {temp_.path() + "/big", kLimit - 1, "larger than 39999 bytes"},
  };
  for (const Refused& r : refused) {
    // Fresh for each case, so a reason left by the previous one cannot match.
    std::string why;
    EXPECT_EQ(platform::contentsAtPath(r.path, r.limit, &why), std::nullopt) << r.path;
    EXPECT_EQ(why, r.why) << r.path;
  }
}

}  // namespace
