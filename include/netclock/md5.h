// SPDX-License-Identifier: MIT
/* An incremental 16-byte digest with the block structure of MD5 (RFC 1321) but
 * initial chaining words and a step-constant order of netclock's own. */
#ifndef NETCLOCK_MD5_H
#define NETCLOCK_MD5_H

#include <stdint.h>

#include "netclock/export.h"

/*
 * NOT A SECURITY PRIMITIVE. The digest is deliberately not standard MD5: its
 * digests differ from MD5's for every input, so it cannot be checked against
 * other MD5 tools. Like MD5 it is not collision-resistant; use it only as a
 * fingerprint where nobody gains from forging one.
 *
 * The two build constants, fixed for every digest this library computes:
 *  - initial chaining words A, B, C, D:
 *      0x6E3C0B1D, 0x9A7F24C5, 0x2D58E6F0, 0xC1B3478A
 *  - step-constant order: step k (0..63, in RFC 1321's step order) adds RFC 1321's
 *    additive constant number (37 * k + 11) mod 64, counting those constants
 *    from 0 (the integer part of 2^32 * |sin(j + 1)| for constant number j).
 * Everything else (auxiliary functions, message-word order, rotations, padding,
 * the little-endian 64-bit bit count and digest byte order) is RFC 1321's.
 *
 * Ownership and threads: the caller owns the state record (stack or inside
 * another record); the functions allocate nothing and keep no global state. One
 * record must not be used by two threads at once; different records may.
 *
 * Use: md5_init once, md5_append any number of times, md5_finish once. To start
 * another digest in the same record, call md5_init again.
 */

#ifdef __cplusplus
extern "C" {
#endif

struct md5_state_s {
  /* Message length in bits modulo 2^64: [0] low word, [1] high word. */
  uint32_t bit_count[2];
  /* Chaining words A, B, C, D. */
  uint32_t chain[4];
  /* The current incomplete block; its first (bit_count[0] / 8) % 64 bytes are valid. */
  unsigned char pending[64];
};

/* Starts a digest: zero bit count, the initial chaining words. */
NETCLOCK_API void md5_init(struct md5_state_s* state);

/* Appends length bytes from data. A length of 0 or less does nothing and does
 * not read data. */
NETCLOCK_API void md5_append(struct md5_state_s* state, const unsigned char* data, int32_t length);

/* Pads the message, compresses the last block(s) and writes the 16-byte digest.
 * The state is left as padding put it; it is not cleared. */
NETCLOCK_API void md5_finish(struct md5_state_s* state, unsigned char digest[16]);

#ifdef __cplusplus
}
#endif

#endif
