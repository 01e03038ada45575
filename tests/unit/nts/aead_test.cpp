// SPDX-License-Identifier: MIT
// Tests of AES-SIV-CMAC-256: the RFC 5297 vectors, the empty plaintext that OpenSSL
// cannot seal by itself, and rejection of every altered input.
#include "nts/aead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "nts_test_support.h"

namespace netclock::nts {
namespace {

using test::Bytes;
using test::hex;

// The text must decode to no more bytes than the key holds, since the copy is bounded by the text
// alone. The keys here have 64 hex digits, so they fill bytes 0 to 31.
AeadKey keyFromHex(std::string_view text) {
  const Bytes bytes = hex(text);
  AeadKey key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// One known answer, used in both directions. The sealed form is always the 16-byte tag longer than
// the plaintext.
struct Vector {
  const char* name;
  AeadKey key;
  // Order and count are part of what is authenticated. Where there is a nonce, it is simply the
  // last component.
  std::vector<Bytes> associated;
  Bytes plaintext;
  Bytes sealed;  // tag ‖ ciphertext
};

// Keeps the order of the parts. An empty list stays empty, which happens when ComponentDropped
// meets the vector with a single component.
std::vector<ByteView> views(const std::vector<Bytes>& parts) {
  return std::vector<ByteView>(parts.begin(), parts.end());
}

// Shared by the last two vectors, which therefore differ only in what is authenticated and
// encrypted.
const AeadKey kA2Key =
    keyFromHex("7f7e7d7c7b7a79787776757473727170404142434445464748494a4b4c4d4e4f");
const Bytes kA2Ad1 =
    hex("00112233445566778899aabbccddeeffdeaddadadeaddadaffeeddccbbaa99887766554433221100");
const Bytes kA2Nonce = hex("09f911029d74e35bd84156c5635688c0");

// The plaintexts cover a part of a block (14 bytes), several blocks with a short last one (47
// bytes) and nothing at all.
std::vector<Vector> vectors() {
  const std::string a2Text = "this is some plaintext to encrypt using SIV-AES";
  return {
      {"Rfc5297A1Deterministic",
       keyFromHex("fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
       {hex("101112131415161718191a1b1c1d1e1f2021222324252627")},
       hex("112233445566778899aabbccddee"),
       hex("85632d07c6e8f37f950acd320a2ecc93 40c02b9690c4dc04daef7f6afe5c")},
      {"Rfc5297A2NonceBased",
       kA2Key,
       {kA2Ad1, hex("102030405060708090a0"), kA2Nonce},
       Bytes(a2Text.begin(), a2Text.end()),
       hex("7bdb6e3b432667eb06f4d14bff2fbd0f cb900f2fddbe404326601965c889bf17dba77ceb094fa663b7a3f7"
           "48ba8af829ea64ad544a272e9c485b62a3fd5c0d")},
      // An NTS request's shape: packet, nonce, nothing to encrypt.
      {"EmptyPlaintext", kA2Key, {kA2Ad1, kA2Nonce}, {}, hex("4cf1e6f9180dca7683caaa9c7bb70ec6")},
  };
}

class AeadVector : public testing::TestWithParam<Vector> {};

// Sealing takes no randomness of its own, so the whole output can be compared with the vector.
TEST_P(AeadVector, SealGivesTheVector) {
  const Vector& v = GetParam();
  // The output must have exactly this size: 16 + 14 = 30 bytes for the first vector.
  Bytes out(kAeadTagSize + v.plaintext.size());
  ASSERT_TRUE(seal(v.key, views(v.associated), v.plaintext, out));
  EXPECT_EQ(out, v.sealed);
}

TEST_P(AeadVector, OpenGivesThePlaintext) {
  const Vector& v = GetParam();
  Bytes out(v.plaintext.size());
  // For the empty plaintext the returned flag is the only evidence, as there are no bytes to
  // compare.
  ASSERT_TRUE(open(v.key, views(v.associated), v.sealed, out));
  EXPECT_EQ(out, v.plaintext);
}

INSTANTIATE_TEST_SUITE_P(Rfc5297, AeadVector, testing::ValuesIn(vectors()),
                         [](const auto& info) { return std::string(info.param.name); });

// One change to an input of open(); each must make it fail.
struct Tamper {
  const char* name;
  // Edits the vector in place, and may touch the key, the components or the sealed bytes.
  std::function<void(Vector&)> change;
  // The CTR half of the key only encrypts: with nothing to encrypt the tag is S2V's
  // alone and does not depend on it.
  bool needsCiphertext = false;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failure would print raw bytes.
void PrintTo(const Vector& v, std::ostream* os) {
  *os << v.name;
}
void PrintTo(const Tamper& t, std::ostream* os) {
  *os << t.name;
}

class AeadTamper : public testing::TestWithParam<std::tuple<Vector, Tamper>> {};

TEST_P(AeadTamper, OpenFailsAndLeavesNoPlaintext) {
  // A copy, because the parameter is const and the change must not reach other cases.
  Vector v = std::get<0>(GetParam());
  const Tamper& tamper = std::get<1>(GetParam());
  if (tamper.needsCiphertext && v.plaintext.empty()) GTEST_SKIP() << "no ciphertext to change";
  tamper.change(v);
  // Sized after the change. A sealed input of 15 bytes gets an empty output, where 15 - 16 would
  // wrap around. The 0xee filling shows that the zeros expected below were written by open().
  Bytes out(v.sealed.size() >= kAeadTagSize ? v.sealed.size() - kAeadTagSize : 0, 0xee);
  EXPECT_FALSE(open(v.key, views(v.associated), v.sealed, out));
  EXPECT_EQ(out, Bytes(out.size(), 0));
}

// The entries that touch components rely on each vector having at least one.
const Tamper kTampers[] = {
    {"TagBit", [](Vector& v) { v.sealed[0] ^= 0x01; }},
    {"LastTagBit", [](Vector& v) { v.sealed[kAeadTagSize - 1] ^= 0x80; }},
    {"KeyBitOfCmacHalf", [](Vector& v) { v.key[0] ^= 0x01; }},
    {"KeyBitOfCtrHalf", [](Vector& v) { v.key[31] ^= 0x01; }, true},
    {"FirstComponentBit", [](Vector& v) { v.associated.front()[0] ^= 0x01; }},
    {"LastComponentBit", [](Vector& v) { v.associated.back().back() ^= 0x01; }},
    {"ComponentPrepended",
     [](Vector& v) { v.associated.insert(v.associated.begin(), Bytes{0x00}); }},
    {"NonceMovedFirst",
     [](Vector& v) {
       // Rotation turns {ad1, ad2, nonce} into {nonce, ad1, ad2}. With one component it would
       // change nothing, so a component is added instead.
       if (v.associated.size() > 1)
         std::rotate(v.associated.begin(), v.associated.end() - 1, v.associated.end());
       else
         v.associated.push_back(Bytes{0x00});
     }},
    {"ComponentDropped", [](Vector& v) { v.associated.pop_back(); }},
    {"TruncatedBelowTag", [](Vector& v) { v.sealed.resize(kAeadTagSize - 1); }},
    {"CiphertextBitOrExtraByte",
     [](Vector& v) {
       if (v.sealed.size() > kAeadTagSize) {
         v.sealed.back() ^= 0x01;
       } else {
         // 17 bytes then claim one byte of ciphertext that was never sealed.
         v.sealed.push_back(0);
       }
     }},
};

// Every vector meets every change. Only the empty plaintext with the CTR key bit is skipped.
INSTANTIATE_TEST_SUITE_P(Rfc5297, AeadTamper,
                         testing::Combine(testing::ValuesIn(vectors()),
                                          testing::ValuesIn(kTampers)),
                         [](const auto& info) {
                           // Both names go into the test name, so they may hold only letters,
                           // digits and underscores, and each pair must be unique.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// 0 to 40 passes the block edges at 16 and 32 from both sides.
TEST(Aead, RoundTripsEveryLengthAroundABlock) {
  const AeadKey key = test::keyOf(0x3c);
  const Bytes ad(48, 0xad), nonce(16, 0x11);
  const ByteView parts[] = {ad, nonce};
  for (std::size_t length = 0; length <= 40; ++length) {
    Bytes plaintext(length);
    for (std::size_t i = 0; i < length; ++i) plaintext[i] = static_cast<unsigned char>(i * 13);
    Bytes sealed(kAeadTagSize + length), opened(length);
    ASSERT_TRUE(seal(key, parts, plaintext, sealed)) << length;
    ASSERT_TRUE(open(key, parts, sealed, opened)) << length;
    EXPECT_EQ(opened, plaintext) << length;
  }
}

TEST(Aead, RefusesWrongOutputSizesAndEmptyComponents) {
  const AeadKey key = test::keyOf(1);
  const Bytes ad(20, 2), plaintext(10, 3);
  const ByteView parts[] = {ad};
  // 25 bytes where 26 are needed.
  Bytes shortOut(kAeadTagSize + plaintext.size() - 1);
  EXPECT_FALSE(seal(key, parts, plaintext, shortOut));
  const ByteView withEmpty[] = {ad, ByteView{}};
  Bytes out(kAeadTagSize + plaintext.size());
  EXPECT_FALSE(seal(key, withEmpty, plaintext, out));
  // The same inputs succeed with the right size and no empty component, so the refusals above had
  // no other cause. It also gives open() an authentic input below.
  ASSERT_TRUE(seal(key, parts, plaintext, out));
  Bytes longOpened(plaintext.size() + 1);
  // Even authentic input is refused when the output is one byte too long.
  EXPECT_FALSE(open(key, parts, out, longOpened));
}

TEST(AeadKey, WipesItsBytesWhenItEnds) {
  // The key is built in an array that outlives it, so its bytes can still be examined after the
  // destructor has run.
  alignas(AeadKey) unsigned char storage[sizeof(AeadKey)];
  AeadKey* key = new (storage) AeadKey(test::keyOf(0xa5));
  // Shows that the key's bytes really lie in the array and were not zero beforehand.
  ASSERT_EQ(storage[0], 0xa5);
  key->~AeadKey();
  EXPECT_TRUE(std::all_of(std::begin(storage), std::end(storage),
                          [](unsigned char byte) { return byte == 0; }));
}

}  // namespace
}  // namespace netclock::nts
