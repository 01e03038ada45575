// SPDX-License-Identifier: MIT
// The MD5-structured digest, parameterised by its initial chaining words and the
// additive constant of each step, so one source serves netclock's digest and RFC 1321's.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "netclock/md5.h"

namespace netclock::store {

struct Md5Constants {
  std::array<std::uint32_t, 4> initial;
  // The additive constant of each step, in RFC 1321's step order.
  std::array<std::uint32_t, 64> step;
};

// RFC 1321's additive constants: floor(2^32 * |sin(j + 1)|) for j = 0..63.
inline constexpr std::array<std::uint32_t, 64> kRfc1321Sines = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391,
};

template <const Md5Constants& C>
class Md5 {
 public:
  static void init(md5_state_s* state) {
    state->bit_count[0] = 0;
    state->bit_count[1] = 0;
    for (int i = 0; i < 4; ++i) state->chain[i] = C.initial[static_cast<std::size_t>(i)];
  }

  static void append(md5_state_s* state, const unsigned char* data, std::int32_t length) {
    if (length <= 0) return;
    auto left = static_cast<std::uint32_t>(length);
    const std::uint32_t offset = (state->bit_count[0] >> 3) & 63u;
    const std::uint32_t bits = left << 3;
    state->bit_count[1] += left >> 29;
    state->bit_count[0] += bits;
    if (state->bit_count[0] < bits) ++state->bit_count[1];

    if (offset != 0) {
      const std::uint32_t copy = offset + left > 64 ? 64 - offset : left;
      std::memcpy(state->pending + offset, data, copy);
      if (offset + copy < 64) return;
      data += copy;
      left -= copy;
      process(state->chain, state->pending);
    }
    for (; left >= 64; data += 64, left -= 64) process(state->chain, data);
    if (left > 0) std::memcpy(state->pending, data, left);
  }

  static void finish(md5_state_s* state, unsigned char digest[16]) {
    static constexpr unsigned char kPad[64] = {0x80};
    unsigned char length[8];
    for (unsigned j = 0; j < 8; ++j)
      length[j] = static_cast<unsigned char>(state->bit_count[j / 4] >> (8 * (j % 4)));
    const std::uint32_t padLength = 1 + ((55 - (state->bit_count[0] >> 3)) & 63u);
    append(state, kPad, static_cast<std::int32_t>(padLength));
    append(state, length, 8);
    for (unsigned j = 0; j < 16; ++j)
      digest[j] = static_cast<unsigned char>(state->chain[j / 4] >> (8 * (j % 4)));
  }

  // Compresses one 64-byte block at any alignment: the word loads go through
  // memcpy, which the compiler turns into plain loads where they are allowed.
  static void process(std::uint32_t chain[4], const unsigned char* block) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = loadLittleEndian(block + 4 * i);
    std::uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3];

    stepF<0, 0, 7>(a, b, c, d, x);
    stepF<1, 1, 12>(d, a, b, c, x);
    stepF<2, 2, 17>(c, d, a, b, x);
    stepF<3, 3, 22>(b, c, d, a, x);
    stepF<4, 4, 7>(a, b, c, d, x);
    stepF<5, 5, 12>(d, a, b, c, x);
    stepF<6, 6, 17>(c, d, a, b, x);
    stepF<7, 7, 22>(b, c, d, a, x);
    stepF<8, 8, 7>(a, b, c, d, x);
    stepF<9, 9, 12>(d, a, b, c, x);
    stepF<10, 10, 17>(c, d, a, b, x);
    stepF<11, 11, 22>(b, c, d, a, x);
    stepF<12, 12, 7>(a, b, c, d, x);
    stepF<13, 13, 12>(d, a, b, c, x);
    stepF<14, 14, 17>(c, d, a, b, x);
    stepF<15, 15, 22>(b, c, d, a, x);

    stepG<1, 16, 5>(a, b, c, d, x);
    stepG<6, 17, 9>(d, a, b, c, x);
    stepG<11, 18, 14>(c, d, a, b, x);
    stepG<0, 19, 20>(b, c, d, a, x);
    stepG<5, 20, 5>(a, b, c, d, x);
    stepG<10, 21, 9>(d, a, b, c, x);
    stepG<15, 22, 14>(c, d, a, b, x);
    stepG<4, 23, 20>(b, c, d, a, x);
    stepG<9, 24, 5>(a, b, c, d, x);
    stepG<14, 25, 9>(d, a, b, c, x);
    stepG<3, 26, 14>(c, d, a, b, x);
    stepG<8, 27, 20>(b, c, d, a, x);
    stepG<13, 28, 5>(a, b, c, d, x);
    stepG<2, 29, 9>(d, a, b, c, x);
    stepG<7, 30, 14>(c, d, a, b, x);
    stepG<12, 31, 20>(b, c, d, a, x);

    stepH<5, 32, 4>(a, b, c, d, x);
    stepH<8, 33, 11>(d, a, b, c, x);
    stepH<11, 34, 16>(c, d, a, b, x);
    stepH<14, 35, 23>(b, c, d, a, x);
    stepH<1, 36, 4>(a, b, c, d, x);
    stepH<4, 37, 11>(d, a, b, c, x);
    stepH<7, 38, 16>(c, d, a, b, x);
    stepH<10, 39, 23>(b, c, d, a, x);
    stepH<13, 40, 4>(a, b, c, d, x);
    stepH<0, 41, 11>(d, a, b, c, x);
    stepH<3, 42, 16>(c, d, a, b, x);
    stepH<6, 43, 23>(b, c, d, a, x);
    stepH<9, 44, 4>(a, b, c, d, x);
    stepH<12, 45, 11>(d, a, b, c, x);
    stepH<15, 46, 16>(c, d, a, b, x);
    stepH<2, 47, 23>(b, c, d, a, x);

    stepI<0, 48, 6>(a, b, c, d, x);
    stepI<7, 49, 10>(d, a, b, c, x);
    stepI<14, 50, 15>(c, d, a, b, x);
    stepI<5, 51, 21>(b, c, d, a, x);
    stepI<12, 52, 6>(a, b, c, d, x);
    stepI<3, 53, 10>(d, a, b, c, x);
    stepI<10, 54, 15>(c, d, a, b, x);
    stepI<1, 55, 21>(b, c, d, a, x);
    stepI<8, 56, 6>(a, b, c, d, x);
    stepI<15, 57, 10>(d, a, b, c, x);
    stepI<6, 58, 15>(c, d, a, b, x);
    stepI<13, 59, 21>(b, c, d, a, x);
    stepI<4, 60, 6>(a, b, c, d, x);
    stepI<11, 61, 10>(d, a, b, c, x);
    stepI<2, 62, 15>(c, d, a, b, x);
    stepI<9, 63, 21>(b, c, d, a, x);

    chain[0] += a;
    chain[1] += b;
    chain[2] += c;
    chain[3] += d;
  }

 private:
  static std::uint32_t loadLittleEndian(const unsigned char* p) {
    if constexpr (std::endian::native == std::endian::little) {
      std::uint32_t w;
      std::memcpy(&w, p, 4);
      return w;
    } else {
      return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
             static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
  }

  // Each step adds the message word and constant first: they do not depend on the
  // previous step, so only the auxiliary function sits on the serial chain.
  template <unsigned K, unsigned S, int R>
  static void stepF(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                    const std::uint32_t* x) {
    a += x[K] + C.step[S];
    a += d ^ (b & (c ^ d));
    a = std::rotl(a, R) + b;
  }

  // (b & d) | (c & ~d) as a sum of two terms with no common bit: the c-term is
  // ready before b, which shortens the chain by one operation.
  template <unsigned K, unsigned S, int R>
  static void stepG(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                    const std::uint32_t* x) {
    a += x[K] + C.step[S];
    a += c & ~d;
    a += b & d;
    a = std::rotl(a, R) + b;
  }

  template <unsigned K, unsigned S, int R>
  static void stepH(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                    const std::uint32_t* x) {
    a += x[K] + C.step[S];
    a += b ^ c ^ d;
    a = std::rotl(a, R) + b;
  }

  template <unsigned K, unsigned S, int R>
  static void stepI(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                    const std::uint32_t* x) {
    a += x[K] + C.step[S];
    a += c ^ (b | ~d);
    a = std::rotl(a, R) + b;
  }
};

}  // namespace netclock::store
