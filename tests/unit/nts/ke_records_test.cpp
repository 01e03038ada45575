// SPDX-License-Identifier: MIT
// Tests of the NTS-KE record codec: the request's bytes, responses that chronyd sends
// and that a server may send, and every malformed response rejected for its reason.
#include "nts/ke_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "nts_test_support.h"

namespace netclock::nts {
namespace {

using test::Bytes;
using test::operator+;
using test::operator+=;
using test::hex;
using test::record;

using test::kEnd;
using test::kNtp;
using test::kSiv;
// The type has no critical bit: the codec rejects a cookie record that sets it. The fill byte
// identifies the cookie in later checks.
Bytes cookieRecord(unsigned char fill) {
  return record(0x0005, Bytes(100, fill));
}

// Also the base for the prefix test below, which cuts this message at every length.
Bytes chronydSuccess() {
  Bytes m = kNtp + kSiv;
  for (unsigned char i = 0; i < 8; ++i) m += cookieRecord(i);
  return m + kEnd;
}

TEST(KeRequest, IsNextProtocolNtpV4ThenAeadSivThenEndAllCritical) {
  // Each record is a type, a body length and the body, in 16-bit values with the high byte first.
  // The top bit of the type marks it critical, so 8004 0002 000f is type 4, critical, with two
  // body bytes that hold AEAD 15.
  EXPECT_EQ(encodeKeRequest(), hex("8001 0002 0000  8004 0002 000f  8000 0000"));
}

TEST(KeResponse, ChronydSuccessGivesProtocolAeadAndEightCookies) {
  const KeParse parse = parseKeResponse(chronydSuccess());
  ASSERT_EQ(parse.status, KeParseStatus::Complete);
  const KeResponse& r = parse.response;
  // The field is optional, so this comparison also fails if the record was never seen.
  EXPECT_EQ(r.nextProtocols, std::vector<std::uint16_t>{0});
  EXPECT_EQ(r.aeadAlgorithms, std::vector<std::uint16_t>{15});
  ASSERT_EQ(r.cookies.size(), 8u);
  // The last cookie has the last fill byte, so all eight are stored in the order sent.
  EXPECT_EQ(r.cookies[7], Bytes(100, 7));
  // Records that did not arrive leave their fields without a value, which lets the client tell
  // that it must use its defaults.
  EXPECT_FALSE(r.server.has_value());
  EXPECT_FALSE(r.port.has_value());
  EXPECT_TRUE(r.errors.empty());
}

TEST(KeResponse, NegotiationRecordsInAnyOrderBeforeTheEnd) {
  const Bytes server = record(0x8006, Bytes{'1', '2', '7', '.', '0', '.', '0', '.', '1'});
  const Bytes port = record(0x8007, hex("2b73"));
  // A cookie comes first and the next protocol last, the reverse of the usual order. Only End has
  // a fixed place.
  const KeParse parse = parseKeResponse(cookieRecord(1) + port + kSiv + server + kNtp + kEnd);
  ASSERT_EQ(parse.status, KeParseStatus::Complete);
  EXPECT_EQ(parse.response.server, "127.0.0.1");
  EXPECT_EQ(parse.response.port, 11123);
  EXPECT_EQ(parse.response.cookies.size(), 1u);
}

// One row of the table of accepted messages. Each brings its own check, since each looks at
// different fields.
struct GoodCase {
  const char* name;
  Bytes message;
  std::function<void(const KeResponse&)> check;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GoodCase. A failure then shows the row's name and not a dump of its bytes.
void PrintTo(const GoodCase& c, std::ostream* os) {
  *os << c.name;
}

class KeResponseGood : public testing::TestWithParam<GoodCase> {};

TEST_P(KeResponseGood, ParsesComplete) {
  const KeParse parse = parseKeResponse(GetParam().message);
  // Stops here on a failed parse, so a row's check never looks at the fields of a rejected
  // message.
  ASSERT_EQ(parse.status, KeParseStatus::Complete) << keParseStatusName(parse.status);
  GetParam().check(parse.response);
}

INSTANTIATE_TEST_SUITE_P(
    Records, KeResponseGood,
    testing::Values(GoodCase{"UnknownCriticalInRequestAnswer", record(0x8002, hex("0000")) + kEnd,
                             [](const KeResponse& r) {
                               EXPECT_EQ(r.errors, std::vector<std::uint16_t>{0});
                               // No value at all means that the record was absent, which is not
                               // the same as a record with an empty list, as in the next row.
                               EXPECT_FALSE(r.nextProtocols.has_value());
                             }},
                    GoodCase{"OnlyUnsupportedAeadOffered", kNtp + record(0x8004, {}) + kEnd,
                             [](const KeResponse& r) {
                               // Must be an assertion, since the next line reads through the
                               // optional.
                               ASSERT_TRUE(r.aeadAlgorithms.has_value());
                               EXPECT_TRUE(r.aeadAlgorithms->empty());
                               EXPECT_TRUE(r.cookies.empty());
                             }},
                    GoodCase{"AeadWithoutCriticalBit", kNtp + record(0x0004, hex("000f")) + kEnd,
                             [](const KeResponse& r) {
                               // Type 4 is accepted with or without the critical bit, unlike End,
                               // next protocol, error and warning, which are rejected without it.
                               EXPECT_EQ(r.aeadAlgorithms, std::vector<std::uint16_t>{15});
                             }},
                    GoodCase{"UnknownNonCriticalRecordSkipped",
                             kNtp + record(0x4321, hex("deadbeef")) + kSiv + kEnd,
                             [](const KeResponse& r) { EXPECT_EQ(r.nextProtocols->size(), 1u); }},
                    GoodCase{"WarningsAndErrorsCollected",
                             record(0x8003, hex("0007")) + record(0x8002, hex("0001")) +
                                 record(0x8002, hex("0002")) + kEnd,
                             [](const KeResponse& r) {
                               EXPECT_EQ(r.warnings, std::vector<std::uint16_t>{7});
                               // Repeated error records are collected in the order they came; they
                               // do not count as duplicates.
                               EXPECT_EQ(r.errors, (std::vector<std::uint16_t>{1, 2}));
                             }},
                    GoodCase{"SeveralProtocolsListed", record(0x8001, hex("0000 8001")) + kEnd,
                             [](const KeResponse& r) {
                               // The 0x8001 here is a protocol number in the body, not a record
                               // type, so its top bit is kept as part of the value.
                               EXPECT_EQ(r.nextProtocols, (std::vector<std::uint16_t>{0, 0x8001}));
                             }},
                    GoodCase{"EmptyCookieKept", kNtp + record(0x0005, {}) + kEnd,
                             [](const KeResponse& r) {
                               // The codec keeps a cookie of any length, even none; dropping the
                               // unusable ones is left to the client.
                               EXPECT_EQ(r.cookies, std::vector<Bytes>{Bytes{}});
                             }}),
    [](const auto& info) { return std::string(info.param.name); });

// One row of the table of rejected messages. The exact status is part of the row, so a message
// refused for another reason fails too.
struct BadCase {
  const char* name;
  Bytes message;
  KeParseStatus status;
};

void PrintTo(const BadCase& c, std::ostream* os) {
  *os << c.name;
}

class KeResponseBad : public testing::TestWithParam<BadCase> {};

TEST_P(KeResponseBad, IsRejectedForItsFault) {
  // The second parse only supplies the status name for the failure message.
  EXPECT_EQ(parseKeResponse(GetParam().message).status, GetParam().status)
      << keParseStatusName(parseKeResponse(GetParam().message).status);
}

// Takes the text without a closing zero byte. A string literal with a zero inside would be cut
// short on its way in, so the rows that need unusual bytes write them out themselves.
Bytes name(std::string text) {
  return Bytes(text.begin(), text.end());
}

// Some rows also fix which finding wins. FaultBeforeTheEndArrives has no End, yet the duplicate is
// reported and not Incomplete, so a client need not wait for more data. The zeros in Oversize
// would read as End records without the critical bit, so Oversize can be the answer only if the
// length is checked before the records.
INSTANTIATE_TEST_SUITE_P(
    Records, KeResponseBad,
    testing::Values(
        BadCase{"EndWithoutCriticalBit", kNtp + record(0x0000, {}), KeParseStatus::BadCriticalBit},
        BadCase{"NextProtocolWithoutCriticalBit", record(0x0001, hex("0000")) + kEnd,
                KeParseStatus::BadCriticalBit},
        BadCase{"ErrorWithoutCriticalBit", record(0x0002, hex("0001")) + kEnd,
                KeParseStatus::BadCriticalBit},
        BadCase{"WarningWithoutCriticalBit", record(0x0003, hex("0001")) + kEnd,
                KeParseStatus::BadCriticalBit},
        BadCase{"CookieWithCriticalBit", kNtp + record(0x8005, Bytes(100, 1)) + kEnd,
                KeParseStatus::BadCriticalBit},
        BadCase{"UnknownCriticalRecord", kNtp + record(0xc321, {}) + kEnd,
                KeParseStatus::UnknownCriticalRecord},
        BadCase{"UnassignedTypeEightCritical", record(0x8008, {}) + kEnd,
                KeParseStatus::UnknownCriticalRecord},
        BadCase{"TwoNextProtocols", kNtp + kNtp + kEnd, KeParseStatus::DuplicateRecord},
        BadCase{"TwoAeads", kNtp + kSiv + kSiv + kEnd, KeParseStatus::DuplicateRecord},
        BadCase{"TwoServers", record(0x8006, name("a")) + record(0x8006, name("b")) + kEnd,
                KeParseStatus::DuplicateRecord},
        BadCase{"TwoPorts", record(0x8007, hex("007b")) + record(0x8007, hex("007b")) + kEnd,
                KeParseStatus::DuplicateRecord},
        BadCase{"EndWithBody", kNtp + record(0x8000, hex("0000")), KeParseStatus::BadBodyLength},
        BadCase{"OddNextProtocolBody", record(0x8001, hex("000000")) + kEnd,
                KeParseStatus::BadBodyLength},
        BadCase{"OddAeadBody", kNtp + record(0x8004, hex("00")) + kEnd,
                KeParseStatus::BadBodyLength},
        BadCase{"LongErrorBody", record(0x8002, hex("000100")) + kEnd,
                KeParseStatus::BadBodyLength},
        BadCase{"EmptyWarningBody", record(0x8003, {}) + kEnd, KeParseStatus::BadBodyLength},
        BadCase{"ShortPortBody", record(0x8007, hex("7b")) + kEnd, KeParseStatus::BadBodyLength},
        BadCase{"EmptyServerName", record(0x8006, {}) + kEnd, KeParseStatus::BadServerName},
        BadCase{"ServerNameWithSpace", record(0x8006, name("a b")) + kEnd,
                KeParseStatus::BadServerName},
        BadCase{"ServerNameWithNul", record(0x8006, Bytes{'a', 0, 'b'}) + kEnd,
                KeParseStatus::BadServerName},
        BadCase{"ServerNameNotAscii", record(0x8006, Bytes{'a', 0xc3, 0xa9}) + kEnd,
                KeParseStatus::BadServerName},
        BadCase{"ServerName256Bytes", record(0x8006, Bytes(256, 'a')) + kEnd,
                KeParseStatus::BadServerName},
        BadCase{"BytesAfterEnd", kNtp + kEnd + hex("00"), KeParseStatus::DataAfterEnd},
        BadCase{"RecordAfterEnd", kNtp + kEnd + kEnd, KeParseStatus::DataAfterEnd},
        BadCase{"NoEnd", kNtp + kSiv, KeParseStatus::Incomplete},
        BadCase{"Empty", {}, KeParseStatus::Incomplete},
        BadCase{"FaultBeforeTheEndArrives", kNtp + kNtp, KeParseStatus::DuplicateRecord},
        BadCase{"Oversize", kNtp + Bytes(kMaxKeMessageSize, 0), KeParseStatus::Oversize}),
    [](const auto& info) { return std::string(info.param.name); });

// Incomplete tells the client to read on, so no cut may look like a fault or like a finished
// message, whether it falls in a header, in a body or between records. Length 0 is included; the
// whole message is not.
TEST(KeResponse, EveryStrictPrefixOfAGoodMessageIsIncomplete) {
  const Bytes whole = chronydSuccess();
  for (std::size_t length = 0; length < whole.size(); ++length) {
    const Bytes prefix(whole.begin(), whole.begin() + static_cast<long>(length));
    // Stops at the first length that fails and prints it, which avoids hundreds of repeated
    // failures.
    ASSERT_EQ(parseKeResponse(prefix).status, KeParseStatus::Incomplete) << length;
  }
}

TEST(KeResponse, TheLargestAllowedMessageParses) {
  // Cookies fill the message up to exactly the limit.
  Bytes m = kNtp + kSiv;
  // What is left for the cookie's body once the two records before it, the End record and the
  // cookie's own header are taken off the limit.
  const std::size_t room = kMaxKeMessageSize - m.size() - kEnd.size() - kKeRecordHeaderSize;
  m += record(0x0005, Bytes(room, 9)) + kEnd;
  // Guards the arithmetic above: a message even one byte shorter would parse as well and prove
  // nothing about the limit.
  ASSERT_EQ(m.size(), kMaxKeMessageSize);
  // The limit itself is still allowed; the Oversize row above goes past it.
  EXPECT_EQ(parseKeResponse(m).status, KeParseStatus::Complete);
}

}  // namespace
}  // namespace netclock::nts
