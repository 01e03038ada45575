// SPDX-License-Identifier: MIT
// NTS against a real chronyd 4.3 server: the KE client over OpenSSL, then requests
// built by the extension-field codec and sent over a plain UDP socket, with the
// replies verified, tampered with and refused. Runs inside the server's network
// namespace (scripts/nts-server.sh exec), which passes the CA files in NTS_CA and
// NTS_WRONG_CA; without them every case is skipped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "netclock/ntp_time.h"
#include "nts/cookie_jar.h"
#include "nts/extension_fields.h"
#include "nts/ke_client.h"
#include "platform/linux/openssl_tls.h"
#include "platform/linux/system.h"
#include "tests/support/key_exchange.h"
#include "wire/packet.h"

namespace netclock::nts {
namespace {

using Bytes = std::vector<unsigned char>;

// An empty value counts as unset, so NTS_CA="" skips the tests just as a missing variable does.
// The pointer belongs to the environment and must not be freed.
const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// One NTP exchange over a fresh UDP socket; the reply, if one came within 2 s.
std::optional<Bytes> exchange(const Bytes& request, std::uint16_t port) {
  // A new socket for each call means a late reply to an earlier request is not waiting in this
  // one's queue.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<Bytes> reply;
  // A failed or short send falls through to close() with the reply still empty, so the descriptor
  // is released on every path.
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) == static_cast<ssize_t>(request.size())) {
    pollfd entry{fd, POLLIN, 0};
    // A timeout gives 0 and a failed poll gives -1; both end as "no reply". After a 1, recv may
    // still fail, hence the check on got.
    if (::poll(&entry, 1, 2000) == 1) {
      // recv cuts a longer datagram to this size without an error, so the buffer must stay larger
      // than the largest reply a test expects.
      Bytes buffer(2048);
      const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        buffer.resize(static_cast<std::size_t>(got));
        reply = std::move(buffer);
      }
    }
  }
  ::close(fd);
  return reply;
}

// googletest builds a new fixture for each test, so each one runs its own key exchange and no
// cookies or keys pass between tests.
class NtsAgainstChronyd : public testing::Test {
 protected:
  void SetUp() override {
    ca_ = environment("NTS_CA");
    wrongCa_ = environment("NTS_WRONG_CA");
    if (ca_ == nullptr || wrongCa_ == nullptr) {
      // A skip in SetUp also keeps the test body from running, so the bodies may use both CA paths
      // without a null check.
      GTEST_SKIP() << "no NTS server (run through tests/e2e/nts_e2e.sh)";
    }
  }

  KeResult keyExchange(const char* caFile, std::uint16_t port = kDefaultKePort) {
    KeSettings settings;
    settings.caFile = caFile;
    return netclock::test::exchangeKeys(platform::systemTlsConnector(), platform::systemMainLoop(),
                                        "127.0.0.1", port, settings);
  }

  // Keeps what a reply is checked against: the request's unique identifier for verifyReply, and
  // t1, which the server must return as the origin timestamp.
  struct Sent {
    NtsRequest request;
    ntpTimestamp t1;
  };

  static Sent request(const Cookie& cookie, std::size_t placeholders, const AeadKey& c2s) {
    ntpTimestamp t1;
    ntp_time_now(&t1);
    // Secrets are drawn anew for each call, so two requests differ in their unique identifier even
    // under the same keys. The replay check below depends on that.
    auto built = buildRequest(t1, cookie, placeholders, c2s, *drawRequestSecrets());
    EXPECT_TRUE(built.has_value());
    return {std::move(*built), t1};
  }

  const char* ca_ = nullptr;
  const char* wrongCa_ = nullptr;
};

TEST_F(NtsAgainstChronyd, KeyExchangeGivesEightCookiesAndTheKeHostOnPort123) {
  const KeResult ke = keyExchange(ca_);
  // Stops here on failure, with the fate and detail printed, rather than going on to report an
  // empty result's cookies and keys.
  ASSERT_EQ(ke.fate, KeFate::Success) << keFateName(ke.fate) << ": " << ke.detail;
  EXPECT_EQ(ke.cookies.size(), 8u);
  for (const auto& cookie : ke.cookies) EXPECT_EQ(cookie.size(), 100u);
  // The two directions must have different keys; otherwise the wrong-key test below, which seals a
  // request with s2c, would send a good request.
  EXPECT_NE(ke.c2s, ke.s2c);
  // exchange() sends to the loopback address whatever stands here and takes only the port from the
  // key exchange result.
  EXPECT_EQ(ke.ntpServer, "127.0.0.1");
  EXPECT_EQ(ke.ntpPort, 123);
}

TEST_F(NtsAgainstChronyd, RequestGetsAnAuthenticReplyWithOneNewCookiePerCookieSent) {
  const KeResult ke = keyExchange(ca_);
  ASSERT_EQ(ke.fate, KeFate::Success) << ke.detail;
  // The count also picks the cookie, so the two requests spend different ones: cookies[0] alone,
  // then cookies[3] with three placeholders.
  for (const std::size_t placeholders : {0u, 3u}) {
    const Sent sent = request(ke.cookies[placeholders], placeholders, ke.c2s);
    const auto reply = exchange(sent.request.bytes, ke.ntpPort);
    ASSERT_TRUE(reply.has_value()) << "no reply to a request of " << sent.request.bytes.size();
    // Each placeholder takes the room of one cookie in the request, so the server can return the
    // extra cookies without sending more than it received.
    EXPECT_EQ(reply->size(), sent.request.bytes.size()) << "padded to the request's length";
    const auto verified = verifyReply(*reply, sent.request.uniqueId, ke.s2c);
    ASSERT_EQ(verified.fate, ReplyFate::Authentic) << replyFateName(verified.fate);
    // One cookie replaces the one spent and one answers each placeholder: 1 for the first request,
    // 4 for the second.
    ASSERT_EQ(verified.cookies.size(), 1 + placeholders);
    EXPECT_EQ(verified.cookies.front().size(), 100u);
    // parseReply reads the header without checking any key, so its fields are looked at only after
    // verifyReply has found the reply authentic.
    const auto header = ntp::parseReply(*reply);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->mode, 4);
    // This value comes from the test server's own setup and must change along with it.
    EXPECT_EQ(header->stratum, 9);
    EXPECT_EQ(header->origin.wholeSeconds, sent.t1.wholeSeconds);
    EXPECT_EQ(header->origin.fractSeconds, sent.t1.fractSeconds);
  }
}

TEST_F(NtsAgainstChronyd, TamperedReplayedAndStrippedRepliesAreRefused) {
  const KeResult ke = keyExchange(ca_);
  ASSERT_EQ(ke.fate, KeFate::Success) << ke.detail;
  const Sent first = request(ke.cookies[0], 0, ke.c2s);
  const auto reply = exchange(first.request.bytes, ke.ntpPort);
  ASSERT_TRUE(reply.has_value());
  // The untouched reply must pass first; only then does each refusal below come from the one thing
  // that was changed.
  ASSERT_EQ(verifyReply(*reply, first.request.uniqueId, ke.s2c).fate, ReplyFate::Authentic);

  Bytes flipped = *reply;
  // Byte 47 is the last of the 48-byte header, which travels in the clear. The changed packet
  // still parses, and only the authentication tag shows the change.
  flipped[47] ^= 0x01;  // the lowest bit of T3
  EXPECT_EQ(verifyReply(flipped, first.request.uniqueId, ke.s2c).fate,
            ReplyFate::AuthenticationFailed);
  // Keeps the 48-byte header and the 36 bytes after it, which end just before the authenticator.
  // The identifier still matches, so the missing field is what gets reported.
  const Bytes stripped(reply->begin(), reply->begin() + 84);
  EXPECT_EQ(verifyReply(stripped, first.request.uniqueId, ke.s2c).fate,
            ReplyFate::MissingAuthenticator);
  // This request is never sent. Its identifier alone is needed, to present the first reply, still
  // sealed under the right key, as the answer to another request.
  const Sent second = request(ke.cookies[1], 0, ke.c2s);
  EXPECT_EQ(verifyReply(*reply, second.request.uniqueId, ke.s2c).fate, ReplyFate::UniqueIdMismatch);
}

TEST_F(NtsAgainstChronyd, CorruptCookieOrWrongKeyGetsANak) {
  const KeResult ke = keyExchange(ca_);
  ASSERT_EQ(ke.fate, KeFate::Success) << ke.detail;
  Cookie corrupt = ke.cookies[0];
  // One flipped bit inside the 100 bytes keeps the length, so the request stays well formed and
  // only the server's opening of the cookie fails.
  corrupt[50] ^= 0x01;
  const Sent badCookie = request(corrupt, 0, ke.c2s);
  const auto nak = exchange(badCookie.request.bytes, ke.ntpPort);
  ASSERT_TRUE(nak.has_value());
  EXPECT_EQ(nak->size(), 84u);
  // The NAK is as long as the stripped reply above but gets another fate, so length and a missing
  // authenticator alone do not decide it.
  EXPECT_EQ(verifyReply(*nak, badCookie.request.uniqueId, ke.s2c).fate, ReplyFate::Nak);

  // Here the cookie is good and the seal is wrong: the server recovers c2s from the cookie, while
  // the request was sealed with s2c.
  const Sent wrongKey = request(ke.cookies[1], 0, ke.s2c);
  const auto nak2 = exchange(wrongKey.request.bytes, ke.ntpPort);
  ASSERT_TRUE(nak2.has_value());
  EXPECT_EQ(verifyReply(*nak2, wrongKey.request.uniqueId, ke.s2c).fate, ReplyFate::Nak);
}

TEST_F(NtsAgainstChronyd, WrongCaIsRejectedWithTheVerifyReason) {
  const KeResult ke = keyExchange(wrongCa_);
  EXPECT_EQ(ke.fate, KeFate::CertificateRejected) << keFateName(ke.fate);
  // The text is OpenSSL's own wording for the verify error, compared exactly.
  EXPECT_EQ(ke.detail, "unable to get local issuer certificate");
  EXPECT_TRUE(ke.cookies.empty());
}

TEST_F(NtsAgainstChronyd, ClosedKePortIsAConnectFailure) {
  // The port next to the default 4460. Nothing may listen there in the server's namespace, or the
  // connection would not be refused.
  const KeResult ke = keyExchange(ca_, 4461);
  EXPECT_EQ(ke.fate, KeFate::ConnectFailed) << keFateName(ke.fate);
  EXPECT_EQ(ke.detail, "Connection refused");
}

TEST_F(NtsAgainstChronyd, CertificateForAnotherAddressIsRejected) {
  // chronyd's KE also listens on [::]:4460, but the certificate names 127.0.0.1 only.
  KeSettings settings;
  // The CA is the right one, so the address is the only ground left for a rejection.
  settings.caFile = ca_;
  const KeResult ke = netclock::test::exchangeKeys(
      platform::systemTlsConnector(), platform::systemMainLoop(), "::1", kDefaultKePort, settings);
  EXPECT_EQ(ke.fate, KeFate::CertificateRejected) << keFateName(ke.fate);
  EXPECT_EQ(ke.detail, "IP address mismatch");
}

// The server's certificate is valid from an hour ago for 30 days (scripts/nts-server.sh),
// its CA for 25 years either side. A check at another time fails on time alone; the
// checks that remain without a time check, and the faults a time failure must not hide.
struct CertificateTimeCase {
  // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string host;
  bool rightCa;
  std::optional<std::chrono::hours> checkedAt;  // from now; none: the local clock
  bool checkTimes;
  KeFate fate;
  std::string detail;
};

// Inherits SetUp, and with it the skip. A separate class is needed because googletest does not
// allow TEST_F and TEST_P in one suite.
class CertificateTimes : public NtsAgainstChronyd,
                         public testing::WithParamInterface<CertificateTimeCase> {};

TEST_P(CertificateTimes, AreCheckedAtTheGivenTimeAndNothingElseIsSkipped) {
  const CertificateTimeCase& c = GetParam();
  KeSettings settings;
  settings.caFile = c.rightCa ? ca_ : wrongCa_;
  // The table holds offsets, and the present time is added only when the case runs. Without an
  // offset, certificateTime keeps its default.
  if (c.checkedAt) settings.certificateTime = std::chrono::system_clock::now() + *c.checkedAt;
  settings.checkCertificateTimes = c.checkTimes;
  const KeResult ke = netclock::test::exchangeKeys(
      platform::systemTlsConnector(), platform::systemMainLoop(), c.host, kDefaultKePort, settings);
  EXPECT_EQ(ke.fate, c.fate) << keFateName(ke.fate) << ": " << ke.detail;
  EXPECT_EQ(ke.detail, c.detail);
  EXPECT_EQ(ke.cookies.empty(), c.fate != KeFate::Success);
}

// Against a validity from -1 hour to about +30 days, -1 day falls before the start, 20 days inside
// and 40 days after the end.
constexpr std::chrono::hours kDay{24};

// Where a wrong CA or address meets a time 40 days on, CertificateRejected is expected rather than
// OutsideValidity: the graver fault must win.
INSTANTIATE_TEST_SUITE_P(
    Cases, CertificateTimes,
    testing::Values(CertificateTimeCase{"AtTheLocalClock", "127.0.0.1", true, std::nullopt, true,
                                        KeFate::Success, ""},
                    CertificateTimeCase{"AtANetworkTimeInsideTheValidity", "127.0.0.1", true,
                                        20 * kDay, true, KeFate::Success, ""},
                    CertificateTimeCase{"BeforeTheStart", "127.0.0.1", true, -kDay, true,
                                        KeFate::OutsideValidity, "certificate is not yet valid"},
                    CertificateTimeCase{"AfterTheEnd", "127.0.0.1", true, 40 * kDay, true,
                                        KeFate::OutsideValidity, "certificate has expired"},
                    CertificateTimeCase{"NotCheckedAfterTheEnd", "127.0.0.1", true, 40 * kDay,
                                        false, KeFate::Success, ""},
                    CertificateTimeCase{"WrongCaAfterTheEnd", "127.0.0.1", false, 40 * kDay, true,
                                        KeFate::CertificateRejected,
                                        "unable to get local issuer certificate"},
                    CertificateTimeCase{"WrongCaNotChecked", "127.0.0.1", false, std::nullopt,
                                        false, KeFate::CertificateRejected,
                                        "unable to get local issuer certificate"},
                    CertificateTimeCase{"WrongAddressAfterTheEnd", "::1", true, 40 * kDay, true,
                                        KeFate::CertificateRejected, "IP address mismatch"},
                    CertificateTimeCase{"WrongAddressNotChecked", "::1", true, std::nullopt, false,
                                        KeFate::CertificateRejected, "IP address mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netclock::nts
