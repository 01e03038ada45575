// SPDX-License-Identifier: MIT
// Fuzzes the record store's read path: arbitrary key bytes, stored values of every
// type and length, and expected lengths, checked against what was stored.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "netclock/record_store.h"
#include "platform/user_defaults.h"
#include "platform/utf8.h"
#include "store/record_store_internal.h"
#include "tests/support/domain_values.h"

namespace {

// The trap ends the process without running the atexit handler, so a failed run leaves its
// temporary directory behind.
void require(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr unsigned char kCanary = 0xA5;

// Input: flags, key length, expected read length (16 bits, signed), key, value.
struct Input {
  bool saveSuffix = false;
  bool readSuffix = false;
  int kind = 0;  // 0 data, 1 text, 2 integer, 3 double, 4 nothing stored
  std::string key;
  std::int32_t expected = 0;
  std::vector<unsigned char> value;
};

// The first byte packs three choices: 0x05 sets saveSuffix, clears readSuffix and gives kind 1.
// Inputs too short for the header or the key are dropped.
bool parse(const std::uint8_t* data, std::size_t size, Input& in) {
  if (size < 4) return false;
  in.saveSuffix = data[0] & 1;
  in.readSuffix = data[0] & 2;
  in.kind = (data[0] >> 2) % 5;
  const std::size_t keyLength = data[1] % 48;
  // Low byte first, then sign-extended: 10 00 gives 16 and FF FF gives -1, so negative lengths are
  // tried too.
  in.expected = static_cast<std::int16_t>(data[2] | data[3] << 8);
  data += 4;
  size -= 4;
  if (size < keyLength) return false;
  in.key.assign(reinterpret_cast<const char*>(data), keyLength);
  // The store takes a C string, so the key ends at its first NUL. The value still starts after the
  // full keyLength bytes.
  in.key.resize(std::strlen(in.key.c_str()));
  in.value.assign(data + keyLength, data + size);
  return true;
}

std::string& directory() {
  static std::string path;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/netclock-fuzz-record-store-XXXXXX";
  if (mkdtemp(pattern) == nullptr || setenv("NETCLOCK_DEFAULTS_DIR", pattern, 1) != 0) abort();
  // This first call constructs the static string before the handler is registered. Exit runs in
  // reverse order, so the handler still finds the path alive.
  directory() = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(directory(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in;
  if (!parse(data, size, in)) return 0;
  const char* key = in.key.c_str();
  const bool valid = netclock::platform::isValidUtf8(in.key);
  const std::string saveEntry = in.key + (in.saveSuffix ? "_data" : "");
  auto suite = netclock::platform::UserDefaults::suite(netclock::store::sharedDefaultsSuiteName());
  // Entries of the types that only other programs of the group store.
  netclock::test::DomainValues others(netclock::store::sharedDefaultsSuiteName());

  const auto length = static_cast<std::int32_t>(in.value.size());
  switch (in.kind) {
    case 0:
      // Only the key decides the result: an empty value must be saved as well.
      require(ZRSaveDataByKey(key, in.value.data(), length, in.saveSuffix) == valid);
      break;
    case 1:
      if (valid) others.setString(saveEntry, std::string(in.value.begin(), in.value.end()));
      break;
    case 2:
      if (valid) others.setInteger(saveEntry, length);
      break;
    case 3:
      if (valid) suite->setDouble(saveEntry, 0.5 * length);
      break;
    default:
      break;
  }

  // A negative length gets no room but is still passed to the read, so the buffer is then 16
  // canary bytes that must survive.
  const std::size_t room = static_cast<std::size_t>(in.expected < 0 ? 0 : in.expected);
  std::vector<unsigned char> buffer(room + 16, kCanary);
  const bool answer = ZRReadDataByKey(key, buffer.data(), in.expected, in.readSuffix);
  const bool sameEntry = in.saveSuffix == in.readSuffix;
  const bool stored = valid && in.kind == 0 && sameEntry;
  if (!valid || in.expected < 0) {
    require(!answer);
  } else if (stored) {
    // The length must match exactly: with 5 bytes stored, a read of 5 succeeds and reads of 4 or 6
    // are refused.
    require(answer == (in.expected == length));
  } else {
    // A missing entry, or one of another type, reads as zero bytes long, so only an expected
    // length of 0 succeeds.
    require(answer == (in.expected == 0));
  }
  const std::size_t copied = answer && stored ? in.value.size() : 0;
  if (copied > 0) require(std::memcmp(buffer.data(), in.value.data(), copied) == 0);
  // After a refused read copied is 0, so the whole buffer must be untouched; after a good one, all
  // that follows the value.
  for (std::size_t i = copied; i < buffer.size(); ++i) require(buffer[i] == kCanary);

  // Both entries are removed so that the next input starts empty. At most one was stored, so
  // removing an absent entry must succeed too.
  require(ZRRemoveDataByKey(key, false) == valid);
  require(ZRRemoveDataByKey(key, true) == valid);
  return 0;
}
