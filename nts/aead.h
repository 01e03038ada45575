// SPDX-License-Identifier: MIT
// AEAD_AES_SIV_CMAC_256 (RFC 5297 SIV with AES-CMAC-128 and AES-CTR-128, 32-byte key)
// over byte spans, as NTS uses it to protect NTP packets.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

namespace netclock::nts {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadTagSize = 16;

// A raw key. Its bytes are wiped when it ends, so that none of the copies that carry
// a key from the key exchange into a SivKey outlives its use in memory.
struct AeadKey : std::array<unsigned char, kAeadKeySize> {
  ~AeadKey();
};
using ByteView = std::span<const unsigned char>;

// A key set up once for many operations. OpenSSL's per-key work (the key schedules,
// the first S2V block) is done at the first operation that needs it, for that kind of
// operation only; each seal or open then copies that state, which costs a fraction of
// it. Safe to use from several threads. An association keeps one per direction for
// the life of its NTS-KE session; the raw key is wiped when the SivKey ends.
class SivKey {
 public:
  // None when OpenSSL lacks AES-SIV or CMAC, or memory runs out; a key OpenSSL then
  // refuses makes every seal and open answer false.
  static std::optional<SivKey> create(const AeadKey& key) noexcept;
  SivKey(SivKey&&) noexcept;
  SivKey& operator=(SivKey&&) noexcept;
  ~SivKey();

  // As the free functions below.
  bool seal(std::span<const ByteView> associated, ByteView plaintext,
            std::span<unsigned char> out) const noexcept;
  bool open(std::span<const ByteView> associated, ByteView sealed,
            std::span<unsigned char> out) const noexcept;

  struct State;

 private:
  explicit SivKey(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// Seals plaintext under key. `associated` lists the S2V components in order, each
// non-empty; NTS passes the packet before the authenticator, then the nonce. Writes
// the synthetic IV (tag) followed by the ciphertext into out, which must be exactly
// kAeadTagSize + plaintext.size() long. Works for an empty plaintext too. False (and
// out zeroed) on a wrong size, an empty component, or a failure inside OpenSSL.
// Pure and thread-safe.
bool seal(const AeadKey& key, std::span<const ByteView> associated, ByteView plaintext,
          std::span<unsigned char> out) noexcept;

// Opens tag ‖ ciphertext sealed as above; writes the plaintext into out, which must be
// exactly sealed.size() - kAeadTagSize long. False when it does not authenticate (or
// on the same misuse as seal); out is then zeroed, never partly decrypted.
bool open(const AeadKey& key, std::span<const ByteView> associated, ByteView sealed,
          std::span<unsigned char> out) noexcept;

}  // namespace netclock::nts
