// SPDX-License-Identifier: MIT
// Fuzzes the UUID text check in both forms, and the ZRUUID and ZRUUIDOC
// constructors that rely on it, against the definition of the braced form.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "netclock/uuid.h"
#include "netclock/uuid_object.h"

namespace {

bool hasBracedForm(const char* text) {
  return std::strlen(text) == 38 && text[0] == '{' && text[37] == '}' && text[9] == '-' &&
         text[14] == '-' && text[19] == '-' && text[24] == '-';
}

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exactly sized copy, so that a read past the terminating zero is caught.
  auto text = std::make_unique<char[]>(size + 1);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';
  const std::string object(reinterpret_cast<const char*>(data), size);

  const bool accepted = ZRCheckStringIsUUIDFormat(text.get());
  require(accepted == hasBracedForm(text.get()));
  require(accepted == ZRCheckStringIsUUIDFormat(&object));

  const ZRUUID value(text.get());
  require(value.toString()[38] == '\0');
  if (accepted) {
    require(std::memcmp(value.toString(), text.get(), 38) == 0);
  } else {
    require(hasBracedForm(value.toString()));
  }
  for (std::int32_t i = 0; i < 5; ++i) require(value.GetComponentAtIndex(i) != nullptr);

  const auto wrapped = ZRUUIDOC::initWithString(&object);
  require(wrapped != nullptr);
  if (accepted) {
    require(std::memcmp(wrapped->uuid()->toString(), text.get(), 38) == 0);
  } else {
    require(hasBracedForm(wrapped->uuid()->toString()));
  }
  if (const auto s = wrapped->toString()) require(ZRCheckStringIsUUIDFormat(&*s));
  return 0;
}
