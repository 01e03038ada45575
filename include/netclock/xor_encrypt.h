// SPDX-License-Identifier: MIT
// ZRXOREncrypt: a keyed, chained XOR scrambler for byte buffers. It obfuscates;
// it does not protect anything.
#ifndef NETCLOCK_XOR_ENCRYPT_H
#define NETCLOCK_XOR_ENCRYPT_H

#include <array>
#include <cstdint>
#include <memory>

#include "netclock/export.h"

// NOT ENCRYPTION. The transform is reversible by anyone who has this header: the
// default key and mask below are public, and even with a key of your own one
// known plain byte and its scrambled byte give the key byte of that position.
// Use it to keep bytes from being readable at a glance, never for secrecy.
//
// For a key of n bytes, stride s = n / 4 (rounded down), and position i counted
// from 0 at the start of each call:
//   K(i)   = key[i % n] ^ key[(i + s) % n] ^ key[(i + 2s) % n] ^ key[(i + 3s) % n]
//   out[0] = in[0] ^ kMaskByte ^ K(0)
//   out[i] = in[i] ^ kMaskByte ^ K(i) ^ out[i - 1]        (Encrypt)
// and Decrypt is its exact inverse: out[i] = in[i] ^ in[i - 1] ^ kMaskByte ^ K(i).
// With 1 to 3 key bytes s is 0 and the four taps cancel: the key has no effect.
//
// Ownership and threads: the scrambler holds its own copy of the key (in the
// expanded form K(i) ^ kMaskByte over one key period); the caller's key buffer may
// change or go away after construction. Nothing changes after construction, so
// any number of threads may use one scrambler at once, each with its own output.
// Copies are independent and hold their own key copy.
//
// Fallbacks (no operation reports an error):
//  - a null key, or a key length below 1, selects the default key;
//  - keys of up to 64 bytes are held inside the object; for a longer key whose
//    copy cannot be allocated, the scrambler uses the default key.
class NETCLOCK_API ZRXOREncrypt {
 public:
  // The build constants: the default key and the mask byte.
  static constexpr std::array<unsigned char, 16> kDefaultKey = {0x5A, 0x17, 0xC3, 0x8E, 0x29, 0xF4,
                                                                0x6B, 0xD0, 0x3E, 0x91, 0x0C, 0xA7,
                                                                0x72, 0xE5, 0x48, 0xBD};
  static constexpr unsigned char kMaskByte = 0xA5;

  ZRXOREncrypt() noexcept;
  // Copies keyLength bytes from key; see the fallbacks above.
  ZRXOREncrypt(const unsigned char* key, std::int32_t keyLength) noexcept;
  ZRXOREncrypt(const ZRXOREncrypt& other) noexcept;
  ZRXOREncrypt& operator=(const ZRXOREncrypt& other) noexcept;
  ~ZRXOREncrypt();

  // Write length bytes to out; a length of 0 or less writes nothing. out may be
  // in exactly (in place); other overlaps are not supported. Allocate nothing.
  void Encrypt(const unsigned char* in, unsigned char* out, std::int32_t length) const noexcept;
  void Decrypt(const unsigned char* in, unsigned char* out, std::int32_t length) const noexcept;

 private:
  static constexpr std::int32_t kLocalCapacity = 80;

  NETCLOCK_LOCAL void assignKey(const unsigned char* key, std::int32_t keyLength) noexcept;
  NETCLOCK_LOCAL void assignDefaultKey() noexcept;
  const unsigned char* pattern() const noexcept { return heap_ ? heap_.get() : local_; }

  // pattern()[j] = K(j) ^ kMaskByte for j in [0, period_ + 16): period_ is the key
  // length, raised to a multiple of it that is at least 16, so that any 16-byte
  // window starting below period_ can be read in one load.
  std::int32_t period_ = 0;
  std::unique_ptr<unsigned char[]> heap_;
  unsigned char local_[kLocalCapacity] = {};
};

#endif
