// SPDX-License-Identifier: MIT
// ZRUUIDOC: the shared-object facade over one ZRUUID.
#include "netclock/uuid_object.h"

#include <new>
#include <string_view>

#include "platform/utf8.h"

// Wraps one ZRUUID in a shared object, made new, from text or from a copy, where a null argument
// means a new UUID; running out of memory gives a null pointer from the factories and an empty
// optional from toString().
std::shared_ptr<ZRUUIDOC> ZRUUIDOC::init() noexcept {
  try {
    return std::make_shared<ZRUUIDOC>(Token{});
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::shared_ptr<ZRUUIDOC> ZRUUIDOC::initWithString(const std::string* text) noexcept {
  if (text == nullptr) return init();
  try {
    // The text constructor applies the format check and falls back to a new UUID.
    return std::make_shared<ZRUUIDOC>(Token{}, ZRUUID(text->c_str()));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::shared_ptr<ZRUUIDOC> ZRUUIDOC::initWithUUID(const ZRUUID* uuid) noexcept {
  if (uuid == nullptr) return init();
  try {
    return std::make_shared<ZRUUIDOC>(Token{}, *uuid);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

ZRUUIDOC::ZRUUIDOC(Token) noexcept {}

ZRUUIDOC::ZRUUIDOC(Token, const ZRUUID& value) noexcept : uuid_(value) {}

ZRUUIDOC::~ZRUUIDOC() = default;

std::optional<std::string> ZRUUIDOC::toString() const noexcept {
  const std::string_view text(uuid_.toString());
  // The format check looks only at length, braces and dashes, so text it accepted can still hold
  // bytes that are not UTF-8, and then nothing is returned.
  if (!netclock::platform::isValidUtf8(text)) return std::nullopt;
  try {
    return std::string(text);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}
