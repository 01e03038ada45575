// SPDX-License-Identifier: MIT
// Tests of NTS-protected NTPv4: the request's layout and authenticator, and every
// fate of a reply, from a server-sealed reply changed one way at a time.
#include "nts/extension_fields.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "nts_test_support.h"
#include "wire/packet.h"

namespace netclock::nts {
namespace {

using test::Bytes;
using test::operator+;
using test::operator+=;
using test::cookieOf;
using test::hex;
using test::keyOf;
using test::ServerReply;

// Given both to the NTS request and to the plain NTP request it is compared with, so their headers
// must be equal.
const ntpTimestamp kT1{0xe1000000u, 0x12345678u};
const AeadKey kC2s = keyOf(0x2c);

// Fixed values make the request reproducible. The id counts 0, 1, 2 up to 31, so a shifted or
// reordered copy would show.
RequestSecrets secrets() {
  RequestSecrets s;
  for (std::size_t i = 0; i < s.uniqueId.size(); ++i) s.uniqueId[i] = static_cast<unsigned char>(i);
  s.nonce.fill(0x99);
  return s;
}

// Does not check bounds: at + length must not exceed the size. The casts are there because
// iterator offsets are signed.
Bytes slice(const Bytes& bytes, std::size_t at, std::size_t length) {
  return Bytes(bytes.begin() + static_cast<long>(at),
               bytes.begin() + static_cast<long>(at + length));
}

TEST(SplitFields, TilesAndRejectsEveryBadLength) {
  Bytes ok;
  appendField(ok, FieldType::Cookie, Bytes(5, 1));  // padded to 12, then to the minimum 16
  appendField(ok, FieldType::UniqueIdentifier, Bytes(32, 2));
  const auto fields = splitFields(ok);
  ASSERT_TRUE(fields.has_value());
  ASSERT_EQ(fields->size(), 2u);
  // The value includes the padding: a 16-byte field less its 4-byte header gives 12, not the 5
  // bytes put in.
  EXPECT_EQ((*fields)[0].value.size(), 12u);
  // Offsets count from the start of the input to the field's header, so the second field begins
  // where the first one's 16 bytes end.
  EXPECT_EQ((*fields)[1].offset, 16u);
  EXPECT_EQ((*fields)[1].type, 0x0104);

  // Each entry breaks one length rule. 0x0011 is 17, and 0x0018 claims 24 bytes where 16 are
  // present. The leftover case has two good fields in front, yet the whole input is refused. A
  // length of zero would never move a parser forward.
  const std::pair<const char*, Bytes> bad[] = {
      {"length below 16", hex("0204 000c") + Bytes(12, 0)},
      {"length not a multiple of 4", hex("0204 0011") + Bytes(13, 0)},
      {"length beyond the end", hex("0204 0018") + Bytes(12, 0)},
      {"leftover bytes", ok + Bytes(4, 0)},
      {"length zero", hex("0204 0000") + Bytes(12, 0)},
  };
  for (const auto& [name, bytes] : bad) EXPECT_FALSE(splitFields(bytes).has_value()) << name;
}

// The parameter is the number of placeholders.
class NtsRequestLayout : public testing::TestWithParam<std::size_t> {};

TEST_P(NtsRequestLayout, IsChronydsLayoutAndItsTagVerifiesWithTheC2sKey) {
  const std::size_t placeholders = GetParam();
  const Cookie cookie = cookieOf(100, 0xc0);
  const auto request = buildRequest(kT1, cookie, placeholders, kC2s, secrets());
  ASSERT_TRUE(request.has_value());
  const Bytes& b = request->bytes;
  // Header 48, unique id 36, cookie 104 and authenticator 40 make 228. Each placeholder is as long
  // as the cookie field, so seven of them give 956 bytes.
  ASSERT_EQ(b.size(), 228 + 104 * placeholders);
  const auto header = ntp::buildRequest(kT1);
  EXPECT_EQ(slice(b, 0, 48), Bytes(header.begin(), header.end()));
  const UniqueId id = secrets().uniqueId;
  // 0x24 is 36: a 4-byte field header and the 32-byte id.
  EXPECT_EQ(slice(b, 48, 36), hex("0104 0024") + Bytes(id.begin(), id.end()));
  // 84 is 48 + 36, and 0x68 is 104, the field header and the 100 cookie bytes.
  EXPECT_EQ(slice(b, 84, 104), hex("0204 0068") + cookie);
  for (std::size_t i = 0; i < placeholders; ++i) {
    // Placeholders start at 84 + 104 = 188. They carry zeros in the cookie's length.
    EXPECT_EQ(slice(b, 188 + 104 * i, 104), hex("0304 0068") + Bytes(100, 0)) << i;
  }
  // Counted from the end, so it holds for any number of placeholders.
  const std::size_t at = b.size() - 40;
  // Type, field length 40, nonce length 16 and ciphertext length 16. Nothing is encrypted, so the
  // ciphertext is just the tag, and 4 + 4 + 16 + 16 gives the 40.
  EXPECT_EQ(slice(b, at, 8), hex("0404 0028 0010 0010"));
  EXPECT_EQ(slice(b, at + 8, 16), Bytes(16, 0x99));
  // The caller needs the id later to match the reply to this request.
  EXPECT_EQ(request->uniqueId, secrets().uniqueId);

  // The server's check: AD = everything before the authenticator, then the nonce.
  const Bytes ad = slice(b, 0, at), nonce = slice(b, at + 8, 16), tag = slice(b, at + 24, 16);
  const ByteView parts[] = {ad, nonce};
  // Stays empty because 16 sealed bytes less the 16-byte tag leave no plaintext.
  Bytes none;
  EXPECT_TRUE(open(kC2s, parts, tag, none));
  EXPECT_FALSE(open(keyOf(0x52), parts, tag, none)) << "sealed with the S2C key instead";
}

INSTANTIATE_TEST_SUITE_P(Placeholders, NtsRequestLayout, testing::Values(0u, 1u, 3u, 7u));

TEST(NtsRequest, FreshSecretsGiveDistinctRequests) {
  const auto a = drawRequestSecrets(), b = drawRequestSecrets();
  // Drawing can fail, so both results are tested before they are dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->uniqueId, b->uniqueId);
  EXPECT_NE(a->nonce, b->nonce);
}

TEST(NtsRequest, RefusesCookiesAndCountsItCannotSend) {
  // One size for each rule: 260 is a multiple of 4 and fails only for its length, while 99 is
  // short enough and fails only for its remainder.
  const std::pair<const char*, std::size_t> cookieSizes[] = {
      {"empty", 0}, {"not a multiple of 4", 99}, {"longer than 256", 260}};
  for (const auto& [name, size] : cookieSizes) {
    EXPECT_FALSE(buildRequest(kT1, Bytes(size, 1), 0, kC2s, secrets())) << name;
  }
  // The largest cookie size is still accepted, which places the limit between 256 and 260.
  EXPECT_TRUE(buildRequest(kT1, Bytes(256, 1), 0, kC2s, secrets()));
  EXPECT_FALSE(buildRequest(kT1, Bytes(100, 1), kMaxPlaceholders + 1, kC2s, secrets()));
}

// The unique id the tests' outstanding request has.
UniqueId outstanding() {
  UniqueId id;
  // Differs from the 0x74 filling that the replay case uses for an earlier request.
  id.fill(0x75);
  return id;
}

// The starting point of the reply tests: a reply that verifies, with the builder's own default key
// and cookies and the id of the outstanding request.
ServerReply goodReply() {
  ServerReply r;
  r.uniqueId = outstanding();
  return r;
}

TEST(VerifyReply, AuthenticReplyGivesItsEncryptedCookies) {
  ServerReply r = goodReply();
  r.cookies = {cookieOf(100, 1), cookieOf(100, 2), cookieOf(100, 3)};
  const Bytes datagram = r.build();
  // Checks the builder before the verifier: header, id field, authenticator header, its two length
  // words, nonce, tag and three cookie fields, 436 bytes in all.
  ASSERT_EQ(datagram.size(), 48u + 36u + 4u + 4u + 16u + 16u + 3u * 104u);
  const auto verified = verifyReply(datagram, outstanding(), r.s2c);
  ASSERT_EQ(verified.fate, ReplyFate::Authentic) << replyFateName(verified.fate);
  // The cookies come back complete and in the order they were sent.
  EXPECT_EQ(verified.cookies, r.cookies);
}

// The encrypted cookie is too long to send back, and the other one travels in clear. Neither is
// kept, but the reply still counts as authentic.
TEST(VerifyReply, PaddedReplyWithOnlyUnusableOrClearCookiesGivesNone) {
  ServerReply r = goodReply();
  r.cookies = {Cookie(260, 1)};
  r.extraPadding = 104;
  test::Bytes clearCookie;
  appendField(clearCookie, FieldType::Cookie, cookieOf(100, 7));
  r.clearFieldsAfterId = clearCookie;
  const auto verified = verifyReply(r.build(), outstanding(), r.s2c);
  ASSERT_EQ(verified.fate, ReplyFate::Authentic) << replyFateName(verified.fate);
  EXPECT_TRUE(verified.cookies.empty());
}

TEST(VerifyReply, TakesAtMostEightCookies) {
  ServerReply r = goodReply();
  // The ninth cookie is dropped without failing the reply.
  r.cookies.assign(9, cookieOf(100, 5));
  const auto verified = verifyReply(r.build(), outstanding(), r.s2c);
  ASSERT_EQ(verified.fate, ReplyFate::Authentic);
  EXPECT_EQ(verified.cookies.size(), 8u);
}

// A NAK has no authenticator, so only the unique id ties it to the request.
Bytes nak() {
  Bytes b = ServerReply{}.header();
  b[0] = 0xe4;  // leap 3, version 4, mode 4
  // Stratum 0 marks a kiss-o'-death packet, whose code stands in the reference id at bytes 12 to
  // 15.
  b[1] = 0;
  b[12] = 'N', b[13] = 'T', b[14] = 'S', b[15] = 'N';
  appendField(b, FieldType::UniqueIdentifier, outstanding());
  return b;
}

struct FateCase {
  const char* name;
  // A function, so the datagram is built when its case runs.
  std::function<Bytes()> datagram;
  ReplyFate fate;
};

void PrintTo(const FateCase& c, std::ostream* os) {
  *os << c.name;
}

class VerifyReplyFate : public testing::TestWithParam<FateCase> {};

TEST_P(VerifyReplyFate, IsTheFirstCheckThatFails) {
  // The same id and key serve every case, so the fate depends on the datagram alone.
  const auto verified = verifyReply(GetParam().datagram(), outstanding(), goodReply().s2c);
  EXPECT_EQ(verified.fate, GetParam().fate) << replyFateName(verified.fate);
  // Holds in both directions: a failed reply must give no cookies, and the authentic one must give
  // at least one, which the builder's default reply provides.
  EXPECT_EQ(verified.cookies.empty(), GetParam().fate != ReplyFate::Authentic);
}

// Changes the bytes after sealing, so the tag no longer fits whatever it covered. Compare with(),
// which changes the reply before it is sealed.
Bytes changed(std::function<void(Bytes&)> change) {
  Bytes b = goodReply().build();
  change(b);
  return b;
}

// Changes the ingredients before sealing, so the tag is made over the changed reply and a case can
// reach checks that a broken tag would hide.
ServerReply with(std::function<void(ServerReply&)> change) {
  ServerReply r = goodReply();
  change(r);
  return r;
}

// Sets the authenticator's nonce or ciphertext length word (offset 4 or 6 in the field).
Bytes authenticatorWord(std::size_t offsetInField, std::uint16_t value) {
  return changed([=](Bytes& b) {
    // The authenticator begins at 84, after the header and the id field, as long as no other clear
    // field was added.
    const std::size_t at = 48 + 36 + offsetInField;
    // Network byte order, high byte first: 0x0200 is written as 02 00.
    b[at] = static_cast<unsigned char>(value >> 8);
    b[at + 1] = static_cast<unsigned char>(value);
  });
}

// Well formed, 16 bytes with its header, so its place in the packet decides the fate and not its
// shape.
Bytes unknownField() {
  Bytes f;
  appendField(f, static_cast<FieldType>(0x7777), Bytes(12, 0));
  return f;
}

// Each case is meant to pass the checks before the one it names. Setting byte 48 to 0x07 turns the
// type 0x0104 into 0x0704 and leaves the length alone, so the field still parses but is no unique
// id. Cutting at 84 keeps exactly the header and the id. A ciphertext length of 12 is below the 16
// bytes of a tag.
INSTANTIATE_TEST_SUITE_P(
    Replies, VerifyReplyFate,
    testing::Values(
        FateCase{"Authentic", [] { return goodReply().build(); }, ReplyFate::Authentic},
        FateCase{"NakForTheOutstandingRequest", nak, ReplyFate::Nak},
        FateCase{"ShorterThanAHeader", [] { return Bytes(44, 0x24); }, ReplyFate::BadLength},
        FateCase{"NotAMultipleOfFour", [] { return changed([](Bytes& b) { b.push_back(0); }); },
                 ReplyFate::BadLength},
        FateCase{"Version3", [] { return changed([](Bytes& b) { b[0] = 0x1c; }); },
                 ReplyFate::NotVersion4},
        FateCase{"HeaderOnly", [] { return ServerReply{}.header(); }, ReplyFate::MissingUniqueId},
        FateCase{"FieldLengthBeyondTheEnd", [] { return changed([](Bytes& b) { b[51] = 0xf0; }); },
                 ReplyFate::MalformedFields},
        FateCase{"TrailingBytesThatAreNoField",
                 [] { return changed([](Bytes& b) { b.resize(b.size() + 8, 0); }); },
                 ReplyFate::MalformedFields},
        FateCase{"UniqueIdRetyped", [] { return changed([](Bytes& b) { b[48] = 0x07; }); },
                 ReplyFate::MissingUniqueId},
        FateCase{"TwoUniqueIds",
                 [] {
                   return with([](ServerReply& r) {
                            // Both ids are the right one and both are covered by the tag, so the
                            // repetition alone causes the refusal.
                            appendField(r.clearFieldsAfterId, FieldType::UniqueIdentifier,
                                        outstanding());
                          })
                       .build();
                 },
                 ReplyFate::DuplicateUniqueId},
        FateCase{"ReplayOfAnEarlierRequestsReply",
                 [] { return with([](ServerReply& r) { r.uniqueId.fill(0x74); }).build(); },
                 ReplyFate::UniqueIdMismatch},
        FateCase{"NakForAnotherRequest",
                 [] {
                   Bytes b = nak();
                   // The id's value starts at byte 52, so this alters its ninth byte. A NAK is
                   // believed only after its id has matched.
                   b[60] ^= 0x01;
                   return b;
                 },
                 ReplyFate::UniqueIdMismatch},
        FateCase{"StrippedAuthenticator", [] { return changed([](Bytes& b) { b.resize(84); }); },
                 ReplyFate::MissingAuthenticator},
        FateCase{"FieldAfterTheAuthenticator",
                 [] { return changed([](Bytes& b) { b = b + unknownField(); }); },
                 ReplyFate::AuthenticatorNotLast},
        FateCase{"ZeroNonceLength", [] { return authenticatorWord(4, 0); },
                 ReplyFate::MalformedAuthenticator},
        FateCase{"CiphertextShorterThanATag", [] { return authenticatorWord(6, 12); },
                 ReplyFate::MalformedAuthenticator},
        FateCase{"CiphertextLongerThanTheField", [] { return authenticatorWord(6, 0x0200); },
                 ReplyFate::MalformedAuthenticator},
        FateCase{"FlippedBitInT3", [] { return changed([](Bytes& b) { b[47] ^= 0x01; }); },
                 ReplyFate::AuthenticationFailed},
        FateCase{"FlippedBitInThePollField", [] { return changed([](Bytes& b) { b[2] ^= 0x01; }); },
                 ReplyFate::AuthenticationFailed},
        FateCase{"FlippedBitInTheNonce",
                 [] { return changed([](Bytes& b) { b[48 + 36 + 8] ^= 0x01; }); },
                 ReplyFate::AuthenticationFailed},
        FateCase{"FlippedBitInTheTag",
                 [] { return changed([](Bytes& b) { b[48 + 36 + 24] ^= 0x80; }); },
                 ReplyFate::AuthenticationFailed},
        FateCase{"FlippedBitInTheCiphertext",
                 [] { return changed([](Bytes& b) { b.back() ^= 0x01; }); },
                 ReplyFate::AuthenticationFailed},
        FateCase{"SealedWithTheC2sKey",
                 [] { return with([](ServerReply& r) { r.s2c = kC2s; }).build(); },
                 ReplyFate::AuthenticationFailed},
        FateCase{"CleartextFieldInsertedAfterSealing",
                 [] {
                   Bytes b = goodReply().build();
                   const Bytes f = unknownField();
                   // Byte 84 lies between the id and the authenticator, which therefore stays
                   // last. The fields still parse, and only the authenticated data differs from
                   // what was sealed.
                   b.insert(b.begin() + 84, f.begin(), f.end());
                   return b;
                 },
                 ReplyFate::AuthenticationFailed},
        FateCase{
            "EncryptedPartNotFields",
            [] {
              // The tag is valid and decryption succeeds, but eight bytes cannot hold a field of
              // at least 16.
              return with([](ServerReply& r) { r.plaintextOverride = Bytes(8, 0xab); }).build();
            },
            ReplyFate::MalformedEncryptedFields}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netclock::nts
