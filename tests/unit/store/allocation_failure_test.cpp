// SPDX-License-Identifier: MIT
// What the utilities do when memory runs out: this program replaces the global
// operator new so that a test can make every allocation of its own thread fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "netclock/record_store.h"
#include "netclock/uuid_object.h"
#include "netclock/xor_encrypt.h"
#include "tests/support/failing_allocator.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes encrypt(const ZRXOREncrypt& x, const Bytes& in) {
  Bytes out(in.size());
  x.Encrypt(in.data(), out.data(), static_cast<std::int32_t>(in.size()));
  return out;
}

TEST(AllocationFailure, TheReplacementReallyFails) {
  bool threw = false;
  {
    NoMemory none;
    try {
      // A direct call: unlike a new-expression, the compiler may not leave it out.
      ::operator delete(::operator new(16));
    } catch (const std::bad_alloc&) {
      threw = true;
    }
  }
  EXPECT_TRUE(threw);
}

TEST(AllocationFailure, ScramblerWithALongKeyFallsBackToTheDefaultKey) {
  const Bytes longKey(300, 0x3C), shortKey(20, 0x3C);
  const Bytes plain(1000, 0x42);
  const Bytes withDefault = encrypt(ZRXOREncrypt(), plain);
  const Bytes withLong = encrypt(ZRXOREncrypt(longKey.data(), 300), plain);
  const Bytes withShort = encrypt(ZRXOREncrypt(shortKey.data(), 20), plain);
  ASSERT_NE(withLong, withDefault);
  ASSERT_NE(withShort, withDefault);

  const ZRXOREncrypt source(longKey.data(), 300);
  std::optional<ZRXOREncrypt> failedLong, keptShort, failedCopy;
  {
    NoMemory none;
    failedLong.emplace(longKey.data(), 300);
    keptShort.emplace(shortKey.data(), 20);  // held inside the object: nothing to allocate
    failedCopy.emplace(source);
  }
  EXPECT_EQ(encrypt(*failedLong, plain), withDefault);
  EXPECT_EQ(encrypt(*keptShort, plain), withShort);
  EXPECT_EQ(encrypt(*failedCopy, plain), withDefault);
  // Whatever key it ended with, a scrambler still restores what it scrambled.
  Bytes roundTrip = encrypt(*failedLong, plain);
  failedLong->Decrypt(roundTrip.data(), roundTrip.data(),
                      static_cast<std::int32_t>(roundTrip.size()));
  EXPECT_EQ(roundTrip, plain);
}

TEST(AllocationFailure, UuidValuesNeedNoMemoryAndObjectsAnswerNull) {
  const std::string text = "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}";
  const ZRUUID kept(text.c_str());
  std::optional<ZRUUID> created;
  std::shared_ptr<ZRUUIDOC> plain, fromString, fromValue;
  {
    NoMemory none;
    created.emplace();
    plain = ZRUUIDOC::init();
    fromString = ZRUUIDOC::initWithString(&text);
    fromValue = ZRUUIDOC::initWithUUID(&kept);
  }
  EXPECT_TRUE(ZRCheckStringIsUUIDFormat(created->toString()));
  EXPECT_EQ(plain, nullptr);
  EXPECT_EQ(fromString, nullptr);
  EXPECT_EQ(fromValue, nullptr);

  const auto object = ZRUUIDOC::initWithString(&text);
  ASSERT_NE(object, nullptr);
  std::optional<std::string> s = std::string("not replaced");
  {
    NoMemory none;
    s = object->toString();
  }
  EXPECT_EQ(s, std::nullopt);
}

TEST(AllocationFailure, RecordStoreAnswersFalse) {
  const std::string key(64, 'k');  // too long for the short-string buffer
  const unsigned char value[4] = {1, 2, 3, 4};
  unsigned char buffer[4] = {};
  bool saved = true, read = true, removed = true;
  {
    NoMemory none;
    saved = ZRSaveDataByKey(key.c_str(), value, 4, false);
    read = ZRReadDataByKey(key.c_str(), buffer, 4, false);
    removed = ZRRemoveDataByKey(key.c_str(), false);
  }
  EXPECT_FALSE(saved);
  EXPECT_FALSE(read);
  EXPECT_FALSE(removed);
}

}  // namespace
