// SPDX-License-Identifier: MIT
// The UUID text: creation from the platform's random generator, the format check,
// and the ZRUUID value.
#include "netclock/uuid.h"

#include <cstring>

#include "platform/uuid_generator.h"

namespace {

// Creates, checks and stores UUID text of the form {8-4-4-4-12}. ZRCreateUUID() and
// ZRCheckStringIsUUIDFormat() work on plain characters, and the ZRUUID constructors build on them,
// so that an object holds either text that passed the check or a new UUID. After each change of
// m_string, fillComponents() must run, because the five component arrays are copies of its parts.
constexpr std::int32_t kLength = 38;
constexpr std::int32_t kFirstLength = 8;
constexpr std::int32_t kLastLength = 12;
constexpr std::int32_t kOtherLength = 4;
constexpr std::int32_t kOffsetOne = 1;
// Each offset skips the previous component and one dash: 1 + 8 + 1 = 10, then 15, 20 and 25. The
// last component ends at 25 + 12 = 37, the index of the closing brace.
constexpr std::int32_t kOffsetTwo = 10;
constexpr std::int32_t kOffsetThree = 15;
constexpr std::int32_t kOffsetFour = 20;
constexpr std::int32_t kOffsetFive = 25;

}  // namespace

const std::int32_t ZR_UUID_STRING_LENGTH = kLength;
const std::int32_t ZR_UUID_FIRST_COMPONENT_LENGTH = kFirstLength;
const std::int32_t ZR_UUID_LAST_COMPONENT_LENGTH = kLastLength;
const std::int32_t ZR_UUID_OTHER_COMPONENT_LENGTH = kOtherLength;
const std::int32_t ZR_UUID_OFFSET_COMPONENT_ONE = kOffsetOne;
const std::int32_t ZR_UUID_OFFSET_COMPONENT_TWO = kOffsetTwo;
const std::int32_t ZR_UUID_OFFSET_COMPONENT_THREE = kOffsetThree;
const std::int32_t ZR_UUID_OFFSET_COMPONENT_FOUR = kOffsetFour;
const std::int32_t ZR_UUID_OFFSET_COMPONENT_FIVE = kOffsetFive;

// The buffer needs at least 38 characters. No terminator is added after the brace, so the
// constructors set m_string[38] themselves.
void ZRCreateUUID(char* buffer) {
  buffer[0] = '{';
  netclock::platform::writeRandomUuidText(buffer + 1);
  buffer[kLength - 1] = '}';
}

bool ZRCheckStringIsUUIDFormat(const char* text) {
  if (text == nullptr) return false;
  // Reads at most one byte past a 38-byte text, never past its terminating zero.
  if (strnlen(text, kLength + 1) != kLength) return false;
  if (text[0] != '{' || text[kLength - 1] != '}') return false;
  // Only the shape is tested; the characters between the dashes are not looked at.
  return text[9] == '-' && text[14] == '-' && text[19] == '-' && text[24] == '-';
}

extern "C" bool ZRCheckStringIsUUIDFormat(const std::string* text) {
  return text != nullptr && ZRCheckStringIsUUIDFormat(text->c_str());
}

ZRUUID::ZRUUID() noexcept {
  m_string[kLength] = '\0';
  ZRCreateUUID(m_string);
  fillComponents();
}

// Null or malformed text is not reported: the object silently gets a new random UUID instead.
ZRUUID::ZRUUID(const char* text) noexcept {
  m_string[kLength] = '\0';
  if (ZRCheckStringIsUUIDFormat(text)) {
    std::memcpy(m_string, text, kLength);
  } else {
    ZRCreateUUID(m_string);
  }
  fillComponents();
}

ZRUUID::ZRUUID(const ZRUUID& other) noexcept {
  m_string[kLength] = '\0';
  std::memcpy(m_string, other.m_string, kLength);
  fillComponents();
}

ZRUUID& ZRUUID::operator=(const ZRUUID& other) noexcept {
  // memcpy must not be given overlapping ranges, which self-assignment would do.
  if (this != &other) {
    std::memcpy(m_string, other.m_string, kLength);
    fillComponents();
  }
  return *this;
}

ZRUUID::~ZRUUID() = default;

// The pointer refers to this object's own array, so a later assignment changes what it shows.
const unsigned char* ZRUUID::GetComponentAtIndex(std::int32_t index) const noexcept {
  switch (index) {
    case 0:
      return m_componentOne;
    case 1:
      return m_componentTwo;
    case 2:
      return m_componentThree;
    case 3:
      return m_componentFour;
    case 4:
      return m_componentFive;
    default:
      return nullptr;
  }
}

void ZRUUID::fillComponents() noexcept {
  std::memcpy(m_componentOne, m_string + kOffsetOne, kFirstLength);
  std::memcpy(m_componentTwo, m_string + kOffsetTwo, kOtherLength);
  std::memcpy(m_componentThree, m_string + kOffsetThree, kOtherLength);
  std::memcpy(m_componentFour, m_string + kOffsetFour, kOtherLength);
  std::memcpy(m_componentFive, m_string + kOffsetFive, kLastLength);
}
