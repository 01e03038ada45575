// SPDX-License-Identifier: MIT
// Tests of the UUID generator: version and variant bits, the text form, uniqueness
// across threads and across fork().
#include "platform/uuid_generator.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using netclock::platform::randomUuid;
using netclock::platform::UuidBytes;
using netclock::platform::writeRandomUuidText;
using netclock::platform::writeUuidText;

// Fixed byte arrays pin down the text form, while UUIDs drawn at random are checked for their
// fixed bits, their layout and repeats. The thread and fork tests gather raw 16-byte values in
// sets, which drop duplicates, so a repeat shows up as a missing element or a hit.
std::string textOf(const UuidBytes& bytes) {
  std::string text(36, '\0');
  writeUuidText(bytes, text.data());
  return text;
}

TEST(UuidGenerator, EveryUuidIsVersion4Variant10) {
  for (int i = 0; i < 10000; ++i) {
    const UuidBytes u = randomUuid();
    // The shift keeps the high half of byte 6, which is the version. Byte 8 keeps its top two
    // bits: 0x80 to 0xBF all give binary 10, which is 2.
    ASSERT_EQ(u[6] >> 4, 4) << i;
    ASSERT_EQ(u[8] >> 6, 2) << i;
  }
}

TEST(UuidGenerator, TextIsUpperCaseHexInGroupsOf8_4_4_4_12) {
  const std::pair<UuidBytes, const char*> cases[] = {
      {UuidBytes{}, "00000000-0000-0000-0000-000000000000"},
      {UuidBytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                 0xFF, 0xFF},
       "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"},
      {UuidBytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54,
                 0x32, 0x10},
       "01234567-89AB-CDEF-FEDC-BA9876543210"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(textOf(bytes), text);
}

TEST(UuidGenerator, RandomTextHasTheFormAndWritesExactly36Bytes) {
  for (int i = 0; i < 1000; ++i) {
    // The four bytes past the text keep their '#', so a terminating null written at index 36 would
    // be noticed.
    char buffer[40];
    std::fill(std::begin(buffer), std::end(buffer), '#');
    writeRandomUuidText(buffer);
    const std::string text(buffer, 36);
    for (std::size_t p = 0; p < text.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        ASSERT_EQ(text[p], '-') << text;
      } else {
        ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(text[p])) &&
                    !std::islower(static_cast<unsigned char>(text[p])))
            << text;
      }
    }
    // Index 14 shows the high half of byte 6 and index 19 that of byte 8. With top bits 10, the
    // latter can only be 8, 9, A or B.
    ASSERT_EQ(text[14], '4') << text;
    ASSERT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    ASSERT_EQ(buffer[36], '#');
  }
}

TEST(UuidGenerator, UuidsOfManyThreadsAreAllDistinct) {
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::vector<UuidBytes>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The outer vector has its full size before any thread starts and each thread grows only its
    // own inner vector, so no lock is needed. t is captured by value because the loop goes on
    // changing it.
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kEach; ++i) drawn[static_cast<std::size_t>(t)].push_back(randomUuid());
    });
  }
  for (auto& t : threads) t.join();
  std::set<UuidBytes> all;
  for (const auto& list : drawn) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(UuidGenerator, ParentAndForkedChildNeverRepeatEachOther) {
  static_cast<void>(randomUuid());  // the buffer now holds randomness a child inherits
  constexpr int kCount = 64;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    bool ok = true;
    for (int i = 0; i < kCount && ok; ++i) {
      const UuidBytes u = randomUuid();
      ok = ::write(fds[1], u.data(), u.size()) == static_cast<ssize_t>(u.size());
    }
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::set<UuidBytes> parent;
  for (int i = 0; i < kCount; ++i) parent.insert(randomUuid());
  int fromChild = 0, repeated = 0;
  UuidBytes u;
  std::size_t have = 0;
  ssize_t got;
  // The loop ends at end of file, which comes only once every write end is closed, the parent's
  // own included. A read may return part of a UUID, so have carries the offset until 16 bytes are
  // together.
  while ((got = ::read(fds[0], u.data() + have, u.size() - have)) > 0) {
    have += static_cast<std::size_t>(got);
    if (have < u.size()) continue;
    have = 0;
    ++fromChild;
    repeated += parent.count(u) != 0;
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(fromChild, kCount);
  EXPECT_EQ(repeated, 0);
}

}  // namespace
