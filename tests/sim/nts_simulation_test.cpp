// SPDX-License-Identifier: MIT
// NTS associations on virtual time: a scripted NTS-KE server on the simulated TLS seam
// and a simulated NTS server made from the nts/ codec, with the faults a path or a
// server can show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "netclock/net_association.h"
#include "ntp/nts_clock_link.h"
#include "nts/extension_fields.h"
#include "nts/ke_client.h"
#include "nts/ke_records.h"
#include "nts/wire.h"
#include "tests/unit/nts/nts_test_support.h"
#include "platform/sim/sim_world.h"
#include "platform/time_source.h"
#include "tests/support/ntp_reply.h"
#include "tests/support/sim_ntp_server.h"

namespace netclock::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

constexpr char kKeHost[] = "ke.example";
constexpr std::uint16_t kKePort = 4460;
constexpr char kNtpAddress[] = "198.51.100.50";
constexpr std::uint16_t kNtpPort = 11123;
constexpr double kTrueOffset = 0.750;

nts::AeadKey exportedKey(unsigned char direction) {
  const unsigned char context[] = {0, 0, 0, 15, direction};
  nts::AeadKey key;
  platform::sim::ScriptedTlsConnector::keyingMaterial(nts::kExporterLabel, context, key);
  return key;
}

Bytes cookieNumbered(std::uint32_t number) {
  Bytes cookie(100, 0xc0);
  putWord(cookie, 0, number);
  return cookie;
}

// The KE response: NTPv4, AES-SIV, the NTP server and port, eight cookies.
Bytes keResponse(std::uint32_t firstCookie) {
  constexpr std::uint16_t c = nts::kCriticalBit;
  Bytes out = netclock::nts::test::record(c | 1, {0, 0});
  auto add = [&out](const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); };
  add(netclock::nts::test::record(c | 4, {0, 15}));
  add(netclock::nts::test::record(c | 6, Bytes(kNtpAddress, kNtpAddress + sizeof kNtpAddress - 1)));
  add(netclock::nts::test::record(c | 7, {kNtpPort >> 8, kNtpPort & 0xff}));
  for (std::uint32_t i = 0; i < 8; ++i) add(netclock::nts::test::record(5, cookieNumbered(firstCookie + i)));
  add(netclock::nts::test::record(c | 0, {}));
  return out;
}

// NakBeforeEachReply: an on-path attacker who sees each request answers it first
// with a forged NAK; the server's authentic reply follows.
enum class ServerFault { None, FlipT3, NakSecondRequest, NoNewCookies, NakBeforeEachReply };

// The NTS server: checks each request's authenticator with the C2S key, then answers
// with the unique identifier and one fresh cookie per cookie and placeholder, sealed
// with the S2C key, or with the fault it was given.
struct NtsServer {
  ServerFault fault = ServerFault::None;
  SimServerModel model{.trueOffset = kTrueOffset};
  std::vector<Bytes> cookiesReceived;
  std::vector<std::chrono::nanoseconds> requestTimes;
  int requests = 0;
  int badRequests = 0;
  std::uint32_t nextCookie = 1000;

  void serve(const platform::sim::VirtualClock& clock, const platform::sim::SimRequest& request,
             platform::sim::SimReplier& replier) {
    ++requests;
    requestTimes.push_back(clock.monotonic());
    const std::span<const unsigned char> bytes(request.bytes);
    if (bytes.size() < 48) return;
    const auto fields = nts::splitFields(bytes.subspan(48));
    if (!fields || fields->empty()) return ++badRequests, void();
    std::optional<Bytes> uniqueIdField;
    std::size_t cookieSlots = 0;
    for (const auto& field : *fields) {
      const auto whole = bytes.subspan(48 + field.offset, nts::kFieldHeaderSize + field.value.size());
      if (field.type == 0x0104) uniqueIdField = Bytes(whole.begin(), whole.end());
      if (field.type == 0x0204) cookiesReceived.emplace_back(field.value.begin(), field.value.end());
      if (field.type == 0x0204 || field.type == 0x0304) ++cookieSlots;
    }
    if (!uniqueIdField || !requestAuthentic(bytes, fields->back())) return ++badRequests, void();

    ReplyFields header;
    header.origin = requestTransmitTime(request.bytes.data());
    header.receive = serverClock(clock, kTrueOffset);
    header.transmit = addSeconds(header.receive, 0.0001);
    header.reference = addSeconds(header.transmit, -16.0);
    if ((fault == ServerFault::NakSecondRequest && requests == 2) ||
        fault == ServerFault::NakBeforeEachReply) {
      ReplyFields kiss = header;
      kiss.leapVersionMode = 0xe4;
      kiss.stratum = 0;
      kiss.referenceId = 0x4e54534e;  // "NTSN"
      Bytes nak = encodeReply(kiss);
      nak.insert(nak.end(), uniqueIdField->begin(), uniqueIdField->end());
      replier.send(std::move(nak));
      if (fault == ServerFault::NakSecondRequest) return;
    }
    Bytes reply = encodeReply(header);
    reply.insert(reply.end(), uniqueIdField->begin(), uniqueIdField->end());
    Bytes plaintext;
    if (fault != ServerFault::NoNewCookies) {
      for (std::size_t i = 0; i < std::min<std::size_t>(cookieSlots, 8); ++i) {
        nts::appendField(plaintext, nts::FieldType::Cookie, cookieNumbered(nextCookie++));
      }
    }
    seal(reply, plaintext);
    if (fault == ServerFault::FlipT3) reply[43] ^= 0x01;
    replier.send(std::move(reply), 100us);
  }

  static bool requestAuthentic(std::span<const unsigned char> bytes, const nts::FieldView& last) {
    if (last.type != 0x0404 || last.value.size() < 4 + 16 + 16) return false;
    const std::size_t nonceLength = nts::wire::readU16(last.value, 0);
    const std::size_t sealedLength = nts::wire::readU16(last.value, 2);
    if (nonceLength != 16 || sealedLength != 16) return false;
    const nts::ByteView associated[] = {bytes.first(48 + last.offset), last.value.subspan(4, 16)};
    std::span<unsigned char> nothing;
    return nts::open(exportedKey(0), associated, last.value.subspan(20, 16), nothing);
  }

  static void seal(Bytes& reply, const Bytes& plaintext) {
    const Bytes nonce(16, 0x4e);
    Bytes sealed(nts::kAeadTagSize + plaintext.size());
    const nts::ByteView associated[] = {nts::ByteView(reply), nts::ByteView(nonce)};
    ASSERT_TRUE(nts::seal(exportedKey(1), associated, plaintext, sealed));
    Bytes body;
    nts::wire::appendU16(body, 16);
    nts::wire::appendU16(body, static_cast<std::uint16_t>(sealed.size()));
    body.insert(body.end(), nonce.begin(), nonce.end());
    body.insert(body.end(), sealed.begin(), sealed.end());
    nts::appendField(reply, nts::FieldType::Authenticator, body);
  }
};

class Reports final : public QNNetAssociationDelegate {
 public:
  void netAssociationDidFinishGetTime(const std::shared_ptr<QNNetAssociation>&) override {
    ++count;
  }
  int count = 0;
};

class NtsSimulation : public ::testing::Test {
 protected:
  NtsSimulation() : world(7) {
    std::srand(7);
    world.network.addServer(kNtpAddress, kNtpPort,
                            [this](const platform::sim::SimRequest& request,
                                   platform::sim::SimReplier& replier) {
                              server.serve(world.clock, request, replier);
                            });
  }

  void scriptKe(platform::sim::ScriptedTlsServer script = {}) {
    if (script.connectStatus == platform::TlsStatus::Ok && script.response.empty()) {
      script.response = {keResponse(1)};
    }
    world.tls.script(kKeHost, kKePort, std::move(script));
  }

  void runAssociation(std::chrono::nanoseconds duration) {
    association = QNNetAssociation::initWithNtsServer(kKeHost, kKePort);
    ASSERT_TRUE(association);
    association->setDelegate(reports);
    association->enable();
    world.scheduler.runFor(duration);
  }

  std::size_t keyExchanges() const { return world.tls.connections().size(); }

  platform::sim::SimWorld world;
  NtsServer server;
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
  std::shared_ptr<QNNetAssociation> association;
};

// The polls lengthen towards 1024 s while the samples come as predicted: three hours
// give a dozen requests or more.
TEST_F(NtsSimulation, SynchronisesWithEachCookieUsedOnce) {
  scriptKe();
  runAssociation(3h);
  EXPECT_EQ(keyExchanges(), 1u);
  EXPECT_EQ(association->keyExchangeFate(), "ok");
  EXPECT_TRUE(association->authenticated());
  EXPECT_TRUE(association->active());
  EXPECT_TRUE(association->trusty());
  EXPECT_EQ(association->lastReplyFate(), "accepted");
  EXPECT_NEAR(association->offset(), kTrueOffset, 0.001);
  EXPECT_EQ(server.badRequests, 0);
  ASSERT_GE(server.requests, 10);
  EXPECT_EQ(reports->count, server.requests);
  std::set<std::string> distinct;
  for (const Bytes& cookie : server.cookiesReceived) distinct.emplace(cookie.begin(), cookie.end());
  EXPECT_EQ(distinct.size(), server.cookiesReceived.size()) << "a cookie was sent twice";
  EXPECT_EQ(server.cookiesReceived.size(), static_cast<std::size_t>(server.requests));
}

TEST_F(NtsSimulation, TamperedRepliesAreDroppedWithNoSample) {
  scriptKe();
  server.fault = ServerFault::FlipT3;
  // Unanswered requests back the polls off: three hours give a dozen or more.
  runAssociation(3h);
  EXPECT_GE(server.requests, 5);
  // No reply is reported; the one report says the first request went unanswered, which
  // counts the server out of the clock's possible candidates.
  EXPECT_EQ(reports->count, 1);
  EXPECT_FALSE(association->active());
  EXPECT_TRUE(std::isinf(association->offset()));
  EXPECT_EQ(association->lastReplyFate(), "unauthenticated (authentication failed)");
  // No reply came back with cookies, so the first eight ran out and a new KE followed.
  EXPECT_GE(keyExchanges(), 2u);
}

TEST_F(NtsSimulation, NakLeadsToOneNewKeyExchange) {
  scriptKe();
  server.fault = ServerFault::NakSecondRequest;
  runAssociation(10min);
  EXPECT_EQ(keyExchanges(), 2u);
  EXPECT_TRUE(association->trusty());
  EXPECT_NEAR(association->offset(), kTrueOffset, 0.001);
  // Every request but the NAKed one was reported; the next poll's request waited for
  // the new keys.
  EXPECT_EQ(reports->count, server.requests - 1);
  EXPECT_EQ(server.badRequests, 0);
}

TEST_F(NtsSimulation, AForgedNakBeforeEachReplyStartsNoKeyExchangeNorExtraQuery) {
  scriptKe();
  server.fault = ServerFault::NakBeforeEachReply;
  runAssociation(60s);
  // The authentic reply to the same request outweighs the NAK, and its cookies keep
  // the association ready: the one KE is the one that enable() started.
  EXPECT_EQ(keyExchanges(), 1u);
  EXPECT_TRUE(association->trusty());
  EXPECT_EQ(reports->count, server.requests);
  // Requests keep the poll schedule: the first about 2 s after enable(), the others
  // at least 16 s times the smallest wobble (0.75) apart.
  ASSERT_GE(server.requests, 2);
  EXPECT_LE(server.requests, 6);
  for (std::size_t i = 1; i < server.requestTimes.size(); ++i) {
    EXPECT_GE(server.requestTimes[i] - server.requestTimes[i - 1], 12s) << "request " << i;
  }
}

TEST_F(NtsSimulation, FinishCancelsTheKeyExchangeAndEnableStartsAfresh) {
  scriptKe();
  association = QNNetAssociation::initWithNtsServer(kKeHost, kKePort);
  ASSERT_TRUE(association);
  association->setDelegate(reports);
  association->enable();
  // The exchange is queued; finish() comes before it runs, so it stops unstarted.
  association->finish();
  world.scheduler.runFor(1min);
  EXPECT_EQ(keyExchanges(), 0u);
  EXPECT_EQ(association->keyExchangeFate(), "pending");
  EXPECT_EQ(server.requests, 0);
  // The cancelled exchange did not count against the back-off.
  association->enable();
  world.scheduler.runFor(1min);
  EXPECT_EQ(keyExchanges(), 1u);
  EXPECT_EQ(association->keyExchangeFate(), "ok");
  EXPECT_GE(server.requests, 1);
}

TEST_F(NtsSimulation, RunningOutOfCookiesLeadsToNewKeyExchange) {
  scriptKe();
  server.fault = ServerFault::NoNewCookies;
  runAssociation(6h);
  ASSERT_GE(server.requests, 17);
  // Eight requests per KE, and the request that found the jar empty waits for none.
  EXPECT_EQ(keyExchanges(), static_cast<std::size_t>((server.requests + 7) / 8));
  EXPECT_EQ(reports->count, server.requests);
  EXPECT_EQ(server.cookiesReceived.size(), static_cast<std::size_t>(server.requests));
  EXPECT_TRUE(association->trusty());
}

TEST_F(NtsSimulation, FailedKeyExchangeIsAFateWithBackOff) {
  scriptKe({.connectStatus = platform::TlsStatus::CertificateRejected,
            .connectReason = "unable to get local issuer certificate"});
  runAssociation(30min);
  EXPECT_EQ(association->keyExchangeFate(),
            "KE: certificate rejected: unable to get local issuer certificate");
  EXPECT_FALSE(association->authenticated());
  EXPECT_FALSE(association->active());
  EXPECT_EQ(world.network.stats().sent, 0u) << "an NTP request left without keys";
  EXPECT_EQ(association->lastReplyFate(), "no reply yet");
  // Retried, but backing off: 2, 4, 8 ... s, at polls about 16 s apart.
  EXPECT_GE(keyExchanges(), 3u);
  EXPECT_LE(keyExchanges(), 16u);
}

// Certificate times: a KE server whose certificate is valid only around a time far from
// the simulated local clock, and a clock link whose network time the test sets.
class CertificateTimeSimulation : public NtsSimulation {
 protected:
  using Date = std::chrono::system_clock::time_point;

  void scriptCertificate(std::chrono::system_clock::duration from,
                         std::chrono::system_clock::duration to) {
    const Date now = platform::wallDateNow();
    scriptKe({.validity = std::pair{now + from, now + to}});
  }

  void start() {
    association = QNNetAssociation::initWithNtsServer(kKeHost, kKePort);
    ASSERT_TRUE(association);
    ntp::NtsClockLink::setNetworkTime(*association, [this] {
      return nts::ClockTime{networkTime, true};
    });
    association->setDelegate(reports);
    association->enable();
    // The KE of enable() and the one of the first poll, both at the local clock; the
    // back-off then holds the next one until at least 5.5 s, the next poll until 13.5 s.
    world.scheduler.runFor(4s);
    for (const auto& options : world.tls.connections()) {
      EXPECT_FALSE(options.validityTime.has_value()) << "not checked at the local clock";
    }
    keyExchangesBefore = keyExchanges();
  }

  // The clock learns network time, offset from the local clock by ahead.
  void networkTimeArrives(std::chrono::system_clock::duration ahead) {
    networkTime = platform::wallDateNow() + ahead;
    ntp::NtsClockLink::networkTimeArrived(*association);
  }

  std::optional<Date> networkTime;
  std::size_t keyExchangesBefore = 0;
};

constexpr auto kDay = std::chrono::hours(24);

TEST_F(CertificateTimeSimulation, KeRejectedAtTheLocalClockRunsAgainAtOnceAtNetworkTime) {
  scriptCertificate(399 * kDay, 430 * kDay);
  start();
  EXPECT_EQ(association->keyExchangeFate(),
            "KE: certificate rejected: certificate is not yet valid");
  EXPECT_EQ(world.network.stats().sent, 0u) << "an NTP request left without keys";

  networkTimeArrives(400 * kDay);
  world.scheduler.runFor(1s);
  ASSERT_EQ(keyExchanges(), keyExchangesBefore + 1) << "the retry waited";
  EXPECT_EQ(world.tls.connections().back().validityTime, networkTime);
  EXPECT_TRUE(world.tls.connections().back().checkValidityTimes);
  EXPECT_EQ(association->keyExchangeFate(), "ok");
  EXPECT_TRUE(association->authenticated());
  EXPECT_EQ(server.requests, 1) << "the request waiting for keys did not follow at once";

  // With keys there is nothing to retry.
  networkTimeArrives(400 * kDay);
  world.scheduler.runFor(1s);
  EXPECT_EQ(keyExchanges(), keyExchangesBefore + 1);
}

TEST_F(CertificateTimeSimulation, RejectionAtNetworkTimeWaitsForTheBackOff) {
  scriptCertificate(-30 * kDay, -kDay);
  start();
  EXPECT_EQ(association->keyExchangeFate(), "KE: certificate rejected: certificate has expired");
  networkTimeArrives(std::chrono::seconds(3));
  world.scheduler.runFor(1s);
  ASSERT_EQ(keyExchanges(), keyExchangesBefore + 1);
  EXPECT_EQ(world.tls.connections().back().validityTime, networkTime);
  EXPECT_EQ(association->keyExchangeFate(), "KE: certificate rejected: certificate has expired");
  // Failed at network time: a second notice brings no KE before the back-off.
  networkTimeArrives(std::chrono::seconds(3));
  world.scheduler.runFor(1s);
  EXPECT_EQ(keyExchanges(), keyExchangesBefore + 1);
  EXPECT_FALSE(association->authenticated());
  EXPECT_EQ(world.network.stats().sent, 0u) << "an NTP request left without keys";
}

TEST_F(CertificateTimeSimulation, OtherRejectionsAreNotRetriedAtNetworkTime) {
  scriptKe({.connectStatus = platform::TlsStatus::CertificateRejected,
            .connectReason = "unable to get local issuer certificate"});
  start();
  networkTimeArrives(400 * kDay);
  world.scheduler.runFor(1s);
  EXPECT_EQ(keyExchanges(), keyExchangesBefore);
}

}  // namespace
}  // namespace netclock::testing
