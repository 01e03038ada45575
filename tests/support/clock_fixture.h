// SPDX-License-Identifier: MIT
// The clock fixture: a simulated world, private defaults, and associations in the
// states the clock distinguishes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "netclock/network_clock.h"
#include "platform/sim/sim_world.h"
#include "platform/user_defaults.h"
#include "tests/support/association_state.h"

namespace netclock::testing {

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useTemporaryDefaults("netclock-clock-tests");
    for (const char* key :
         {"kTimeOffsetKey", "kTimeOffsetSavedAtKey", "kTimeOffsetAuthenticatedKey"}) {
      platform::UserDefaults::standard()->removeObject(key);
    }
  }

  // A trusted association: active, one accepted sample of that offset.
  std::shared_ptr<QNNetAssociation> trusted(double offset, std::uint32_t rootDispersion = 655) {
    auto association = QNNetAssociation::initWithServerName(nextAddress());
    association->enable();
    acceptReply(*association, offset, rootDispersion);
    return association;
  }
  // Active but untrusted: one accepted reply, then four rejected ones.
  std::shared_ptr<QNNetAssociation> untrusted(std::uint32_t rootDispersion = 655) {
    auto association = QNNetAssociation::initWithServerName(nextAddress());
    association->enable();
    acceptReply(*association, 0.010, rootDispersion);
    for (int i = 0; i < 4; ++i) rejectReply(*association);
    return association;
  }
  std::shared_ptr<QNNetAssociation> inactive() {
    return QNNetAssociation::initWithServerName(nextAddress());
  }

  std::string nextAddress() { return "192.0.2." + std::to_string(++hosts_); }

  platform::sim::SimWorld world{1};

 private:
  int hosts_ = 0;
};

}  // namespace netclock::testing
