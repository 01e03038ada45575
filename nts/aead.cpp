// SPDX-License-Identifier: MIT
// AES-SIV on OpenSSL 3: the "AES-128-SIV" cipher for non-empty plaintexts, and S2V
// computed here with EVP_MAC CMAC for the empty plaintext that OpenSSL 3.0 refuses
// to seal (an NTS request has exactly that). Keyed contexts are made once per key, on
// first use, and copied per operation.
#include "nts/aead.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

namespace netclock::nts {
namespace {

// Seals and opens byte spans under a SivKey, which picks one of two routes by whether the
// plaintext is empty. Both routes start from a context in SivKey::State that is keyed on first
// use, then duplicate it, so the keyed one stays unchanged for later and concurrent calls. Sizes
// and components are checked once, in SivKey::seal and SivKey::open, and the helpers below rely on
// that. Those two also wipe the output on failure, so a helper may fail midway and just return
// false. The free functions build a SivKey for a single call.
constexpr std::size_t kHalfKey = kAeadKeySize / 2;
constexpr std::size_t kMaxLength = INT_MAX;

using Block = std::array<unsigned char, 16>;

// Fetched once; OpenSSL's fetched algorithms may be shared between threads.
EVP_CIPHER* sivCipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-SIV", nullptr);
  return cipher;
}

EVP_MAC* cmacAlgorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  return mac;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

bool usable(std::span<const ByteView> associated, std::size_t dataLength) {
  // OpenSSL's cipher calls take int lengths, so this bound is what makes the later casts to int
  // lossless. An empty list of components passes; an empty component does not.
  if (dataLength > kMaxLength) return false;
  return std::all_of(associated.begin(), associated.end(),
                     [](ByteView part) { return !part.empty() && part.size() <= kMaxLength; });
}

// The doubling in GF(2^128) that S2V uses between components.
Block doubled(const Block& in) {
  Block out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The byte to the right supplies its top bit: 0x01 followed by 0x80 gives (0x02 | 1) = 0x03.
    // The last byte shifts in a 0.
    const unsigned char carry = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1] >> 7) : 0;
    out[i] = static_cast<unsigned char>((in[i] << 1) | carry);
  }
  // The bit shifted out at the top is folded back by the field's polynomial. A block of 0x80 and
  // fifteen zero bytes doubles to fifteen zero bytes and 0x87.
  if ((in[0] & 0x80) != 0) out[15] ^= 0x87;
  return out;
}

void xorInto(Block& target, const Block& other) {
  for (std::size_t i = 0; i < target.size(); ++i) target[i] ^= other[i];
}

// One CMAC over data with the key the context was set up with.
bool cmac(EVP_MAC_CTX* ctx, ByteView data, Block& out) {
  std::size_t written = 0;
  // A null key keeps the one already set and only restarts the MAC, so one context can serve
  // several messages in turn.
  return EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
         EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
         EVP_MAC_final(ctx, out.data(), &written, out.size()) == 1 && written == out.size();
}

CipherCtx keyedCipher(const AeadKey& key, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || sivCipher() == nullptr) return nullptr;
  // The whole 32-byte key goes in, as SIV takes its MAC half and its CTR half together. No IV is
  // given: SIV derives it from the input.
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), sivCipher(), nullptr, key.data(), nullptr)
                         : EVP_DecryptInit_ex(ctx.get(), sivCipher(), nullptr, key.data(), nullptr);
  return ok == 1 ? std::move(ctx) : nullptr;
}

MacCtx keyedCmac(const AeadKey& key) {
  if (cmacAlgorithm() == nullptr) return nullptr;
  MacCtx ctx(EVP_MAC_CTX_new(cmacAlgorithm()));
  if (!ctx) return nullptr;
  char cbc[] = "AES-128-CBC";
  // The parameter wants a writable char pointer, hence the local array, which must live until the
  // init below. Length 0 makes OpenSSL measure the string.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cbc, 0),
                               OSSL_PARAM_construct_end()};
  // Only the first 16 bytes of the key are used here: SIV's K1, the S2V half.
  return EVP_MAC_init(ctx.get(), key.data(), kHalfKey, params) == 1 ? std::move(ctx) : nullptr;
}

CipherCtx copyOf(EVP_CIPHER_CTX* source) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), source) != 1) return nullptr;
  return ctx;
}

bool addComponents(EVP_CIPHER_CTX* ctx, std::span<const ByteView> associated, bool encrypt) {
  for (const ByteView part : associated) {
    // A null output marks the input as associated data. Each call is one S2V component, so the
    // boundaries count: "ab", "c" authenticates differently from "a", "bc".
    int ignored = 0;
    const int length = static_cast<int>(part.size());
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &ignored, part.data(), length)
                           : EVP_DecryptUpdate(ctx, nullptr, &ignored, part.data(), length);
    if (ok != 1) return false;
  }
  return true;
}

}  // namespace

// A plain memset before the storage ends could be optimised away; OPENSSL_cleanse is not.
AeadKey::~AeadKey() { OPENSSL_cleanse(data(), size()); }

// Each context is made on first use: a key that only seals empty plaintexts (an NTS
// request) needs the CMAC alone, one that only opens replies the decrypting cipher.
struct SivKey::State {
  explicit State(const AeadKey& raw) : key(raw) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const CipherCtx& encrypt() const {
    // A null result also counts as done: a failed setup is not retried, and each later call sees
    // null again.
    std::call_once(encryptOnce, [this] { encryptCtx = keyedCipher(key, true); });
    return encryptCtx;
  }
  const CipherCtx& decrypt() const {
    std::call_once(decryptOnce, [this] { decryptCtx = keyedCipher(key, false); });
    return decryptCtx;
  }
  // CMAC with K1, and the CMAC of the zero block where every S2V starts.
  const MacCtx& s2v(Block& zeroMac) const {
    std::call_once(s2vOnce, [this] {
      s2vCtx = keyedCmac(key);
      const Block zero{};
      // Dropping the context when the zero block fails leaves callers one thing to test, the
      // returned pointer. zeroMac means something only when that is not null.
      if (s2vCtx && !cmac(s2vCtx.get(), zero, zeroMacValue)) s2vCtx.reset();
    });
    zeroMac = zeroMacValue;
    return s2vCtx;
  }

 private:
  AeadKey key;
  // Mutable because the const accessors fill these lazily. Each flag orders the write of its
  // context before the reads by other threads, and after that they are only read.
  mutable std::once_flag encryptOnce, decryptOnce, s2vOnce;
  mutable CipherCtx encryptCtx, decryptCtx;
  mutable MacCtx s2vCtx;
  mutable Block zeroMacValue{};
};

namespace {

// S2V (RFC 5297 2.4) over the components followed by an empty plaintext.
bool s2vOfEmptyPlaintext(const SivKey::State& state, std::span<const ByteView> associated,
                         Block& tag) {
  Block d;
  const MacCtx& keyed = state.s2v(d);
  if (!keyed) return false;
  // One duplicate per call is enough, since cmac restarts it for every component.
  const MacCtx ctx(EVP_MAC_CTX_dup(keyed.get()));
  if (!ctx) return false;
  // With components A and N, d goes from CMAC(0) to dbl(CMAC(0)) ^ CMAC(A), then to dbl of that ^
  // CMAC(N). The order of the components therefore changes the tag.
  for (const ByteView part : associated) {
    Block mac;
    if (!cmac(ctx.get(), part, mac)) return false;
    d = doubled(d);
    xorInto(d, mac);
  }
  // A final string shorter than 16 bytes is padded and xored into one more doubling. An empty one
  // pads to 0x80 and fifteen zeros, so only the first byte changes.
  Block last = doubled(d);
  last[0] ^= 0x80;  // the padding of the empty final string
  return cmac(ctx.get(), last, tag);
}

bool sealNonEmpty(const SivKey::State& state, std::span<const ByteView> associated,
                  ByteView plaintext, std::span<unsigned char> out) {
  const CipherCtx& keyed = state.encrypt();
  if (!keyed) return false;
  const CipherCtx ctx = copyOf(keyed.get());
  if (!ctx) return false;
  int written = 0;
  int finalWritten = 0;
  // The components must go in before the plaintext, and the tag can be read only after the final
  // call. For 20 bytes of plaintext, out holds the tag in bytes 0 to 15 and the ciphertext in 16
  // to 35.
  return addComponents(ctx.get(), associated, true) &&
         EVP_EncryptUpdate(ctx.get(), out.data() + kAeadTagSize, &written, plaintext.data(),
                           static_cast<int>(plaintext.size())) == 1 &&
         static_cast<std::size_t>(written) == plaintext.size() &&
         EVP_EncryptFinal_ex(ctx.get(), out.data() + kAeadTagSize + written, &finalWritten) == 1 &&
         finalWritten == 0 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                             out.data()) == 1;
}

bool openNonEmpty(const SivKey::State& state, std::span<const ByteView> associated, ByteView sealed,
                  std::span<unsigned char> out) {
  const CipherCtx& keyed = state.decrypt();
  if (!keyed) return false;
  const CipherCtx ctx = copyOf(keyed.get());
  if (!ctx) return false;
  // The ctrl takes a writable pointer but only copies the tag.
  Block tag;
  std::memcpy(tag.data(), sealed.data(), kAeadTagSize);
  const ByteView ciphertext = sealed.subspan(kAeadTagSize);
  int written = 0;
  int finalWritten = 0;
  // The tag is set first because it is also the IV that decryption starts from. A mismatch makes a
  // later step fail, and SivKey::open then wipes whatever was written to out.
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize),
                             tag.data()) == 1 &&
         addComponents(ctx.get(), associated, false) &&
         EVP_DecryptUpdate(ctx.get(), out.data(), &written, ciphertext.data(),
                           static_cast<int>(ciphertext.size())) == 1 &&
         static_cast<std::size_t>(written) == ciphertext.size() &&
         EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &finalWritten) == 1 &&
         finalWritten == 0;
}

}  // namespace

std::optional<SivKey> SivKey::create(const AeadKey& key) noexcept {
  // Tests only that the algorithms can be fetched; the key is copied into State and not yet given
  // to OpenSSL.
  if (sivCipher() == nullptr || cmacAlgorithm() == nullptr) return std::nullopt;
  auto state = std::unique_ptr<State>(new (std::nothrow) State(key));
  if (!state) return std::nullopt;
  return SivKey(std::move(state));
}

SivKey::SivKey(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
// Defaulted here, where State is complete, as the unique_ptr needs to destroy it. A moved-from
// SivKey holds null, and its seal and open answer false.
SivKey::SivKey(SivKey&&) noexcept = default;
SivKey& SivKey::operator=(SivKey&&) noexcept = default;
SivKey::~SivKey() = default;

bool SivKey::seal(std::span<const ByteView> associated, ByteView plaintext,
                  std::span<unsigned char> out) const noexcept {
  // The tests run left to right, so a null state_ is never dereferenced and no helper sees a wrong
  // size.
  bool ok = state_ && out.size() == kAeadTagSize + plaintext.size() &&
            usable(associated, plaintext.size());
  if (ok && plaintext.empty()) {
    Block tag;
    ok = s2vOfEmptyPlaintext(*state_, associated, tag);
    if (ok) std::memcpy(out.data(), tag.data(), kAeadTagSize);
  } else if (ok) {
    ok = sealNonEmpty(*state_, associated, plaintext, out);
  }
  if (!ok) OPENSSL_cleanse(out.data(), out.size());
  return ok;
}

bool SivKey::open(std::span<const ByteView> associated, ByteView sealed,
                  std::span<unsigned char> out) const noexcept {
  // The tag length is tested before it is subtracted: 10 sealed bytes would otherwise wrap to a
  // huge size.
  bool ok = state_ && sealed.size() >= kAeadTagSize && out.size() == sealed.size() - kAeadTagSize &&
            usable(associated, sealed.size());
  if (ok && out.empty()) {
    Block tag;
    // With nothing to decrypt, opening means computing the tag again and comparing it, in a time
    // that does not depend on where the bytes differ.
    ok = s2vOfEmptyPlaintext(*state_, associated, tag) &&
         CRYPTO_memcmp(tag.data(), sealed.data(), kAeadTagSize) == 0;
  } else if (ok) {
    ok = openNonEmpty(*state_, associated, sealed, out);
  }
  if (!ok) OPENSSL_cleanse(out.data(), out.size());
  return ok;
}

bool seal(const AeadKey& key, std::span<const ByteView> associated, ByteView plaintext,
          std::span<unsigned char> out) noexcept {
  // Repeats the key setup on every call; for many messages under one key, keep a SivKey instead.
  const auto prepared = SivKey::create(key);
  if (!prepared) {
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  return prepared->seal(associated, plaintext, out);
}

bool open(const AeadKey& key, std::span<const ByteView> associated, ByteView sealed,
          std::span<unsigned char> out) noexcept {
  const auto prepared = SivKey::create(key);
  // SivKey::open is not reached on this path, so out is wiped here to keep the same promise.
  if (!prepared) {
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  return prepared->open(associated, sealed, out);
}

}  // namespace netclock::nts
