// SPDX-License-Identifier: MIT
// Braced UUID text ("{8-4-4-4-12}", 38 bytes): creation, the format check, the
// ZRUUID value that owns one text and its five components, and the layout constants.
#ifndef NETCLOCK_UUID_H
#define NETCLOCK_UUID_H

#include <cstdint>
#include <string>

#include "netclock/export.h"

// The layout of a UUID text. Positions count from 0; the braces sit at 0 and 37,
// the hyphens at 9, 14, 19 and 24.
extern NETCLOCK_API const std::int32_t ZR_UUID_STRING_LENGTH;           // 38, no terminating zero
extern NETCLOCK_API const std::int32_t ZR_UUID_FIRST_COMPONENT_LENGTH;  // 8
extern NETCLOCK_API const std::int32_t ZR_UUID_LAST_COMPONENT_LENGTH;   // 12
extern NETCLOCK_API const std::int32_t ZR_UUID_OTHER_COMPONENT_LENGTH;  // 4 (components 2 to 4)
extern NETCLOCK_API const std::int32_t ZR_UUID_OFFSET_COMPONENT_ONE;    // 1
extern NETCLOCK_API const std::int32_t ZR_UUID_OFFSET_COMPONENT_TWO;    // 10
extern NETCLOCK_API const std::int32_t ZR_UUID_OFFSET_COMPONENT_THREE;  // 15
extern NETCLOCK_API const std::int32_t ZR_UUID_OFFSET_COMPONENT_FOUR;   // 20
extern NETCLOCK_API const std::int32_t ZR_UUID_OFFSET_COMPONENT_FIVE;   // 25

// Writes a new random (RFC 4122 version 4) UUID text, upper-case hexadecimal,
// into buffer[0..37]. No terminating zero is written: buffer[38] stays as it was.
// The caller provides at least 38 bytes. Thread-safe.
NETCLOCK_API void ZRCreateUUID(char* buffer);

// True when text (zero-terminated, may be null) is exactly 38 bytes long with the
// braces and the four hyphens in place. The 32 other bytes are not examined: any
// non-zero byte passes there, lower-case and non-hexadecimal letters included.
NETCLOCK_API bool ZRCheckStringIsUUIDFormat(const char* text);

// The same check on a string object's UTF-8 bytes up to its first zero byte;
// false for null. Exported with C linkage, under the plain name. A call with a
// literal nullptr is ambiguous between the two forms; cast it to the form meant.
extern "C" NETCLOCK_API bool ZRCheckStringIsUUIDFormat(const std::string* text);

// One UUID text with copies of its five groups. The text lives inside the value,
// so toString()'s pointer is valid for the value's whole life and nothing can fail
// to allocate. A value is read-only but for assignment: several threads may read
// one value at once; an assignment while others read must be ordered by the caller.
class NETCLOCK_API ZRUUID {
 public:
  // A new random UUID.
  ZRUUID() noexcept;
  // A byte-for-byte copy of text when it passes ZRCheckStringIsUUIDFormat, else
  // (null included) a new random UUID; a rejected text is not reported.
  explicit ZRUUID(const char* text) noexcept;
  ZRUUID(const ZRUUID& other) noexcept;
  // Copies the other's text into this value's own buffer: earlier toString()
  // pointers stay valid and show the new text.
  ZRUUID& operator=(const ZRUUID& other) noexcept;
  ~ZRUUID();

  // The 38 characters followed by a zero byte.
  const char* toString() const noexcept { return m_string; }
  // The first character of component 0 to 4 (8, 4, 4, 4 and 12 characters, not
  // zero-terminated: the components lie back to back); null for any other index.
  const unsigned char* GetComponentAtIndex(std::int32_t index) const noexcept;

 private:
  NETCLOCK_LOCAL void fillComponents() noexcept;

  char m_string[39];
  unsigned char m_componentOne[8];
  unsigned char m_componentTwo[4];
  unsigned char m_componentThree[4];
  unsigned char m_componentFour[4];
  unsigned char m_componentFive[12];
};

#endif
