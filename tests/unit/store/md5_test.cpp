// SPDX-License-Identifier: MIT
// Tests of the MD5-structured digest: the shared compression built with RFC 1321's
// constants against RFC 1321 and OpenSSL, and netclock's build against a plain
// reference that takes the constants documented in netclock/md5.h.
#include "netclock/md5.h"

// MD5() is deprecated in OpenSSL 3 but is exactly the one-shot peer wanted here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "store/md5_engine.h"

namespace {

using netclock::store::kRfc1321Sines;
using netclock::store::Md5;
using netclock::store::Md5Constants;
using Digest = std::array<unsigned char, 16>;

// Two builds of one compression template are compared with independent digests. The build with the
// standard constants is held to published digests and OpenSSL; the other is held to a plain
// reference, which is itself checked against OpenSSL with the standard constants. Every streaming
// digest here follows init, any number of appends, then finish on one state object. Random
// messages come from generators with fixed seeds, so a failing length can be reproduced.
constexpr Md5Constants kRfc1321 = {{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476}, kRfc1321Sines};
using RfcMd5 = Md5<kRfc1321>;

std::vector<unsigned char> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

// Digests are compared as text so that a failed expectation prints them readably. The high half of
// each byte comes first and letters are lower case, as in the expected strings.
std::string hex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Digest rfcDigest(const std::vector<unsigned char>& message) {
  md5_state_s state;
  RfcMd5::init(&state);
  RfcMd5::append(&state, message.data(), static_cast<std::int32_t>(message.size()));
  Digest d;
  RfcMd5::finish(&state, d.data());
  return d;
}

// Takes a pointer and a length, so that a caller can pass bytes that start in the middle of a
// buffer, as the misalignment test does.
Digest netclockDigest(const unsigned char* data, std::size_t length) {
  md5_state_s state;
  md5_init(&state);
  md5_append(&state, data, static_cast<std::int32_t>(length));
  Digest d;
  md5_finish(&state, d.data());
  return d;
}

Digest netclockDigest(const std::vector<unsigned char>& message) {
  return netclockDigest(message.data(), message.size());
}

Digest opensslDigest(const std::vector<unsigned char>& message) {
  Digest d;
  MD5(message.data(), message.size(), d.data());
  return d;
}

// A deliberately plain digest: loops and tables, one block at a time, padding built
// as a byte vector. It shares nothing with the library but RFC 1321's definition.
Digest referenceDigest(const std::vector<unsigned char>& message,
                       const std::array<std::uint32_t, 4>& initial,
                       const std::array<std::uint32_t, 64>& constants) {
  // One row per round of 16 steps; the four amounts of a row repeat with step % 4.
  static constexpr int kRotation[4][4] = {
      {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  std::vector<unsigned char> padded = message;
  // Taken from the message before any padding is added, because the length field counts message
  // bits only.
  const std::uint64_t bits = static_cast<std::uint64_t>(message.size()) * 8;
  // The marker byte is always added, then zeros until 8 bytes are left in the block. A 56-byte
  // message becomes 57 bytes, is filled up to 120, and ends at 128 with the length field.
  padded.push_back(0x80);
  while (padded.size() % 64 != 56) padded.push_back(0);
  // Low byte first: j = 0 stores bits 0 to 7 of the bit count.
  for (int j = 0; j < 8; ++j) padded.push_back(static_cast<unsigned char>(bits >> (8 * j)));

  std::array<std::uint32_t, 4> h = initial;
  for (std::size_t block = 0; block < padded.size(); block += 64) {
    std::uint32_t x[16];
    for (int j = 0; j < 16; ++j) {
      const unsigned char* p = &padded[block + 4 * static_cast<std::size_t>(j)];
      // Built byte by byte, so the word is little-endian on any host and the pointer needs no
      // alignment.
      x[j] = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
             std::uint32_t{p[3]} << 24;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int step = 0; step < 64; ++step) {
      const int round = step / 16;
      std::uint32_t f = 0;
      int k = 0;
      switch (round) {
        case 0:
          f = (b & c) | (~b & d);
          k = step;
          break;
        case 1:
          f = (b & d) | (c & ~d);
          // Picks the message word for the step. Round 1 starts with (1 + 5 * 16) % 16 = 1, then
          // 6, then 11; step can be used without subtracting the round's start because 16 steps
          // add a multiple of 16.
          k = (1 + 5 * step) % 16;
          break;
        case 2:
          f = b ^ c ^ d;
          k = (5 + 3 * step) % 16;
          break;
        default:
          f = c ^ (b | ~d);
          k = (7 * step) % 16;
          break;
      }
      const std::uint32_t sum = a + f + x[k] + constants[static_cast<std::size_t>(step)];
      const int r = kRotation[round][step % 4];
      // The amounts run from 4 to 23, so neither shift is by 0 or by 32; a 32-bit shift by 32
      // would be undefined.
      const std::uint32_t rotated = (sum << r) | (sum >> (32 - r));
      // The order matters: each register takes its neighbour's old value, so b must change last.
      // The old a is already contained in sum.
      a = d;
      d = c;
      c = b;
      b = b + rotated;
    }
    // The block's result is added to the chaining words, not put in their place, and wraps modulo
    // 2^32. The next block starts from these sums.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  }
  Digest out;
  // Each word is written low byte first: output byte 5 is h[1] >> 8.
  for (int j = 0; j < 16; ++j)
    out[static_cast<std::size_t>(j)] =
        static_cast<unsigned char>(h[static_cast<std::size_t>(j / 4)] >> (8 * (j % 4)));
  return out;
}

// The constants as netclock/md5.h documents them.
Digest documentedNetclockDigest(const std::vector<unsigned char>& message) {
  std::array<std::uint32_t, 64> order{};
  // Reorders the standard table: entry 0 takes sine 11, entry 1 takes 48, entry 2 takes 85 % 64 =
  // 21. Since 37 is odd, it shares no factor with 64 and each sine is used exactly once.
  for (std::size_t k = 0; k < 64; ++k) order[k] = kRfc1321Sines[(37 * k + 11) % 64];
  return referenceDigest(message, {0x6E3C0B1D, 0x9A7F24C5, 0x2D58E6F0, 0xC1B3478A}, order);
}

std::vector<unsigned char> randomBytes(std::mt19937& rng, std::size_t n) {
  std::vector<unsigned char> out(n);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

// Appends message in runs whose lengths rng picks, from 0 up to 80 bytes.
template <typename Append>
void appendInRandomCuts(std::mt19937& rng, const std::vector<unsigned char>& message,
                        Append append) {
  std::size_t at = 0;
  while (at < message.size()) {
    // A run may be empty, which also exercises appends of length 0 in mid-message, or longer than
    // a 64-byte block. The remainder caps the last run, and an empty message leads to no append at
    // all.
    const std::size_t run = std::min<std::size_t>(rng() % 81, message.size() - at);
    append(message.data() + at, static_cast<std::int32_t>(run));
    at += run;
  }
}

TEST(Md5Rfc1321Build, ReproducesTheTestSuiteOfAppendixA5) {
  struct Case {
    std::string_view message;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The 62-byte message has no room left for marker and length in its first block, and the 80-byte
  // one fills a block before its tail, so the multi-block path is covered too.
  for (const Case& c : cases) {
    EXPECT_EQ(hex(rfcDigest(bytesOf(c.message))), c.digest) << '"' << c.message << '"';
  }
}

TEST(Md5Rfc1321Build, AgreesWithOpenSslOnEveryLengthUpTo300InRandomCuts) {
  std::mt19937 rng(1321);
  for (std::size_t n = 0; n <= 300; ++n) {
    const std::vector<unsigned char> message = randomBytes(rng, n);
    md5_state_s state;
    RfcMd5::init(&state);
    appendInRandomCuts(rng, message, [&](const unsigned char* p, std::int32_t len) {
      RfcMd5::append(&state, p, len);
    });
    Digest d;
    RfcMd5::finish(&state, d.data());
    ASSERT_EQ(hex(d), hex(opensslDigest(message))) << "length " << n;
  }
}

TEST(Md5Rfc1321Build, EmptyMessageIsOnePaddingBlockFromTheInitialWords) {
  // The initializer sets only the first byte and leaves the rest zero. That is exactly the padding
  // of an empty message, since its length field is zero as well.
  unsigned char block[64] = {0x80};
  std::uint32_t chain[4] = {kRfc1321.initial[0], kRfc1321.initial[1], kRfc1321.initial[2],
                            kRfc1321.initial[3]};
  RfcMd5::process(chain, block);
  Digest fromBlock;
  for (unsigned j = 0; j < 16; ++j)
    fromBlock[j] = static_cast<unsigned char>(chain[j / 4] >> (8 * (j % 4)));
  EXPECT_EQ(hex(fromBlock), hex(rfcDigest({})));
}

TEST(Md5Reference, MatchesOpenSslWithRfc1321Constants) {
  std::mt19937 rng(7);
  // The lengths sit on both sides of the points where the padding changes: 55 and 119 still fit
  // the length field into the current block, 56 and 120 need another one.
  for (std::size_t n : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 300u}) {
    const std::vector<unsigned char> message = randomBytes(rng, n);
    EXPECT_EQ(hex(referenceDigest(message, kRfc1321.initial, kRfc1321Sines)),
              hex(opensslDigest(message)))
        << "length " << n;
  }
}

TEST(Md5NetclockBuild, MatchesTheDocumentedConstantsOnEveryLengthUpTo300InRandomCuts) {
  std::mt19937 rng(4321);
  for (std::size_t n = 0; n <= 300; ++n) {
    const std::vector<unsigned char> message = randomBytes(rng, n);
    md5_state_s state;
    md5_init(&state);
    appendInRandomCuts(rng, message, [&](const unsigned char* p, std::int32_t len) {
      md5_append(&state, p, len);
    });
    Digest d;
    md5_finish(&state, d.data());
    ASSERT_EQ(hex(d), hex(documentedNetclockDigest(message))) << "length " << n;
  }
}

TEST(Md5NetclockBuild, DiffersFromStandardMd5) {
  std::mt19937 rng(99);
  for (std::size_t n : {0u, 1u, 3u, 56u, 64u, 1000u}) {
    const std::vector<unsigned char> message = randomBytes(rng, n);
    EXPECT_NE(hex(netclockDigest(message)), hex(opensslDigest(message))) << "length " << n;
  }
}

TEST(Md5NetclockBuild, DigestsOfFixedMessagesStayTheSame) {
  // Recorded from this build: the constants are fixed for all uses, so a change
  // here means digests stored by earlier versions no longer match.
  EXPECT_EQ(hex(netclockDigest(bytesOf(""))), "cd5d35d27d6232662b4b24fda9745e51");
  EXPECT_EQ(hex(netclockDigest(bytesOf("abc"))), "b4c9cadc6d9ff153940feacf1bb5c666");
}

TEST(Md5NetclockBuild, DigestDoesNotDependOnHowTheMessageIsCut) {
  std::mt19937 rng(200);
  const std::vector<unsigned char> message = randomBytes(rng, 200);
  const Digest whole = netclockDigest(message);

  md5_state_s state;
  md5_init(&state);
  std::size_t at = 0;
  // The cuts meet different buffer states: 1 leaves a partial block, 63 completes it, 64 is a
  // whole block with nothing pending, and 72 is a block plus 8 bytes left over. Together they make
  // the 200 bytes.
  for (std::int32_t run : {1, 63, 64, 72}) {
    md5_append(&state, message.data() + at, run);
    at += static_cast<std::size_t>(run);
  }
  Digest cut;
  md5_finish(&state, cut.data());
  EXPECT_EQ(hex(cut), hex(whole));

  md5_init(&state);
  // Every byte goes through the pending buffer, so no block is ever taken straight from the
  // caller's memory.
  for (unsigned char b : message) md5_append(&state, &b, 1);
  Digest bytewise;
  md5_finish(&state, bytewise.data());
  EXPECT_EQ(hex(bytewise), hex(whole));
}

TEST(Md5NetclockBuild, AppendOfZeroOrNegativeLengthChangesNothingAndReadsNothing) {
  md5_state_s state;
  md5_init(&state);
  const unsigned char some[5] = {1, 2, 3, 4, 5};
  md5_append(&state, some, 5);
  md5_state_s before;
  // memcpy also copies any padding bytes inside the struct, which an assignment need not do; the
  // memcmp below compares those too.
  std::memcpy(&before, &state, sizeof state);
  // INT32_MIN is included because it has no positive counterpart in 32 bits. The null pointer
  // makes any attempt to read input likely to crash the test.
  for (std::int32_t length : {0, -1, -64, INT32_MIN}) {
    md5_append(&state, nullptr, length);
    EXPECT_EQ(std::memcmp(&before, &state, sizeof state), 0) << "length " << length;
  }
}

TEST(Md5NetclockBuild, PaddingBoundariesNeedOneOrTwoBlocks) {
  struct Case {
    std::size_t length;
    // finish runs its padding and length field through the same counter, so the final count covers
    // whole blocks: 55 + 1 + 8 = 64 bytes, or 512 bits.
    std::uint32_t bitsAfterFinish;
  };
  // 55 bytes take 1 padding byte (one block); 56 take 64 and 64 take 56 (two blocks).
  const Case cases[] = {{55, 64 * 8}, {56, 128 * 8}, {64, 128 * 8}, {3, 64 * 8}};
  std::mt19937 rng(55);
  for (const Case& c : cases) {
    const std::vector<unsigned char> message = randomBytes(rng, c.length);
    md5_state_s state;
    md5_init(&state);
    md5_append(&state, message.data(), static_cast<std::int32_t>(message.size()));
    Digest d;
    md5_finish(&state, d.data());
    EXPECT_EQ(state.bit_count[0], c.bitsAfterFinish) << "length " << c.length;
    EXPECT_EQ(hex(d), hex(documentedNetclockDigest(message))) << "length " << c.length;
  }
}

TEST(Md5NetclockBuild, LengthFieldCountsBitsLittleEndian) {
  md5_state_s state;
  md5_init(&state);
  const unsigned char three[3] = {'a', 'b', 'c'};
  md5_append(&state, three, 3);
  Digest d;
  md5_finish(&state, d.data());
  // Three bytes are 24 bits, 0x18 in the lowest byte. The field takes the last 8 bytes of the
  // final block, which is still in pending after finish.
  const unsigned char field[8] = {0x18, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(state.pending + 56, field, 8), 0);
}

TEST(Md5NetclockBuild, BitCountCarriesIntoTheHighWord) {
  // State as after 2^29 - 1 bytes: 63 bytes pending, the low bit word 8 short of wrapping.
  for (std::int32_t firstRun : {1, 2}) {
    md5_state_s state;
    md5_init(&state);
    // The counter is set directly instead of hashing half a gigabyte. Its value divided by 8
    // leaves 63 modulo 64, so the first byte completes a block. One byte brings the low word
    // exactly to 0 and the second to 8; a single append of two passes zero in one addition. Both
    // ways must carry once.
    state.bit_count[0] = 0xFFFFFFF8u;
    const unsigned char two[2] = {7, 9};
    md5_append(&state, two, firstRun);
    if (firstRun == 1) md5_append(&state, two + 1, 1);
    EXPECT_EQ(state.bit_count[0], 8u) << "first run " << firstRun;
    EXPECT_EQ(state.bit_count[1], 1u) << "first run " << firstRun;
  }
}

TEST(Md5NetclockBuild, MisalignedInputGivesTheSameDigest) {
  std::mt19937 rng(3);
  const std::vector<unsigned char> message = randomBytes(rng, 1000);
  const Digest aligned = netclockDigest(message);
  // Shift 4 still falls on a 32-bit boundary, while the other shifts put the input's words across
  // one.
  for (std::size_t shift = 1; shift < 8; ++shift) {
    std::vector<unsigned char> shifted(message.size() + shift);
    std::memcpy(shifted.data() + shift, message.data(), message.size());
    EXPECT_EQ(hex(netclockDigest(shifted.data() + shift, message.size())), hex(aligned))
        << "shift " << shift;
  }
}

TEST(Md5NetclockBuild, SecondFinishContinuesFromThePaddedState) {
  std::mt19937 rng(11);
  const std::vector<unsigned char> message = randomBytes(rng, 70);
  md5_state_s state;
  md5_init(&state);
  md5_append(&state, message.data(), static_cast<std::int32_t>(message.size()));
  Digest first, second;
  md5_finish(&state, first.data());
  // Called on the same state without a new init, so it pads once more, after the 128 bytes that
  // the first finish completed.
  md5_finish(&state, second.data());

  // After the first finish the state is that of the message, its padding and
  // its length field appended as plain bytes.
  std::vector<unsigned char> extended = message;
  // Rebuilds those bytes by hand: 70 message bytes, the marker, 49 zeros and the length field make
  // 128. The 560 message bits are 0x230, stored as 0x30, 0x02 and six zeros.
  extended.push_back(0x80);
  while (extended.size() % 64 != 56) extended.push_back(0);
  for (int j = 0; j < 8; ++j)
    extended.push_back(static_cast<unsigned char>(std::uint64_t{70 * 8} >> (8 * j)));
  EXPECT_EQ(hex(first), hex(documentedNetclockDigest(message)));
  EXPECT_EQ(hex(second), hex(documentedNetclockDigest(extended)));
}

}  // namespace
