// SPDX-License-Identifier: MIT
// NTS costs beside their peers in one run: building a request and verifying a reply
// beside OpenSSL's AES-SIV on the same sizes, and (inside the namespace of
// scripts/nts-server.sh, with NTS_CA set; see run_ke_bench.sh) a whole NTS-KE beside
// a bare OpenSSL TLS 1.3 handshake with the same chronyd.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nts/extension_fields.h"
#include "nts/ke_client.h"
#include "platform/linux/openssl_tls.h"
#include "platform/linux/system.h"
#include "tests/support/key_exchange.h"

namespace {

using netclock::nts::AeadKey;
using netclock::nts::ByteView;
using Bytes = std::vector<unsigned char>;

constexpr ntpTimestamp kT1{0xe1000000u, 0x12345678u};
constexpr std::size_t kCookieSize = 100;
// A reply to a one-cookie request: header and unique id (84 bytes) before the
// authenticator, a 16-byte nonce, one 104-byte cookie field encrypted.
constexpr std::size_t kReplyAdSize = 84;
constexpr std::size_t kReplyPlaintextSize = 104;
// A request's associated data: header, unique id and cookie.
constexpr std::size_t kRequestAdSize = 188;

AeadKey key(unsigned char fill) {
  AeadKey k;
  k.fill(fill);
  return k;
}

const AeadKey kC2s = key(0x2c);
const AeadKey kS2c = key(0x52);

// The association sets its keys up once per NTS-KE session.
const netclock::nts::SivKey& preparedC2s() {
  static const auto prepared = netclock::nts::SivKey::create(kC2s);
  return *prepared;
}
const netclock::nts::SivKey& preparedS2c() {
  static const auto prepared = netclock::nts::SivKey::create(kS2c);
  return *prepared;
}

// A reply sealed as chronyd seals one, for the unique id given.
Bytes sealedReply(const netclock::nts::UniqueId& id) {
  Bytes packet(48, 0);
  packet[0] = 0x24;
  netclock::nts::appendField(packet, netclock::nts::FieldType::UniqueIdentifier, id);
  Bytes plaintext;
  netclock::nts::appendField(plaintext, netclock::nts::FieldType::Cookie, Bytes(kCookieSize, 7));
  const Bytes nonce(16, 0x4e);
  Bytes sealed(16 + plaintext.size());
  const ByteView parts[] = {packet, nonce};
  netclock::nts::seal(kS2c, parts, plaintext, sealed);
  Bytes body = {0, 16, 0, static_cast<unsigned char>(sealed.size())};
  body.insert(body.end(), nonce.begin(), nonce.end());
  body.insert(body.end(), sealed.begin(), sealed.end());
  netclock::nts::appendField(packet, netclock::nts::FieldType::Authenticator, body);
  return packet;
}

void BM_NtsBuildRequest(benchmark::State& state) {
  const Bytes cookie(kCookieSize, 3);
  for (auto _ : state) {
    auto request =
        netclock::nts::buildRequest(kT1, cookie, 0, kC2s, *netclock::nts::drawRequestSecrets());
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_NtsBuildRequest);

void BM_NtsVerifyReply(benchmark::State& state) {
  netclock::nts::UniqueId id;
  id.fill(0x75);
  const Bytes reply = sealedReply(id);
  for (auto _ : state) {
    auto verified = netclock::nts::verifyReply(reply, id, preparedS2c());
    if (verified.fate != netclock::nts::ReplyFate::Authentic) state.SkipWithError("not authentic");
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_NtsVerifyReply);

// The goal's figure: one request built and its reply verified, keys set up once.
void BM_NtsRequestAndReply(benchmark::State& state) {
  const Bytes cookie(kCookieSize, 3);
  auto secrets = *netclock::nts::drawRequestSecrets();
  const Bytes reply = sealedReply(secrets.uniqueId);
  for (auto _ : state) {
    auto request = netclock::nts::buildRequest(kT1, cookie, 0, preparedC2s(), secrets);
    auto verified = netclock::nts::verifyReply(reply, request->uniqueId, preparedS2c());
    benchmark::DoNotOptimize(request);
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_NtsRequestAndReply);

// The same through the raw-key functions, which set each key up per call.
void BM_NtsRequestAndReplyRawKeys(benchmark::State& state) {
  const Bytes cookie(kCookieSize, 3);
  auto secrets = *netclock::nts::drawRequestSecrets();
  const Bytes reply = sealedReply(secrets.uniqueId);
  for (auto _ : state) {
    auto request = netclock::nts::buildRequest(kT1, cookie, 0, kC2s, secrets);
    auto verified = netclock::nts::verifyReply(reply, request->uniqueId, kS2c);
    benchmark::DoNotOptimize(request);
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_NtsRequestAndReplyRawKeys);

// The peers: EVP's AES-128-SIV alone, keyed per operation as a plain EVP user does.
// OpenSSL 3.0 cannot seal an empty plaintext, so the request's peer seals the
// request's associated data and nonce with one byte of plaintext.
void evpSeal(const AeadKey& k, const Bytes& ad, const Bytes& nonce, const Bytes& plaintext,
             Bytes& out, EVP_CIPHER* cipher) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, k.data(), nullptr);
  EVP_EncryptUpdate(ctx, nullptr, &length, ad.data(), static_cast<int>(ad.size()));
  EVP_EncryptUpdate(ctx, nullptr, &length, nonce.data(), static_cast<int>(nonce.size()));
  EVP_EncryptUpdate(ctx, out.data() + 16, &length, plaintext.data(),
                    static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + 16 + length, &length);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data());
  EVP_CIPHER_CTX_free(ctx);
}

bool evpOpen(const AeadKey& k, const Bytes& ad, const Bytes& nonce, Bytes& sealed, Bytes& out,
             EVP_CIPHER* cipher) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  EVP_DecryptInit_ex(ctx, cipher, nullptr, k.data(), nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data());
  EVP_DecryptUpdate(ctx, nullptr, &length, ad.data(), static_cast<int>(ad.size()));
  EVP_DecryptUpdate(ctx, nullptr, &length, nonce.data(), static_cast<int>(nonce.size()));
  const bool ok = EVP_DecryptUpdate(ctx, out.data(), &length, sealed.data() + 16,
                                    static_cast<int>(sealed.size() - 16)) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out.data() + length, &length) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

struct EvpPeer {
  EvpPeer() { evpSeal(kS2c, replyAd, nonce, replyPlaintext, replySealed, cipher); }
  ~EvpPeer() { EVP_CIPHER_free(cipher); }
  EvpPeer(const EvpPeer&) = delete;
  EvpPeer& operator=(const EvpPeer&) = delete;

  void sealRequest() { evpSeal(kC2s, requestAd, nonce, requestPlaintext, requestSealed, cipher); }
  bool openReply() { return evpOpen(kS2c, replyAd, nonce, replySealed, replyOpened, cipher); }

  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-SIV", nullptr);
  const Bytes nonce = Bytes(16, 2);
  const Bytes requestAd = Bytes(kRequestAdSize, 1), requestPlaintext = Bytes(1, 3);
  Bytes requestSealed = Bytes(17);
  const Bytes replyAd = Bytes(kReplyAdSize, 1), replyPlaintext = Bytes(kReplyPlaintextSize, 3);
  Bytes replySealed = Bytes(16 + kReplyPlaintextSize), replyOpened = Bytes(kReplyPlaintextSize);
};

void BM_EvpSivSealRequestSize(benchmark::State& state) {
  EvpPeer peer;
  for (auto _ : state) {
    peer.sealRequest();
    benchmark::DoNotOptimize(peer.requestSealed);
  }
}
BENCHMARK(BM_EvpSivSealRequestSize);

void BM_EvpSivOpenReplySize(benchmark::State& state) {
  EvpPeer peer;
  for (auto _ : state) {
    if (!peer.openReply()) state.SkipWithError("EVP open failed");
    benchmark::DoNotOptimize(peer.replyOpened);
  }
}
BENCHMARK(BM_EvpSivOpenReplySize);

// The peer of BM_NtsRequestAndReply.
void BM_EvpSivSealAndOpen(benchmark::State& state) {
  EvpPeer peer;
  for (auto _ : state) {
    peer.sealRequest();
    if (!peer.openReply()) state.SkipWithError("EVP open failed");
    benchmark::DoNotOptimize(peer.replyOpened);
  }
}
BENCHMARK(BM_EvpSivSealAndOpen);

// NTS-KE with chronyd: the whole exchange through the library's KE client and its
// OpenSSL connector.
void BM_KeyExchangeLoopback(benchmark::State& state, std::string ca) {
  netclock::nts::KeSettings settings;
  settings.caFile = ca;
  for (auto _ : state) {
    const auto result = netclock::test::exchangeKeys(netclock::platform::systemTlsConnector(),
                                                     netclock::platform::systemMainLoop(),
                                                     "127.0.0.1", 4460, settings);
    if (result.fate != netclock::nts::KeFate::Success) {
      state.SkipWithError(netclock::nts::keFateName(result.fate));
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}

// The peer: TCP connect, and an OpenSSL TLS 1.3 handshake with the same verification
// and ALPN, then close_notify; no request, no key export.
void BM_BareTls13Handshake(benchmark::State& state, std::string ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
  const unsigned char alpn[] = {7, 'n', 't', 's', 'k', 'e', '/', '1'};
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(4460);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SSL* ssl = SSL_new(ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                    SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1;
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    if (!ok) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  SSL_CTX_free(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* ca = std::getenv("NTS_CA");
  if (ca != nullptr && *ca != '\0') {
    benchmark::RegisterBenchmark("BM_KeyExchangeLoopback", BM_KeyExchangeLoopback, std::string(ca))
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_BareTls13Handshake", BM_BareTls13Handshake, std::string(ca))
        ->Unit(benchmark::kMicrosecond);
  } else {
    std::fprintf(stderr,
                 "NTS_CA is not set: the NTS-KE benchmarks need chronyd and are left out "
                 "(run bench/nts/run_ke_bench.sh)\n");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
