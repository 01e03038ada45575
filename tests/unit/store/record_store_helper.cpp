// SPDX-License-Identifier: MIT
// A separate process for the record store's tests: it saves, reads or removes
// records in the shared suite of whatever NETCLOCK_DEFAULTS_DIR names, and answers
// through its exit status (0 every call answered true, 1 every call false, 2 mixed,
// 3 bad arguments).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netclock/record_store.h"
#include "tests/unit/store/record_values.h"

int main(int argc, char** argv) {
  if (argc != 4) return 3;
  const std::string op = argv[1], prefix = argv[2];
  const int count = std::atoi(argv[3]);
  int yes = 0, no = 0;
  for (int i = 0; i < count; ++i) {
    const std::string key = netclock::test::recordKey(prefix, i);
    const std::vector<unsigned char> value = netclock::test::recordValue(prefix, i);
    bool answer = false;
    if (op == "save") {
      answer = ZRSaveDataByKey(key.c_str(), value.data(), static_cast<std::int32_t>(value.size()),
                               false);
    } else if (op == "read") {
      std::vector<unsigned char> buffer(value.size());
      answer = ZRReadDataByKey(key.c_str(), buffer.data(), static_cast<std::int32_t>(buffer.size()),
                               false) &&
               buffer == value;
    } else if (op == "remove") {
      answer = ZRRemoveDataByKey(key.c_str(), false);
    } else {
      return 3;
    }
    (answer ? yes : no) += 1;
  }
  return no == 0 ? 0 : yes == 0 ? 1 : 2;
}
