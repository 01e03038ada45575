// SPDX-License-Identifier: MIT
// Tests of the XOR scrambler against a byte-at-a-time reference of its definition.
#include "netclock/xor_encrypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The stride s is the key length divided by 4 and cut, so a length that is no multiple of 4 leaves
// an uneven last gap. With n = 10, s is 2, and position 9 takes key bytes 9, 1, 3 and 5. The key
// must not be empty, as both % n and the taps need at least one byte.
unsigned char keyByte(const Bytes& key, std::size_t i) {
  const std::size_t n = key.size();
  const std::size_t s = n / 4;
  return static_cast<unsigned char>(key[i % n] ^ key[(i + s) % n] ^ key[(i + 2 * s) % n] ^
                                    key[(i + 3 * s) % n]);
}

// Each output byte also takes in the output byte before it, so the loop must run upwards: out[i -
// 1] has to be final before out[i] uses it. Position 0 has no predecessor and takes only the mask
// and key byte.
Bytes referenceEncrypt(const Bytes& key, const Bytes& in) {
  Bytes out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    out[i] = static_cast<unsigned char>(in[i] ^ ZRXOREncrypt::kMaskByte ^ keyByte(key, i));
    if (i > 0) out[i] ^= out[i - 1];
  }
  return out;
}

// The chain here runs over the scrambled input, not over the restored output. The condition tests
// i before lowering it, so the body never sees a wrapped unsigned index and empty input runs no
// round.
Bytes referenceDecrypt(const Bytes& key, const Bytes& in) {
  Bytes out(in.size());
  for (std::size_t i = in.size(); i-- > 0;) {
    out[i] = in[i];
    if (i > 0) out[i] ^= in[i - 1];
    out[i] ^= static_cast<unsigned char>(keyByte(key, i) ^ ZRXOREncrypt::kMaskByte);
  }
  return out;
}

// The generator is taken by reference, so successive calls continue one sequence. std::mt19937
// gives the same numbers for a seed on every platform, which makes a failure repeatable; adding or
// moving a call changes all data drawn after it.
Bytes randomBytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<unsigned char>(rng());
  return b;
}

Bytes defaultKey() {
  return {ZRXOREncrypt::kDefaultKey.begin(), ZRXOREncrypt::kDefaultKey.end()};
}

// The key must hold at least one byte for a comparison with the reference: a length of 0 selects
// the default key in the scrambler, while keyByte would divide by zero.
ZRXOREncrypt scramblerFor(const Bytes& key) {
  return ZRXOREncrypt(key.data(), static_cast<std::int32_t>(key.size()));
}

Bytes encrypt(const ZRXOREncrypt& x, const Bytes& in) {
  Bytes out(in.size());
  x.Encrypt(in.data(), out.data(), static_cast<std::int32_t>(in.size()));
  return out;
}

Bytes decrypt(const ZRXOREncrypt& x, const Bytes& in) {
  Bytes out(in.size());
  x.Decrypt(in.data(), out.data(), static_cast<std::int32_t>(in.size()));
  return out;
}

// K(i) ^ mask at every position, read back through Decrypt of zeros.
Bytes pattern(const ZRXOREncrypt& x, std::size_t n) {
  // With zeros as input the chained byte is zero too, so only key and mask remain. Encrypt would
  // not do here, since its chain would pile up the pattern bytes of all earlier positions.
  return decrypt(x, Bytes(n, 0));
}

TEST(XorEncrypt, MatchesTheReferenceForEveryKeyAndBufferLength) {
  std::mt19937 rng(42);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  // 65549 bytes pass the 16-bit range, and the odd length leaves a remainder for any even block
  // size.
  lengths.push_back(65536 + 13);
  for (std::size_t keyLength = 1; keyLength <= 40; ++keyLength) {
    const Bytes key = randomBytes(rng, keyLength);
    const ZRXOREncrypt x = scramblerFor(key);
    for (std::size_t n : lengths) {
      const Bytes plain = randomBytes(rng, n);
      const Bytes expected = referenceEncrypt(key, plain);
      // ASSERT stops at the first mismatch; otherwise one fault could be reported for up to 40 *
      // 302 = 12080 combinations.
      ASSERT_EQ(encrypt(x, plain), expected) << "key " << keyLength << " length " << n;
      ASSERT_EQ(decrypt(x, expected), plain) << "key " << keyLength << " length " << n;
      // Decrypt must also match on bytes that Encrypt did not produce. The check after it proves
      // the inverse in the other order, so the mapping loses nothing in either direction.
      ASSERT_EQ(decrypt(x, plain), referenceDecrypt(key, plain))
          << "key " << keyLength << " length " << n;
      ASSERT_EQ(encrypt(x, decrypt(x, plain)), plain) << "key " << keyLength << " length " << n;

      Bytes inPlace = plain;
      // Working in place is harder for Decrypt: position i needs the scrambled byte i - 1, which
      // an upward loop has already overwritten unless it kept a copy.
      x.Encrypt(inPlace.data(), inPlace.data(), static_cast<std::int32_t>(n));
      ASSERT_EQ(inPlace, expected) << "in place, key " << keyLength << " length " << n;
      x.Decrypt(inPlace.data(), inPlace.data(), static_cast<std::int32_t>(n));
      ASSERT_EQ(inPlace, plain) << "in place, key " << keyLength << " length " << n;
    }
  }
}

TEST(XorEncrypt, LongKeysAndTheDefaultKeyMatchTheReference) {
  std::mt19937 rng(43);
  // The lengths lie on both sides of 48 and 64. For 4099 the stride is 1024, so four strides end 3
  // bytes short of the key, and the 20000 bytes of data wrap around it more than four times.
  for (std::size_t keyLength : {47u, 48u, 63u, 64u, 65u, 1000u, 4099u}) {
    const Bytes key = randomBytes(rng, keyLength);
    const Bytes plain = randomBytes(rng, 20000);
    EXPECT_EQ(encrypt(scramblerFor(key), plain), referenceEncrypt(key, plain))
        << "key " << keyLength;
  }
  const Bytes plain = randomBytes(rng, 1 << 20);
  EXPECT_EQ(encrypt(ZRXOREncrypt(), plain), referenceEncrypt(defaultKey(), plain));
}

// The output is filled with 0x77, unlike the 0x11 of the input, so even a plain copy would show.
// INT32_MIN has no positive counterpart in 32 bits, so code that negates the length or casts it to
// unsigned would go wrong.
TEST(XorEncrypt, ZeroOrNegativeLengthWritesNothing) {
  const ZRXOREncrypt x;
  const Bytes in(8, 0x11);
  for (std::int32_t length : {0, -1, INT32_MIN}) {
    Bytes out(8, 0x77);
    x.Encrypt(in.data(), out.data(), length);
    EXPECT_EQ(out, Bytes(8, 0x77)) << "Encrypt, length " << length;
    x.Decrypt(in.data(), out.data(), length);
    EXPECT_EQ(out, Bytes(8, 0x77)) << "Decrypt, length " << length;
  }
}

// A key that is zero but for a 1 at index 0 shows where the taps of each position
// fall: K(i) is 1 exactly where one of the four taps hits index 0.
TEST(XorEncrypt, TapsFallAtMultiplesOfTheTruncatedQuarterStride) {
  struct Case {
    std::size_t keyLength;
    std::set<std::size_t> residuesWithKeyByte;
  };
  // For length 6 the taps i to i + 3 reach index 0 (mod 6) when i is 0, 5, 4 or 3. For length 10
  // the taps at i, i + 2, i + 4 and i + 6 reach it from 0, 8, 6 and 4. Below length 4 all taps
  // read the same byte, and 1 ^ 1 ^ 1 ^ 1 is 0.
  const Case cases[] = {
      {1, {}},
      {2, {}},
      {3, {}},              // stride 0: the four taps cancel
      {4, {0, 1, 2, 3}},    // every position takes all four bytes
      {6, {0, 3, 4, 5}},    // stride 1: taps at i, i+1, i+2, i+3
      {10, {0, 4, 6, 8}},   // stride 2: taps at i, i+2, i+4, i+6
      {16, {0, 4, 8, 12}},  // stride 4: repeats every 4 positions
      {7, {0, 4, 5, 6}},    // stride 1
  };
  for (const Case& c : cases) {
    Bytes key(c.keyLength, 0);
    key[0] = 1;
    // Three key lengths and five more positions make the pattern wrap several times, so the
    // residues are checked beyond the first pass.
    const Bytes p = pattern(scramblerFor(key), 3 * c.keyLength + 5);
    for (std::size_t i = 0; i < p.size(); ++i) {
      const unsigned char expected = c.residuesWithKeyByte.count(i % c.keyLength)
                                         ? ZRXOREncrypt::kMaskByte ^ 1
                                         : ZRXOREncrypt::kMaskByte;
      ASSERT_EQ(p[i], expected) << "key length " << c.keyLength << " position " << i;
    }
  }
}

// Keys of one to three bytes have stride 0, so each key byte is XORed with itself four times and
// vanishes. The expected bytes are therefore built from the mask and the chain alone.
TEST(XorEncrypt, ShortKeysHaveNoEffect) {
  std::mt19937 rng(5);
  const Bytes plain = randomBytes(rng, 100);
  Bytes expected(plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i)
    expected[i] =
        static_cast<unsigned char>(plain[i] ^ ZRXOREncrypt::kMaskByte ^ (i ? expected[i - 1] : 0));
  for (const Bytes& key : {Bytes{0x01}, Bytes{0xFF, 0x10}, Bytes{1, 2, 3}}) {
    EXPECT_EQ(encrypt(scramblerFor(key), plain), expected) << "key length " << key.size();
  }
}

// The stride is 1, so each position takes all four bytes in a rotated order, and XOR ignores
// order. The key's share is 0x12 ^ 0x34 ^ 0x56 ^ 0x78 = 0x08 throughout.
TEST(XorEncrypt, FourByteKeyContributesTheSameByteEverywhere) {
  const Bytes key = {0x12, 0x34, 0x56, 0x78};
  const Bytes p = pattern(scramblerFor(key), 50);
  EXPECT_EQ(p, Bytes(50, static_cast<unsigned char>(0x12 ^ 0x34 ^ 0x56 ^ 0x78 ^
                                                    ZRXOREncrypt::kMaskByte)));
}

// When four strides make up the whole key, moving on by one stride only reorders the taps, so the
// pattern repeats after a quarter of the key length.
TEST(XorEncrypt, DefaultKeyRepeatsEveryFourPositions) {
  const Bytes p = pattern(ZRXOREncrypt(), 64);
  for (std::size_t i = 4; i < p.size(); ++i) ASSERT_EQ(p[i], p[i - 4]) << "position " << i;
  // A constant pattern would pass the repetition check as well, so the values themselves are
  // compared too.
  EXPECT_EQ(p, referenceDecrypt(defaultKey(), Bytes(64, 0)));
}

TEST(XorEncrypt, APlainByteChangeSpreadsToEveryLaterByteAlike) {
  std::mt19937 rng(8);
  const ZRXOREncrypt x;
  const Bytes plain = randomBytes(rng, 40);
  Bytes changed = plain;
  // The difference 0x5C enters output byte 17 and is handed on through the chain, since key and
  // mask cancel when the two outputs are XORed. Bytes 17 to 39 thus all differ by exactly 0x5C.
  changed[17] ^= 0x5C;
  const Bytes a = encrypt(x, plain), b = encrypt(x, changed);
  for (std::size_t i = 0; i < a.size(); ++i)
    EXPECT_EQ(a[i] ^ b[i], i < 17 ? 0 : 0x5C) << "position " << i;
}

TEST(XorEncrypt, AScrambledByteChangeSpoilsOnlyTwoRestoredBytes) {
  std::mt19937 rng(9);
  const ZRXOREncrypt x;
  const Bytes scrambled = randomBytes(rng, 40);
  Bytes changed = scrambled;
  // A scrambled byte is used twice in restoring: for its own position and as the predecessor of
  // the next. Damage at 17 therefore reaches 17 and 18 and then stops.
  changed[17] ^= 0x5C;
  const Bytes a = decrypt(x, scrambled), b = decrypt(x, changed);
  for (std::size_t i = 0; i < a.size(); ++i)
    EXPECT_EQ(a[i] != b[i], i == 17 || i == 18) << "position " << i;
}

TEST(XorEncrypt, EachCallStartsAtPositionZero) {
  std::mt19937 rng(10);
  const ZRXOREncrypt x;
  const Bytes plain = randomBytes(rng, 64);
  Bytes out(64);
  // Neither the key position nor the chain carries over from bytes before the pointer. Data
  // scrambled in pieces must therefore be restored in the same pieces.
  x.Encrypt(plain.data() + 32, out.data() + 32, 32);
  const Bytes secondHalf(plain.begin() + 32, plain.end());
  EXPECT_EQ(Bytes(out.begin() + 32, out.end()), encrypt(x, secondHalf));
}

TEST(XorEncrypt, NullOrEmptyKeySelectsTheDefaultKey) {
  std::mt19937 rng(11);
  const Bytes plain = randomBytes(rng, 100);
  const Bytes expected = encrypt(ZRXOREncrypt(), plain);
  const unsigned char someKey[4] = {1, 2, 3, 4};
  struct Case {
    const unsigned char* key;
    std::int32_t length;
  };
  // A null pointer selects the default even with a length of 16, and a length of 0 or below does
  // so even with a valid pointer.
  for (const Case& c : {Case{nullptr, 0}, Case{nullptr, 16}, Case{nullptr, -3}, Case{someKey, 0},
                        Case{someKey, -1}}) {
    EXPECT_EQ(encrypt(ZRXOREncrypt(c.key, c.length), plain), expected)
        << "null " << (c.key == nullptr) << " length " << c.length;
  }
}

TEST(XorEncrypt, TheKeyIsCopiedAtConstruction) {
  std::mt19937 rng(12);
  const Bytes plain = randomBytes(rng, 100);
  for (std::size_t keyLength : {12u, 300u}) {
    Bytes key = randomBytes(rng, keyLength);
    const Bytes original = key;
    const ZRXOREncrypt x = scramblerFor(key);
    // Were only the pointer kept, the scrambler would now work with an all-zero key. The reference
    // needs the copy made before this step.
    std::fill(key.begin(), key.end(), 0);
    EXPECT_EQ(encrypt(x, plain), referenceEncrypt(original, plain)) << "key " << keyLength;
  }
}

TEST(XorEncrypt, CopiesAreIndependent) {
  std::mt19937 rng(13);
  const Bytes plain = randomBytes(rng, 500);
  for (std::size_t keyLength : {12u, 300u}) {
    const Bytes key = randomBytes(rng, keyLength);
    const Bytes expected = referenceEncrypt(key, plain);
    // The source lives on the heap so that it can be destroyed while its copies are still in use.
    auto source = std::make_unique<ZRXOREncrypt>(key.data(), static_cast<std::int32_t>(keyLength));
    const ZRXOREncrypt copied(*source);
    ZRXOREncrypt assigned;
    // The target already holds the default key, so assignment has to replace a key rather than
    // fill an empty object.
    assigned = *source;
    *source = ZRXOREncrypt();
    EXPECT_EQ(encrypt(copied, plain), expected) << "copy, key " << keyLength;
    EXPECT_EQ(encrypt(assigned, plain), expected) << "assignment, key " << keyLength;
    // A copy that shared the key storage of its source would read freed memory after this.
    source.reset();
    EXPECT_EQ(encrypt(copied, plain), expected) << "copy after source gone, key " << keyLength;

    ZRXOREncrypt self = scramblerFor(key);
    const ZRXOREncrypt& alias = self;
    // An assignment that released its own key before copying from the other side would lose the
    // key here.
    self = alias;
    EXPECT_EQ(encrypt(self, plain), expected) << "self-assignment, key " << keyLength;
  }
}

TEST(XorEncrypt, OneScramblerServesSeveralThreadsAtOnce) {
  std::mt19937 rng(14);
  const Bytes key = randomBytes(rng, 100);
  const ZRXOREncrypt x = scramblerFor(key);
  const Bytes plain = randomBytes(rng, 4096);
  const Bytes expected = referenceEncrypt(key, plain);
  // All four elements exist before any thread starts, so the vector never reallocates, and each
  // thread writes only its own element.
  std::vector<Bytes> results(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    // The index is captured by value because the loop changes it while threads run. Everything
    // else is captured by reference and must outlive the threads.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) results[t] = encrypt(x, plain);
    });
  }
  // Joining makes the threads' writes visible here, so the results may be read only after it.
  for (auto& t : threads) t.join();
  for (const Bytes& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
