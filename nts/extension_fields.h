// SPDX-License-Identifier: MIT
// NTS-protected NTPv4 (RFC 8915 section 5): the extension fields, the building of a
// request and the verification of a reply. Pure functions of bytes and keys.
//
// How an association uses it, per poll:
//   auto cookie = jar.take();                       // each cookie is used once
//   auto secrets = drawRequestSecrets();            // fresh unique id and nonce
//   auto request = buildRequest(t1, *cookie, jar.placeholdersFor(cookie->size()),
//                               c2s, *secrets);     // c2s, s2c: SivKeys made after the KE
//   send request->bytes; keep request->uniqueId as the outstanding request.
// On a datagram from the server:
//   auto reply = verifyReply(datagram, outstanding.uniqueId, s2c);
//   Authentic: put reply.cookies into the jar, then judge the 48-byte header as a
//              plain reply (ntp::parseReply / judgeReply); the origin check still applies.
//   Nak:       no time; drop the cookies and run NTS-KE again (the NAK is not
//              authenticated, so a later authentic reply still counts).
//   otherwise: drop the datagram with no sample; the fate says why.
// Nothing here keeps state: the caller owns the keys, the jar and the outstanding id.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "netclock/ntp_time.h"
#include "nts/aead.h"

namespace netclock::nts {

enum class FieldType : std::uint16_t {
  UniqueIdentifier = 0x0104,
  Cookie = 0x0204,
  CookiePlaceholder = 0x0304,
  Authenticator = 0x0404,
};

inline constexpr std::size_t kFieldHeaderSize = 4;
inline constexpr std::size_t kMinFieldSize = 16;
inline constexpr std::size_t kUniqueIdSize = 32;
inline constexpr std::size_t kNonceSize = 16;
inline constexpr std::size_t kMaxCookieSize = 256;
inline constexpr std::size_t kMaxCookiesPerReply = 8;
// Eight cookies in all: the one sent and seven placeholders.
inline constexpr std::size_t kMaxPlaceholders = 7;

using UniqueId = std::array<unsigned char, kUniqueIdSize>;
using Cookie = std::vector<unsigned char>;

// One field inside a packet: its type, where its header starts, and its value with
// the padding that the length includes.
struct FieldView {
  std::uint16_t type;
  std::size_t offset;
  std::span<const unsigned char> value;
};

// Splits bytes into fields that exactly tile them: each at least kMinFieldSize long, a
// multiple of 4, and inside. None if any is not, or bytes are left over.
std::optional<std::vector<FieldView>> splitFields(std::span<const unsigned char> bytes);

// Appends one field: value zero-padded to a multiple of 4 and to kMinFieldSize.
void appendField(std::vector<unsigned char>& out, FieldType type,
                 std::span<const unsigned char> value);

// The random parts of a request; fresh for every request.
struct RequestSecrets {
  UniqueId uniqueId;
  std::array<unsigned char, kNonceSize> nonce;
};

// From OpenSSL's CSPRNG; none if it fails.
std::optional<RequestSecrets> drawRequestSecrets();

struct NtsRequest {
  std::vector<unsigned char> bytes;
  UniqueId uniqueId;
};

// The 48-byte request of ntp::buildRequest(t1), then the unique identifier, the cookie,
// `placeholders` zero placeholders as long as the cookie, and the authenticator (nonce,
// tag over everything before it, empty plaintext) sealed with the C2S key. 228 bytes
// for a 100-byte cookie plus 104 per placeholder. None for a cookie that cannot be
// sent (see sendableCookie), more than kMaxPlaceholders, or a failure of the AEAD.
std::optional<NtsRequest> buildRequest(const ntpTimestamp& t1,
                                       std::span<const unsigned char> cookie,
                                       std::size_t placeholders, const AeadKey& c2s,
                                       const RequestSecrets& secrets);
// A cookie fits a request's Cookie field: not empty, at most kMaxCookieSize bytes and
// a multiple of 4 (fields carry no padding).
bool sendableCookie(std::span<const unsigned char> cookie) noexcept;
// The same with the C2S key set up once (see SivKey): the association's per-poll path.
std::optional<NtsRequest> buildRequest(const ntpTimestamp& t1,
                                       std::span<const unsigned char> cookie,
                                       std::size_t placeholders, const SivKey& c2s,
                                       const RequestSecrets& secrets);

// What became of a reply, in the order the checks run.
enum class ReplyFate : std::uint8_t {
  Authentic,                 // verified; the cookies are in VerifiedReply::cookies
  Nak,                       // an NTS NAK (kiss code NTSN) for the outstanding request
  BadLength,                 // shorter than 48 bytes or not a multiple of 4
  NotVersion4,               // extension fields exist only in NTPv4
  MalformedFields,           // the fields after the header do not parse
  MissingUniqueId,           // no unique identifier field before the authenticator
  DuplicateUniqueId,         // more than one
  UniqueIdMismatch,          // not the outstanding request's (a replay, or not ours)
  MissingAuthenticator,      // no authenticator, and not a NAK: never trusted
  AuthenticatorNotLast,      // an authenticator with fields after it, or two of them
  MalformedAuthenticator,    // nonce or ciphertext lengths that do not fit its body
  AuthenticationFailed,      // the tag does not verify with the S2C key
  MalformedEncryptedFields,  // the decrypted fields do not parse
};

struct VerifiedReply {
  ReplyFate fate;
  // Only for Authentic: the cookies of the encrypted part, at most kMaxCookiesPerReply,
  // empty ones and those longer than kMaxCookieSize left out. Cookies sent in the clear
  // are never taken.
  std::vector<Cookie> cookies;
};

// Checks a datagram against the outstanding request's unique id and the S2C key. The
// associated data is the datagram from byte 0 up to the authenticator's header.
VerifiedReply verifyReply(std::span<const unsigned char> datagram, const UniqueId& uniqueId,
                          const AeadKey& s2c);
// The same with the S2C key set up once (see SivKey).
VerifiedReply verifyReply(std::span<const unsigned char> datagram, const UniqueId& uniqueId,
                          const SivKey& s2c);

const char* replyFateName(ReplyFate fate) noexcept;

}  // namespace netclock::nts
