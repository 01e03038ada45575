// SPDX-License-Identifier: MIT
// Integer and text values in a defaults domain, written and read straight through
// its shared DefaultsDatabase: the library stores only doubles and data, but another
// program of the group may store these types in a shared domain file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite_database.h"
#include "platform/user_defaults.h"

namespace netclock::test {

class DomainValues {
 public:
  // The domain that UserDefaults::suite(domain) opens, or the standard one when the
  // domain is the application identifier.
  explicit DomainValues(std::string_view domain)
      : database_(platform::DefaultsDatabase::at(platform::domainPath(domain))) {}

  bool setInteger(std::string_view key, std::int64_t value) {
    platform::ValueToWrite write;
    write.type = platform::ValueType::kInteger;
    write.integer = value;
    return database_->write(key, write);
  }

  bool setString(std::string_view key, std::string_view value) {
    platform::ValueToWrite write;
    write.type = platform::ValueType::kText;
    write.bytes = std::span(reinterpret_cast<const unsigned char*>(value.data()), value.size());
    return database_->write(key, write);
  }

  std::optional<std::int64_t> integerForKey(std::string_view key) {
    std::optional<std::int64_t> result;
    database_->read(key, [&](const platform::ValueView& v) {
      if (v.type == platform::ValueType::kInteger) result = v.integer;
    });
    return result;
  }

  std::optional<std::string> stringForKey(std::string_view key) {
    std::optional<std::string> result;
    database_->read(key, [&](const platform::ValueView& v) {
      if (v.type == platform::ValueType::kText) {
        result.emplace(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
      }
    });
    return result;
  }

  std::optional<std::vector<unsigned char>> dataForKey(std::string_view key) {
    std::optional<std::vector<unsigned char>> result;
    database_->read(key, [&](const platform::ValueView& v) {
      if (v.type == platform::ValueType::kData) result.emplace(v.bytes.begin(), v.bytes.end());
    });
    return result;
  }

 private:
  std::shared_ptr<platform::DefaultsDatabase> database_;
};

}  // namespace netclock::test
