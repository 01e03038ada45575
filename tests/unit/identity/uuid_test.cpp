// SPDX-License-Identifier: MIT
// Tests of the UUID text: creation, both forms of the format check, the layout
// constants and the ZRUUID value.
#include "netclock/uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace {

// Checks the braced 38-byte UUID text from creation to use. ZRCreateUUID is held to strict
// upper-case version-4 output by isCreatedUuidText, whereas ZRCheckStringIsUUIDFormat is shown to
// look at length, braces and hyphens but not at the digits. The ZRUUID tests build on both:
// accepted text is kept as it is, rejected text is replaced by a created one, and each value owns
// its buffer.
constexpr std::string_view kLowerCase = "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}";
// Braces and hyphens are in place but no group holds a hexadecimal digit, which separates the
// layout check from a digit check.
constexpr std::string_view kNotHex = "{ZZZZZZZZ-gggg-hhhh-iiii-jjjjjjjjjjjj}";

bool isUpperHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// True for a braced text with upper-case hexadecimal digits of an RFC 4122
// version-4 UUID (version nibble 4, variant bits 10).
bool isCreatedUuidText(std::string_view text) {
  // The size test comes first, since the fixed indices below are in range only for 38 characters.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    // Groups of 8, 4, 4, 4 and 12 after the brace put the hyphens at 1 + 8 = 9, then 14, 19 and
    // 24.
    const bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
    if (hyphen ? text[i] != '-' : !isUpperHex(text[i])) return false;
  }
  // Index 15 opens the third group and holds the version. Index 20 opens the fourth, where variant
  // bits 10 leave 1000 to 1011, that is 8, 9, A or B.
  return text[15] == '4' && std::string_view("89AB").find(text[20]) != std::string_view::npos;
}

std::string createdText() {
  // Exactly the text's size with no room for a terminator, so the string below must be built with
  // an explicit length.
  char buffer[38];
  ZRCreateUUID(buffer);
  return std::string(buffer, 38);
}

TEST(UuidConstants, DescribeTheBracedLayout) {
  EXPECT_EQ(ZR_UUID_STRING_LENGTH, 38);
  EXPECT_EQ(ZR_UUID_FIRST_COMPONENT_LENGTH, 8);
  EXPECT_EQ(ZR_UUID_LAST_COMPONENT_LENGTH, 12);
  EXPECT_EQ(ZR_UUID_OTHER_COMPONENT_LENGTH, 4);
  // Each offset is the previous one plus its group and a hyphen: 1 + 8 + 1 = 10, then 15, 20 and
  // 25. The last group ends at 25 + 12 = 37, the closing brace.
  EXPECT_EQ(ZR_UUID_OFFSET_COMPONENT_ONE, 1);
  EXPECT_EQ(ZR_UUID_OFFSET_COMPONENT_TWO, 10);
  EXPECT_EQ(ZR_UUID_OFFSET_COMPONENT_THREE, 15);
  EXPECT_EQ(ZR_UUID_OFFSET_COMPONENT_FOUR, 20);
  EXPECT_EQ(ZR_UUID_OFFSET_COMPONENT_FIVE, 25);
}

TEST(ZRCreateUUID, WritesDistinctVersion4TextsThatPassTheCheck) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = createdText();
    ASSERT_TRUE(isCreatedUuidText(text)) << text;
    ASSERT_TRUE(ZRCheckStringIsUUIDFormat(text.c_str())) << text;
    // insert() reports false in second for a text already in the set, so a repeat among the 1000
    // stops the test.
    ASSERT_TRUE(seen.insert(text).second) << "repeated " << text;
  }
}

TEST(ZRCreateUUID, LeavesTheByteAfterTheTextAlone) {
  char buffer[40];
  // The filler makes a stray write visible: the text takes indices 0 to 37, and a terminator would
  // land on 38.
  std::memset(buffer, 'x', sizeof buffer);
  ZRCreateUUID(buffer);
  EXPECT_EQ(buffer[38], 'x');
  EXPECT_EQ(buffer[39], 'x');
}

TEST(ZRCheckStringIsUUIDFormat, TextForm) {
  struct Case {
    const char* text;
    bool accepted;
    const char* why;
  };
  // These strings are named because the cases hold their c_str() pointers, which must stay valid
  // until the loop has run.
  const std::string shortened(kLowerCase.substr(0, 37));
  const std::string lengthened = std::string(kLowerCase) + "0";
  const std::string unbraced(kLowerCase.substr(1, 36));
  std::string missingHyphen(kLowerCase);
  // Overwriting the hyphen keeps the length at 38, so only the hyphen's position can cause the
  // rejection.
  missingHyphen[24] = '0';
  std::string movedHyphen(kLowerCase);
  std::swap(movedHyphen[24], movedHyphen[25]);
  std::string squareBrackets(kLowerCase);
  squareBrackets.front() = '[';
  squareBrackets.back() = ']';
  std::string openingOnly(kLowerCase);
  openingOnly.back() = ')';
  const std::string lower(kLowerCase), notHex(kNotHex);
  // 1 + 36 + 1 = 38 characters with hyphens at 9, 14, 19 and 24 as required; those inside the
  // groups do no harm.
  const std::string allHyphens = "{" + std::string(36, '-') + "}";
  const Case cases[] = {
      {nullptr, false, "null"},
      {"", false, "empty"},
      {shortened.c_str(), false, "one byte short"},
      {lengthened.c_str(), false, "one byte long"},
      {unbraced.c_str(), false, "36 characters without braces"},
      {missingHyphen.c_str(), false, "hyphen missing at 24"},
      {movedHyphen.c_str(), false, "hyphen moved from 24 to 25"},
      {squareBrackets.c_str(), false, "square brackets"},
      {openingOnly.c_str(), false, "no closing brace"},
      {lower.c_str(), true, "lower case"},
      {notHex.c_str(), true, "letters that are not hexadecimal digits"},
      {allHyphens.c_str(), true, "hyphens everywhere"},
  };
  for (const Case& c : cases) EXPECT_EQ(ZRCheckStringIsUUIDFormat(c.text), c.accepted) << c.why;
}

TEST(ZRCheckStringIsUUIDFormat, StringObjectFormCountsUtf8Bytes) {
  // The cast selects the string-object overload, as a bare nullptr would fit both pointer forms.
  EXPECT_FALSE(ZRCheckStringIsUUIDFormat(static_cast<const std::string*>(nullptr)));
  const std::string lower(kLowerCase);
  EXPECT_TRUE(ZRCheckStringIsUUIDFormat(&lower));
  // Each "é" is two bytes: 34 characters, 38 bytes.
  const std::string accented = "{\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9-abcd-abcd-abcd-abcdefabcdef}";
  ASSERT_EQ(accented.size(), 38u);
  EXPECT_TRUE(ZRCheckStringIsUUIDFormat(&accented));
  const std::string unbraced(kLowerCase.substr(1, 36));
  EXPECT_FALSE(ZRCheckStringIsUUIDFormat(&unbraced));
}

// A component points into the whole text and is not terminated at its group's end, so the caller
// supplies the length. Null becomes a marker text, which makes a comparison fail instead of
// crashing.
std::string componentAt(const ZRUUID& u, std::int32_t index, std::size_t length) {
  const unsigned char* p = u.GetComponentAtIndex(index);
  return p ? std::string(reinterpret_cast<const char*>(p), length) : std::string("<null>");
}

TEST(ZRUUID, ComponentsAreTheFiveGroups) {
  const ZRUUID u(std::string(kLowerCase).c_str());
  struct Case {
    std::int32_t index;
    std::size_t length;
    std::string_view group;
  };
  const Case cases[] = {
      {0, 8, "6ba7b810"}, {1, 4, "9dad"}, {2, 4, "41d1"}, {3, 4, "80b4"}, {4, 12, "00c04fd430c8"}};
  for (const Case& c : cases) EXPECT_EQ(componentAt(u, c.index, c.length), c.group) << c.index;
  // Indices 0 to 4 are valid; -1 and 5 are the nearest misses, and the extremes would expose an
  // offset computed before the range check.
  for (std::int32_t index : {-1, 5, 6, 1000, INT32_MIN, INT32_MAX})
    EXPECT_EQ(u.GetComponentAtIndex(index), nullptr) << index;
}

TEST(ZRUUID, DefaultValueIsANewUuid) {
  const ZRUUID a, b;
  EXPECT_TRUE(isCreatedUuidText(a.toString())) << a.toString();
  EXPECT_STRNE(a.toString(), b.toString());
  // Unlike the raw output of ZRCreateUUID, the value's own text is terminated.
  EXPECT_EQ(a.toString()[38], '\0');
  EXPECT_EQ(componentAt(a, 4, 12), std::string_view(a.toString() + 25, 12));
}

TEST(ZRUUID, TextConstructorKeepsAcceptedTextAndReplacesRejectedText) {
  const std::string lower(kLowerCase);
  EXPECT_STREQ(ZRUUID(lower.c_str()).toString(), lower.c_str());
  const std::string notHex(kNotHex);
  EXPECT_STREQ(ZRUUID(notHex.c_str()).toString(), notHex.c_str());

  const std::string unbraced(kLowerCase.substr(1, 36));
  for (const char* rejected : {static_cast<const char*>(nullptr), "", unbraced.c_str(), "{}"}) {
    const ZRUUID u(rejected);
    // Passing the strict check shows a newly created text, as none of the rejected inputs has its
    // form.
    EXPECT_TRUE(isCreatedUuidText(u.toString())) << (rejected ? rejected : "null");
  }
}

TEST(ZRUUID, AssignmentRewritesTheSameBuffer) {
  ZRUUID target;
  const char* before = target.toString();
  const ZRUUID source(std::string(kLowerCase).c_str());
  target = source;
  // Both sides are const char*, so this compares addresses: a pointer from toString() stays valid
  // across assignment and then shows the new text.
  EXPECT_EQ(target.toString(), before);
  EXPECT_EQ(std::string_view(before), kLowerCase);
  EXPECT_EQ(componentAt(target, 0, 8), "6ba7b810");

  const std::string kept(target.toString());
  const ZRUUID& alias = target;
  // Self-assignment through a reference must leave the text as it was.
  target = alias;
  EXPECT_EQ(std::string_view(target.toString()), kept);
}

TEST(ZRUUID, CopyOutlivesAndIgnoresItsSource) {
  auto source = std::make_unique<ZRUUID>();
  const std::string original(source->toString());
  const ZRUUID copy(*source);
  // This compares buffer addresses, not texts, which are equal at this point.
  EXPECT_NE(copy.toString(), source->toString());
  *source = ZRUUID();
  EXPECT_EQ(std::string_view(copy.toString()), original);
  // Destroying the source before the last reads shows that neither the text nor the component
  // pointers of the copy lead back to it.
  source.reset();
  EXPECT_EQ(std::string_view(copy.toString()), original);
  EXPECT_EQ(componentAt(copy, 1, 4), original.substr(10, 4));
}

}  // namespace
