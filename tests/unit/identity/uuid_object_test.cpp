// SPDX-License-Identifier: MIT
// Tests of ZRUUIDOC, the shared-object facade over a ZRUUID.
#include "netclock/uuid_object.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks how ZRUUIDOC takes its value from a string or a ZRUUID and how it gives the value back as
// text. The factories are fed missing, rejected, accepted and non-UTF-8 input. Later writes
// through the caller's ZRUUID and through uuid() then show which storage the object reads.
const std::string kLowerCase = "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}";
const std::string kOther = "{00000000-1111-2222-3333-444444444444}";

bool passesCheck(const std::optional<std::string>& text) {
  return text && ZRCheckStringIsUUIDFormat(&*text);
}

TEST(ZRUUIDOC, RejectedOrMissingStringsGiveNewUuids) {
  const std::string empty, unbraced = kLowerCase.substr(1, 36);
  // The cast gives the braced list a single element type; with a bare nullptr the loop would not
  // compile.
  for (const std::string* text : {static_cast<const std::string*>(nullptr), &empty, &unbraced}) {
    const auto a = ZRUUIDOC::initWithString(text);
    const auto b = ZRUUIDOC::initWithString(text);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(passesCheck(a->toString()));
    // Two objects from the same rejected input must differ, so the replacement cannot be one fixed
    // value.
    EXPECT_NE(a->toString(), b->toString());
    EXPECT_NE(a->toString(), unbraced);
  }
  const auto fresh = ZRUUIDOC::init();
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(passesCheck(fresh->toString()));
}

TEST(ZRUUIDOC, AcceptedStringIsKeptExactly) {
  const auto object = ZRUUIDOC::initWithString(&kLowerCase);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->toString(), kLowerCase);
}

TEST(ZRUUIDOC, WrapsACopyOfTheCallersValue) {
  ZRUUID mine(kLowerCase.c_str());
  const auto object = ZRUUIDOC::initWithUUID(&mine);
  ASSERT_NE(object, nullptr);
  // Overwriting the caller's value after wrapping would show up in toString() if the object had
  // kept the pointer.
  mine = ZRUUID(kOther.c_str());
  EXPECT_EQ(object->toString(), kLowerCase);
  EXPECT_NE(object->uuid(), &mine);

  const auto fromNull = ZRUUIDOC::initWithUUID(nullptr);
  ASSERT_NE(fromNull, nullptr);
  EXPECT_TRUE(passesCheck(fromNull->toString()));
}

TEST(ZRUUIDOC, UuidIsTheWrappedValueItself) {
  const auto object = ZRUUIDOC::initWithString(&kLowerCase);
  ASSERT_NE(object, nullptr);
  ZRUUID* value = object->uuid();
  EXPECT_EQ(object->uuid(), value);
  EXPECT_EQ(object->toString(), std::string(value->toString()));
  *value = ZRUUID(kOther.c_str());
  // The write through uuid() must appear here although toString() was already called, so the text
  // cannot be cached.
  EXPECT_EQ(object->toString(), kOther);
}

TEST(ZRUUIDOC, TextThatIsNotUtf8GivesNoString) {
  const std::string invalid = "{\xFF\xFE\xFD\xFC\xFB\xFA\xF9\xF8-abcd-abcd-abcd-abcdefabcdef}";
  const std::string truncated = "{abcdefa\xC3-abcd-abcd-abcd-abcdefabcdef}";
  // ED A0 80 would decode to U+D800, a surrogate, which UTF-8 forbids. The literal is split
  // because \x80 would otherwise absorb the hexadecimal letters after it.
  const std::string surrogate =
      "{ab\xED\xA0\x80"
      "abc-abcd-abcd-abcd-abcdefabcdef}";
  for (const std::string& text : {invalid, truncated, surrogate}) {
    // The check accepts these 38 bytes, so the missing string below comes from the encoding and
    // not from a rejected format.
    ASSERT_TRUE(ZRCheckStringIsUUIDFormat(&text));
    const ZRUUID value(text.c_str());
    const auto object = ZRUUIDOC::initWithUUID(&value);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->toString(), std::nullopt);
    EXPECT_EQ(ZRUUIDOC::initWithString(&text)->toString(), std::nullopt);
  }
  const std::string accented = "{\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9-abcd-abcd-abcd-abcdefabcdef}";
  EXPECT_EQ(ZRUUIDOC::initWithString(&accented)->toString(), accented);
}

}  // namespace
