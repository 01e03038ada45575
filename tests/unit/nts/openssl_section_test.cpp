// SPDX-License-Identifier: MIT
// Every OpenSSL call of the AEAD and of the request's secrets waits for the OpenSSL
// section that fork() takes: while a test holds it, none of them gets through.
#include "platform/openssl_section.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "nts/aead.h"
#include "nts/extension_fields.h"

namespace netclock::nts {
namespace {

using namespace std::chrono_literals;

// How long a call that ignores the section may take to end while it is held: ample
// for one AEAD operation or one draw. A slow machine can only let the check pass.
constexpr auto kWindow = 200ms;

AeadKey testKey() {
  AeadKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  return key;
}

const std::array<unsigned char, 4> kAssociated{1, 2, 3, 4};
const std::array<unsigned char, 5> kPlaintext{5, 6, 7, 8, 9};

struct SectionCase {
  const char* name;
  // Runs the OpenSSL calls of one operation; true when it succeeded.
  std::function<bool(const SivKey& prepared)> operation;
};

bool sealInto(const SivKey& key, ByteView plaintext, std::vector<unsigned char>& out) {
  const ByteView parts[] = {kAssociated};
  out.assign(kAeadTagSize + plaintext.size(), 0);
  return key.seal(parts, plaintext, out);
}

bool sealsAndOpens(const SivKey& key, ByteView plaintext) {
  std::vector<unsigned char> sealed;
  if (!sealInto(key, plaintext, sealed)) return false;
  const ByteView parts[] = {kAssociated};
  std::vector<unsigned char> opened(plaintext.size());
  return key.open(parts, sealed, opened) &&
         std::equal(opened.begin(), opened.end(), plaintext.begin());
}

const SectionCase kCases[] = {
    {"SealOfAnEmptyPlaintext",
     [](const SivKey& key) {
       std::vector<unsigned char> out;
       return sealInto(key, {}, out);
     }},
    {"SealOfAPlaintext",
     [](const SivKey& key) {
       std::vector<unsigned char> out;
       return sealInto(key, kPlaintext, out);
     }},
    {"OpenOfAnEmptyPlaintext", [](const SivKey& key) { return sealsAndOpens(key, {}); }},
    {"OpenOfAPlaintext", [](const SivKey& key) { return sealsAndOpens(key, kPlaintext); }},
    {"KeyPreparation", [](const SivKey&) { return SivKey::create(testKey()).has_value(); }},
    {"RequestSecrets", [](const SivKey&) { return drawRequestSecrets().has_value(); }},
};

class OpenSslSectionCalls : public ::testing::TestWithParam<SectionCase> {};

TEST_P(OpenSslSectionCalls, WaitForTheSection) {
  // Prepared and used once before, so the operation below repeats the per-request
  // calls, not the one-time fetches of the algorithms.
  const auto prepared = SivKey::create(testKey());
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(GetParam().operation(*prepared));

  std::optional<std::future<bool>> result;
  {
    const platform::OpenSslSection held;
    result = std::async(std::launch::async, [&] { return GetParam().operation(*prepared); });
    EXPECT_EQ(result->wait_for(kWindow), std::future_status::timeout)
        << "the operation ran while the section was held";
  }
  EXPECT_TRUE(result->get());
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenSslSectionCalls, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netclock::nts
