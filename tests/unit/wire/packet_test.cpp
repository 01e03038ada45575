// SPDX-License-Identifier: MIT
// Tests of the NTP request encoding and the reply reading.
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/case_names.h"
#include "tests/support/ntp_reply.h"
#include "wire/packet.h"

namespace {

using netclock::ntp::buildRequest;
using netclock::ntp::kPacketSize;
using netclock::ntp::parseReply;
using netclock::testing::encodeReply;
using netclock::testing::ReplyFields;

// Both halves are compared, so a stamp with its seconds and fraction swapped does not pass.
bool sameStamp(const ntpTimestamp& a, const ntpTimestamp& b) {
  return a.wholeSeconds == b.wholeSeconds && a.fractSeconds == b.fractSeconds;
}

TEST(BuildRequest, MatchesTheWireBytes) {
  const timeval sent{1700000000, 123456};
  ntpTimestamp t1{};
  unix2ntp(&sent, &t1);
  // The array starts zeroed, so bytes 12 to 39, between head and tail, are expected to be zero in
  // the request.
  std::array<unsigned char, kPacketSize> expected{};
  // 0x23 is binary 00 100 011: leap 0, version 4, mode 3 (client). The last eight bytes are root
  // delay and root dispersion, each 0x00010000, which is 1 second in 16.16 fixed point.
  const unsigned char head[] = {0x23, 0x00, 0x04, 0xFA, 0x00, 0x01,
                                0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
  // The transmit stamp in network byte order: 0xE8FE6F80 is 3908988800 and 0x1F9AD85D is
  // 530241629.
  const unsigned char tail[] = {0xE8, 0xFE, 0x6F, 0x80, 0x1F, 0x9A, 0xD8, 0x5D};
  std::copy(std::begin(head), std::end(head), expected.begin());
  std::copy(std::begin(tail), std::end(tail), expected.begin() + 40);
  EXPECT_EQ(buildRequest(t1), expected);
}

// No byte value occurs twice among the four stamps, so a wrong offset or byte order cannot go
// unnoticed. The transmit stamp has its top bits set, which would expose a sign extension. Mode is
// not set here, so the 4 comes from the defaults of ReplyFields.
TEST(ParseReply, ReadsEveryFieldInHostOrder) {
  ReplyFields fields;
  fields.stratum = 3;
  fields.reference = {0x01020304, 0x05060708};
  fields.origin = {0x11121314, 0x15161718};
  fields.receive = {0x21222324, 0x25262728};
  fields.transmit = {0xF1F2F3F4, 0xF5F6F7F8};
  const auto bytes = encodeReply(fields);
  const auto reply = parseReply(bytes);
  // This must be an ASSERT, as reading through an empty optional below would be undefined.
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->mode, 4);
  EXPECT_EQ(reply->stratum, 3);
  EXPECT_TRUE(sameStamp(reply->reference, fields.reference));
  EXPECT_TRUE(sameStamp(reply->origin, fields.origin));
  EXPECT_TRUE(sameStamp(reply->receive, fields.receive));
  EXPECT_TRUE(sameStamp(reply->transmit, fields.transmit));
}

// The parser accepts a client packet with mode 3 and stratum 0, so a returned value does not mean
// a usable server reply; callers have to judge those fields. The dispersion of 1000 ms is the 1
// second that the request carries.
TEST(ParseReply, ReadsItsOwnRequest) {
  const ntpTimestamp t1{3908988800u, 530241629u};
  const auto reply = parseReply(buildRequest(t1));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->mode, 3);
  EXPECT_EQ(reply->stratum, 0);
  EXPECT_EQ(reply->dispersionMs, 1000.0);
  EXPECT_TRUE(sameStamp(reply->transmit, t1));
  EXPECT_TRUE(sameStamp(reply->origin, ntpTimestamp{0, 0}));
}

struct ModeCase {
  unsigned char firstByte;
  std::uint8_t mode;
};

class ParseReplyMode : public testing::TestWithParam<ModeCase> {};

TEST_P(ParseReplyMode, IsTheLowThreeBits) {
  ReplyFields fields;
  fields.leapVersionMode = GetParam().firstByte;
  EXPECT_EQ(parseReply(encodeReply(fields))->mode, GetParam().mode);
}

// Three first bytes share mode 4 but differ above it: 0x24 has version 4, 0x1C has version 3, and
// 0xE4 has version 4 with leap 3. Leap and version must not leak into the mode.
INSTANTIATE_TEST_SUITE_P(FirstByte, ParseReplyMode,
                         testing::Values(ModeCase{0x24, 4}, ModeCase{0x1C, 4}, ModeCase{0xE4, 4},
                                         ModeCase{0x25, 5}, ModeCase{0x23, 3}, ModeCase{0xFF, 7},
                                         ModeCase{0x00, 0}),
                         [](const auto& info) {
                           return netclock::testing::hexName(info.param.firstByte);
                         });

struct DispersionCase {
  std::uint32_t field;
  double milliseconds;
};

class ParseReplyDispersion : public testing::TestWithParam<DispersionCase> {};

// The field is unsigned 16.16 fixed-point seconds, so milliseconds are field * 1000 / 65536. The
// product stays below 2^42, so a double holds the result exactly and equality is safe to demand.
TEST_P(ParseReplyDispersion, IsInMilliseconds) {
  ReplyFields fields;
  fields.rootDispersion = GetParam().field;
  EXPECT_EQ(parseReply(encodeReply(fields))->dispersionMs, GetParam().milliseconds);
}

// 3276 and 3277 are neighbouring field values on either side of 50 ms. The largest field must give
// about 65536 seconds and not a negative number.
INSTANTIATE_TEST_SUITE_P(Field, ParseReplyDispersion,
                         testing::Values(DispersionCase{0, 0.0}, DispersionCase{1, 0.0152587890625},
                                         DispersionCase{3276, 49.98779296875},
                                         DispersionCase{3277, 50.0030517578125},
                                         DispersionCase{65536, 1000.0},
                                         DispersionCase{0xFFFFFFFF, 65535999.9847412109375}),
                         [](const auto& info) {
                           return "Field" + std::to_string(info.param.field);
                         });

TEST(ParseReply, ShortDatagramsGiveNothing) {
  const auto full = encodeReply(ReplyFields{});
  // The sizes cover an empty datagram, a cut after the 12 bytes that precede the first stamp, and
  // one byte too few.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{12}, kPacketSize - 1}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(parseReply(std::span(full.data(), size)).has_value());
  }
  // The same bytes parse at full size, so the refusals above are due to length alone.
  EXPECT_TRUE(parseReply(std::span(full.data(), kPacketSize)).has_value());
}

TEST(ParseReply, IgnoresBytesAfterThePacket) {
  ReplyFields fields;
  fields.transmit = {7, 8};
  const auto packet = encodeReply(fields);
  std::vector<unsigned char> longer(packet.begin(), packet.end());
  // Non-zero filler would show up in the fields if any of them were located from the end of the
  // datagram instead of its start.
  longer.resize(1000, 0xAB);
  const auto reply = parseReply(longer);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(sameStamp(reply->transmit, fields.transmit));
  EXPECT_EQ(reply->dispersionMs, parseReply(packet)->dispersionMs);
}

}  // namespace
