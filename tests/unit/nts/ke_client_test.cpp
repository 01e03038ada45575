// SPDX-License-Identifier: MIT
// Tests of the NTS-KE client against scripted servers behind the TLS seam: what it
// sends and asks of TLS, what it keeps from a good response, and each fate.
#include "nts/ke_client.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "nts_test_support.h"
#include "platform/services.h"
#include "platform/sim/scheduler.h"
#include "platform/sim/scripted_tls.h"
#include "platform/sim/virtual_clock.h"
#include "tests/support/key_exchange.h"

namespace netclock::nts {
namespace {

using platform::TlsStatus;
using platform::sim::ScriptedTlsConnector;
using platform::sim::ScriptedTlsServer;
using test::Bytes;
using test::operator+;
using test::operator+=;
using test::hex;
using test::record;

using test::kEnd;
using test::kNtp;
using test::kSiv;

// Cookie i is filled with byte i, so a test can tell from the content which cookies were kept and
// in what order. The fill byte would repeat from the 257th cookie on; the largest count used here
// is 200.
Bytes cookies(std::size_t count, std::size_t size = 100) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i)
    out += record(0x0005, Bytes(size, static_cast<unsigned char>(i)));
  return out;
}

// Holds everything a successful exchange needs: one protocol, one AEAD, eight cookies filled with
// 0 to 7, and the End record.
Bytes success() {
  return kNtp + kSiv + cookies(8) + kEnd;
}

// Gives the key the client must end up with for one direction: 0 is client to server, 1 is server
// to client. The context is protocol 0 and AEAD 15, each as two bytes with the high one first,
// then the direction byte.
AeadKey exported(std::uint8_t direction) {
  const unsigned char context[] = {0, 0, 0, 15, direction};
  AeadKey key;
  ScriptedTlsConnector::keyingMaterial("EXPORTER-network-time-security", context, key);
  return key;
}

// The scripted servers answer on a simulated main loop, driven by the test.
struct SimLoop {
  KeResult exchange(platform::TlsConnector& tls, std::uint16_t port, const KeSettings& settings) {
    return netclock::test::exchangeKeys(tls, scheduler, "nts.test", port, settings);
  }

  // The order of these three members matters: the scheduler is built on the clock and the services
  // point at the scheduler. Destruction runs in reverse, so the services go before the scheduler
  // they name.
  platform::sim::VirtualClock clock;
  platform::sim::Scheduler scheduler{clock};
  // startKeyExchange is not handed a loop, so this registration is what puts the exchange on the
  // simulated scheduler.
  platform::ScopedServices services{{.mainLoop = &scheduler}};
};

// Each test gets a fresh fixture, so changes to the settings or the script do not carry over to
// the next test.
class KeClient : public testing::Test {
 protected:
  // Scripts the server before it starts the exchange, and passes the settings as they are at the
  // call, so a test must change them before it calls this.
  KeResult run(ScriptedTlsServer server) {
    tls.script("nts.test", 4460, std::move(server));
    return loop.exchange(tls, 4460, settings);
  }
  // Delivers the whole response as a single chunk. What follows the response stays at the scripted
  // server's default.
  static ScriptedTlsServer answering(Bytes response) {
    ScriptedTlsServer server;
    server.response = {std::move(response)};
    return server;
  }

  SimLoop loop;
  ScriptedTlsConnector tls;
  KeSettings settings;
};

TEST_F(KeClient, SuccessGivesBothKeysEightCookiesAndTheKeHostOnPort123) {
  const KeResult r = run(answering(success()));
  // An assertion, not an expectation, because the checks below make sense only for a finished
  // exchange; the message shows the actual fate and its detail.
  ASSERT_EQ(r.fate, KeFate::Success) << keFateName(r.fate) << ": " << r.detail;
  EXPECT_EQ(r.c2s, exported(0));
  EXPECT_EQ(r.s2c, exported(1));
  // The expected keys come from the scripted connector's own derivation. If that ignored the
  // direction byte, both comparisons above would still pass with two equal keys, and only this
  // line would fail.
  EXPECT_NE(r.c2s, r.s2c);
  ASSERT_EQ(r.cookies.size(), 8u);
  // Cookie 3 still holds the fill byte 3, so the cookies are kept in the order in which the server
  // sent them.
  EXPECT_EQ(r.cookies[3], Bytes(100, 3));
  // The response has no server or port record, so the client falls back to the host it made the
  // key exchange with and to port 123.
  EXPECT_EQ(r.ntpServer, "nts.test");
  EXPECT_EQ(r.ntpPort, 123);
  EXPECT_EQ(tls.written("nts.test", 4460), encodeKeRequest());
}

TEST_F(KeClient, AsksTlsForNtskeAlpnTheCaFileTheCertificateTimeAndTheTimeouts) {
  // The four time-outs below all differ, so a value passed on in the wrong place shows up as a
  // wrong number.
  settings.caFile = "/etc/netclock/ca.pem";
  settings.connectTimeout = std::chrono::milliseconds(1100);
  settings.handshakeTimeout = std::chrono::milliseconds(1200);
  settings.ioTimeout = std::chrono::milliseconds(1300);
  settings.exchangeTimeout = std::chrono::milliseconds(1400);
  settings.certificateTime = std::chrono::system_clock::time_point(std::chrono::hours(500000));
  settings.checkCertificateTimes = false;
  // The result is dropped on purpose: this test looks only at what the connector was asked for.
  run(answering(success()));
  const auto connections = tls.connections();
  // Must stop the test on failure, since front() on an empty list is undefined.
  ASSERT_EQ(connections.size(), 1u);
  const auto& o = connections.front();
  EXPECT_EQ(o.host, "nts.test");
  EXPECT_EQ(o.port, 4460);
  EXPECT_EQ(o.alpn, "ntske/1");
  EXPECT_EQ(o.caFile, "/etc/netclock/ca.pem");
  EXPECT_EQ(o.connectTimeout.count(), 1100);
  EXPECT_EQ(o.handshakeTimeout.count(), 1200);
  EXPECT_EQ(o.ioTimeout.count(), 1300);
  EXPECT_EQ(o.exchangeTimeout.count(), 1400);
  EXPECT_EQ(o.validityTime, settings.certificateTime);
  EXPECT_FALSE(o.checkValidityTimes);
  // The two keys of NTPv4 with AES-SIV-CMAC-256: C2S, then S2C.
  ASSERT_EQ(o.exports.size(), 2u);
  // The loop value does two jobs: it is the index of the export and the last byte of its context.
  // The client must therefore ask for the client-to-server key first.
  for (const unsigned char direction : {0, 1}) {
    const auto& wanted = o.exports[direction];
    EXPECT_EQ(wanted.label, "EXPORTER-network-time-security");
    EXPECT_EQ(wanted.context, (Bytes{0, 0, 0, 15, direction}));
    EXPECT_EQ(wanted.length, 32u);
  }
}

// The server is scripted to succeed, so an exchange that outlived its handle would connect and
// complete once the loop runs. Both must stay undone.
TEST_F(KeClient, ADestroyedExchangeNeverCompletesNorConnects) {
  tls.script("nts.test", 4460, answering(success()));
  bool completed = false;
  auto exchange =
      startKeyExchange(tls, "nts.test", 4460, settings, [&](KeResult) { completed = true; });
  // Nothing answers inside the call.
  EXPECT_FALSE(completed);
  // Comes before the scheduler has run at all, so the exchange is still waiting to start when it
  // is destroyed.
  exchange.reset();
  loop.scheduler.runUntilIdle();
  EXPECT_FALSE(completed);
  EXPECT_TRUE(tls.connections().empty());
}

TEST_F(KeClient, FollowsTheServerAndPortNegotiationRecords) {
  // The name travels as plain ASCII bytes. The port is two bytes, high one first: 0x2b73 is 43 *
  // 256 + 115 = 11123.
  const Bytes server = record(0x8006, Bytes{'1', '2', '7', '.', '0', '.', '0', '.', '1'});
  const KeResult r =
      run(answering(kNtp + kSiv + record(0x8007, hex("2b73")) + server + cookies(2) + kEnd));
  ASSERT_EQ(r.fate, KeFate::Success);
  EXPECT_EQ(r.ntpServer, "127.0.0.1");
  EXPECT_EQ(r.ntpPort, 11123);
}

TEST_F(KeClient, ReadsAResponseThatComesOneByteAtATime) {
  ScriptedTlsServer server;
  // Each byte becomes its own chunk, so record headers and bodies are split across reads and the
  // client has to gather them before it can finish.
  for (const unsigned char byte : success()) server.response.push_back({byte});
  server.afterResponse = TlsStatus::Timeout;  // the response alone must end the reading
  EXPECT_EQ(run(server).fate, KeFate::Success);
}

TEST_F(KeClient, KeepsOnlyUsableCookiesAndAtMostEight) {
  // The 99-byte, 300-byte and empty cookies come first, so one wrongly kept would be at the front.
  // Ten good ones follow, and only eight may stay.
  const KeResult r = run(answering(kNtp + kSiv + record(0x0005, Bytes(99, 1)) + cookies(1, 300) +
                                   record(0x0005, {}) + cookies(10) + kEnd));
  ASSERT_EQ(r.fate, KeFate::Success);
  ASSERT_EQ(r.cookies.size(), 8u);
  EXPECT_EQ(r.cookies.front(), Bytes(100, 0));
}

// One row of the table below: a scripted server and the result the client must report for it.
struct FateCase {
  const char* name;
  ScriptedTlsServer server;
  KeFate fate;
  // Left empty, the detail is not compared; the row then fixes only the fate and the code.
  std::string detail = {};

  void PrintTo(const FateCase& c, std::ostream* os) { *os << c.name; }
  // Compared in every row, so a row that does not set it requires the code to be 0.
  std::uint16_t code = 0;
};

ScriptedTlsServer failingConnect(TlsStatus status, std::string reason) {
  ScriptedTlsServer s;
  s.connectStatus = status;
  s.connectReason = std::move(reason);
  return s;
}

// The status after the response matters only when the response has no End record: the client then
// reads on and meets it. Without End, Closed leads to ConnectionFailed and Timeout to Timeout.
ScriptedTlsServer answer(Bytes response, TlsStatus after = TlsStatus::Closed) {
  ScriptedTlsServer s;
  s.response = {std::move(response)};
  s.afterResponse = after;
  return s;
}

class KeClientFate : public testing::TestWithParam<FateCase> {};

TEST_P(KeClientFate, EndsWithItsFateAndNoKeys) {
  SimLoop loop;
  ScriptedTlsConnector tls;
  tls.script("nts.test", 4460, GetParam().server);
  const KeResult r = loop.exchange(tls, 4460, KeSettings{});
  EXPECT_EQ(r.fate, GetParam().fate) << keFateName(r.fate) << ": " << r.detail;
  if (!GetParam().detail.empty()) {
    EXPECT_EQ(r.detail, GetParam().detail);
  }
  EXPECT_EQ(r.code, GetParam().code);
  // Some rows fail after sending good records: InternalServerError has eight cookies before its
  // error. Nothing of such a response may reach the caller.
  EXPECT_TRUE(r.cookies.empty());
  EXPECT_EQ(r.c2s, AeadKey{});
  EXPECT_EQ(r.s2c, AeadKey{});
}

// The response itself is complete and good, so the key export is the only step that can fail.
ScriptedTlsServer exportFailing() {
  ScriptedTlsServer s = answer(success());
  s.exportFails = true;
  return s;
}

// The rows run from connection failures through error and negotiation records to broken streams.
// TwoProtocols fails although NTPv4 is in its list, because the answer must name exactly one.
// EndlessResponse sends 200 cookies of 104 bytes with their headers, over 20000 bytes, and then
// goes silent: the size limit must end it before the time-out can.
INSTANTIATE_TEST_SUITE_P(
    Scripted, KeClientFate,
    testing::Values(
        FateCase{"NameWithoutAddress", failingConnect(TlsStatus::ResolveFailed, "no address"),
                 KeFate::ResolveFailed},
        FateCase{"PortClosed", failingConnect(TlsStatus::ConnectFailed, "Connection refused"),
                 KeFate::ConnectFailed, "Connection refused"},
        FateCase{"ConnectTimedOut", failingConnect(TlsStatus::Timeout, "TCP connect timed out"),
                 KeFate::Timeout},
        FateCase{"WrongCa",
                 failingConnect(TlsStatus::CertificateRejected,
                                "unable to get local issuer certificate"),
                 KeFate::CertificateRejected, "unable to get local issuer certificate"},
        FateCase{"CertificateOutOfItsTime",
                 failingConnect(TlsStatus::OutsideValidity, "certificate is not yet valid"),
                 KeFate::OutsideValidity, "certificate is not yet valid"},
        FateCase{"NoTls13", failingConnect(TlsStatus::HandshakeFailed, "protocol version"),
                 KeFate::TlsFailed},
        FateCase{"NoAlpnSelected", failingConnect(TlsStatus::AlpnRejected, "none"),
                 KeFate::AlpnRejected},
        FateCase{"UnknownCriticalRecordAnswered", answer(record(0x8002, hex("0000")) + kEnd),
                 KeFate::ServerError, "", 0},
        FateCase{"BadRequestAnswered", answer(record(0x8002, hex("0001")) + kEnd),
                 KeFate::ServerError, "", 1},
        FateCase{"InternalServerError",
                 answer(kNtp + kSiv + cookies(8) + record(0x8002, hex("0002")) + kEnd),
                 KeFate::ServerError, "", 2},
        FateCase{"Warning", answer(kNtp + kSiv + record(0x8003, hex("0005")) + cookies(8) + kEnd),
                 KeFate::ServerWarning, "", 5},
        FateCase{"OnlyUnsupportedAeadOffered", answer(kNtp + record(0x8004, {}) + kEnd),
                 KeFate::NoUsableAead},
        FateCase{"AnotherAead", answer(kNtp + record(0x8004, hex("001e")) + cookies(8) + kEnd),
                 KeFate::NoUsableAead},
        FateCase{"NoAeadRecord", answer(kNtp + cookies(8) + kEnd), KeFate::NoUsableAead},
        FateCase{"NoNextProtocol", answer(kSiv + cookies(8) + kEnd), KeFate::NoUsableProtocol},
        FateCase{"AnotherProtocol", answer(record(0x8001, hex("8000")) + kSiv + cookies(8) + kEnd),
                 KeFate::NoUsableProtocol},
        FateCase{"TwoProtocols",
                 answer(record(0x8001, hex("0000 0001")) + kSiv + cookies(8) + kEnd),
                 KeFate::NoUsableProtocol},
        FateCase{"NoCookie", answer(kNtp + kSiv + kEnd), KeFate::NoCookies},
        FateCase{"OnlyUnusableCookies", answer(kNtp + kSiv + cookies(2, 98) + kEnd),
                 KeFate::NoCookies},
        FateCase{"MalformedRecords", answer(kNtp + record(0xc321, {}) + kEnd),
                 KeFate::MalformedResponse, "unknown critical record"},
        FateCase{"ClosedBeforeEndOfMessage", answer(kNtp + kSiv + cookies(8)),
                 KeFate::ConnectionFailed, "closed before End of Message"},
        FateCase{"SilentBeforeEndOfMessage", answer(kNtp + kSiv, TlsStatus::Timeout),
                 KeFate::Timeout},
        FateCase{"ConnectionBrokenMidway", answer(kNtp, TlsStatus::Failed),
                 KeFate::ConnectionFailed},
        FateCase{"EndlessResponse", answer(kNtp + cookies(200), TlsStatus::Timeout),
                 KeFate::MalformedResponse, "oversize message"},
        FateCase{"KeysCannotBeExported", exportFailing(), KeFate::KeyExportFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing is scripted for port 4461, and the connector treats that as a refused connection. The
// caller still gets an ordinary result with a fate.
TEST(KeClientUnscripted, ARefusedConnectionIsAFate) {
  SimLoop loop;
  ScriptedTlsConnector tls;
  EXPECT_EQ(loop.exchange(tls, 4461, KeSettings{}).fate, KeFate::ConnectFailed);
}

}  // namespace
}  // namespace netclock::nts
