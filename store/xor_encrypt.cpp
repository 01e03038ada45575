// SPDX-License-Identifier: MIT
// The XOR scrambler: key expansion into a per-position pattern, and Encrypt and
// Decrypt worked sixteen bytes at a time.
#include "netclock/xor_encrypt.h"

#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/log.h"

namespace {

// The widest pattern window that Encrypt and Decrypt read in one load.
constexpr std::int32_t kWindow = 16;

#if defined(__SSE2__)
__m128i load128(const unsigned char* p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

void store128(unsigned char* p, __m128i v) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Byte 15 of v in all sixteen bytes, with SSE2 shuffles only.
__m128i broadcastLastByte(__m128i v) noexcept {
  const __m128i pairs = _mm_unpackhi_epi8(v, v);
  return _mm_shuffle_epi32(_mm_shufflehi_epi16(pairs, 0xFF), 0xFF);
}
#endif

// Writes K(j) ^ mask for j in [0, count) of a key of n bytes.
// Indices in 64 bits: i + 3s reaches nearly 2n, past INT32_MAX for the longest keys.
void expandKey(const unsigned char* key, std::int32_t keyLength, unsigned char* pattern,
               std::int32_t count) noexcept {
  const auto n = static_cast<std::uint64_t>(keyLength);
  const std::uint64_t s = n / 4;
  for (std::uint64_t j = 0; j < static_cast<std::uint64_t>(count); ++j) {
    const std::uint64_t i = j % n;
    pattern[j] = static_cast<unsigned char>(key[i] ^ key[(i + s) % n] ^ key[(i + 2 * s) % n] ^
                                            key[(i + 3 * s) % n] ^ ZRXOREncrypt::kMaskByte);
  }
}

std::int32_t periodFor(std::int32_t n) noexcept {
  return n >= kWindow ? n : n * ((kWindow + n - 1) / n);
}

}  // namespace

ZRXOREncrypt::ZRXOREncrypt() noexcept {
  assignDefaultKey();
}

ZRXOREncrypt::ZRXOREncrypt(const unsigned char* key, std::int32_t keyLength) noexcept {
  if (key == nullptr || keyLength < 1) {
    assignDefaultKey();
  } else {
    assignKey(key, keyLength);
  }
}

ZRXOREncrypt::ZRXOREncrypt(const ZRXOREncrypt& other) noexcept {
  *this = other;
}

ZRXOREncrypt& ZRXOREncrypt::operator=(const ZRXOREncrypt& other) noexcept {
  if (this == &other) return *this;
  const std::int32_t size = other.period_ + kWindow;
  if (size <= kLocalCapacity) {
    heap_.reset();
    std::memcpy(local_, other.local_, static_cast<std::size_t>(size));
  } else {
    try {
      auto copy = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(size));
      std::memcpy(copy.get(), other.heap_.get(), static_cast<std::size_t>(size));
      heap_ = std::move(copy);
    } catch (const std::bad_alloc&) {
      netclock::platform::logMessage(netclock::LogLevel::Error, "xor",
                                     "out of memory: a copied scrambler has the default key");
      assignDefaultKey();
      return *this;
    }
  }
  period_ = other.period_;
  return *this;
}

ZRXOREncrypt::~ZRXOREncrypt() = default;

void ZRXOREncrypt::assignDefaultKey() noexcept {
  assignKey(kDefaultKey.data(), static_cast<std::int32_t>(kDefaultKey.size()));
}

void ZRXOREncrypt::assignKey(const unsigned char* key, std::int32_t keyLength) noexcept {
  const std::int32_t period = periodFor(keyLength);
  // A key long enough to overflow the pattern size is far beyond any real key;
  // it takes the same fallback as a failed allocation.
  if (period > INT32_MAX - kWindow) {
    assignDefaultKey();
    return;
  }
  const std::int32_t size = period + kWindow;
  if (size <= kLocalCapacity) {
    heap_.reset();
    expandKey(key, keyLength, local_, size);
  } else {
    try {
      heap_ = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      netclock::platform::logMessage(netclock::LogLevel::Error, "xor",
                                     "out of memory: the scrambler has the default key");
      assignDefaultKey();
      return;
    }
    expandKey(key, keyLength, heap_.get(), size);
  }
  period_ = period;
}

// The chain out[i] = v[i] ^ out[i - 1] with v[i] = in[i] ^ pattern is a prefix
// XOR. Within a 16-byte vector four byte shifts give it; across vectors only the
// broadcast last byte is carried, and that carry is updated from each vector's own
// prefix, so the serial chain is one XOR per sixteen bytes.
void ZRXOREncrypt::Encrypt(const unsigned char* in, unsigned char* out,
                           std::int32_t length) const noexcept {
  if (length <= 0) return;
  const unsigned char* pat = pattern();
  const auto n = static_cast<std::size_t>(length);
  const auto period = static_cast<std::size_t>(period_);
  std::size_t i = 0;
  std::size_t at = 0;  // i modulo period
  unsigned char last = 0;
#if defined(__SSE2__)
  __m128i carry = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_xor_si128(load128(in + i), load128(pat + at));
    v = _mm_xor_si128(v, _mm_slli_si128(v, 1));
    v = _mm_xor_si128(v, _mm_slli_si128(v, 2));
    v = _mm_xor_si128(v, _mm_slli_si128(v, 4));
    v = _mm_xor_si128(v, _mm_slli_si128(v, 8));
    store128(out + i, _mm_xor_si128(v, carry));
    carry = _mm_xor_si128(carry, broadcastLastByte(v));
    at += 16;
    if (at >= period) at -= period;
  }
  last = static_cast<unsigned char>(_mm_cvtsi128_si32(carry));
#endif
  for (; i < n; ++i) {
    last = static_cast<unsigned char>(in[i] ^ pat[at] ^ last);
    out[i] = last;
    if (++at == period) at = 0;
  }
}

// Restoring needs no chain: out[i] depends only on in[i], in[i - 1] and the
// pattern. Going forward, in place, the previous input byte is kept from the
// vector read before it was overwritten.
void ZRXOREncrypt::Decrypt(const unsigned char* in, unsigned char* out,
                           std::int32_t length) const noexcept {
  if (length <= 0) return;
  const unsigned char* pat = pattern();
  const auto n = static_cast<std::size_t>(length);
  const auto period = static_cast<std::size_t>(period_);
  std::size_t i = 0;
  std::size_t at = 0;
  unsigned char previous = 0;
#if defined(__SSE2__)
  __m128i before = _mm_setzero_si128();  // the previous vector's last byte, in byte 0
  for (; i + 16 <= n; i += 16) {
    const __m128i w = load128(in + i);
    const __m128i shifted = _mm_or_si128(_mm_slli_si128(w, 1), before);
    store128(out + i, _mm_xor_si128(_mm_xor_si128(w, shifted), load128(pat + at)));
    before = _mm_srli_si128(w, 15);
    at += 16;
    if (at >= period) at -= period;
  }
  previous = static_cast<unsigned char>(_mm_cvtsi128_si32(before));
#endif
  for (; i < n; ++i) {
    const unsigned char scrambled = in[i];
    out[i] = static_cast<unsigned char>(scrambled ^ previous ^ pat[at]);
    previous = scrambled;
    if (++at == period) at = 0;
  }
}
