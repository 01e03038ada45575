// AEAD_AES_SIV_CMAC_256 (RFC 5297 SIV with AES-CMAC-128 and AES-CTR-128, 32-byte key)
// over byte spans, as NTS uses it to protect NTP packets.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace netclock::nts {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadTagSize = 16;

using AeadKey = std::array<unsigned char, kAeadKeySize>;
using ByteView = std::span<const unsigned char>;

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
