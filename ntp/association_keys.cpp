// SPDX-License-Identifier: MIT
// The table of an association's numeric properties by key name.
#include "ntp/association_keys.h"

#include <array>

namespace netclock::ntp {
namespace {

struct Property {
  std::string_view key;
  PropertyGetter value;
};

const std::array<Property, 9> kProperties{{
    {"dispersion", [](const QNNetAssociation& a) { return a.dispersion(); }},
    {"offset", [](const QNNetAssociation& a) { return a.offset(); }},
    {"roundtrip", [](const QNNetAssociation& a) { return a.roundtrip(); }},
    {"stratum", [](const QNNetAssociation& a) { return static_cast<double>(a.stratum()); }},
    {"active", [](const QNNetAssociation& a) { return a.active() ? 1.0 : 0.0; }},
    {"trusty", [](const QNNetAssociation& a) { return a.trusty() ? 1.0 : 0.0; }},
    {"pollingIntervalIndex",
     [](const QNNetAssociation& a) { return static_cast<double>(a.pollingIntervalIndex()); }},
    {"timerWobbleFactor", [](const QNNetAssociation& a) { return a.timerWobbleFactor(); }},
    {"fifoIndex", [](const QNNetAssociation& a) { return static_cast<double>(a.fifoIndex()); }},
}};

}  // namespace

PropertyGetter associationProperty(std::string_view key) {
  for (const Property& property : kProperties) {
    if (property.key == key) return property.value;
  }
  return nullptr;
}

}  // namespace netclock::ntp
