// SPDX-License-Identifier: MIT
// The NTS extension fields of NTPv4: splitting and appending fields, sealing a
// request with the C2S key and verifying a reply with the S2C key.
#include "nts/extension_fields.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "nts/wire.h"
#include "wire/packet.h"

namespace netclock::nts {
namespace {

using wire::appendU16;
using wire::readU16;

// An authenticator's value opens with two 16-bit lengths, the nonce's and then the sealed bytes',
// before either of them.
constexpr std::size_t kAuthenticatorLengthsSize = 4;
constexpr unsigned char kKissNtsn[4] = {'N', 'T', 'S', 'N'};
constexpr unsigned char kModeServer = 4;
constexpr unsigned char kVersion4 = 4;

// Rounds up to the next multiple of 4 by adding 3 and clearing the two low bits: 5 gives 8, while
// 8 and 0 stay as they are.
constexpr std::size_t paddedTo4(std::size_t length) {
  return (length + 3) & ~std::size_t{3};
}

// Reads as far as byte 15, so the caller must have checked that a whole NTP header is there. The
// mode is the low three bits of byte 0, byte 1 is the stratum (0 for a kiss) and the kiss code
// sits at byte 12.
bool isNakHeader(std::span<const unsigned char> datagram) {
  return (datagram[0] & 7) == kModeServer && datagram[1] == 0 &&
         std::memcmp(datagram.data() + 12, kKissNtsn, sizeof kKissNtsn) == 0;
}

// The fields before the authenticator, as verifyReply needs them.
struct ClearFields {
  // The first one found. It points into the vector given to scanClearFields, so that vector has to
  // outlive this struct.
  const FieldView* uniqueId = nullptr;
  std::size_t uniqueIds = 0;
  std::size_t authenticators = 0;
  bool authenticatorLast = false;
};

// A unique identifier after an authenticator is not counted, because the tag does not cover it.
// Other types, clear-text cookies among them, are passed over. For identifier, cookie,
// authenticator the last index is 2 and 2 + 1 equals the size, so authenticatorLast becomes true.
ClearFields scanClearFields(const std::vector<FieldView>& fields) {
  ClearFields scan;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto type = static_cast<FieldType>(fields[i].type);
    if (type == FieldType::UniqueIdentifier && scan.authenticators == 0) {
      // The pointer stays at the first identifier while the count goes on, which lets verifyReply
      // tell a duplicate from a single one.
      if (scan.uniqueIds++ == 0) scan.uniqueId = &fields[i];
    } else if (type == FieldType::Authenticator) {
      ++scan.authenticators;
      scan.authenticatorLast = i + 1 == fields.size();
    }
  }
  return scan;
}

// The nonce and the sealed bytes (tag ‖ ciphertext) inside an authenticator's value.
struct AuthenticatorParts {
  std::span<const unsigned char> nonce;
  std::span<const unsigned char> sealed;
};

// The spans borrow from value. With a 16-byte nonce and 16 sealed bytes, the sealed part starts at
// 4 + 16 = 20 and ends at 36, so value must hold at least 36 bytes; more is accepted as padding.
// The lengths are 16-bit numbers, so these sums cannot overflow.
std::optional<AuthenticatorParts> splitAuthenticator(std::span<const unsigned char> value) {
  if (value.size() < kAuthenticatorLengthsSize) return std::nullopt;
  const std::size_t nonceLength = readU16(value, 0);
  const std::size_t sealedLength = readU16(value, 2);
  // Less than a tag cannot be verified, and verifyReply relies on this when it subtracts
  // kAeadTagSize to size the plaintext.
  if (nonceLength == 0 || sealedLength < kAeadTagSize) return std::nullopt;
  const std::size_t sealedAt = kAuthenticatorLengthsSize + paddedTo4(nonceLength);
  if (sealedAt + paddedTo4(sealedLength) > value.size()) return std::nullopt;
  return AuthenticatorParts{value.subspan(kAuthenticatorLengthsSize, nonceLength),
                            value.subspan(sealedAt, sealedLength)};
}

// Copies the bytes out, since the views point into a plaintext buffer that ends with verifyReply.
// Oversized cookies are skipped before the limit is tested, so they use up none of the places.
std::vector<Cookie> cookiesOf(const std::vector<FieldView>& inner) {
  std::vector<Cookie> cookies;
  for (const FieldView& field : inner) {
    if (static_cast<FieldType>(field.type) != FieldType::Cookie) continue;
    if (field.value.empty() || field.value.size() > kMaxCookieSize) continue;
    if (cookies.size() == kMaxCookiesPerReply) break;
    cookies.emplace_back(field.value.begin(), field.value.end());
  }
  return cookies;
}

VerifiedReply fate(ReplyFate f) {
  return VerifiedReply{f, {}};
}

}  // namespace

// The views borrow from bytes and must not outlive them. Empty input is valid and gives an empty
// list, not none. A 36-byte field followed by a 104-byte one is read at offsets 0 and 36, and the
// loop ends at 140.
std::optional<std::vector<FieldView>> splitFields(std::span<const unsigned char> bytes) {
  std::vector<FieldView> fields;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Has to come before the length is read, so that the bytes at + 2 and at + 3 exist.
    if (bytes.size() - at < kMinFieldSize) return std::nullopt;
    const std::size_t length = readU16(bytes, at + 2);
    // The lower bound also refuses a length of 0, which would keep the loop at the same place for
    // ever. Comparing with the bytes left avoids a sum that runs past the end.
    if (length < kMinFieldSize || length % 4 != 0 || length > bytes.size() - at) {
      return std::nullopt;
    }
    fields.push_back(FieldView{readU16(bytes, at), at,
                               bytes.subspan(at + kFieldHeaderSize, length - kFieldHeaderSize)});
    at += length;
  }
  return fields;
}

// The length written counts header and padding. A 5-byte value needs 4 + 8 = 12, is raised to 16
// and gets 7 zeros. It is stored in 16 bits, so the caller must keep the value short enough, and
// value must not point into out, which may reallocate.
void appendField(std::vector<unsigned char>& out, FieldType type,
                 std::span<const unsigned char> value) {
  const std::size_t length = std::max(kMinFieldSize, kFieldHeaderSize + paddedTo4(value.size()));
  appendU16(out, static_cast<std::uint16_t>(type));
  appendU16(out, static_cast<std::uint16_t>(length));
  out.insert(out.end(), value.begin(), value.end());
  out.resize(out.size() + length - kFieldHeaderSize - value.size(), 0);
}

std::optional<RequestSecrets> drawRequestSecrets() {
  // One draw for both: each RAND_bytes call has a fixed cost of several microseconds.
  std::array<unsigned char, kUniqueIdSize + kNonceSize> random;
  // RAND_bytes returns 1 only on success; after any other result the buffer must not be used.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return std::nullopt;
  RequestSecrets secrets;
  std::memcpy(secrets.uniqueId.data(), random.data(), kUniqueIdSize);
  std::memcpy(secrets.nonce.data(), random.data() + kUniqueIdSize, kNonceSize);
  // A plain memset of a buffer about to go out of scope could be optimised away; this call is not.
  OPENSSL_cleanse(random.data(), random.size());
  return secrets;
}

bool sendableCookie(std::span<const unsigned char> cookie) noexcept {
  return !cookie.empty() && cookie.size() <= kMaxCookieSize && cookie.size() % 4 == 0;
}

// Sets the key up for this one request, then hands over to the SivKey overload.
std::optional<NtsRequest> buildRequest(const ntpTimestamp& t1,
                                       std::span<const unsigned char> cookie,
                                       std::size_t placeholders, const AeadKey& c2s,
                                       const RequestSecrets& secrets) {
  const auto key = SivKey::create(c2s);
  if (!key) return std::nullopt;
  return buildRequest(t1, cookie, placeholders, *key, secrets);
}

std::optional<NtsRequest> buildRequest(const ntpTimestamp& t1,
                                       std::span<const unsigned char> cookie,
                                       std::size_t placeholders, const SivKey& c2s,
                                       const RequestSecrets& secrets) {
  if (!sendableCookie(cookie) || placeholders > kMaxPlaceholders) return std::nullopt;
  const std::size_t fieldLength = kFieldHeaderSize + cookie.size();
  // The unique id travels back with the bytes, because the caller needs it to match the reply.
  NtsRequest request{{}, secrets.uniqueId};
  auto& bytes = request.bytes;
  // One allocation for the whole packet: a 100-byte cookie with seven placeholders comes to 48 +
  // 36 + 8 * 104 + 40 = 956 bytes.
  bytes.reserve(ntp::kPacketSize + kFieldHeaderSize + kUniqueIdSize +
                fieldLength * (1 + placeholders) + kFieldHeaderSize + kAuthenticatorLengthsSize +
                kNonceSize + kAeadTagSize);
  const auto header = ntp::buildRequest(t1);
  bytes.assign(header.begin(), header.end());
  appendField(bytes, FieldType::UniqueIdentifier, secrets.uniqueId);
  appendField(bytes, FieldType::Cookie, cookie);
  for (std::size_t i = 0; i < placeholders; ++i) {
    appendU16(bytes, static_cast<std::uint16_t>(FieldType::CookiePlaceholder));
    appendU16(bytes, static_cast<std::uint16_t>(fieldLength));
    bytes.resize(bytes.size() + cookie.size(), 0);
  }

  std::array<unsigned char, kAeadTagSize> tag;
  // The tag must be made before the authenticator is appended: it covers exactly the bytes so far,
  // and appending could reallocate and leave this view dangling.
  const ByteView associated[] = {ByteView(bytes), ByteView(secrets.nonce)};
  if (!c2s.seal(associated, {}, tag)) return std::nullopt;
  appendU16(bytes, static_cast<std::uint16_t>(FieldType::Authenticator));
  // 4 + 4 + 16 + 16 = 40 bytes. Nonce and tag are both multiples of 4, so neither needs padding.
  appendU16(bytes, static_cast<std::uint16_t>(kFieldHeaderSize + kAuthenticatorLengthsSize +
                                              kNonceSize + kAeadTagSize));
  appendU16(bytes, static_cast<std::uint16_t>(kNonceSize));
  appendU16(bytes, static_cast<std::uint16_t>(kAeadTagSize));
  bytes.insert(bytes.end(), secrets.nonce.begin(), secrets.nonce.end());
  bytes.insert(bytes.end(), tag.begin(), tag.end());
  return request;
}

// A key that cannot be set up is reported like a tag that does not verify, so the caller has no
// separate case to handle.
VerifiedReply verifyReply(std::span<const unsigned char> datagram, const UniqueId& uniqueId,
                          const AeadKey& s2c) {
  const auto key = SivKey::create(s2c);
  if (!key) return fate(ReplyFate::AuthenticationFailed);
  return verifyReply(datagram, uniqueId, *key);
}

// The structure is checked before any decryption, and no cookie is taken until the tag has
// verified.
VerifiedReply verifyReply(std::span<const unsigned char> datagram, const UniqueId& uniqueId,
                          const SivKey& s2c) {
  if (datagram.size() < ntp::kPacketSize || datagram.size() % 4 != 0) {
    return fate(ReplyFate::BadLength);
  }
  // The version is bits 3 to 5 of the first byte: 0x24 shifted right by 3 is 4.
  if (((datagram[0] >> 3) & 7) != kVersion4) return fate(ReplyFate::NotVersion4);
  const auto fields = splitFields(datagram.subspan(ntp::kPacketSize));
  if (!fields) return fate(ReplyFate::MalformedFields);

  const ClearFields clear = scanClearFields(*fields);
  if (clear.uniqueIds == 0) return fate(ReplyFate::MissingUniqueId);
  if (clear.uniqueIds > 1) return fate(ReplyFate::DuplicateUniqueId);
  const auto id = clear.uniqueId->value;
  // The sizes are compared first because std::equal takes its length from id alone and would
  // otherwise read past uniqueId.
  if (id.size() != uniqueId.size() || !std::equal(id.begin(), id.end(), uniqueId.begin())) {
    return fate(ReplyFate::UniqueIdMismatch);
  }
  // A NAK is considered only here, after the identifier has matched, so it must echo the
  // outstanding request's. With an authenticator present, the same header goes through
  // verification instead.
  if (clear.authenticators == 0) {
    return fate(isNakHeader(datagram) ? ReplyFate::Nak : ReplyFate::MissingAuthenticator);
  }
  if (clear.authenticators > 1 || !clear.authenticatorLast) {
    return fate(ReplyFate::AuthenticatorNotLast);
  }

  // The checks above leave exactly one authenticator, in last place, so back() is it.
  const FieldView& authenticator = fields->back();
  const auto parts = splitAuthenticator(authenticator.value);
  if (!parts) return fate(ReplyFate::MalformedAuthenticator);
  // Offsets count from the end of the NTP header, hence the added 48. After a lone 36-byte
  // identifier the associated data is the first 84 bytes.
  const ByteView associated[] = {datagram.first(ntp::kPacketSize + authenticator.offset),
                                 parts->nonce};
  // A sealed part that is only a tag gives an empty plaintext, which splits into no fields: the
  // reply is authentic and brings no cookies.
  std::vector<unsigned char> plaintext(parts->sealed.size() - kAeadTagSize);
  if (!s2c.open(associated, parts->sealed, plaintext)) {
    return fate(ReplyFate::AuthenticationFailed);
  }
  const auto inner = splitFields(plaintext);
  if (!inner) return fate(ReplyFate::MalformedEncryptedFields);
  return VerifiedReply{ReplyFate::Authentic, cookiesOf(*inner)};
}

const char* replyFateName(ReplyFate f) noexcept {
  switch (f) {
    case ReplyFate::Authentic:
      return "authentic";
    case ReplyFate::Nak:
      return "NTS NAK";
    case ReplyFate::BadLength:
      return "bad length";
    case ReplyFate::NotVersion4:
      return "not NTPv4";
    case ReplyFate::MalformedFields:
      return "malformed extension fields";
    case ReplyFate::MissingUniqueId:
      return "no unique identifier";
    case ReplyFate::DuplicateUniqueId:
      return "two unique identifiers";
    case ReplyFate::UniqueIdMismatch:
      return "unique identifier mismatch";
    case ReplyFate::MissingAuthenticator:
      return "no authenticator";
    case ReplyFate::AuthenticatorNotLast:
      return "authenticator not last";
    case ReplyFate::MalformedAuthenticator:
      return "malformed authenticator";
    case ReplyFate::AuthenticationFailed:
      return "authentication failed";
    case ReplyFate::MalformedEncryptedFields:
      return "malformed encrypted fields";
  }
  // Reached only by a value outside the enumeration. With no default in the switch, compilers can
  // warn when a new fate lacks a name.
  return "unknown";
}

}  // namespace netclock::nts
