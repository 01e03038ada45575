// SPDX-License-Identifier: MIT
// ZRUUIDOC: a shared object that wraps one ZRUUID, for host code that passes
// objects around rather than values.
#ifndef NETCLOCK_UUID_OBJECT_H
#define NETCLOCK_UUID_OBJECT_H

#include <memory>
#include <optional>
#include <string>

#include "netclock/export.h"
#include "netclock/uuid.h"

// Made only by the static factories, held by std::shared_ptr. The object owns its
// ZRUUID alone for its whole life. Several threads may call toString() and uuid()
// at once; a change made through uuid() while others read must be ordered by the
// caller. Objects are not copyable and have no equality of their own.
class NETCLOCK_API ZRUUIDOC {
  struct Token {
    explicit Token() = default;
  };

 public:
  // Each factory answers null only when the object cannot be allocated.
  // A new random UUID.
  static std::shared_ptr<ZRUUIDOC> init() noexcept;
  // The string's UUID text when it passes ZRCheckStringIsUUIDFormat, else (null
  // included) a new random UUID; a rejected string is not reported.
  static std::shared_ptr<ZRUUIDOC> initWithString(const std::string* text) noexcept;
  // A copy of *uuid; the caller keeps its value. A null pointer gives a new random UUID.
  static std::shared_ptr<ZRUUIDOC> initWithUUID(const ZRUUID* uuid) noexcept;

  // A new string with the current UUID text; empty when that text is not valid
  // UTF-8 (possible only for a value built from such text) or cannot be allocated.
  std::optional<std::string> toString() const noexcept;
  // The wrapped value itself, owned by this object: the same pointer at every
  // call, valid while the object lives, and writable (by assignment).
  ZRUUID* uuid() const noexcept { return &uuid_; }

  // For the factories only: Token cannot be made outside the class.
  NETCLOCK_LOCAL explicit ZRUUIDOC(Token) noexcept;
  NETCLOCK_LOCAL ZRUUIDOC(Token, const ZRUUID& value) noexcept;
  ZRUUIDOC(const ZRUUIDOC&) = delete;
  ZRUUIDOC& operator=(const ZRUUIDOC&) = delete;
  ~ZRUUIDOC();

 private:
  mutable ZRUUID uuid_;
};

#endif
